// What the library's analysis chips and the map info's analysis section say.

#include "app/analysis/ui/map_analysis_texts.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Compares the words that a map's analysis shows on its chip, its running line and its info
// section with whole expected strings. The small builders make an overview, a run summary and a
// list of folders, and the tests pass these to analysisChipText, runningLineText, standingWord and
// mapAnalysisLines, without a database or a window. Dates are built in local time and formatted
// with a locale passed in, so they depend neither on the machine's time zone nor on the default
// locale. The table rows run under SCOPED_TRACE, so a failure names its case.
const QLocale kUnitedStates(QLocale::English, QLocale::UnitedStates);

// Noon in local time, so the date is the same in every time zone the tests run in.
Timestamp localNoon(int year, int month, int day) {
    // A QDateTime made from just a date and a time is in local time; the milliseconds since the
    // epoch are then the instant at which local clocks show that noon.
    return Timestamp::fromMillisecondsSinceEpoch(QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch());
}

// Sheets get the ids s0, s1 and so on in the order of the given lenses, so the list order is the
// sheet order. An empty list makes a map whose analyses were all reverted; newestRun stays filled
// in, because the reverted texts still show its date, folder and model.
AnalysisMapOverview overviewOf(QList<AnalysisLens> sheetLenses, int staleCount = 0) {
    AnalysisMapOverview overview;
    overview.mapId = QStringLiteral("m1");
    overview.newestRun.id = QStringLiteral("r1");
    overview.newestRun.rootPath = QStringLiteral("/home/ann/code/shop");
    overview.newestRun.modelId = QStringLiteral("qwen3.8:27b");
    overview.newestRun.startedAt = localNoon(2025, 3, 5);
    for (int i = 0; i < sheetLenses.size(); ++i) overview.lensBySheet.append({QStringLiteral("s%1").arg(i), sheetLenses[i]});
    overview.staleCount = staleCount;
    return overview;
}

// The standing and the stop reason are set independently, and nothing here makes them agree. The
// standing sits on the summary itself, the reason further down in summary.run.run, and
// standingWord needs both to name the limit that ended a run.
AnalysisRunSummary summaryOf(AnalysisRunStanding standing, int nodeCount = 8,
                             std::optional<AnalysisStopReason> stopReason = std::nullopt) {
    AnalysisRunSummary summary;
    summary.run.run.id = QStringLiteral("r1");
    summary.run.run.stopReason = stopReason;
    summary.standing = standing;
    summary.nodeCount = nodeCount;
    return summary;
}

QList<UnexploredFolder> folders(int count) {
    QList<UnexploredFolder> list;
    // Folder i has 4 * i files, so folders(3) gives src/f1 with 4, src/f2 with 8 and src/f3 with
    // 12. The differing counts make a wrong order or a mixed-up count visible in the text.
    for (int i = 1; i <= count; ++i) list << UnexploredFolder{QStringLiteral("src/f%1").arg(i), i * 4};
    return list;
}

