// What the analysis cards say and show for a progress or a stored run, and which card the host
// picks: the headline per phase and outcome, every level-line case, the counts line, the bar,
// the icon, the trailing control and the banner's texts.

#include "app/analysis/ui/analysis_panel_host.h"
#include "app/analysis/ui/analysis_resume_banner_texts.h"
#include "app/analysis/ui/analysis_run_panel_texts.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Builds counters from positions, most significant for the texts first. The level counts from 0,
// while the panel shows it from 1. What is left out stays 0.
RunCounters counters(int nodes, int incomplete = 0, int level = 0, int doneAtLevel = 0, int atLevel = 0,
                     int pending = 0) {
    RunCounters c;
    c.nodes = nodes;
    c.incomplete = incomplete;
    c.level = level;
    c.doneAtLevel = doneAtLevel;
    c.atLevel = atLevel;
    c.pending = pending;
    return c;
}

// A progress without start time or outcome. The names shop and Qwen set here are the ones that
// turn up in the expected texts.
AnalysisProgress running(AnalysisPanelPhase phase, std::optional<RunCounters> counts = std::nullopt) {
    AnalysisProgress progress;
    progress.projectName = QStringLiteral("shop");
    progress.modelLabel = QStringLiteral("Qwen");
    progress.phase = phase;
    progress.counters = counts;
    return progress;
}

// A run in its ended phase with an outcome. The default counters hold five nodes and nothing
// incomplete, so a finished run reads plainly as finished. The reason matters to the texts of a
// stopped run and may be left out.
AnalysisProgress ended(AnalysisRunState state, std::optional<RunCounters> counts = counters(5),
                       std::optional<AnalysisStopReason> reason = std::nullopt) {
    AnalysisProgress progress = running(AnalysisPanelPhase::ended, counts);
    RunOutcome outcome;
    outcome.state = state;
    outcome.stopReason = reason;
    progress.outcome = outcome;
    return progress;
}

TEST(RunPanelTexts, HeadlineFollowsThePhaseAndTheOutcome) {
    // Takes the progress by value and returns the changed copy, so a table row can adjust one
    // field inline without touching other rows.
    const auto with = [](AnalysisProgress progress, auto change) {
        change(progress);
        return progress;
    };
    struct Case {
        const char* name;
        AnalysisProgress progress;
        QString headline;
    };
    // Several rows pin down fallbacks: a missing node title gives way to the project name, a stop
    // without a reason is called the size limit, and an ended progress without an outcome reads as
    // finished, including its count of incomplete branches.
    const QList<Case> cases{
        {"waiting", running(AnalysisPanelPhase::waiting), QStringLiteral("Starting…")},
        {"started", running(AnalysisPanelPhase::started), QStringLiteral("Starting on shop…")},
        {"started resumed", with(running(AnalysisPanelPhase::started), [](auto& p) { p.resuming = true; }),
         QStringLiteral("Picking up shop where it stopped…")},
        {"digest", running(AnalysisPanelPhase::digest), QStringLiteral("Surveying shop…")},
        {"surveyed", running(AnalysisPanelPhase::surveyed), QStringLiteral("Project surveyed")},
        {"expanding", with(running(AnalysisPanelPhase::expanding), [](auto& p) { p.nodeTitle = QStringLiteral("Cart"); }),
         QStringLiteral("Expanding: Cart")},
        {"expanding without a title", running(AnalysisPanelPhase::expanding), QStringLiteral("Expanding: shop")},
        {"second attempt",
         with(running(AnalysisPanelPhase::expanding),
              [](auto& p) {
                  p.nodeTitle = QStringLiteral("Cart");
                  // From the second attempt on the same node the headline says that it is
                  // expanding again.
                  p.attempt = 2;
              }),
         QStringLiteral("Expanding again: Cart")},
        {"cancelled", ended(AnalysisRunState::cancelled), QStringLiteral("Stopped")},
        {"stopped at the read limit", ended(AnalysisRunState::stopped, counters(5), AnalysisStopReason::readLimit),
         QStringLiteral("Stopped at the read limit")},
        {"stopped without a reason", ended(AnalysisRunState::stopped), QStringLiteral("Stopped at the size limit")},
        {"failed", ended(AnalysisRunState::failed), QStringLiteral("The analysis could not go on")},
        {"reverted", ended(AnalysisRunState::reverted), QStringLiteral("Reverted")},
        {"finished", ended(AnalysisRunState::finished), QStringLiteral("Finished")},
        {"finished with one incomplete", ended(AnalysisRunState::finished, counters(5, 1)),
         QStringLiteral("Finished — 1 branch left incomplete")},
        {"finished with two incomplete", ended(AnalysisRunState::finished, counters(5, 2)),
         QStringLiteral("Finished — 2 branches left incomplete")},
        {"ended without an outcome", running(AnalysisPanelPhase::ended, counters(5, 3)),
         QStringLiteral("Finished — 3 branches left incomplete")},
    };
    for (const Case& c : cases) {
        // Names the row in the output of a failing check, since every row runs through the same
        // line of code.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runPanelHeadline(c.progress), c.headline);
    }
}

