/*
 * Maps icon ids to glyphs, labels and captions, and paints them as line drawings. An id is either
 * in the table of named icons, a priority made of a prefix and a number, or unknown; the last two
 * share the plain circle, and a priority gets its number drawn on top. Glyphs are paths on a fixed
 * grid, so painting only has to move and scale the painter. Both paint functions leave the
 * painter's state as they found it.
 */
#include "app/editor/node_icons.h"

#include "app/editor/node_text_layout.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include <array>
#include <cmath>

namespace tarnwell {

namespace {

// Plain character pointers let the table be a compile-time constant; QString values are made on
// use.
struct NamedIcon {
    const char* id;
    NodeIconGlyph glyph;
    const char* label;
};

// The order here is the order nodeIconIds offers. Ids are matched exactly, so renaming one makes
// nodes that carry the old id show the plain circle.
constexpr std::array kNamedIcons{
    NamedIcon{"checkmark", NodeIconGlyph::checkCircle, "Completed"},
    NamedIcon{"important", NodeIconGlyph::priorityHigh, "Important"},
    NamedIcon{"warning", NodeIconGlyph::warningTriangle, "Risk"},
    NamedIcon{"help", NodeIconGlyph::helpCircle, "Question"},
    NamedIcon{"idea", NodeIconGlyph::lightbulb, "Idea"},
    NamedIcon{"flag", NodeIconGlyph::flag, "Goal"},
    NamedIcon{"star", NodeIconGlyph::starOutline, "Favorite"},
    NamedIcon{"bookmark", NodeIconGlyph::bookmarkOutline, "Revisit"},
    NamedIcon{"link", NodeIconGlyph::chainLink, "Related"},
    NamedIcon{"coffee", NodeIconGlyph::coffeeCup, "Paused"},
    NamedIcon{"thumbs_up", NodeIconGlyph::thumbUp, "Agree"},
    NamedIcon{"thumbs_down", NodeIconGlyph::thumbDown, "Disagree"},
    NamedIcon{"stop", NodeIconGlyph::blockedCircle, "Blocked"},
};

// Shared by the id list, the caption and the painting, which all take whatever follows it as the
// number.
const QString kPriorityPrefix = QStringLiteral("priority_");

// Null for priorities and unknown ids. A result points into the static table and never expires.
const NamedIcon* findNamed(const QString& id) {
    for (const NamedIcon& icon : kNamedIcons)
        if (id == QLatin1String(icon.id)) return &icon;
    return nullptr;
}

// Limits the capital in nodeIconLabel to ASCII: an id starting with "é" keeps its small letter.
bool isAsciiWordChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Glyphs are drawn on a 24 × 24 grid with a 2-unit pen, then scaled to the box.
QPainterPath glyphPath(NodeIconGlyph glyph) {
    QPainterPath p;
    switch (glyph) {
        case NodeIconGlyph::checkCircle:
            p.addEllipse(QPointF(12, 12), 10, 10);
            p.moveTo(7, 12.5);
            p.lineTo(10.5, 16);
            p.lineTo(17, 8.5);
            break;
        case NodeIconGlyph::priorityHigh:
            p.moveTo(12, 3);
            p.lineTo(12, 15);
            p.addEllipse(QPointF(12, 20), 1.2, 1.2);
            break;
        case NodeIconGlyph::warningTriangle:
            p.moveTo(12, 2.5);
            p.lineTo(22, 20.5);
            p.lineTo(2, 20.5);
            p.closeSubpath();
            p.moveTo(12, 9);
            p.lineTo(12, 14);
            // The radius of 0.8 is below half the pen's width, so the outline closes into a solid
            // dot although no brush is set.
            p.addEllipse(QPointF(12, 17.2), 0.8, 0.8);
            break;
        case NodeIconGlyph::helpCircle:
            p.addEllipse(QPointF(12, 12), 10, 10);
            p.moveTo(9, 9.5);
            // The hook's top lies at y 6.5, since a cubic reaches only three quarters of the way
            // to its control points; the next curve leads down to the stem's end at 12, 14.5.
            p.cubicTo(9, 5.5, 15, 5.5, 15, 9.5);
            p.cubicTo(15, 11.5, 12, 12, 12, 14.5);
            p.addEllipse(QPointF(12, 17.5), 0.8, 0.8);
            break;
        case NodeIconGlyph::lightbulb:
            p.moveTo(9, 17);
            p.lineTo(9, 14.5);
            p.cubicTo(3, 11, 6, 2, 12, 2);
            p.cubicTo(18, 2, 21, 11, 15, 14.5);
            p.lineTo(15, 17);
            p.closeSubpath();
            p.moveTo(9.5, 20.5);
            p.lineTo(14.5, 20.5);
            break;
        case NodeIconGlyph::flag:
            p.moveTo(5, 22);
            p.lineTo(5, 3);
            p.lineTo(19, 3);
            p.lineTo(16, 7.5);
            p.lineTo(19, 12);
            // Ends on the pole, which already draws the left edge, so the path needs no closing.
            p.lineTo(5, 12);
            break;
        case NodeIconGlyph::starOutline: {
            QPolygonF star;
            for (int i = 0; i < 10; ++i) {
                const double radius = (i % 2 == 0) ? 10 : 4.2;
                // Steps of 36 degrees from straight up, with long and short radii in turn: point 0
                // is the tip at 12, 2.8 and point 5 the notch at 12, 17.
                const double angle = -M_PI / 2 + i * M_PI / 5;
                // The centre is at 12.8 because the lower tips reach down only 8.1 units; the star
                // then spans about 2.8 to 20.9 and sits in the middle of the grid.
                star << QPointF(12 + radius * std::cos(angle), 12.8 + radius * std::sin(angle));
            }
            p.addPolygon(star);
            // addPolygon leaves the outline open; this draws the edge from the last point to the
            // first.
            p.closeSubpath();
            break;
        }
        case NodeIconGlyph::bookmarkOutline:
            p.moveTo(6, 3);
            p.lineTo(18, 3);
            p.lineTo(18, 21);
            p.lineTo(12, 16.5);
            p.lineTo(6, 21);
            p.closeSubpath();
            break;
        case NodeIconGlyph::chainLink:
            // The two links overlap by 3 units, from x 10.5 to 13.5.
            p.addRoundedRect(QRectF(1.5, 8, 12, 8), 4, 4);
            p.addRoundedRect(QRectF(10.5, 8, 12, 8), 4, 4);
            break;
        case NodeIconGlyph::coffeeCup:
            p.moveTo(4, 9);
            p.lineTo(16, 9);
            p.lineTo(16, 16);
            p.cubicTo(16, 19, 14, 20, 12, 20);
            p.lineTo(8, 20);
            p.cubicTo(6, 20, 4, 19, 4, 16);
            p.closeSubpath();
            p.moveTo(16, 10.5);
            // The handle starts and ends on the cup's right edge at x 16 and bulges to 19.75.
            p.cubicTo(21, 10.5, 21, 16, 16, 16);
            p.moveTo(8, 3);
            p.lineTo(8, 6);
            p.moveTo(12, 3);
            p.lineTo(12, 6);
            break;
        case NodeIconGlyph::thumbUp:
        case NodeIconGlyph::thumbDown:
            p.addRect(QRectF(2, 10, 4, 11));
            p.moveTo(8, 10);
            p.lineTo(12, 2.5);
            p.cubicTo(14, 2.5, 14.5, 4, 13.8, 6);
            p.lineTo(13, 9);
            p.lineTo(20, 9);
            p.cubicTo(21.5, 9, 22, 10.5, 21.5, 12);
            p.lineTo(19, 20);
            p.cubicTo(18.5, 21, 18, 21, 17, 21);
            p.lineTo(8, 21);
            p.closeSubpath();
            // Mirrors top to bottom with y becoming 24 - y, so the part at 10 to 21 moves to 3 to
            // 14; x is unchanged.
            if (glyph == NodeIconGlyph::thumbDown) p = QTransform(1, 0, 0, -1, 0, 24).map(p);
            break;
        case NodeIconGlyph::blockedCircle:
            p.addEllipse(QPointF(12, 12), 10, 10);
            // The ends lie 9.9 units from the centre, just about on the circle.
            p.moveTo(5, 5);
            p.lineTo(19, 19);
            break;
        case NodeIconGlyph::circleOutline:
            p.addEllipse(QPointF(12, 12), 10, 10);
            break;
    }
    return p;
}

}  // namespace

const QStringList& nodeIconIds() {
    // Built on the first call and shared afterwards: the 13 named ids, then priority_1 to
    // priority_9.
    static const QStringList ids = [] {
        QStringList list;
        for (const NamedIcon& icon : kNamedIcons) list << QString::fromLatin1(icon.id);
        for (int n = 1; n <= 9; ++n) list << kPriorityPrefix + QString::number(n);
        return list;
    }();
    return ids;
}

NodeIconGlyph nodeIconGlyph(const QString& id) {
    const NamedIcon* named = findNamed(id);
    return named ? named->glyph : NodeIconGlyph::circleOutline;
}

QString nodeIconLabel(const QString& id) {
    if (const NamedIcon* named = findNamed(id)) return QString::fromLatin1(named->label);
    // Derives a label for ids outside the table: "priority_3" becomes "Priority 3". The empty id
    // stays empty, and is tested before front() is called.
    QString label = id;
    label.replace(u'_', u' ');
    if (!label.isEmpty() && isAsciiWordChar(label.front())) label[0] = label.front().toUpper();
    return label;
}

QString nodeIconCaption(const QString& id) {
    // "priority_3" becomes "P3". Other ids use the first word of their label; the labels in the
    // table are single words and so appear whole.
    if (id.startsWith(kPriorityPrefix)) return QStringLiteral("P") + id.mid(kPriorityPrefix.size());
    return nodeIconLabel(id).section(u' ', 0, 0);
}

void paintNodeIconGlyph(QPainter& painter, NodeIconGlyph glyph, const QRectF& box, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Moving comes before scaling, so the offset stays in the caller's units and the grid's origin
    // lands on the box's corner.
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(colour, 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(glyphPath(glyph));
    painter.restore();
}

void paintNodeIcon(QPainter& painter, const QString& id, const QRectF& box, const QColor& colour) {
    // Tested before any table lookup, so a priority needs no entry in the table.
    if (!id.startsWith(kPriorityPrefix)) {
        paintNodeIconGlyph(painter, nodeIconGlyph(id), box, colour);
        return;
    }
    paintNodeIconGlyph(painter, NodeIconGlyph::circleOutline, box, colour);
    painter.save();
    // Cuts off a number too wide for the box; restore() brings the caller's clip back.
    painter.setClipRect(box);
    // The digits are asked for at half the box's height, 12 px in a 24 px box, from the caller's
    // font, which the circle's painting left as it was.
    QFont digits = fontOfPixelSize(painter.font(), box.height() / 2);
    digits.setWeight(QFont::Bold);
    painter.setFont(digits);
    painter.setPen(colour);
    painter.drawText(box, Qt::AlignCenter, id.mid(kPriorityPrefix.size()));
    painter.restore();
}

}  // namespace tarnwell
