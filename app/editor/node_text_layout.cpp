#include "app/editor/node_text_layout.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnwell {

namespace {

constexpr QChar kBreakHere(0x200B);

// A map's titles use a few thousand words; the bound keeps endless unique words from piling up.
constexpr qsizetype kWordLimit = 4096;

// Lengths in QTextLayout's units (1/64 px), added and compared as it adds and compares them.
using Fixed = int;
// Truncated, as QTextLayout takes a length.
Fixed toFixed(double pixels) { return static_cast<Fixed>(pixels * 64); }
double toPixels(Fixed length) { return length / 64.0; }

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Punctuation that ends a word or joins two: the line breaker offers no break before it even after
// a blank, and offers one between it and a digit.
bool isJoiningPunctuation(QChar c) { return c == u'.' || c == u',' || c == u':' || c == u';'; }

// Characters between which the line breaker finds no break opportunity, so that a text of them
// breaks only at its blanks: letters (with those of Latin-1), digits and the punctuation of plain
// words. Hyphens, slashes, brackets, ! ? | and the signs of amounts each offer a break after or
// before them.
bool isWordCharacter(QChar c) {
    static constexpr auto ascii = [] {
        std::array<bool, 128> table{};
        for (char c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
        for (char c = '0'; c <= '9'; ++c) table[c] = true;
        for (char c : std::string_view("'\"#&*<=>@^_`~.,:;")) table[c] = true;
        return table;
    }();
    const char16_t u = c.unicode();
    if (u < 128) return ascii[u];
    return u >= 0xC0 && u <= 0xFF && u != 0xD7 && u != 0xF7;
}

// Whether the line breaker would break `text` only at its blanks and line breaks. Joining
// punctuation is taken only within or at the end of a word and not before a digit.
bool breaksOnlyAtBlanks(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u' ' || c == u'\n' || c == u'\r') continue;
        if (!isWordCharacter(c)) return false;
        if (isJoiningPunctuation(c)) {
            if (i == 0 || !isWordCharacter(text[i - 1])) return false;
            if (i + 1 < text.size() && isDigit(text[i + 1])) return false;
        }
    }
    return true;
}

// The text with its line breaks of every kind as the line separator QTextLayout breaks at.
QString flowingText(const QString& text) {
    QString flowing = text;
    // Most titles hold no break: looking for one costs less than the replacements.
    if (std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c == u'\n' || c == u'\r'; })) {
        flowing.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
        flowing.replace(u'\n', QChar::LineSeparator);
        flowing.replace(u'\r', QChar::LineSeparator);
    }
    return flowing;
}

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

// Turns the lines a line breaker found in `flowing` into the block's, cutting the text at the last
// line allowed.
class BlockLines {
public:
    BlockLines(TextBlock& block, const QString& flowing, const QFontMetricsF& metrics, double width,
               std::optional<int> maxLines, bool breaksAdded)
        : block_(block),
          flowing_(flowing),
          metrics_(metrics),
          width_(width),
          maxLines_(maxLines),
          breaksAdded_(breaksAdded) {}

    // Whether the line of `length` characters from `start` is the last allowed, cut before the text
    // ends.
    bool cutsAfter(qsizetype start, qsizetype length) const {
        return maxLines_ && block_.lines.size() + 1 == *maxLines_ && start + length < flowing_.size();
    }

