/*
 * Runs findPapers against a test server and checks its hits, its callbacks and the files it
 * requests. The fixture builds a context whose callbacks hand out a shared store, record the
 * categories to prefetch and count usage changes. Each test then reads those records together with
 * the server's request counts.
 */
#include "app/papers/find_papers.h"

#include "app/papers/search_terms.h"
#include "tests/papers/paper_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

class FindPapersTest : public CorpusFixture {
protected:
    FindPapersContext context() {
        FindPapersContext made;
        // The coroutine reaches the fixture through the closure's captured pointer, so the closure
        // must outlive the task it returns.
        made.store = [this]() -> QCoro::Task<std::shared_ptr<CorpusStore>> {
            if (!store) store = openStore();
            co_return store;
        };
        // Only the categories are noted and nothing is fetched here, so this callback adds nothing
        // to the server's request counts.
        made.enqueuePrefetch = [this](QSet<QString> categories, std::shared_ptr<PaperData>) {
            prefetched.append(categories);
        };
        made.usageChanged = [this] { ++usageChanges; };
        return made;
    }
    QList<PaperHit> find(const QString& query) { return runTask(findPapers(context(), query, std::nullopt)); }

    std::shared_ptr<CorpusStore> store;
    QList<QSet<QString>> prefetched;
    int usageChanges = 0;
};

TEST_F(FindPapersTest, HitsComeWithTheirRecordsAndTopicsThenPrefetchAndUsageFollow) {
    const QList<PaperHit> hits = find(QStringLiteral("graph neural molecules"));
    ASSERT_FALSE(hits.isEmpty());
    EXPECT_EQ(hits[0].paper.id, QStringLiteral("2401.01234"));
    EXPECT_EQ(hits[0].paper.title, QStringLiteral("Graph neural networks for molecules"));
    EXPECT_EQ(hits[0].paper.created, QStringLiteral("2024-01-05"));
    EXPECT_TRUE(hits[0].topic.has_value());
    EXPECT_LE(hits.size(), kFindPapersLimit);
    ASSERT_EQ(prefetched.size(), 1);
    EXPECT_TRUE(prefetched[0].contains(QStringLiteral("cs.LG")));
    EXPECT_EQ(usageChanges, 1);
}

TEST_F(FindPapersTest, EverySearchOpensTheDataSetAfresh) {
    (void)find(QStringLiteral("graph neural"));
    (void)find(QStringLiteral("graph neural"));
    // Both searches share the fixture's store, so a count of 2 shows that a held store does not
    // spare the request for the descriptor.
    EXPECT_EQ(server.count("dataset.json"), 2);
    EXPECT_EQ(usageChanges, 2);
}

TEST_F(FindPapersTest, AQueryOfStopWordsStillOpensTheDataSetButReadsNoSearchFile) {
    // The weights a one-letter and stop-word node path gives.
    const auto [query, weights] = combineSearchTerms({{QStringLiteral("the of a"), 1.0}, {QStringLiteral("x"), 0.5}});
    const QList<PaperHit> hits = runTask(findPapers(context(), query, weights));
    EXPECT_TRUE(hits.isEmpty());
    EXPECT_EQ(server.count("dataset.json"), 1);
    // Opening still reads the indexes. The zero counts below show that the search ends there when
    // no usable term is left.
    EXPECT_GE(server.totalUnder("index/"), 2);
    EXPECT_EQ(server.totalUnder("search/"), 0);
    EXPECT_EQ(server.totalUnder("papers/"), 0);
    EXPECT_EQ(usageChanges, 1);
}

TEST_F(FindPapersTest, OpeningFailuresReachTheCallerWithTheirKind) {
    const struct {
        const char* name;
        PaperSetServer::Failure failure;
        CorpusFailure kind;
    } cases[] = {
        {"unreachable", PaperSetServer::Failure::reset, CorpusFailure::offline},
        {"server error", PaperSetServer::Failure::serverError, CorpusFailure::http},
    };
    for (const auto& c : cases) {
        // The next search then opens a new store instead of reusing the one from the previous
        // case.
        store.reset();
        server.failWith("dataset.json", c.failure);
        try {
            (void)find(QStringLiteral("graph"));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const CorpusException& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
        }
        server.heal("dataset.json");
    }
    // Checked before the retry below, so it covers the failed searches alone.
    EXPECT_EQ(usageChanges, 0);
    EXPECT_FALSE(find(QStringLiteral("graph neural")).isEmpty()) << "a retry once the host answers";
}

}  // namespace
}  // namespace tarnwell::test
