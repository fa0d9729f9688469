/*
 * Turns a node shape into numbers and outlines: how much larger the box must be than its content,
 * and which path fills that box. Both sizing directions read one factor table, while the outlines
 * use constants of their own, so a changed factor must be matched in the path. Box sizing runs the
 * caller's layout once or twice, then wraps the shape around the result.
 */
#include "app/editor/node_shape_geometry.h"

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

struct ShapeFactors {
    // Multiplies the content's height as well as its width: 100 x 20 in a diamond (2.04) needs 204
    // x 40.8.
    double widthScale = 1;
    // Outer width added per unit of content height, covering both sloped ends: a parallelogram's
    // ends take 0.3 each, within its 0.62.
    double slant = 0;
    double extraHeight = 0;
};

ShapeFactors factorsOf(NodeShape shape) {
    switch (shape) {
        case NodeShape::oval:
            return {1.43, 0, 0};
        case NodeShape::diamond:
            return {2.04, 0, 0};
        case NodeShape::parallelogram:
            return {1, 0.62, 0};
        case NodeShape::hexagon:
            return {1, 1.02, 0};
        case NodeShape::callout:
            return {1, 0, 8};
        case NodeShape::fork:
        case NodeShape::bubble:
        case NodeShape::roundRect:
            break;
    }
    return {};
}

QPainterPath polygonPath(std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    path.closeSubpath();
    return path;
}

}  // namespace

double shapeContentWidth(NodeShape shape, double outerWidth, double contentHeight) {
    const ShapeFactors f = factorsOf(shape);
    // Solves shapeOuterSize's width formula for the content width.
    return std::max(1.0, (outerWidth - contentHeight * f.slant) / f.widthScale);
}

QSizeF shapeOuterSize(NodeShape shape, QSizeF contentSize) {
    const ShapeFactors f = factorsOf(shape);
    return {contentSize.width() * f.widthScale + f.slant * contentSize.height(),
            contentSize.height() * f.widthScale + f.extraHeight};
}

double shapeTailHeight(NodeShape shape) { return factorsOf(shape).extraHeight; }

QPainterPath nodeShapePath(NodeShape shape, QSizeF size) {
    const double w = size.width();
    const double h = size.height();
    QPainterPath path;
    switch (shape) {
        case NodeShape::fork:
        case NodeShape::bubble:
        case NodeShape::roundRect:
            path.addRect(0, 0, w, h);
            return path;
        case NodeShape::oval:
            path.addEllipse(0, 0, w, h);
            return path;
        case NodeShape::diamond:
            return polygonPath({{w / 2, 0}, {w, h / 2}, {w / 2, h}, {0, h / 2}});
        case NodeShape::parallelogram: {
            const double s = std::min(0.3 * h, w / 3);
            return polygonPath({{s, 0}, {w, 0}, {w - s, h}, {0, h}});
        }
        case NodeShape::hexagon: {
            // The cap at a third of the width keeps the top edge from vanishing in tall, narrow
            // boxes: 60 x 100 gives 20, not 50.
            const double s = std::min(h / 2, w / 3);
            return polygonPath({{0, h / 2}, {s, 0}, {w - s, 0}, {w, h / 2}, {w - s, h}, {s, h}});
        }
        case NodeShape::callout: {
            QPainterPath body;
            body.addRoundedRect(0, 0, w, h - 8, 8, 8);
            // The tail starts 1 above the body's bottom edge, so the two overlap and unite into
            // one outline.
            return body.united(polygonPath({{14, h - 9}, {10, h}, {28, h - 9}}));
        }
    }
    return path;
}

QSizeF shapedBoxOuterSize(NodeShape shape, double maxOuterWidth,
                          const std::function<QSizeF(double maxContentWidth)>& layoutContent) {
    const double firstLimit = shapeContentWidth(shape, maxOuterWidth, 0);
    QSizeF content = layoutContent(std::isfinite(firstLimit) ? firstLimit : INFINITY);
    if (std::isfinite(maxOuterWidth)) {
        // A hexagon limited to 200 with content 190 x 40 leaves 200 - 40.8 = 159.2, so the content
        // is laid out again. The last layout is the one sized, which lets a callback keep its
        // latest result.
        const double narrower = shapeContentWidth(shape, maxOuterWidth, content.height());
        if (narrower < content.width()) content = layoutContent(narrower);
    }
    return shapeOuterSize(shape, content);
}

QPointF shapedContentOffset(NodeShape shape, QSizeF boxSize, QSizeF contentSize) {
    return {(boxSize.width() - contentSize.width()) / 2,
            (boxSize.height() - shapeTailHeight(shape) - contentSize.height()) / 2};
}

}  // namespace tarnwell
