#pragma once
// Wrapped, line-limited text as node boxes show it. The size measurer and the painters both use
// these blocks, so a measured title and a drawn title break, cut and end in an ellipsis alike.

#include <QFont>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <optional>

class QPainter;

namespace tarnwell {

// A font of the given size in canvas pixels (logical pixels, like every canvas length), rounded to
// a whole pixel, the finest size a font takes in pixels.
QFont fontOfPixelSize(QFont font, double pixelSize);

struct TextBlock {
    struct Line {
        QString text;
        double width = 0;
    };
    QFont font;
    QList<Line> lines;
    double lineHeight = 0;
    double ascent = 0;
    // The widest line and the height of all lines.
    QSizeF size;

    // Draws the lines from `topLeft`; each line is placed within the block's width by `alignment`
    // (Qt::AlignLeft, Qt::AlignHCenter or Qt::AlignRight).
    void paint(QPainter& painter, QPointF topLeft, Qt::Alignment alignment = Qt::AlignLeft) const;
};

// Lays `text` out left to right, wrapping at word boundaries within `maxWidth`; a word too wide for
// the line breaks after one of its joining symbols (& / _ - . : and the like), else anywhere. Line
// breaks in the text are kept. With `maxLines`, text beyond the last line
// is cut and the last line ends in an ellipsis.
TextBlock layoutTextBlock(const QString& text, const QFont& font, double maxWidth,
                          std::optional<int> maxLines = std::nullopt);

}  // namespace tarnwell
