/*
 * Turns zoom, fit, scroll, gesture and layout events into a new view matrix for one canvas. The
 * matrix changes in setMatrix() alone, which schedules a save of the view and emits the signals,
 * so a move that changes nothing costs nothing. Eased moves store a target and let a timer step
 * matrix_ towards it; scrolling, gestures and centring stop that animation first and work from the
 * matrix on screen. After a layout change the view is shifted so that an anchor node stays where
 * the user saw it. The geometry itself comes from the functions of canvas_viewport.
 */
#include "app/editor/canvas_view_control.h"

#include "app/editor/map_canvas_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwell {

namespace {

// About 60 steps a second; progress is read from the clock, so a late step makes the motion
// coarser, not longer.
constexpr int kAnimationFrameMs = 16;

// A null box stands for "nothing yet", so an empty scene gives a null rectangle and callers check
// for that case first.
QRectF boundsOf(const QList<SceneNode>& scene) {
    QRectF box;
    for (const SceneNode& node : scene) box = box.isNull() ? node.rect : box.united(node.rect);
    return box;
}

}  // namespace

// The timer is made here, so the canvas must be able to hand out its timing before it constructs
// this control.
CanvasViewControl::CanvasViewControl(MapCanvasState& canvas)
    : canvas_(canvas), animationTimer_(canvas.timing().makeTimer()) {}

// The timer's callback captures `this`, so it must not fire once the members are gone.
CanvasViewControl::~CanvasViewControl() { animationTimer_->stop(); }

void CanvasViewControl::setMatrix(const QTransform& matrix) {
    // An equal matrix ends here, which spares a save and a repaint when a zoom is already at its
    // limit.
    if (matrix == matrix_) return;
    // Stored before the signals, so a slot that reads matrix() gets the new value.
    matrix_ = matrix;
    canvas_.savedView().scheduleSave();
    Q_EMIT canvas_.viewMatrixChanged();
    Q_EMIT canvas_.changed();
}

void CanvasViewControl::setViewportSize(QSizeF size) {
    if (size == viewportSize_) return;
    // Stored before the branches below, since keepAnchorVisible() measures against the new size.
    viewportSize_ = size;
    CanvasSavedView& saved = canvas_.savedView();
    // A restore that is still pending takes precedence: it decides the view, so there is no anchor
    // to keep yet.
    if (saved.restorePending()) {
        saved.restore();
    } else if (saved.isReady()) {
        keepAnchorVisible();
    }
    // Emitted even when the matrix stayed the same, because the size alone changes what is shown.
    Q_EMIT canvas_.changed();
}

// Starts from the defaults of ViewInsets and adds room for each condition that holds. With a
// selection and reviewed nodes the bottom is 16 + 64 + 64 = 144; with a clipboard notice the top
// is 92 + 56 = 148.
ViewInsets CanvasViewControl::insets() const {
    ViewInsets insets;
    if (canvas_.selection().nodeId()) insets.bottom += 64;
    // The keep-or-undo notice of an AI change.
    if (!canvas_.highlights().reviewedIds().isEmpty()) insets.bottom += 64;
    // The clipboard notice sits at the top.
    if (canvas_.clipboard().notifier()->state()) insets.top += 56;
    return insets;
}

// Zoom steps build on where the animation is heading, so quick presses add up: from scale 1, two
// steps of 1.25 aim at 1.5625 even when the second comes halfway through the first.
QTransform CanvasViewControl::zoomBase() const { return animationTarget_.value_or(matrix_); }

void CanvasViewControl::zoomBy(double factor) {
    const QPointF centre(viewportSize_.width() / 2, viewportSize_.height() / 2);
    animateTo(zoomAbout(zoomBase(), centre, factor));
}

void CanvasViewControl::resetZoom() {
    const QTransform base = zoomBase();
    const QPointF centre(viewportSize_.width() / 2, viewportSize_.height() / 2);
    // The factor that brings any scale to 1: at 2.5 it is 0.4. With a scale of 0, zoomAbout()
    // returns the base unchanged.
    animateTo(zoomAbout(base, centre, 1 / viewScale(base)));
}

void CanvasViewControl::fitSheet() {
    const QList<SceneNode>& scene = canvas_.scene();
    // Without boxes there is nothing to fit, so the view stays as it is.
    if (scene.isEmpty()) return;
    animateTo(fitMatrix(boundsOf(scene), viewportSize_, insets()));
}

void CanvasViewControl::animateTo(const QTransform& target) {
    if (!animationsEnabled_) {
        // Drops an earlier target as well, or zoomBase() would go on returning it and a pending
        // tick would pull the view away.
        stopAnimation();
        setMatrix(target);
        return;
    }
    // Begins at the matrix on screen, so a new target given in mid-flight bends the motion without
    // a jump.
    animationBegin_ = matrix_;
    animationTarget_ = target;
    animationStartMs_ = canvas_.timing().nowMs();
    animationTimer_->start(kAnimationFrameMs, [this] { tickAnimation(); });
}

