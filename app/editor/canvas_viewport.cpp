/*
 * Computes view matrices, drop targets and key meanings for the canvas as free functions that keep
 * no state: each result depends on the arguments alone. A matrix is a uniform scale plus a
 * translation, and the functions return a new one instead of changing the one passed in. Zooming
 * and restoring a saved view clamp the scale to 0.1 ... 4.0, while fitting stops at 1.0. A view is
 * saved as an offset from the root's centre and turned back into a matrix later, which fails when
 * no node would be in sight. Where there is no answer the result is an empty optional.
 */
#include "app/editor/canvas_viewport.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwell {

// With no rotation m12 is 0, so this is the size of m11; a sign would be lost.
double viewScale(const QTransform& matrix) { return std::hypot(matrix.m11(), matrix.m12()); }

QTransform zoomAbout(const QTransform& matrix, QPointF focal, double factor) {
    const double scale = viewScale(matrix);
    // Written as a negation so that a NaN scale is caught too. The matrix then comes back as it
    // was, and the division and the inverse below are never reached with a scale of 0.
    if (!(scale > 0) || !std::isfinite(factor)) return matrix;
    const double target = std::clamp(factor * scale, kMinViewScale, kMaxViewScale);
    // Taken from the clamped target: scale 3 with factor 2 stops at 4, a ratio of 4/3. At the
    // limit the ratio is 1 and the view holds.
    const double ratio = target / scale;
    // The scene point under the focal point. The product below moves it to the origin, scales
    // there and moves it back, so the old matrix still shows it at `focal`.
    const QPointF f = matrix.inverted().map(focal);
    // Applied right to left: about f in scene space, then the old matrix.
    return QTransform::fromTranslate(-f.x(), -f.y()) * QTransform::fromScale(ratio, ratio) *
           QTransform::fromTranslate(f.x(), f.y()) * matrix;
}

QTransform panBy(const QTransform& matrix, QPointF delta) {
    // The translation comes after the matrix, so the delta counts in viewport pixels at any scale;
    // the other order would multiply it by the scale.
    return matrix * QTransform::fromTranslate(delta.x(), delta.y());
}

QTransform fitMatrix(const QRectF& box, QSizeF viewport, const ViewInsets& insets) {
    const QRectF area(insets.left, insets.top, viewport.width() - insets.left - insets.right,
                      viewport.height() - insets.top - insets.bottom);
    // At least 1, so a viewport smaller than its insets and slack still gives a positive size; the
    // clamp below then sets the scale.
    const double aw = std::max(1.0, area.width() - kFitSlack);
    const double ah = std::max(1.0, area.height() - kFitSlack);
    // A box without width or height would otherwise divide by zero.
    const double w = std::max(1.0, box.width());
    const double h = std::max(1.0, box.height());
    // The tighter axis decides. A viewport of 1000 x 800 with the default insets leaves 936 x 692,
    // less slack 840 x 596; a box of 1680 x 596 gets min(0.5, 1) = 0.5. At the lower limit of 0.1
    // a very large box still sticks out.
    const double k = std::clamp(std::min(aw / w, ah / h), kMinViewScale, 1.0);
    // Puts the box's centre at the centre of the free area, not of the viewport, so it sits clear
    // of the overlays.
    const QPointF t = area.center() - box.center() * k;
    return QTransform(k, 0, 0, k, t.x(), t.y());
}

