#pragma once
// What the map library's analysis chips and the map info's analysis section say about a map's
// analyses and the run that is going on.

#include "app/analysis/engine/analysis_progress.h"
#include "app/analysis/engine/run_standing.h"
#include "app/analysis/engine/run_store.h"

#include <QList>
#include <QLocale>
#include <QString>

#include <optional>

namespace tarnwell {

// No sheet of the map holds an analysis that is not reverted.
bool everyAnalysisReverted(const AnalysisMapOverview& overview);

struct AnalysisChipText {
    bool reverted = false;
    QString label;
};
AnalysisChipText analysisChipText(const AnalysisMapOverview& overview, const QLocale& locale);

// "Analysing… " and the nodes so far; none once the run has ended.
std::optional<QString> runningLineText(const AnalysisProgress& progress);

QString standingWord(const AnalysisRunSummary& summary);

struct MapAnalysisFacts {
    AnalysisMapOverview overview;
    std::optional<AnalysisRunSummary> summary;
    QList<UnexploredFolder> unreached;
    bool showFullPath = false;
};
struct MapAnalysisLine {
    // The element key of the line.
    QString key;
    QString text;

    bool operator==(const MapAnalysisLine&) const = default;
};
// The lines under the section's heading, top to bottom, leaving out those that have nothing to say.
QList<MapAnalysisLine> mapAnalysisLines(const MapAnalysisFacts& facts, const QLocale& locale);
QString fullPathButtonText(bool showFullPath);

}  // namespace tarnwell
