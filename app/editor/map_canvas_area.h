#pragma once
// The canvas of one sheet with the controls that float over it. The editor page places one per
// shown sheet (a new sheet index makes a new area) and keeps its bottom controls above whatever is
// docked at the bottom edge (a panel, a notice).

#include "app/model/map_document.h"

#include <QWidget>

namespace tarnwell {

class MapCanvasState;
class MapCanvasView;
class ProviderScope;

class MapCanvasArea : public QWidget {
    Q_OBJECT
public:
    MapCanvasArea(ProviderScope* scope, MapDocument document, int sheetIndex, QWidget* parent = nullptr);
    ~MapCanvasArea() override;

    MapCanvasState* state() const { return state_; }
    MapCanvasView* view() const { return view_; }

    // Height taken at the bottom edge by a docked panel or a notice; 0 when none.
    void setBottomInset(double height);
    double bottomInset() const { return bottomInset_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeOverlays();

    MapCanvasState* state_;
    MapCanvasView* view_;
    double bottomInset_ = 0;
};

}  // namespace tarnwell
