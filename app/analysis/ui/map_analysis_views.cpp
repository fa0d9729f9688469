#include "app/analysis/ui/map_analysis_views.h"

#include "app/analysis/ui/analysis_chip_widget.h"
#include "app/analysis/ui/map_analysis_summary_widget.h"
#include "app/editor/editor_analysis_places.h"
#include "app/library/library_analysis_places.h"

namespace tarnwell {

void installMapAnalysisViews(ProviderScope& scope) {
    const QPointer<ProviderScope> shown(&scope);
    scope.read(libraryAnalysisPlacesProvider)->chipRow = [shown](const QString& mapId) -> QWidget* {
        return shown ? new AnalysisChipRow(*shown, mapId) : nullptr;
    };
    scope.read(editorAnalysisPlacesProvider)->mapInfoSection = [shown](const QString& mapId) -> QWidget* {
        return shown ? new MapAnalysisSummary(*shown, mapId) : nullptr;
    };
}

}  // namespace tarnwell
