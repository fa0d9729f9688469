/*
 * Rewrites LaTeX and Markdown by pattern, without parsing either in full, and recognises formulas
 * and arXiv citations in running text. normalizeLatexForRenderer takes a single formula without
 * its delimiters, while the delimiter and list repairs take a whole text. normalizeLatexDelimiters
 * brings formulas into forms that matchInlineSpanAt accepts, so a change to the delimiters of one
 * concerns the other. The functions share no state.
 */
#include "app/richtext/math_text.h"

#include <QRegularExpression>
#include <QStringList>

namespace tarnwell {

QString name(ContentSpanKind kind) {
    return kind == ContentSpanKind::inlineMath ? QStringLiteral("ContentSpanKind.inlineMath")
                                               : QStringLiteral("ContentSpanKind.displayMath");
}

QString normalizeLatexForRenderer(const QString& latex) {
    static const QRegularExpression arrayBegin(QStringLiteral(R"(\\begin\{array\}\{[^{}]*\})"));
    // Blanks before a tag go with it. The lookahead keeps a longer command that merely starts with
    // nonumber or notag.
    static const QRegularExpression tagsAndLabels(
        QStringLiteral(R"(\s*(?:\\(?:tag\*?|label)\{[^{}]*\}|\\(?:nonumber|notag)(?![a-zA-Z])))"));
    // The optional number is the column count of alignat, which aligned does not take:
    // \begin{alignat*}{2} becomes \begin{aligned}.
    static const QRegularExpression numberedEnvironments(QStringLiteral(
        R"(\\(begin|end)\{(?:alignat|align|eqnarray|equation|gathered|gather|multline|split)\*?\}(?:\{\d+\})?)"));
    QString text = latex.trimmed();
    text.replace(arrayBegin, QStringLiteral("\\begin{matrix}"));
    text.replace(QLatin1String("\\end{array}"), QLatin1String("\\end{matrix}"));
    text.remove(tagsAndLabels);
    // Of the two backslashes in the replacement the first is literal and the second starts the
    // reference to group 1, which holds begin or end.
    text.replace(numberedEnvironments, QStringLiteral("\\\\1{aligned}"));
    if (text.contains(QLatin1String("\\\\")) && !text.contains(QLatin1String("\\begin{")))
        text = QLatin1String("\\begin{aligned}") + text + QLatin1String("\\end{aligned}");
    return text;
}

QString normalizeLatexDelimiters(const QString& text) {
    static const QRegularExpression textWrapped(QStringLiteral(R"(\$\$\s*\\text\{\s*\$\$(.+?)\$\$\s*\}\s*\$\$)"));
    static const QRegularExpression doubledDelimiter(QStringLiteral(R"(\\\\([()\[\]]))"));
    static const QRegularExpression inlineDelimited(QStringLiteral(R"(\\\((.*?)\\\))"),
                                                    QRegularExpression::DotMatchesEverythingOption);
    QString result = text;
    result.replace(textWrapped, QStringLiteral("$$\\1$$"));
    // Done before the inline pass, so that \\( has become \( by the time inlineDelimited looks for
    // it.
    result.replace(doubledDelimiter, QStringLiteral("\\\\1"));
    QString out;
    qsizetype last = 0;
    for (auto it = inlineDelimited.globalMatch(result); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += result.mid(last, match.capturedStart() - last);
        const QString inner = match.captured(1);
        // The \( form in matchInlineSpanAt does not cross a line end, the \[ form does. Without
        // the change a formula broken over two lines would not be found there.
        out += inner.contains(u'\n') ? QLatin1String("\\[") + inner + QLatin1String("\\]") : match.captured();
        last = match.capturedEnd();
    }
    return out + result.mid(last);
}

// Four or more columns past an item's content would make a code block. contentColumns holds the
// content columns of the open items as output; shifts holds how far lines written at some depth
// were moved, so that deeper lines move along. After "- a" (content column 2) an item written at 8
// is 6 too far and goes to 2 with offset -6; its own content column is 4, and a line written at 10
// lands there.
QString normalizeListIndentation(const QString& text) {
    static const QRegularExpression fenceStart(QStringLiteral("^(`{3,}|~{3,})"));
    static const QRegularExpression listMarker(QStringLiteral(R"(^([-*+]|\d{1,9}[.)])( +)(?=\S))"));
    struct Shift {
        qsizetype written;
        qsizetype offset;
    };
    QString fence;
    QList<qsizetype> contentColumns;
    QList<Shift> shifts;
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        qsizetype lead = 0;
        while (lead < line.size() && line[lead] == u' ') ++lead;
        const QString rest = line.mid(lead);
        if (!fence.isEmpty()) {
            out.append(line);
            // The closing line must start with the whole opening fence: three backticks do not
            // close four.
            if (rest.startsWith(fence)) fence.clear();
            continue;
        }
        if (const QRegularExpressionMatch match = fenceStart.match(rest); match.hasMatch()) {
            fence = match.captured(1);
            out.append(line);
            continue;
        }
        // Blank lines do not end a list, so the columns and shifts stay.
        if (rest.isEmpty()) {
            out.append(line);
            continue;
        }
        while (!shifts.isEmpty() && shifts.last().written > lead) shifts.removeLast();
        qsizetype col = std::max<qsizetype>(0, lead + (shifts.isEmpty() ? 0 : shifts.last().offset));
        while (!contentColumns.isEmpty() && contentColumns.last() > col) contentColumns.removeLast();
        if (!contentColumns.isEmpty() && col - contentColumns.last() > 3) {
            shifts.append(Shift{lead, contentColumns.last() - lead});
            col = contentColumns.last();
        }
        out.append(QString(col, u' ') + rest);
        if (const QRegularExpressionMatch match = listMarker.match(rest); match.hasMatch()) {
            // Five or more blanks after the marker mean that the item starts with indented code,
            // so its content column is one past the marker. "10. x" at column 0 gives 0 + 3 + 1 =
            // 4.
            const qsizetype gap = match.capturedLength(2);
            contentColumns.append(col + match.capturedLength(1) + (gap < 5 ? gap : 1));
        }
    }
    return out.join(QLatin1Char('\n'));
}

