// The content.xml form of XMind 8 files and the styles.xml of both forms.

#include "app/core/errors.h"
#include "tests/io/xmind_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwell::test {
namespace {

// Builds content.xml texts in the form of XMind 8 and checks the MapDocument that XmindImporter
// reads from them. This function puts the given sheets into an xmap-content element that declares
// the prefixes fo, svg, xhtml and xlink, so tests can write prefixed names without declaring them.
// Most tests pass its result to readXmindXmlText and find nodes by text, as ids are made anew on
// reading. Tests on the choice between content entries and on styles.xml build their archives with
// buildZip. Refused content is expected as a FormatException, a timestamp beyond the range of
// dates as std::out_of_range.
QByteArray xmap(const QByteArray& sheets) {
    return R"x(<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<xmap-content xmlns="urn:xmind:xmap:xmlns:content:2.0" xmlns:fo="http://www.w3.org/1999/XSL/Format"
  xmlns:svg="http://www.w3.org/2000/svg" xmlns:xhtml="http://www.w3.org/1999/xhtml"
  xmlns:xlink="http://www.w3.org/1999/xlink" modified-by="someone" timestamp="1500000000000" version="2.0">)x" +
           sheets + "</xmap-content>";
}

// One sheet whose root topic r has the attached children a, b, c and the given extra content.
QByteArray sheetWithChildren(const QByteArray& rootExtra, const QByteArray& topicsExtra = {}) {
    // topicsExtra lands inside the children element, next to the attached topics, and rootExtra
    // after it as further children of the root topic. Summaries and boundaries belong in the
    // second place, summary topics in the first. Ranges count a, b and c as 0, 1 and 2.
    return xmap(R"x(<sheet id="s1"><topic id="r"><title>Root</title><children><topics type="attached">
        <topic id="a"><title>a</title></topic><topic id="b"><title>b</title></topic>
        <topic id="c"><title>c</title></topic></topics>)x" +
                topicsExtra + "</children>" + rootExtra + "</topic><title>Sheet</title></sheet>");
}

