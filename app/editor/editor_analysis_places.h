#pragma once
// The code-analysis pieces the editor shows, which live above it (the analysis screens need the
// editor); the application fills them in, and until then the editor shows none of them.

#include "app/core/providers.h"

#include <QString>

#include <functional>

class QMenu;
class QWidget;

namespace tarnwell {

struct EditorAnalysisPlaces {
    // Puts the analysis cards over the bottom of a sheet's canvas area; they go with the area.
    std::function<void(QWidget* canvasArea, const QString& mapId, const QString& sheetId)> attachToCanvas;
    // The analysis section that ends the map info, or nullptr when there is none.
    std::function<QWidget*(const QString& mapId)> mapInfoSection;
    // Adds the analysis entries to the map's AI menu each time it opens.
    std::function<void(QMenu* menu, QWidget* editor, const QString& mapId, const QString& sheetId)> addMapMenuEntries;
};

extern const Provider<EditorAnalysisPlaces> editorAnalysisPlacesProvider;

}  // namespace tarnwell
