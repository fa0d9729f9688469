/*
 * Drives PaperLookupService and the block formatting through a fixture whose fields stand in for
 * the model, the timers and the renderer. A lookup turns weighted queries into search terms,
 * searches the opened data, and renders the papers it keeps into a block. The service is built on
 * first use, and its callbacks read the fixture's fields when they are called, so a test can
 * change a field between two lookups. Time moves only by hand: the clock for ages, the timers for
 * deadlines. The last tests need no service and compare exact strings for the rendered text and
 * the lookup key.
 */
#include "app/papers/paper_grounding.h"

#include "app/core/async.h"
#include "tests/papers/paper_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QEventLoop>

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

using namespace std::chrono_literals;

// The service's callbacks capture the fixture by pointer, so the fields they read must outlive it.
// Declaring service_ after those fields gives that order, since members are destroyed in reverse.
class GroundingTest : public CorpusFixture {
protected:
    // Builds the service once per test and returns the same one afterwards, so held data and
    // in-flight lookups carry over from one call to the next.
    std::shared_ptr<PaperLookupService> service() {
        if (service_) return service_;
        PaperLookupOptions options;
        store = openStore();
        options.store = store;
        options.renderBlock = [this](const QList<PaperExcerpt>& excerpts) {
            rendered = excerpts.size();
            return render ? render(excerpts) : papersBlock(baseModelProfile(), excerpts);
        };
        options.enqueuePrefetch = [this](QSet<QString> categories, std::shared_ptr<PaperData>) { prefetched += categories; };
        // Being a coroutine, it keeps a thrown error in the task, and the service meets it when it
        // awaits the result. The request is recorded before the delay and the failure, so failed
        // requests are counted too.
        options.searchTerms = [this](SearchTermsRequest request) -> QCoro::Task<std::optional<QList<SearchTerm>>> {
            requests << request;
            // Advances only the clock, which makes the model look slow without any real waiting
            // and without firing a timer.
            if (termsDelay.count() > 0) clock->advance(termsDelay);
            if (termsFail) throw Error(QStringLiteral("model down"));
            co_return terms;
        };
        options.clock = clock;
        options.timer = timers.timer();
        service_ = std::make_shared<PaperLookupService>(std::move(options));
        return service_;
    }
    std::optional<GroundingResult> lookup(QList<GroundingQuery> queries, std::optional<QuestionPair> question = {}) {
        return runTask(service()->lookup(std::move(queries), std::move(question)));
    }
    static QStringList idsOf(const GroundingResult& result) {
        QStringList ids;
        for (const PaperSource& source : result.papers) ids << source.arxivId;
        return ids;
    }

    ManualTimers timers;
    // Left unset, this stands for a model that answers with no terms.
    std::optional<QList<SearchTerm>> terms;
    bool termsFail = false;
    std::chrono::milliseconds termsDelay{0};
    QList<SearchTermsRequest> requests;
    QSet<QString> prefetched;
    qsizetype rendered = 0;
    std::function<QString(const QList<PaperExcerpt>&)> render;
    std::shared_ptr<PaperLookupService> service_;
    std::shared_ptr<CorpusStore> store;
};

// Neither a generic word nor one followed by a year leaves anything to search for. The two zero
// checks show that this is decided before the data is opened and before the model is asked.
TEST_F(GroundingTest, NothingWorthSearchingGivesNoneWithoutARequest) {
    EXPECT_EQ(lookup({{QStringLiteral("Overview"), 1.0}, {QStringLiteral("Notes 2024"), 0.5}}), std::nullopt);
    EXPECT_EQ(server.total(), 0);
    EXPECT_TRUE(requests.isEmpty());
}

TEST_F(GroundingTest, TheModelsTermsFindPapersAboveTheCoverageFloor) {
    terms = QList<SearchTerm>{{true, QStringLiteral("graph")}, {true, QStringLiteral("neural")},
                              {true, QStringLiteral("overview")}};
    LogCapture log;
    const auto result = lookup({{QStringLiteral("Graphen und Netze"), 1.0}}, QuestionPair{QStringLiteral("which?"), {}});
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->block);
    EXPECT_EQ(idsOf(*result), (QStringList{QStringLiteral("2401.01234"), QStringLiteral("2402.05678")}));
    EXPECT_EQ(result->papers[0], (PaperSource{QStringLiteral("2401.01234"), QStringLiteral("Graph neural networks for molecules"),
                                              QStringLiteral("https://arxiv.org/abs/2401.01234")}));
    EXPECT_TRUE(result->block->contains(QStringLiteral("\"Graph neural networks for molecules\" (2024, cs.LG "
                                                       "physics.chem-ph; topic: Graph learning) arXiv:2401.01234\n"
                                                       "  We train graph neural networks on molecules.")));
    EXPECT_EQ(requests.value(0).languages, (QStringList{QStringLiteral("en"), QStringLiteral("de")}));
    EXPECT_EQ(requests.value(0).question, QStringLiteral("which?"));
    // Only cs.LG is queued, although the first paper also lists physics.chem-ph.
    EXPECT_EQ(prefetched, (QSet<QString>{QStringLiteral("cs.LG")}));
    // Three terms went in and two are counted: "overview" is dropped even when it comes from the
    // model.
    EXPECT_EQ(log.linesWith(QStringLiteral("[grounding] terms from=model n=2")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[grounding] some candidates fell below the coverage floor kept=2")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[grounding] added papers=2")).size(), 1);
}

