/*
 * Fills in the two places where other screens look for analysis views: the chips object of the
 * library and the factory for the map info section.
 */
#include "app/analysis/ui/map_analysis_views.h"

#include "app/analysis/ui/map_analysis_chips.h"
#include "app/analysis/ui/map_analysis_summary_widget.h"
#include "app/editor/editor_analysis_places.h"
#include "app/library/library_analysis_places.h"

namespace tarnwell {

void installMapAnalysisViews(ProviderScope& scope) {
    const QPointer<ProviderScope> shown(&scope);
    scope.read(libraryAnalysisPlacesProvider)->chips = std::make_shared<MapAnalysisChips>(scope);
    // The factory can outlive the scope, so it holds a QPointer and answers nullptr afterwards.
    // The section has no parent yet.
    scope.read(editorAnalysisPlacesProvider)->mapInfoSection = [shown](const QString& mapId) -> QWidget* {
        return shown ? new MapAnalysisSummary(*shown, mapId) : nullptr;
    };
}

}  // namespace tarnwell
