#pragma once
// The editor page's choices without widgets: what the page shows while its map loads, which sheet
// it shows, and its map-wide actions (auto-align with its undo, branch colouring).

#include "app/core/providers.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarnwell {

class EditCommand;
class NodeSizeMeasurer;

enum class EditorPageContent { waiting, failed, noSheets, editor };

// `ready` is set once the last viewed sheet has been looked up; `loaded` once the document came.
EditorPageContent editorPageContent(bool ready, bool loaded, bool failed, int sheetCount);

// The sheet the page shows: the last viewed one once, then the tab chosen, or a sheet an action asked for
// as soon as the map holds it.
class SheetChoice {
public:
    void setLastViewedSheetId(std::optional<QString> id) { lastViewedSheetId_ = std::move(id); }
    void select(int index) { selected_ = index; }
    void setPendingSheetId(QString id) { pendingSheetId_ = std::move(id); }
    std::optional<QString> pendingSheetId() const { return pendingSheetId_; }

    // Applies the first-data and pending choices to a loaded map; returns the shown index, the
    // selected one clamped to the map's sheets.
    int apply(const QList<MapSheet>& sheets);

private:
    int selected_ = 0;
    bool firstDataSeen_ = false;
    std::optional<QString> lastViewedSheetId_;
    std::optional<QString> pendingSheetId_;
};

// The branch colours "Colour branches" turns on, in order.
const QStringList& branchPalette();
// The palette after a toggle of the stored state: none when branches are coloured, else the palette.
QStringList toggledBranchPalette(const MapSettings& settings);

// Toggles the stored branch colouring of the map and reloads its document once written. A failed
// write reaches the caller and reloads nothing.
QCoro::Task<> setBranchColouring(ProviderScope& scope, MapDocument map);

// "Auto-align layout" of one sheet, pushed on the map's history with a reload; returns the command
// so the notice's Undo can tell whether it is still the newest.
std::shared_ptr<EditCommand> autoAlignSheet(ProviderScope& scope, const QString& mapId, QList<MapNode> sheetNodes,
                                            QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer);
// Whether the command is still the newest on the map's undo stack (a notice's Undo acts only then).
bool isNewestCommand(ProviderScope& scope, const QString& mapId, const std::shared_ptr<EditCommand>& command);

}  // namespace tarnwell
