/*
 * Provides one shared EditorAnalysisPlaces whose functions start empty, so test each before
 * calling it.
 */
#include "app/editor/editor_analysis_places.h"

namespace tarnwell {

const Provider<EditorAnalysisPlaces> editorAnalysisPlacesProvider(
    QStringLiteral("editorAnalysisPlacesProvider"), [](ProviderRef&) { return std::make_shared<EditorAnalysisPlaces>(); });

}  // namespace tarnwell
