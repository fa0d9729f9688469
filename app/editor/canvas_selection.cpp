/*
 * Keeps the selected node of a canvas and works out where the selection goes when nodes vanish or
 * come back. The two free functions look at node lists alone and change nothing; the methods set
 * nodeId_ and emit the canvas's changed signal. selectRoot() and move() go through select() and
 * then have the view keep its anchor visible.
 */
#include "app/editor/canvas_selection.h"

#include "app/editor/map_canvas_state.h"

#include <algorithm>

namespace tarnwell {

// Tries the next sibling in list order, then the nearest one before, then the parent. `sheetNodes`
// must still contain the removed node, or the result is empty. With children a, b, c of p,
// removing b gives c, removing b and c gives a, and removing all three gives p.
std::optional<QString> selectionAfterRemoval(const QString& goneId, const QList<MapNode>& sheetNodes,
                                             const QSet<QString>& gone) {
    const auto at = std::find_if(sheetNodes.cbegin(), sheetNodes.cend(),
                                 [&goneId](const MapNode& node) { return node.id == goneId; });
    if (at == sheetNodes.cend() || !at->parentId) return std::nullopt;
    const QString parentId = *at->parentId;
    // Floating nodes hang from a parent without being one of its children on the canvas.
    const auto sibling = [&](const MapNode& node) {
        return node.parentId == parentId && node.nodeType != NodeType::floating && node.id != goneId &&
               !gone.contains(node.id);
    };
    if (at->nodeType != NodeType::floating) {
        const auto next = std::find_if(std::next(at), sheetNodes.cend(), sibling);
        if (next != sheetNodes.cend()) return next->id;
        // The step back comes before the test, so the removed node itself is passed over and the
        // first node is still looked at.
        for (auto previous = at; previous != sheetNodes.cbegin();)
            if (sibling(*--previous)) return previous->id;
    }
    const bool parentKept =
        !gone.contains(parentId) &&
        std::any_of(sheetNodes.cbegin(), sheetNodes.cend(), [&](const MapNode& node) { return node.id == parentId; });
    return parentKept ? std::optional<QString>(parentId) : std::nullopt;
}

// Finds the top of what `now` has and `before` lacked. If r becomes r, b, c with c under b, then
// c's parent is new as well and b is returned. Of several new branches the first in list order
// wins.
std::optional<QString> restoredBranchRoot(const QList<MapNode>& before, const QList<MapNode>& now) {
    QSet<QString> known;
    known.reserve(before.size());
    for (const MapNode& node : before) known.insert(node.id);
    QSet<QString> back;
    for (const MapNode& node : now)
        if (!known.contains(node.id)) back.insert(node.id);
    for (const MapNode& node : now)
        if (back.contains(node.id) && !(node.parentId && back.contains(*node.parentId))) return node.id;
    return std::nullopt;
}

void CanvasSelection::tap(const QString& nodeId) {
    if (nodeId_ == nodeId)
        nodeId_.reset();
    else
        nodeId_ = nodeId;
    Q_EMIT canvas_.changed();
}

// Unlike tap(), a second call on the same node keeps it selected.
void CanvasSelection::secondaryTap(const QString& nodeId) {
    nodeId_ = nodeId;
    Q_EMIT canvas_.changed();
}

void CanvasSelection::select(std::optional<QString> nodeId) {
    if (nodeId_ == nodeId) return;
    nodeId_ = std::move(nodeId);
    Q_EMIT canvas_.changed();
}

void CanvasSelection::selectRoot() {
    // The root id may name no node of the sheet; the selection then stays as it was.
    if (!canvas_.findNode(canvas_.rootId())) return;
    select(canvas_.rootId());
    canvas_.view().keepAnchorVisible();
}

void CanvasSelection::move(CanvasNodeKey arrow) {
    if (!nodeId_) return;
    const auto next = nodeInDirection(*nodeId_, arrow, canvas_.sheetNodes(), canvas_.layout().positions);
    if (!next) return;
    select(*next);
    canvas_.view().keepAnchorVisible();
}

}  // namespace tarnwell
