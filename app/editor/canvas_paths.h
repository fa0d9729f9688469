#pragma once
// Paths and colours shared by the canvas painters: the curve of a link, dashing of any path, and
// colour texts read for painting.

#include "app/model/model_enums.h"

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPolygonF>
#include <QPointF>
#include <QString>

#include <optional>
#include <utility>

namespace tarnwell {

// A cubic curve from `from` to `to` that leaves and enters horizontally.
QPainterPath linkPath(QPointF from, QPointF to);
// The parts of that curve that pass through area, flattened to within tolerance (scene units).
// Qt flattens a whole curve before clipping, which costs as much as the curve is long on screen.
QList<QPolygonF> linkPolylinesWithin(QPointF from, QPointF to, const QRectF& area, double tolerance);
// Where that curve is at height y, which lies between the heights of its ends.
double linkXAtY(QPointF from, QPointF to, double y);

// The on and off lengths of a dash pattern in px; solid has none.
std::optional<std::pair<double, double>> dashLengths(DashPattern pattern);

// The path cut into dashes: every contour starts with a dash at its beginning and the last piece is
// cut at its end. Solid gives the path itself.
QPainterPath dashPath(const QPainterPath& path, DashPattern pattern);

// A colour text ("#" ignored; six hex digits opaque, eight alpha first), or nothing. Blanks around
// the text make it no colour, so the style panel shows a stored text the canvas would not paint as is.
std::optional<QColor> parseHexColor(const std::optional<QString>& text);
// The same after trimming: the canvas paints colours of imported files that carry blanks.
std::optional<QColor> colorFromHex(const std::optional<QString>& text);

}  // namespace tarnwell
