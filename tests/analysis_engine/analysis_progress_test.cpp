// The progress the panel shows for one session, the sentence for a failed run, and the stored pace.

#include "app/analysis/engine/analysis_progress.h"
#include "app/core/errors.h"
#include "app/llm/failure_texts.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnwell {
namespace {

// Only the node count is set; it is enough to tell by comparison which event's counters the
// progress took over.
RunCounters countersAt(int nodes) {
    RunCounters counters;
    counters.nodes = nodes;
    return counters;
}

// The key is the same for each target, since the progress is checked by the title alone.
NodeSpec target(const char* title) {
    NodeSpec node;
    node.key = QStringLiteral("layer.x");
    node.title = QString::fromUtf8(title);
    return node;
}

// Failure and error are separate: a failure may come without an error object, and the sentence for
// the run depends on both.
RunOutcome outcomeOf(AnalysisRunState state, std::optional<ExpansionFailure> failure = std::nullopt,
                     std::exception_ptr error = nullptr) {
    RunOutcome outcome;
    outcome.state = state;
    outcome.failure = failure;
    outcome.error = error;
    return outcome;
}

class AnalysisProgressTest : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, so the clock and the event stream
    // already exist when the notifier is built on them.
    AnalysisProgressTest() {
        AnalysisProgressSteps steps;
        steps.stop = [this] { ++stops; };
        steps.stopIndexing = [this] { ++indexStops; };
        // Reads the member when it is called and not now, so a test can set the text just before
        // it sends the end of the run.
        steps.failureText = [this](const RunOutcome&) { return failure; };
        notifier = std::make_shared<AnalysisProgressNotifier>(QStringLiteral("shop"), QStringLiteral("Qwen"), steps, clock);
        notifier->listenTo(events);
    }

    // Time moves only when a test advances it, so start and end times can be compared exactly.
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    // Declared before the notifier and so destroyed after it: the stream is still there when the
    // notifier that listens to it goes away.
    EventStream<EngineEvent> events;
    std::shared_ptr<AnalysisProgressNotifier> notifier;
    int stops = 0;
    int indexStops = 0;
    std::optional<QString> failure;
};

TEST_F(AnalysisProgressTest, FoldsTheEventsOfARunUntilItsEnd) {
    const Timestamp started = Timestamp::now(*clock);
    events.send(RunStartedEvent{countersAt(1), true});
    EXPECT_EQ(notifier->state().phase, AnalysisPanelPhase::started);
    EXPECT_TRUE(notifier->state().resuming);
    EXPECT_EQ(notifier->state().startedAt, started);

    // Moves the clock away from the start, so an event that wrongly set the start time again would
    // be noticed below.
    clock->advance(std::chrono::seconds(5));
    events.send(DigestStartedEvent{countersAt(1)});
    EXPECT_EQ(notifier->state().phase, AnalysisPanelPhase::digest);
    events.send(DigestDoneEvent{countersAt(1)});
    EXPECT_EQ(notifier->state().phase, AnalysisPanelPhase::surveyed);
    events.send(ExpansionStartedEvent{countersAt(1), target("Shop"), 2});
    EXPECT_EQ(notifier->state().phase, AnalysisPanelPhase::expanding);
    EXPECT_EQ(notifier->state().nodeTitle, QStringLiteral("Shop"));
    EXPECT_EQ(notifier->state().attempt, 2);

    // An expanded node brings new counters, but its title is not taken over: the panel keeps
    // showing the node named by the last started expansion.
    NodeExpandedEvent expanded;
    expanded.counters = countersAt(4);
    expanded.node.title = QStringLiteral("Other");
    events.send(expanded);
    EXPECT_EQ(notifier->state().nodeTitle, QStringLiteral("Shop"));
    EXPECT_EQ(notifier->state().counters, countersAt(4));
    // The first event's time stays the start.
    EXPECT_EQ(notifier->state().startedAt, started);

    // The text is asked for when the end arrives and is trimmed before it is shown.
    failure = QStringLiteral("  The model broke.  ");
    events.send(RunEndedEvent{countersAt(4), outcomeOf(AnalysisRunState::failed, ExpansionFailure::error)});
    const AnalysisProgress ended = notifier->state();
    EXPECT_EQ(ended.phase, AnalysisPanelPhase::ended);
    EXPECT_EQ(ended.failureText, QStringLiteral("The model broke."));
    EXPECT_EQ(ended.endedAt, Timestamp::now(*clock));
    ASSERT_TRUE(ended.outcome);
    EXPECT_EQ(ended.outcome->state, AnalysisRunState::failed);

    // Nothing after the end changes the progress.
    events.send(ExpansionStartedEvent{countersAt(9), target("Late"), 1});
    // The first end is final. A late finished must not turn a failed run into a successful one,
    // and the counters stay at 4 instead of 9.
    events.send(RunEndedEvent{countersAt(9), outcomeOf(AnalysisRunState::finished)});
    EXPECT_EQ(notifier->state().nodeTitle, QStringLiteral("Shop"));
    EXPECT_EQ(notifier->state().counters, countersAt(4));
    EXPECT_EQ(notifier->state().outcome->state, AnalysisRunState::failed);
}

TEST_F(AnalysisProgressTest, AFailureTextIsOnlyForAFailedRunAndNeverBlank) {
    struct Case {
        const char* name;
        AnalysisRunState state;
        std::optional<QString> text;
        std::optional<QString> shown;
    };
    // The text is used only for a failed run, and one that is blank after trimming becomes no
    // text, so the panel never has an empty sentence to show. A cancelled run shows none even if
    // there is one.
    const std::vector<Case> cases{
        {"failed with a text", AnalysisRunState::failed, QStringLiteral("Why."), QStringLiteral("Why.")},
        {"failed with blanks", AnalysisRunState::failed, QStringLiteral("   "), std::nullopt},
        {"failed without a text", AnalysisRunState::failed, std::nullopt, std::nullopt},
        {"cancelled", AnalysisRunState::cancelled, QStringLiteral("Why."), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventStream<EngineEvent> stream;
        AnalysisProgressSteps steps;
        // Holds the case by reference, which is fine because the notifier and the stream live only
        // within this round of the loop.
        steps.failureText = [&c](const RunOutcome&) { return c.text; };
        AnalysisProgressNotifier progress(QStringLiteral("p"), QStringLiteral("m"), steps);
        progress.listenTo(stream);
        stream.send(RunEndedEvent{{}, outcomeOf(c.state, ExpansionFailure::error)});
        EXPECT_EQ(progress.state().failureText, c.shown);
    }
}

TEST_F(AnalysisProgressTest, StopAsksTheSessionOnceAndIsClearedByTheEnd) {
    events.send(RunStartedEvent{countersAt(1), false});
    notifier->stop();
    // The second call finds the stop already under way and does not ask the session again.
    notifier->stop();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(notifier->state().stopping);
    // The end clears the stopping mark, yet a later stop still does not reach the session: there
    // is nothing left to stop.
    events.send(RunEndedEvent{countersAt(1), outcomeOf(AnalysisRunState::cancelled)});
    EXPECT_FALSE(notifier->state().stopping);
    notifier->stop();
    EXPECT_EQ(stops, 1);
}

TEST_F(AnalysisProgressTest, TheIndexPassShowsOnlyAfterTheRunAndStopsOnce) {
    // Progress of the index pass that comes before the run's end is dropped, as the panel still
    // shows the run.
    notifier->indexProgress(1, 10);
    EXPECT_FALSE(notifier->state().indexing);
    events.send(RunEndedEvent{countersAt(1), outcomeOf(AnalysisRunState::finished)});

    // The argument ends up in indexFailed: false leaves the pass unmarked, and true, at the end of
    // this test, marks it as failed.
    notifier->setIndexing(false);
    EXPECT_FALSE(notifier->state().indexFailed);
    notifier->indexProgress(3, 10);
    EXPECT_TRUE(notifier->state().indexing);
    EXPECT_EQ(notifier->state().indexDone, 3);
    EXPECT_EQ(notifier->state().indexTotal, 10);
    // The first call asks for the stop and clears indexing at once, without waiting for the pass
    // to report back, so the second has nothing to stop. Being stopped is not being failed.
    notifier->stopIndexing();
    notifier->stopIndexing();
    EXPECT_EQ(indexStops, 1);
    EXPECT_FALSE(notifier->state().indexing);
    EXPECT_FALSE(notifier->state().indexFailed);

    notifier->setIndexing(true);
    EXPECT_TRUE(notifier->state().indexFailed);
}

TEST_F(AnalysisProgressTest, ADisposedNotifierNeitherListensNorActs) {
    // After disposal both ways in are closed: the subscription to the stream and the direct call
    // of onEvent. The phase stays waiting, the one a notifier has before its first event.
    notifier->dispose();
    events.send(RunStartedEvent{countersAt(1), false});
    notifier->onEvent(RunStartedEvent{countersAt(1), false});
    notifier->stop();
    EXPECT_EQ(notifier->state().phase, AnalysisPanelPhase::waiting);
    EXPECT_EQ(stops, 0);

    // A new subscription replaces the old one: each event is folded once.
    auto fresh = std::make_shared<AnalysisProgressNotifier>(QStringLiteral("p"), QStringLiteral("m"),
                                                            AnalysisProgressSteps{});
    // Counts the notices instead of looking at the state, since folding the same event twice could
    // leave a state that looks right.
    int changes = 0;
    QObject::connect(fresh.get(), &NotifierBase::changed, [&changes] { ++changes; });
    EventStream<EngineEvent> first;
    EventStream<EngineEvent> second;
    fresh->listenTo(first);
    // Listening to the second stream ends the subscription to the first, so an event of the first
    // no longer causes a change.
    fresh->listenTo(second);
    first.send(RunStartedEvent{countersAt(1), false});
    EXPECT_EQ(changes, 0);
    second.send(RunStartedEvent{countersAt(1), false});
    EXPECT_EQ(changes, 1);
}

TEST(RunFailureText, SaysWhyTheRunFailedByItsFailure) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QStringLiteral("ollama");
    settings.baseUrl = QStringLiteral("http://127.0.0.1:11434");
    // The reason is a short code next to the name of the tool set. The error is wrapped as an
    // exception pointer because that is how an outcome carries it.
    const auto unavailable = [](const char* reason) {
        return std::make_exception_ptr(ToolSetsUnavailable({{QStringLiteral("Code"), QString::fromUtf8(reason)}}));
    };
    struct Case {
        const char* name;
        std::optional<ExpansionFailure> failure;
        std::exception_ptr error;
        std::optional<QString> text;
    };
    // There are three kinds of answer: no value when the run has no failure, an empty text when
    // the failure has no sentence of its own, and a sentence. The reason for unavailable is taken
    // from the error object, so without one the text is empty, and a reason not known here, such
    // as model, gets the general sentence.
    const std::vector<Case> cases{
        {"no failure", std::nullopt, nullptr, std::nullopt},
        {"unsupported model", ExpansionFailure::unsupportedModel, nullptr,
         QStringLiteral("Qwen did not use the tools this needs. Check that your runtime supports tool calling.")},
        {"platform", ExpansionFailure::unavailable, unavailable("platform"),
         QStringLiteral("Codebase analysis runs on a desktop computer.")},
        {"folder", ExpansionFailure::unavailable, unavailable("folder"),
         QStringLiteral("The project folder cannot be read. Check that it still exists.")},
        {"empty", ExpansionFailure::unavailable, unavailable("empty"),
         QStringLiteral("There is no source text to read in this folder.")},
        {"window", ExpansionFailure::unavailable, unavailable("window"),
         QStringLiteral("The context window this model gets on this computer is too small to analyse a codebase.")},
        {"another reason", ExpansionFailure::unavailable, unavailable("model"),
         QStringLiteral("Codebase analysis is not available.")},
        {"unavailable without a reason", ExpansionFailure::unavailable, nullptr, QString()},
        {"error without an error", ExpansionFailure::error, nullptr, QString()},
        {"timeout", ExpansionFailure::timeout, nullptr, QString()},
        {"undecided", ExpansionFailure::undecided, nullptr, QString()},
        {"rejected", ExpansionFailure::rejected, nullptr, QString()},
        {"budget", ExpansionFailure::budget, nullptr, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runFailureText(outcomeOf(AnalysisRunState::failed, c.failure, c.error), QStringLiteral("Qwen"), settings),
                  c.text);
    }

    // An error object is described as every AI screen describes it.
    const std::exception_ptr error = std::make_exception_ptr(StateError(QStringLiteral("Connection refused")));
    // The address and the provider are handed on from the settings, so the expected text has to be
    // made with the same two values.
    const std::optional<QString> described =
        runFailureText(outcomeOf(AnalysisRunState::failed, ExpansionFailure::error, error), QStringLiteral("Qwen"), settings);
    ASSERT_TRUE(described);
    EXPECT_FALSE(described->isEmpty());
    EXPECT_EQ(*described, describeAiError(error, settings.baseUrl, settings.providerId).text);
}

