#pragma once
// The arXiv categories the user keeps meeting and those pinned, and the background prefetch that
// keeps their data files cached within three quarters of the cap, one run after another.

#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/core/shared_task.h"
#include "app/llm/article_data_settings.h"
#include "app/llm/learned_limits.h"
#include "app/papers/paper_data.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

inline constexpr char kTopicHitsKey[] = "grove_topic_hits";
inline constexpr char kTopicPinnedKey[] = "grove_pinned";
// A category counts as followed from this many hits on.
inline constexpr qint64 kFollowedHits = 3;

struct TopicFollowState {
    QMap<QString, qint64> hits;
    QSet<QString> pinned;

    // At most 5 codes with at least kFollowedHits hits, most hits first, ties by code.
    QStringList followed() const;
    // The followed codes in their order, then the pinned ones in code order.
    QStringList kept() const;
    bool operator==(const TopicFollowState&) const = default;
};

class TopicFollowNotifier : public Notifier<TopicFollowState>,
                            public std::enable_shared_from_this<TopicFollowNotifier> {
public:
    explicit TopicFollowNotifier(SettingsAccess settings = {}) : settings_(std::move(settings)) {}

    // Every change waits for the first load.
    void startLoad();
    QCoro::Task<> loaded() const;
    void dispose() { disposed_ = true; }

    QCoro::Task<> recordHits(QSet<QString> categories);
    QCoro::Task<> pin(QString code);
    QCoro::Task<> unpin(QString code);
    // Writes its own two keys only, so a concurrent write of another key is never lost.
    QCoro::Task<> save();

private:
    QCoro::Task<bool> load();
    QCoro::Task<> changePinned(QString code, bool pinned);

    SettingsAccess settings_;
    SharedTask<bool> loading_;
    bool disposed_ = false;
};

// The data files that keep a category usable offline: its recent file, then each segment header
// (current, and frozen when pinned) followed by the posting files it names.
QCoro::Task<QStringList> filesOfCategory(std::shared_ptr<PaperData> data, QString category, bool pinned);
// Files fetched in the background, kept under three quarters of the cap; stops at the first store
// failure.
QCoro::Task<int> prefetchTopics(std::shared_ptr<CorpusStore> store, std::shared_ptr<PaperData> data,
                                TopicFollowState topics);

struct TopicPrefetcherOptions {
    std::function<ArticleDataSettings()> settings;
    std::shared_ptr<TopicFollowNotifier> topics;
    std::function<QCoro::Task<std::shared_ptr<CorpusStore>>()> store;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

inline constexpr auto kPrefetchSpacing = std::chrono::seconds(600);

class TopicPrefetcher : public std::enable_shared_from_this<TopicPrefetcher> {
public:
    explicit TopicPrefetcher(TopicPrefetcherOptions options) : options_(std::move(options)) {}

    // Returns at once; the job runs after the ones queued before it.
    void enqueue(QSet<QString> categories, std::shared_ptr<PaperData> data);
    // Settles when every job queued so far has ended.
    QCoro::Task<> idle() const;
    int runs() const { return runs_; }
    void dispose() { disposed_ = true; }

private:
    QCoro::Task<> run(QSet<QString> categories, std::shared_ptr<PaperData> data);

    TopicPrefetcherOptions options_;
    SharedTask<bool> tail_;
    std::optional<std::chrono::system_clock::time_point> lastRun_;
    int runs_ = 0;
    bool disposed_ = false;
};

extern const Provider<TopicFollowNotifier> topicFollowProvider;

}  // namespace tarnwell