void CanvasViewControl::tickAnimation() {
    // Having a target is what marks a running animation; a tick that arrives without one does
    // nothing and does not arm another.
    if (!animationTarget_) return;
    // The share of the duration that has passed: 50 ms of 200 gives 0.25.
    const double t = (canvas_.timing().nowMs() - animationStartMs_) / kAnimationMs;
    if (t >= 1) {
        // Copied out because the reset comes first: slots called by setMatrix() then see
        // isAnimating() false. Setting the target itself also ends on its exact values, free of
        // rounding from the interpolation.
        const QTransform end = *animationTarget_;
        animationTarget_.reset();
        setMatrix(end);
        return;
    }
    setMatrix(interpolateMatrix(*animationBegin_, *animationTarget_, easeOutCubic(t)));
    animationTimer_->start(kAnimationFrameMs, [this] { tickAnimation(); });
}

// Leaves the matrix where the last step put it. animationBegin_ may keep an old value, as it is
// read only while a target is set.
void CanvasViewControl::stopAnimation() {
    animationTimer_->stop();
    animationTarget_.reset();
}

void CanvasViewControl::centreOnNode(const QString& nodeId) {
    if (!canvas_.savedView().isReady()) {
        // Holds a single request: a later one replaces it, and centreAsAskedBefore() carries it
        // out.
        centreOnceShown_ = nodeId;
        return;
    }
    const auto& positions = canvas_.displayPositions();
    const auto at = positions.constFind(nodeId);
    // A node without a position changes nothing, not even a running animation, which is stopped
    // only after this check.
    if (at == positions.constEnd()) return;
    stopAnimation();
    setMatrix(centredOn(*at, viewScale(matrix_), viewportSize_));
}

void CanvasViewControl::centreRoot() { centreOnNode(canvas_.rootId()); }

void CanvasViewControl::showSheetFirst() {
    const QList<SceneNode>& scene = canvas_.scene();
    // centreRoot() goes through centreOnNode(), so it too waits when the view is not ready.
    if (scene.isEmpty()) return centreRoot();
    // The root at the centre would leave a one-sided tree running under the zoom column.
    stopAnimation();
    setMatrix(fitMatrix(boundsOf(scene), viewportSize_, insets()));
}

void CanvasViewControl::centreAsAskedBefore() {
    // The request is taken out before it is carried out. If the view were still not ready,
    // centreOnNode() would store it again, and clearing it afterwards would lose it.
    if (const auto nodeId = std::exchange(centreOnceShown_, std::nullopt)) centreOnNode(*nodeId);
}

bool CanvasViewControl::scroll(QPointF delta, bool zoomModifier, QPointF pointer) {
    if (canvas_.drag().interactionLocked()) return false;
    // Otherwise the next tick would overwrite what the wheel did.
    stopAnimation();
    if (zoomModifier)
        setMatrix(zoomAbout(matrix_, pointer, scrollZoomFactor(delta.y())));
    else
        setMatrix(panBy(matrix_, -delta));
    // True also when the zoom was at its limit and nothing moved: the input counts as handled.
    return true;
}

void CanvasViewControl::gestureStart(QPointF focal) {
    if (canvas_.drag().interactionLocked()) return;
    stopAnimation();
    // Updates are computed from this snapshot and not from the previous update, so rounding does
    // not build up during a long pinch.
    gestureStartMatrix_ = matrix_;
    gestureStartFocal_ = focal;
}

void CanvasViewControl::gestureUpdate(QPointF focal, double scale) {
    // An update without a start, or after gestureEnd(), is ignored. One that comes while
    // interaction is locked is skipped, but the snapshot stays, so the gesture can go on after the
    // lock.
    if (!gestureStartMatrix_ || canvas_.drag().interactionLocked()) return;
    // `scale` counts from the start of the gesture: updates of 1.1 and then 1.2 end at 1.2 times
    // the starting scale, not 1.32. The zoom holds the starting focal point and the pan then
    // carries it to the current one, so the content follows the fingers.
    setMatrix(panBy(zoomAbout(*gestureStartMatrix_, gestureStartFocal_, scale), focal - gestureStartFocal_));
}

void CanvasViewControl::gestureEnd() { gestureStartMatrix_.reset(); }

const MapNode* ShownBoxes::nodeOf(const QString& nodeId) const {
    return nodes && sceneIndex.contains(nodeId) ? nodes->find(nodeId) : nullptr;
}

std::optional<QPointF> CanvasViewControl::anchorPoint(const QString& nodeId, const ShownBoxes& shown) {
    const auto at = shown.sceneIndex.constFind(nodeId);
    if (at == shown.sceneIndex.constEnd()) return std::nullopt;
    // sceneIndex must belong to the same layout as `scene`, as its value is used as an index
    // unchecked.
    const QRectF box = shown.scene[*at].rect;
    const MapNode* node = shown.nodeOf(nodeId);
    const auto parent =
        node && node->parentId ? shown.positions.constFind(*node->parentId) : shown.positions.constEnd();
    // Covers a node without a parent as well as one whose parent has no position.
    if (parent == shown.positions.constEnd()) return box.center();
    // With a box from x 100 to 220 and y 40 to 80, a parent at x 0 gives (100, 60) and a parent at
    // x 400 gives (220, 60).
    return QPointF(parent->x() <= box.center().x() ? box.left() : box.right(), box.center().y());
}

