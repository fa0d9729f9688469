#pragma once
// Saving a newly built map and handing it to the editor.

#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>

#include <functional>

namespace tarnwell {

class NodeSizeMeasurer;
class ProviderScope;

// Opens a map in the editor; onClosed runs once the editor has been left.
using OpenMapCallback = std::function<void(QString mapId, QString title, std::function<void()> onClosed)>;

// The first sentence of the notice after a new map could not be saved.
inline constexpr char kMapNotCreated[] = "The map could not be created.";

// Gives the nodes without a position one from the layout, saves the map and reloads the library's
// list. A failed save leaves no rows and the list untouched.
QCoro::Task<> saveNewMap(QPointer<ProviderScope> scope, MapDocument document, NodeSizeMeasurer measurer);

}  // namespace tarnwell
