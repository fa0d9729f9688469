#pragma once
// Puts the analysis chips under the library's map tiles and the analysis section into the map info.

namespace tarnwell {

class ProviderScope;

void installMapAnalysisViews(ProviderScope& scope);

}  // namespace tarnwell
