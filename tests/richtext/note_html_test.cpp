/*
 * Checks both directions between note HTML and the Delta run list, plus the escaping helpers they
 * can be compared with. Reading tests turn HTML into runs, writing tests turn runs into HTML, and
 * the round-trip test chains the two to show that saved HTML no longer changes. Two helpers build
 * the expected objects and runs, so the tables stay short. Most comparisons use strings, HTML or
 * JSON, and therefore also pin the order of tags and the borders between runs.
 */
#include "app/richtext/note_html.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// A repeated key keeps its last value, because QJsonObject::insert replaces an existing entry.
QJsonObject attrs(std::initializer_list<std::pair<QString, QJsonValue>> values) {
    QJsonObject object;
    for (const auto& [key, value] : values) object.insert(key, value);
    return object;
}

// Runs go through Delta::insert, so neighbours with equal attributes merge here just as they do in
// the code under test. An expected value may thus be split freely without changing its JSON.
Delta deltaOf(std::initializer_list<std::pair<QString, QJsonObject>> runs) {
    Delta delta;
    for (const auto& [text, attributes] : runs) delta.insert(text, attributes);
    return delta;
}

const QJsonObject kBold = attrs({{"bold", true}});

struct ReadCase {
    const char* name;
    QString html;
    Delta expected;
};

class NoteHtmlRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NoteHtmlRead, GivesTheRuns) {
    // Comparing JSON checks attributes and run borders as well as the text.
    EXPECT_EQ(noteHtmlToDelta(GetParam().html).toJson(), GetParam().expected.toJson()) << GetParam().name;
}

