/*
 * Checks the exact HTML that markdown turns into, and when a message's stored HTML gives way to
 * HTML rebuilt from its text. Each table row runs as its own test through one shared comparison,
 * so a new conversion rule needs only a new row. The last test keeps the text fixed and varies the
 * stored HTML.
 */
#include "app/richtext/markdown_note_html.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// The name becomes the test's suffix, so it must be unique in the table and hold only letters,
// digits and underscores.
struct Case {
    const char* name;
    QString markdown;
    QString expected;
};

class MarkdownToNoteHtml : public ::testing::TestWithParam<Case> {};

TEST_P(MarkdownToNoteHtml, GivesTheNoteHtml) {
    EXPECT_EQ(markdownToNoteHtml(GetParam().markdown), GetParam().expected) << GetParam().markdown.toStdString();
}

// Block structure is flattened into paragraphs: a heading becomes a bold paragraph, numbered items
// get the same bullet as unnumbered ones, and table cells run together. Text between dollars is
// shielded from markdown but still escaped, so the underscores and star in $a_1 * b_2$ survive
// while a less-than sign becomes an entity. A refused link leaves its label behind as plain text.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownToNoteHtml,
    ::testing::Values(
        Case{"blank", "  \n\t ", ""},
        Case{"strong", "**Hi** there", "<p><b>Hi</b> there</p>"},
        Case{"heading", "# Title", "<p><b>Title</b></p>"},
        Case{"emphasis_and_strike", "*a* ~~b~~", "<p><i>a</i> <s>b</s></p>"},
        Case{"bullets", "- one\n- two", "<p>\u2022 one</p><p>\u2022 two</p>"},
        Case{"numbered", "1. one\n2. two", "<p>\u2022 one</p><p>\u2022 two</p>"},
        Case{"nested_list_runs_together", "- outer\n  - inner", "<p>\u2022 outerinner</p>"},
        Case{"quote", "> quoted", "<p>quoted</p>"},
        Case{"rule", "---", ""},
        Case{"fenced_code", "```\na < b\n```", "<p>a &lt; b</p>"},
        Case{"inline_code", "use `x<y` here", "<p>use x&lt;y here</p>"},
        Case{"unsafe_links_keep_text", "[f](file:///etc) [t](ftp://h) [d](data:text/html,x)", "<p>f t d</p>"},
        Case{"safe_link", "[s](https://x.org/?a=\"1\")", "<p><a href=\"https://x.org/?a=&quot;1&quot;\">s</a></p>"},
        Case{"bare_address", "see https://x.org now", "<p>see <a href=\"https://x.org\">https://x.org</a> now</p>"},
        Case{"email_address", "mail a@b.co", "<p>mail <a href=\"mailto:a@b.co\">a@b.co</a></p>"},
        Case{"formula_untouched", "$a_1 * b_2$ and *c*", "<p>$a_1 * b_2$ and <i>c</i></p>"},
        Case{"display_formula_over_lines", "$$\na < b\n\\\\ c\n$$", "<p>$$\na &lt; b\n\\\\ c\n$$</p>"},
        Case{"dollars_as_one_formula", "Price $5 and $6", "<p>Price $5 and $6</p>"},
        Case{"raw_html_escaped", "a <u>b</u>", "<p>a &lt;u&gt;b&lt;/u&gt;</p>"},
        Case{"html_block_escaped", "<div onclick=\"x\">hi</div>", "<p>&lt;div onclick=\"x\"&gt;hi&lt;/div&gt;</p>"},
        Case{"table", "| a | b |\n|---|---|\n| c | d |", "<p>abcd</p>"},
        Case{"image_alt_not_shown", "![alt](https://x.org/i.png) t", "<p> t</p>"},
        // A formula inside a link target is checked with it; its quote can never end the attribute.
        Case{"formula_inside_link_target", "www.x.com$a\" onclick=\"b$", "<p>www.x.com$a\" onclick=\"b$</p>"},
        Case{"formula_inside_safe_link_target", "[t](https://x.org/$q$)", "<p><a href=\"https://x.org/$q$\">t</a></p>"},
        Case{"placeholder_text_in_input_is_not_a_formula_slot", "TWLMATH5ENDTWL", "<p>TWLMATH5ENDTWL</p>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageNoteHtml, KeepsFormattedHtmlAndRebuildsTheRest) {
    const QString text = QStringLiteral("**x**");
    EXPECT_EQ(messageNoteHtml(text, QString("<p><b>x</b></p>")), "<p><b>x</b></p>");
    // The stored HTML carries no formatting although the text does, so the text wins.
    EXPECT_EQ(messageNoteHtml(text, QString("<p>x</p>")), "<p><b>x</b></p>");
    EXPECT_EQ(messageNoteHtml(text, QString("<p><b>**x**</b></p>")), "<p><b>x</b></p>");
    // Italic alone does not save this stored HTML: its second paragraph still begins with a
    // literal heading marker, so the result comes from the text and neither a nor b appears in it.
    EXPECT_EQ(messageNoteHtml(text, QString("<p><i>a</i></p><p># b</p>")), "<p><b>x</b></p>");
    EXPECT_EQ(messageNoteHtml(text, std::nullopt), "<p><b>x</b></p>");
}

}  // namespace
}  // namespace tarnwell
