/*
 * Checks how note HTML and Markdown become styled runs, formulas and document blocks, without
 * creating a widget. Small helpers build the expected runs, so that a case reads as input against
 * a list of blocks. Note previews and inline Markdown are compared as such lists, while whole
 * documents are written into a QTextDocument and walked block by block. The last test covers the
 * positions at which a growing text may be cut.
 */
#include "app/richtext/markdown_document.h"
#include "app/richtext/note_preview.h"

#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TextFlags bold() {
    TextFlags flags;
    flags.bold = true;
    return flags;
}

TextFlags linked(QString target) {
    TextFlags flags;
    flags.link = std::move(target);
    return flags;
}

// Leaves the span empty, which is what sets plain text apart from a formula.
StyledRun text(QString value, TextFlags flags = {}) { return {std::move(value), std::move(flags), std::nullopt}; }

// The run's visible text is the formula's source with its delimiters; the span holds the bare
// LaTeX beside the same source.
StyledRun formula(QString latex, QString source, ContentSpanKind kind = ContentSpanKind::inlineMath) {
    return {source, {}, ContentSpan{kind, std::move(latex), source}};
}

// The name becomes part of the test's name in GoogleTest, so it may hold only letters, digits and
// underscores.
struct PreviewCase {
    const char* name;
    QString html;
    QList<PreviewBlock> expected;
};

class NotePreview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(NotePreview, GivesTheBlocks) { EXPECT_EQ(notePreviewBlocks(GetParam().html), GetParam().expected); }

// A preview block carries either runs or one display formula; this and the next helper each fill
// one side and leave the other empty.
PreviewBlock runs(QList<StyledRun> runs) { return {std::move(runs), std::nullopt}; }
// Rebuilds the source with dollar delimiters and no spaces, so it fits only cases whose cleaned
// source has that form.
PreviewBlock display(QString latex) {
    return {{}, ContentSpan{ContentSpanKind::displayMath, latex, "$$" + latex + "$$"}};
}

// Line breaks come from the tags: two paragraphs are joined by one "\n" and trailing breaks are
// dropped, as is the break just before a display formula. Tags and entities inside a formula are
// resolved first, so "$$&lt;$$" holds "<". A citation inside an anchor keeps the anchor's target,
// and a file target leaves only the label. Empty input still gives one block, with no runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotePreview,
    ::testing::Values(
        PreviewCase{"bold_tag", "<p>Hello <b>world</b></p>", {runs({text("Hello "), text("world", bold())})}},
        PreviewCase{"two_lines_no_blank_after", "<p>a</p><p>b</p><br><p></p>", {runs({text("a"), text("\n"), text("b")})}},
        PreviewCase{"markdown_and_math_inside", "<p>**bold** and $x^2$</p>",
                    {runs({text("bold", bold()), text(" and "), formula("x^2", "$x^2$")})}},
        // The closing tag after the formula still ends a line.
        PreviewCase{"display_formula_cuts", "<p>before</p><p>$$\\frac{a}{b}$$</p><p>after</p>",
                    {runs({text("before")}), display("\\frac{a}{b}"), runs({text("\n"), text("after")})}},
        PreviewCase{"tags_removed_in_formula", "$$<b>x</b>$$", {display("x")}},
        PreviewCase{"entity_in_formula", "$$&lt;$$", {display("<")}},
        PreviewCase{"citation_links", "<p>see arXiv:2101.00001</p>",
                    {runs({text("see "), text("arXiv:2101.00001", linked("https://arxiv.org/abs/2101.00001"))})}},
        PreviewCase{"citation_keeps_anchor", "<a href=\"https://x.org\">arXiv:2101.00001</a>",
                    {runs({text("arXiv:2101.00001", linked("https://x.org"))})}},
        PreviewCase{"file_anchor_is_plain", "<a href=\"file:///etc/passwd\">f</a>", {runs({text("f")})}},
        PreviewCase{"no_strike_markdown", "~~x~~ <s>y</s>",
                    {runs({text("~~x~~ "), text("y", [] { TextFlags f; f.strike = true; return f; }())})}},
        PreviewCase{"blank_formula_stays_text", "a $ $ b", {runs({text("a $ $ b")})}},
        PreviewCase{"line_start_markers_stay_text", "- a\n# b", {runs({text("- a\n# b")})}},
        PreviewCase{"empty", "", {runs({})}}),
    [](const auto& info) { return std::string(info.param.name); });

// The file link loses its target but keeps its label. Without a flag of its own, the label joins
// the space before it into one run, " f".
TEST(InlineMarkdown, LinksKeepTheirSafeTarget) {
    EXPECT_EQ(inlineMarkdownRuns("a [site](https://x.org) [f](file:///x)", {}),
              QList<StyledRun>({text("a "), text("site", linked("https://x.org")), text(" f")}));
}

