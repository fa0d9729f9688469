/*
 * Lets the pointer carry a branch across the canvas and turns its release into at most one undo
 * command. start() gathers the branch and copies the sheet and its positions, update() adds up the
 * pointer's movement and looks for a drop target in those copies, and end() empties the drag state
 * before it pushes a reparent or a move. The dropped nodes then pass to a pending set, which keeps
 * their offset until releaseDroppedNodes() is called.
 */
#include "app/editor/canvas_drag.h"

#include "app/editor/canvas_commands.h"
#include "app/editor/canvas_viewport.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/node_card_painter.h"

namespace tarnwell {

namespace {

// Where the root is taken to be when it has no layout position.
const QPointF kMissingRootCentre(3000, 3000);

}  // namespace

bool CanvasDrag::interactionLocked() const { return nodeId_.has_value() || justDropped_ || !pendingDropIds_.isEmpty(); }

const QSet<QString>* CanvasDrag::offsetIds() const {
    if (nodeId_) return &draggedIds_;
    return pendingDropIds_.isEmpty() ? nullptr : &pendingDropIds_;
}

// The drag and the pending drop can't both hold: start() refuses while ids are pending, and end()
// resets the node id before filling them.
QPointF CanvasDrag::offset() const {
    if (nodeId_) return delta_;
    return pendingDropIds_.isEmpty() ? QPointF() : pendingDropDelta_;
}

void CanvasDrag::start(const QString& nodeId) {
    const LayoutResult& layout = canvas_.layout();
    const QList<MapNode>& sheetNodes = canvas_.sheetNodes();
    if (interactionLocked() || !layout.positions.contains(nodeId)) return;
    QSet<QString> dragged;
    if (nodeId == canvas_.rootId()) {
        for (const MapNode& node : sheetNodes) dragged.insert(node.id);
    } else {
        QHash<QString, QStringList> children;
        for (const MapNode& node : sheetNodes)
            if (node.parentId) children[*node.parentId].append(node.id);
        QStringList stack{nodeId};
        while (!stack.isEmpty()) {
            const QString id = stack.takeLast();
            // Skipping ids already gathered also ends the walk when parent links form a loop.
            if (dragged.contains(id)) continue;
            dragged.insert(id);
            stack.append(children.value(id));
        }
    }
    nodeId_ = nodeId;
    draggedIds_ = dragged;
    delta_ = {};
    startPositions_.clear();
    for (const QString& id : dragged) {
        const auto at = layout.positions.constFind(id);
        // A branch node without a layout position stays in the dragged set but gets no start
        // position, so end() writes no move for it.
        if (at != layout.positions.constEnd()) startPositions_.insert(id, *at);
    }
    sheetNodes_ = sheetNodes;
    positions_ = layout.positions;
    dropTargetId_.reset();
    canvas_.selection().clearQuietly();

    // The area a drag step repaints: the branch's boxes and the link to its parent.
    branchArea_ = QRectF();
    for (const SceneNode& scene : canvas_.scene())
        if (dragged.contains(sheetNodes[scene.index].id))
            branchArea_ = branchArea_.isNull() ? scene.rect : branchArea_.united(scene.rect);
    parentArea_ = QRectF();
    for (const MapNode& node : sheetNodes)
        if (node.id == nodeId && node.parentId && layout.positions.contains(*node.parentId)) {
            const QPointF parent = layout.positions.value(*node.parentId);
            // A rectangle of zero size would count as null and be left out of the repainted area,
            // hence the 1 by 1 size.
            parentArea_ = QRectF(parent, QSizeF(1, 1));
        }
    canvas_.rebuildDisplayPositions();
    Q_EMIT canvas_.changed();
}

QRectF CanvasDrag::draggedSceneArea() const {
    // The branch area stays as it was at the start, so the whole offset is applied each time, not
    // just the last step.
    QRectF area = branchArea_.translated(delta_);
    if (!parentArea_.isNull()) area = area.united(parentArea_);
    if (dropTargetId_)
        if (const auto target = canvas_.shownNode(*dropTargetId_)) area = area.united(target->rect);
    return area.adjusted(-kCardOverhang, -kCardOverhang, kCardOverhang, kCardOverhang);
}

void CanvasDrag::update(QPointF delta) {
    if (!nodeId_) return;
    // Taken before the offset and the target change, so the repaint also covers the place the
    // branch leaves and the target it no longer has.
    const QRectF before = draggedSceneArea();
    delta_ += delta;
    const QPointF start = startPositions_.value(*nodeId_, QPointF(0, 0));
    dropTargetId_ = findDropTarget(start + delta_, *nodeId_ == canvas_.rootId(), sheetNodes_, draggedIds_, positions_);
    canvas_.offsetDisplayPositions(draggedIds_, delta_);
    if (*nodeId_ == canvas_.rootId())
        Q_EMIT canvas_.changed();
    else
        Q_EMIT canvas_.sceneAreaChanged(before.united(draggedSceneArea()));
}

void CanvasDrag::end() {
    if (!nodeId_) return;
    const QString draggedId = *nodeId_;
    const QString rootId = canvas_.rootId();
    const QPointF root = canvas_.rootCentre().value_or(kMissingRootCentre);
    QList<NodeMove> moves;
    QList<MapNode> moved;
    std::optional<QString> oldParent;
    for (const MapNode& node : canvas_.sheetNodes()) {
        if (!draggedIds_.contains(node.id)) continue;
        if (node.id == draggedId) {
            // The reparent command expects the branch root first, whatever its place in the sheet
            // list.
            moved.prepend(node);
            oldParent = node.parentId;
        } else {
            moved.append(node);
        }
        const auto start = startPositions_.constFind(node.id);
        if (start == startPositions_.constEnd()) continue;
        // Moves are relative to the root's centre: with the root at (3000, 3000), a start of
        // (3200, 3100) and an offset of (50, -20), was is (200, 100) and now is (250, 80). A
        // stored position takes precedence over was as the old value.
        const QPointF was = *start - root;
        const QPointF now = *start + delta_ - root;
        moves.append(
            NodeMove{node, now.x(), now.y(), node.positionX.value_or(was.x()), node.positionY.value_or(was.y())});
    }
    const QPointF delta = delta_;
    const std::optional<QString> target = dropTargetId_;
    const QSet<QString> dragged = draggedIds_;

    nodeId_.reset();
    dropTargetId_.reset();
    delta_ = {};
    draggedIds_.clear();
    startPositions_.clear();
    sheetNodes_.clear();
    positions_.clear();
    justDropped_ = true;
    // Keeps interactionLocked() true until the frame callback, even when nothing was pushed.
    canvas_.afterFrame([this] {
        justDropped_ = false;
        Q_EMIT canvas_.changed();
    });
    const bool layoutWasPending = canvas_.layoutPending();

    // Dragging the root writes no positions: the view pans instead, with the scene offset scaled
    // to the view, so 40 units at scale 0.5 pan by 20.
    if (draggedId == rootId) {
        canvas_.rebuildDisplayPositions();
        const QTransform& view = canvas_.view().matrix();
        canvas_.view().setMatrix(panBy(view, delta * viewScale(view)));
    } else {
        // Filled before the rebuild, so offsetIds() and offset() already answer for the drop when
        // it runs.
        if (!moves.isEmpty() || target) {
            pendingDropIds_ = dragged;
            pendingDropDelta_ = delta;
        }
        canvas_.rebuildDisplayPositions();
        Q_EMIT canvas_.changed();
        std::shared_ptr<EditCommand> pushed;
        // A drop on the present parent is no reparent and falls through to a plain move.
        if (target && target != oldParent)
            pushed = canvas_.pushCommand([&](const UndoHistory& history) {
                return makeDropReparentCommand(history, canvas_.database(), moved, *target, canvas_.sheetNodes(),
                                               rootId, canvas_.measurer());
            });
        else if (!moves.isEmpty())
            pushed = canvas_.pushCommand([&](const UndoHistory& history) {
                return makeDropMoveCommand(history, canvas_.database(), moves, draggedId);
            });
        // After a push the selection is left to the reload, and the direct selection and layout
        // below are skipped.
        if (pushed) {
            canvas_.selectAfterReload(draggedId);
            return;
        }
    }
    // The dragged node stays the one the keys act on.
    canvas_.selection().select(draggedId);
    if (layoutWasPending) canvas_.recomputeLayout();
    Q_EMIT canvas_.changed();
}

}  // namespace tarnwell
