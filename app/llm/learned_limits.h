#pragma once
// What the app has learned about a model at a server: the context windows of local runtimes
// ("ai_context_limits") and the output ceilings of cloud models ("ai_output_limits"), both kept in
// the encrypted settings map and rewritten whole on every change.

#include "app/core/json.h"
#include "app/core/providers.h"
#include "app/llm/llm_errors.h"
#include "app/settings/settings_store.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

// Context windows are multiples of this many tokens, and never smaller.
inline constexpr int kContextWindowStep = 4096;

inline constexpr char kContextLimitsKey[] = "ai_context_limits";
inline constexpr char kOutputLimitsKey[] = "ai_output_limits";

// Provider id, lower-cased server root of the base URL and trimmed model, joined by "|".
QString modelLimitKey(const QString& providerId, const QString& baseUrl, const QString& model);

// Members only for the values that are set.
OrderedJson contextLimitToJson(const ContextLimit& limit);

using ContextLimitMap = QMap<QString, ContextLimit>;
using OutputLimitMap = QMap<QString, int>;

// How the learned tables reach the settings map; the store's own functions unless a test sets them.
struct SettingsAccess {
    std::function<QCoro::Task<SettingsMap>()> read = readSettings;
    std::function<QCoro::Task<SettingsMap>(std::function<void(SettingsMap&)>)> update = updateSettings;
};

// The map is replaced by a changed copy on every change, never edited in place.
class ContextLimitStore {
public:
    explicit ContextLimitStore(std::function<void(const ContextLimitMap&)> persist) : persist_(std::move(persist)) {}

    const ContextLimitMap& limits() const { return limits_; }
    std::optional<ContextLimit> lookup(const QString& key) const;
    void replaceAll(ContextLimitMap limits) { limits_ = std::move(limits); }
    // Raises the proven window and lowers a ceiling or affordable window below it.
    void recordProvenWindow(const QString& key, int window);
    // After a failed load of that window: the ceiling drops to one step below it (at least one step).
    void lowerCeiling(const QString& key, int failed);
    // After a spill off the GPU at that window: to retryAt, else one step below the window.
    void lowerAffordable(const QString& key, int window, std::optional<int> retryAt);
    // Once per key and run: true, with the learned ceiling forgotten until the next persist.
    bool allowReprobe(const QString& key);

private:
    void replaceEntry(const QString& key, const ContextLimit& limit);

    ContextLimitMap limits_;
    std::function<void(const ContextLimitMap&)> persist_;
    QSet<QString> reprobed_;
};

class ContextLimitsNotifier : public Notifier<ContextLimitMap>,
                              public std::enable_shared_from_this<ContextLimitsNotifier> {
public:
    explicit ContextLimitsNotifier(SettingsAccess settings = {});

    ContextLimitStore& store() { return store_; }
    void recordProven(const QString& key, int window) { store_.recordProvenWindow(key, window); }
    bool allowReprobe(const QString& key) { return store_.allowReprobe(key); }

    // Reads the stored table; changes made meanwhile are kept over stored ones.
    QCoro::Task<> load();
    bool loaded() const { return loaded_; }

private:
    void persist(const ContextLimitMap& limits);

    SettingsAccess settings_;
    ContextLimitStore store_;
    bool loaded_ = false;
};

extern const Provider<ContextLimitsNotifier> contextLimitsProvider;

class OutputLimitTable {
public:
    // Only ceilings from 1024 to 2000000 that differ from the one held.
    bool recordMeasured(const QString& key, int ceiling);
    bool remove(const QString& key) { return limits_.remove(key) > 0; }
    OutputLimitMap snapshot() const { return limits_; }
    void replaceAll(OutputLimitMap limits) { limits_ = std::move(limits); }

private:
    OutputLimitMap limits_;
};

class OutputLimitsNotifier : public Notifier<OutputLimitMap>, public std::enable_shared_from_this<OutputLimitsNotifier> {
public:
    explicit OutputLimitsNotifier(SettingsAccess settings = {}) : settings_(std::move(settings)) {}

    // Each change publishes and saves; a failed save reaches the caller.
    QCoro::Task<bool> recordMeasured(QString key, int ceiling);
    QCoro::Task<bool> remove(QString key);

    // Reads the stored table; changes made meanwhile are kept over stored ones.
    QCoro::Task<> load();
    bool loaded() const { return loaded_; }

private:
    QCoro::Task<> save();

    SettingsAccess settings_;
    OutputLimitTable table_;
    QSet<QString> removedBeforeLoad_;
    bool loaded_ = false;
};

extern const Provider<OutputLimitsNotifier> outputLimitsProvider;

// The model's output maximum named by a refused request's JSON body, or none.
std::optional<int> ceilingFromRefusal(const OrderedJson& body);

}  // namespace tarnwell
