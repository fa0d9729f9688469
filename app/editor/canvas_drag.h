#pragma once
// The node drag of one sheet's canvas: the dragged branch and its offset, the drop target, and the
// dropped nodes held at their dropped places until the reloaded document places them.

#include "app/model/map_node.h"

#include <QHash>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>

#include <optional>

namespace tarnwell {

class MapCanvasState;

class CanvasDrag {
public:
    explicit CanvasDrag(MapCanvasState& canvas) : canvas_(canvas) {}

    // While a drag, its drop or a dropped branch's reload is under way, the view neither scrolls nor
    // starts another drag.
    bool interactionLocked() const;
    bool isDragging() const { return nodeId_.has_value(); }
    std::optional<QString> nodeId() const { return nodeId_; }
    std::optional<QString> dropTargetId() const { return dropTargetId_; }
    void clearDropTarget() { dropTargetId_.reset(); }
    bool isDragged(const QString& nodeId) const { return draggedIds_.contains(nodeId); }

    // Drags the node's branch (the whole sheet for the root).
    void start(const QString& nodeId);
    // `delta` is the pointer's movement since the last update, in scene units.
    void update(QPointF delta);
    // Moves the branch where it was dropped, or under the drop target, in one undoable step.
    void end();

    // The nodes drawn away from their layout centres (the dragged ones, else the dropped ones waiting
    // for their reload) and by how much; none while nothing is offset.
    const QSet<QString>* offsetIds() const;
    QPointF offset() const;
    bool holdsDroppedNodes() const { return !pendingDropIds_.isEmpty(); }
    // The dropped nodes go back to their layout places (a new document has placed them, or none comes).
    void releaseDroppedNodes() {
        pendingDropIds_.clear();
        pendingDropDelta_ = {};
    }

private:
    QRectF draggedSceneArea() const;

    MapCanvasState& canvas_;
    std::optional<QString> nodeId_;
    QPointF delta_;
    QSet<QString> draggedIds_;
    QHash<QString, QPointF> startPositions_;
    // The sheet as the drag started, where drop targets are looked for.
    QList<MapNode> sheetNodes_;
    QHash<QString, QPointF> positions_;
    QRectF branchArea_;
    QRectF parentArea_;
    std::optional<QString> dropTargetId_;
    bool justDropped_ = false;
    QSet<QString> pendingDropIds_;
    QPointF pendingDropDelta_;
};

}  // namespace tarnwell
