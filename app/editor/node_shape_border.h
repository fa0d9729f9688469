#pragma once
// The outlines of node boxes: a node shape's border, the rounded-rectangle border of box-shaped
// bodies, and a dashed border around either.

#include "app/model/model_enums.h"

#include <QColor>
#include <QPainterPath>
#include <QRectF>

#include <variant>

class QPainter;

namespace tarnwell {

struct BorderSide {
    QColor colour = Qt::black;
    double width = 1;
    // A side with no style draws nothing.
    bool none = false;

    bool paints() const { return !none && width > 0; }
    BorderSide scaled(double t) const;
};

struct NodeShapeBorder {
    NodeShape shape = NodeShape::fork;
    BorderSide side;

    QPainterPath outerPath(const QRectF& rect) const;
    QPainterPath innerPath(const QRectF& rect) const;
    void paint(QPainter& painter, const QRectF& rect) const;
    NodeShapeBorder scaled(double t) const;
};

struct RoundedRectBorder {
    double radius = 0;
    BorderSide side;

    QPainterPath outerPath(const QRectF& rect) const;
    QPainterPath innerPath(const QRectF& rect) const;
    void paint(QPainter& painter, const QRectF& rect) const;
    RoundedRectBorder scaled(double t) const;
};

// The outline of `inner` drawn with its own side as dashes of `pattern`.
struct DashedShapeBorder {
    std::variant<NodeShapeBorder, RoundedRectBorder> inner;
    BorderSide side;
    DashPattern pattern = DashPattern::dashed;

    QPainterPath outerPath(const QRectF& rect) const;
    QPainterPath innerPath(const QRectF& rect) const;
    void paint(QPainter& painter, const QRectF& rect) const;
    DashedShapeBorder scaled(double t) const;
};

}  // namespace tarnwell
