/*
 * Builds maps in memory, writes a sheet of them with writeFreeplaneSheet() and checks the result
 * as bytes, as text, through strict XML readers or by reading it back with readFreeplaneMap(). The
 * helpers at the top supply documents with fixed ids and times, which a test then alters in the
 * one respect it is about. The reader hands out fresh ids, so documents read back are compared by
 * position, by node text or after withOriginalIds() has put the old ids back. That makes the order
 * of nodes and edges in a test document part of what is checked. The parameterised cases call the
 * note HTML conversion directly, without a map around it.
 */
#include "app/io/freeplane_writer.h"

#include "app/core/errors.h"
#include "app/io/freeplane_reader.h"
#include "app/io/xml_document.h"
#include "tests/io/xmind_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/map_document_text.h"
#include "tests/support/xml_namespaces.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwell {
namespace {

// One fixed instant for all created and modified times, so two calls of everyFeature() give equal
// documents. The 123 ms part would be lost by rounding to whole seconds.
const Timestamp kTime = Timestamp::fromMillisecondsSinceEpoch(1700000000123);

// The map and sheet ids match those of baseDocument(); a test that needs a node on another sheet
// overwrites sheetId afterwards. An empty parent makes a root.
MapNode makeNode(const QString& id, std::optional<QString> parent, const QString& text) {
    MapNode node;
    node.id = id;
    node.mapId = QStringLiteral("map-1");
    node.sheetId = QStringLiteral("s1");
    node.parentId = std::move(parent);
    node.text = text;
    node.createdAt = kTime;
    node.modifiedAt = kTime;
    return node;
}

// The single sheet names "r" as its root, so the list has to hold a node with that id or the
// caller has to change rootNodeId. Otherwise the writer throws ArgumentError, as
// ArgumentErrorsNameTheSheet shows.
MapDocument baseDocument(QList<MapNode> nodes) {
    MapDocument document;
    document.id = QStringLiteral("map-1");
    document.title = QStringLiteral("Plan");
    document.sourceFormat = SourceFormat::native;
    document.createdAt = kTime;
    document.modifiedAt = kTime;
    document.sheets = {MapSheet{QStringLiteral("s1"), QStringLiteral("map-1"), QStringLiteral("Main"), QStringLiteral("r"), 0}};
    document.nodes = std::move(nodes);
    return document;
}

// The ends are not checked against any node list, which lets a test join nodes of two different
// sheets.
MapEdge makeEdge(const QString& id, const QString& source, const QString& target, const QString& sheet = "s1") {
    MapEdge edge;
    edge.id = id;
    edge.mapId = QStringLiteral("map-1");
    edge.sheetId = sheet;
    edge.sourceId = source;
    edge.targetId = target;
    return edge;
}

// A document carrying every feature the file keeps, nodes in pre-order as the reader gives them.
MapDocument everyFeature() {
    MapNode root = makeNode("r", {}, QStringLiteral("Plan"));
    root.noteHtml = QStringLiteral("<p>one <b>bold</b> word</p>");
    // The blank at the end is part of the text; trimming on either side would show in the round
    // trip.
    MapNode a = makeNode("a", "r", QStringLiteral("Trailing blank "));
    a.positionSide = PositionSide::topOrLeft;
    a.style.shape = NodeShape::callout;
    a.style.borderWidth = 2;
    a.style.borderColor = QStringLiteral("#112233");
    // Set together with a border colour of its own, so both have to survive side by side.
    a.style.borderColorLikeEdge = true;
    a.style.borderDash = DashPattern::dotted;
    // One width with a fraction and one without, since the two are written differently: "240.5 pt"
    // and "240 pt".
    a.style.maxWidth = 240.5;
    a.style.minWidth = 240;
    a.style.fontFamily = QStringLiteral("Serif");
    a.style.fontSize = 13.5;
    a.style.bold = true;
    a.style.underline = true;
    a.style.textAlign = TextAlign::center;
    a.style.uniformShape = true;
    a.style.vgapQuantity = 3;
    a.style.horizontalMargin = 4;
    a.style.verticalMargin = 5;
    a.style.iconSize = 16;
    a.style.color = QStringLiteral("#ff0000");
    a.style.backgroundColor = QStringLiteral("#00ff00");
    a.tags = {QStringLiteral("one"), QStringLiteral("two words")};
    a.positionX = 12.5;
    a.positionY = -3;
    a.positionManual = true;
    a.task = NodeTask{2, 50, QStringLiteral("Kim"), {}};
    a.icons = {QStringLiteral("idea"), QStringLiteral("rocket"), QStringLiteral("priority_2")};
    // A conforming XML parser turns a raw tab in an attribute value into a space, so the tab comes
    // back only if the writer puts it in an escaped form.
    a.attributes = {NodeAttribute{QStringLiteral("k"), QStringLiteral("v\twith tab")}};
    a.collapsed = true;
    a.link = QStringLiteral("node:b");
    a.edgeStyle = NodeEdgeStyle{EdgeStyleType::sharp, QStringLiteral("#0000ff"), 2.5, DashPattern::closeDots};
    a.cloud = CloudStyle{QStringLiteral("#eeeeee"), CloudShape::star};
    a.localisedStyleRef = QStringLiteral("Topic");
    a.imageRef = QStringLiteral("images/a.png");
    a.noteHtml = QStringLiteral("first<br>second");  // unclosed: needs the JSON copy
    // Blank content converts to an empty body, as the "blank" case further down shows, so the two
    // spaces cannot be recovered from the markup alone.
    a.detailHtml = QStringLiteral("  ");
    MapNode b = makeNode("b", "r", QStringLiteral("Summary"));
    b.nodeType = NodeType::summary;
    // A reference by node id, like the link above; withOriginalIds() has to translate both before
    // documents can be compared.
    b.summaryOf = {QStringLiteral("a")};
    b.style.shape = NodeShape::parallelogram;
    b.link = QStringLiteral("https://example.org/?a=1&b=2");
    MapNode b1 = makeNode("b1", "b", QStringLiteral("Deep"));
    b1.style.shape = NodeShape::hexagon;
    b1.style.strikethrough = true;
    b1.style.italic = true;

    // In the order the file shows them: the root's children on the right side first.
    MapDocument document = baseDocument({root, b, b1, a});
    MapEdge circle = makeEdge("e1", "a", "b");
    circle.label = QStringLiteral("leads to");
    circle.style.startArrow = ArrowType::circle;
    circle.style.endArrow = ArrowType::square;
    circle.style.shape = ArrowLinkShape::linearPath;
    circle.style.color = QStringLiteral("#123456");
    circle.style.width = 3;
    circle.style.transparency = 120;
    circle.style.dash = DashPattern::dashed;
    circle.style.labelFontSize = 9;
    circle.style.labelFontFamily = QStringLiteral("Mono");
    MapEdge plain = makeEdge("e2", "b1", "r");
    // In the order the reader returns them, because withOriginalIds() pairs edges by index: b1
    // stands before a in the node list, so the edge leaving b1 comes first although its id is e2.
    document.edges = {plain, circle};
    NodeStyle boundaryStyle;
    boundaryStyle.color = QStringLiteral("#abcdef");
    document.boundaries = {MapBoundary{"bd1", "map-1", "s1", {"a", "b"}, QStringLiteral("Group"), boundaryStyle}};
    NodeStyle named;
    named.bold = true;
    named.shape = NodeShape::oval;
    // The name is the one that node a refers to in localisedStyleRef.
    document.namedStyles = {NamedStyle{"ns1", "map-1", "Topic", named}};
    document.settings.fitToViewport = true;
    // Alpha first, as the model keeps them; the file has it last.
    document.settings.edgeColorConfiguration = {QStringLiteral("#ffff0000"), QStringLiteral("#ff00ff00")};
    return document;
}

// Uses EXPECT because ASSERT needs a function returning void. If the file cannot be opened, the
// failure names it and the empty result then fails the caller's comparison as well.
QByteArray golden(const char* name) {
    QFile file(QStringLiteral(TW_MINDMAP_FIXTURES "/golden/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// A strict, namespace-aware reader takes the text whole; so does xmllint where it is installed.
void expectStrictReadersAccept(const QString& text) {
    // An empty string means that no error was found.
    EXPECT_EQ(test::namespaceWellFormednessError(text), QString());
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty()) return;
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("sheet.mm")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    // Closing flushes the buffered text to disk, so xmllint, a separate process, sees the whole
    // file.
    file.close();
    QProcess process;
    process.start(xmllint, {QStringLiteral("--noout"), file.fileName()});
    // False on a timeout of 30 seconds and also if the process could not start. A failed ASSERT
    // leaves this helper but not the test that called it.
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

TEST(FreeplaneWriter, MatchesTheGoldenFilesByteForByte) {
    // The comparison pins attribute order, escaping and number format, so a deliberate change to
    // any of them needs new golden files too.
    const QByteArray everything = writeFreeplaneSheet(everyFeature(), QStringLiteral("s1"));
    EXPECT_EQ(everything, golden("every_feature.mm"));
    const QByteArray minimal = writeFreeplaneSheet(baseDocument({makeNode("r", {}, QStringLiteral("Only"))}), "s1");
    EXPECT_EQ(minimal, golden("one_node.mm"));
    EXPECT_EQ(writeFreeplaneSheet(everyFeature(), QStringLiteral("s1")), everything);  // deterministic
    expectStrictReadersAccept(QString::fromUtf8(everything));
}

// Maps the reader's fresh ids back onto the originals by position, so documents compare whole.
MapDocument withOriginalIds(MapDocument read, const MapDocument& original) {
    // Pairs nodes by index, which is right only when both lists are in the same order. Ids beyond
    // the shorter list get no entry, stay as the reader made them and so show up as a difference.
    // The map's own id and the mapId fields are left as read.
    QHash<QString, QString> ids;
    for (qsizetype i = 0; i < read.nodes.size() && i < original.nodes.size(); ++i)
        ids.insert(read.nodes[i].id, original.nodes[i].id);
    // An id without an entry comes back unchanged, so a reference to an unknown node stays visible
    // instead of turning into an empty string.
    const auto map = [&ids](const QString& id) { return ids.value(id, id); };
    const QString sheetId = original.sheets.front().id;
    for (MapNode& node : read.nodes) {
        node.id = map(node.id);
        node.sheetId = sheetId;
        if (node.parentId) node.parentId = map(*node.parentId);
        for (QString& id : node.summaryOf) id = map(id);
        // The 5 is the length of "node:". If the reader gave b the id X, "node:X" becomes
        // "node:b"; web addresses and other links are left alone.
        if (node.link && node.link->startsWith(u"node:")) node.link = QStringLiteral("node:") + map(node.link->mid(5));
    }
    for (qsizetype i = 0; i < read.edges.size(); ++i) {
        // value() gives a default edge when the index is past the end, so a surplus edge gets an
        // empty id and fails the comparison instead of reading out of range.
        read.edges[i].id = original.edges.value(i).id;
        read.edges[i].sheetId = sheetId;
        read.edges[i].sourceId = map(read.edges[i].sourceId);
        read.edges[i].targetId = map(read.edges[i].targetId);
    }
    for (qsizetype i = 0; i < read.boundaries.size(); ++i) {
        read.boundaries[i].id = original.boundaries.value(i).id;
        read.boundaries[i].sheetId = sheetId;
        for (QString& id : read.boundaries[i].nodeIds) id = map(id);
    }
    for (qsizetype i = 0; i < read.namedStyles.size(); ++i) read.namedStyles[i].id = original.namedStyles.value(i).id;
    // Needs at least one sheet in the document read, since operator[] does not allow an empty
    // list.
    read.sheets[0].id = sheetId;
    read.sheets[0].rootNodeId = map(read.sheets[0].rootNodeId);
    return read;
}

TEST(FreeplaneWriter, RoundTripKeepsEveryFieldTheFileCarries) {
    const MapDocument original = everyFeature();
    test::ManualClock clock;
    const MapDocument read =
        readFreeplaneMap(writeFreeplaneSheet(original, QStringLiteral("s1")), QStringLiteral("x.mm"), clock);
    EXPECT_EQ(test::mapDocumentText(withOriginalIds(read, original)), test::mapDocumentText(original));
}

TEST(FreeplaneWriter, ArgumentErrorsNameTheSheet) {
    MapDocument document = baseDocument({makeNode("r", {}, "R")});
    // Returns the text of the thrown error, or "no error" when nothing is thrown, so a call that
    // wrongly succeeds fails the comparison too.
    const auto message = [](const MapDocument& d, const QString& sheet) {
        try {
            writeFreeplaneSheet(d, sheet);
        } catch (const ArgumentError& e) {
            return e.message();
        }
        return QStringLiteral("no error");
    };
    EXPECT_EQ(message(document, "s9"), QStringLiteral("the map has no sheet \"s9\""));
    // The same document is damaged step by step: here the sheet still exists but its root id
    // matches no node.
    document.sheets[0].rootNodeId = QStringLiteral("gone");
    EXPECT_EQ(message(document, "s1"), QStringLiteral("sheet \"s1\" has no root node"));
    // With no sheets at all the message leaves out the requested id, so this case is told apart
    // from a failed lookup.
    document.sheets.clear();
    EXPECT_EQ(message(document, "s1"), QStringLiteral("the map has no sheet"));
}

TEST(FreeplaneWriter, OnlyTheSheetsReachableNodesAndInnerRelationsAreWritten) {
    MapNode root = makeNode("r", {}, "R");
    MapNode child = makeNode("c", "r", "C");
    child.link = QStringLiteral("node:other");
    // Belongs to s1, but its parent does not exist, so no path from the root leads to it.
    MapNode stray = makeNode("stray", "nowhere", "Stray");
    MapNode other = makeNode("other", {}, "Other");
    other.sheetId = QStringLiteral("s2");
    MapDocument document = baseDocument({root, child, stray, other});
    document.sheets.append(MapSheet{"s2", "map-1", "Second", "other", 1});
    document.edges = {makeEdge("e1", "c", "other"), makeEdge("e2", "c", "r")};
    const QString text = QString::fromUtf8(writeFreeplaneSheet(document, QStringLiteral("s1")));
    EXPECT_FALSE(text.contains(QStringLiteral("Stray")));
    // The edge e2 lies inside the sheet and is written; e1 ends on the second sheet and is left
    // out.
    EXPECT_EQ(text.count(QStringLiteral("<arrowlink")), 1);
    // A link to a node outside the written sheet keeps its stored form. A target inside the sheet
    // becomes "#ID_" and the id instead, as the test of repeated ids shows.
    EXPECT_TRUE(text.contains(QStringLiteral("LINK=\"node:other\"")));
    // The quotes are escaped because this JSON sits in an XML attribute. The count covers both
    // sheets of the map although one is written, and the order is that of the written sheet.
    EXPECT_TRUE(text.contains(QStringLiteral("&quot;sheetCount&quot;:2,&quot;sheetOrder&quot;:0")));
    EXPECT_FALSE(text.contains(QStringLiteral("MapStyle")));  // default settings
}

TEST(FreeplaneWriter, OnlyFitToViewportWritesTheWholeHook) {
    MapDocument document = baseDocument({makeNode("r", {}, "R")});
    // One setting away from its default brings in the full set of properties, the others with
    // their default values. With all settings at their defaults the hook is absent, as the test
    // before checks.
    document.settings.fitToViewport = true;
    EXPECT_TRUE(
        QString::fromUtf8(writeFreeplaneSheet(document, "s1"))
            .contains(QStringLiteral(
                "<properties auto_compact_layout=\"false\" show_note_icons=\"true\" show_icons=\"BESIDE_NODES\" "
                "show_tags=\"UNDER_NODES\" fit_to_viewport=\"true\"/>")));
}

TEST(FreeplaneWriter, CharactersXmlCannotCarryAreLeftOutAndTheFileStaysReadable) {
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and b is one. EF BF BF is U+FFFF in UTF-8. XML 1.0 allows neither character, which leaves
    // "abc".
    MapNode root = makeNode("r", {}, QString::fromUtf8("a\x01" "b\xEF\xBF\xBF" "c"));
    root.attributes = {NodeAttribute{QStringLiteral("k\x02"), QStringLiteral("v\x1F")}};
    root.noteHtml = QStringLiteral("<p>x\x03y</p>");
    const QString text = QString::fromUtf8(writeFreeplaneSheet(baseDocument({root}), "s1"));
    // A character reference would not help: XML 1.0 forbids U+0001 in that form as well.
    EXPECT_FALSE(text.contains(QStringLiteral("&#1;")) || text.contains(QStringLiteral("&#01;")));
    EXPECT_TRUE(text.contains(QStringLiteral("TEXT=\"abc\"")));
    test::ManualClock clock;
    const MapDocument read = readFreeplaneMap(text.toUtf8(), "x.mm", clock);
    EXPECT_EQ(read.nodes[0].text, QStringLiteral("abc"));
    expectStrictReadersAccept(text);
}

// Exported and imported again, every text that starts with U+FEFF keeps it, a title of that one
// character too.
TEST(FreeplaneWriter, TextsStartingWithFeffComeBack) {
    // The same character serves as byte order mark, which decoders may drop at the start of their
    // input. A value decoded on its own is therefore at risk, and a value of just this character
    // would come back empty.
    const QString feff(QChar(0xFEFF));
    MapNode root = makeNode("r", {}, feff);
    MapNode child = makeNode("c", "r", feff + QStringLiteral("child"));
    child.noteHtml = feff + QStringLiteral("<p>note</p>");
    child.attributes = {NodeAttribute{feff + QStringLiteral("k"), feff}};
    child.tags = {feff + QStringLiteral("tag")};
    MapDocument document = baseDocument({root, child});
    document.title = feff;
    test::ManualClock clock;
    const MapDocument read = readFreeplaneMap(writeFreeplaneSheet(document, "s1"), "x.mm", clock);
    EXPECT_EQ(read.title, feff);
    ASSERT_EQ(read.nodes.size(), 2);
    EXPECT_EQ(read.nodes[0].text, feff);
    EXPECT_EQ(read.nodes[1].text, child.text);
    EXPECT_EQ(read.nodes[1].noteHtml, child.noteHtml);
    ASSERT_EQ(read.nodes[1].attributes.size(), 1);
    EXPECT_EQ(read.nodes[1].attributes[0].key, child.attributes[0].key);
    EXPECT_EQ(read.nodes[1].attributes[0].value, feff);
    EXPECT_EQ(read.nodes[1].tags, child.tags);
}

// One input with the results expected from both conversion functions: document from
// toXhtmlDocument(), needsCopy from htmlNeedsJsonCopy(). The copy is called for when the original
// HTML cannot be had back from the converted document. The name becomes part of the test's name,
// so it has to be unique and made of letters, digits and underscores.
struct HtmlCase {
    const char* name;
    QString html;
    QString document;
    bool needsCopy;
};

class XhtmlConversion : public testing::TestWithParam<HtmlCase> {};

TEST_P(XhtmlConversion, BuildsAWellFormedDocument) {
    EXPECT_EQ(toXhtmlDocument(GetParam().html), GetParam().document);
    EXPECT_EQ(htmlNeedsJsonCopy(GetParam().html), GetParam().needsCopy);
}

// A plain fragment gets a wrapper that can be taken off again, so it needs no copy. A whole
// document is kept as it is, yet it looks just like a wrapped fragment, so it needs one. An
// unclosed br can be mended. Unclosed p and b tags cannot: the tags are stripped and the remaining
// text "a &nbsp; b" is escaped into one paragraph, giving "a &amp;nbsp; b".
INSTANTIATE_TEST_SUITE_P(
    Html, XhtmlConversion,
    testing::Values(
        HtmlCase{"one_bold_word", "<b>bold</b>", "<html><body><b>bold</b></body></html>", false},
        HtmlCase{"whole_document_kept", "<html><body><p>x</p></body></html>", "<html><body><p>x</p></body></html>", true},
        HtmlCase{"unclosed_br", "two<br>words", "<html><body>two<br/>words</body></html>", true},
        HtmlCase{"outer_blanks", " <i>x</i> ", "<html><body><i>x</i></body></html>", true},
        HtmlCase{"unparsable_stripped_and_escaped", "<p>a &nbsp; <b>b", "<html><body><p>a &amp;nbsp; b</p></body></html>",
                 true},
        HtmlCase{"blank", "   ", "<html><body/></html>", true},
        HtmlCase{"prefixes_dropped", "<html><xhtml:p>Hello</xhtml:p></html>", "<html><p>Hello</p></html>", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Notes as other programs leave them: prefixes declared on an element the note no longer holds,
// namespace declarations, and names that only a lenient parser takes.
TEST(FreeplaneWriter, NotesWithPrefixesOrOddNamesStillGiveFilesStrictReadersTake) {
    // In turn: a prefix with no declaration; a declared prefix whose removal makes x:a collide
    // with a; an undeclared prefix on an attribute; a prefix bound to an empty namespace, which
    // XML namespaces forbid; names with two colons, nothing after the colon or a digit after it;
    // and a multiplication sign, which no XML name may hold, next to the odd but valid name _x.-1.
    const char* const notes[] = {
        "<html><xhtml:p>Hello <xhtml:b>you</xhtml:b></xhtml:p></html>",
        "<html xmlns:x=\"urn:x\"><x:p x:a=\"1\" a=\"2\">same name twice</x:p></html>",
        "<p xlink:href=\"https://example.org\">link</p>",
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p xmlns:e=\"\">x</p></body></html>",
        "<o:p>one</o:p><w:r:t>two</w:r:t><p:>three</p:><q a:1=\"v\" b:xmlns=\"u\">four</q>",
        "<p\u00D7>times</p\u00D7><_x.-1>ok</_x.-1>",
    };
    test::ManualClock clock;
    for (const char* note : notes) {
        MapNode root = makeNode("r", {}, "R");
        root.noteHtml = QString::fromUtf8(note);
        const QString text = QString::fromUtf8(writeFreeplaneSheet(baseDocument({root}), "s1"));
        // Names the note in any failure below, including those raised inside the helper.
        SCOPED_TRACE(note);
        expectStrictReadersAccept(text);
        // The app data keeps the note as it was stored.
        EXPECT_EQ(readFreeplaneMap(text.toUtf8(), "x.mm", clock).nodes[0].noteHtml, root.noteHtml);
    }
}

TEST(FreeplaneWriter, XmindEightNotesExportAsFilesStrictReadersTake) {
    // The xhtml prefix is declared on the outermost element, outside the note, so the note's HTML
    // uses a prefix that it does not declare itself.
    const MapDocument document = test::readXmindXmlText(R"x(<xmap-content xmlns="urn:xmind:xmap:xmlns:content:2.0"
        xmlns:xhtml="http://www.w3.org/1999/xhtml" xmlns:xlink="http://www.w3.org/1999/xlink">
      <sheet id="s"><topic id="t"><title>Trip</title>
        <notes><html><xhtml:p>Book the <xhtml:span style="color:red">train</xhtml:span></xhtml:p>
          <xhtml:img xhtml:src="xap:attachments/a.png"/></html><plain>Book the train</plain></notes>
      </topic></sheet></xmap-content>)x");
    ASSERT_TRUE(document.nodes[0].noteHtml);
    // Confirms the starting point: the import kept the prefixes. Without them the checks below
    // would prove nothing about dropping them.
    EXPECT_TRUE(document.nodes[0].noteHtml->contains(QStringLiteral("<xhtml:p>")));
    const QString text = QString::fromUtf8(writeFreeplaneSheet(document, document.sheets[0].id));
    expectStrictReadersAccept(text);
    // The prefixes are gone from elements and attributes alike. The note already had an html
    // element, so no second one and no body is added.
    EXPECT_TRUE(
        text.contains(QStringLiteral("<richcontent TYPE=\"NOTE\"><html><p>Book the <span style=\"color:red\">")));
    test::ManualClock clock;
    // The prefixed original cannot be rebuilt from the markup checked above; it comes back through
    // the copy in the app data.
    EXPECT_EQ(readFreeplaneMap(text.toUtf8(), "x.mm", clock).nodes[0].noteHtml, document.nodes[0].noteHtml);
}

TEST(FreeplaneWriter, NamedStylesAreWrittenInOneOrderWhateverTheMapsOrder) {
    NodeStyle bold;
    bold.bold = true;
    NodeStyle red;
    red.color = QStringLiteral("#ff0000");
    // Two styles share the name Topic but differ in content, so sorting by name alone would leave
    // their order to the list.
    const QList<NamedStyle> styles{NamedStyle{"1", "map-1", "Topic", bold}, NamedStyle{"2", "map-1", "Detail", red},
                                   NamedStyle{"3", "map-1", "Topic", red}, NamedStyle{"4", "map-1", "Aside", bold}};
    MapDocument document = baseDocument({makeNode("r", {}, "R")});
    document.namedStyles = styles;
    const QString first = QString::fromUtf8(writeFreeplaneSheet(document, "s1"));
    // As a new import stores them: the same styles under fresh ids, in another order.
    for (const QList<int>& order : {QList<int>{3, 2, 1, 0}, QList<int>{2, 0, 3, 1}}) {
        document.namedStyles.clear();
        for (int i : order)
            document.namedStyles << NamedStyle{QStringLiteral("x%1").arg(i), "map-1", styles[i].name, styles[i].style};
        EXPECT_EQ(QString::fromUtf8(writeFreeplaneSheet(document, "s1")), first);
    }
    // Aside comes last in the list and Detail second, so this holds only if the names are sorted.
    EXPECT_LT(first.indexOf(QStringLiteral("Aside")), first.indexOf(QStringLiteral("Detail")));
}

TEST(FreeplaneWriter, NumbersWithoutNeedlessFractions) {
    MapNode root = makeNode("r", {}, "R");
    root.style.maxWidth = 240.5;
    root.style.minWidth = 240.0;
    root.style.borderWidth = 2;
    const QString text = QString::fromUtf8(writeFreeplaneSheet(baseDocument({root}), "s1"));
    // Widths of the node are written in points, the border width below in pixels.
    EXPECT_TRUE(text.contains(QStringLiteral("MAX_WIDTH=\"240.5 pt\" MIN_WIDTH=\"240 pt\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("BORDER_WIDTH=\"2 px\" BORDER_WIDTH_LIKE_EDGE=\"false\"")));
}

// The writer wrote "1e-07 pt" and "1e+16 pt", which the reader took for no value.
TEST(FreeplaneWriter, LengthsOfEverySizeAreWrittenAsPlainDecimalsAndReadBack) {
    // Values that common number formatting gets wrong: very small and very large ones that tend to
    // get an exponent, the smallest positive double (5e-324), negative zero, and 0.1 + 0.2, which
    // needs 17 significant digits to come back as the same double.
    const double lengths[] = {1e-7, 1e16, 1.5e300, -2.5e-5, 123456.789, 5e-324, -0.0, 0.1 + 0.2};
    for (const double length : lengths) {
        SCOPED_TRACE(length);
        MapNode root = makeNode("r", {}, "R");
        root.style.maxWidth = length;
        root.style.minWidth = length;
        root.style.vgapQuantity = length;
        root.style.horizontalMargin = length;
        root.style.verticalMargin = length;
        const QByteArray file = writeFreeplaneSheet(baseDocument({root}), "s1");
        // If the attribute is missing, the capture is empty and passes the next check; has_value()
        // further down then reports the loss.
        const QString maxWidth = QRegularExpression(QStringLiteral("MAX_WIDTH=\"([^\"]*)\""))
                                     .match(QString::fromUtf8(file))
                                     .captured(1);
        EXPECT_FALSE(maxWidth.contains(u'e')) << maxWidth.toStdString();
        test::ManualClock clock;
        const NodeStyle read = readFreeplaneMap(file, QStringLiteral("x.mm"), clock).nodes[0].style;
        for (const std::optional<double>& value :
             {read.maxWidth, read.minWidth, read.vgapQuantity, read.horizontalMargin, read.verticalMargin}) {
            ASSERT_TRUE(value.has_value());
            // Exact, without tolerance, so the decimals written must lead back to the same double.
            // Adding 0.0 turns -0.0 into 0.0 and leaves the other values as they are.
            EXPECT_EQ(*value, length + 0.0);
        }
    }
    // Files written before still read.
    test::ManualClock clock;
    const MapDocument old = readFreeplaneMap(
        "<map><node TEXT=\"r\" MAX_WIDTH=\"1e-07 pt\" MIN_WIDTH=\"1e+16 pt\" VGAP_QUANTITY=\"2E2\"/></map>",
        QStringLiteral("x.mm"), clock);
    EXPECT_EQ(old.nodes[0].style.maxWidth, 1e-7);
    EXPECT_EQ(old.nodes[0].style.minWidth, 1e16);
    // Also covers a number without a unit and with a capital E: 2E2 is 200.
    EXPECT_EQ(old.nodes[0].style.vgapQuantity, 200);
}

// A zero or negative font size is written as it is and read as no size.
TEST(FreeplaneWriter, FontSizesOfZeroOrBelowComeBackAsNoSize) {
    // The text in the file and the value read back are given separately because they differ for
    // sizes of zero or below. Negative zero loses its sign: -0.0 is written as "0".
    const struct {
        double size;
        const char* written;
        std::optional<double> read;
    } cases[] = {{-0.0, "SIZE=\"0\"", std::nullopt}, {-3, "SIZE=\"-3\"", std::nullopt}, {0, "SIZE=\"0\"", std::nullopt},
                 {0.5, "SIZE=\"0.5\"", 0.5}, {12, "SIZE=\"12\"", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        MapNode root = makeNode("r", {}, "R");
        root.style.fontSize = c.size;
        const QByteArray file = writeFreeplaneSheet(baseDocument({root}), "s1");
        EXPECT_TRUE(file.contains(c.written)) << file.toStdString();
        test::ManualClock clock;
        EXPECT_EQ(readFreeplaneMap(file, QStringLiteral("x.mm"), clock).nodes[0].style.fontSize, c.read);
    }
    // Fonts inside named styles are held to the same rule. The file is given by hand, so this
    // checks the reader alone.
    test::ManualClock clock;
    const MapDocument named = readFreeplaneMap(
        "<map><node TEXT=\"r\"><hook NAME=\"MapStyle\"><stylenode LOCALIZED_TEXT=\"s\"><font SIZE=\"-1\"/>"
        "</stylenode></hook></node></map>",
        QStringLiteral("x.mm"), clock);
    ASSERT_EQ(named.namedStyles.size(), 1);
    EXPECT_FALSE(named.namedStyles[0].style.fontSize);
}

// A note of 24 MB went into the file twice, its copy in the app data one attribute of 48 MB that a
// plain XML checker refuses. Any note past the bound of copies shows it.
TEST(FreeplaneWriter, AHugeNoteIsWrittenOnce) {
    // The second paragraph has an unclosed br, which for a short note calls for a copy in the app
    // data, so it shows that size overrides that need.
    for (const QString& paragraph : {QStringLiteral("<p>a &amp; b</p>"), QStringLiteral("<p>a<br>b</p>")}) {
        SCOPED_TRACE(paragraph.toStdString());
        QString note;
        while (note.size() < 4 * 1000 * 1000) note += paragraph;
        MapNode root = makeNode("r", {}, "R");
        root.noteHtml = note;
        const QByteArray file = writeFreeplaneSheet(baseDocument({root}), "s1");
        // Room for one copy but not for two. The 13 characters of the second paragraph grow to 14
        // once br is closed, about 1.08 times the note, while a second copy would take the file
        // past twice its size.
        EXPECT_LT(file.size(), note.size() * 3 / 2);
        test::ManualClock clock;
        const MapDocument read = readFreeplaneMap(file, QStringLiteral("x.mm"), clock);
        ASSERT_TRUE(read.nodes[0].noteHtml);
        // Compares a count because the text may differ: without a copy, br comes back in its
        // closed form. Each paragraph holds the same number of a's, so a lost or doubled paragraph
        // changes the total.
        EXPECT_EQ(read.nodes[0].noteHtml->count(u'a'), note.count(u'a'));
    }
}

// Siblings come out as the map shows them, whatever their places in the list (siblings apart in
// it too): the root's children on the right first, then by stored y, then x, placed before
// unplaced, equals in list order.
TEST(FreeplaneWriter, SiblingsAreWrittenInTheOrderTheMapShowsThem) {
    // The text doubles as node id, so parent names either "r" or the text of another entry. Left
    // at their defaults, the last three fields mean a node on the right without a position.
    struct Sibling {
        const char* text;
        const char* parent;
        PositionSide side = PositionSide::bottomOrRight;
        std::optional<double> y{};
        std::optional<double> x{};
    };
    const PositionSide left = PositionSide::topOrLeft;
    const PositionSide right = PositionSide::bottomOrRight;
    // The second case shows that side outranks position: l has y -9 but is on the left, so the
    // unplaced P comes first. In the third, P's children come out as f (y -4), d (y 2, x -1), c (y
    // 2, no x) and e (no y). In the fourth, x and w tie and keep their list order behind v, which
    // has an x.
    const struct {
        QList<Sibling> list;
        QStringList written;
    } cases[] = {
        {{{"P", "r"}, {"l", "r", left}}, {"R", "P", "l"}},
        {{{"l", "r", left, -9}, {"P", "r"}}, {"R", "P", "l"}},
        {{{"P", "r"},
          {"c", "P", right, 2},
          {"a", "r", right, 1},
          {"d", "P", right, 2, -1},
          {"e", "P"},
          {"f", "P", right, -4}},
         {"R", "a", "P", "f", "d", "c", "e"}},
        {{{"P", "r"}, {"x", "P", right, 1}, {"w", "P", right, 1}, {"v", "P", right, 1, 0}}, {"R", "P", "v", "x", "w"}},
    };
    for (const auto& [list, written] : cases) {
        QList<MapNode> nodes{makeNode("r", {}, QStringLiteral("R"))};
        for (const Sibling& sibling : list) {
            MapNode node = makeNode(QString::fromUtf8(sibling.text), QString::fromUtf8(sibling.parent),
                                    QString::fromUtf8(sibling.text));
            node.positionSide = sibling.side;
            node.positionY = sibling.y;
            node.positionX = sibling.x;
            nodes.append(node);
        }
        const QString text = QString::fromUtf8(writeFreeplaneSheet(baseDocument(nodes), "s1"));
        QStringList order;
        // Relies on TEXT being the first attribute of a node. Start tags are matched in file
        // order, so a parent comes before its children.
        static const QRegularExpression textAttribute(QStringLiteral("<node TEXT=\"([^\"]*)\""));
        for (const QRegularExpressionMatch& match : textAttribute.globalMatch(text)) order.append(match.captured(1));
        EXPECT_EQ(order, written) << written.join(u' ').toStdString();
    }
}

// Each written node's text with the text of the node it was written in ("" for the root).
QList<std::pair<QString, QString>> writtenParents(const QByteArray& file) {
    // Texts stand in for the ids, which the reader makes anew, so a test using this helper needs a
    // different text for each node.
    test::ManualClock clock;
    const MapDocument read = readFreeplaneMap(file, QStringLiteral("x.mm"), clock);
    QHash<QString, QString> textOf;
    // Filled in a pass of its own, so a parent's text is found wherever the parent stands in the
    // list.
    for (const MapNode& node : read.nodes) textOf.insert(node.id, node.text);
    QList<std::pair<QString, QString>> parents;
    for (const MapNode& node : read.nodes)
        parents.append({node.text, node.parentId ? textOf.value(*node.parentId) : QString()});
    return parents;
}

TEST(FreeplaneWriter, ARepeatedIdIsWrittenOnceAsItsFirstNodeAndLinksFindIt) {
    MapNode first = makeNode("a", "r", QStringLiteral("first"));
    first.link = QStringLiteral("node:c");
    MapNode child = makeNode("c", "a", QStringLiteral("child"));
    child.link = QStringLiteral("node:gone");
    // A loop of parents that no path from the root reaches.
    const QList<MapNode> nodes{makeNode("r", {}, QStringLiteral("R")),         first,
                               makeNode("a", "r", QStringLiteral("second")), child,
                               makeNode("x", "y", QStringLiteral("X")),      makeNode("y", "x", QStringLiteral("Y"))};
    const QByteArray file = writeFreeplaneSheet(baseDocument(nodes), "s1");
    const QList<std::pair<QString, QString>> expected{{"R", ""}, {"first", "R"}, {"child", "first"}};
    EXPECT_EQ(writtenParents(file), expected);
    const QString text = QString::fromUtf8(file);
    // The target is in the sheet, so the link takes the file's own form. The id "gone" belongs to
    // no node and its link stays as stored.
    EXPECT_TRUE(text.contains(QStringLiteral("LINK=\"#ID_c\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("LINK=\"node:gone\"")));
}

TEST(FreeplaneWriter, EveryNodeOfALargeSheetIsWrittenOnceUnderItsParent) {
    constexpr int kNodes = 3000;
    QList<MapNode> nodes{makeNode("n0", {}, QStringLiteral("T0"))};
    QList<std::pair<QString, QString>> expected{{"T0", ""}};
    for (int i = 1; i < kNodes; ++i) {
        // Three children per node: 1 to 3 hang under 0, 4 to 6 under 1, and the last, 2999, under
        // 999.
        const int parent = (i - 1) / 3;
        nodes.append(
            makeNode(QStringLiteral("n%1").arg(i), QStringLiteral("n%1").arg(parent), QStringLiteral("T%1").arg(i)));
        expected.append({QStringLiteral("T%1").arg(i), QStringLiteral("T%1").arg(parent)});
    }
    MapDocument document = baseDocument(nodes);
    // baseDocument() names "r" as the root, which is not in this list.
    document.sheets[0].rootNodeId = QStringLiteral("n0");
    QList<std::pair<QString, QString>> written = writtenParents(writeFreeplaneSheet(document, "s1"));
    // The file lists a whole branch before the next one, while expected was filled level by level,
    // so both are sorted first. Duplicates survive sorting, so a node written twice still fails.
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
}

// Texts far longer than the room a node usually takes: the file grows under them, and what was
// written before and after stays in place.
TEST(FreeplaneWriter, LongTextsComeBackWhole) {
    // 30 characters, among them the ones XML needs escaped, a tab, and an é that takes two bytes
    // in UTF-8, so the written size differs from the length of the text.
    const QString piece = QString::fromUtf8("plain & <quoted> \"words\"\tcaf\xC3\xA9 ");
    for (const int repeats : {200, 20'000}) {
        // 200 repeats give 5,999 characters and 20,000 give 599,999, the final blank being
        // trimmed.
        const MapNode root = makeNode("r", {}, piece.repeated(repeats).trimmed());
        // Written after the long text, so damage to what follows it would show here.
        MapNode child = makeNode("c", "r", QStringLiteral("after"));
        child.noteHtml = QStringLiteral("<p>") + QStringLiteral("a &amp; b ").repeated(repeats) + QStringLiteral("</p>");
        test::ManualClock clock;
        const MapDocument read =
            readFreeplaneMap(writeFreeplaneSheet(baseDocument({root, child}), "s1"), "x.mm", clock);
        ASSERT_EQ(read.nodes.size(), 2) << repeats;
        EXPECT_EQ(read.nodes[0].text, root.text) << repeats;
        EXPECT_EQ(read.nodes[1].text, QStringLiteral("after")) << repeats;
        EXPECT_EQ(read.nodes[1].noteHtml, child.noteHtml) << repeats;
    }
}

}  // namespace
}  // namespace tarnwell
