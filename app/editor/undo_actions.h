#pragma once
// The editor's undo and redo of a map: they act on the map's history and then reload the map's
// document, once the writes they queued have ended, so the reload shows what the undo wrote.

#include "app/core/providers.h"

#include <qcoro/qcorotask.h>

namespace tarnwell {

// An undo that takes back the pending AI change ends its review first, deleting its contribution rows.
QCoro::Task<> undoLastCommand(ProviderScope& scope, QString mapId);
void redoLastCommand(ProviderScope& scope, const QString& mapId);

}  // namespace tarnwell
