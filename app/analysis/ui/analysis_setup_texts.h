#pragma once
// The sentences of the set-up page's sections: what a depth means under a lens, the line about an
// earlier analysis of the folder, and the rows of the several-projects chooser. Pure.

#include "app/analysis/engine/run_limits.h"
#include "app/analysis/engine/run_standing.h"
#include "app/analysis/project/workspace_detection.h"

#include <QLocale>
#include <QString>

#include <optional>

namespace tarnwell {

// The depths in the order the page offers them.
inline constexpr std::array<AnalysisDepth, 3> kSetupDepths{AnalysisDepth::overview, AnalysisDepth::standard,
                                                           AnalysisDepth::deep};

// The first depth that reaches as many levels of the lens as this one.
AnalysisDepth effectiveDepth(AnalysisDepth depth, AnalysisLens lens);
// An earlier depth reaches as many levels of the lens.
bool depthGivesNothingMore(AnalysisDepth depth, AnalysisLens lens);
// "Standard: layers and modules."; the finest level of the lens adds " — the finest level of this lens".
QString depthMeaning(AnalysisDepth depth, AnalysisLens lens);
// Why a depth adds nothing under the lens; none when it does.
std::optional<QString> depthCapNote(AnalysisDepth depth, AnalysisLens lens);

// "“Shop — Architecture” · Architecture, Features · Mar 5, 2025 · 2 more maps of it".
QString earlierAnalysisDetail(const AnalysedMap& entry, int furtherMaps, const QLocale& locale);

// The rows the chooser lists; the rest are only counted.
inline constexpr int kListedSubprojects = 20;
// "1 source file", "1,200 source files".
QString sourceFileCountText(qint64 count);
// The path, the manifest and the source file count joined with " · ".
QString subprojectDetail(const WorkspaceProject& project);
// The last segment of the project's path.
QString subprojectName(const WorkspaceProject& project);
// None while every project is listed.
std::optional<QString> subprojectsNotListedNote(qsizetype projects);

}  // namespace tarnwell