TEST(RunPanelTexts, HeadlineTooltipExplainsAStopReasonElseRepeatsTheHeadline) {
    EXPECT_EQ(runPanelHeadlineTooltip(ended(AnalysisRunState::stopped, counters(5), AnalysisStopReason::readLimit)),
              QStringLiteral("The analysis read as much of the project as it may."));
    EXPECT_EQ(runPanelHeadlineTooltip(ended(AnalysisRunState::stopped, counters(5), AnalysisStopReason::timeLimit)),
              QStringLiteral("The analysis ran for as long as it may."));
    // The headline assumes the size limit when no reason is stored, but the tooltip has no reason
    // to explain, so it repeats the headline.
    EXPECT_EQ(runPanelHeadlineTooltip(ended(AnalysisRunState::stopped)), QStringLiteral("Stopped at the size limit"));
    EXPECT_EQ(runPanelHeadlineTooltip(running(AnalysisPanelPhase::digest)), QStringLiteral("Surveying shop…"));
}

// The line has one slot and many candidates, so the order of the checks is the behaviour under
// test. Rows that satisfy more than one case show which of them wins.
TEST(RunPanelTexts, LevelLineTakesTheFirstCaseThatMatches) {
    // Two marked and one withheld here, one and two in oneMarked below, so that each note is seen
    // in both singular and plural.
    StalePassResult stale;
    stale.marked = {QStringLiteral("a"), QStringLiteral("b")};
    stale.withheld = {QStringLiteral("c")};
    StalePassResult oneMarked;
    oneMarked.marked = {QStringLiteral("a")};
    oneMarked.withheld = {QStringLiteral("b"), QStringLiteral("c")};
    // Six nodes are enough to pass the case for a lens that found little, which would otherwise
    // hide the notes. One truncated key and two unexplored folders complete the mix of singular
    // and plural.
    AnalysisProgress withNotes = ended(AnalysisRunState::finished, counters(6));
    withNotes.outcome->truncatedKeys = {QStringLiteral("k1")};
    withNotes.outcome->unexplored = {UnexploredFolder{}, UnexploredFolder{}};
    AnalysisProgress manyNotes = ended(AnalysisRunState::finished, counters(6));
    manyNotes.outcome->truncatedKeys = {QStringLiteral("k1"), QStringLiteral("k2")};
    manyNotes.outcome->unexplored = {UnexploredFolder{}};
    // Carries a failure text but no failure kind, so the stored text must win over the general
    // sentence that a missing kind would give.
    AnalysisProgress failedWithText = ended(AnalysisRunState::failed);
    failedWithText.failureText = QStringLiteral("Ollama stopped answering.");
    // Makes a failed run without a failure text, so that the line has to come from the kind. A
    // budget failure and no kind at all share the same general sentence.
    const auto failedBy = [](std::optional<ExpansionFailure> failure) {
        AnalysisProgress progress = ended(AnalysisRunState::failed);
        progress.outcome->failure = failure;
        return progress;
    };
    // The run has already ended while its indexing goes on. The last row also passes a message
    // with it, and the indexing line still wins.
    AnalysisProgress indexing = ended(AnalysisRunState::finished);
    indexing.indexing = true;
    indexing.indexDone = 3;
    indexing.indexTotal = 8;
    AnalysisProgress noLabel = running(AnalysisPanelPhase::digest);
    noLabel.modelLabel.clear();
    // Shown for a run that has ended and is not indexing. While the run is going, the level line
    // stays as it was.
    const QString message = QStringLiteral("The analysis could not be carried on. Try again.");

    struct Case {
        const char* name;
        AnalysisProgress progress;
        std::optional<QString> message;
        std::optional<StalePassResult> stale;
        // The flag beside the text is true for a message or a failure and false for ordinary
        // lines, so both parts are compared.
        RunPanelLine line;
    };
    // The row with one node passes stale results as well, yet the line about finding little comes
    // first. In the building row, level 1 is shown as level 2 and the counts read 2 of 5. With no
    // node at the level there is nothing to measure against, so no estimate is given.
    const QList<Case> cases{
        {"ended with a message", ended(AnalysisRunState::cancelled), message, std::nullopt, {message, true}},
        {"a message while running is not shown", running(AnalysisPanelPhase::digest), message, std::nullopt,
         {QStringLiteral("No estimate yet · Qwen"), false}},
        {"failed with its text", failedWithText, std::nullopt, std::nullopt,
         {QStringLiteral("Ollama stopped answering."), true}},
        {"failed: unsupported model", failedBy(ExpansionFailure::unsupportedModel), std::nullopt, std::nullopt,
         {QStringLiteral("This model did not use the tools it was given."), true}},
        {"failed: timeout", failedBy(ExpansionFailure::timeout), std::nullopt, std::nullopt,
         {QStringLiteral("The model took too long to answer."), true}},
        {"failed: unavailable", failedBy(ExpansionFailure::unavailable), std::nullopt, std::nullopt,
         {QStringLiteral("The model is not available for analysis."), true}},
        {"failed: error", failedBy(ExpansionFailure::error), std::nullopt, std::nullopt,
         {QStringLiteral("The model or its server stopped answering."), true}},
        {"failed: budget", failedBy(ExpansionFailure::budget), std::nullopt, std::nullopt,
         {QStringLiteral("The run could not continue."), true}},
        {"failed: none", failedBy(std::nullopt), std::nullopt, std::nullopt,
         {QStringLiteral("The run could not continue."), true}},
        {"cancelled", ended(AnalysisRunState::cancelled), std::nullopt, std::nullopt,
         {QStringLiteral("Kept what was built."), false}},
        {"stopped", ended(AnalysisRunState::stopped), std::nullopt, std::nullopt,
         {QStringLiteral("Kept what was built."), false}},
        {"one node with notes", ended(AnalysisRunState::finished, counters(1)), std::nullopt, stale,
         {QStringLiteral("This lens found little in this project."), false}},
        {"no counters", ended(AnalysisRunState::finished, std::nullopt), std::nullopt, std::nullopt,
         {QStringLiteral("This lens found little in this project."), false}},
        {"notes in order, plural",
         withNotes, std::nullopt, stale,
         {QStringLiteral("2 nodes no longer found are marked · 1 node not found again is left unmarked: too many to "
                         "be sure · 1 node holds more than was kept · 2 areas not reached."),
          false}},
        {"notes in order, singular",
         manyNotes, std::nullopt, oneMarked,
         {QStringLiteral("1 node no longer found is marked · 2 nodes not found again are left unmarked: too many to "
                         "be sure · 2 nodes hold more than was kept · 1 area not reached."),
          false}},
        {"complete", ended(AnalysisRunState::finished, counters(6)), std::nullopt, StalePassResult{},
         {QStringLiteral("The map is complete."), false}},
        {"incomplete branches", ended(AnalysisRunState::finished, counters(6, 2)), std::nullopt, std::nullopt,
         {QStringLiteral("Everything else is on the map."), false}},
        {"building", running(AnalysisPanelPhase::expanding, counters(9, 0, 1, 2, 5)), std::nullopt, std::nullopt,
         {QStringLiteral("Building level 2 · 2 of 5 so far · Qwen"), false}},
        {"no node at the level", running(AnalysisPanelPhase::expanding, counters(9, 0, 1, 0, 0)), std::nullopt,
         std::nullopt, {QStringLiteral("No estimate yet · Qwen"), false}},
        {"before expanding", running(AnalysisPanelPhase::surveyed, counters(1, 0, 0, 0, 1)), std::nullopt,
         std::nullopt, {QStringLiteral("No estimate yet · Qwen"), false}},
        {"without a model label", noLabel, std::nullopt, std::nullopt, {QStringLiteral("No estimate yet"), false}},
        {"indexing", indexing, message, std::nullopt, {QStringLiteral("Indexing for search · 3 of 8"), false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runPanelLevelLine(c.progress, c.message, c.stale), c.line);
    }
}

TEST(RunPanelTexts, CountsLineShowsNodesWhatIsLeftAndTheTime) {
    const Timestamp start = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000);
    // 3,723,000 milliseconds are 3,723 seconds: one hour, two minutes and three seconds, shown as
    // 1:02:03.
    const Timestamp now = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000 + 3'723'000);
    // Gives a copy of the progress the common start time and, for a run that is over, its end. A
    // run without an end is measured up to now.
    const auto timed = [&](AnalysisProgress progress, std::optional<Timestamp> endedAt = std::nullopt) {
        progress.startedAt = start;
        progress.endedAt = endedAt;
        return progress;
    };
    AnalysisProgress notIndexed = timed(ended(AnalysisRunState::finished, counters(7)), now);
    // A failed indexing is named first on the line, ahead of the node count and the time.
    notIndexed.indexFailed = true;
    AnalysisProgress startsLater = running(AnalysisPanelPhase::started);
    // Ten seconds later than now, as after a clock change. The elapsed time must stop at zero and
    // not turn negative.
    startsLater.startedAt = Timestamp::fromMillisecondsSinceEpoch(now.millisecondsSinceEpoch() + 10'000);
    struct Case {
        const char* name;
        AnalysisProgress progress;
        QString line;
    };
    // What is left to do is shown for a running analysis, even as 0, and dropped once it has
    // ended, while incomplete branches appear when there are some. The finished row ends at its
    // own start and so shows 0:00:00, which proves that the end time is used and not now.
    const QList<Case> cases{
        {"no counters yet", timed(running(AnalysisPanelPhase::started)), QStringLiteral("1:02:03")},
        {"no start time", running(AnalysisPanelPhase::started), QStringLiteral("0:00:00")},
        {"start after now", startsLater, QStringLiteral("0:00:00")},
        {"running", timed(running(AnalysisPanelPhase::expanding, counters(4, 0, 1, 1, 3, 2))),
         QStringLiteral("4 nodes · 2 to go · 1:02:03")},
        {"running with incomplete", timed(running(AnalysisPanelPhase::expanding, counters(1, 2, 1, 1, 3, 0))),
         QStringLiteral("1 node · 0 to go · 2 incomplete · 1:02:03")},
        {"finished", timed(ended(AnalysisRunState::finished, counters(7)), start), QStringLiteral("7 nodes · 0:00:00")},
        {"stopped keeps", timed(ended(AnalysisRunState::cancelled, counters(1)), now),
         QStringLiteral("1 node kept · 1:02:03")},
        {"not indexed", notIndexed, QStringLiteral("Not indexed for search · 7 nodes · 1:02:03")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runPanelCountsLine(c.progress, now), c.line);
    }
}