QTransform revealMatrix(const QTransform& matrix, const QRectF& box, QSizeF viewport, const ViewInsets& insets,
                        double margin) {
    const QRectF area = QRectF(insets.left, insets.top, viewport.width() - insets.left - insets.right,
                               viewport.height() - insets.top - insets.bottom)
                            .adjusted(margin, margin, -margin, -margin);
    const double scale = viewScale(matrix);
    // Too big on either axis at this scale: no shift could bring both edges inside.
    if (box.width() * scale > area.width() || box.height() * scale > area.height()) {
        const QTransform fitted = fitMatrix(box, viewport, insets);
        // The fit is taken only if it zooms out. At a scale of 0.1 it cannot, so the box is
        // centred in the viewport at the present scale.
        return viewScale(fitted) < scale ? fitted : centredOn(box.center(), scale, viewport);
    }
    const QRectF shown = matrix.mapRect(box);
    // Along each axis: the least shift that brings both edges inside.
    const auto shift = [](double low, double high, double areaLow, double areaHigh) {
        // The box fits the area here, so at most one edge per axis sticks out. With an area of 24
        // to 776, a box shown at 700 to 850 is shifted by -74.
        if (low < areaLow) return areaLow - low;
        if (high > areaHigh) return areaHigh - high;
        return 0.0;
    };
    const QPointF by(shift(shown.left(), shown.right(), area.left(), area.right()),
                     shift(shown.top(), shown.bottom(), area.top(), area.bottom()));
    // Returning the matrix itself lets a caller compare for equality to learn that no move is
    // needed.
    return by.isNull() ? matrix : panBy(matrix, by);
}

QTransform centredOn(QPointF point, double scale, QSizeF viewport) {
    // Solves scale x point + t = viewport centre for t. In 800 x 600, point (100, 50) at scale 2
    // gives t = (200, 200), and 2 x 100 + 200 = 400 is the middle.
    const QPointF t = QPointF(viewport.width() / 2, viewport.height() / 2) - point * scale;
    return QTransform(scale, 0, 0, scale, t.x(), t.y());
}

