#pragma once
// The library's import command: the file chooser, share files one by one with their notices, then
// the map import with its choice dialog and notice.

#include "app/io/import_services.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

class QWidget;

namespace tarnwell {

class ProviderScope;

// The platform chooser with the groups "Mind maps" (mm, xmind, twshare) and "Shared map
// (encrypted)" (twshare), several files at once.
QStringList mapFileTypeGroups();

// Runs the whole import from the screen `context`; `refreshMapList` reloads the library's list.
// Ends quietly when the screen goes away; writes already made stay.
QCoro::Task<> importChosenFiles(QPointer<QWidget> context, QPointer<ProviderScope> scope,
                                std::function<void()> refreshMapList);

// The notice for one share file's outcome: "Update" runs the manual update check; "Remove" (a map
// the import created) or "Undo" takes the import back and reloads the list and the map.
void showShareImportOutcome(QPointer<QWidget> context, QPointer<ProviderScope> scope,
                            std::function<void()> refreshMapList, const ShareImportReport& outcome);

}  // namespace tarnwell
