/*
 * Computes the outlines of node borders and strokes them inside the node's rectangle. Each border
 * kind gives an outer path at the rectangle and an inner path one border width in, and strokes a
 * path halfway between. The dashed kind borrows its outline from the border it wraps.
 */
#include "app/editor/node_shape_border.h"

#include "app/editor/canvas_paths.h"
#include "app/editor/node_shape_geometry.h"

#include <QPainter>

#include <algorithm>

namespace tarnwell {

namespace {

QRectF shrunk(const QRectF& rect, double by) { return rect.adjusted(by, by, -by, -by); }

// Leaves the inside unfilled and restores the painter's state for the caller.
void strokeOutline(QPainter& painter, const QPainterPath& path, const BorderSide& side) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(side.colour, side.width);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

}  // namespace

// A factor of 0.5 turns width 2 into 1. Zero or less gives width 0 and marks the side as none, and
// a side already none stays so.
BorderSide BorderSide::scaled(double t) const {
    BorderSide side = *this;
    side.width = std::max(0.0, width * t);
    side.none = none || t <= 0;
    return side;
}

QPainterPath NodeShapeBorder::outerPath(const QRectF& rect) const {
    return nodeShapePath(shape, rect.size()).translated(rect.topLeft());
}

QPainterPath NodeShapeBorder::innerPath(const QRectF& rect) const { return outerPath(shrunk(rect, side.width)); }

void NodeShapeBorder::paint(QPainter& painter, const QRectF& rect) const {
    if (!side.paints()) return;
    // A pen is centred on its path, so a width of 4 needs the path 2 inside for the stroke to
    // cover exactly the outer 4.
    strokeOutline(painter, outerPath(shrunk(rect, side.width / 2)), side);
}

NodeShapeBorder NodeShapeBorder::scaled(double t) const { return {shape, side.scaled(t)}; }

QPainterPath RoundedRectBorder::outerPath(const QRectF& rect) const {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath RoundedRectBorder::innerPath(const QRectF& rect) const {
    QPainterPath path;
    // The radius shrinks with the inset to keep the curves parallel: radius 8 and width 2 give 6,
    // while width 10 gives 0.
    const double r = std::max(0.0, radius - side.width);
    path.addRoundedRect(shrunk(rect, side.width), r, r);
    return path;
}

void RoundedRectBorder::paint(QPainter& painter, const QRectF& rect) const {
    if (!side.paints()) return;
    QPainterPath path;
    const double r = std::max(0.0, radius - side.width / 2);
    path.addRoundedRect(shrunk(rect, side.width / 2), r, r);
    strokeOutline(painter, path, side);
}

RoundedRectBorder RoundedRectBorder::scaled(double t) const { return {radius * t, side.scaled(t)}; }

QPainterPath DashedShapeBorder::outerPath(const QRectF& rect) const {
    return std::visit([&](const auto& border) { return border.outerPath(rect); }, inner);
}

QPainterPath DashedShapeBorder::innerPath(const QRectF& rect) const { return outerPath(shrunk(rect, side.width)); }

// Uses this border's own side; the wrapped border supplies only the outline and is not painted
// itself.
void DashedShapeBorder::paint(QPainter& painter, const QRectF& rect) const {
    if (!side.paints()) return;
    strokeOutline(painter, dashPath(outerPath(shrunk(rect, side.width / 2)), pattern), side);
}

DashedShapeBorder DashedShapeBorder::scaled(double t) const {
    // std::visit needs one return type for all alternatives, so each scaled border is converted
    // back to the variant. The dash pattern is not scaled.
    return {std::visit([&](const auto& border) -> decltype(inner) { return border.scaled(t); }, inner), side.scaled(t),
            pattern};
}

}  // namespace tarnwell
