#pragma once
// The view of one sheet's canvas: its matrix and viewport, and what moves it (zoom, fit, centring,
// wheel and gesture input, the eased animation) and the anchor held still or visible when the
// layout or the window changes.

#include "app/editor/canvas_viewport.h"
#include "app/editor/sheet_node_index.h"
#include "app/editor/sheet_painter.h"

#include <QHash>
#include <QPointF>
#include <QSet>
#include <QSizeF>
#include <QTransform>

#include <memory>
#include <optional>

namespace tarnwell {

class CanvasTimer;
class MapCanvasState;

// The boxes of one layout as the canvas shows them, by node id, and the nodes as that layout placed them.
struct ShownBoxes {
    QHash<QString, QPointF> positions;
    QList<SceneNode> scene;
    QHash<QString, int> sceneIndex;
    // None before the first layout.
    std::shared_ptr<const SheetNodeIndex> nodes;

    // The node as the layout placed it, null when it is not shown.
    const MapNode* nodeOf(const QString& nodeId) const;
};

class CanvasViewControl {
public:
    static constexpr int kAnimationMs = 200;
    // Keep-visible margin after a window resize.
    static constexpr double kVisibleMargin = 24;

    explicit CanvasViewControl(MapCanvasState& canvas);
    ~CanvasViewControl();

    const QTransform& matrix() const { return matrix_; }
    void setMatrix(const QTransform& matrix);
    QSizeF viewportSize() const { return viewportSize_; }
    void setViewportSize(QSizeF size);
    // The room the overlays take at the viewport's edges.
    ViewInsets insets() const;

    void setAnimationsEnabled(bool enabled) { animationsEnabled_ = enabled; }
    void zoomBy(double factor);
    void resetZoom();
    void fitSheet();
    void animateTo(const QTransform& target);
    void stopAnimation();
    bool isAnimating() const { return animationTarget_.has_value(); }
    std::optional<QTransform> animationTarget() const { return animationTarget_; }
    // Before the first view is shown the centring waits for it, and is made at its scale.
    void centreOnNode(const QString& nodeId);
    void centreRoot();
    // Without a usable saved view: the sheet as Fit shows it, clear of the overlays, at once.
    void showSheetFirst();
    // After the first view is shown: the centring asked for before it.
    void centreAsAskedBefore();

    // Wheel or trackpad: pans by the delta, or zooms about the pointer with Control or Command held.
    // Ignored while interaction is locked; returns whether it acted.
    bool scroll(QPointF delta, bool zoomModifier, QPointF pointer);
    // Pinch and two-finger pan.
    void gestureStart(QPointF focal);
    void gestureUpdate(QPointF focal, double scale);
    void gestureEnd();

    // After a new layout: the selected node's edge towards its parent stays where it was shown.
    // When the change moved that node (another parent or stored place) or it was not shown before,
    // its old parent holds still instead, and so on up to the root. A selected node that was not
    // shown before is then kept visible.
    void keepAnchorInPlace(const ShownBoxes& previous, const ShownBoxes& current);
    // The selected node (else the root) is centred when it is outside the viewport.
    void keepAnchorVisible();
    // Moves the view the least that shows the boxes of those of these nodes that are laid out, clear
    // of the overlays.
    void reveal(const QSet<QString>& nodeIds);

private:
    void tickAnimation();
    void holdAnchorStill(const ShownBoxes& previous, const ShownBoxes& current);
    QTransform zoomBase() const;
    static std::optional<QPointF> anchorPoint(const QString& nodeId, const ShownBoxes& shown);

    MapCanvasState& canvas_;
    QTransform matrix_;
    QSizeF viewportSize_;
    bool animationsEnabled_ = true;
    std::optional<QTransform> animationBegin_;
    std::optional<QTransform> animationTarget_;
    double animationStartMs_ = 0;
    std::unique_ptr<CanvasTimer> animationTimer_;
    std::optional<QString> centreOnceShown_;
    std::optional<QTransform> gestureStartMatrix_;
    QPointF gestureStartFocal_;
};

}  // namespace tarnwell
