#pragma once
// Wrapped, line-limited text as node boxes show it. The size measurer and the painters both use
// these blocks, so a measured title and a drawn title break, cut and end in an ellipsis alike.

#include <QFont>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <memory>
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
    // A default-made block takes the application's font, a look-up behind a lock that threads
    // measuring at once contend for: a measured block is made with its font.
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

// A font with what laying text out in it has learnt: its metrics and the widths of the words laid
// out in it, so that a text of words met before breaks into lines without being shaped again
// (shaping costs more than the rest of a node's measuring). Used on one thread at a time, as a font
// resolves its typeface for the thread that uses it; the words it keeps are bounded.
class TextFont {
public:
    explicit TextFont(QFont font);
    ~TextFont();
    TextFont(const TextFont&) = delete;
    TextFont& operator=(const TextFont&) = delete;

    const QFont& font() const { return font_; }
    // Whether texts of plain words break by the widths of their words in this font: the widths of
    // words measured alone add up to the width of a text of them (learnt when first asked).
    bool breaksByWords();

private:
    friend TextBlock layoutTextBlock(const QString& text, TextFont& font, double maxWidth,
                                     std::optional<int> maxLines);
    struct Learnt;
    QFont font_;
    std::unique_ptr<Learnt> learnt_;
};

// Lays `text` out left to right, wrapping at word boundaries within `maxWidth`; a word too wide for
// the line breaks after one of its joining symbols (& / _ - . : and the like), else anywhere. Line
// breaks in the text are kept. With `maxLines`, text beyond the last line
// is cut and the last line ends in an ellipsis.
// A text of plain words (letters, digits and the punctuation no line breaks at) whose words all fit
// the line is broken by the widths of its words; any other goes through QTextLayout. Both give the
// same lines and widths.
TextBlock layoutTextBlock(const QString& text, TextFont& font, double maxWidth,
                          std::optional<int> maxLines = std::nullopt);

// The same block by QTextLayout alone, for a text laid out once, where no word would be met again.
TextBlock layoutTextBlock(const QString& text, const QFont& font, double maxWidth,
                          std::optional<int> maxLines = std::nullopt);

}  // namespace tarnwell