    // The line of `length` characters from `start`, up to and with its trailing blanks and line
    // separator; false once the block holds its last line. A cut line is elided from the text up to
    // `restEnd`, when one is given, else up to the text's end.
    bool take(qsizetype start, qsizetype length, double naturalWidth, qsizetype restEnd = -1) {
        const bool lastAllowed = maxLines_ && block_.lines.size() + 1 == *maxLines_;
        if (cutsAfter(start, length)) {
            QString rest = flowing_.mid(start, restEnd < 0 ? -1 : restEnd - start);
            rest.replace(QChar::LineSeparator, u' ');
            if (breaksAdded_) rest.remove(kBreakHere);
            const QString cut = metrics_.elidedText(rest, Qt::ElideRight, width_);
            block_.lines.append({cut, metrics_.horizontalAdvance(cut)});
            return false;
        }
        QString lineText = flowing_.mid(start, length);
        if (lineText.endsWith(QChar::LineSeparator)) lineText.chop(1);
        if (breaksAdded_) lineText.remove(kBreakHere);
        block_.lines.append({lineText, std::min(width_, naturalWidth)});
        return !lastAllowed;
    }

private:
    TextBlock& block_;
    const QString& flowing_;
    const QFontMetricsF& metrics_;
    double width_;
    std::optional<int> maxLines_;
    bool breaksAdded_;
};

void layOutWithQt(TextBlock& block, const QString& text, const QFontMetricsF& metrics, double width,
                  std::optional<int> maxLines) {
    QString flowing = text;
    const bool breaksAdded = metrics.horizontalAdvance(flowing) > width;
    if (breaksAdded) flowing = withBreaksAfterSymbols(flowing, metrics, width);

    BlockLines lines(block, flowing, metrics, width, maxLines, breaksAdded);
    QTextLayout layout(flowing, block.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(false);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (!lines.take(line.textStart(), line.textLength(), line.naturalTextWidth())) break;
    }
    layout.endLayout();
}

void finish(TextBlock& block) {
    double widest = 0;
    for (const TextBlock::Line& line : block.lines) widest = std::max(widest, line.width);
    block.size = QSizeF(widest, block.lines.size() * block.lineHeight);
}

// One line laid out by QTextLayout, as wide as it needs.
struct LaidOutLine {
    explicit LaidOutLine(const QString& text, const QFont& font) : layout(text, font) {
        layout.setCacheEnabled(false);
        layout.beginLayout();
        line = layout.createLine();
        line.setLineWidth(1e6);
        layout.endLayout();
    }
    QTextLayout layout;
    QTextLine line;
};

}  // namespace

// How QTextLayout measures a word: its advance, and how far its last glyph reaches past that
// (QTextLayout adds this to a line its word ends, and to the width a word must fit in when the word
// comes near the line's end).
struct WordWidth {
    Fixed advance = 0;
    Fixed overhang = 0;
};

struct TextFont::Learnt {
    explicit Learnt(const QFont& font)
        : metrics(font),
          lineHeight(metrics.height()),
          ascent(metrics.ascent()),
          space(toFixed(metrics.horizontalAdvance(u' '))),
          nearEnd(-std::min(0, toFixed(metrics.minRightBearing()))) {}

    QFontMetricsF metrics;
    // Kept: the metrics look the typeface up on every question.
    double lineHeight;
    double ascent;
    Fixed space;
    // QTextLayout looks at a word's overhang only when the word ends this near the line's end.
    Fixed nearEnd;
    // Whether the widths of words measured alone add up to the width of a text of them: the font
    // neither kerns a word character with a blank beside it nor changes its glyph there; unknown
    // until a text first needs it.
    std::optional<bool> wordsAddUp;
    // The digits' widths, when the font shapes a number as its digits side by side (as fonts do):
    // a number needs no shaping then, and most are met once.
    std::optional<std::array<WordWidth, 10>> digits;
    QHash<QString, WordWidth> words;