// A closing paragraph tag ends the line, and one more newline always closes the document, which is
// why two paragraphs read as "a\nb\n\n". Breaks at the start of a line add nothing: in the row
// with "x<br><br>y" the second break is dropped, giving "x\ny\n". Entities are decoded once, so a
// doubly escaped less-than sign stays an entity in the text. A refused link loses only its link
// attribute and keeps other formats such as bold.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoteHtmlRead,
    ::testing::Values(
        ReadCase{"paragraphs", "<p>a</p><p>b</p>", deltaOf({{"a\nb\n\n", {}}})},
        // Formats are not nested: the inner closing tag ends bold for z too.
        ReadCase{"nested_bold", "x<b>y<strong>w</strong>z</b>", deltaOf({{"x", {}}, {"yw", kBold}, {"z\n", {}}})},
        ReadCase{"mark", "<mark>m</mark>", deltaOf({{"m", attrs({{"background", "#FFF176"}})}, {"\n", {}}})},
        ReadCase{"mailto_single_quoted", "<a href='mailto:a@b.c'>m</a>",
                 deltaOf({{"m", attrs({{"link", "mailto:a@b.c"}})}, {"\n", {}}})},
        ReadCase{"script_href_keeps_text", "<b><a href=\"javascript:alert(1)\">s</a></b>",
                 deltaOf({{"s", kBold}, {"\n", {}}})},
        ReadCase{"file_href_dropped", "<A HREF=\"file:///etc/passwd\">f</A>", deltaOf({{"f\n", {}}})},
        ReadCase{"href_entities", "<a href=\"https://x.org/?a=1&amp;b=2\">q</a>",
                 deltaOf({{"q", attrs({{"link", "https://x.org/?a=1&b=2"}})}, {"\n", {}}})},
        ReadCase{"escaped_entity_stays_entity", "&amp;lt; &lt;&nbsp;&#39;&quot;", deltaOf({{"&lt; < '\"\n", {}}})},
        ReadCase{"no_break_at_line_start", "</p><br>x<br><br>y", deltaOf({{"x\ny\n", {}}})},
        ReadCase{"unknown_tags_and_non_tags", "<script>k</script>a <> b<h1>c</h1><!-->",
                 deltaOf({{"ka <> bc\n", {}}})},
        ReadCase{"empty", "", deltaOf({{"\n", {}}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    Delta delta;
    QString expected;
};

class NoteHtmlWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(NoteHtmlWrite, GivesTheHtml) { EXPECT_EQ(deltaToHtml(GetParam().delta), GetParam().expected); }

// The embed sits between two plain runs and keeps them apart in the delta, yet the writer must
// join them into one paragraph, "ab", without a gap.
Delta withImage() {
    Delta delta = deltaOf({{"a", {}}});
    delta.insertEmbed(QJsonObject{{"image", "x.png"}});
    delta.insert(QStringLiteral("b\n"));
    return delta;
}

// Empty lines at the end are dropped but inner ones stay: "a\n\nb\n\n" gives a, an empty paragraph
// and b. Tags nest in a fixed order, with bold innermost and strike outermost, whatever the order
// of the attributes. A format counts only when its value is the JSON boolean true, while a
// background needs just a non-empty string. The link rows have no final newline, and their
// paragraph is still closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoteHtmlWrite,
    ::testing::Values(
        WriteCase{"empty_document", deltaOf({{"\n", {}}}), ""},
        WriteCase{"only_empty_lines", deltaOf({{"\n\n\n", {}}}), ""},
        WriteCase{"hello", deltaOf({{"Hello\n", {}}}), "<p>Hello</p>"},
        WriteCase{"inner_empty_paragraph_stays", deltaOf({{"a\n\nb\n\n", {}}}), "<p>a</p><p></p><p>b</p>"},
        WriteCase{"all_four_formats",
                  deltaOf({{"x", attrs({{"bold", true}, {"italic", true}, {"underline", true}, {"strike", true}})},
                           {"\n", {}}}),
                  "<p><s><u><i><b>x</b></i></u></s></p>"},
        WriteCase{"bold_as_text_is_ignored", deltaOf({{"x", attrs({{"bold", "true"}})}, {"\n", {}}}), "<p>x</p>"},
        WriteCase{"any_background", deltaOf({{"x", attrs({{"background", "#00FF00"}})}, {"\n", {}}}),
                  "<p><mark>x</mark></p>"},
        WriteCase{"empty_background", deltaOf({{"x", attrs({{"background", ""}})}, {"\n", {}}}), "<p>x</p>"},
        WriteCase{"unsafe_links", deltaOf({{"f", attrs({{"link", "file:///x"}})}, {"t", attrs({{"link", "ftp://h/x"}})},
                                           {"d", attrs({{"link", "data:text/html,x"}})}}),
                  "<p>ftd</p>"},
        WriteCase{"link_trimmed_and_escaped", deltaOf({{"l", attrs({{"link", " https://x.org/?q=\"a\"&b "}})}}),
                  "<p><a href=\"https://x.org/?q=&quot;a&quot;&amp;b\">l</a></p>"},
        WriteCase{"escaped_text", deltaOf({{"<a> & \"q\" 'x'\n", {}}}), "<p>&lt;a&gt; &amp; &quot;q&quot; 'x'</p>"},
        WriteCase{"image_embed_contributes_nothing", withImage(), "<p>ab</p>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A note read and written twice settles: what the editor saves reads back to the same document.
TEST(NoteHtmlRoundTrip, SettlesAfterOneSave) {
    const QStringList notes{
        "<p>a</p><p>b</p>",
        "<p>x <b>bold <i>both</i></b> &amp;lt; <mark>m</mark></p><div>d</div><ul><li>one</li></ul>",
        "<p><a href=\"https://x.org/a?b=1&amp;c=2\">link</a> and <a href=\"javascript:x\">no</a></p>",
        "plain\ntext with a line break",
    };
    for (const QString& note : notes) {
        const QString saved = deltaToHtml(noteHtmlToDelta(note));
        // The second save is compared with the first, not with the note, because the first may
        // legitimately change the markup, for example by dropping a refused link or turning a list
        // into paragraphs.
        EXPECT_EQ(deltaToHtml(noteHtmlToDelta(saved)), saved) << note.toStdString();
    }
    // Reading gives "a\nb\n\n"; the writer drops the empty last line, so no third paragraph
    // appears.
    EXPECT_EQ(deltaToHtml(noteHtmlToDelta("<p>a</p><p>b</p>")), "<p>a</p><p>b</p>");
    // One decoding on reading is matched by one escaping on writing, so the entity neither
    // collapses nor grows with each save.
    EXPECT_EQ(deltaToHtml(noteHtmlToDelta("&amp;lt;")), "<p>&amp;lt;</p>");
}

TEST(DocumentFromNoteHtml, BlankInputGivesTheEmptyDocument) {
    // Covers a missing value, an empty string and one made of spaces only.
    for (const std::optional<QString>& html : {std::optional<QString>(), std::optional<QString>(""),
                                               std::optional<QString>("   ")})
        EXPECT_EQ(documentFromNoteHtml(html), emptyDocumentDelta());
    // The first newline comes from the closing paragraph tag, the second ends the document.
    EXPECT_EQ(documentFromNoteHtml(QString("<p>a</p>")).toJson(), R"([{"insert":"a\n\n"}])");
}

TEST(Delta, MergesEqualRunsSoItsJsonIsCanonical) {
    Delta pieces;
    pieces.insert("a", kBold);
    pieces.insert("b", kBold);
    // An empty insert must leave no run behind.
    pieces.insert("");
    pieces.insert("c\n");
    // QJsonObject keeps its keys sorted, so "attributes" comes before "insert" regardless of
    // insertion order.
    EXPECT_EQ(pieces.toJson(), R"([{"attributes":{"bold":true},"insert":"ab"},{"insert":"c\n"}])");
}

// Quotes stay as they are, unlike in the text deltaToHtml writes, so this result suits element
// text and not attribute values. An ampersand that already begins an entity is escaped again, so
// text must pass through exactly once.
TEST(EscapeHtmlText, EscapesAmpersandAndAngleBracketsOnly) {
    const std::pair<QString, QString> cases[] = {
        {"", ""},
        {"plain \"quoted\" 'text'", "plain \"quoted\" 'text'"},
        {"&", "&amp;"},
        {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
        {"&amp;<<>>", "&amp;amp;&lt;&lt;&gt;&gt;"},
        {"<b>caf\u00e9</b>", "&lt;b&gt;caf\u00e9&lt;/b&gt;"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escapeHtmlText(text), escaped) << text.toStdString();
        // The starting x shows that the appending form adds to the string instead of replacing it.
        QString appended = QStringLiteral("x");
        appendEscapedHtmlText(appended, text);
        EXPECT_EQ(appended, QStringLiteral("x") + escaped) << text.toStdString();
    }
}

}  // namespace
}  // namespace tarnwell