// The model's error is logged once and does not reach the caller. The queries then supply the
// terms, and "Notes" adds none, so "knot" alone finds the paper.
TEST_F(GroundingTest, AFailingModelFallsBackToTheQueriesThatHoldSubjectWords) {
    termsFail = true;
    LogCapture log;
    const auto result = lookup({{QStringLiteral("knot"), 1.0}, {QStringLiteral("Notes"), 0.5}});
    ASSERT_TRUE(result && result->block);
    EXPECT_EQ(idsOf(*result), QStringList{QStringLiteral("math.GT/0309136")});
    EXPECT_EQ(log.linesWith(QStringLiteral("[grounding] search terms failed")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[grounding] terms from=path")).size(), 1);
}

TEST_F(GroundingTest, ABlockPastTenThousandCharactersKeepsTheFirstPaperOnly) {
    // Puts the two sizes on either side of the limit: several papers render to 10001 characters
    // and are refused, then the first paper alone renders to 10000 and is accepted.
    render = [](const QList<PaperExcerpt>& excerpts) {
        return excerpts.size() == 1 ? QString(10000, u'x') : QString(10001, u'x');
    };
    terms = QList<SearchTerm>{{true, QStringLiteral("graph neural")}};
    const auto result = lookup({{QStringLiteral("graph"), 1.0}});
    ASSERT_TRUE(result && result->block);
    EXPECT_EQ(result->block->size(), 10000);
    EXPECT_EQ(idsOf(*result), QStringList{QStringLiteral("2401.01234")});

    // Now even a single paper is one character too long, so there is nothing left to shorten and
    // the whole result is none.
    render = [](const QList<PaperExcerpt>&) { return QString(10001, u'x'); };
    EXPECT_EQ(lookup({{QStringLiteral("graph"), 1.0}}), std::nullopt);
}

TEST_F(GroundingTest, StoreFailuresGiveNoneWhenOffAndTheEmptyBlockOtherwise) {
    server.failWith("dataset.json", PaperSetServer::Failure::serverError);
    LogCapture log;
    // A failed opening still returns a result, only without a block or papers. That differs from
    // the bare nullopt expected below once article data is off, so callers must tell the two
    // apart.
    const auto failed = lookup({{QStringLiteral("graph"), 1.0}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->block, std::nullopt);
    EXPECT_TRUE(failed->papers.isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("[grounding] without article data reason=http")).size(), 1);

    enabled = false;
    EXPECT_EQ(lookup({{QStringLiteral("graph"), 1.0}}), std::nullopt);
}

// The model takes 20 seconds on the clock, far past the four-second deadline, and the lookup still
// succeeds. The waits before and after it each get a fresh 4000 ms.
TEST_F(GroundingTest, ALongSearchTermRequestDoesNotCountAgainstTheDeadline) {
    termsDelay = 20s;
    terms = QList<SearchTerm>{{true, QStringLiteral("knot")}};
    const auto result = lookup({{QStringLiteral("knot"), 1.0}});
    ASSERT_TRUE(result && result->block);
    // Both waits were given the whole four seconds; none was fired.
    EXPECT_EQ(timers.pending(4000ms), 2);
    // A wait begun with its time already used up would show here as a zero-length timer.
    EXPECT_EQ(timers.pending(0ms), 0);
}

TEST_F(GroundingTest, AMissedDeadlineGivesTheEmptyBlockAndTheWorkRunsOn) {
    server.failWith("dataset.json", PaperSetServer::Failure::stall);
    auto lookingUp = service()->lookup({{QStringLiteral("graph"), 1.0}}, std::nullopt);
    // Runs events until the request has reached the stalled server, so that the deadline is fired
    // while the opening is really under way.
    QEventLoop loop;
    while (server.stalled() == 0) loop.processEvents(QEventLoop::AllEvents, 10);
    LogCapture log;
    // One wait exists at this point, against the two of a lookup that runs through.
    EXPECT_EQ(timers.fire(4000ms), 1);
    const auto result = runTask(std::move(lookingUp));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->block, std::nullopt);
    EXPECT_EQ(log.linesWith(QStringLiteral("[grounding] deadline missed deadline=4000")).size(), 1);
    // The abandoned opening ends later, its failure kept by the lookup rather than reported.
    bool unhandled = false;
    // The handler refers to a local variable, so it has to be removed before the test returns. The
    // checks after it are EXPECTs, which let the test run on to that line.
    setUnhandledAsyncErrorHandler([&](std::exception_ptr) { unhandled = true; });
    LogCapture late;
    // Turning the store off cancels the stalled fetch, which is what finally ends the abandoned
    // opening.
    store->turnOff();
    while (late.linesWith(QStringLiteral("[corpus] failed at=fetch kind=cancelled")).isEmpty())
        loop.processEvents(QEventLoop::AllEvents, 10);
    // One more pass delivers whatever was queued behind the log line, so a late report would be
    // seen by the check.
    loop.processEvents();
    EXPECT_FALSE(unhandled);
    setUnhandledAsyncErrorHandler({});
}

TEST_F(GroundingTest, TheOpenedDataIsReusedForTenMinutes) {
    auto lookups = service();
    const auto opened = runTask(lookups->paperData());
    clock->advance(599s);
    // Each reuse hands out the held data and keeps holding it.
    EXPECT_EQ(runTask(lookups->paperData()), opened);
    EXPECT_EQ(runTask(lookups->paperData()), opened);
    EXPECT_EQ(server.count("dataset.json"), 1);
    // 599 s plus 1 s is exactly ten minutes, and the data is already fetched anew. The reuses at
    // 599 s did not extend the period, which runs from the opening.
    clock->advance(1s);
    runTask(lookups->paperData());
    EXPECT_EQ(server.count("dataset.json"), 2);
}

TEST_F(GroundingTest, AnEarlyLookupServesTheTurnWithTheSameKey) {
    terms = QList<SearchTerm>{{true, QStringLiteral("knot")}};
    const QList<GroundingQuery> queries{{QStringLiteral("knot"), 1.0}};
    runTask(service()->earlyLookup(queries, std::nullopt));
    // The early lookup has finished, yet its entry stays until a turn claims it. The lookup below
    // has the same queries and no question, hence the same key: it takes the entry, the count
    // falls to 0 and the model is not asked again.
    EXPECT_EQ(service()->inFlightCount(), 1);
    const auto result = lookup(queries);
    ASSERT_TRUE(result && result->block);
    EXPECT_EQ(requests.size(), 1);
    EXPECT_EQ(service()->inFlightCount(), 0);
}

TEST(GroundingBlocks, TheGemmaProfileNumbersPapersAndListsTheAllowedIds) {
    // The second excerpt has no report, categories, topic or year, so its entry must shrink to the
    // id and title, with no empty brackets and no report line.
    const QList<PaperExcerpt> excerpts{
        {QStringLiteral("Reports one."), {QStringLiteral("cs.LG")}, QStringLiteral("2401.01234"), QStringLiteral("One"),
         QStringLiteral("Graphs"), QStringLiteral("2024")},
        {QString(), {}, QStringLiteral("2402.05678"), QStringLiteral("Two"), std::nullopt, std::nullopt}};
    const ModelProfile gemma{QStringLiteral("Gemma3nModelProfile")};
    EXPECT_EQ(papersBlock(gemma, excerpts),
              QStringLiteral("## Papers you may use (arXiv)\n"
                             "Below are papers found for this node. Some may not be about the question.\n"
                             "[1] arXiv:2401.01234 - \"One\" (2024, cs.LG; topic: Graphs)\n"
                             "    What it reports: Reports one.\n"
                             "[2] arXiv:2402.05678 - \"Two\"\n"
                             "How to use these papers:\n"
                             "1. Choose only the papers whose report is about the question. Ignore the rest.\n"
                             "2. For each paper you chose, write one sentence that says what that paper reports, and "
                             "end that sentence with its id, like (arXiv:2401.01234).\n"
                             "3. Write everything else from the node context, with no citation.\n"
                             "The only ids you may write after \"arXiv:\" are: 2401.01234, 2402.05678. Never cite a "
                             "node id or anything else."));
    const QString plain = papersBlock(baseModelProfile(), excerpts);
    EXPECT_TRUE(plain.startsWith(QStringLiteral("## Related papers (PaperGrove)\n")));
    EXPECT_TRUE(plain.contains(QStringLiteral("\n- \"Two\" arXiv:2402.05678\n")));
    EXPECT_TRUE(plain.endsWith(QStringLiteral("\nEach point you take from these papers ends with its (arXiv:ID).")));
}

TEST(GroundingBlocks, LookupKeysJoinWeightsTextsAndTheQuestion) {
    EXPECT_EQ(lookupKey({{QStringLiteral("a"), 1.0}, {QStringLiteral("b"), 0.25}}, QuestionPair{QStringLiteral("q"), {}}),
              QStringLiteral("1.0\u0001a\u00020.25\u0001b\u0002\u0003q\u0001"));
    // The second part of the question counts as well, so the same question with a different second
    // part does not share a lookup.
    EXPECT_NE(lookupKey({{QStringLiteral("a"), 1.0}}, QuestionPair{QStringLiteral("q"), QStringLiteral("p")}),
              lookupKey({{QStringLiteral("a"), 1.0}}, QuestionPair{QStringLiteral("q"), {}}));
}

}  // namespace
}  // namespace tarnwell::test