    void learnHowWordsAddUp(const QFont& font) {
        // Every word character between blanks, and a run of blanks: each must take its own advance.
        QString probe = QStringLiteral("  ");
        for (char16_t c = 0; c < 0x100; ++c) {
            if (!isWordCharacter(QChar(c))) continue;
            probe += QChar(c);
            probe += u' ';
        }
        probe += u'a';
        wordsAddUp = takesPlainAdvances(LaidOutLine(probe, font).line, probe);

        // Every pair of digits: none may change the glyphs or advances of the other.
        QString number;
        for (char a = '0'; a <= '9'; ++a)
            for (char b = '0'; b <= '9'; ++b) {
                number += QLatin1Char(a);
                number += QLatin1Char(b);
            }
        const LaidOutLine digitsLine(number, font);
        const QList<QGlyphRun> runs = digitsLine.layout.glyphRuns();
        if (runs.size() == 1 && runs[0].glyphIndexes() == runs[0].rawFont().glyphIndexesForString(number) &&
            takesPlainAdvances(digitsLine.line, number)) {
            std::array<WordWidth, 10> widths;
            for (int d = 0; d < 10; ++d) {
                const QChar digit(u'0' + d);
                widths[d] = {toFixed(metrics.horizontalAdvance(digit)),
                             -std::min(0, toFixed(metrics.rightBearing(digit)))};
            }
            digits = widths;
        }
    }

    // Whether each character of the laid-out `text` advances as far as it does alone.
    bool takesPlainAdvances(const QTextLine& line, const QString& text) const {
        Fixed x = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const Fixed next = toFixed(line.cursorToX(int(i + 1)));
            if (next - x != toFixed(metrics.horizontalAdvance(text[i]))) return false;
            x = next;
        }
        return true;
    }

    WordWidth word(QStringView text, const QFont& font) {
        if (digits && std::all_of(text.begin(), text.end(), isDigit)) {
            WordWidth number;
            for (QChar c : text) number.advance += (*digits)[c.unicode() - u'0'].advance;
            number.overhang = (*digits)[text.back().unicode() - u'0'].overhang;
            return number;
        }
        // Looked up without copying the characters.
        const auto known = words.constFind(QString::fromRawData(text.data(), text.size()));
        if (known != words.constEnd()) return *known;
        const QString key = text.toString();
        const LaidOutLine laidOut(key, font);
        const Fixed advance = toFixed(laidOut.line.horizontalAdvance());
        const WordWidth width{advance, toFixed(laidOut.line.naturalTextWidth()) - advance};
        if (words.size() >= kWordLimit) words.clear();
        words.insert(key, width);
        return width;
    }

    // Where the text from `from` has grown well past `width`, at the end of a word, else -1. Eliding
    // cuts within that width, and the characters after that point change none of the widths it adds
    // up (words add up), while QFontMetricsF::elidedText shapes and walks all it is given.
    qsizetype elidedEnough(const QString& flowing, qsizetype from, const QFont& font, double width) {
        const Fixed enough = toFixed(width) + toFixed(2);
        const auto isBlank = [](QChar c) { return c == u' ' || c == QChar::LineSeparator; };
        Fixed used = 0;
        for (qsizetype at = from; at < flowing.size();) {
            if (isBlank(flowing[at])) {
                used += space;
                ++at;
                continue;
            }
            const qsizetype wordStart = at;
            while (at < flowing.size() && !isBlank(flowing[at])) ++at;
            used += word(QStringView(flowing).mid(wordStart, at - wordStart), font).advance;
            if (used > enough && at < flowing.size()) return at;
        }
        return -1;
    }

    // Breaks `flowing`, a text of word characters, blanks and line separators, as QTextLayout breaks
    // it: a word joins the line while it fits together with its overhang when it ends near the line's
    // end; a line ended by a wrap measures its words and inner blanks, the text's last line adds its
    // trailing blanks where they fit, or else the last word's overhang, and a line ended by a line
    // separator adds its last word's overhang. False, and nothing reliable taken, for a text
    // QTextLayout would break otherwise: a word or run of blanks wider than the line, which Qt breaks
    // anywhere (after a word's symbols, see withBreaksAfterSymbols).
    bool layOutByWords(BlockLines& lines, const QString& flowing, const QFont& font, double width) {
        const Fixed lineWidth = toFixed(width);
        const qsizetype size = flowing.size();
        const auto blanksFrom = [&](qsizetype& at, qsizetype end) {
            const qsizetype from = at;
            while (at < end && flowing[at] == u' ') ++at;
            return Fixed((at - from) * space);
        };
        for (qsizetype paragraph = 0;;) {
            qsizetype end = flowing.indexOf(QChar::LineSeparator, paragraph);
            const bool separated = end >= 0;
            if (!separated) end = size;
            qsizetype at = paragraph;
            do {
                const qsizetype start = at;
                Fixed used = 0;
                bool hasWord = false;
                bool wrapped = false;
                WordWidth last;
                Fixed blanks = blanksFrom(at, end);
                if (blanks > lineWidth) return false;
                while (at < end) {
                    const qsizetype wordStart = at;
                    while (at < end && flowing[at] != u' ') ++at;
                    const WordWidth w = word(QStringView(flowing).mid(wordStart, at - wordStart), font);
                    if (toPixels(w.advance) > width) return false;
                    const Fixed joined = used + blanks + w.advance;
                    const Fixed overhang = joined + nearEnd > lineWidth ? w.overhang : 0;
                    if (hasWord && joined + overhang > lineWidth) {
                        at = wordStart;
                        wrapped = true;
                        break;
                    }
                    used = joined;
                    hasWord = true;
                    last = w;
                    blanks = blanksFrom(at, end);
                    if (blanks > lineWidth) return false;
                }
                Fixed natural = used;
                qsizetype length = at - start;
                if (separated && !wrapped) {
                    if (hasWord) natural += last.overhang;
                    ++length;
                } else if (!wrapped) {
                    if (blanks == 0)
                        natural += hasWord ? last.overhang : 0;
                    else if (!hasWord || used + blanks <= lineWidth)
                        natural += blanks;
                }
                if (natural > lineWidth) return false;
                const qsizetype restEnd = lines.cutsAfter(start, length) ? elidedEnough(flowing, start, font, width) : -1;
                if (!lines.take(start, length, toPixels(natural), restEnd)) return true;
            } while (at < end);
            if (!separated) return true;
            paragraph = end + 1;
        }
    }
};

