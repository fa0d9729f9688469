#pragma once
// Frames drawn around a node box: the dashed frame of a node with analysis marks, and the ring that
// shows a node's cloud. Both draw outside the box they are given.

#include <QColor>
#include <QSizeF>

class QPainter;

namespace tarnwell {

struct MarkOutlinePainter {
    QColor colour;

    void paint(QPainter& painter, QSizeF size) const;
    bool shouldRepaint(const MarkOutlinePainter& previous) const { return colour != previous.colour; }
};

struct HighlightRingPainter {
    QColor colour;

    void paint(QPainter& painter, QSizeF size) const;
    bool shouldRepaint(const HighlightRingPainter& previous) const { return colour != previous.colour; }
};

}  // namespace tarnwell
