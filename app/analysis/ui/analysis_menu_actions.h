#pragma once
// Running the analysis entries of the editor's "Map AI actions" menu, and the two flows the menu
// shares with the analysis cards: reverting the sheet's latest run after asking, and pointing the
// map's runs at a project folder that moved.

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace tarnwell {

class ProviderScope;

// The plan of the sheet's latest run, the confirmation, then the revert as one undoable edit; its
// progress texts are shown as notices on the screen. The message to show, if any.
QCoro::Task<std::optional<QString>> revertLatestRun(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                                    QString sheetId);

// Asks for the project folder's new location and points the map's runs there: none when they now
// point there, "" when no folder was chosen, else the refusal.
QCoro::Task<std::optional<QString>> relocateProjectFolder(ProviderScope& scope, QPointer<QWidget> screen,
                                                          QString mapId);

// Runs one entry; a refusal is shown as a notice on the screen, with "Choose the new location…"
// when the project folder moved. `showSheet` turns the editor to a sheet by id.
QCoro::Task<> runAnalysisMenuAction(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                    std::function<void(const QString& sheetId)> showSheet, QString sheetId,
                                    QString entryId);

// Appends the analysis entries of an analysed map, after a separator, to the menu that opens.
void addAnalysisMenuEntries(ProviderScope& scope, QMenu* menu, QWidget* editor, const QString& mapId,
                            const QString& sheetId);

}  // namespace tarnwell