// The position must lie between 0 and the text's size, as sliced requires; at the size itself
// there is no span.
std::optional<InlineSpanMatch> matchInlineSpanAt(const QString& text, qsizetype position) {
    // Groups 1 and 2 are the display forms, 3 and 4 the inline ones; the display flag below
    // depends on this order. The lookarounds keep a single dollar from pairing with half of a
    // double one, and since the match runs on the whole text they also see the character before
    // the position.
    static const QRegularExpression math(
        QStringLiteral(R"(\\\[([\s\S]+?)\\\]|\$\$([\s\S]+?)\$\$|\\\((.+?)\\\)|(?<!\$)\$(?!\$)([^\n]+?)(?<!\$)\$(?!\$))"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression citation(
        QStringLiteral(R"(arXiv:\s?(\d{4}\.\d{4,5}(?:v\d+)?|[a-z-]+(?:\.[A-Z]{2})?/\d{7}))"),
        QRegularExpression::MultilineOption);
    constexpr auto anchored = QRegularExpression::AnchorAtOffsetMatchOption;
    // Each match call checks the whole text's encoding, so a long reply asked at every position
    // took quadratic time: the regexes run only where one of their openings stands.
    const QStringView rest = QStringView(text).sliced(position);
    // A new alternative in the patterns needs its opening here too, or it is not tried.
    const bool mathMayStart = rest.startsWith(u'$') || rest.startsWith(u"\\[") || rest.startsWith(u"\\(");
    if (!mathMayStart && !rest.startsWith(u"arXiv:")) return std::nullopt;
    if (const QRegularExpressionMatch match =
            mathMayStart ? math.match(text, position, QRegularExpression::NormalMatch, anchored) : QRegularExpressionMatch();
        match.hasMatch()) {
        int group = 1;
        while (group < 4 && !match.hasCaptured(group)) ++group;
        const QString latex = match.captured(group).trimmed();
        if (!latex.isEmpty())
            return InlineSpanMatch{InlineSpanMatch::Kind::math, match.capturedLength(), latex, match.captured(),
                                   group <= 2, {}};
    }
    if (const QRegularExpressionMatch match =
            citation.match(text, position, QRegularExpression::NormalMatch, anchored);
        match.hasMatch())
        return InlineSpanMatch{InlineSpanMatch::Kind::arxivCitation, match.capturedLength(), match.captured(), {},
                               false, match.captured(1)};
    return std::nullopt;
}

QString arxivAbsUrl(const QString& id) { return QStringLiteral("https://arxiv.org/abs/") + id; }

}  // namespace tarnwell
