/*
 * Feeds .mm files, from fixtures or built in place, to the Freeplane reader and compares the
 * resulting documents with what the markup says. Most tests go through `read`, which supplies a
 * clock, and `mapWith`, which wraps a fragment in a root node. Nodes arrive in reading order with
 * the root at index 0, so the tables of cases address children by position. Some tests carry the
 * document further: through the writer and back, through the importer with its notices, or through
 * colours and layout. Broken input must end in a FormatException, while single characters that XML
 * forbids are dropped and counted.
 */
#include "app/io/freeplane_reader.h"

#include "app/core/errors.h"
#include "app/editor/canvas_viewport.h"
#include "app/editor/layout_engine.h"
#include "app/editor/map_canvas_state.h"
#include "app/io/freeplane_importer.h"
#include "app/io/freeplane_writer.h"
#include "app/io/import_flow.h"
#include "app/io/xml_document.h"
#include "app/richtext/note_html.h"
#include "tests/support/manual_clock.h"

#include <QFile>
#include <QXmlStreamReader>

#include <algorithm>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// The fixture folder is a string literal defined by the build, which is why it can stand next to
// "/" without an operator. EXPECT is used because ASSERT returns without a value and so does not
// compile in a function that returns one; a file that cannot be opened gives a failed check and
// empty bytes.
QByteArray fixture(const char* name) {
    QFile file(QStringLiteral(TW_MINDMAP_FIXTURES "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The clock supplies the time for dates the file lacks or holds out of range, so such dates can be
// compared with the document's own creation time. It can end with this call because the document
// is returned by value.
MapDocument read(const QByteArray& bytes, const QString& fileName = QStringLiteral("map.mm")) {
    test::ManualClock clock;
    return readFreeplaneMap(bytes, fileName, clock);
}

// Returns the first match in reading order, as a reference into the document: the document has to
// outlive the result, so do not pass a temporary. When there is no match it throws, which
// GoogleTest reports as a failure of the running test.
const MapNode& nodeWithText(const MapDocument& document, const QString& text) {
    for (const MapNode& node : document.nodes)
        if (node.text == text) return node;
    throw std::runtime_error("no node " + text.toStdString());
}

// Writes one letter for each child of the first sheet's root, in list order: L for topOrLeft and R
// for anything else. A floating child is included, and so is a child whose side was not set, which
// shows as R.
QString firstLevelSides(const MapDocument& document) {
    QString sides;
    for (const MapNode& node : document.nodes)
        if (node.parentId == document.sheets.front().rootNodeId)
            sides += node.positionSide == PositionSide::topOrLeft ? u'L' : u'R';
    return sides;
}

struct DialectCase {
    const char* file;
    // Counts the whole list, so the root is one of these nodes.
    qsizetype nodes;
    qsizetype relations;
    QString sides;
};

class FreeplaneDialects : public testing::TestWithParam<DialectCase> {};

TEST_P(FreeplaneDialects, ReadsNodesRelationsAndSidesAsWritten) {
    const MapDocument document = read(fixture(GetParam().file));
    EXPECT_EQ(document.nodes.size(), GetParam().nodes);
    EXPECT_EQ(document.edges.size(), GetParam().relations);
    EXPECT_EQ(firstLevelSides(document), GetParam().sides);
    // A relation names its target by the id written in the file. Looking the target up among the
    // document's nodes shows that this id was translated to the one the node got when it was read,
    // also when the target stands later in the file.
    for (const MapEdge& edge : document.edges) {
        const bool targetKnown = std::any_of(document.nodes.cbegin(), document.nodes.cend(),
                                             [&](const MapNode& n) { return n.id == edge.targetId; });
        EXPECT_TRUE(targetKnown) << edge.targetId.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FreeplaneDialects,
                         testing::Values(DialectCase{"freemind_0_7.mm", 8, 0, "RLRL"},
                                         DialectCase{"freemind_1_0.mm", 5, 2, "RLL"},
                                         DialectCase{"freeplane_1_3.mm", 5, 1, "RRL"},
                                         DialectCase{"freeplane_1_12.mm", 6, 2, "LRRL"}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the part before the first dot is taken: "freemind_0_7.mm"
                             // becomes "freemind_0_7".
                             return QString::fromLatin1(info.param.file).section(u'.', 0, 0).toStdString();
                         });

TEST(FreeplaneReader, FreeMindDetailsComeThroughTheVocabulary) {
    const MapDocument document = read(fixture("freemind_1_0.mm"));
    EXPECT_EQ(document.title, QStringLiteral("Trip plan"));  // HTML in TEXT, <br> unclosed
    const MapNode& dayOne = nodeWithText(document, QStringLiteral("Day one"));
    EXPECT_EQ(dayOne.createdAt, Timestamp::fromMillisecondsSinceEpoch(1300000000001));
    // Stops the test when the note is missing, because the next check dereferences the optional.
    ASSERT_TRUE(dayOne.noteHtml);
    EXPECT_EQ(*dayOne.noteHtml, QStringLiteral("<html>\n  <head>\n\n  </head>\n  <body>\n    <p>\n      Pack the "
                                               "\"tent\"\n    </p>\n  </body>\n</html>"));
    EXPECT_EQ(nodeWithText(document, QStringLiteral("Day two")).icons,
              (QStringList{QStringLiteral("priority_1"), QStringLiteral("stop")}));
    const MapNode& wayHome = nodeWithText(document, QStringLiteral("Way home"));
    // Relations are numbered in the order they are read. This one has to run from "Way home" to
    // "Day one", which would come out swapped if source and target were mixed up.
    EXPECT_EQ(document.edges[1].sourceId, wayHome.id);
    EXPECT_EQ(document.edges[1].targetId, dayOne.id);
    EXPECT_EQ(document.edges[1].style.startArrow, ArrowType::defaultArrow);
    EXPECT_EQ(document.edges[0].style.transparency, 200);
}

// A map whose titles are highlighted code, as Freeplane writes it: each title is the text content
// of its html, a line break counting as a blank, with white space collapsed, read by Qt's own XML
// reader here; export and import give the same titles again.
TEST(FreeplaneReader, HtmlTitlesAreTheirTextContentAndComeBackThroughExport) {
    // The expected titles are worked out from the same bytes by a second parser, so a mistake in
    // the reader cannot hide in a hand-copied list.
    const QByteArray file = fixture("freeplane_html_titles.mm");
    QStringList expected;
    QXmlStreamReader xml(file);
    QString title;
    // Depth inside the current title, and 0 outside one. The richcontent element sets it to 1,
    // each element within adds 1 and each end tag takes 1 off. For richcontent, html, body, p it
    // climbs to 4, and it is back at 0 just when richcontent closes.
    int inTitle = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"richcontent" && xml.attributes().value(QStringLiteral("TYPE")) == u"NODE") {
            inTitle = 1;
            title.clear();
        } else if (inTitle && xml.isStartElement()) {
            ++inTitle;
            // Without this blank the words on both sides of a line break would run together.
            // Surplus blanks do no harm, since the finished title is simplified.
            if (xml.name() == u"br") title += u' ';
        } else if (inTitle && xml.isCharacters()) {
            title += xml.text();
        } else if (inTitle && xml.isEndElement() && --inTitle == 0) {
            expected << title.simplified();
        }
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // Keeps the comparisons below from passing on two empty lists, and makes the index on the next
    // line valid.
    ASSERT_EQ(expected.size(), 4);
    EXPECT_EQ(expected[0], QStringLiteral("object Hi { def main(args: Array[String]) = println(\"Hi!\") }"));

    // Leaves out the two nodes of the fixture whose titles are plain, since the expected list
    // holds only titles written as rich content.
    const auto richTitles = [](const MapDocument& document) {
        QStringList titles;
        for (const MapNode& node : document.nodes)
            if (node.text != QStringLiteral("Code snippets") && node.text != QStringLiteral("Plain node"))
                titles << node.text;
        return titles;
    };
    const MapDocument document = read(file);
    // Compared before any sorting, so the first reading must also give the titles in file order.
    EXPECT_EQ(richTitles(document), expected);
    test::ManualClock clock;
    const MapDocument again = readFreeplaneMap(writeFreeplaneSheet(document, document.sheets[0].id), "x.mm", clock);
    QStringList exported = richTitles(again);
    // After the round trip only the set of titles matters, not the order in which the writer put
    // the nodes. Sorting keeps duplicates, so a lost or doubled title still shows.
    std::sort(exported.begin(), exported.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported, expected);
}

TEST(FreeplaneReader, FreeplaneStylesSettingsAndRichContent) {
    const MapDocument old = read(fixture("freeplane_1_3.mm"));
    ASSERT_EQ(old.namedStyles.size(), 5);  // the stylenode with only TEXT is skipped
    EXPECT_EQ(old.namedStyles[2].name, QStringLiteral("default"));
    EXPECT_EQ(old.namedStyles[2].style.fontFamily, QStringLiteral("SansSerif"));
    // A link to another node is stored as "node:" and the id that node has in the document, not
    // the id written in the file.
    EXPECT_EQ(nodeWithText(old, QStringLiteral("Plan")).link, QStringLiteral("node:") + nodeWithText(old, QStringLiteral("Ship")).id);
    EXPECT_EQ(old.edges[0].style.dash, DashPattern::closeDots);
    EXPECT_EQ(old.edges[0].style.transparency, 80);

    const MapDocument document = read(fixture("freeplane_1_12.mm"));
    EXPECT_EQ(document.settings.edgeColorConfiguration.size(), 3);
    EXPECT_TRUE(document.settings.autoCompactLayout);
    EXPECT_FALSE(document.settings.showNoteIcons);
    const MapNode& questions = nodeWithText(document, QStringLiteral("Questions"));
    EXPECT_EQ(questions.tags, (QStringList{"open", "urgent", "later"}));
    EXPECT_EQ(questions.style.borderWidth, 2.0);
    // The length is kept in points: 10 cm / 2.54 * 72 = 283.4645669. The tolerance covers the
    // digits cut off here.
    EXPECT_NEAR(*questions.style.maxWidth, 283.4645669, 1e-6);
    EXPECT_EQ(nodeWithText(document, QStringLiteral("Why")).nodeType, NodeType::floating);
    EXPECT_EQ(nodeWithText(document, QStringLiteral("Floating note")).nodeType, NodeType::floating);
    const MapNode& sources = nodeWithText(document, QStringLiteral("Sources"));
    EXPECT_EQ(sources.noteHtml, QStringLiteral("<p>latest note</p>"));
    EXPECT_EQ(sources.detailHtml, QStringLiteral("<p>first</p>"));
    // An attribute whose value is empty still counts as an attribute, so the list has two entries
    // and the second index below is valid.
    ASSERT_EQ(sources.attributes.size(), 2);
    EXPECT_EQ(sources.attributes[1].value, QString());
    EXPECT_EQ(document.edges[0].style.shape, ArrowLinkShape::straight);
    EXPECT_EQ(document.edges[1].style.dash, DashPattern::dashed);
}

// What a note or detail shows: the text of its paragraphs, one line each.
QString shownLines(const std::optional<QString>& html) {
    // The note's HTML goes through the same Delta conversion that is used for editing, and the
    // text of its operations is joined. Operations that are not text are passed over. The final
    // trim removes the line break that ends the last paragraph, so the expected strings need none.
    QStringList lines;
    QString line;
    const Delta document = documentFromNoteHtml(html);
    for (const DeltaOp& op : document.ops())
        if (op.isText()) line += op.text();
    return line.trimmed();
}

// Freeplane 1.9 and later keep notes and details typed as plain text, Markdown or "auto" in a
// `text` element: the words are read as written, and come back so through an export.
TEST(FreeplaneReader, TextNotesAndDetailsKeepTheirWordsThroughTheCanvasAndAnExport) {
    const MapDocument document = read(fixture("freeplane_1_9_text_notes.mm"));
    // The words contain markup on purpose. If "a </p><p> b" were taken as HTML it would split into
    // two paragraphs, and the script element would vanish; as plain words both must come out
    // unchanged. A null detail means that the node has none.
    const struct {
        const char* node;
        const char* note;
        const char* detail;
    } expected[] = {
        {"Markdown", "* use **<b>** for bold\n* x <y> z & more", nullptr},
        {"Auto", "x <y> z", "a </p><p> b"},
        {"Text", "if a < b && c > d", "<script>x</script> stays"},
    };
    test::ManualClock clock;
    // Exported and read again, so the loop below can hold both documents to the same table.
    const MapDocument again = readFreeplaneMap(writeFreeplaneSheet(document, document.sheets[0].id), "x.mm", clock);
    for (const MapDocument* map : {&document, &again}) {
        for (const auto& node : expected) {
            // The loops run the same checks for six combinations of map and node. The trace names
            // the node and the pass in a failure message.
            SCOPED_TRACE(std::string(node.node) + (map == &again ? " after export" : ""));
            const MapNode& read = nodeWithText(*map, QString::fromUtf8(node.node));
            EXPECT_EQ(shownLines(read.noteHtml), QString::fromUtf8(node.note));
            if (node.detail) EXPECT_EQ(shownLines(read.detailHtml), QString::fromUtf8(node.detail));
            else EXPECT_EQ(read.detailHtml, std::nullopt);
        }
    }
    // The model holds HTML, so plain words are stored escaped inside a paragraph. The escapes are
    // what keep "<y>" from turning into an element when the note is shown.
    EXPECT_EQ(nodeWithText(document, QStringLiteral("Auto")).noteHtml, QStringLiteral("<p>x &lt;y&gt; z</p>"));
}

// Joins the strings as they are, so callers have to pass markup that is already escaped. The inner
// part lands directly under the root, which makes its first node `nodes[1]` of the document that
// is read.
QByteArray mapWith(const QByteArray& rootInner, const QByteArray& rootAttributes = "TEXT=\"root\"") {
    return "<map version=\"freeplane 1.9.0\"><node " + rootAttributes + ">" + rootInner + "</node></map>";
}

// Each case: a root holding one child described by `child`; what the child reads as.
struct NodeCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    QByteArray child;
    // Receives the first child, `nodes[1]`, and the whole document for cases that look at
    // siblings, relations or the creation time.
    std::function<void(const MapNode&, const MapDocument&)> check;
};

class FreeplaneNodeValues : public testing::TestWithParam<NodeCase> {};

TEST_P(FreeplaneNodeValues, ReadAsTheTablesSay) {
    const MapDocument document = read(mapWith(GetParam().child));
    // The check is handed index 1, so a document with only a root has to stop the test here.
    ASSERT_GE(document.nodes.size(), 2);
    GetParam().check(document.nodes[1], document);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FreeplaneNodeValues,
    testing::Values(
        NodeCase{"fork_with_cloud_floats", "<node TEXT=\"a\" STYLE=\"fork\"><cloud/></node>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.nodeType, NodeType::floating); }},
        NodeCase{"capital_fork_with_cloud_is_normal", "<node TEXT=\"a\" STYLE=\"FORK\"><cloud/></node>",
                 [](const MapNode& n, const MapDocument&) {
                     // The floating rule compares STYLE with its case, so "FORK" beside a cloud
                     // does not make the node float. The shape is still recognised as a fork,
                     // because that lookup ignores the case.
                     EXPECT_EQ(n.nodeType, NodeType::normal);
                     EXPECT_EQ(n.style.shape, NodeShape::fork);
                 }},
        NodeCase{"length_units", "<node TEXT=\"a\" MAX_WIDTH=\"2.54cm\" MIN_WIDTH=\"10 px\" ICON_SIZE=\"wide\"/>",
                 [](const MapNode& n, const MapDocument&) {
                     // 2.54 cm is one inch, which is 72 points. A blank before the unit is allowed
                     // and px is taken one to one, so "10 px" gives 10. A value with no number,
                     // like "wide", leaves the field unset instead of 0.
                     EXPECT_DOUBLE_EQ(*n.style.maxWidth, 72.0);
                     EXPECT_EQ(n.style.minWidth, 10.0);
                     EXPECT_EQ(n.style.iconSize, std::nullopt);
                 }},
        // Each on a node of its own: none is read only beside another.
        NodeCase{"each_shape_attribute_is_read_alone",
                 "<node TEXT=\"a\" BACKGROUND_COLOR=\"#010203\"/><node TEXT=\"b\" BORDER_WIDTH=\"3\"/>"
                 "<node TEXT=\"c\" BORDER_WIDTH_LIKE_EDGE=\"true\"/><node TEXT=\"d\" BORDER_COLOR=\"#040506\"/>"
                 "<node TEXT=\"e\" BORDER_COLOR_LIKE_EDGE=\"true\"/><node TEXT=\"f\" BORDER_DASH=\"CLOSE_DOTS\"/>"
                 "<node TEXT=\"g\" BORDER_DASH_LIKE_EDGE=\"true\"/><node TEXT=\"h\" TEXT_ALIGN=\"center\"/>"
                 "<node TEXT=\"i\" MAX_WIDTH=\"100\"/><node TEXT=\"j\" MIN_WIDTH=\"5\"/>"
                 "<node TEXT=\"k\" UNIFORM_SHAPE=\"true\"/><node TEXT=\"l\" VGAP_QUANTITY=\"4\"/>"
                 "<node TEXT=\"m\" SHAPE_HORIZONTAL_MARGIN=\"2\"/><node TEXT=\"n\" SHAPE_VERTICAL_MARGIN=\"1\"/>"
                 "<node TEXT=\"o\" ICON_SIZE=\"12\"/>",
                 [](const MapNode&, const MapDocument& d) {
                     // Fifteen children and the root. As each child is a leaf, child n stands at
                     // index n, so `style(1)` belongs to "a" and `style(15)` to "o".
                     ASSERT_EQ(d.nodes.size(), 16);
                     const auto style = [&](qsizetype child) { return d.nodes[child].style; };
                     EXPECT_EQ(style(1).backgroundColor, QStringLiteral("#010203"));
                     EXPECT_EQ(style(2).borderWidth, 3.0);
                     EXPECT_TRUE(style(3).borderWidthLikeEdge);
                     EXPECT_EQ(style(4).borderColor, QStringLiteral("#040506"));
                     EXPECT_TRUE(style(5).borderColorLikeEdge);
                     EXPECT_EQ(style(6).borderDash, DashPattern::closeDots);
                     EXPECT_TRUE(style(7).borderDashLikeEdge);
                     EXPECT_EQ(style(8).textAlign, TextAlign::center);
                     EXPECT_EQ(style(9).maxWidth, 100.0);
                     EXPECT_EQ(style(10).minWidth, 5.0);
                     EXPECT_TRUE(style(11).uniformShape);
                     EXPECT_EQ(style(12).vgapQuantity, 4.0);
                     EXPECT_EQ(style(13).horizontalMargin, 2.0);
                     EXPECT_EQ(style(14).verticalMargin, 1.0);
                     EXPECT_EQ(style(15).iconSize, 12.0);
                 }},
        NodeCase{"icons_by_case_insensitive_table", "<node TEXT=\"a\"><icon BUILTIN=\"FULL-3\"/><icon BUILTIN=\"smily\"/><icon/></node>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.icons, QStringList{"priority_3"}); }},
        NodeCase{"overflowing_times_are_now", "<node TEXT=\"a\" CREATED=\"99999999999999999999\" MODIFIED=\"9223372036854775807\"/>",
                 [](const MapNode& n, const MapDocument& d) {
                     // The first number is too large for 64 bits. The second is the largest signed
                     // 64-bit value, so it parses, yet it lies beyond the times accepted. Both
                     // fall back to the time of reading, which is also the document's creation
                     // time.
                     EXPECT_EQ(n.createdAt, d.createdAt);
                     EXPECT_EQ(n.modifiedAt, d.createdAt);
                 }},
        NodeCase{"time_below_one_is_now", "<node TEXT=\"a\" CREATED=\"0\"/>",
                 [](const MapNode& n, const MapDocument& d) { EXPECT_EQ(n.createdAt, d.createdAt); }},
        NodeCase{"html_text_parsed", "<node TEXT=\"&lt;html&gt;&lt;body&gt;&lt;b&gt;Bold&lt;/b&gt;   text&lt;/body&gt;&lt;/html&gt;\"/>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.text, QStringLiteral("Bold text")); }},
        NodeCase{"html_text_with_entities_stripped", "<node TEXT=\"&lt;html&gt;a&amp;nbsp;&lt;br&gt;&#10;b&lt;/html&gt;\"/>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.text, QStringLiteral("a b")); }},
        // Each node keeps its children that are no nodes wherever they stand among its child nodes,
        // in their order; text and comments between them are passed over.
        NodeCase{"children_between_child_nodes_stay_with_their_node",
                 "<node TEXT=\"a\"><icon BUILTIN=\"full-1\"/>text<node TEXT=\"b\"><icon BUILTIN=\"full-3\"/></node>"
                 "<attribute NAME=\"k\" VALUE=\"v\"/><node TEXT=\"c\"/><!-- x --><icon BUILTIN=\"full-2\"/></node>"
                 "<node TEXT=\"d\"><icon BUILTIN=\"full-4\"/></node>",
                 [](const MapNode& n, const MapDocument& d) {
                     // Reading order goes down before it goes on: root, a, b, c, d at 0 to 4. Node
                     // a has one icon before b and one after c, so its data must still be open
                     // after its children were read.
                     ASSERT_EQ(d.nodes.size(), 5);
                     EXPECT_EQ(n.icons, (QStringList{"priority_1", "priority_2"}));
                     ASSERT_EQ(n.attributes.size(), 1);
                     EXPECT_EQ(n.attributes[0].key, QStringLiteral("k"));
                     EXPECT_EQ(d.nodes[2].icons, QStringList{"priority_3"});
                     EXPECT_TRUE(d.nodes[2].attributes.isEmpty());
                     // The icon and the attribute beside c belong to a. If they were given to the
                     // node read last, c or b would hold them.
                     EXPECT_TRUE(d.nodes[3].icons.isEmpty());
                     EXPECT_EQ(d.nodes[4].icons, QStringList{"priority_4"});
                     // After a closes, d has to hang on the root again and not on a.
                     EXPECT_EQ(d.nodes[4].parentId, d.nodes[0].id);
                 }},
        // Plain and other texts side by side, one trimmed, each whole after the next is read.
        NodeCase{"ascii_and_other_texts_side_by_side",
                 "<node TEXT=\"plain\"/><node TEXT=\"Caf\xC3\xA9 &#x1F600;\"/><node TEXT=\"  padded \"/>"
                 "<node TEXT=\"&lt;tag&gt; &amp; more\"/>",
                 [](const MapNode&, const MapDocument& d) {
                     // Four children and the root. The texts are compared only after the whole map
                     // is read, so one that shared a reused buffer would by now hold a later
                     // title.
                     ASSERT_EQ(d.nodes.size(), 5);
                     EXPECT_EQ(d.nodes[1].text, QStringLiteral("plain"));
                     EXPECT_EQ(d.nodes[2].text, QString::fromUtf8("Caf\xC3\xA9 \xF0\x9F\x98\x80"));
                     EXPECT_EQ(d.nodes[3].text, QStringLiteral("padded"));
                     EXPECT_EQ(d.nodes[4].text, QStringLiteral("<tag> & more"));
                 }},
        NodeCase{"rich_node_text_in_text_element", "<node TEXT=\"\"><richcontent TYPE=\"NODE\"><text>  x &lt;b&gt;y&lt;/b&gt; </text></richcontent></node>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.text, QStringLiteral("x y")); }},
        // Fragments of a real map whose titles are highlighted code: the blanks stand in elements
        // of their own or between them, and a line break parts two lines.
        NodeCase{"rich_title_keeps_blanks_in_and_between_elements_and_at_line_breaks",
                 "<node TEXT=\"\"><richcontent TYPE=\"NODE\"><html>\n  <head>\n    \n  </head>\n  <body>\n"
                 "    <p>\n      <span style=\"color: #000080\"><b>object</b></span><span> </span>Hi {\n    </p>\n"
                 "    <p><b>def</b> <i>main</i></p><p>\n      lang=en&quot;<br/>alias javac\n    </p>\n"
                 "  </body>\n</html></richcontent></node>",
                 [](const MapNode& n, const MapDocument&) {
                     // The blank between "object" and "Hi" stands alone in a span, and the one
                     // between "def" and "main" stands between two elements; dropping
                     // white-space-only text would join the words. The ends of paragraphs and the
                     // br each add one blank, and the indentation collapses into them.
                     EXPECT_EQ(n.text, QStringLiteral("object Hi { def main lang=en\" alias javac"));
                 }},
        NodeCase{"rich_title_in_text_element_counts_line_breaks",
                 "<node TEXT=\"\"><richcontent TYPE=\"NODE\"><text>one&lt;br/&gt;two &lt;b&gt;x&lt;/b&gt; "
                 "&lt;i&gt;y&lt;/i&gt;</text></richcontent></node>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.text, QStringLiteral("one two x y")); }},
        NodeCase{"note_and_details_keep_blanks_between_inline_elements",
                 "<node TEXT=\"a\"><richcontent TYPE=\"NOTE\"><html><body><p><b>a</b> <i>b</i></p></body></html>"
                 "</richcontent><richcontent TYPE=\"DETAILS\"><html><body><p><b>c</b> </p></body></html></richcontent></node>",
                 [](const MapNode& n, const MapDocument&) {
                     // The html and body wrappers go, but the inner markup stays as written. The
                     // blank between the two inline elements is kept, and so is the one at the end
                     // of the details.
                     EXPECT_EQ(n.noteHtml, QStringLiteral("<p><b>a</b> <i>b</i></p>"));
                     EXPECT_EQ(n.detailHtml, QStringLiteral("<p><b>c</b> </p>"));
                 }},
        NodeCase{"texts_starting_with_feff_keep_it",
                 "<node TEXT=\"\xEF\xBB\xBFx\"/><node TEXT=\"\xEF\xBB\xBF\"><attribute NAME=\"\xEF\xBB\xBFk\" VALUE=\"v\"/>"
                 "<tarnwell DATA=\"{&quot;note&quot;:&quot;\xEF\xBB\xBFn&quot;}\"/></node>",
                 [](const MapNode&, const MapDocument& d) {
                     // U+FEFF marks the byte order only at the very start of a file. Inside a
                     // value it is an ordinary character, so it has to survive in a title, a title
                     // made of nothing else, an attribute name and a note from the app's own data.
                     const QString feff(QChar(0xFEFF));
                     ASSERT_EQ(d.nodes.size(), 3);
                     EXPECT_EQ(d.nodes[1].text, feff + u'x');
                     EXPECT_EQ(d.nodes[2].text, feff);
                     ASSERT_EQ(d.nodes[2].attributes.size(), 1);
                     EXPECT_EQ(d.nodes[2].attributes[0].key, feff + u'k');
                     EXPECT_EQ(d.nodes[2].noteHtml, feff + u'n');
                 }},
        NodeCase{"link_to_unknown_id_unchanged", "<node TEXT=\"a\" LINK=\"#ID_nowhere\"/>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.link, QStringLiteral("#ID_nowhere")); }},
        NodeCase{"forward_link_resolves", "<node TEXT=\"a\" LINK=\"#ID_b\"/><node TEXT=\"b\" ID=\"ID_b\"/>",
                 [](const MapNode& n, const MapDocument& d) { EXPECT_EQ(n.link, QStringLiteral("node:") + d.nodes[2].id); }},
        NodeCase{"arrowlink_without_destination_skipped_and_unknown_kept_raw",
                 "<node TEXT=\"a\"><arrowlink/><arrowlink DESTINATION=\"ID_x\" DASH=\"2   7\" ENDARROW=\"circle\"/></node>",
                 [](const MapNode&, const MapDocument& d) {
                     // An arrowlink without a destination makes no relation, so one remains out of
                     // two. A destination that matches no node keeps the id from the file, and the
                     // run of blanks in "2   7" does not hinder the dash lookup.
                     ASSERT_EQ(d.edges.size(), 1);
                     EXPECT_EQ(d.edges[0].targetId, QStringLiteral("ID_x"));
                     EXPECT_EQ(d.edges[0].style.dash, DashPattern::dotted);
                     EXPECT_EQ(d.edges[0].style.endArrow, ArrowType::circle);
                 }},
        NodeCase{"only_first_app_data_counts",
                 "<node TEXT=\"a\"><tarnwell DATA=\"{&quot;x&quot;:5}\"/><tarnwell DATA=\"{&quot;y&quot;:6}\"/></node>",
                 [](const MapNode& n, const MapDocument&) {
                     // The second element is ignored as a whole, not merged: its y does not reach
                     // the node although the first element gives none.
                     EXPECT_EQ(n.positionX, 5.0);
                     EXPECT_EQ(n.positionY, std::nullopt);
                 }},
        NodeCase{"app_data_not_an_object_ignored", "<node TEXT=\"a\"><tarnwell DATA=\"[1]\"/></node>",
                 [](const MapNode& n, const MapDocument&) { EXPECT_EQ(n.positionX, std::nullopt); }},
        NodeCase{"arrows_index_counts_this_nodes_relations",
                 "<node TEXT=\"a\" ID=\"A\"><arrowlink DESTINATION=\"A\"/><arrowlink DESTINATION=\"A\"/>"
                 "<tarnwell DATA=\"{&quot;arrows&quot;:[{&quot;i&quot;:1,&quot;s&quot;:&quot;square&quot;,&quot;e&quot;:&quot;bogus&quot;},{&quot;i&quot;:2,&quot;s&quot;:&quot;circle&quot;}]}\"/></node>",
                 [](const MapNode&, const MapDocument& d) {
                     // The index "i" counts the node's relations from 0, so 1 means the second
                     // one. There the start becomes a square, and the unknown name "bogus" leaves
                     // the end without an arrow. Index 2 is past the last relation, so its circle
                     // turns up nowhere.
                     ASSERT_EQ(d.edges.size(), 2);
                     EXPECT_EQ(d.edges[0].style.startArrow, ArrowType::none);
                     EXPECT_EQ(d.edges[1].style.startArrow, ArrowType::square);
                     EXPECT_EQ(d.edges[1].style.endArrow, ArrowType::none);
                 }},
        NodeCase{"eight_digit_colours_have_alpha_last_six_digit_ones_stay",
                 "<node TEXT=\"a\" COLOR=\"#11223380\" BACKGROUND_COLOR=\"#00ff00ff\" BORDER_COLOR=\"#abcdef\">"
                 "<edge COLOR=\"#0000ffff\"/><cloud COLOR=\"#ffffff00\"/><arrowlink DESTINATION=\"ID_x\" COLOR=\"#7c007cff\"/></node>",
                 [](const MapNode& n, const MapDocument& d) {
                     // The file writes red, green, blue, alpha, while the document uses Qt's order
                     // with alpha first: "#11223380" becomes "#80112233". Six digits hold no alpha
                     // and stay as they are. The same rule has to apply to nodes, edges, clouds
                     // and relations.
                     EXPECT_EQ(n.style.color, QStringLiteral("#80112233"));
                     EXPECT_EQ(n.style.backgroundColor, QStringLiteral("#ff00ff00"));
                     EXPECT_EQ(n.style.borderColor, QStringLiteral("#abcdef"));
                     EXPECT_EQ(n.edgeStyle->color, QStringLiteral("#ff0000ff"));
                     EXPECT_EQ(n.cloud->color, QStringLiteral("#00ffffff"));
                     ASSERT_EQ(d.edges.size(), 1);
                     EXPECT_EQ(d.edges[0].style.color, QStringLiteral("#ff7c007c"));
                 }},
        // The attribute found at a place of one node's list is the reader's first guess for the next.
        NodeCase{"attributes_in_another_order_on_each_node",
                 "<node TEXT=\"a\" COLOR=\"#112233\" FOLDED=\"true\" LINK=\"#B\"/>"
                 "<node FOLDED=\"false\" LINK=\"x\" XTEXT=\"no\" TEXT=\"b\" ID=\"B\" COLOR=\"#445566\"/>",
                 [](const MapNode& n, const MapDocument& d) {
                     // The two nodes list their attributes in different orders, so a guess by
                     // place must be confirmed by the full name. XTEXT ends in TEXT and stands
                     // before it, which would give the title "no" if only part of the name were
                     // compared.
                     EXPECT_EQ(n.text, QStringLiteral("a"));
                     EXPECT_EQ(n.style.color, QStringLiteral("#112233"));
                     EXPECT_TRUE(n.collapsed);
                     const MapNode& b = d.nodes[2];
                     // The link points to a node further on in the file, so it can be resolved
                     // only when the ids of later nodes are known.
                     EXPECT_EQ(n.link, QStringLiteral("node:") + b.id);
                     EXPECT_EQ(b.text, QStringLiteral("b"));
                     EXPECT_EQ(b.style.color, QStringLiteral("#445566"));
                     EXPECT_FALSE(b.collapsed);
                     EXPECT_EQ(b.link, QStringLiteral("x"));
                 }},
        NodeCase{"font_attributes_in_another_order_on_each_node",
                 "<node TEXT=\"a\"><font NAME=\"Serif\" SIZE=\"14\" BOLD=\"true\" ITALIC=\"true\"/></node>"
                 "<node TEXT=\"b\"><font UNDERLINED=\"true\" STRIKETHROUGH=\"true\" SIZE=\"9.5\" NAME=\"Mono\" ITALIC=\"TRUE\"/></node>",
                 [](const MapNode& n, const MapDocument& d) {
                     EXPECT_EQ(n.style.fontFamily, QStringLiteral("Serif"));
                     EXPECT_EQ(n.style.fontSize, 14.0);
                     EXPECT_TRUE(n.style.bold);
                     EXPECT_TRUE(n.style.italic);
                     // The second font sets these two and the first does not. Values of one node
                     // must not carry over to another in either direction, which is why the absent
                     // ones are checked too.
                     EXPECT_FALSE(n.style.strikethrough);
                     EXPECT_FALSE(n.style.underline);
                     const NodeStyle& b = d.nodes[2].style;
                     EXPECT_EQ(b.fontFamily, QStringLiteral("Mono"));
                     EXPECT_EQ(b.fontSize, 9.5);
                     EXPECT_FALSE(b.bold);
                     // ITALIC is written as "TRUE" here, and only the lower-case "true" switches a
                     // font attribute on.
                     EXPECT_FALSE(b.italic);
                     EXPECT_TRUE(b.strikethrough);
                     EXPECT_TRUE(b.underline);
                 }},
        // At its size the title could not be laid out, nor the node read.
        NodeCase{"font_size_past_the_bound_is_the_bound",
                 "<node TEXT=\"a\"><font SIZE=\"99999999999\"/></node><node TEXT=\"b\"><font SIZE=\"1e300\"/></node>"
                 "<node TEXT=\"c\"><font SIZE=\"1000\"/></node>",
                 [](const MapNode& n, const MapDocument& d) {
                     EXPECT_EQ(n.style.fontSize, kMaxFontSize);
                     EXPECT_EQ(d.nodes[2].style.fontSize, kMaxFontSize);
                     // A size of 1000 passes unchanged, so the bound is not below it and large but
                     // usable titles keep their size.
                     EXPECT_EQ(d.nodes[3].style.fontSize, 1000.0);
                 }},
        NodeCase{"repeated_id_stays_unique", "<node TEXT=\"a\" ID=\"D\"/><node TEXT=\"b\" ID=\"D\" LINK=\"#D\"/>",
                 [](const MapNode& n, const MapDocument& d) {
                     // The first node with an id keeps the claim to it. The second gets an id of
                     // its own, and a link to the repeated id, even from the second node itself,
                     // leads to the first.
                     EXPECT_NE(n.id, d.nodes[2].id);
                     EXPECT_EQ(d.nodes[2].link, QStringLiteral("node:") + n.id);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Enough nodes that their list is memory of its own, which the reader asks to be backed by huge
// pages; every record still comes whole, in reading order.
TEST(FreeplaneReader, AMapOfFortyThousandNodesReadsWhole) {
    QByteArray children;
    for (int i = 0; i < 40000; ++i)
        children += "<node TEXT=\"n" + QByteArray::number(i) + "\" ID=\"ID_" + QByteArray::number(i) + "\"/>";
    const MapDocument document = read(mapWith(children + "<node TEXT=\"last\" LINK=\"#ID_39999\"/>"));
    // The root, 40000 numbered children and the last one. Child number i stands at index i + 1, so
    // "n39999" is at 40000 and the linking node at 40001.
    ASSERT_EQ(document.nodes.size(), 40002);
    EXPECT_EQ(document.nodes[1].text, QStringLiteral("n0"));
    EXPECT_EQ(document.nodes[40000].text, QStringLiteral("n39999"));
    EXPECT_EQ(document.nodes[40000].parentId, document.nodes[0].id);
    // The target is the node just before the last, so the lookup of ids has to hold up at this
    // size as well.
    EXPECT_EQ(document.nodes[40001].link, QStringLiteral("node:") + document.nodes[40000].id);
}

// No editor writes a second root node, but the file holds its tree: it is the map's second sheet,
// and a link between the trees still finds its node.
TEST(FreeplaneReader, ASecondRootNodeIsASheetOfItsOwn) {
    // The link in the first tree names a node of the second, which is read later. Ids are
    // therefore resolved across the whole file and not tree by tree.
    const MapDocument document =
        read("<map version=\"freeplane 1.9.0\"><node TEXT=\"First\" ID=\"A\"><node TEXT=\"a\" LINK=\"#B1\"/></node>"
             "<node TEXT=\"Second\"><node TEXT=\"b\" ID=\"B1\"/><node TEXT=\"c\"/></node></map>");
    ASSERT_EQ(document.sheets.size(), 2);
    ASSERT_EQ(document.nodes.size(), 5);
    const MapSheet& first = document.sheets[0];
    const MapSheet& second = document.sheets[1];
    EXPECT_EQ(first.title, QStringLiteral("First"));
    EXPECT_EQ(second.title, QStringLiteral("Second"));
    EXPECT_LT(first.displayOrder, second.displayOrder);
    const MapNode& secondRoot = nodeWithText(document, QStringLiteral("Second"));
    EXPECT_EQ(second.rootNodeId, secondRoot.id);
    // The second root must not be hung under the first, or its tree would belong to both sheets.
    EXPECT_EQ(secondRoot.parentId, std::nullopt);
    for (const char* text : {"Second", "b", "c"})
        EXPECT_EQ(nodeWithText(document, QString::fromLatin1(text)).sheetId, second.id) << text;
    EXPECT_EQ(nodeWithText(document, QStringLiteral("b")).parentId, secondRoot.id);
    EXPECT_EQ(nodeWithText(document, QStringLiteral("a")).sheetId, first.id);
    EXPECT_EQ(nodeWithText(document, QStringLiteral("a")).link,
              QStringLiteral("node:") + nodeWithText(document, QStringLiteral("b")).id);

    // No sheet shows a relation to another: it is left out, and counted for the notice.
    const ImportedMaps file = FreeplaneImporter(std::make_shared<test::ManualClock>())
                                  .readMaps("<map><node TEXT=\"First\" ID=\"A\"><arrowlink DESTINATION=\"B\"/>"
                                            "<node TEXT=\"a\"><arrowlink DESTINATION=\"A\"/></node></node>"
                                            "<node TEXT=\"Second\" ID=\"B\"/></map>",
                                            "two.mm", nullptr);
    ASSERT_EQ(file.maps.size(), 1);
    EXPECT_EQ(file.leftOutRelations, 1);
    ASSERT_EQ(file.maps[0].edges.size(), 1);
    EXPECT_EQ(file.maps[0].edges[0].targetId, file.maps[0].sheets[0].rootNodeId);
    // Each entry holds a file name, its left-out characters and its left-out relations. A count of
    // 0 adds no sentence, and a count of 1 takes the singular.
    EXPECT_EQ(withLeftOutCharacters(QStringLiteral("Imported \"First\""), {{"two.mm", 0, 1}}),
              QStringLiteral("Imported \"First\". 1 relation between two sheets was left out of two.mm."));
    // With no message to add to, the notice starts directly with the first count, without a full
    // stop or blank in front.
    EXPECT_EQ(withLeftOutCharacters({}, {{"x.xmind", 2, 3}}),
              QStringLiteral("2 characters that map files may not hold were left out of x.xmind. "
                             "3 relations between two sheets were left out of x.xmind."));
}

TEST(FreeplaneReader, SixUnplacedChildrenAreSpreadButAppDataFilesAreNot) {
    const QByteArray children = "<node TEXT=\"1\"/><node TEXT=\"2\"/><node TEXT=\"3\"/><node TEXT=\"4\"/>"
                                "<node TEXT=\"f\" STYLE=\"fork\"><cloud/></node><node TEXT=\"5\"/><node TEXT=\"6\"/>";
    // The six ordinary children are split into a first half on the right and a second half on the
    // left. The floating one stands fifth, keeps its R and does not count towards the halves: 1,
    // 2, 3 give RRR, 4 gives L, f gives R, and 5 and 6 give LL.
    EXPECT_EQ(firstLevelSides(read(mapWith(children))), QStringLiteral("RRRLRLL"));
    const QByteArray meta = "<tarnwell DATA=\"{&quot;map&quot;:{&quot;title&quot;:&quot;T&quot;}}\"/>";
    // The app's own data on the root marks a file whose sides are taken as they stand, so children
    // without a side are not spread and show as R.
    EXPECT_EQ(firstLevelSides(read(mapWith(meta + children))), QStringLiteral("RRRRRRR"));
}

struct RichTitleCase {
    const char* name;
    // May be HTML that is not well-formed XML; the test then uses it only as a TEXT attribute.
    QString html;
    QString title;
};

class RichTitles : public testing::TestWithParam<RichTitleCase> {};

// The title is what a reader of the HTML sees, whether the HTML is a rich node text or the TEXT.
TEST_P(RichTitles, ReadAsAReaderOfTheHtmlSeesThem) {
    const QByteArray html = GetParam().html.toUtf8();
    const QByteArray rich = "<richcontent TYPE=\"NODE\">" + html + "</richcontent>";
    // As rich content the HTML is part of the file's own XML, so a fragment that is not well
    // formed would make the whole file unreadable. Those cases are checked only in the second
    // form.
    if (tryParseXml(GetParam().html)) {
        // TEXT is left empty so that the title has to come from the rich content.
        EXPECT_EQ(read(mapWith(rich, "TEXT=\"\"")).nodes[0].text, GetParam().title) << "as rich node text";
    }
    QByteArray attribute = html;
    // The ampersand has to be replaced first. Done last, it would turn the fresh "&lt;" into
    // "&amp;lt;", and the reader would see the escape in place of a tag.
    attribute.replace("&", "&amp;").replace("<", "&lt;").replace("\"", "&quot;");
    EXPECT_EQ(read(mapWith({}, "TEXT=\"" + attribute + "\"")).nodes[0].text, GetParam().title) << "as TEXT";
}

// A block element parts words even when it is empty, as the h6 between i and j does, and a line
// break that wraps text parts it on both sides. Where the markup is not XML, a "<" followed by a
// blank or by the end is kept as text: "1 < 2" stays whole. A style element left open hides what
// follows it, so the c in the last case is gone.
INSTANTIATE_TEST_SUITE_P(
    FreeplaneReader, RichTitles,
    testing::Values(
        RichTitleCase{"paragraphs", "<html><body><p>one</p><p>two</p></body></html>", "one two"},
        RichTitleCase{"every_block_element",
                      "<html><body><ul><li>a</li><li>b</li></ul><div>c</div><table><tr><th>d</th><td>e</td></tr>"
                      "<tr><td>f</td></tr></table><h2>g</h2><blockquote>h</blockquote>i<h6/>j</body></html>",
                      "a b c d e f g h i j"},
        RichTitleCase{"line_break_in_capitals", "<html><body><p>x<BR/>y</p></body></html>", "x y"},
        RichTitleCase{"line_break_wrapping_text", "<html><body><p>x<Br>y</Br>z<br><b>w</b></br>v</p></body></html>",
                      "x y z w v"},
        RichTitleCase{"element_names_in_capitals", "<html><BODY><P>one</P><DIV>two</DIV><SCRIPT>x()</SCRIPT></BODY></html>",
                      "one two"},
        RichTitleCase{"head_style_and_title_are_no_text",
                      "<html><head><style>p { margin-top: 0 }</style><title>T</title></head>"
                      "<body><p>object Hi {</p><script>go()</script></body></html>",
                      "object Hi {"},
        RichTitleCase{"entities_of_html", "<html><body><p>a&nbsp;b&eacute;&#160;c &hellip;</p></body></html>",
                      QStringLiteral("a b\u00e9 c \u2026")},
        // Not XML: the tags are taken out by pattern, by the same rules.
        RichTitleCase{"markup_that_is_not_xml",
                      "<html><head><STYLE>p { x }</STYLE></head><body>zero<p>one<p>two&nbsp;three<hr>four</body></html>",
                      "zero one two three four"},
        RichTitleCase{"lone_lt_after_a_blank_at_the_end", "<html><body>x</body></html> <", "x <"},
        RichTitleCase{"unknown_entity_in_markup_that_is_not_xml", "<html><body><p>a &bogus; b</body></html>",
                      "a &bogus; b"},
        RichTitleCase{"unclosed_style_hides_the_rest", "<html><body><p>a<br>b 1 < 2</p><style>p { x }<p>c</body></html>",
                      "a b 1 < 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FreeplaneReader, TitleFallsBackToRichTextThenFileName) {
    const QByteArray rich = "<richcontent TYPE=\"NODE\"><html><body><p>Big   \n plan</p></body></html></richcontent>";
    // An empty TEXT gives way to the rich content, where the blanks and the line break collapse
    // into one blank.
    EXPECT_EQ(read(mapWith(rich, "TEXT=\"\"")).title, QStringLiteral("Big plan"));
    // There is neither TEXT nor rich content here, so the file name steps in, up to its first dot:
    // "Roadmap.old.mm" gives "Roadmap". The sheet takes the same title as the map.
    const MapDocument untitled = read(mapWith({}, "ID=\"r\""), QStringLiteral("Roadmap.old.mm"));
    EXPECT_EQ(untitled.title, QStringLiteral("Roadmap"));
    EXPECT_EQ(untitled.sheets.front().title, QStringLiteral("Roadmap"));
}

TEST(FreeplaneReader, InvalidSheetMetadataKeepsTitleButNotMapIdOrOrder) {
    // The order counts from 0 and has to be below the sheet count, so 2 of 2 is out of range. The
    // second entry has a valid order but an empty map id. In both cases the id and the order are
    // refused together, while the title and creation time do not depend on them.
    for (const QByteArray& invalid : {QByteArray("&quot;mapId&quot;:&quot;m1&quot;,&quot;sheetCount&quot;:2,&quot;sheetOrder&quot;:2"),
                                      QByteArray("&quot;mapId&quot;:&quot;&quot;,&quot;sheetCount&quot;:2,&quot;sheetOrder&quot;:1")}) {
        const MapDocument document = read(mapWith("<tarnwell DATA=\"{&quot;map&quot;:{" + invalid +
                                                  ",&quot;title&quot;:&quot;Kept&quot;,&quot;createdAt&quot;:5000}}\"/>"));
        EXPECT_NE(document.id, QStringLiteral("m1"));
        EXPECT_EQ(document.sheets.front().displayOrder, 0);
        EXPECT_EQ(document.title, QStringLiteral("Kept"));
        EXPECT_EQ(document.createdAt, Timestamp::fromMillisecondsSinceEpoch(5000));
    }
    // The counterpart: 1 is the last valid order of two sheets, so both the id and the order are
    // taken over.
    const MapDocument valid = read(mapWith(
        "<tarnwell DATA=\"{&quot;map&quot;:{&quot;mapId&quot;:&quot;m1&quot;,&quot;sheetCount&quot;:2,&quot;sheetOrder&quot;:1}}\"/>"));
    EXPECT_EQ(valid.id, QStringLiteral("m1"));
    EXPECT_EQ(valid.sheets.front().displayOrder, 1);
}

// Nests `levels` nodes in one another. The outermost is the root, so the number of nodes equals
// the number of levels.
QByteArray chain(int levels) {
    return "<map>" + QByteArray("<node TEXT=\"n\">").repeated(levels) + QByteArray("</node>").repeated(levels) + "</map>";
}

TEST(FreeplaneReader, NestingBoundIs513Levels) {
    // The root and 512 levels below it are the deepest map that is read. One more node must be
    // refused with an error, and the message names the 512.
    EXPECT_EQ(read(chain(513)).nodes.size(), 513);
    try {
        read(chain(514));
        FAIL() << "read";
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("This mind map nests more than 512 levels deep, which no editor produces — "
                                              "the file is damaged or not a mind map."));
    }
}

struct FailingCase {
    const char* name;
    QByteArray bytes;
    // Only a part of the message is compared, so the wording around it may change without touching
    // the table.
    QString messagePart;
};

class FreeplaneFailures : public testing::TestWithParam<FailingCase> {};

TEST_P(FreeplaneFailures, FailAloneWithAFormatError) {
    try {
        // Only a FormatException is caught. An exception of another type would leave the body and
        // fail the test, so each bad file has to be turned into this one error.
        read(GetParam().bytes);
        FAIL() << "read";
    } catch (const FormatException& e) {
        EXPECT_TRUE(e.message().contains(GetParam().messagePart)) << e.message().toStdString();
    }
}

// The UTF-16 case gives its length, 2 bytes of mark and 6 characters of 2 bytes, because the
// literal would otherwise end at its first NUL. The note nests 100000 elements, which must meet a
// depth limit and not exhaust the stack. In the last case the reference to NUL alone would be
// dropped, but the unclosed element beside it still makes the file malformed.
INSTANTIATE_TEST_SUITE_P(
    Hostile, FreeplaneFailures,
    testing::Values(FailingCase{"no_root_node", "<map><hook NAME=\"MapStyle\"/></map>", "No root node in .mm file"},
                    FailingCase{"latin1", "<map><node TEXT=\"caf\xE9\"/></map>", "UTF-8"},
                    FailingCase{"utf16", QByteArray("\xFF\xFE<\0m\0a\0p\0/\0>\0", 14), "UTF-8"},
                    FailingCase{"doctype", "<!DOCTYPE map [<!ENTITY a \"b\">]><map><node TEXT=\"&a;\"/></map>", "DOCTYPE"},
                    FailingCase{"deep_markup_in_a_note",
                                "<map><node><richcontent TYPE=\"NOTE\">" + QByteArray("<i>").repeated(100000) +
                                    QByteArray("</i>").repeated(100000) + "</richcontent></node></map>",
                                "1024"},
                    FailingCase{"not_xml", "just some words", "outside its root"},
                    FailingCase{"reference_to_nul_beside_an_unclosed_element",
                                "<map><node TEXT=\"before&#0;after\"><node></map>", "Malformed XML"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each is left out of the text it stands in, and everything after it is kept.
TEST(FreeplaneReader, CharactersMapFilesMayNotHoldAreLeftOutOfTheirTexts) {
    const test::ManualClock clock;
    const FreeplaneFile file = readFreeplaneFile(
        "<map><node TEXT=\"before&#0;after\"><node TEXT=\"&#xD800;\"/><node TEXT=\"a\">"
        "<richcontent TYPE=\"NOTE\"><html><body>x&#1;y\x02z</body></html></richcontent></node></node></map>",
        QStringLiteral("x.mm"), clock);
    // The node whose title is only a forbidden character is kept with an empty text, so the count
    // stays at three.
    ASSERT_EQ(file.document.nodes.size(), 3);
    EXPECT_EQ(file.document.nodes[0].text, QStringLiteral("beforeafter"));
    EXPECT_EQ(file.document.nodes[1].text, QString());
    EXPECT_EQ(file.document.nodes[2].noteHtml, QStringLiteral("xyz"));
    // Three are references, to NUL, to a lone surrogate and to U+0001, and the fourth is the raw
    // byte 0x02 in the note.
    EXPECT_EQ(file.leftOutCharacters, 4);
}

// The HTML of a title is parsed apart from the file, whose count missed the references in it; the
// root's text, read again as the map's title, counts once.
TEST(FreeplaneReader, CharactersThatTheHtmlOfATitleRefersToAreCountedOnce) {
    const test::ManualClock clock;
    const struct {
        const char* name;
        // The ampersand is escaped twice in the TEXT cases. Reading the file turns "&amp;#0;" into
        // "&#0;", and only parsing the title's HTML turns that into a character, which is then
        // dropped.
        QByteArray node;
    } cases[] = {
        {"html_in_text", "<node TEXT=\"&lt;html&gt;&lt;p&gt;a&amp;#0;b&lt;/p&gt;&lt;/html&gt;\"/>"},
        {"html_in_text_that_is_not_xml", "<node TEXT=\"&lt;html&gt;&lt;p&gt;a&amp;#x1;b\"/>"},
        {"rich_text",
         "<node><richcontent TYPE=\"NODE\"><text>&lt;b&gt;a&amp;#0;b&lt;/b&gt;</text></richcontent></node>"},
    };
    for (const auto& c : cases) {
        const FreeplaneFile file =
            readFreeplaneFile(QByteArray("<map>" + c.node + "</map>"), QStringLiteral("x.mm"), clock);
        ASSERT_EQ(file.document.nodes.size(), 1) << c.name;
        EXPECT_EQ(file.document.nodes[0].text, QStringLiteral("ab")) << c.name;
        EXPECT_EQ(file.document.title, QStringLiteral("ab")) << c.name;
        // The root's text is read twice, for the node and for the map title. A count added on both
        // readings would give 2.
        EXPECT_EQ(file.leftOutCharacters, 1) << c.name;
    }
}

TEST(FreeplaneReader, ByteOrderMarkIsAccepted) {
    // The mark at the start of the file is skipped. If it were handed on as text, it would stand
    // outside the root element and the map could not be read.
    EXPECT_EQ(read("\xEF\xBB\xBF" + mapWith({})).title, QStringLiteral("root"));
}

TEST(FreeplaneSheetMeta, ReadsOnlyValidMetadata) {
    // Three sheets have the orders 0 to 2, so this is the highest order that is still valid.
    const QByteArray meta = mapWith(
        "<tarnwell DATA=\"{&quot;map&quot;:{&quot;mapId&quot;:&quot;m&quot;,&quot;sheetCount&quot;:3,&quot;sheetOrder&quot;:2}}\"/>");
    test::ManualClock clock;
    const auto found = readFreeplaneFile(meta, QStringLiteral("map.mm"), clock).sheetMeta;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mapId, QStringLiteral("m"));
    EXPECT_EQ(found->sheetCount, 3);
    EXPECT_EQ(found->sheetOrder, 2);
    // A plain map gives no value at all, which lets a caller tell it from a sheet that was
    // exported with its metadata.
    EXPECT_EQ(readFreeplaneFile(mapWith({}), QStringLiteral("map.mm"), clock).sheetMeta, std::nullopt);
}

// Freeplane's template map: six branches round "Central Idea", coloured from the default palette
// (written red, green, blue, alpha), four of them folded over eight topics with three details each.
TEST(FreeplaneReader, APaletteMapWithFoldedBranchesArrivesInItsColoursAndFitsAtAReadableZoom) {
    // The same measurer serves the import, the layout and the boxes below. With different ones the
    // boxes could overlap although the layout had kept them apart.
    NodeSizeMeasurer& measurer = defaultNodeSizeMeasurer();
    const QList<MapDocument> maps =
        importFileMaps(FreeplaneImporter(), fixture("central_idea_palette.mm"), QStringLiteral("map.mm"), measurer)
            .maps;
    ASSERT_EQ(maps.size(), 1);
    const MapDocument& map = maps.first();
    const QString rootId = map.sheets.first().rootNodeId;
    ASSERT_EQ(map.settings.edgeColorConfiguration.size(), 11);

    // Written with alpha first, the form that `QColor::HexArgb` gives, and in the order of the
    // branches. Only the first six of the eleven palette colours are used, one for each branch.
    const QStringList branchColours{"#ffff0000", "#ff0000ff", "#ff00ff00", "#ffff00ff", "#ff00ffff", "#ff7c0000"};
    QHash<QString, const MapNode*> byId;
    QStringList firstLevel;
    for (const MapNode& node : map.nodes) {
        // Points into the map's own list, which must not change while the lookup is in use.
        byId.insert(node.id, &node);
        if (node.parentId == rootId) firstLevel.append(node.id);
    }
    ASSERT_EQ(firstLevel.size(), 6);
    const QHash<QString, QColor> colours = branchColoursOf(map.nodes, map.settings, rootId);
    for (const MapNode& node : map.nodes) {
        if (node.id == rootId) continue;
        // Climbs from the node to its ancestor directly under the root, whose place among the
        // branches gives the expected colour. This relies on each node descending from that root:
        // a node outside the tree would run out of parents on the way up.
        const MapNode* branch = &node;
        while (branch->parentId != rootId) branch = byId.value(*branch->parentId);
        ASSERT_TRUE(colours.contains(node.id)) << node.text.toStdString();
        EXPECT_EQ(colours.value(node.id).name(QColor::HexArgb), branchColours[firstLevel.indexOf(branch->id)])
            << node.text.toStdString();
    }

    const LayoutResult layout = computeSheetLayout(map.nodes, rootId, &measurer);
    EXPECT_EQ(layout.positions.size(), 1 + 6 + 2 * 2);  // the folded branches show none of their topics
    QList<QRectF> boxes;
    for (const MapNode& node : map.nodes) {
        if (!layout.positions.contains(node.id)) continue;
        const QSizeF size = measurer.measure(node, node.id == rootId);
        // Positions are the centres of the nodes, so half the size is taken off to get the top
        // left corner. A node of 100 by 40 at the origin covers -50 to 50 and -20 to 20. The root
        // is measured with its own flag, since its size may follow other rules.
        boxes.append(QRectF(layout.positions.value(node.id) - QPointF(size.width() / 2, size.height() / 2), size));
    }
    QRectF sheet;
    for (const QRectF& box : boxes) sheet |= box;
    // The scale is what it takes to show the whole sheet in a view of 1280 by 720. At 0.75 or
    // more, the sheet can be at most 720 / 0.75 = 960 high, and the message prints the height it
    // really has.
    EXPECT_GE(viewScale(fitMatrix(sheet, QSizeF(1280, 720), ViewInsets{})), 0.75) << sheet.height();
    // Starting j after i compares each pair once and no box with itself. Boxes that only share an
    // edge do not count as intersecting for QRectF.
    for (qsizetype i = 0; i < boxes.size(); ++i)
        for (qsizetype j = i + 1; j < boxes.size(); ++j) EXPECT_FALSE(boxes[i].intersects(boxes[j])) << i << " " << j;
}

}  // namespace
}  // namespace tarnwell
