#pragma once
// What the canvas draws around a node that carries analysis marks: a dashed frame and, on its
// top-left corner, a badge with the first mark's sign, which opens the marks when tapped. Both lie
// outside the card, so a marked node is measured and laid out like any other.

#include "app/editor/analysis_marks.h"
#include "app/editor/node_card_painter.h"

#include <QRectF>

class QPainter;

namespace tarnwell {

QColor analysisMarkColour(AnalysisMarkKind kind, const CanvasPalette& palette);

// The kind's sign inside `box`: a clock struck through, an exclamation mark in a circle, three dots.
void paintAnalysisMarkSign(QPainter& painter, AnalysisMarkKind kind, const QRectF& box, const QColor& colour);

// The badge of a card drawn in `card`.
QRectF analysisMarkBadgeRect(const QRectF& card);

// The frame and badge of a card whose first mark is of `kind`. Where the badge would be a few
// pixels on screen (`screenScale`, the view's scale) it is only a spot of the mark's colour.
void paintAnalysisMarkFrame(QPainter& painter, const QRectF& card, AnalysisMarkKind kind, const CanvasPalette& palette,
                            double screenScale = 1);

// The badge's tooltip: the marks' titles, one per line.
QString analysisMarksTooltip(const QList<AnalysisMarkInfo>& marks);

}  // namespace tarnwell
