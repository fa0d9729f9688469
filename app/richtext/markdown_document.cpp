/*
 * Turns Markdown into the blocks of a QTextDocument, and finds where a growing text can be split.
 * appendMarkdown repairs the text, lifts display formulas out into numbered mark lines, marks
 * inline spans, parses the rest and lets Writer walk the tree, swapping the marks back for
 * formulas. Writer keeps a single cursor that moves through the document, so blocks must be
 * written in order. MarkdownCuts works apart from this on the raw text, carrying its fence and
 * formula state from line to line.
 */
#include "app/richtext/markdown_document.h"

#include "app/richtext/markdown_tree.h"

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>

namespace tarnwell {

namespace {

// A line holding only this marks where a math block stood; the parser takes it as text.
constexpr QChar kMathBlockMark(0xE002);

struct Writer {
    QTextDocument& document;
    const MarkdownDocumentStyle& style;
    const MarkedText& marked;
    const QList<ContentSpan>& mathBlocks;
    bool firstBlock;
    QTextCursor cursor{&document};

    void startBlock(const QTextBlockFormat& format = {}) {
        // A document always holds at least one block, so the first one written reuses it;
        // inserting there would leave an empty line on top. The empty character format stops a
        // heading's bold from leaking into the next block.
        if (firstBlock)
            cursor.setBlockFormat(format);
        else
            cursor.insertBlock(format, QTextCharFormat());
        firstBlock = false;
    }

    // Single line breaks inside a paragraph do not break the line.
    void writeRuns(QList<StyledRun> runs, const QTextCharFormat& base = {}) {
        for (StyledRun& run : runs)
            if (!run.math) run.text.replace(u'\n', u' ');
        insertStyledRuns(cursor, runs, style.linkColour, base, style.formulas);
    }

    // A paragraph holding only a math block mark is the display formula it replaced.
    std::optional<ContentSpan> mathBlockOf(const MarkdownNode& node) const {
        const QString text = node.textContent().trimmed();
        if (text.size() < 2 || text[0] != kMathBlockMark) return std::nullopt;
        bool ok = false;
        const qsizetype index = text.mid(1).toLongLong(&ok);
        // The mark is followed by the formula's position in mathBlocks. A mark character with no
        // number after it, or with one outside the list, leaves the paragraph ordinary text.
        if (!ok || index < 0 || index >= mathBlocks.size()) return std::nullopt;
        return mathBlocks[index];
    }

    void writeFormulaBlock(const ContentSpan& span, int indent) {
        QTextBlockFormat format;
        format.setTopMargin(6);
        format.setBottomMargin(6);
        format.setIndent(indent);
        startBlock(format);
        // Line separators keep a formula of several source lines in one block when it is shown as
        // text, so the margins apply once around the whole.
        writeRuns({StyledRun{QString(span.source).replace(u'\n', QChar::LineSeparator), {}, span}});
    }

