/*
 * Checks that layoutTextBlock breaks text alike whether it is given a plain QFont or a TextFont
 * that breaks by word widths. Each font, text, width and line limit is laid out both ways, then
 * the lines, their widths and the block's size are compared. The widths come from
 * breakingWidths(), which gathers those near which a line break may move instead of stepping
 * through a regular grid. One TextFont serves all texts of a font, so anything it retains from
 * earlier texts takes part in later ones.
 */
#include "app/editor/node_text_layout.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace tarnwell {
namespace {

// Without a family the application's font is kept. If a named family is not installed Qt
// substitutes another, and the comparison still holds because both sides start from the same
// QFont.
QFont styled(double pixelSize, bool bold, bool italic, const QString& family = {}) {
    QFont font = fontOfPixelSize(QGuiApplication::font(), pixelSize);
    if (!family.isEmpty()) font.setFamilies({family});
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setItalic(italic);
    return font;
}

// Four decimals make a difference of 1/64 px, about 0.0156, visible in a failure message.
QString shown(const TextBlock& block) {
    QStringList lines;
    for (const TextBlock::Line& line : block.lines)
        lines << QStringLiteral("[%1] %2").arg(line.text).arg(line.width, 0, 'f', 4);
    return lines.join(QLatin1Char('\n'));
}

// The widths at which the lines of `text` change: where each of its words ends, give or take the
// overhang of a glyph past its advance and the finest step a line's width takes.
std::set<double> breakingWidths(const QString& text, const QFontMetricsF& metrics) {
    // The set drops duplicates, so no width is laid out twice for a text. An empty text gets just
    // these fixed widths.
    std::set<double> widths{1, 20, 45, 80, 174, 1000};
    for (qsizetype end = 1; end <= text.size(); ++end) {
        // Goes on only where a blank follows or the text ends. "Topic 12345" gives the prefixes of
        // length 5 and 11; line breaks do not count as word ends here.
        if (end < text.size() && text[end] != u' ') continue;
        const double prefix = metrics.horizontalAdvance(text.left(end));
        // A prefix 50 px wide gives 49.984, 50, 50.016, 51 and 52, so the word is tried just too
        // wide, exactly fitting and with a little room.
        for (double delta : {-1.0 / 64, 0.0, 1.0 / 64, 1.0, 2.0}) widths.insert(prefix + delta);
    }
    return widths;
}

// Texts of plain words are broken by word widths, all others by QTextLayout; both roads must give
// the same lines and widths for every text, width, line limit and font.
TEST(NodeTextLayout, WordWidthsBreakTextsAsQTextLayoutDoes) {
    // Among the plain words are letter pairs that fonts may kern or join, runs of blanks,
    // punctuation, combining marks, right-to-left script and breaks written as \n, \r\n and \r.
    const QStringList texts = {
        QStringLiteral("Topic 12345"),
        QStringLiteral("Topic 12347"),
        QStringLiteral("Topic 42 market review budget risk customer launch team timeline"),
        QStringLiteral("AV To Wa Ty LT yo"),
        QStringLiteral("fi fl ffi office staff off fjord"),
        QStringLiteral("several   blanks  between    words"),
        QStringLiteral("   leading blanks"),
        QStringLiteral("trailing blanks   "),
        QStringLiteral("  blanks at both ends  "),
        QStringLiteral("2024 7 31415926 0 99 route 77 in 1996 or 1997"),
        QStringLiteral("Hello, world. Yes; no: \"quoted\" 'single' #tag @user a&b x*y <a=b> ^_`~"),
        QStringLiteral("e.g. 1.5 and 10:30, 1,000 or a.5"),
        QStringLiteral(",leading comma and word ,comma . dot"),
        QStringLiteral("Why? Because! well-known state-of-the-art src/editor/layout (aside) [note] {x}"),
        QStringLiteral("$5 50% +1 a|b"),
        QStringLiteral("Crème brûlée über Straße Ærøskøbing"),
        QStringLiteral("Launch 🚀 party 🎉"),
        QStringLiteral("日本語のテキストを折り返す 漢字"),
        QStringLiteral("مرحبا بالعالم نص عربي"),
        QStringLiteral("Cafe\u0301 nai\u0308ve combining"),
        QStringLiteral("tab\tseparated and\u00a0no-break"),
        QStringLiteral("first\nsecond\r\nthird\rfourth"),
        QStringLiteral("a\n\nb"),
        QStringLiteral("ends with a break\n"),
        QStringLiteral("blanks before   \nand after a break   "),
        QStringLiteral("  \n  "),
        QStringLiteral("\n"),
        QString(),
        QStringLiteral("Supercalifragilisticexpialidocious words"),
        QStringLiteral("short then Pneumonoultramicroscopicsilicovolcanoconiosis"),
        QStringLiteral("Configuration&Deployment: stages"),
        QStringLiteral("first line fits\nthen a Pneumonoultramicroscopicsilicovolcanoconiosis"),
    };
    const struct {
        const char* name;
        QFont font;
    } fonts[] = {
        {"13 px", styled(13, false, false)},
        {"15 px bold", styled(15, true, false)},
        {"13 px italic", styled(13, false, true)},
        {"9 px", styled(9, false, false)},
        {"20 px bold italic", styled(20, true, true)},
        {"15 px serif bold italic", styled(15, true, true, QStringLiteral("DejaVu Serif"))},
    };
    // nullopt sets no limit and is printed as "any" on failure.
    const std::optional<int> lineLimits[] = {std::nullopt, 1, 2, 4};
    for (const auto& [name, font] : fonts) {
        SCOPED_TRACE(name);
        TextFont learning(font);
        // Else the comparisons below would compare QTextLayout with itself.
        ASSERT_TRUE(learning.breaksByWords());
        const QFontMetricsF metrics(font);
        for (const QString& text : texts) {
            for (double width : breakingWidths(text, metrics)) {
                for (const std::optional<int>& maxLines : lineLimits) {
                    const TextBlock byQt = layoutTextBlock(text, font, width, maxLines);
                    const TextBlock learnt = layoutTextBlock(text, learning, width, maxLines);
                    // A lambda, because the text streamed into an ASSERT is evaluated only on
                    // failure; building it for each combination would be wasted work.
                    const auto context = [&] {
                        return QStringLiteral("\"%1\" at %2 px, %3 lines\nQTextLayout:\n%4\nlearnt:\n%5")
                            .arg(text)
                            .arg(width, 0, 'f', 4)
                            .arg(maxLines ? QString::number(*maxLines) : QStringLiteral("any"))
                            .arg(shown(byQt), shown(learnt));
                    };
                    // Must come before the loop, which indexes both lists by the line count of
                    // `byQt`.
                    ASSERT_EQ(learnt.lines.size(), byQt.lines.size()) << qPrintable(context());
                    for (qsizetype i = 0; i < byQt.lines.size(); ++i) {
                        ASSERT_EQ(learnt.lines[i].text, byQt.lines[i].text) << qPrintable(context());
                        ASSERT_NEAR(learnt.lines[i].width, byQt.lines[i].width, 1.0 / 64) << qPrintable(context());
                    }
                    ASSERT_NEAR(learnt.size.width(), byQt.size.width(), 1.0 / 64) << qPrintable(context());
                    ASSERT_EQ(learnt.size.height(), byQt.size.height()) << qPrintable(context());
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarnwell
