/*
 * Turns what is stored about a map's analyses into the short English texts of the library chips
 * and the map info. The functions work from their arguments alone, and dates are written for the
 * locale passed in. An overview without any entry in lensBySheet counts as reverted, and the chip
 * and the lens line both go by that one test. mapAnalysisLines builds its list from the smaller
 * helpers and adds the optional lines only when their facts are there.
 */
#include "app/analysis/ui/map_analysis_texts.h"

#include "app/analysis/project/extend_from_code.h"
#include "app/analysis/project/folder_survey_texts.h"
#include "app/core/text_helpers.h"

#include <QStringList>

namespace tarnwell {

namespace {

constexpr int kFoldersNamed = 3;

// Gives one title per entry, in the container's order, so two sheets with the same lens name it
// twice. An empty map gives an empty string, which is why callers test everyAnalysisReverted
// first.
QString lensTitles(const AnalysisMapOverview& overview) {
    QStringList titles;
    for (const auto& [sheetId, lens] : overview.lensBySheet) titles << lensInfoOf(lens).title;
    return titles.join(QStringLiteral(", "));
}

// The verb has to agree with the count: 1 takes "is", all others "are". The caller asks only for
// counts above 0.
QString staleLine(int count) {
    return countedWord(count, QStringLiteral("node")) + QStringLiteral(" no longer found in the project ") +
           (count == 1 ? QStringLiteral("is") : QStringLiteral("are")) + QStringLiteral(" kept and marked.");
}

// Names the first three folders in the order given and only counts the rest: five folders give
// three names and " and 2 more". The list must not be empty, or the sentence would name nothing;
// mapAnalysisLines checks that.
QString unreachedLine(const QList<UnexploredFolder>& folders) {
    QStringList named;
    for (const UnexploredFolder& folder : folders.mid(0, kFoldersNamed))
        named << folder.path + QStringLiteral(" (") + countedWord(folder.sourceFiles, QStringLiteral("file")) +
                     QStringLiteral(")");
    QString text = QStringLiteral("Not reached: ") + named.join(QStringLiteral(", "));
    if (folders.size() > kFoldersNamed)
        text += QStringLiteral(" and ") + formatCount(folders.size() - kFoldersNamed) + QStringLiteral(" more");
    return text + u'.';
}

}  // namespace

bool everyAnalysisReverted(const AnalysisMapOverview& overview) { return overview.lensBySheet.isEmpty(); }

AnalysisChipText analysisChipText(const AnalysisMapOverview& overview, const QLocale& locale) {
    const QString date = abbreviatedDate(overview.newestRun.startedAt, locale);
    // Has to come before the other label, which would otherwise show an empty gap between its two
    // dots where the lenses belong.
    if (everyAnalysisReverted(overview)) return {true, QStringLiteral("Analysis reverted \u00B7 ") + date};
    return {false, QStringLiteral("Analysed \u00B7 ") + lensTitles(overview) + QStringLiteral(" \u00B7 ") + date};
}

std::optional<QString> runningLineText(const AnalysisProgress& progress) {
    if (progress.phase == AnalysisPanelPhase::ended) return std::nullopt;
    // Until the first counters arrive the line speaks of 1 node. Once the phase is ended there is
    // no text at all, which makes RunningAnalysisLine hide itself.
    const int nodes = progress.counters ? progress.counters->nodes : 1;
    return QStringLiteral("Analysing\u2026 ") + countedWord(nodes, QStringLiteral("node"));
}

QString standingWord(const AnalysisRunSummary& summary) {
    switch (summary.standing) {
        case AnalysisRunStanding::going:
            return QStringLiteral("going now");
        case AnalysisRunStanding::finished:
            return QStringLiteral("finished");
        case AnalysisRunStanding::stoppedByUser:
            return QStringLiteral("stopped");
        case AnalysisRunStanding::stoppedAtLimit:
            // The stop reason is optional in the run record, so a missing one is worded as the
            // size limit to keep the phrase whole.
            return QStringLiteral("stopped at ") +
                   stopPhrase(summary.run.run.stopReason.value_or(AnalysisStopReason::sizeLimit));
        case AnalysisRunStanding::interrupted:
            return QStringLiteral("interrupted");
        case AnalysisRunStanding::failed:
            return QStringLiteral("failed");
        case AnalysisRunStanding::reverted:
            return QStringLiteral("reverted");
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // that checks enum switches can point out a standing added later.
    return {};
}

QList<MapAnalysisLine> mapAnalysisLines(const MapAnalysisFacts& facts, const QLocale& locale) {
    const AnalysisRun& run = facts.overview.newestRun;
    QList<MapAnalysisLine> lines;
    lines << MapAnalysisLine{QStringLiteral("ca_info_folder"),
                             QStringLiteral("Folder: ") + (facts.showFullPath ? run.rootPath : folderNameOfMap(run.rootPath))};
    lines << MapAnalysisLine{QStringLiteral("ca_info_lenses"),
                             QStringLiteral("Lenses: ") + (everyAnalysisReverted(facts.overview)
                                                               ? QStringLiteral("none: the analysis was reverted")
                                                               : lensTitles(facts.overview))};
    lines << MapAnalysisLine{QStringLiteral("ca_info_model"), QStringLiteral("Model: ") + run.modelId};
    QString lastRun = QStringLiteral("Last analysed: ") + abbreviatedDate(run.startedAt, locale);
    // Without a summary the line ends after the date, and the node count below is left out too.
    if (facts.summary) lastRun += QStringLiteral(" \u00B7 ") + standingWord(*facts.summary);
    lines << MapAnalysisLine{QStringLiteral("ca_info_last_run"), lastRun};
    if (facts.summary)
        lines << MapAnalysisLine{QStringLiteral("ca_info_nodes"),
                                 QStringLiteral("Nodes from that run: ") + formatCount(facts.summary->nodeCount)};
    if (facts.overview.staleCount > 0)
        lines << MapAnalysisLine{QStringLiteral("ca_info_stale"), staleLine(facts.overview.staleCount)};
    if (!facts.unreached.isEmpty())
        lines << MapAnalysisLine{QStringLiteral("ca_info_unreached"), unreachedLine(facts.unreached)};
    return lines;
}

QString fullPathButtonText(bool showFullPath) {
    return showFullPath ? QStringLiteral("Show folder name") : QStringLiteral("Show full path");
}

}  // namespace tarnwell