void CanvasViewControl::keepAnchorInPlace(const ShownBoxes& previous, const ShownBoxes& current) {
    // Must come first: the visibility check below judges the matrix as this leaves it.
    holdAnchorStill(previous, current);
    // A node just added and selected is the one the user names next: it must not be typed into
    // off screen, as a child of a node at the window's edge would be.
    const std::optional<QString> selected = canvas_.selection().nodeId();
    if (selected && !previous.positions.contains(*selected) && current.positions.contains(*selected))
        keepAnchorVisible();
}

namespace {

// Whether the change laid out moved the node itself: another parent or another stored place.
bool movedByTheChange(const MapNode& before, const MapNode& after) {
    // Only the node's own stored fields count. A node pushed aside because a sibling grew compares
    // equal and can still serve as the anchor.
    return before.parentId != after.parentId || before.positionX != after.positionX ||
           before.positionY != after.positionY || before.positionSide != after.positionSide ||
           before.positionManual != after.positionManual;
}

}  // namespace

void CanvasViewControl::holdAnchorStill(const ShownBoxes& previous, const ShownBoxes& current) {
    // The selected node, unless the change moved it or it was not shown before: then what the
    // user looks at is the rest of the map, so its old parent holds still (and so on up), else the
    // root. Its edge towards its parent holds: a renamed box grows away from its parent, and
    // holding its centre would move everything else.
    std::optional<QPointF> before;
    std::optional<QPointF> after;
    std::optional<QString> anchor = canvas_.selection().nodeId();
    const auto count = [](const ShownBoxes& shown) { return shown.nodes ? shown.nodes->nodes().size() : 0; };
    // No chain of parents is longer than the number of nodes, so this bound ends the walk even if
    // parent ids formed a loop.
    const qsizetype steps = std::max(count(previous), count(current));
    for (qsizetype step = 0; anchor && step <= steps; ++step) {
        const MapNode* old = previous.nodeOf(*anchor);
        const MapNode* now = current.nodeOf(*anchor);
        if (old && now && !movedByTheChange(*old, *now)) {
            before = anchorPoint(*anchor, previous);
            after = anchorPoint(*anchor, current);
            break;
        }
        // The old parent comes first, so a branch moved from A to B holds A still; a node just
        // added has only its new parent. Without either the walk ends and the root is tried.
        anchor = old ? old->parentId : now ? now->parentId : std::nullopt;
    }
    if (!before || !after) {
        before = anchorPoint(canvas_.rootId(), previous);
        after = anchorPoint(canvas_.rootId(), current);
    }
    if (!before || !after) return;
    const QPointF d = *before - *after;
    // Shifts this small are rounding in the layout and not worth a save and a repaint.
    if (std::hypot(d.x(), d.y()) < 0.01) return;
    const double s = viewScale(matrix_);
    // The offset is in scene units and the translation in viewport pixels, hence the factor s. An
    // anchor that went from x 100 to 130 at scale 0.5 lowers dx by 15, which puts it back at the
    // same pixel.
    setMatrix(QTransform(matrix_.m11(), matrix_.m12(), matrix_.m21(), matrix_.m22(), matrix_.dx() + d.x() * s,
                         matrix_.dy() + d.y() * s));
}

void CanvasViewControl::reveal(const QSet<QString>& nodeIds) {
    QRectF box;
    for (const QString& id : nodeIds)
        if (const auto shown = canvas_.shownNode(id)) box = box.isNull() ? shown->rect : box.united(shown->rect);
    if (box.isNull() || viewportSize_.isEmpty()) return;
    // Measured from the animation's target when one is running, so the result is right for where
    // the view will come to rest.
    const QTransform target = revealMatrix(zoomBase(), box, viewportSize_, insets(), kVisibleMargin);
    // revealMatrix() hands back the same matrix when the boxes are in view; a running animation
    // then goes on undisturbed.
    if (target != zoomBase()) animateTo(target);
}

void CanvasViewControl::keepAnchorVisible() {
    const QString anchor = canvas_.selection().nodeId().value_or(canvas_.rootId());
    const auto& positions = canvas_.layout().positions;
    const auto at = positions.constFind(anchor);
    if (at == positions.constEnd()) return;
    // In a viewport of 800 x 600 this is x 24 to 776 and y 24 to 576. Only the node's position is
    // tested, not its whole box, and the overlays' insets play no part.
    const QRectF inside =
        QRectF(QPointF(0, 0), viewportSize_).adjusted(kVisibleMargin, kVisibleMargin, -kVisibleMargin, -kVisibleMargin);
    if (!inside.contains(matrix_.map(*at))) centreOnNode(anchor);
}

}  // namespace tarnwell
