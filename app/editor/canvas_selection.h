#pragma once
// The selected node of one sheet's canvas.

#include "app/editor/canvas_viewport.h"
#include "app/model/map_node.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace tarnwell {

class MapCanvasState;

// Where the selection goes when the node `goneId` leaves the sheet: its next sibling, else its
// previous one, else its parent, among `sheetNodes` as they were and skipping the ids in `gone`
// (the rest of its branch, say). None for a node without any of them.
std::optional<QString> selectionAfterRemoval(const QString& goneId, const QList<MapNode>& sheetNodes,
                                             const QSet<QString>& gone = {});

// The topmost of the nodes of `now` whose ids `before` lacks: a node whose parent came back with it
// gives way to that parent. None when nothing came back.
std::optional<QString> restoredBranchRoot(const QList<MapNode>& before, const QList<MapNode>& now);

class CanvasSelection {
public:
    explicit CanvasSelection(MapCanvasState& canvas) : canvas_(canvas) {}

    std::optional<QString> nodeId() const { return nodeId_; }
    bool isSelected(const QString& nodeId) const { return nodeId_ == nodeId; }
    // Selects the node, or clears the selection when it is the selected one.
    void tap(const QString& nodeId);
    // Always leaves the node selected.
    void secondaryTap(const QString& nodeId);
    // Selects the node, or clears the selection with none.
    void select(std::optional<QString> nodeId);
    // An arrow key: selects the parent, a child or a sibling of the selected node and scrolls it into
    // view when it is outside.
    void move(CanvasNodeKey arrow);
    // Selects the sheet's root and scrolls it into view when it is outside.
    void selectRoot();
    // Without a repaint: the step that clears it (a drag start, a cut) repaints anyway.
    void clearQuietly() { nodeId_.reset(); }

private:
    MapCanvasState& canvas_;
    std::optional<QString> nodeId_;
};

}  // namespace tarnwell