TextFont::TextFont(QFont font) : font_(std::move(font)), learnt_(std::make_unique<Learnt>(font_)) {}

TextFont::~TextFont() = default;

bool TextFont::breaksByWords() {
    if (!learnt_->wordsAddUp) learnt_->learnHowWordsAddUp(font_);
    return *learnt_->wordsAddUp;
}

// In pixels, not points: a point size grows with the density of the device painted on, while
// measuring happens without one, so measured and painted text would disagree off 96 dpi.
QFont fontOfPixelSize(QFont font, double pixelSize) {
    font.setPixelSize(std::max(1, qRound(pixelSize)));
    return font;
}

TextBlock layoutTextBlock(const QString& text, TextFont& font, double maxWidth, std::optional<int> maxLines) {
    TextFont::Learnt& learnt = *font.learnt_;
    TextBlock block{font.font_, {}, learnt.lineHeight, learnt.ascent, {}};
    const QString flowing = flowingText(text);
    const double width = std::max(1.0, maxWidth);

    bool laidOut = false;
    if (breaksOnlyAtBlanks(text) && font.breaksByWords()) {
        BlockLines lines(block, flowing, learnt.metrics, width, maxLines, false);
        laidOut = learnt.layOutByWords(lines, flowing, font.font_, width);
        if (!laidOut) block.lines.clear();
    }
    if (!laidOut) layOutWithQt(block, flowing, learnt.metrics, width, maxLines);
    finish(block);
    return block;
}

TextBlock layoutTextBlock(const QString& text, const QFont& font, double maxWidth, std::optional<int> maxLines) {
    const QFontMetricsF metrics(font);
    TextBlock block{font, {}, metrics.height(), metrics.ascent(), {}};
    layOutWithQt(block, flowingText(text), metrics, std::max(1.0, maxWidth), maxLines);
    finish(block);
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
