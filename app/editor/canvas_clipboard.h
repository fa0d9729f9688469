#pragma once
// Cut, copy and paste of branches on the canvas of one sheet, through the program's one clipboard.

#include "app/editor/map_clipboard.h"
#include "app/model/map_node.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <memory>

namespace tarnwell {

class MapCanvasState;

class CanvasClipboard {
public:
    // Its changes lay the sheet out again, as a cut branch of this map hides.
    CanvasClipboard(MapCanvasState& canvas, std::shared_ptr<MapClipboardNotifier> notifier);

    const std::shared_ptr<MapClipboardNotifier>& notifier() const { return notifier_; }
    // Neither acts on the sheet's root. A cut hides its branch from the sheet until it is pasted.
    void copy(const QString& nodeId);
    void cut(const QString& nodeId);
    bool canPaste(const QString& targetId) const;
    // A cut from this sheet moves under the target; a copy, or a cut from another sheet or map, is read
    // from its map and pasted there (a cut keeps its ids and what hangs on them).
    void pasteOnto(const QString& targetId);
    // A cut pasted on this sheet waits for its reload.
    bool pasteInFlight() const { return pasteInFlight_; }
    // The reload of a cut pasted on this sheet is applied: the branch shows again and the clipboard
    // empties after the frame.
    void onDocumentApplied();

    // The sheet nodes the layout shows: without a cut branch of this map.
    QList<MapNode> laidOutNodes() const;

private:
    void put(const QString& nodeId, ClipboardMode mode);
    void pasteCutWithinSheet(const QString& cutNodeId, const MapNode& target);
    QCoro::Task<> pasteFromClipboard(ClipboardEntry entry, MapNode target);

    MapCanvasState& canvas_;
    std::shared_ptr<MapClipboardNotifier> notifier_;
    bool pasteInFlight_ = false;
    bool showCutBranch_ = false;
};

}  // namespace tarnwell
