#include "app/editor/map_canvas_area.h"

#include "app/editor/map_canvas_state.h"
#include "app/editor/map_canvas_view.h"

namespace tarnwell {

MapCanvasArea::MapCanvasArea(ProviderScope* scope, MapDocument document, int sheetIndex, QWidget* parent)
    : QWidget(parent),
      state_(new MapCanvasState(scope, std::move(document), sheetIndex, realCanvasTiming(), this)),
      view_(new MapCanvasView(state_, this)) {
    setObjectName(QStringLiteral("map_canvas_area"));
    setFocusProxy(view_);
}

MapCanvasArea::~MapCanvasArea() {
    // The view reads the state until it is gone.
    delete view_;
}

void MapCanvasArea::setBottomInset(double height) {
    if (height == bottomInset_) return;
    bottomInset_ = height;
    placeOverlays();
}

void MapCanvasArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    view_->setGeometry(rect());
    placeOverlays();
}

void MapCanvasArea::placeOverlays() {}

}  // namespace tarnwell