TEST(MathBlock, ClosesOnTheSameOrALaterLine) {
    // Each call names the line on which a block would start: 0 spans three lines, 3 is closed on
    // its own line and indented, 5 uses brackets over two lines, 4 and 7 must not match.
    const QStringList lines{"$$", "a", "b $$", "  $$ x $$", "$$ x $$ more", "\\[ y", "\\]", "$$ never"};
    const std::optional<MathBlockLines> multi = matchMathBlock(lines, 0);
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->lineCount, 3);
    // The LaTeX drops the delimiters and the space around it, while the source keeps the lines as
    // written.
    EXPECT_EQ(multi->span.latex, "a\nb");
    EXPECT_EQ(multi->span.source, "$$\na\nb $$");
    ASSERT_TRUE(matchMathBlock(lines, 3));
    EXPECT_EQ(matchMathBlock(lines, 3)->span.latex, "x");
    // Text after the closing delimiter means the formula does not stand alone, so it is no display
    // block.
    EXPECT_FALSE(matchMathBlock(lines, 4));
    ASSERT_TRUE(matchMathBlock(lines, 5));
    EXPECT_EQ(matchMathBlock(lines, 5)->lineCount, 2);
    // The end of the text does not close a formula.
    EXPECT_FALSE(matchMathBlock(lines, 7));
}

TEST(MarkdownDocument, WritesBlocksFormulasAndSafeLinksOnly) {
    QTextDocument document;
    writeMarkdownDocument(document,
                          "# Title\n\nText with [site](https://x.org) and [bad](file:///etc/passwd), "
                          "![img](https://x.org/i.png) arXiv: 2101.00001v2\n\n$$\nE=mc^2\n$$\n\n- one\n- two",
                          MarkdownDocumentStyle{Qt::blue, Qt::lightGray});
    QStringList blocks;
    QStringList anchors;
    // Links exist only as character formats, so the fragments of each block have to be visited to
    // collect their targets in document order.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        blocks.append(block.text());
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor()) anchors.append(it.fragment().charFormat().anchorHref());
    }
    // The refused link leaves its label. The dropped image leaves the spaces on both sides of it,
    // hence two before "arXiv". The formula stays one block because its lines are joined by line
    // separators, not paragraph breaks.
    EXPECT_EQ(blocks, QStringList({"Title", "Text with site and bad,  arXiv: 2101.00001v2", "$$\u2028E=mc^2\u2028$$", "one",
                                   "two"}));
    // The citation is recognised with a space after the colon, and its version suffix is kept in
    // the target.
    EXPECT_EQ(anchors, QStringList({"https://x.org", "https://arxiv.org/abs/2101.00001v2"}));
    EXPECT_EQ(document.toRawText().contains(u'\uFFFC'), false) << "no image or object was inserted";
}

// Where a growing reply may be cut: at a paragraph after a blank line, never inside an open formula
// or code fence, and nowhere once a line may reach back (a link definition or an HTML block opening,
// in any case, wherever it stands in its line).
TEST(MarkdownCuts, CutsOnlyWhereTheTextBeforeIsSettled) {
    const struct Case {
        const char* name;
        const char* text;
        // The offset of the first character after the cut. In "one\n\ntwo\n" the word "two" starts
        // at 5; with several candidates the last one counts, as 14 in the comparison case.
        qsizetype cut;
        // Tells two kinds of zero apart. An open formula or fence gives no cut yet but may still
        // be closed, after which cuts are possible again, as the 18 after a closed formula shows.
        // A blocked text has met a line that may reach back.
        bool blocked;
    } cases[] = {
        {"a paragraph after a blank line", "one\n\ntwo\n", 5, false},
        {"a comparison is no HTML", "a < b\n\nc > d\n\nnext\n", 14, false},
        {"an HTML block after another angle", "x < y and <PRE>\n\nnext\n", 0, true},
        {"a comment", "text <!-- note\n\nnext\n", 0, true},
        {"a link definition", "[a]: https://example.org\n\nnext\n", 0, true},
        {"inside a display formula", "$$\na\n\nb\n", 0, false},
        {"after a closed display formula", "see $$ x $$ here\n\nnext\n", 18, false},
        {"inside a bracket formula", "\\[\nx\n\ny\n", 0, false},
        {"after a closed inline formula", "a \\( x \\) b\n\nnext\n", 13, false},
        {"inside a code fence", "```\ncode\n\nmore\n", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cut and the blocked state are what reading leaves in the object, so each case starts
        // with a new one.
        MarkdownCuts cuts;
        cuts.read(QString::fromUtf8(c.text));
        EXPECT_EQ(cuts.lastCut(), c.cut);
        EXPECT_EQ(cuts.blocked(), c.blocked);
    }
}

}  // namespace
}  // namespace tarnwell
