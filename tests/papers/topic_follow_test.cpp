/*
 * Checks how category hits and pins decide which files are fetched ahead. An enqueue adds hits to
 * the notifier's state, and the prefetcher then fetches files of followed and pinned categories
 * into the corpus store, held back by a time spacing and a share of the cap. The prefetch tests
 * use a store fed by a local server and a clock moved by hand, and wait for the prefetcher to go
 * idle before they look at its runs.
 */
#include "app/papers/topic_follow.h"

#include "tests/papers/paper_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

using namespace std::chrono_literals;

TEST(TopicFollow, FollowedCategoriesAreTheFiveMostHitFromThreeHitsOn) {
    TopicFollowState state;
    state.hits = {{"a", 4}, {"b", 9}, {"c", 7}, {"d", 7}, {"e", 5}, {"f", 4}, {"g", 3}, {"h", 2}};
    // Most hits first, ties by name: c precedes d at 7, and a takes the fifth place from f at 4. g
    // has the three hits needed but finds no place left; h falls short with 2.
    EXPECT_EQ(state.followed(), (QStringList{"b", "c", "d", "e", "a"}));
    state.hits = {{"x", 3}, {"y", 2}};
    EXPECT_EQ(state.followed(), QStringList{"x"});
    state.pinned = {"z", "x", "m"};
    // Followed categories come first, then the other pinned ones by name; x is both and appears
    // once.
    EXPECT_EQ(state.kept(), (QStringList{"x", "m", "z"}));
}

TEST(TopicFollow, LoadingKeepsValidEntriesAndSavingWritesOnlyItsOwnKeys) {
    MemorySettings settings;
    settings.map = parseJson(R"({"grove_topic_hits": {"cs.LG": 4, "bad": "x"}, "grove_pinned": ["math.CO", 3]})");
    auto topics = std::make_shared<TopicFollowNotifier>(settings.access());
    // Reads are held so that recordHits() is called before the load has finished. It must add to
    // the loaded counts: cs.LG goes from 4 to 5, not to 1.
    settings.holdReads = true;
    topics->startLoad();
    // Written by someone else while the topics load: must survive the topic save.
    settings.map[kArticleDataEverUsedKey] = true;
    auto recording = topics->recordHits({QStringLiteral("cs.LG"), QStringLiteral("hep-th")});
    settings.release();
    runTask(std::move(recording));
    EXPECT_EQ(topics->state().hits, (QMap<QString, qint64>{{"cs.LG", 5}, {"hep-th", 1}}));
    EXPECT_EQ(topics->state().pinned, QSet<QString>{"math.CO"});
    EXPECT_EQ(settings.map[kArticleDataEverUsedKey], true);
    EXPECT_EQ(settings.map[kTopicHitsKey], parseJson(R"({"cs.LG": 5, "hep-th": 1})"));
    runTask(topics->pin(QStringLiteral("a.B")));
    EXPECT_EQ(settings.map[kTopicPinnedKey], parseJson(R"(["a.B", "math.CO"])"));
    runTask(topics->unpin(QStringLiteral("math.CO")));
    EXPECT_EQ(settings.map[kTopicPinnedKey], parseJson(R"(["a.B"])"));
}

class PrefetchTest : public CorpusFixture {
protected:
    void SetUp() override {
        store = openStore();
        data = runTask(openPaperData(store));
        topics = std::make_shared<TopicFollowNotifier>(settings.access());
        topics->startLoad();
        TopicPrefetcherOptions options;
        // Read anew at each call, so a test can flip the switches or change the cap after SetUp().
        options.settings = [this] { return ArticleDataSettings{enabled, everUsed, store->capBytes()}; };
        options.topics = topics;
        options.store = [this]() -> QCoro::Task<std::shared_ptr<CorpusStore>> {
            // A copy: the task would otherwise move the fixture's pointer out.
            std::shared_ptr<CorpusStore> shared = store;
            co_return shared;
        };
        options.clock = clock;
        prefetcher = std::make_shared<TopicPrefetcher>(std::move(options));
    }
    void enqueueTimes(const QString& category, int times) {
        for (int i = 0; i < times; ++i) prefetcher->enqueue({category}, data);
        runTask(prefetcher->idle());
    }

    MemorySettings settings;
    std::shared_ptr<CorpusStore> store;
    std::shared_ptr<PaperData> data;
    std::shared_ptr<TopicFollowNotifier> topics;
    std::shared_ptr<TopicPrefetcher> prefetcher;
};

TEST_F(PrefetchTest, AFollowedCategoryIsFetchedInTheBackgroundOncePerSpacing) {
    enqueueTimes(QStringLiteral("math.CO"), 2);
    EXPECT_EQ(prefetcher->runs(), 0);  // two hits: not followed yet
    const QStringList files = runTask(filesOfCategory(data, QStringLiteral("math.CO"), false));
    ASSERT_EQ(files.size(), 4);  // recent file, current header, its two posting files
    LogCapture log;
    enqueueTimes(QStringLiteral("math.CO"), 1);
    EXPECT_EQ(prefetcher->runs(), 1);
    for (const QString& file : files) EXPECT_TRUE(store->index().contains(file)) << file.toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] prefetched categories=1 files=")).size(), 1);

    // At 599 s the fourth hit is counted but nothing is fetched; one second later the spacing of
    // 600 s is over.
    clock->advance(599s);
    enqueueTimes(QStringLiteral("math.CO"), 1);
    EXPECT_EQ(prefetcher->runs(), 1);
    EXPECT_EQ(topics->state().hits.value(QStringLiteral("math.CO")), 4);
    clock->advance(1s);
    enqueueTimes(QStringLiteral("math.CO"), 1);
    EXPECT_EQ(prefetcher->runs(), 2);
}

TEST_F(PrefetchTest, PinnedCategoriesKeepAllTheirFilesAndTheBudgetIsThreeQuartersOfTheCap) {
    runTask(topics->pin(QStringLiteral("hep-th")));
    // A pin makes one hit enough, where an unpinned category needs three.
    enqueueTimes(QStringLiteral("hep-th"), 1);
    const QStringList files = runTask(filesOfCategory(data, QStringLiteral("hep-th"), true));
    EXPECT_EQ(files.size(), 7);  // with the frozen segment too
    EXPECT_EQ(store->keptPaths(), QSet<QString>(files.begin(), files.end()));

    // With usage at three quarters of the cap, nothing more is fetched.
    runTask(topics->pin(QStringLiteral("cs.DL")));
    // Makes three quarters of the cap equal to the usage or, by rounding down, just less: 1000
    // bytes used would give a cap of 1333 and a budget of 999.
    store->setCap(store->usageBytes() * 4 / 3);
    const int before = server.totalUnder("search/");
    // Gets past the spacing, so the second run does start and the unchanged request count comes
    // from the budget.
    clock->advance(600s);
    enqueueTimes(QStringLiteral("cs.DL"), 1);
    EXPECT_EQ(prefetcher->runs(), 2);
    EXPECT_EQ(server.totalUnder("search/"), before);
}

TEST_F(PrefetchTest, NothingRunsBeforeFirstUseOrWhileOff) {
    everUsed = false;
    // Four hits would be enough to follow the category, so each half shows one switch at work.
    // Hits aren't even recorded while either is off.
    enqueueTimes(QStringLiteral("math.CO"), 4);
    enabled = false;
    everUsed = true;
    enqueueTimes(QStringLiteral("math.CO"), 4);
    EXPECT_EQ(prefetcher->runs(), 0);
    EXPECT_TRUE(topics->state().hits.isEmpty());
}

}  // namespace
}  // namespace tarnwell::test
