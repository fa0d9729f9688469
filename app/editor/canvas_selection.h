#pragma once
// The selected node of one sheet's canvas.

#include "app/editor/canvas_viewport.h"

#include <QString>

#include <optional>

namespace tarnwell {

class MapCanvasState;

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
    // Without a repaint: the step that clears it (a drag start, a cut) repaints anyway.
    void clearQuietly() { nodeId_.reset(); }

private:
    MapCanvasState& canvas_;
    std::optional<QString> nodeId_;
};

}  // namespace tarnwell