TEST(RunPanelTexts, BarValueToneIconAndTrailingControl) {
    // Three of four nodes indexed fill 0.75 of the bar. While indexing, the bar follows these
    // numbers and not the level counters of the run.
    AnalysisProgress indexing = ended(AnalysisRunState::finished);
    indexing.indexing = true;
    indexing.indexDone = 3;
    indexing.indexTotal = 4;
    AnalysisProgress indexingNothing = indexing;
    // A total of 0 must give an empty bar and not a division by zero.
    indexingNothing.indexTotal = 0;
    // Seven done of five would be 1.4, so the bar has to be capped at 1.
    AnalysisProgress overDone = running(AnalysisPanelPhase::expanding, counters(9, 0, 1, 7, 5));
    struct Case {
        const char* name;
        AnalysisProgress progress;
        // No value means that progress cannot be measured yet, which is different from 0.0, an
        // empty bar.
        std::optional<double> value;
        RunPanelTone tone;
        RunPanelIcon icon;
        RunPanelTrailing trailing;
    };
    // A finished run fills the bar even though its counters say 1 of 4, while a cancelled or
    // stopped one keeps the share it had reached, 0.25 or 0.75. Without counters, or with no node
    // at the level, an ended run shows 0.
    const QList<Case> cases{
        {"before expanding", running(AnalysisPanelPhase::digest, counters(1, 0, 0, 0, 1)), std::nullopt,
         RunPanelTone::primary, RunPanelIcon::spinner, RunPanelTrailing::stopRun},
        {"expanding", running(AnalysisPanelPhase::expanding, counters(9, 0, 1, 1, 4)), 0.25, RunPanelTone::primary,
         RunPanelIcon::spinner, RunPanelTrailing::stopRun},
        {"more done than counted", overDone, 1.0, RunPanelTone::primary, RunPanelIcon::spinner,
         RunPanelTrailing::stopRun},
        {"indexing", indexing, 0.75, RunPanelTone::primary, RunPanelIcon::finished, RunPanelTrailing::skipIndexing},
        {"indexing nothing", indexingNothing, 0.0, RunPanelTone::primary, RunPanelIcon::finished,
         RunPanelTrailing::skipIndexing},
        {"finished", ended(AnalysisRunState::finished, counters(9, 0, 2, 1, 4)), 1.0, RunPanelTone::primary,
         RunPanelIcon::finished, RunPanelTrailing::actions},
        {"cancelled", ended(AnalysisRunState::cancelled, counters(9, 0, 2, 1, 4)), 0.25, RunPanelTone::muted,
         RunPanelIcon::stopped, RunPanelTrailing::actions},
        {"stopped", ended(AnalysisRunState::stopped, counters(9, 0, 2, 3, 4)), 0.75, RunPanelTone::muted,
         RunPanelIcon::stopped, RunPanelTrailing::actions},
        {"failed without counters", ended(AnalysisRunState::failed, std::nullopt), 0.0, RunPanelTone::error,
         RunPanelIcon::failed, RunPanelTrailing::actions},
        {"reverted", ended(AnalysisRunState::reverted, counters(3, 0, 1, 0, 0)), 0.0, RunPanelTone::muted,
         RunPanelIcon::reverted, RunPanelTrailing::actions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The doubles can be compared exactly because the expected values are quarters and whole
        // numbers, which binary fractions hold without rounding.
        EXPECT_EQ(runPanelBarValue(c.progress), c.value);
        EXPECT_EQ(runPanelBarTone(c.progress), c.tone);
        EXPECT_EQ(runPanelIcon(c.progress), c.icon);
        // The second argument says whether an action that can be stopped is starting. With false,
        // an ended run that is not indexing offers its actions.
        EXPECT_EQ(runPanelTrailing(c.progress, false), c.trailing);
    }
    // The Stop of an action that is starting takes the place of the actions once the run ended,
    // never that of the run's own Stop or of Skip.
    EXPECT_EQ(runPanelTrailing(ended(AnalysisRunState::cancelled), true), RunPanelTrailing::stopStarting);
    EXPECT_EQ(runPanelTrailing(running(AnalysisPanelPhase::digest), true), RunPanelTrailing::stopRun);
    EXPECT_EQ(runPanelTrailing(indexing, true), RunPanelTrailing::skipIndexing);
}

// A cancelled run and one stopped at a limit can be carried on. A finished run has nothing to
// resume, and a failed one is not counted as stopped short either.
TEST(RunPanelTexts, ResumeIsOfferedForARunThatStoppedShort) {
    EXPECT_TRUE(runStoppedShort(ended(AnalysisRunState::cancelled)));
    EXPECT_TRUE(runStoppedShort(ended(AnalysisRunState::stopped)));
    EXPECT_FALSE(runStoppedShort(ended(AnalysisRunState::finished)));
    EXPECT_FALSE(runStoppedShort(ended(AnalysisRunState::failed)));
    // The read limit is one that resuming raises, so the tooltip says so. For the request limit
    // and for a cancelled run it stays the plain word.
    EXPECT_EQ(resumeTooltip(ended(AnalysisRunState::stopped, counters(5), AnalysisStopReason::readLimit)),
              QStringLiteral("Resume with a larger limit"));
    EXPECT_EQ(resumeTooltip(ended(AnalysisRunState::stopped, counters(5), AnalysisStopReason::requestLimit)),
              QStringLiteral("Resume"));
    EXPECT_EQ(resumeTooltip(ended(AnalysisRunState::cancelled)), QStringLiteral("Resume"));
}

// The stored root path ends with a slash, so the texts must still find shop as the folder name.
// The id r1 is what the dismissal cases below refer to.
AnalysisRunSummary summary(AnalysisRunStanding standing, int nodes, int open,
                           std::optional<AnalysisStopReason> reason = std::nullopt) {
    AnalysisRunSummary s;
    s.run.run.id = QStringLiteral("r1");
    s.run.run.rootPath = QStringLiteral("/home/ada/src/shop/");
    s.run.run.stopReason = reason;
    s.standing = standing;
    s.nodeCount = nodes;
    s.openCount = open;
    return s;
}

TEST(ResumeBannerTexts, HeadlineAndDetailSayHowTheRunEndedAndWhatIsLeft) {
    struct Case {
        const char* name;
        AnalysisRunSummary summary;
        QString headline;
        QString detail;
    };
    // The standing chooses the sentence, and the stop reason counts only for a run that stopped at
    // a limit: the last row has a read limit stored but was stopped by the user, so neither the
    // limit nor the larger one is mentioned. Without a stored reason the headline names the size
    // limit, and no larger limit is promised.
    const QList<Case> cases{
        {"read limit", summary(AnalysisRunStanding::stoppedAtLimit, 12, 4, AnalysisStopReason::readLimit),
         QStringLiteral("The analysis of shop stopped at the read limit."),
         QStringLiteral("12 nodes so far · 4 still to look into · Resume carries on with a larger limit")},
        {"request limit", summary(AnalysisRunStanding::stoppedAtLimit, 1, 0, AnalysisStopReason::requestLimit),
         QStringLiteral("The analysis of shop stopped at the request limit."),
         QStringLiteral("1 node so far · nothing left to look into")},
        {"no stored reason", summary(AnalysisRunStanding::stoppedAtLimit, 3, 2),
         QStringLiteral("The analysis of shop stopped at the size limit."),
         QStringLiteral("3 nodes so far · 2 still to look into")},
        {"interrupted", summary(AnalysisRunStanding::interrupted, 3, 1),
         QStringLiteral("The analysis of shop was interrupted."), QStringLiteral("3 nodes so far · 1 still to look into")},
        {"stopped by the user at the read limit", summary(AnalysisRunStanding::stoppedByUser, 2, 0, AnalysisStopReason::readLimit),
         QStringLiteral("The analysis of shop was stopped."), QStringLiteral("2 nodes so far · nothing left to look into")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resumeBannerHeadline(c.summary), c.headline);
        EXPECT_EQ(resumeBannerDetail(c.summary), c.detail);
    }
}

TEST(AnalysisCardChoice, PrefersTheLiveRunThenTheBannerThenTheStartingCard) {
    // The arguments follow the order of precedence: live run, starting action, stored run, then
    // the request to show the banner and the runs dismissed in this editor.
    const auto inputs = [](bool live, bool starting, std::optional<AnalysisRunSummary> s, bool force = false,
                           QSet<QString> dismissed = {}) {
        AnalysisCardInputs in;
        in.liveSessionOfMap = live;
        in.stopStartingOffered = starting;
        in.summary = std::move(s);
        in.forceShow = force;
        in.dismissedRunIds = std::move(dismissed);
        return in;
    };
    // Dismissed in the stored run itself, as opposed to the set of ids, which holds what was
    // dismissed in this editor. Either one is enough to hide the banner.
    AnalysisRunSummary dismissedBefore = summary(AnalysisRunStanding::stoppedByUser, 3, 1);
    dismissedBefore.bannerDismissed = true;
    const AnalysisRunSummary stopped = summary(AnalysisRunStanding::stoppedByUser, 3, 1);
    struct Case {
        const char* name;
        AnalysisCardInputs inputs;
        AnalysisCard card;
    };
    // The banner is for runs that were stopped, interrupted or ended at a limit. In the starting
    // row the stored run is finished and has no banner, so the starting card gets its turn. A
    // request overrides both kinds of dismissal at once, but it cannot bring up a banner for a
    // finished run. Dismissing r0 leaves the banner of r1 alone.
    const QList<Case> cases{
        {"nothing", inputs(false, false, std::nullopt), AnalysisCard::none},
        {"live run over all", inputs(true, true, stopped), AnalysisCard::runPanel},
        {"banner over starting", inputs(false, true, stopped), AnalysisCard::banner},
        {"starting", inputs(false, true, summary(AnalysisRunStanding::finished, 3, 0)), AnalysisCard::starting},
        {"at a limit", inputs(false, false, summary(AnalysisRunStanding::stoppedAtLimit, 3, 1)), AnalysisCard::banner},
        {"interrupted", inputs(false, false, summary(AnalysisRunStanding::interrupted, 3, 1)), AnalysisCard::banner},
        {"going", inputs(false, false, summary(AnalysisRunStanding::going, 3, 1)), AnalysisCard::none},
        {"failed", inputs(false, false, summary(AnalysisRunStanding::failed, 3, 1)), AnalysisCard::none},
        {"reverted", inputs(false, false, summary(AnalysisRunStanding::reverted, 3, 1)), AnalysisCard::none},
        {"dismissed in this editor", inputs(false, false, stopped, false, {QStringLiteral("r1")}), AnalysisCard::none},
        {"another run dismissed", inputs(false, false, stopped, false, {QStringLiteral("r0")}), AnalysisCard::banner},
        {"dismissed before", inputs(false, false, dismissedBefore), AnalysisCard::none},
        {"shown on request", inputs(false, false, dismissedBefore, true, {QStringLiteral("r1")}), AnalysisCard::banner},
        {"a request shows no finished run", inputs(false, false, summary(AnalysisRunStanding::finished, 3, 0), true),
         AnalysisCard::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseAnalysisCard(c.inputs), c.card);
    }
}

}  // namespace
}  // namespace tarnwell
