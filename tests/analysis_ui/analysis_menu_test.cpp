// The analysis entries of the map's AI menu, the lenses left to add and the revert sentences.

#include "app/analysis/ui/analysis_menu.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Gives each lens a sheet of its own, with ids by position: {techstack, architecture} becomes s0
// with techstack and s1 with architecture. Reverted lenses are stored apart and get no sheet,
// which lets a test tell the two sources apart.
AnalysisMapOverview overviewWith(QList<AnalysisLens> sheetLenses, QList<AnalysisLens> reverted = {}) {
    AnalysisMapOverview overview;
    overview.mapId = QStringLiteral("m1");
    for (int i = 0; i < sheetLenses.size(); ++i)
        overview.lensBySheet.append({QStringLiteral("s%1").arg(i), sheetLenses[i]});
    overview.revertedLenses = std::move(reverted);
    return overview;
}

// Sets only the run id and the standing; the other fields keep their defaults.
AnalysisRunSummary summaryStanding(AnalysisRunStanding standing) {
    AnalysisRunSummary summary;
    summary.run.run.id = QStringLiteral("r1");
    summary.standing = standing;
    return summary;
}

// The summary is filled in and the overview is not, so the empty menu must follow from the lack of
// an overview and not from the lack of a run.
TEST(AnalysisMenu, OffersNothingForAMapNoAnalysisBuilt) {
    AnalysisMenuInputs inputs;
    inputs.summary = summaryStanding(AnalysisRunStanding::finished);
    EXPECT_TRUE(analysisMenuEntries(inputs).isEmpty());
}

TEST(AnalysisMenu, ListsTheSixEntriesInOrderWithLabelsAndIcons) {
    AnalysisMenuInputs inputs;
    inputs.overview = overviewWith({AnalysisLens::architecture});
    // Joining id, label and icon into one string lets a single list comparison check the order,
    // the number of entries and all three texts. No summary is set, which shows that entries are
    // listed even when the run's standing is unknown.
    QStringList shown;
    for (const AnalysisMenuEntry& entry : analysisMenuEntries(inputs))
        shown << entry.id + u'|' + entry.label + u'|' + entry.icon;
    EXPECT_EQ(shown, (QStringList{
                         "mi_reanalyse|Re-analyse project|schema",
                         "mi_reanalyse_everything|Re-analyse everything|refresh",
                         QStringLiteral("mi_analyse_another_lens|Analyse another lens\u2026|layers"),
                         "mi_resume_analysis|Resume|play_arrow",
                         "mi_revert_analysis|Revert this analysis run|undo",
                         "mi_show_analysis_panel|Show the analysis panel|view_agenda",
                     }));
}

TEST(AnalysisMenu, DisablesEachEntryWithTheReasonItCannotRun) {
    const QString going = QStringLiteral("The analysis is still going.");
    // Expected whenever no panel is live and the run did not stop short: finished, failed,
    // reverted, going without a live session, and no summary at all.
    const QString stoppedShortOnly = QStringLiteral(
        "Only an analysis that stopped short has a panel to bring back. Map info says how this one ended.");
    const QString showing = QStringLiteral("The analysis panel is already showing.");
    const QString everyLens = QStringLiteral("This map has a sheet for every lens.");
    struct Case {
        const char* name;
        // Without a value the inputs get no summary. The first five entries are then enabled and
        // only the panel entry is disabled.
        std::optional<AnalysisRunStanding> standing;
        // Bears on the panel entry. The two cases stopped by the user differ only in this flag,
        // and only their last reason changes, from empty to the one for a panel already showing.
        bool live;
        // True gives the map one sheet, which leaves three lenses to add; false gives it a sheet
        // for all four.
        bool lensLeft;
        // Per entry in menu order: the reason it is disabled, empty when it is enabled.
        QStringList reasons;
    };
    // Each row holds six reasons, matched to the entries by position, so a new or moved entry
    // means changing every row. Where two reasons could apply, the row fixes which one wins: with
    // a run going and no lens left, the third entry names the run and not the lenses.
    const QList<Case> cases = {
        {"going, live",
         AnalysisRunStanding::going,
         true,
         true,
         {going, going, going, going, QStringLiteral("Stop the analysis first."), showing}},
        {"finished",
         AnalysisRunStanding::finished,
         false,
         true,
         {"", "", "", QStringLiteral("The analysis finished: there is nothing to carry on."), "", stoppedShortOnly}},
        {"stopped by the user", AnalysisRunStanding::stoppedByUser, false, true, {"", "", "", "", "", ""}},
        {"stopped at a limit", AnalysisRunStanding::stoppedAtLimit, false, true, {"", "", "", "", "", ""}},
        {"interrupted", AnalysisRunStanding::interrupted, false, true, {"", "", "", "", "", ""}},
        {"stopped, its panel still up", AnalysisRunStanding::stoppedByUser, true, true, {"", "", "", "", "", showing}},
        {"failed",
         AnalysisRunStanding::failed,
         false,
         true,
         {"", "", "", QStringLiteral("The analysis failed and cannot be carried on. Analyse the project again."), "",
          stoppedShortOnly}},
        {"reverted",
         AnalysisRunStanding::reverted,
         false,
         true,
         {"", "", "", QStringLiteral("This analysis was reverted."),
          QStringLiteral("This analysis was already reverted."), stoppedShortOnly}},
        {"every lens taken",
         AnalysisRunStanding::finished,
         false,
         false,
         {"", "", everyLens, QStringLiteral("The analysis finished: there is nothing to carry on."), "",
          stoppedShortOnly}},
        {"going outranks every lens taken",
         AnalysisRunStanding::going,
         false,
         false,
         {going, going, going, going, QStringLiteral("Stop the analysis first."), stoppedShortOnly}},
        {"no summary", std::nullopt, false, true, {"", "", "", "", "", stoppedShortOnly}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisMenuInputs inputs;
        inputs.overview = c.lensLeft ? overviewWith({AnalysisLens::architecture})
                                     : overviewWith({AnalysisLens::architecture, AnalysisLens::features,
                                                     AnalysisLens::datamodel, AnalysisLens::techstack});
        if (c.standing) inputs.summary = summaryStanding(*c.standing);
        inputs.liveSessionOfMap = c.live;
        const QList<AnalysisMenuEntry> entries = analysisMenuEntries(inputs);
        // Must stop the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(entries.size(), c.reasons.size());
        for (int i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].id.toStdString());
            EXPECT_EQ(entries[i].enabled, c.reasons[i].isEmpty());
            // This entry has a subtitle even when it is enabled. A reason for being disabled takes
            // the hint's place: in the going case it reads "The analysis is still going." and the
            // hint is not shown.
            const QString hint = entries[i].id == QLatin1String("mi_reanalyse_everything")
                                     ? QStringLiteral("Asks about every node again, changed or not.")
                                     : QString();
            EXPECT_EQ(entries[i].subtitle, c.reasons[i].isEmpty() ? hint : c.reasons[i]);
        }
    }
}