    void writeBlock(const MarkdownNode& node, int indent) {
        const QString& tag = node.tag;
        if (const std::optional<ContentSpan> math = mathBlockOf(node); math && (tag == u"p" || node.isText()))
            return writeFormulaBlock(*math, indent);
        QTextBlockFormat format;
        format.setIndent(indent);
        if (node.isText()) {
            startBlock(format);
            return writeRuns(runsOfMarkdownNodes({node}, marked, {}));
        }
        if (tag.size() == 2 && tag[0] == u'h' && tag[1].isDigit()) {
            format.setHeadingLevel(tag[1].digitValue());
            format.setTopMargin(8);
            // Paragraphs keep no margin of their own: without this the text under a heading touches it.
            format.setBottomMargin(8);
            startBlock(format);
            QTextCharFormat heading;
            heading.setFontWeight(QFont::Bold);
            // The adjustment is in steps above the normal size: h1 gets 2, h2 gets 1, and h3 and
            // deeper get 0, so those differ from body text by weight only.
            heading.setProperty(QTextFormat::FontSizeAdjustment, std::max(0, 3 - tag[1].digitValue()));
            TextFlags bold;
            bold.bold = true;
            return writeRuns(runsOfMarkdownNodes(node.children, marked, bold), heading);
        }
        if (tag == u"ul" || tag == u"ol") {
            QTextListFormat listFormat;
            listFormat.setStyle(tag == u"ul" ? QTextListFormat::ListDisc : QTextListFormat::ListDecimal);
            listFormat.setIndent(indent + 1);
            QTextList* items = nullptr;
            for (const MarkdownNode& item : node.children) {
                bool first = true;
                // An item without children still goes round once with an empty node, so that it
                // gets its block and its bullet or number.
                for (const MarkdownNode& child : item.children.isEmpty() ? QList<MarkdownNode>{MarkdownNode{}}
                                                                          : item.children) {
                    const bool inlineChild = child.isText() || (!child.tag.isEmpty() && child.tag != u"p" &&
                                                                !isBlockTag(child.tag));
                    if (first) {
                        startBlock(format);
                        // The list is created from the first item's block and the later items join
                        // it; a new list for each item would restart the numbering at 1.
                        if (!items)
                            items = cursor.createList(listFormat);
                        else
                            items->add(cursor.block());
                        first = false;
                        // Inline content or a paragraph that comes first shares the block with the
                        // bullet. Any other first child, such as a nested list, leaves that block
                        // empty and is written in blocks of its own, one level deeper.
                        if (inlineChild || child.tag == u"p") {
                            writeRuns(runsOfMarkdownNodes(inlineChild ? QList<MarkdownNode>{child} : child.children,
                                                          marked, {}));
                            continue;
                        }
                    } else if (inlineChild) {
                        writeRuns(runsOfMarkdownNodes({child}, marked, {}));
                        continue;
                    }
                    writeBlock(child, indent + 1);
                }
            }
            return;
        }
        if (tag == u"blockquote") {
            for (const MarkdownNode& child : node.children) {
                writeBlock(child, indent + 1);
                // The format of the block the cursor stands in after the child is read back and
                // only its background changed, so the indent and margins writeBlock gave it
                // survive.
                QTextBlockFormat quote = cursor.blockFormat();
                quote.setBackground(style.quoteBackground);
                cursor.setBlockFormat(quote);
            }
            return;
        }
        if (tag == u"pre") {
            startBlock(format);
            TextFlags code;
            code.code = true;
            // markInlineSpans ran over the whole text, code included, so the code has to go back
            // to its source here. Only one final newline is dropped; further blank lines at the
            // end belong to the code.
            QString text = sourceOfMarkedText(node.textContent(), marked);
            if (text.endsWith(u'\n')) text.chop(1);
            // Line breaks inside one block, so the code stays one selectable unit.
            text.replace(u'\n', QChar::LineSeparator);
            return writeRuns({StyledRun{text, code, std::nullopt}});
        }
        if (tag == u"hr") {
            startBlock(format);
            QTextBlockFormat rule = cursor.blockFormat();
            rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
            cursor.setBlockFormat(rule);
            return;
        }
        if (tag == u"table") return writeTable(node);
        startBlock(format);
        writeRuns(runsOfMarkdownNodes(node.children, marked, {}));
    }

    void writeTable(const MarkdownNode& table) {
        QList<const MarkdownNode*> rows;
        for (const MarkdownNode& section : table.children)
            for (const MarkdownNode& row : section.children) rows.append(&row);
        int columns = 0;
        // The widest row sets the column count, and shorter rows leave their last cells empty. A
        // table without rows or cells returns before startBlock, so it leaves no empty block
        // behind.
        for (const MarkdownNode* row : rows) columns = std::max(columns, int(row->children.size()));
        if (rows.isEmpty() || columns == 0) return;
        startBlock();
        QTextTableFormat format;
        format.setCellPadding(4);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        QTextTable* grid = cursor.insertTable(int(rows.size()), columns, format);
        for (int r = 0; r < rows.size(); ++r)
            for (int c = 0; c < rows[r]->children.size(); ++c) {
                QTextCursor cell = grid->cellAt(r, c).firstCursorPosition();
                TextFlags flags;
                flags.bold = rows[r]->children[c].tag == u"th";
                insertStyledRuns(cell, runsOfMarkdownNodes(rows[r]->children[c].children, marked, flags),
                                 style.linkColour, {}, style.formulas);
            }
        // insertTable leaves the cursor in the first cell; without this move the blocks that
        // follow would be written inside the table.
        cursor.movePosition(QTextCursor::End);
    }