// Takes fractions of a second but cuts them to whole milliseconds, so anything below one
// millisecond counts as not measured.
RequestStats timed(double seconds) {
    RequestStats stats;
    stats.elapsed = std::chrono::milliseconds(qint64(seconds * 1000));
    return stats;
}

TEST(AnalysisPace, TheOldMeanNeverWeighsMoreThanFiftyRequests) {
    // With no old pace the result is the plain mean: 180 s over four requests is 45 s.
    const std::optional<AnalysisPace> first = updatedPace(std::nullopt, {timed(30), timed(40), timed(50), timed(60)});
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->seconds, 45);
    EXPECT_EQ(first->samples, 4);

    // The old mean counts as 50 requests although it has 200 samples: (20 * 50 + 300) / 55 is
    // about 23.6 s. With its full weight it would be 4300 / 205, about 21 s, and a change in speed
    // would show ever more slowly. The sample count itself is not capped and grows to 205.
    const std::optional<AnalysisPace> later =
        updatedPace(AnalysisPace{20, 200}, {timed(60), timed(60), timed(60), timed(60), timed(60)});
    ASSERT_TRUE(later);
    EXPECT_NEAR(later->seconds, (20.0 * 50 + 300) / 55, 1e-9);
    EXPECT_EQ(later->samples, 205);

    // Under fifty samples the old mean weighs its samples.
    const std::optional<AnalysisPace> few = updatedPace(AnalysisPace{10, 2}, {timed(40)});
    EXPECT_DOUBLE_EQ(few->seconds, 20);
    EXPECT_EQ(few->samples, 3);

    // Requests without a measured time are no samples.
    EXPECT_EQ(updatedPace(AnalysisPace{20, 200}, {timed(0), timed(0)}), (AnalysisPace{20, 200}));
    EXPECT_EQ(updatedPace(std::nullopt, {timed(0)}), std::nullopt);
    // The untimed request is left out of both the sum and the count; counted as zero seconds it
    // would halve the mean to 6.
    const std::optional<AnalysisPace> mixed = updatedPace(std::nullopt, {timed(0), timed(12)});
    EXPECT_EQ(mixed, (AnalysisPace{12, 1}));
}

}  // namespace
}  // namespace tarnwell
