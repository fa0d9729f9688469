#pragma once
// The code-analysis pieces the editor shows, which live above it (the analysis screens need the
// editor); the application fills them in, and until then the editor shows none of them.

#include "app/core/providers.h"
#include "app/editor/canvas_overlays.h"
#include "app/model/map_document.h"

#include <QString>

#include <functional>

class QMenu;
class QObject;
class QWidget;

namespace tarnwell {

struct EditorAnalysisPlaces {
    // Puts the analysis cards over the bottom of a sheet's canvas area; they go with the area.
    std::function<void(QWidget* canvasArea, const QString& mapId, const QString& sheetId)> attachToCanvas;
    // The analysis section that ends the map info, or nullptr when there is none.
    std::function<QWidget*(const QString& mapId)> mapInfoSection;
    // Adds the analysis entries to the map's AI menu each time it opens.
    std::function<void(QMenu* menu, QWidget* editor, const QString& mapId, const QString& sheetId)> addMapMenuEntries;
    // Extend from code on an analysed node; it asks first when the code would leave the computer.
    std::function<void(QWidget* from, MapDocument map, QString sheetId, MapNode node)> extendFromCodeOpener;
    // How the node's menus offer Extend from code; hidden while there is no opener.
    std::function<ExtendFromCodeEntryState(const QString& mapId, const MapNode& node)> extendFromCodeOffer;
    // Calls `changed` while `context` lives whenever the map's offers may change (the model is taken or
    // let go, the project folder becomes known).
    std::function<void(QObject* context, const QString& mapId, std::function<void()> changed)> watchExtendFromCodeOffers;
};

extern const Provider<EditorAnalysisPlaces> editorAnalysisPlacesProvider;

}  // namespace tarnwell
