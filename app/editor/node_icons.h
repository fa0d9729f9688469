#pragma once
// The node icon vocabulary: the ids the editor knows, their glyphs and labels, and how an icon is
// drawn in a node box. Any other id stays on its node and is drawn with the empty circle.

#include <QColor>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace tarnwell {

enum class NodeIconGlyph {
    checkCircle,
    priorityHigh,
    warningTriangle,
    helpCircle,
    lightbulb,
    flag,
    starOutline,
    bookmarkOutline,
    chainLink,
    coffeeCup,
    thumbUp,
    thumbDown,
    blockedCircle,
    circleOutline,
};

// Every id in the order the icon picker offers them: the named icons, then priority_1 … priority_9.
const QStringList& nodeIconIds();

// Ids are compared exactly; anything but the named ids gets the empty circle.
NodeIconGlyph nodeIconGlyph(const QString& id);

// The label of a named id; otherwise the id with "_" turned into blanks and its first letter or
// digit upper-cased ("my_icon" → "My icon").
QString nodeIconLabel(const QString& id);

// The short caption under a picker tile: "P" and the number of a priority id, else the label's first
// word ("thumbs_up" → "Agree", "priority_3" → "P3").
QString nodeIconCaption(const QString& id);

// Draws a glyph into the square `box` in the given colour.
void paintNodeIconGlyph(QPainter& painter, NodeIconGlyph glyph, const QRectF& box, const QColor& colour);

// Draws a node's icon into the square `box`: "priority_<n>" shows <n> inside a circle, any other id
// its glyph.
void paintNodeIcon(QPainter& painter, const QString& id, const QRectF& box, const QColor& colour);

}  // namespace tarnwell
