#pragma once
// The editor's undo and redo of a map: they act on the map's history and then reload the map's
// document, once the writes they queued have ended, so the reload shows what the undo wrote.

#include "app/core/providers.h"
#include "app/editor/edit_command.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace tarnwell {

// An undo that takes back the pending AI change ends its review first, deleting its contribution rows.
QCoro::Task<> undoLastCommand(ProviderScope& scope, QString mapId);
void redoLastCommand(ProviderScope& scope, const QString& mapId);
// Pushes the command on the map's history and reloads the map's document once the writes queued
// so far have ended, so no action reloads before its own write. An execute error reaches the
// caller after the reload is queued.
void pushAndReload(ProviderScope& scope, const QString& mapId, std::shared_ptr<EditCommand> command);

}  // namespace tarnwell
