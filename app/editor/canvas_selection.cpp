#include "app/editor/canvas_selection.h"

#include "app/editor/map_canvas_state.h"

namespace tarnwell {

void CanvasSelection::tap(const QString& nodeId) {
    if (nodeId_ == nodeId)
        nodeId_.reset();
    else
        nodeId_ = nodeId;
    Q_EMIT canvas_.changed();
}

void CanvasSelection::secondaryTap(const QString& nodeId) {
    nodeId_ = nodeId;
    Q_EMIT canvas_.changed();
}

void CanvasSelection::select(std::optional<QString> nodeId) {
    if (nodeId_ == nodeId) return;
    nodeId_ = std::move(nodeId);
    Q_EMIT canvas_.changed();
}

void CanvasSelection::move(CanvasNodeKey arrow) {
    if (!nodeId_) return;
    const auto next = nodeInDirection(*nodeId_, arrow, canvas_.sheetNodes(), canvas_.layout().positions);
    if (!next) return;
    select(*next);
    canvas_.view().keepAnchorVisible();
}

}  // namespace tarnwell
