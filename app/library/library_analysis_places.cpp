/*
 * Defines the provider with a default-constructed value: an empty openSetup and null chips.
 */
#include "app/library/library_analysis_places.h"

namespace tarnwell {

const Provider<LibraryAnalysisPlaces> libraryAnalysisPlacesProvider(
    QStringLiteral("libraryAnalysisPlacesProvider"), [](ProviderRef&) { return std::make_shared<LibraryAnalysisPlaces>(); });

}  // namespace tarnwell
