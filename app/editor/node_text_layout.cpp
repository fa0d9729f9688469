#include "app/editor/node_text_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace tarnwell {

namespace {

constexpr QChar kBreakHere(0x200B);

// A word wider than the line would break at its last letter that fits ("Configuration&Deploymen" and
// "t:"): offer a break after each of its joining symbols first, where a reader expects one.
QString withBreaksAfterSymbols(const QString& text, const QFontMetricsF& metrics, double width) {
    static const QString joiners = QStringLiteral("&/\\_-.,:;+=|)]}");
    QString out;
    qsizetype wordStart = -1;
    const auto flushWord = [&](qsizetype end) {
        if (wordStart < 0) return;
        const QStringView word = QStringView(text).mid(wordStart, end - wordStart);
        const bool tooWide = metrics.horizontalAdvance(word.toString()) > width;
        for (qsizetype i = 0; i < word.size(); ++i) {
            out += word[i];
            if (tooWide && i + 1 < word.size() && joiners.contains(word[i]) && !joiners.contains(word[i + 1]))
                out += kBreakHere;
        }
        wordStart = -1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isSpace()) {
            flushWord(i);
            out += text[i];
        } else if (wordStart < 0) {
            wordStart = i;
        }
    }
    flushWord(text.size());
    return out;
}

}  // namespace

// In pixels, not points: a point size grows with the density of the device painted on, while
// measuring happens without one, so measured and painted text would disagree off 96 dpi.
QFont fontOfPixelSize(QFont font, double pixelSize) {
    font.setPixelSize(std::max(1, qRound(pixelSize)));
    return font;
}

TextBlock layoutTextBlock(const QString& text, const QFont& font, double maxWidth, std::optional<int> maxLines) {
    TextBlock block;
    block.font = font;
    const QFontMetricsF metrics(font);
    block.lineHeight = metrics.height();
    block.ascent = metrics.ascent();

    QString flowing = text;
    // Most titles hold no break: looking for one costs less than the replacements.
    if (std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c == u'\n' || c == u'\r'; })) {
        flowing.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
        flowing.replace(u'\n', QChar::LineSeparator);
        flowing.replace(u'\r', QChar::LineSeparator);
    }

    const double width = std::max(1.0, maxWidth);
    const bool breaksAdded = metrics.horizontalAdvance(flowing) > width;
    if (breaksAdded) flowing = withBreaksAfterSymbols(flowing, metrics, width);

    QTextLayout layout(flowing, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(false);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        const int start = line.textStart();
        const int length = line.textLength();
        const bool lastAllowed = maxLines && block.lines.size() + 1 == *maxLines;
        const bool moreFollows = start + length < flowing.size();
        if (lastAllowed && moreFollows) {
            QString rest = flowing.mid(start);
            rest.replace(QChar::LineSeparator, u' ');
            if (breaksAdded) rest.remove(kBreakHere);
            const QString cut = metrics.elidedText(rest, Qt::ElideRight, width);
            block.lines.append({cut, metrics.horizontalAdvance(cut)});
            break;
        }
        QString lineText = flowing.mid(start, length);
        if (lineText.endsWith(QChar::LineSeparator)) lineText.chop(1);
        if (breaksAdded) lineText.remove(kBreakHere);
        block.lines.append({lineText, std::min(width, line.naturalTextWidth())});
        if (lastAllowed) break;
    }
    layout.endLayout();

    double widest = 0;
    for (const TextBlock::Line& line : block.lines) widest = std::max(widest, line.width);
    block.size = QSizeF(widest, block.lines.size() * block.lineHeight);
    return block;
}

void TextBlock::paint(QPainter& painter, QPointF topLeft, Qt::Alignment alignment) const {
    painter.save();
    painter.setFont(font);
    double y = topLeft.y() + ascent;
    for (const Line& line : lines) {
        double x = topLeft.x();
        if (alignment & Qt::AlignHCenter)
            x += (size.width() - line.width) / 2;
        else if (alignment & Qt::AlignRight)
            x += size.width() - line.width;
        painter.drawText(QPointF(x, y), line.text);
        y += lineHeight;
    }
    painter.restore();
}

}  // namespace tarnwell
