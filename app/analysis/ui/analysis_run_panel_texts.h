#pragma once
// What the run panel of an analysis says and shows for a progress: the headline, the level line,
// the counts line, the bar, the leading icon and the control at the end of its header. Pure, so
// every rule is tested without a screen.

#include "app/analysis/engine/analysis_progress.h"

#include <QString>

#include <optional>

namespace tarnwell {

QString runPanelHeadline(const AnalysisProgress& progress);
// The stop reason's explanation for a run stopped at a limit that names its reason, else the headline.
QString runPanelHeadlineTooltip(const AnalysisProgress& progress);

// Not ended, and before expanding, without counters or with no node at the current level.
bool isProgressIndeterminate(const AnalysisProgress& progress);

struct RunPanelLine {
    QString text;
    bool isError = false;
    bool operator==(const RunPanelLine&) const = default;
};
// "Indexing for search · 3 of 8" while indexing, else the line of the run's level or its ending;
// `message` is the panel host's (shown once the run ended).
RunPanelLine runPanelLevelLine(const AnalysisProgress& progress, const std::optional<QString>& message,
                               const std::optional<StalePassResult>& stalePass);

// The nodes, what is left and the time since the start (until the end when it ended).
QString runPanelCountsLine(const AnalysisProgress& progress, const Timestamp& now);

// Between 0 and 1; none while the bar runs without a value.
std::optional<double> runPanelBarValue(const AnalysisProgress& progress);

enum class RunPanelTone { primary, muted, error };
RunPanelTone runPanelBarTone(const AnalysisProgress& progress);

enum class RunPanelIcon { spinner, finished, stopped, failed, reverted };
RunPanelIcon runPanelIcon(const AnalysisProgress& progress);

// What ends the header row: Skip while indexing, Stop while the run goes on, the Stop of an action
// still starting, else the row of action buttons.
enum class RunPanelTrailing { skipIndexing, stopRun, stopStarting, actions };
RunPanelTrailing runPanelTrailing(const AnalysisProgress& progress, bool stopStartingOffered);

// Ended by the user's stop or at a limit: what is built may be carried on.
bool runStoppedShort(const AnalysisProgress& progress);
// "Resume with a larger limit" for a run stopped at the read limit, else "Resume".
QString resumeTooltip(const AnalysisProgress& progress);

}  // namespace tarnwell
