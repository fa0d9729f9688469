/*
 * Checks string repairs for LaTeX and list indentation, and the matcher that finds formulas and
 * arXiv citations in running text. The three normalizers are compared as plain input and exact
 * output. The matcher runs through a table of expected matches, which two small helpers build and
 * one test compares field by field.
 */
#include "app/richtext/math_text.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(NormalizeLatexForRenderer, RewritesWhatTheRendererLacks) {
    const std::pair<QString, QString> cases[] = {
        {R"( \begin{array}{cc} a & b \\ c & d \end{array} )", R"(\begin{matrix} a & b \\ c & d \end{matrix})"},
        {R"(x = 1 \tag{3})", "x = 1"},
        {R"(x \label{eq:1})", "x"},
        {R"(a \notag)", "a"},
        {R"(a \notagx)", R"(a \notagx)"},
        {R"(\begin{align*} a &= b \\ c &= d \end{align*})", R"(\begin{aligned} a &= b \\ c &= d \end{aligned})"},
        {R"(\begin{equation} x \end{equation})", R"(\begin{aligned} x \end{aligned})"},
        {R"(\begin{alignat}{2} x \end{alignat})", R"(\begin{aligned} x \end{aligned})"},
        {R"(a \\ b)", R"(\begin{aligned}a \\ b\end{aligned})"},
        {"   ", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizeLatexForRenderer(input), expected) << input.toStdString();
}

TEST(NormalizeLatexDelimiters, RepairsModelHabits) {
    // An inline pair whose content holds a line break turns into a display pair, while the
    // one-line \(a\) keeps its delimiters.
    const std::pair<QString, QString> cases[] = {
        {R"($$\text{$$E=mc^2$$}$$)", R"($$E=mc^2$$)"},
        {R"(\\(x\\))", R"(\(x\))"},
        {"\\(a +\nb\\)", "\\[a +\nb\\]"},
        {R"(keep \(a\) inline)", R"(keep \(a\) inline)"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizeLatexDelimiters(input), expected) << input.toStdString();
}

TEST(NormalizeListIndentation, KeepsContinuationLinesInTheirItem) {
    // Continuation lines move to the column where the item's text starts: three spaces under "1.
    // ", two under "- ".
    EXPECT_EQ(normalizeListIndentation("1. Item\n        more\n        again\n\nnext"),
              "1. Item\n   more\n   again\n\nnext");
    // Fenced code inside the item is copied unchanged.
    EXPECT_EQ(normalizeListIndentation("- a\n        b\n        ```\n            code\n        ```\n        c"),
              "- a\n  b\n        ```\n            code\n        ```\n  c");
    // With no list item above, four leading spaces mean an indented code block in markdown, so
    // they must survive.
    EXPECT_EQ(normalizeListIndentation("    code\nplain"), "    code\nplain");
}

struct SpanCase {
    const char* name;
    QString text;
    // An empty optional means that nothing may match at the start of the text.
    std::optional<InlineSpanMatch> expected;
};

class InlineSpans : public ::testing::TestWithParam<SpanCase> {};

// The length covers the delimiters, while the text is the trimmed inside: "$$ x^2 $$" has length 9
// and text "x^2".
InlineSpanMatch math(QString text, QString source, bool display) {
    return {InlineSpanMatch::Kind::math, source.size(), text, source, display, {}};
}
// The text keeps the prefix and also sets the length, so "arXiv: 2101.00001v2" counts 19
// characters although the id has 12. The source stays empty.
InlineSpanMatch citation(QString text, QString id) {
    return {InlineSpanMatch::Kind::arxivCitation, text.size(), text, {}, false, id};
}

TEST_P(InlineSpans, MatchAtTheStart) {
    const std::optional<InlineSpanMatch> found = matchInlineSpanAt(GetParam().text, 0);
    // This has to be an ASSERT: the lines below dereference both optionals, so a mismatch must end
    // the test here.
    ASSERT_EQ(found.has_value(), GetParam().expected.has_value());
    if (!found) return;
    const InlineSpanMatch& expected = *GetParam().expected;
    EXPECT_EQ(found->kind, expected.kind);
    EXPECT_EQ(found->length, expected.length);
    EXPECT_EQ(found->text, expected.text);
    EXPECT_EQ(found->source, expected.source);
    EXPECT_EQ(found->display, expected.display);
    EXPECT_EQ(found->arxivId, expected.arxivId);
}

// A single-dollar formula closes at the next dollar, even in prose: "$5 and $6" matches the 8
// characters "$5 and $" and leaves the 6 outside. Single dollars may not span a line break, but \[
// \] may. The citation prefix is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineSpans,
    ::testing::Values(SpanCase{"double_dollar", "$$ x^2 $$ and", math("x^2", "$$ x^2 $$", true)},
                      SpanCase{"single_dollar", "$y$", math("y", "$y$", false)},
                      SpanCase{"brackets_over_lines", "\\[a\nb\\]", math("a\nb", "\\[a\nb\\]", true)},
                      SpanCase{"parentheses", "\\(z\\)", math("z", "\\(z\\)", false)},
                      SpanCase{"blank_formula_stays_text", "$ $", std::nullopt},
                      SpanCase{"costs", "$5 and $6", math("5 and", "$5 and $", false)},
                      SpanCase{"no_line_break_in_single_dollars", "$a\nb$", std::nullopt},
                      SpanCase{"versioned_id", "arXiv: 2101.00001v2 x", citation("arXiv: 2101.00001v2", "2101.00001v2")},
                      SpanCase{"old_style_id", "arXiv:hep-th/9901001", citation("arXiv:hep-th/9901001", "hep-th/9901001")},
                      SpanCase{"too_few_digits", "arXiv:2101.001", std::nullopt},
                      SpanCase{"lower_case_prefix", "arxiv:2101.00001", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InlineSpans, DollarAfterADollarIsNoStart) {
    // The search begins at index 1, on the second dollar of the pair.
    EXPECT_FALSE(matchInlineSpanAt("$$x", 1).has_value());
    EXPECT_EQ(arxivAbsUrl("2101.00001v2"), "https://arxiv.org/abs/2101.00001v2");
    // The name joins type and value with a dot, not with the C++ scope operator.
    EXPECT_EQ(name(ContentSpanKind::displayMath), "ContentSpanKind.displayMath");
}

}  // namespace
}  // namespace tarnwell