    static bool isBlockTag(const QString& tag) {
        static const QStringList blocks{"p", "ul", "ol", "li", "blockquote", "pre", "hr", "table", "div"};
        return blocks.contains(tag) || (tag.size() == 2 && tag[0] == u'h' && tag[1].isDigit());
    }
};

}  // namespace

// Needs a valid index in first. It collects the text twice: source with delimiters and line
// breaks, formula without the delimiters. For the lines $$, x, $$ the loop takes two lines, the
// third holds the closing pair, and the result is lineCount 3, formula x and all three lines as
// source. A block never closed, or one with text after the closing delimiter, gives nullopt and
// its lines stay ordinary Markdown.
std::optional<MathBlockLines> matchMathBlock(const QStringList& lines, qsizetype first) {
    static const QRegularExpression opening(QStringLiteral(R"(^\s*(\$\$|\\\[))"));
    const QRegularExpressionMatch match = opening.match(lines[first]);
    if (!match.hasMatch()) return std::nullopt;
    const QString closing = match.captured(1) == u"$$" ? QStringLiteral("$$") : QStringLiteral("\\]");
    QString source = lines[first].left(match.capturedEnd());
    QString formula;
    QString rest = lines[first].mid(match.capturedEnd());
    qsizetype n = 0;
    while (!rest.contains(closing)) {
        source += rest + u'\n';
        formula += rest + u'\n';
        if (first + n + 1 >= lines.size()) return std::nullopt;
        rest = lines[first + ++n];
    }
    const qsizetype end = rest.indexOf(closing);
    if (!rest.mid(end + closing.size()).trimmed().isEmpty()) return std::nullopt;
    formula += rest.left(end);
    source += rest.left(end + closing.size());
    return MathBlockLines{n + 1, ContentSpan{ContentSpanKind::displayMath, formula.trimmed(), source}};
}

void writeMarkdownDocument(QTextDocument& document, const QString& markdown, const MarkdownDocumentStyle& style) {
    document.clear();
    appendMarkdown(document, markdown, style, false);
}

bool appendMarkdown(QTextDocument& document, const QString& markdown, const MarkdownDocumentStyle& style, bool opened) {
    static const QRegularExpression fenceStart(QStringLiteral(R"(^\s*(`{3,}|~{3,}))"));
    const QStringList lines = normalizeListIndentation(normalizeLatexDelimiters(markdown)).split(u'\n');
    QList<ContentSpan> mathBlocks;
    QStringList kept;
    QString fence;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (!fence.isEmpty()) {
            // Only a run at least as long as the opening one ends the fence, so three backticks
            // inside a block of four stay code. Until then no line is tried as math, and a $$ line
            // in a code sample is not lifted out.
            if (trimmed.startsWith(fence)) fence.clear();
            kept.append(lines[i]);
            continue;
        }
        if (const QRegularExpressionMatch match = fenceStart.match(lines[i]); match.hasMatch()) {
            fence = match.captured(1);
            kept.append(lines[i]);
            continue;
        }
        if (const std::optional<MathBlockLines> block = matchMathBlock(lines, i)) {
            // Its own paragraph, at the indentation of the opening line so it stays inside a list item.
            kept.append(QString());
            kept.append(QString(lines[i].indexOf(trimmed), u' ') + kMathBlockMark + QString::number(mathBlocks.size()));
            kept.append(QString());
            mathBlocks.append(block->span);
            // The loop adds one itself, so a block of three lines moves i on by two here.
            i += block->lineCount - 1;
            continue;
        }
        kept.append(lines[i]);
    }
    const MarkedText marked = markInlineSpans(kept.join(u'\n'));
    Writer writer{document, style, marked, mathBlocks, !opened};
    writer.cursor.movePosition(QTextCursor::End);
    // One edit: the document scans its frames (tables) once at the end instead of after each table.
    writer.cursor.beginEditBlock();
    for (const MarkdownNode& node : parseMarkdown(marked.text, MarkdownDialect::GitHub)) writer.writeBlock(node, 0);
    writer.cursor.endEditBlock();
    // With nothing written firstBlock keeps its starting value, so empty Markdown returns opened
    // unchanged.
    return !writer.firstBlock;
}

namespace {

qsizetype leadingBlanks(QStringView line) {
    qsizetype lead = 0;
    while (lead < line.size() && line[lead].isSpace()) ++lead;
    return lead;
}

// Text that a later line can change the meaning of: link definitions (any "]:" is taken for one)
// and the HTML blocks that run on over blank lines.
bool reachesBack(QStringView line) {
    if (line.contains(u"]:")) return true;
    // Only where a '<' is: a long reply is read line by line, and most lines hold none.
    for (qsizetype at = line.indexOf(u'<'); at >= 0; at = line.indexOf(u'<', at + 1)) {
        const QStringView tag = line.sliced(at);
        // Compared by prefix, so a tag like <preview> counts as <pre too. Such a false hit only
        // costs the cuts, whereas a missed one would let a writer keep blocks that later text
        // changes.
        for (const char16_t* opening : {u"<!", u"<?", u"<script", u"<pre", u"<style", u"<textarea"})
            if (tag.startsWith(QStringView(opening), Qt::CaseInsensitive)) return true;
    }
    return false;
}

}  // namespace

