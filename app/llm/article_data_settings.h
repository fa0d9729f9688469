#pragma once
// The article-data settings: whether the downloaded article data is on, whether it was ever used,
// and the size cap of its cache. A load never overwrites a key the user set while it ran.

#include "app/core/json.h"
#include "app/core/providers.h"
#include "app/llm/learned_limits.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnwell {

inline constexpr char kArticleDataEnabledKey[] = "grove_enabled";
inline constexpr char kArticleDataEverUsedKey[] = "grove_ever_used";
inline constexpr char kArticleDataCapKey[] = "grove_cap_bytes";

struct ArticleDataSettings {
    bool enabled = true;
    bool everUsed = false;
    qint64 capBytes = 524'288'000;

    bool operator==(const ArticleDataSettings&) const = default;
};

class ArticleDataSettingsNotifier : public Notifier<ArticleDataSettings>,
                                    public std::enable_shared_from_this<ArticleDataSettingsNotifier> {
public:
    enum class ValueType { boolean, integer };

    explicit ArticleDataSettingsNotifier(SettingsAccess settings = {}) : settings_(std::move(settings)) {}

    // Only the newest load publishes, and none after dispose.
    QCoro::Task<> load();
    void dispose() { disposed_ = true; }

    // Each publishes the changed record, then stores its key.
    QCoro::Task<> setEnabled(bool enabled);
    QCoro::Task<> markEverUsed();
    QCoro::Task<> setCapBytes(qint64 capBytes);

    // The stored value of a key when no setter wrote it since the load began and it has the type.
    std::optional<OrderedJson> readIfUnchanged(const SettingsMap& stored, const char* key, ValueType type,
                                               int loadWriteCounter) const;

private:
    // Stamps the key with the raised write counter, publishes, then stores the value.
    QCoro::Task<> write(const char* key, ArticleDataSettings next, OrderedJson value);

    SettingsAccess settings_;
    bool disposed_ = false;
    int loadGeneration_ = 0;
    int writeCounter_ = 0;
    QHash<QString, int> writeStamps_;
};

extern const Provider<ArticleDataSettingsNotifier> articleDataSettingsProvider;

}  // namespace tarnwell
