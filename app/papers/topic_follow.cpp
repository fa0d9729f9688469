/*
 * Counts how often categories turn up, stores the counts and pins in the settings, and fetches the
 * data files of the kept categories ahead of use. TopicPrefetcher::enqueue chains jobs; each one
 * records its hits through the notifier, takes a copy of the resulting state and hands it to
 * prefetchTopics, which lists files with filesOfCategory and fetches those the store lacks.
 * Changes to the notifier wait for its load, so startLoad has to come before them. Coroutines hold
 * a shared pointer to their object or data while suspended.
 */
#include "app/papers/topic_follow.h"

#include "app/logging/logger.h"

#include <algorithm>

namespace tarnwell {

QStringList TopicFollowState::followed() const {
    QList<std::pair<QString, qint64>> entries;
    for (auto it = hits.cbegin(); it != hits.cend(); ++it)
        if (it.value() >= kFollowedHits) entries.append({it.key(), it.value()});
    // Ordering ties by code makes the result depend on the counts alone: a with 3, b with 7, c
    // with 3 and d with 2 give b, a, c.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    QStringList codes;
    for (const auto& entry : entries.mid(0, 5)) codes << entry.first;
    return codes;
}

QStringList TopicFollowState::kept() const {
    QStringList codes = followed();
    QStringList pins = pinned.values();
    // A QSet has no dependable order, so the pins are sorted to keep the list steady. A code both
    // followed and pinned appears once, at its followed place; the result can exceed five codes.
    std::sort(pins.begin(), pins.end());
    for (const QString& code : pins)
        if (!codes.contains(code)) codes << code;
    return codes;
}

void TopicFollowNotifier::startLoad() {
    // A second call keeps the first load, even one that has already ended.
    if (!loading_.valid()) loading_ = SharedTask<bool>(load());
}

QCoro::Task<> TopicFollowNotifier::loaded() const {
    // Returns at once if startLoad was never called.
    if (loading_.valid()) {
        auto loadingDone = loading_.wait();
        co_await std::move(loadingDone);
    }
}

QCoro::Task<bool> TopicFollowNotifier::load() {
    // Keeps the notifier alive while the read is suspended.
    auto self = shared_from_this();
    SettingsMap stored;
    try {
        auto readingSettings = settings_.read();
        stored = co_await std::move(readingSettings);
    } catch (...) {
        // A failed read leaves the state as it was and ends normally, so changes waiting in
        // loaded() can go on.
        co_return false;
    }
    // dispose may have been called during the read; the state is not touched after that.
    if (disposed_) co_return false;
    TopicFollowState next = state();
    // A missing or unsuitable value leaves the current hits in place, and single counts that are
    // not integers are skipped. The pins below follow the same rule.
    if (const OrderedJson* hits = jsonObject(jsonMember(stored, kTopicHitsKey))) {
        next.hits.clear();
        for (const auto& [code, count] : hits->items())
            if (const auto number = jsonInteger(&count)) next.hits.insert(fromUtf8(code), *number);
    }
    if (const OrderedJson* pinned = jsonList(jsonMember(stored, kTopicPinnedKey))) {
        next.pinned.clear();
        for (const OrderedJson& code : *pinned)
            if (const auto text = jsonText(&code)) next.pinned.insert(*text);
    }
    setState(std::move(next));
    co_return true;
}

QCoro::Task<> TopicFollowNotifier::recordHits(QSet<QString> categories) {
    auto self = shared_from_this();
    auto loadingTopics = loaded();
    // The wait must come before the state is copied: load replaces the hits and pins, so a change
    // made earlier could be overwritten.
    co_await std::move(loadingTopics);
    TopicFollowState next = state();
    // A new category starts from zero, and each one in the set gains one hit per call. With
    // kFollowedHits at 3, the third call makes it followed.
    for (const QString& category : std::as_const(categories)) next.hits[category] += 1;
    // Taken before setState, since afterwards state() would already show the new list. Next is
    // copied rather than moved into setState because it is read again below.
    const QString before = state().followed().join(u',');
    setState(next);
    if (next.followed().join(u',') != before)
        logDebug(QStringLiteral("[corpus] topics followed"), {IntLogField(QStringLiteral("n"), next.followed().size())});
    auto saving = save();
    co_await std::move(saving);
}

QCoro::Task<> TopicFollowNotifier::pin(QString code) {
    auto pinning = changePinned(std::move(code), true);
    co_await std::move(pinning);
}

QCoro::Task<> TopicFollowNotifier::unpin(QString code) {
    auto unpinning = changePinned(std::move(code), false);
    co_await std::move(unpinning);
}

// Pinning a pinned code or unpinning an absent one changes nothing in the set, but still saves.
QCoro::Task<> TopicFollowNotifier::changePinned(QString code, bool pinned) {
    auto self = shared_from_this();
    auto loadingTopics = loaded();
    co_await std::move(loadingTopics);
    TopicFollowState next = state();
    if (pinned)
        next.pinned.insert(code);
    else
        next.pinned.remove(code);
    setState(std::move(next));
    auto saving = save();
    co_await std::move(saving);
}

QCoro::Task<> TopicFollowNotifier::save() {
    auto self = shared_from_this();
    // Both values are built from the state before the first suspension and copied into the
    // callback, so a later change to the state cannot alter this write.
    OrderedJson hits = OrderedJson::object();
    for (auto it = state().hits.cbegin(); it != state().hits.cend(); ++it) hits[toUtf8(it.key())] = it.value();
    QStringList pinned = state().pinned.values();
    std::sort(pinned.begin(), pinned.end());
    OrderedJson pins = OrderedJson::array();
    for (const QString& code : pinned) pins.push_back(toUtf8(code));
    auto updating = settings_.update([hits, pins](SettingsMap& settings) {
        settings[kTopicHitsKey] = hits;
        settings[kTopicPinnedKey] = pins;
    });
    co_await std::move(updating);
}

// Index entries are relative names, so the "papers/" or "search/" folder is put in front. A
// category without segments yields at most its recent file.
QCoro::Task<QStringList> filesOfCategory(std::shared_ptr<PaperData> data, QString category, bool pinned) {
    QStringList files;
    if (const auto recent = jsonText(jsonMember(jsonMember(data->papersIndex(), "recent"), toUtf8(category))))
        files << QStringLiteral("papers/") + *recent;
    const ReadJson* segments = jsonObject(jsonMember(jsonMember(data->searchIndex(), "segments"), toUtf8(category)));
    if (!segments) co_return files;
    QStringList keys{QStringLiteral("current")};
    if (pinned) keys << QStringLiteral("frozen");
    for (const QString& key : keys) {
        const auto header = jsonText(jsonMember(segments, toUtf8(key)));
        if (!header) continue;
        files << QStringLiteral("search/") + *header;
        // The header has to be fetched just to learn its posting files, so listing already uses
        // the store. A failure leaves through the caller.
        auto fetchingHeader = data->store()->fetch(QStringLiteral("search/") + *header, true);
        const JsonValue value = co_await std::move(fetchingHeader);
        if (const ReadJson* names = jsonList(jsonMember(*value, "names")))
            for (const ReadJson& name : *names)
                if (const auto text = jsonText(&name)) files << QStringLiteral("search/") + *text;
    }
    co_return files;
}

QCoro::Task<int> prefetchTopics(std::shared_ptr<CorpusStore> store, std::shared_ptr<PaperData> data,
                                TopicFollowState topics) {
    // A cap of 400 bytes gives a budget of 300. Usage is compared before each fetch, without the
    // size of the coming file.
    const qint64 budget = qint64(double(store->capBytes()) * 0.75);
    QSet<QString> keep;
    const auto start = std::chrono::steady_clock::now();
    int count = 0;
    // The order of kept() decides which categories get room first when the budget runs short.
    const QStringList kept = topics.kept();
    try {
        for (const QString& category : kept) {
            if (store->usageBytes() >= budget) break;
            const bool pinned = topics.pinned.contains(category);
            auto listingFiles = filesOfCategory(data, category, pinned);
            const QStringList files = co_await std::move(listingFiles);
            if (pinned) {
                for (const QString& file : files) keep.insert(file);
                // The store learns the pinned paths before the loop below fetches the files.
                store->setKeptPaths(keep);
            }
            for (const QString& file : files) {
                // Files already in the store are passed over, so count holds only those fetched by
                // this loop.
                if (store->index().contains(file)) continue;
                if (store->usageBytes() >= budget) break;
                auto fetchingFile = store->fetch(file, false);
                co_await std::move(fetchingFile);
                ++count;
            }
        }
    } catch (const CorpusException& error) {
        // The files fetched so far stay counted. Other exceptions pass to the caller.
        logDebug(QStringLiteral("[corpus] prefetch stopped"), {EnumLogField(QStringLiteral("kind"), error.kind())});
    }
    // Repeated after the loop, so a run with nothing pinned hands over an empty set.
    store->setKeptPaths(keep);
    logDebug(QStringLiteral("[corpus] prefetched"),
             {IntLogField(QStringLiteral("categories"), kept.size()), IntLogField(QStringLiteral("files"), count),
              IntLogField(QStringLiteral("bytes"), store->usageBytes()),
              DurationLogField(QStringLiteral("ms"), std::chrono::steady_clock::now() - start)});
    co_return count;
}

void TopicPrefetcher::enqueue(QSet<QString> categories, std::shared_ptr<PaperData> data) {
    // The lambda captures nothing and takes everything as parameters: these live in the coroutine
    // frame, while the closure is a temporary that is gone once the coroutine suspends. The old
    // tail is passed in before the new one replaces it.
    tail_ = SharedTask<bool>([](std::shared_ptr<TopicPrefetcher> self, SharedTask<bool> previous, QSet<QString> categories,
                                std::shared_ptr<PaperData> data) -> QCoro::Task<bool> {
        if (previous.valid()) {
            auto previousDone = previous.wait();
            co_await std::move(previousDone);
        }
        auto running = self->run(std::move(categories), std::move(data));
        co_await std::move(running);
        co_return true;
    }(shared_from_this(), tail_, std::move(categories), std::move(data)));
}

QCoro::Task<> TopicPrefetcher::idle() const {
    // Waiting for the tail is enough, because each job waits for the one before it. Jobs queued
    // after this call are not covered.
    if (tail_.valid()) {
        auto tailDone = tail_.wait();
        co_await std::move(tailDone);
    }
}

QCoro::Task<> TopicPrefetcher::run(QSet<QString> categories, std::shared_ptr<PaperData> data) {
    // Tested once, as the job begins; a job past this point runs on after dispose.
    if (disposed_) co_return;
    try {
        const ArticleDataSettings settings = options_.settings();
        if (!settings.enabled || !settings.everUsed) co_return;
        // Hits are recorded before the spacing test, so they count even when no prefetch follows.
        // The state is read afterwards, so a category that has just reached its third hit is
        // included.
        auto recordingHits = options_.topics->recordHits(categories);
        co_await std::move(recordingHits);
        const TopicFollowState topics = options_.topics->state();
        if (topics.kept().isEmpty()) co_return;
        const auto now = options_.clock->now();
        // After a run at 12:00:00, a job at 12:09:59 stops here and one at 12:10:00 goes on. The
        // time is set before the work, so a failed run also starts the spacing.
        if (lastRun_ && now - *lastRun_ < kPrefetchSpacing) co_return;
        lastRun_ = now;
        ++runs_;
        auto gettingStore = options_.store();
        std::shared_ptr<CorpusStore> store = co_await std::move(gettingStore);
        auto prefetching = prefetchTopics(store, data, topics);
        co_await std::move(prefetching);
    } catch (...) {
        // Nothing is thrown onwards, so a failed job does not break the chain for the next.
        logDebug(QStringLiteral("[corpus] topics not updated"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

const Provider<TopicFollowNotifier> topicFollowProvider(QStringLiteral("topicFollowProvider"), [](ProviderRef& ref) {
    auto notifier = std::make_shared<TopicFollowNotifier>();
    // The dispose callback holds only a weak pointer, so it does not keep the notifier alive.
    std::weak_ptr<TopicFollowNotifier> weak = notifier;
    ref.onDispose([weak] {
        if (const auto held = weak.lock()) held->dispose();
    });
    // Loading needs shared_from_this, so it can start only once a shared pointer owns the
    // notifier, not in the constructor.
    notifier->startLoad();
    return notifier;
});

}  // namespace tarnwell
