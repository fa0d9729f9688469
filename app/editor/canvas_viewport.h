#pragma once
// The maths of the canvas's view matrix: zoom about a point, fitting a box, centring a point, the
// eased animation between two matrices, the saved view relative to the sheet root, the drop target
// of a dragged node, and the canvas's keys with the selection moves of the arrow keys. A scene point p is shown at
// scale x p + translation; the matrix never rotates.

#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QTransform>

#include <optional>

namespace tarnwell {

constexpr double kMinViewScale = 0.1;
constexpr double kMaxViewScale = 4.0;
// Fitting leaves this much room around the sheet, in viewport pixels.
constexpr double kFitSlack = 96;
// A drop target lies strictly nearer than this to the dragged node's centre, in scene units.
constexpr double kDropTargetDistance = 80;
// Scene pixels of one wheel notch (Qt reports 120 per notch).
constexpr double kWheelPixelsPerNotch = 50;

// The length of the matrix's first column.
double viewScale(const QTransform& matrix);

// The matrix that keeps the scene point under `focal` (viewport coordinates) in place while the
// scale becomes factor x scale, clamped to 0.1 ... 4.0.
QTransform zoomAbout(const QTransform& matrix, QPointF focal, double factor);

// The matrix `matrix` moved by (dx, dy) viewport pixels.
QTransform panBy(const QTransform& matrix, QPointF delta);

// Margins the overlays take from the viewport.
struct ViewInsets {
    double top = 92;
    double right = 64;
    double bottom = 16;
    double left = 0;
};

// Fits `box` into the viewport less the insets and 96 px of slack, never beyond scale 1.0.
QTransform fitMatrix(const QRectF& box, QSizeF viewport, const ViewInsets& insets);

// The matrix moved the least that shows `box` inside the viewport less the insets and `margin`: the
// same matrix when it is shown already; zoomed out as Fit would (never in) when it is too big.
QTransform revealMatrix(const QTransform& matrix, const QRectF& box, QSizeF viewport, const ViewInsets& insets,
                        double margin);

// Shows `point` at the viewport's centre at `scale`.
QTransform centredOn(QPointF point, double scale, QSizeF viewport);

// The view animation's easing: the cubic curve (0.215, 0.61, 0.355, 1.0), ease-out cubic.
double easeOutCubic(double t);
// Entry by entry between two matrices; exact for matrices without rotation.
QTransform interpolateMatrix(const QTransform& begin, const QTransform& end, double t);

// Where the viewport looked, relative to the sheet root's centre, and how far it was zoomed.
struct SavedView {
    QPointF centreOffset;
    double scale = 1;
    bool isUsable() const;
};

SavedView viewportCentreInScene(const QTransform& matrix, QSizeF viewport, QPointF rootCentre);

// The matrix of a saved view, its scale clamped, when it is usable and shows at least one of the
// node centres inside the viewport (left and top edges inside, right and bottom outside).
std::optional<QTransform> restoredViewMatrix(const SavedView& saved, QPointF rootCentre, QSizeF viewport,
                                             const QHash<QString, QPointF>& centres);

// The node a dragged branch would be dropped on: among `sheetNodes` outside the dragged branch
// with a start position, the one whose centre is nearest to the dragged centre, strictly below
// 80 units; the earlier node wins a tie. None while the sheet root is dragged.
std::optional<QString> findDropTarget(QPointF draggedCentre, bool draggingRoot, const QList<MapNode>& sheetNodes,
                                      const QSet<QString>& draggedIds, const QHash<QString, QPointF>& startPositions);

enum class CanvasShortcut { zoomIn, zoomOut, resetZoom, fitSheet, undo, redo, cut, copy, paste };

// The canvas action of a key press: Control (Command on macOS) held with Alt and the macOS Control
// key up; the keypad flag is ignored.
std::optional<CanvasShortcut> canvasShortcutFor(int key, Qt::KeyboardModifiers modifiers);

// What a key without modifiers does to the selected node: Tab and Insert add a child, F2 renames,
// Delete deletes the branch, Space collapses or expands it, the arrow keys move the selection. The
// keypad flag is ignored.
enum class CanvasNodeKey { addChild, rename, remove, toggleCollapsed, left, right, up, down };
std::optional<CanvasNodeKey> canvasNodeKeyFor(int key, Qt::KeyboardModifiers modifiers);
// Whether the key, pressed with nothing selected, selects the sheet's root (an arrow or Home
// without modifiers), so the keys can start without a click.
bool selectsRootWithoutSelection(int key, Qt::KeyboardModifiers modifiers);

// The node an arrow key (left, right, up or down) moves the selection to from `fromId`, among the
// nodes placed in `positions`: towards the node's parent, the parent; away from it, the child
// nearest in height; up or down, the nearest sibling above or below on the same side of the parent.
// From the root (or a node without a parent) left and right go to the child on that side nearest in
// height. Ties go to the earlier node; none where nothing lies that way.
std::optional<QString> nodeInDirection(const QString& fromId, CanvasNodeKey arrow, const QList<MapNode>& sheetNodes,
                                       const QHash<QString, QPointF>& positions);

// The zoom factor of a Ctrl+scroll of `dy` scene pixels (positive scrolls down): e^(-dy / 200).
double scrollZoomFactor(double dy);

enum class ZoomControlsMode { hidden, compact, full };
// Below 104 px of height no controls; below 201 px compact ones.
ZoomControlsMode zoomControlsMode(double availableHeight);

}  // namespace tarnwell