void MarkdownCuts::read(const QString& text) {
    if (blocked_) return;
    for (;;) {
        // Only lines ended by a newline are read, each once, and next_ remembers where to go on.
        // For "Hi.", a blank line and "Next", the cut at 5 appears when the newline after "Next"
        // arrives. Once blocked, the object stays so, and lastCut() returns 0 even if a cut was
        // found before.
        const qsizetype end = text.indexOf(u'\n', next_);
        if (end < 0) break;
        readLine(QStringView(text).sliced(next_, end - next_), next_);
        next_ = end + 1;
        if (blocked_) return;
    }
    // The unfinished line may already be a definition for what came before.
    if (reachesBack(QStringView(text).sliced(next_))) blocked_ = true;
}

void MarkdownCuts::readLine(QStringView line, qsizetype start) {
    if (reachesBack(line)) {
        blocked_ = true;
        return;
    }
    const qsizetype lead = leadingBlanks(line);
    const QStringView rest = line.sliced(lead);
    // A paragraph at the margin ends every list, quote and indented block before it; a letter or a
    // heading mark cannot start a list item, a quote, a table row or a formula.
    if (previousBlank_ && fence_.isEmpty() && math_ == OpenMath::none && lead == 0 && !rest.isEmpty() &&
        (rest[0].isLetter() || rest[0] == u'#'))
        cut_ = start;
    // Updated after the cut test, which must see the line before this one. The fence and formula
    // state below also changes only afterwards: what this line opens lies behind a cut at its
    // start and does not forbid it.
    previousBlank_ = rest.isEmpty();

    const auto runOf = [](QStringView text, QChar mark) {
        qsizetype n = 0;
        while (n < text.size() && text[n] == mark) ++n;
        return n;
    };
    if (fence_.isEmpty()) {
        for (const QChar mark : {QChar(u'`'), QChar(u'~')})
            if (const qsizetype run = runOf(rest, mark); run >= 3) {
                fence_ = QString(run, mark);
                fenceIndent_ = lead;
            }
    } else if (const QStringView trimmed = rest.trimmed();
               lead <= std::max<qsizetype>(3, fenceIndent_) && runOf(trimmed, fence_[0]) == trimmed.size() &&
               trimmed.size() >= fence_.size()) {
        // Reached when the line holds nothing but the fence character, at least as many as opened
        // it, and is indented by at most three blanks or the opening's own indent. A fence of four
        // is not closed by three, nor by a run with text after it.
        fence_.clear();
    }

    // Formulas pair over blank lines and inside code alike, so every delimiter counts.
    for (qsizetype i = 0; i < line.size(); ++i) {
        // Outside a formula only a dollar or a backslash can start one.
        if (math_ == OpenMath::none && line[i] != u'$' && line[i] != u'\\') continue;
        // In the switch, continue moves on to the next character after a delimiter, whose second
        // character the extra ++i skips; break falls through to the content count. In $$x$$ the x
        // makes the count 1, so the second pair closes. In $$$$ the count is still 0 and the
        // formula stays open, which holds back new cuts until a later pair closes it.
        const QStringView at = line.sliced(i);
        switch (math_) {
            case OpenMath::none:
                if (at.startsWith(u"$$")) math_ = OpenMath::dollars;
                else if (at.startsWith(u"\\[")) math_ = OpenMath::bracket;
                else if (at.startsWith(u"\\(")) math_ = OpenMath::paren;
                else continue;
                mathContent_ = 0;
                ++i;
                continue;
            case OpenMath::dollars:
                if (at.startsWith(u"$$")) {
                    // Around blanks only, the closing pair opens the next formula instead.
                    if (mathContent_ > 0) math_ = OpenMath::none;
                    ++i;
                    continue;
                }
                break;
            case OpenMath::bracket:
                if (at.startsWith(u"\\]")) {
                    math_ = OpenMath::none;
                    ++i;
                    continue;
                }
                break;
            case OpenMath::paren:
                if (at.startsWith(u"\\)")) {
                    math_ = OpenMath::none;
                    ++i;
                    continue;
                }
                break;
        }
        if (!line[i].isSpace()) ++mathContent_;
    }
}

}  // namespace tarnwell