TEST(MapAnalysisTexts, TheChipNamesTheAnalysedLensesInSheetOrderOrSaysEverythingWasReverted) {
    struct Case {
        const char* name;
        QList<AnalysisLens> lenses;
        bool reverted;
        QString label;
    };
    const Case cases[] = {
        {"one lens", {AnalysisLens::architecture}, false, QStringLiteral("Analysed \u00B7 Architecture \u00B7 Mar 5, 2025")},
        {"sheet order, not lens order",
         {AnalysisLens::techstack, AnalysisLens::features, AnalysisLens::datamodel},
         false,
         QStringLiteral("Analysed \u00B7 Tech stack, Features, Data model \u00B7 Mar 5, 2025")},
        {"every analysis reverted", {}, true, QStringLiteral("Analysis reverted \u00B7 Mar 5, 2025")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run and its date are the same for each row, so the lens list alone decides the
        // result: an empty list must set reverted and drop the lens names, but keep the date.
        const AnalysisChipText chip = analysisChipText(overviewOf(c.lenses), kUnitedStates);
        EXPECT_EQ(chip.reverted, c.reverted);
        EXPECT_EQ(chip.label, c.label);
    }
}

TEST(MapAnalysisTexts, TheDateIsTheRunsStartInLocalTimeInTheLocalesPattern) {
    AnalysisMapOverview overview = overviewOf({AnalysisLens::features});
    // A minute before local midnight: still the 31st here, whatever the date in UTC.
    overview.newestRun.startedAt = Timestamp::fromMillisecondsSinceEpoch(
        QDateTime(QDate(2024, 12, 31), QTime(23, 59)).toMSecsSinceEpoch());
    // One instant is formatted with two locales. The German pattern puts the day first, while the
    // words around the date stay English, so the locale affects the date only.
    EXPECT_EQ(analysisChipText(overview, kUnitedStates).label, QStringLiteral("Analysed \u00B7 Features \u00B7 Dec 31, 2024"));
    EXPECT_EQ(analysisChipText(overview, QLocale(QLocale::German, QLocale::Germany)).label,
              QStringLiteral("Analysed \u00B7 Features \u00B7 31. Dez. 2024"));
}

TEST(MapAnalysisTexts, TheRunningLineCountsTheNodesSoFarAndEndsWithTheRun) {
    struct Case {
        const char* name;
        AnalysisPanelPhase phase;
        std::optional<int> nodes;
        std::optional<QString> text;
    };
    // The first row has no counters and still says 1 node. The last row has 27 nodes and must give
    // no text at all, so the ended phase outranks the count.
    const Case cases[] = {
        {"before the first counters", AnalysisPanelPhase::waiting, std::nullopt, QStringLiteral("Analysing\u2026 1 node")},
        {"one node", AnalysisPanelPhase::started, 1, QStringLiteral("Analysing\u2026 1 node")},
        {"many nodes", AnalysisPanelPhase::expanding, 27, QStringLiteral("Analysing\u2026 27 nodes")},
        {"run ended", AnalysisPanelPhase::ended, 27, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisProgress progress;
        progress.phase = c.phase;
        // An absent counters value differs from counters with zero nodes, and the first row needs
        // the absent one. Otherwise counters must be given a value before nodes can be written
        // through the arrow.
        if (c.nodes) {
            progress.counters = RunCounters{};
            progress.counters->nodes = *c.nodes;
        }
        EXPECT_EQ(runningLineText(progress), c.text);
    }
}

TEST(MapAnalysisTexts, EachStandingHasItsWord) {
    struct Case {
        AnalysisRunStanding standing;
        std::optional<AnalysisStopReason> stopReason;
        QString word;
    };
    // The stop reason matters in the stoppedAtLimit rows: timeLimit and readLimit are named, and a
    // missing reason reads as the size limit.
    const Case cases[] = {
        {AnalysisRunStanding::going, std::nullopt, QStringLiteral("going now")},
        {AnalysisRunStanding::finished, std::nullopt, QStringLiteral("finished")},
        {AnalysisRunStanding::stoppedByUser, std::nullopt, QStringLiteral("stopped")},
        {AnalysisRunStanding::stoppedAtLimit, AnalysisStopReason::timeLimit, QStringLiteral("stopped at the time limit")},
        {AnalysisRunStanding::stoppedAtLimit, AnalysisStopReason::readLimit, QStringLiteral("stopped at the read limit")},
        {AnalysisRunStanding::stoppedAtLimit, std::nullopt, QStringLiteral("stopped at the size limit")},
        {AnalysisRunStanding::interrupted, std::nullopt, QStringLiteral("interrupted")},
        {AnalysisRunStanding::failed, std::nullopt, QStringLiteral("failed")},
        {AnalysisRunStanding::reverted, std::nullopt, QStringLiteral("reverted")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word.toStdString());
        EXPECT_EQ(standingWord(summaryOf(c.standing, 8, c.stopReason)), c.word);
    }
}

TEST(MapAnalysisTexts, TheMapInfoLinesSayOnlyWhatTheMapHas) {
    const QString folder = QStringLiteral("Folder: shop");
    const QString model = QStringLiteral("Model: qwen3.8:27b");
    struct Case {
        const char* name;
        // The rows fill this by position: the overview, the optional run summary, the folders not
        // reached, and whether the folder line shows the full path.
        MapAnalysisFacts facts;
        QList<MapAnalysisLine> lines;
    };
    // At most three unreached folders are named: folders(5) gives the first three "and 2 more",
    // folders(3) ends without a remainder. Counts choose between singular and plural, as in 1 file
    // and 4 files. With a summary a node count of 0 is still shown; without one the nodes line is
    // left out and the last line about the run ends after the date.
    const Case cases[] = {
        {"a finished run",
         {overviewOf({AnalysisLens::architecture, AnalysisLens::features}), summaryOf(AnalysisRunStanding::finished), {}, false},
         {{"ca_info_folder", folder},
          {"ca_info_lenses", "Lenses: Architecture, Features"},
          {"ca_info_model", model},
          {"ca_info_last_run", QStringLiteral("Last analysed: Mar 5, 2025 \u00B7 finished")},
          {"ca_info_nodes", "Nodes from that run: 8"}}},
        {"without a summary: no standing and no node count",
         {overviewOf({AnalysisLens::architecture}), std::nullopt, {}, false},
         {{"ca_info_folder", folder},
          {"ca_info_lenses", "Lenses: Architecture"},
          {"ca_info_model", model},
          {"ca_info_last_run", "Last analysed: Mar 5, 2025"}}},
        {"every analysis reverted, full path shown",
         {overviewOf({}), summaryOf(AnalysisRunStanding::reverted, 0), {}, true},
         {{"ca_info_folder", "Folder: /home/ann/code/shop"},
          {"ca_info_lenses", "Lenses: none: the analysis was reverted"},
          {"ca_info_model", model},
          {"ca_info_last_run", QStringLiteral("Last analysed: Mar 5, 2025 \u00B7 reverted")},
          {"ca_info_nodes", "Nodes from that run: 0"}}},
        {"one stale node and one folder of one file",
         {overviewOf({AnalysisLens::architecture}, 1), std::nullopt, {{"tools", 1}}, false},
         {{"ca_info_folder", folder},
          {"ca_info_lenses", "Lenses: Architecture"},
          {"ca_info_model", model},
          {"ca_info_last_run", "Last analysed: Mar 5, 2025"},
          {"ca_info_stale", "1 node no longer found in the project is kept and marked."},
          {"ca_info_unreached", "Not reached: tools (1 file)."}}},
        {"several stale nodes and five folders",
         {overviewOf({AnalysisLens::architecture}, 3), std::nullopt, folders(5), false},
         {{"ca_info_folder", folder},
          {"ca_info_lenses", "Lenses: Architecture"},
          {"ca_info_model", model},
          {"ca_info_last_run", "Last analysed: Mar 5, 2025"},
          {"ca_info_stale", "3 nodes no longer found in the project are kept and marked."},
          {"ca_info_unreached", "Not reached: src/f1 (4 files), src/f2 (8 files), src/f3 (12 files) and 2 more."}}},
        {"exactly three folders: no remainder",
         {overviewOf({AnalysisLens::architecture}), std::nullopt, folders(3), false},
         {{"ca_info_folder", folder},
          {"ca_info_lenses", "Lenses: Architecture"},
          {"ca_info_model", model},
          {"ca_info_last_run", "Last analysed: Mar 5, 2025"},
          {"ca_info_unreached", "Not reached: src/f1 (4 files), src/f2 (8 files), src/f3 (12 files)."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares whole lists, so the keys, the texts, their order and the number of lines must
        // all match. A line with nothing to say has to be missing, not empty.
        EXPECT_EQ(mapAnalysisLines(c.facts, kUnitedStates), c.lines);
    }
}

TEST(MapAnalysisTexts, TheFolderOfARootPathWithATrailingSlashIsItsLastName) {
    AnalysisMapOverview overview = overviewOf({AnalysisLens::architecture});
    overview.newestRun.rootPath = QStringLiteral("/home/ann/code/shop/");
    // After the last slash of this path comes nothing, so cutting there without dropping the slash
    // would give a folder line with no name. first() relies on the folder line leading the list.
    EXPECT_EQ(mapAnalysisLines({overview, std::nullopt, {}, false}, kUnitedStates).first().text, QStringLiteral("Folder: shop"));
}

}  // namespace
}  // namespace tarnwell