TEST(XmindXmlTest, ReadsSheetsTopicsAndRelationships) {
    // The relation names t4, which comes only in the second sheet, so its end must resolve to a
    // topic not yet read. The second relationship has no end2 and is dropped.
    const MapDocument document = readXmindXmlText(xmap(R"x(
        <sheet id="s1" timestamp="1"><topic id="t1" structure-class="org.xmind.ui.logic.right">
          <title>Alpha</title>
          <children><topics type="attached"><topic id="t2"><title>Child</title></topic></topics>
            <topics type="detached"><topic id="t3"><title>Floating idea</title></topic></topics></children>
        </topic><title>First sheet</title>
        <relationships><relationship id="rel" end1="t2" end2="t4"><title> later </title></relationship>
          <relationship end1="t2"/></relationships></sheet>
        <sheet id="s2"><topic id="t4"><title>Beta</title></topic></sheet>)x"));
    // The map takes the title of the first root topic, not the sheet's "First sheet".
    EXPECT_EQ(document.title, "Alpha");
    EXPECT_EQ(document.sourceFormat, SourceFormat::xmind);
    ASSERT_EQ(document.sheets.size(), 2);
    // The second sheet has no title element; its name comes from its root topic.
    EXPECT_EQ(document.sheets[1].title, "Beta");
    EXPECT_EQ(document.sheets[1].displayOrder, 1);
    QStringList texts;
    for (const MapNode& node : document.nodes) texts.append(node.text);
    // Nodes come sheet by sheet, the root first, then the attached and then the detached children.
    EXPECT_EQ(texts, (QStringList{"Alpha", "Child", "Floating idea", "Beta"}));
    const QHash<QString, MapNode> nodes = nodesByText(document);
    EXPECT_EQ(nodes["Floating idea"].parentId, nodes["Alpha"].id);
    // A detached topic becomes an ordinary child of the root, with nothing in its type to mark it
    // as floating.
    EXPECT_EQ(nodes["Floating idea"].nodeType, NodeType::normal);
    ASSERT_EQ(document.edges.size(), 1);
    EXPECT_EQ(document.edges[0].sourceId, nodes["Child"].id);
    EXPECT_EQ(document.edges[0].targetId, nodes["Beta"].id);
    EXPECT_EQ(document.edges[0].label, "later");
    EXPECT_EQ(document.edges[0].sheetId, document.sheets[0].id);
}

TEST(XmindXmlTest, ASheetWithoutTopicIsSkippedButCounted) {
    // The first sheet has no topic and is dropped, but it still takes up a place, so the second is
    // "Sheet 2" with order 1. An empty topic element is enough for a sheet to be read.
    const MapDocument document =
        readXmindXmlText(xmap(R"x(<sheet id="a"><title>Empty</title></sheet><sheet id="b"><topic/></sheet>)x"));
    ASSERT_EQ(document.sheets.size(), 1);
    EXPECT_EQ(document.sheets[0].title, "Sheet 2");
    EXPECT_EQ(document.sheets[0].displayOrder, 1);
}

TEST(XmindXmlTest, RootTitleRunsOfWhiteSpaceJoinForTheSheetButStayInTheNode) {
    const MapDocument document =
        readXmindXmlText(xmap("<sheet><topic><title>   Project\n   plan </title></topic></sheet>"));
    // Only the sheet's name has its inner white space joined; the node keeps the line break and is
    // trimmed at the ends.
    EXPECT_EQ(document.sheets[0].title, "Project plan");
    EXPECT_EQ(document.nodes[0].text, "Project\n   plan");
}

TEST(XmindXmlTest, ARelationshipToNoTopicKeepsTheRawTarget) {
    // This differs from the JSON form, where a target that names no topic gets a new id. Here
    // "gone-id" stays as written, so an edge's target need not be a UUID nor belong to a node.
    const MapDocument document = readXmindXmlText(xmap(R"x(<sheet><topic id="r"><title>R</title></topic>
        <relationships><relationship end1="r" end2="gone-id"/></relationships></sheet>)x"));
    ASSERT_EQ(document.edges.size(), 1);
    EXPECT_EQ(document.edges[0].targetId, "gone-id");
    EXPECT_EQ(document.edges[0].sourceId, document.nodes[0].id);
}

TEST(XmindXmlTest, SummaryRangesSliceTheAttachedChildren) {
    // The range is an attribute and so always a text of the form "(first,last)", zero-based and
    // inclusive. "(1,99)" is cut at the last child and gives b and c; "(2,1)" and the square
    // brackets give nothing.
    const struct {
        const char* range;
        QStringList summarised;
    } cases[] = {{"(1,2)", {"b", "c"}}, {"(2,1)", {}}, {"(0,0)", {"a"}}, {"[1,2]", {}}, {"(1,99)", {"b", "c"}}};
    for (const auto& c : cases) {
        // The summary element carries the range and points by topic-id at a topic that sits in its
        // own topics element of type "summary".
        const MapDocument document = readXmindXmlText(sheetWithChildren(
            QByteArray(R"x(<summaries><summary id="x" range=")x") + c.range + R"x(" topic-id="sum"/></summaries>)x",
            R"x(<topics type="summary"><topic id="sum"><title>S</title></topic></topics>)x"));
        const QHash<QString, MapNode> nodes = nodesByText(document);
        QStringList expected;
        for (const QString& text : c.summarised) expected.append(nodes[text].id);
        EXPECT_EQ(nodes["S"].summaryOf, expected) << c.range;
        EXPECT_EQ(nodes["S"].nodeType, NodeType::summary) << c.range;
        // The summary hangs under the root next to the topics it sums up, not under one of them.
        EXPECT_EQ(nodes["S"].parentId, nodes["Root"].id);
    }
}

TEST(XmindXmlTest, BoundariesWithTheirRangesAndTitles) {
    // "master" holds no pair of numbers, so that boundary covers no nodes, but it is kept. Having
    // no title element, it has its title unset.
    const MapDocument document = readXmindXmlText(sheetWithChildren(R"x(<boundaries>
        <boundary id="bd" range="(0,1)"><title> Group </title></boundary><boundary range="master"/></boundaries>)x"));
    const QHash<QString, MapNode> nodes = nodesByText(document);
    ASSERT_EQ(document.boundaries.size(), 2);
    EXPECT_EQ(document.boundaries[0].nodeIds, (QStringList{nodes["a"].id, nodes["b"].id}));
    EXPECT_EQ(document.boundaries[0].title, "Group");
    EXPECT_TRUE(document.boundaries[1].nodeIds.isEmpty());
    EXPECT_FALSE(document.boundaries[1].title);
}

TEST(XmindXmlTest, TopicFieldsFromTheirElementsAndAttributes) {
    // The root and its two children each cover other cases: the root has full fields and an image
    // element under a prefix, c1 has a curved structure and a link to be dropped, c2 has an
    // unreadable timestamp and an empty image path.
    const MapDocument document = readXmindXmlText(xmap(R"x(<sheet><topic id="r" timestamp="1700000000000"
        structure-class="org.xmind.ui.map.clockwise" style-id="st1" xlink:href="https://example.org/">
        <title>Root</title>
        <marker-refs><marker-ref marker-id="flag-RED"/><marker-ref marker-id="priority-3"/>
          <marker-ref marker-id="people-red"/></marker-refs>
        <labels><label> one </label><label>  </label><label>two</label></labels>
        <xhtml:img svg:width="20" xhtml:src="xap:attachments/pic.png"/>
        <notes><plain>p</plain><html><xhtml:p>Line <xhtml:strong>bold</xhtml:strong></xhtml:p></html></notes>
        <children><topics type="attached">
          <topic id="c1" timestamp="0" structure-class="org.xmind.ui.curve.right" xlink:href="xmind:#r">
            <title>curvy</title><img src="xap:attachments/c.png"/></topic>
          <topic id="c2" timestamp="letters"><title>plain</title><img src="xap:"/></topic>
        </topics></children></topic></sheet>)x"));
    const QHash<QString, MapNode> nodes = nodesByText(document);
    // On a const QHash a text that isn't there gives a default-constructed node, so the checks
    // below for unset fields mean something only because others on the same node find values.
    const MapNode& root = nodes["Root"];
    // Upper and lower case don't matter in "flag-RED", and "people-red" has no icon and is left
    // out, so three references give two icons.
    EXPECT_EQ(root.icons, (QStringList{"flag", "priority_3"}));
    EXPECT_EQ(root.tags, (QStringList{"one", "two"}));
    EXPECT_EQ(root.localisedStyleRef, "st1");
    EXPECT_EQ(root.link, "https://example.org/");
    EXPECT_EQ(root.createdAt, Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000));
    // The structure class of the root ends in "map.clockwise" and sets no edge style, unlike the
    // "curve" class of c1 below.
    EXPECT_FALSE(root.edgeStyle);
    // An image written with the xhtml prefix is not an img child.
    EXPECT_FALSE(root.imageRef);
    // With both forms present the html goes before the plain "p". It is kept as markup, with the
    // html element itself and the xhtml prefixes still in place.
    EXPECT_EQ(root.noteHtml, "<html><xhtml:p>Line <xhtml:strong>bold</xhtml:strong></xhtml:p></html>");
    const Timestamp now = Timestamp::fromSecondsSinceEpoch(1'700'000'000);
    // A timestamp of 0 and one of letters both count as absent and give the time of the clock.
    EXPECT_EQ(nodes["curvy"].createdAt, now);
    EXPECT_EQ(nodes["plain"].modifiedAt, now);
    // As in JSON, a link that starts with "xmind:" is not taken over.
    EXPECT_FALSE(nodes["curvy"].link);
    EXPECT_EQ(nodes["curvy"].imageRef, "attachments/c.png");
    // An ASSERT, because the next lines dereference the edge style and must not run when it is
    // unset.
    ASSERT_TRUE(nodes["curvy"].edgeStyle);
    EXPECT_EQ(nodes["curvy"].edgeStyle->style, EdgeStyleType::bezier);
    EXPECT_FALSE(nodes["curvy"].edgeStyle->color);
    // Cutting the "xap:" prefix leaves nothing here, and that counts as no image.
    EXPECT_FALSE(nodes["plain"].imageRef);
    EXPECT_FALSE(nodes["plain"].noteHtml);
}

// A topic with only the plain form of its note had none.
TEST(XmindXmlTest, ANoteWithoutItsHtmlIsReadFromItsPlainText) {
    // Each line of the plain text becomes a paragraph. The parser turns &amp; into a bare
    // ampersand, which has to be escaped again for the note to be valid HTML.
    const MapDocument document = readXmindXmlText(xmap(R"x(<sheet><topic><title>R</title>
        <notes><plain>first line
second &amp; last</plain></notes><children><topics type="attached">
          <topic><title>blank</title><notes><plain>  </plain></notes></topic></topics></children></topic></sheet>)x"));
    const QHash<QString, MapNode> nodes = nodesByText(document);
    EXPECT_EQ(nodes["R"].noteHtml, "<p>first line</p><p>second &amp; last</p>");
    // A plain note of nothing but spaces gives no note, not an empty paragraph.
    EXPECT_FALSE(nodes["blank"].noteHtml);
}

TEST(XmindXmlTest, FirstChildLookupsIgnorePrefixesWhileNamedLookupsDoNot) {
    // The title and children elements are found by their local name, so x:title and x:children
    // serve as well. The topics elements inside are matched by the name as written, so x:topics is
    // passed over with its topic.
    const MapDocument document = readXmindXmlText(xmap(R"x(<sheet><topic><x:title xmlns:x="urn:x">Prefixed</x:title>
        <x:children xmlns:x="urn:x"><topics type="attached"><topic><title>found</title></topic></topics>
          <x:topics type="attached"><topic><title>not found</title></topic></x:topics></x:children>
        </topic></sheet>)x"));
    QStringList texts;
    for (const MapNode& node : document.nodes) texts.append(node.text);
    EXPECT_EQ(texts, (QStringList{"Prefixed", "found"}));
}

TEST(XmindXmlTest, RepeatedIdsStillGiveUniqueNodeIds) {
    // Five topics share the id "t" three times and an empty id twice. An empty id must not act as
    // a common key, or the two topics with it would become one record.
    const MapDocument document = readXmindXmlText(xmap(R"x(<sheet id="s"><topic id="t"><title>first</title>
        <children><topics type="attached"><topic id="t"><title>second</title></topic>
          <topic id=""><title>empty one</title></topic><topic id=""><title>empty two</title></topic>
        </topics></children></topic></sheet><sheet id="s"><topic id="t"><title>third</title></topic></sheet>)x"));
    QSet<QString> ids;
    for (const MapNode& node : document.nodes) ids.insert(node.id);
    EXPECT_EQ(ids.size(), 5);
    EXPECT_NE(document.sheets[0].id, document.sheets[1].id);
}

TEST(XmindXmlTest, AnArchiveWithBothContentEntriesIsReadFromJson) {
    // The broken content.xml stands first in the archive, so the test fails if the first entry is
    // taken or if the XML has to be readable. JSON is chosen by its name.
    const MapDocument document = XmindImporter(xmindClock())
                                     .read(buildZip({{"content.xml", "<not even xml"},
                                                     {"content.json", R"x([{"rootTopic":{"title":"From JSON"}}])x"}}),
                                           "both.xmind");
    EXPECT_EQ(document.title, "From JSON");
}

TEST(XmindXmlTest, AnArchiveWithoutContentFails) {
    try {
        // The archive itself is a valid zip with a known entry, so the failure comes from the lack
        // of content and not from unzipping.
        XmindImporter(xmindClock()).read(buildZip({{"styles.xml", "<xmap-styles/>"}}), "none.xmind");
        FAIL() << "read without content";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), "Neither content.xml nor content.json found in .xmind archive");
    }
}

TEST(XmindXmlTest, StylesGiveNamedStylesAndBranchColours) {
    // Only a style with both an id and topic properties becomes a named style, which leaves
    // topicA, topicB and topicC. "noProps", the style without an id and the two map styles add
    // none. The first map style gives the branch colours; the extra spaces between them test the
    // splitting.
    const QByteArray styles = R"x(<?xml version="1.0" encoding="UTF-8"?>
<xmap-styles xmlns="urn:xmind:xmap:xmlns:style:2.0" xmlns:fo="http://www.w3.org/1999/XSL/Format"
  xmlns:svg="http://www.w3.org/2000/svg"><automatic-styles>
  <style id="topicA" type="topic"><topic-properties fo:color="#FF0000" svg:fill="#EEEEEE"
    fo:font-family="Arial" fo:font-size="13pt"/></style>
  <style id="topicB" type="topic"><topic-properties fo:font-size="large"/></style>
  <style id="topicC" type="topic"><topic-properties fo:font-size="99999999999pt"/></style>
  <style id="noProps" type="topic"/>
  <style type="topic"><topic-properties fo:color="#000"/></style>
  <style id="mapStyle" type="map"><map-properties multi-line-colors="#017c98  #00b9c4 #e8c249" /></style>
  <style id="second" type="map"><map-properties multi-line-colors="#000000"/></style>
</automatic-styles></xmap-styles>)x";
    // The content is JSON here, which shows that styles.xml is read next to either form of
    // content.
    const MapDocument document = XmindImporter(xmindClock())
                                     .read(buildZip({{"content.json", R"x([{"rootTopic":{"title":"R","styleId":"topicA"}}])x"},
                                                     {"styles.xml", styles}}),
                                           "styled.xmind");
    ASSERT_EQ(document.namedStyles.size(), 3);
    const NamedStyle& a = document.namedStyles[0];
    EXPECT_EQ(a.name, "topicA");
    EXPECT_EQ(a.mapId, document.id);
    // The style gets a new id, and the XMind id lives on as its name. The node's localisedStyleRef
    // holds the same "topicA", so a node finds its style by name and not by id.
    EXPECT_NE(a.id, "topicA");
    EXPECT_EQ(a.style.color, "#FF0000");
    EXPECT_EQ(a.style.backgroundColor, "#EEEEEE");
    EXPECT_EQ(a.style.fontFamily, "Arial");
    // The unit is cut off: "13pt" gives 13.
    EXPECT_EQ(a.style.fontSize, 13);
    // "large" holds no number, so the size stays unset while the style itself is kept.
    EXPECT_FALSE(document.namedStyles[1].style.fontSize);
    EXPECT_FALSE(document.namedStyles[1].style.color);
    // Bounded, as on a node of a .mm file: at its size the title could not be laid out.
    EXPECT_EQ(document.namedStyles[2].style.fontSize, kMaxFontSize);
    // The order of the colours is that of the file, and the single colour of the second map style
    // is not added.
    EXPECT_EQ(document.settings.edgeColorConfiguration, (QStringList{"#017c98", "#00b9c4", "#e8c249"}));
    EXPECT_TRUE(document.settings.showNoteIcons);
    EXPECT_EQ(document.nodes[0].localisedStyleRef, "topicA");
}

QByteArray nestedXmlTopics(int levels) {
    // The count includes the root and the innermost empty topic, so nestedXmlTopics(3) wraps two
    // topics around it.
    QByteArray xml = "<sheet>";
    for (int i = 0; i < levels - 1; ++i) xml += "<topic><children><topics type=\"attached\">";
    xml += "<topic/>";
    for (int i = 0; i < levels - 1; ++i) xml += "</topics></children></topic>";
    return xmap(xml + "</sheet>");
}

TEST(XmindXmlTest, HostileContentFailsAsAFormatError) {
    // None of these may crash the reader or come out as another exception type. The entity would
    // expand to only twelve characters, so what is asked for is a refusal of such declarations,
    // not of large output. The note holds its depth in markup and not in topics, so the bound on
    // topic levels alone would not catch it. The last case is JSON stored under the name
    // content.xml.
    const struct {
        const char* what;
        QByteArray content;
    } cases[] = {
        {"billion laughs",
         R"x(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>
            <xmap-content><sheet><topic><title>&lol2;</title></topic></sheet></xmap-content>)x"},
        {"markup 100,000 deep in a note",
         xmap("<sheet><topic><notes><html>" + QByteArray("<b>").repeated(100'000) + "x" +
              QByteArray("</b>").repeated(100'000) + "</html></notes></topic></sheet>")},
        {"invalid UTF-8", xmap("<sheet><topic><title>Caf\xE9</title></topic></sheet>")},
        {"two roots", xmap("<sheet/>") + "<xmap-content/>"},
        {"not XML", "{\"rootTopic\":{}}"},
    };
    for (const auto& c : cases) EXPECT_THROW(readXmindXmlText(c.content), FormatException) << c.what;
}

TEST(XmindXmlTest, TopicsNestUpTo513Levels) {
    // Each level but the last adds three elements: topic, children and topics. 200 topics
    // therefore lie 600 elements deep, counting the sheet and the outermost element, and a bound
    // on the depth of the XML must leave room for that.
    EXPECT_EQ(readXmindXmlText(nestedXmlTopics(200)).nodes.size(), 200);
    EXPECT_THROW(readXmindXmlText(nestedXmlTopics(514)), FormatException);
}

TEST(XmindXmlTest, TimestampsBeyondTheRangeOfDatesFail) {
    // Too large a number throws where a text such as "letters" falls back to the clock, and it
    // throws std::out_of_range, so code that catches only FormatException misses it.
    EXPECT_THROW(readXmindXmlText(xmap(R"x(<sheet><topic timestamp="99999999999999999999"/></sheet>)x")),
                 std::out_of_range);
}

TEST(XmindXmlTest, PlaceholderPagesAreRejected) {
    // The title "Warning" and the sentence about opening stand in different sheets, so the search
    // has to cover the whole file. The sentence is also found with "CAN NOT" in capitals.
    const QByteArray placeholder = xmap(R"x(<sheet><topic><title>Warning</title></topic></sheet>
        <sheet><topic><title>Other</title><children><topics type="attached">
          <topic><title>This file CAN NOT be opened normally</title></topic></topics></children></topic></sheet>)x");
    try {
        readXmindXmlText(placeholder);
        FAIL() << "placeholder read";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), "XMind warning placeholder detected. Please open and resave this file in XMind 8 "
                                   "Update 3+ (or a newer XMind version), then import again.");
    }
    // An ordinary map may well hold one of these titles. Each text has a single topic with at most
    // one of the two signs, and that must not be enough to refuse it.
    for (const char* title : {"Warning: check the budget", "It cannot be opened normally", "注意"})
        EXPECT_NO_THROW(readXmindXmlText(xmap(QByteArray("<sheet><topic><title>") + title + "</title></topic></sheet>")))
            << title;
    // The same pair of signs in Chinese, a warning title and a sentence on lost data, this time
    // within one sheet as root and child.
    EXPECT_THROW(readXmindXmlText(xmap("<sheet><topic><title>警告</title><children><topics type=\"attached\">"
                                       "<topic><title>数据将永久性丢失</title></topic></topics></children></topic></sheet>")),
                 FormatException);
}

}  // namespace
}  // namespace tarnwell::test
