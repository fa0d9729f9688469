#pragma once
// The geometry of node shapes, shared by the size measurer, the shaped node body and the outline
// painters, so that a measured box and a drawn box always agree.

#include "app/model/model_enums.h"

#include <QPainterPath>
#include <QSizeF>

#include <functional>

namespace tarnwell {

// The widest content that fits a shape of the given outer width once the content height is known
// (slanted shapes lose width as they grow taller); at least 1.
double shapeContentWidth(NodeShape shape, double outerWidth, double contentHeight);

// The outer size of a shape around content of the given size.
QSizeF shapeOuterSize(NodeShape shape, QSizeF contentSize);

// The closed outline of a shape of the given size, with its origin at the box's top left corner.
QPainterPath nodeShapePath(NodeShape shape, QSizeF size);

// The height of a callout's tail below its body; 0 for the other shapes.
double shapeTailHeight(NodeShape shape);

// The outer size of a shaped box whose content is laid out by `layoutContent` (maximum content
// width → content size) within the maximum outer width: the content gets the width the shape
// allows at height 0, and is laid out once more, narrower, when its height makes a slanted shape
// lose width.
QSizeF shapedBoxOuterSize(NodeShape shape, double maxOuterWidth,
                          const std::function<QSizeF(double maxContentWidth)>& layoutContent);

// Where content of the given size sits inside a shaped box: centred horizontally, and vertically
// within the box less a callout's tail.
QPointF shapedContentOffset(NodeShape shape, QSizeF boxSize, QSizeF contentSize);

}  // namespace tarnwell