double easeOutCubic(double t) {
    // Times outside 0 ... 1 are settled first, so the search below has a solution within its
    // range.
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    constexpr double x1 = 0.215, y1 = 0.61, x2 = 0.355, y2 = 1.0;
    // One coordinate of a cubic Bezier curve from 0 to 1 with the inner control values a and b;
    // the fixed end points leave just s cubed as the last term.
    const auto bezier = [](double a, double b, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    // x(s) rises monotonically, so bisection finds the curve parameter of time t.
    double low = 0, high = 1, s = t;
    // Each round halves the interval, so 40 of them narrow it to about 1e-12, far finer than a
    // pixel of movement.
    for (int i = 0; i < 40; ++i) {
        s = (low + high) / 2;
        if (bezier(x1, x2, s) < t)
            low = s;
        else
            high = s;
    }
    // The curve runs fast and then slows: s = 0.5 belongs to time 0.339 and gives 0.729, so a
    // third of the way through nearly three quarters of the move is done.
    return bezier(y1, y2, s);
}

QTransform interpolateMatrix(const QTransform& begin, const QTransform& end, double t) {
    // At t = 1 rounding can leave a value slightly off `end`, so a caller that needs the exact end
    // must set it itself.
    const auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    return QTransform(lerp(begin.m11(), end.m11()), lerp(begin.m12(), end.m12()), lerp(begin.m21(), end.m21()),
                      lerp(begin.m22(), end.m22()), lerp(begin.dx(), end.dx()), lerp(begin.dy(), end.dy()));
}

bool SavedView::isUsable() const {
    // The finite checks also turn away the NaN centre that viewportCentreInScene() returns for a
    // matrix without an inverse.
    return std::isfinite(scale) && scale > 0 && std::isfinite(centreOffset.x()) && std::isfinite(centreOffset.y());
}

SavedView viewportCentreInScene(const QTransform& matrix, QSizeF viewport, QPointF rootCentre) {
    bool invertible = false;
    const QTransform inverse = matrix.inverted(&invertible);
    if (!invertible) {
        // Without an inverse no scene point belongs to the viewport's centre. NaN makes isUsable()
        // false, so such a view is never restored.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {QPointF(nan, nan), viewScale(matrix)};
    }
    const QPointF c = inverse.map(QPointF(viewport.width() / 2, viewport.height() / 2));
    // Stored relative to the root, so the view still fits when a later layout puts the root
    // elsewhere. A centre at (100, 50) with the root at (40, 50) is kept as (60, 0).
    return {c - rootCentre, viewScale(matrix)};
}

std::optional<QTransform> restoredViewMatrix(const SavedView& saved, QPointF rootCentre, QSizeF viewport,
                                             const QHash<QString, QPointF>& centres) {
    if (!saved.isUsable()) return std::nullopt;
    const double k = std::clamp(saved.scale, kMinViewScale, kMaxViewScale);
    const QTransform matrix = centredOn(rootCentre + saved.centreOffset, k, viewport);
    // Any single centre in sight is enough, so the hash's order does not matter. With no centres
    // at all the view is refused, as one that shows only empty canvas would be.
    for (const QPointF& centre : centres) {
        const QPointF at = matrix.map(centre);
        if (at.x() >= 0 && at.y() >= 0 && at.x() < viewport.width() && at.y() < viewport.height()) return matrix;
    }
    return std::nullopt;
}

std::optional<QString> findDropTarget(QPointF draggedCentre, bool draggingRoot, const QList<MapNode>& sheetNodes,
                                      const QSet<QString>& draggedIds, const QHash<QString, QPointF>& startPositions) {
    if (draggingRoot) return std::nullopt;
    std::optional<QString> best;
    // Starting at the limit makes one strict comparison do two jobs: a node exactly 80 away is no
    // target, and a later node at the same distance does not replace an earlier one.
    double bestDistance = kDropTargetDistance;
    for (const MapNode& node : sheetNodes) {
        // A branch cannot be dropped on itself or on one of its own nodes.
        if (draggedIds.contains(node.id)) continue;
        const auto at = startPositions.constFind(node.id);
        if (at == startPositions.constEnd()) continue;
        const double distance = std::hypot(at->x() - draggedCentre.x(), at->y() - draggedCentre.y());
        if (distance < bestDistance) {
            bestDistance = distance;
            best = node.id;
        }
    }
    return best;
}

std::optional<CanvasShortcut> canvasShortcutFor(int key, Qt::KeyboardModifiers modifiers) {
    // Cleared so that plus, minus and the digits of the number pad work like those of the main
    // keys.
    modifiers &= ~Qt::KeypadModifier;
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    if (!modifiers.testFlag(Qt::ControlModifier)) return std::nullopt;
    if (modifiers & (Qt::AltModifier | Qt::MetaModifier)) return std::nullopt;
    switch (key) {
        // Handled before Shift is turned away, because on many keyboards plus is typed with Shift.
        case Qt::Key_Equal:
        case Qt::Key_Plus:
            return CanvasShortcut::zoomIn;
        case Qt::Key_Z:
            return shift ? CanvasShortcut::redo : CanvasShortcut::undo;
        default:
            break;
    }
    // From here on Shift makes it another combination: Control+Shift+C, for one, is not copy.
    if (shift) return std::nullopt;
    switch (key) {
        case Qt::Key_Minus:
            return CanvasShortcut::zoomOut;
        case Qt::Key_0:
            return CanvasShortcut::resetZoom;
        case Qt::Key_1:
            return CanvasShortcut::fitSheet;
        case Qt::Key_Y:
            return CanvasShortcut::redo;
        case Qt::Key_X:
            return CanvasShortcut::cut;
        case Qt::Key_C:
            return CanvasShortcut::copy;
        case Qt::Key_V:
            return CanvasShortcut::paste;
        default:
            return std::nullopt;
    }
}

std::optional<CanvasNodeKey> canvasNodeKeyFor(int key, Qt::KeyboardModifiers modifiers) {
    // Any other modifier, Shift included, leaves the key to someone else. The keypad flag has to
    // pass, since Qt sets it for arrow keys on macOS.
    if (modifiers & ~Qt::KeypadModifier) return std::nullopt;
    switch (key) {
        case Qt::Key_Tab:
        case Qt::Key_Insert:
            return CanvasNodeKey::addChild;
        case Qt::Key_F2:
            return CanvasNodeKey::rename;
        case Qt::Key_Delete:
            return CanvasNodeKey::remove;
        case Qt::Key_Space:
            return CanvasNodeKey::toggleCollapsed;
        case Qt::Key_Left:
            return CanvasNodeKey::left;
        case Qt::Key_Right:
            return CanvasNodeKey::right;
        case Qt::Key_Up:
            return CanvasNodeKey::up;
        case Qt::Key_Down:
            return CanvasNodeKey::down;
        default:
            return std::nullopt;
    }
}

bool selectsRootWithoutSelection(int key, Qt::KeyboardModifiers modifiers) {
    // Home has no CanvasNodeKey, so it is checked here with the same rule for modifiers.
    if (key == Qt::Key_Home) return !(modifiers & ~Qt::KeypadModifier);
    const auto nodeKey = canvasNodeKeyFor(key, modifiers);
    return nodeKey == CanvasNodeKey::left || nodeKey == CanvasNodeKey::right || nodeKey == CanvasNodeKey::up ||
           nodeKey == CanvasNodeKey::down;
}

std::optional<QString> nodeInDirection(const QString& fromId, CanvasNodeKey arrow, const QList<MapNode>& sheetNodes,
                                       const QHash<QString, QPointF>& positions) {
    const auto from = positions.constFind(fromId);
    // Without a place of its own the node gives no direction to measure from.
    if (from == positions.constEnd()) return std::nullopt;
    std::optional<QString> parentId;
    for (const MapNode& node : sheetNodes)
        if (node.id == fromId) parentId = node.parentId;
    const auto parent = parentId ? positions.constFind(*parentId) : positions.constEnd();
    // A parent that is not placed counts as none, so such a node is treated like the root below.
    const bool hasParent = parent != positions.constEnd();
    // +1 when the node lies right of its parent.
    const auto sideOf = [](QPointF node, QPointF parentAt) { return node.x() >= parentAt.x() ? 1 : -1; };

    // The candidate nearest in height to the node; the earlier one on a tie.
    std::optional<QString> best;
    double bestDistance = 0;
    const auto consider = [&](const MapNode& node, QPointF at) {
        const double distance = std::abs(at.y() - from->y());
        if (!best || distance < bestDistance) {
            best = node.id;
            bestDistance = distance;
        }
    };
    // Offers the placed children that pass `accept` to `consider`; a node without a parent id
    // never equals `fromId` and is skipped.
    const auto placedChildren = [&](const auto& accept) {
        for (const MapNode& node : sheetNodes) {
            if (node.parentId != fromId) continue;
            const auto at = positions.constFind(node.id);
            if (at != positions.constEnd() && accept(*at)) consider(node, *at);
        }
        return best;
    };

    if (arrow == CanvasNodeKey::left || arrow == CanvasNodeKey::right) {
        const int wanted = arrow == CanvasNodeKey::right ? 1 : -1;
        // The root can have children on both sides, so the arrow picks the side; a child at the
        // same x counts as right.
        if (!hasParent) return placedChildren([&](QPointF at) { return sideOf(at, *from) == wanted; });
        // For a node right of its parent, left leads back to the parent and right goes on to the
        // children; on the left side it is mirrored.
        if (sideOf(*from, *parent) == -wanted) return parentId;
        // Pointing away from the parent, children are taken wherever they lie, even one placed by
        // hand on the other side.
        return placedChildren([](QPointF) { return true; });
    }
    if (arrow != CanvasNodeKey::up && arrow != CanvasNodeKey::down) return std::nullopt;
    if (!hasParent) return std::nullopt;
    const int side = sideOf(*from, *parent);
    for (const MapNode& node : sheetNodes) {
        // Siblings share the parent id; the node itself has to be left out by name.
        if (node.id == fromId || node.parentId != parentId) continue;
        const auto at = positions.constFind(node.id);
        if (at == positions.constEnd() || sideOf(*at, *parent) != side) continue;
        // Strictly above or below, so a sibling at the same height is not reached. From y 100 with
        // siblings at 40, 80 and 180, up goes to 80 and down to 180.
        if (arrow == CanvasNodeKey::up ? at->y() < from->y() : at->y() > from->y()) consider(node, *at);
    }
    return best;
}

// Equal scrolls down and up cancel out, as their factors multiply to 1. A notch of 50 px gives
// about 0.78 down and 1.28 up.
double scrollZoomFactor(double dy) { return std::exp(-dy / 200); }

ZoomControlsMode zoomControlsMode(double availableHeight) {
    // The limits belong to the larger mode: 103 hides the controls, 104 and 200 give compact ones,
    // 201 the full set.
    if (availableHeight < 104) return ZoomControlsMode::hidden;
    return availableHeight < 201 ? ZoomControlsMode::compact : ZoomControlsMode::full;
}

}  // namespace tarnwell