TEST(AnalysisMenu, RemainingLensesLeaveOutLensesOfSheetsAndOfRevertedSheets) {
    using L = AnalysisLens;
    // A map without sheets gets all four lenses, which also fixes the order the other checks
    // expect.
    EXPECT_EQ(remainingLenses(overviewWith({})), (QList<L>{L::architecture, L::features, L::datamodel, L::techstack}));
    EXPECT_EQ(remainingLenses(overviewWith({L::techstack, L::architecture})), (QList<L>{L::features, L::datamodel}))
        << "in lens order, whatever the sheets' order";
    // One lens is taken by a sheet and another by a reverted one. Both drop out, so architecture
    // and techstack are left.
    EXPECT_EQ(remainingLenses(overviewWith({L::features}, {L::datamodel})), (QList<L>{L::architecture, L::techstack}));
    // Two lenses with sheets and two reverted ones add up to all four, although neither list is
    // complete by itself.
    EXPECT_TRUE(remainingLenses(overviewWith({L::architecture, L::features}, {L::datamodel, L::techstack})).isEmpty());
}

// The prefixes e and h keep the ids of the two groups distinct: planOf(3, 2, 1) keeps e0, e1 and
// h0. Edited nodes are appended before holding ones.
RevertPlan planOf(int removed, int edited, int holding) {
    RevertPlan plan;
    plan.runId = QStringLiteral("r1");
    plan.mapId = QStringLiteral("m1");
    plan.projectName = QStringLiteral("shop");
    plan.removedCount = removed;
    for (int i = 0; i < edited; ++i) plan.keepReasons.append({QStringLiteral("e%1").arg(i), RevertKeepReason::edited});
    for (int i = 0; i < holding; ++i)
        plan.keepReasons.append({QStringLiteral("h%1").arg(i), RevertKeepReason::holdsKept});
    return plan;
}

TEST(AnalysisMenu, RevertSentencesSayWhatGoesAndWhatStays) {
    struct Case {
        const char* name;
        RevertPlan plan;
        std::optional<AnalysisLens> lens;
        QString removes;
        // No value means there is no keep sentence at all, which is not the same as an empty one.
        std::optional<QString> keeps;
    };
    // Each group's wording follows its own count, while the closing sentence follows the total.
    // Two changed and one holding node give "2 nodes", "1 node that holds" and, for three kept in
    // all, "They become". A single kept node gives "It becomes". Without a lens, the sentence
    // drops the lens name and says just "the analysis of shop".
    const Case cases[] = {
        {"architecture run: 3 go, 2 changed and 1 holding stay", planOf(3, 2, 1), AnalysisLens::architecture,
         "Removes 3 nodes the Architecture analysis of shop added, with what was written on them.",
         "Keeps 2 nodes you changed and 1 node that holds nodes that stay. They become ordinary nodes of the map."},
        {"nothing to remove, one changed node stays", planOf(0, 1, 0), AnalysisLens::datamodel,
         "Nothing the Data model analysis of shop added is left to remove.",
         "Keeps 1 node you changed. It becomes an ordinary node of the map."},
        {"lens unknown, one node goes", planOf(1, 0, 0), std::nullopt,
         "Removes 1 node the analysis of shop added, with what was written on them.", std::nullopt},
        {"two holding nodes stay", planOf(5, 0, 2), AnalysisLens::features,
         "Removes 5 nodes the Features analysis of shop added, with what was written on them.",
         "Keeps 2 nodes that hold nodes that stay. They become ordinary nodes of the map."},
        {"nothing at all", planOf(0, 0, 0), std::nullopt, "Nothing the analysis of shop added is left to remove.",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(revertRemovesText(c.plan, c.lens), c.removes);
        EXPECT_EQ(revertKeepsText(c.plan), c.keeps);
    }
    // Only a count of exactly 1 takes the singular; zero is plural like the larger numbers.
    EXPECT_EQ(nodeCountText(0), QStringLiteral("0 nodes"));
    EXPECT_EQ(nodeCountText(1), QStringLiteral("1 node"));
    EXPECT_EQ(nodeCountText(12), QStringLiteral("12 nodes"));
}

}  // namespace
}  // namespace tarnwell
