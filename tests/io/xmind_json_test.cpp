// The content.json form of XMind files.

#include "app/core/errors.h"
#include "app/core/map_file_characters.h"
#include "app/io/import_fault.h"
#include "tests/io/xmind_test_support.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <stdexcept>

namespace tarnwell::test {
namespace {

// Writes small content.json texts, wraps each in an XMind archive with xmindWith and compares what
// XmindImporter makes of it. Most tests go through readXmindJsonText, which gives one MapDocument
// holding the sheets together; those that need the counts of left out relations or characters, or
// the fault and byte offset of a refused file, call readMaps, which gives a map for each sheet.
// Record ids are made anew on reading, so the tests find nodes by text through nodesByText and
// compare ids with each other, not with those of the JSON. The clock stands at 1'700'000'000
// seconds, the value expected wherever a usable timestamp is absent.
const QRegularExpression kUuidV4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

// A sheet whose root has the attached children a, b, c, the extra members of its children and
// of the root topic.
QByteArray sheetWithChildren(const QByteArray& rootExtra, const QByteArray& childrenExtra = {}) {
    // The raw text leaves the children object open: childrenExtra adds members to it, the "}" then
    // closes it, and rootExtra adds members to the root topic. Each argument that isn't empty must
    // therefore start with a comma. In ranges a, b and c have the indexes 0, 1 and 2.
    return R"x([{"id":"s1","rootTopic":{"id":"r","title":"Root","children":{"attached":[
        {"id":"a","title":"a"},{"id":"b","title":"b"},{"id":"c","title":"c"}])x" +
           childrenExtra + "}" + rootExtra + "}}]";
}

// The sheet has its own title and the relation has spaces around its label, so the test also shows
// which title wins and that labels are trimmed.
TEST(XmindJsonTest, ReadsTheWholeDocumentWithFreshIdsAndTheReadTime) {
    const MapDocument document = readXmindJsonText(R"x([
        {"id":"s1","title":"First sheet","rootTopic":{"id":"t1","title":"Alpha","children":{"attached":[
            {"id":"t2","title":"Child"}]}},
         "relationships":[{"id":"rel","end1":"t2","end2":"t1","title":"  back  "}]},
        {"id":"s2","rootTopic":{"id":"t3","title":"Beta"}}])x");
    EXPECT_TRUE(kUuidV4.match(document.id).hasMatch());
    EXPECT_EQ(document.title, "Alpha");
    EXPECT_EQ(document.sourceFormat, SourceFormat::xmind);
    // The JSON carries no timestamp, so the map takes the time of the test clock.
    EXPECT_EQ(document.createdAt, Timestamp::fromSecondsSinceEpoch(1'700'000'000));
    EXPECT_EQ(document.modifiedAt, document.createdAt);
    EXPECT_FALSE(document.lastOpened);
    ASSERT_EQ(document.sheets.size(), 2);
    // The title of the root topic goes before the sheet's own "First sheet". The map itself takes
    // its title from the first sheet's root in the same way.
    EXPECT_EQ(document.sheets[0].title, "Alpha");
    EXPECT_EQ(document.sheets[1].displayOrder, 1);
    ASSERT_EQ(document.nodes.size(), 3);
    // A const QHash gives a default-constructed node for a text it doesn't hold, so a misspelt key
    // here compares empty fields instead of stopping the test. Of two nodes with one text only the
    // later stays in the hash.
    const QHash<QString, MapNode> nodes = nodesByText(document);
    // The ids t1, t2 and t3 of the file would not match the pattern, so this shows they were
    // replaced and not copied.
    for (const MapNode& node : document.nodes) {
        EXPECT_TRUE(kUuidV4.match(node.id).hasMatch());
        EXPECT_EQ(node.mapId, document.id);
    }
    EXPECT_EQ(document.sheets[0].rootNodeId, nodes["Alpha"].id);
    EXPECT_EQ(nodes["Child"].parentId, nodes["Alpha"].id);
    EXPECT_EQ(nodes["Child"].sheetId, document.sheets[0].id);
    EXPECT_EQ(nodes["Beta"].sheetId, document.sheets[1].id);
    ASSERT_EQ(document.edges.size(), 1);
    // The ends must go through the same replacement as the topics: end1 "t2" becomes the new id of
    // "Child" and end2 "t1" that of "Alpha". The direction is kept, from end1 as source to end2 as
    // target.
    EXPECT_EQ(document.edges[0].sourceId, nodes["Child"].id);
    EXPECT_EQ(document.edges[0].targetId, nodes["Alpha"].id);
    EXPECT_EQ(document.edges[0].label, "back");
    EXPECT_EQ(document.edges[0].sheetId, document.sheets[0].id);
}

// Plain and other titles and ids side by side, each whole once the ones after it are read.
TEST(XmindJsonTest, TitlesAndIdsInAndOutsideAsciiReadWhole) {
    const MapDocument document = readXmindJsonText(R"x([{"rootTopic":{"id":"r","title":"plain","children":{"attached":[
        {"id":"\u00e9","title":"Gr\u00fc\u00dfe \ud83d\ude00"},{"id":"b","title":"  padded  "},
        {"id":"c","title":"last"}]}},"relationships":[{"end1":"\u00e9","end2":"r"}]}])x");
    ASSERT_EQ(document.nodes.size(), 4);
    EXPECT_EQ(document.nodes[0].text, "plain");
    EXPECT_EQ(document.nodes[1].text, QStringLiteral("Gr\u00fc\u00dfe \U0001F600"));
    EXPECT_EQ(document.nodes[2].text, "padded");
    EXPECT_EQ(document.nodes[3].text, "last");
    ASSERT_EQ(document.edges.size(), 1);
    EXPECT_EQ(document.edges[0].sourceId, document.nodes[1].id);
    EXPECT_EQ(document.edges[0].targetId, document.nodes[0].id);
}

TEST(XmindJsonTest, SheetListShapesOfDifferentVersions) {
    // A non-empty "sheet" list goes before "sheets", so the second case gives 1 and not 2, while
    // an empty "sheet" lets "sheets" be read. An object that is itself a sheet needs "rootTopic"
    // or "topic"; "root" counts only for an entry of a list. JSON of another shape, such as a
    // plain text, gives no sheets and no error.
    const struct {
        const char* json;
        int sheets;
    } cases[] = {
        {R"x({"sheets":[{"rootTopic":{"title":"x"}},{"rootTopic":{"title":"y"}}]})x", 2},
        {R"x({"sheet":[{"rootTopic":{"title":"x"}}],"sheets":[{"rootTopic":{}},{"rootTopic":{}}]})x", 1},
        {R"x({"sheet":[],"sheets":[{"topic":{"title":"x"}}]})x", 1},
        {R"x({"rootTopic":{"title":"alone"}})x", 1},
        {R"x({"topic":{"title":"alone"}})x", 1},
        {R"x({"root":{"title":"only under root"}})x", 0},
        {R"x("just text")x", 0},
        {R"x([{"root":{"title":"root key in a list entry"}}])x", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(readXmindJsonText(c.json).sheets.size(), c.sheets) << c.json;
}

TEST(XmindJsonTest, SkippedSheetsStillCountForTitlesAndOrder) {
    // Order and fallback title follow the place in the JSON list, not in the result. The object
    // without a root at index 0 and the number at index 1 are dropped, so the third entry keeps
    // order 2. Its root title is blank and it has no title of its own, which leaves "Sheet 3".
    const MapDocument document = readXmindJsonText(R"x([{"title":"no root"}, 7, {"rootTopic":{"title":"  "}}])x");
    ASSERT_EQ(document.sheets.size(), 1);
    EXPECT_EQ(document.sheets[0].title, "Sheet 3");
    EXPECT_EQ(document.sheets[0].displayOrder, 2);
}

TEST(XmindJsonTest, RootTitleRunsOfWhiteSpaceJoinForTheSheetButStayInTheNode) {
    const MapDocument document =
        readXmindJsonText(R"x([{"title":"ignored","rootTopic":{"title":"   Project\n  plan  "}}])x");
    // The line break and the spaces after it shrink to one space for the sheet, while the node is
    // only trimmed at its ends. The sheet's own title "ignored" is not used because the root has
    // one.
    EXPECT_EQ(document.sheets[0].title, "Project plan");
    EXPECT_EQ(document.nodes[0].text, "Project\n  plan");
    // Without a root title the sheet's own title is used, with the same joining: the tab becomes a
    // space.
    EXPECT_EQ(readXmindJsonText(R"x([{"title":" Sheet\ttitle ","rootTopic":{}}])x").sheets[0].title, "Sheet title");
}

TEST(XmindJsonTest, NoSheetGivesTheFileNameAsTitle) {
    // No sheet means no root title to take, so the name of the file is cut at its first dot, not
    // at its last: "Roadmap.old.xmind" gives "Roadmap".
    EXPECT_EQ(readXmindJsonText("[]", QStringLiteral("Roadmap.old.xmind")).title, "Roadmap");
}

TEST(XmindJsonTest, RelationshipsTakeTheirEndsFromAnyOfTheKnownKeys) {
    // The two entries of "relationships" with a single end are dropped without an error. What
    // remains is one edge from "relationships" and one from "associations", in that order.
    const MapDocument document = readXmindJsonText(R"x([{"rootTopic":{"id":"r","title":"R","children":{"attached":[
        {"id":"x","title":"X"}]}},
        "relationships":[{"end1Id":"r","targetId":"x","label":"L"},{"end1":"r"},{"end2":"x"}],
        "associations":[{"source":"x","end2Id":"nowhere"}]}])x");
    const QHash<QString, MapNode> nodes = nodesByText(document);
    ASSERT_EQ(document.edges.size(), 2);
    EXPECT_EQ(document.edges[0].sourceId, nodes["R"].id);
    EXPECT_EQ(document.edges[0].targetId, nodes["X"].id);
    EXPECT_EQ(document.edges[0].label, "L");
    // A target that names no topic gets a fresh id of its own.
    EXPECT_EQ(document.edges[1].sourceId, nodes["X"].id);
    EXPECT_TRUE(kUuidV4.match(document.edges[1].targetId).hasMatch());
    // The edge is kept although it leads to no node, so code that follows edges must expect a
    // target id that the document's nodes don't have.
    for (const MapNode& node : document.nodes) EXPECT_NE(node.id, document.edges[1].targetId);
    // A relation without a title has its label unset, not an empty text.
    EXPECT_FALSE(document.edges[1].label);
}

TEST(XmindJsonTest, RelationshipsMayPointForwardToTopicsOfLaterSheets) {
    // The relation names r2 before the topic r2 has been read. The edge and the topic must still
    // end up with one id, so the table from XMind ids to new ids has to serve the whole document
    // and not a single sheet.
    const MapDocument document = readXmindJsonText(R"x([
        {"rootTopic":{"id":"r1","title":"One"},"relationships":[{"end1":"r1","end2":"r2"}]},
        {"rootTopic":{"id":"r2","title":"Two"}}])x");
    EXPECT_EQ(document.edges[0].targetId, nodesByText(document)["Two"].id);
}

// Each sheet is a map of its own: a relation between two became a link from one map into another.
TEST(XmindJsonTest, RelationsBetweenTwoSheetsAreLeftOutAndCounted) {
    // Of the three relations r1 to r2 and a to b cross into the second sheet and are left out,
    // which makes 2. Only a to r1 stays within its sheet. The second target is a child topic, so
    // looking at root topics alone would not be enough.
    const QByteArray json = R"x([
        {"rootTopic":{"id":"r1","title":"One","children":{"attached":[{"id":"a","title":"A"}]}},
         "relationships":[{"end1":"r1","end2":"r2"},{"end1":"a","end2":"r1"},{"end1":"a","end2":"b"}]},
        {"rootTopic":{"id":"r2","title":"Two","children":{"attached":[{"id":"b","title":"B"}]}}}])x";
    // Splitting is what readMaps adds: read() keeps the sheets in one document, where an edge
    // between two of them still has both its nodes.
    const ImportedMaps read =
        XmindImporter(xmindClock()).readMaps(xmindWith("content.json", json), "map.xmind", nullptr);
    ASSERT_EQ(read.maps.size(), 2);
    EXPECT_EQ(read.leftOutRelations, 2);
    ASSERT_EQ(read.maps[0].edges.size(), 1);
    EXPECT_EQ(read.maps[0].edges[0].targetId, read.maps[0].sheets[0].rootNodeId);
    EXPECT_TRUE(read.maps[1].edges.isEmpty());
    EXPECT_EQ(XmindImporter(xmindClock()).readMaps(xmindWith("content.json", R"([{"rootTopic":{"title":"x"}}])"),
                                                   "map.xmind", nullptr)
                  .leftOutRelations,
              0);
}

TEST(XmindJsonTest, SummaryRangesSliceTheAttachedChildren) {
    // Each range is put into the JSON as it stands, so texts carry their own quotes. Both ends are
    // zero-based and inclusive: "(1,2)" gives b and c. An end past the last child is cut, so
    // "(1,9)" gives the same, and a start past it gives nothing. The text needs its parentheses
    // but may have words around them. Arrays are laxer: [2, 1] gives c alone where "(2,1)" gives
    // nothing, [-3, 0] starts at a, 1.9 counts as 1 and a third entry is ignored. A missing,
    // unreadable or far too large end gives nothing.
    const struct {
        const char* range;
        QStringList summarised;
    } cases[] = {
        {R"x("(1,2)")x", {"b", "c"}},
        {R"x("from (0,0) on")x", {"a"}},
        {R"x("(2,1)")x", {}},
        {R"x("(1,9)")x", {"b", "c"}},
        {R"x("(5,6)")x", {}},
        {R"x("1,2")x", {}},
        {R"x([2, 1])x", {"c"}},
        {R"x([0, 1, 2])x", {"a", "b"}},
        {R"x([-3, 0])x", {"a"}},
        {R"x(["1", 1.9])x", {"b"}},
        {R"x([1])x", {}},
        {R"x([1, "x"])x", {}},
        {R"x([0, 1e308])x", {}},
        {R"x({"start":1,"end":2})x", {"b", "c"}},
        {R"x({"start":1})x", {}},
        {R"x(true)x", {}},
        {R"x("(0,99999999999999999999)")x", {}},
    };
    for (const auto& c : cases) {
        // A summary takes two parts: the topic "sum" among the children and an entry under
        // "summaries" that names it by topicId and carries the range.
        const MapDocument document = readXmindJsonText(
            sheetWithChildren(QByteArray(R"x(,"summaries":[{"topicId":"sum","range":)x") + c.range + "}]",
                              R"x(,"summary":[{"id":"sum","title":"S"}])x"));
        const QHash<QString, MapNode> nodes = nodesByText(document);
        // The comparison is of lists, so the summarised ids must also come in the order of the
        // children.
        QStringList expected;
        for (const QString& text : c.summarised) expected.append(nodes[text].id);
        EXPECT_EQ(nodes["S"].summaryOf, expected) << c.range;
        // A summary child is a summary node whether or not a range named anything.
        EXPECT_EQ(nodes["S"].nodeType, NodeType::summary) << c.range;
    }
}

TEST(XmindJsonTest, SummaryEntriesWithoutAKnownTopicAreSkipped) {
    // The first entry names an unknown topic and the second names none, so both do nothing. The
    // third writes its key as "topic-id", which is taken like "topicId", and its range "(1,1)"
    // covers only b.
    const MapDocument document = readXmindJsonText(sheetWithChildren(
        R"x(,"summaries":[{"topicId":"unknown","range":"(0,1)"},{"range":"(0,1)"},{"topic-id":"a","range":"(1,1)"}])x"));
    const QHash<QString, MapNode> nodes = nodesByText(document);
    // An entry may turn an attached child into a summary of its sibling.
    EXPECT_EQ(nodes["a"].nodeType, NodeType::summary);
    EXPECT_EQ(nodes["a"].summaryOf, QStringList{nodes["b"].id});
    // Being summarised doesn't change a node's type; only the topic named by the entry becomes a
    // summary.
    EXPECT_EQ(nodes["b"].nodeType, NodeType::normal);
}

TEST(XmindJsonTest, BoundariesAreKeptAlsoWithAnEmptyRange) {
    // The children end at index 2, so "(3,4)" covers none of them. The boundary is still kept with
    // an empty node list, and its blank title counts as no title.
    const MapDocument document = readXmindJsonText(sheetWithChildren(
        R"x(,"boundaries":[{"id":"bd","range":"(0,1)","title":"  Group "},{"range":"(3,4)","title":" "}])x"));
    const QHash<QString, MapNode> nodes = nodesByText(document);
    ASSERT_EQ(document.boundaries.size(), 2);
    EXPECT_EQ(document.boundaries[0].nodeIds, (QStringList{nodes["a"].id, nodes["b"].id}));
    EXPECT_EQ(document.boundaries[0].title, "Group");
    EXPECT_EQ(document.boundaries[0].sheetId, document.sheets[0].id);
    EXPECT_EQ(document.boundaries[0].mapId, document.id);
    EXPECT_FALSE(document.boundaries[0].style);
    EXPECT_TRUE(document.boundaries[1].nodeIds.isEmpty());
    EXPECT_FALSE(document.boundaries[1].title);
    // The second boundary has no id in the JSON and must get one of its own all the same.
    EXPECT_NE(document.boundaries[0].id, document.boundaries[1].id);
}

TEST(XmindJsonTest, ChildrenComeAttachedThenDetachedThenSummary) {
    // The JSON lists the kinds in the opposite order, so the result can't come from the order of
    // the keys. The text among the detached children is no topic and is skipped.
    const MapDocument document = readXmindJsonText(R"x([{"rootTopic":{"title":"R","children":{
        "summary":[{"title":"s"}],"detached":[{"title":"d"}, "not an object"],"attached":[{"title":"a"}]}}}])x");
    QStringList order;
    for (const MapNode& node : document.nodes) order.append(node.text);
    EXPECT_EQ(order, (QStringList{"R", "a", "d", "s"}));
    // A detached topic is an ordinary child once read; the node type doesn't tell it from an
    // attached one.
    EXPECT_EQ(document.nodes[2].nodeType, NodeType::normal);
    EXPECT_EQ(document.nodes[3].nodeType, NodeType::summary);
}

TEST(XmindJsonTest, MarkersGoThroughTheIconTable) {
    // A marker may be a plain text or an object with its id under "markerId", "marker-id" or "id",
    // and upper and lower case are the same. The six entries give four icons: one without an icon
    // is dropped without an error, and a repeated icon is kept twice.
    const MapDocument document = readXmindJsonText(R"x([{"rootTopic":{"title":"R","markers":[
        "Flag-RED", {"markerId":"priority-3"}, {"marker-id":"smiley-laugh"}, {"id":"task-3quar"}, "flag-red", 5]}}])x");
    EXPECT_EQ(document.nodes[0].icons, (QStringList{"flag", "priority_3", "priority_7", "flag"}));
}

TEST(XmindJsonTest, TopicFieldsFromTheirKeys) {
    // Several keys may carry one field: the link comes from "href", "xlink:href" or "link", the
    // style from "styleId" or "style-id", the image from "image" or "imageRef". Where a topic has
    // both image keys, "image" wins, as for "plain image".
    const MapDocument document = readXmindJsonText(R"x([{"rootTopic":{"title":" R ","children":{"attached":[
        {"title":"web","href":"https://example.org/a","labels":[" one ", {"title":"two"}, "  ", 3],
         "styleId":"st1","image":{"src":"xap:attachments/pic.png"}},
        {"title":"inner","xlink:href":"xmind:#abc","style-id":"st2","imageRef":"xap:"},
        {"title":"plain image","link":"file:///tmp/x","image":{"source":"https://example.org/i.png"},
         "imageRef":"ignored"},
        {"title":"ref only","imageRef":"pic.jpg"}]}}}])x");
    const QHash<QString, MapNode> nodes = nodesByText(document);
    EXPECT_TRUE(nodes.contains("R"));
    EXPECT_EQ(nodes["web"].link, "https://example.org/a");
    // Labels may be texts or objects with a title. They are trimmed, and the blank one and the
    // number 3 give no tag.
    EXPECT_EQ(nodes["web"].tags, (QStringList{"one", "two"}));
    EXPECT_EQ(nodes["web"].localisedStyleRef, "st1");
    EXPECT_EQ(nodes["web"].imageRef, "attachments/pic.png");
    // A link that starts with "xmind:" is not taken over as the node's link.
    EXPECT_FALSE(nodes["inner"].link);
    EXPECT_EQ(nodes["inner"].localisedStyleRef, "st2");
    // The "xap:" prefix is cut from image paths, which leaves nothing of a bare "xap:", so the
    // image stays unset instead of empty.
    EXPECT_FALSE(nodes["inner"].imageRef);
    EXPECT_EQ(nodes["plain image"].link, "file:///tmp/x");
    EXPECT_EQ(nodes["plain image"].imageRef, "https://example.org/i.png");
    EXPECT_EQ(nodes["ref only"].imageRef, "pic.jpg");
    // The topics carry nothing on position, edge style or folding, and these fields must then stay
    // unset, not filled with a default.
    for (const MapNode& node : document.nodes) {
        EXPECT_FALSE(node.positionX);
        EXPECT_FALSE(node.edgeStyle);
        EXPECT_FALSE(node.collapsed);
    }
}

// "be\u0000fore" was stored as written, shown in notices and came back from an export as "before".
TEST(XmindJsonTest, CharactersMapFilesMayNotHoldAreLeftOutAndCounted) {
    const QByteArray json = R"x([{"rootTopic":{"title":"be\u0000fore\u001b","notes":"<p>n\ufffe</p>",
        "labels":["t\u0007a\bg"],"children":{"attached":[{"title":"plain \u00e9\t"}]}},"title":"Sheet\u0001\f"}])x";
    const ImportedMaps read = XmindImporter(xmindClock()).readMaps(xmindWith("content.json", json), "map.xmind", nullptr);
    ASSERT_EQ(read.maps.size(), 1);
    const MapDocument& document = read.maps[0];
    EXPECT_EQ(document.nodes[0].text, "before");
    EXPECT_EQ(document.nodes[0].noteHtml, "<p>n</p>");
    EXPECT_EQ(document.nodes[0].tags, QStringList{"tag"});
    EXPECT_EQ(document.nodes[1].text, QStringLiteral("plain \u00e9"));
    // Every one the file holds, also where no text of the map is read from.
    EXPECT_EQ(read.leftOutCharacters, 7);
    EXPECT_EQ(XmindImporter(xmindClock()).readMaps(xmindWith("content.json", R"([{"rootTopic":{"title":"x"}}])"),
                                                   "map.xmind", nullptr)
                  .leftOutCharacters,
              0);
}

// Past a bound, before their cuts can grow to many times the file.
TEST(XmindJsonTest, MoreThanTheBoundOfCharactersMapFilesMayNotHoldRefuseTheFile) {
    const qsizetype bound = qsizetype(kMaxLeftOutCharacters);
    // A count at the bound must be read and one more must be refused. The "y" between the control
    // characters keeps them apart, so each is a cut of its own in the text.
    for (const qsizetype count : {bound, bound + 1}) {
        const QByteArray json = R"([{"rootTopic":{"title":")" + QByteArray("\x01y").repeated(count) + R"("}}])";
        try {
            const ImportedMaps read =
                XmindImporter(xmindClock()).readMaps(xmindWith("content.json", json), "map.xmind", nullptr);
            // Reached only when the file was read, so for bound + 1 this check fails. The catch
            // block holds the opposite check, and together they pin the limit from both sides.
            EXPECT_EQ(count, bound);
            EXPECT_EQ(read.leftOutCharacters, bound);
        } catch (const MapFileError& e) {
            EXPECT_EQ(count, bound + 1);
            EXPECT_EQ(e.fault(), ImportFault::notJson);
            EXPECT_TRUE(e.message().contains("more than")) << e.message().toStdString();
        }
    }
}

// Left out of a key, of the JSON between its texts or after a backslash, a character would make a
// key of what was none ("ti\u0000tle" read as "title") or JSON of what was not.
TEST(XmindJsonTest, CharactersMapFilesMayNotHoldOutsideTheTextsRefuseTheFile) {
    // The second field is what to look for in the JSON to find the expected offset: the backslash
    // of an escape or the first byte of a raw character. The space before the colon in the second
    // case shows that a text is still a key when its colon doesn't follow at once.
    const struct {
        QByteArray json;
        QByteArray character;
    } cases[] = {{R"([{"rootTopic":{"title":"x","ti\u0000tle":"y"}}])", "\\u0000"},
                 {R"([{"rootTopic":{"title":"x","ti\u0000tle" :"y"}}])", "\\u0000"},
                 {"[{\"rootTopic\":{\"ti\x01tle\":\"y\"}}]", "\x01"},
                 {"[{\"rootTopic\":{\"title\":\x01\"y\"}}]", "\x01"},
                 {"[{\"rootTopic\":{}}]\x02", "\x02"},
                 // Read without it, the backslash would escape the quote: one text of two.
                 {R"([{"rootTopic":{"title":"a\)" "\x01" R"(",\"title\":\"b"}}])", "\x01"},
                 // Read without it, the digits would close up into an escape the file never held.
                 {R"([{"rootTopic":{"title":"a\u00)" "\x01" R"(00b"}}])", "\x01"},
                 {R"([{"rootTopic":{"title":"a\u0)" "\x01" R"(041b"}}])", "\x01"},
                 {R"([{"rootTopic":{"title":"a\u004)" "\xEF\xBF\xBE" R"(1b"}}])", "\xEF\xBF\xBE"}};
    for (const auto& c : cases) {
        try {
            XmindImporter(xmindClock()).readMaps(xmindWith("content.json", c.json), "map.xmind", nullptr);
            // These files are refused as a whole, so getting past the read is a failure in itself.
            ADD_FAILURE() << "read " << c.json.toStdString();
        } catch (const MapFileError& e) {
            EXPECT_EQ(e.fault(), ImportFault::notJson) << c.json.toStdString();
            // The offset is in bytes from the start of content.json, counted from 0, and points at
            // the character itself.
            EXPECT_EQ(e.offset(), c.json.indexOf(c.character)) << c.json.toStdString();
        }
    }
    // In a value next to a key, or after an escaped quote, it goes as in any text.
    const QByteArray kept = R"([{"rootTopic":{"title":"a\"\u0000:b\\b","x\"":"\u0001"}}])";
    // In the title an escaped quote, a character to leave out and a colon follow each other, which
    // looks like the end of a key but lies inside a value. The other entry has an escaped quote at
    // the end of its key and the character in its value. One from each makes 2, though the second
    // value is not used in the map.
    const ImportedMaps read = XmindImporter(xmindClock()).readMaps(xmindWith("content.json", kept), "map.xmind", nullptr);
    ASSERT_EQ(read.maps.size(), 1);
    EXPECT_EQ(read.maps[0].nodes[0].text, QStringLiteral("a\":b\\b"));
    EXPECT_EQ(read.leftOutCharacters, 2);
}

// nlohmann counts from 1: the log named the byte after the fault.
TEST(XmindJsonTest, AParseErrorIsNamedAtItsByteWithTheMarkLineEndsAndLeftOutCharactersCounted) {
    const QByteArray unclosed = "\xEF\xBB\xBF[{\"rootTopic\":{\r\n\"title\":\"a\\u0000\x01\"\r\n,}}]";
    try {
        XmindImporter(xmindClock()).readMaps(xmindWith("content.json", unclosed), "map.xmind", nullptr);
        ADD_FAILURE() << "read";
    } catch (const MapFileError& e) {
        EXPECT_EQ(e.offset(), unclosed.indexOf('}'));
    }
}

TEST(XmindJsonTest, NotesByKind) {
    // "plain" goes before "html" and "realHTML" unless it is blank, whatever the order of the
    // keys. Plain and markdown texts are escaped and turned into a paragraph for each line; html
    // is kept as it is. The content "a\r\r\nb\rc\n" has breaks at \r, \r\n, \r and \n, hence five
    // paragraphs, two of them empty. When the content of "html" is no text, the notes' own
    // "content" is tried. Where nothing fits, the note is unset.
    const struct {
        const char* notes;
        std::optional<QString> html;
    } cases[] = {
        {R"x("<p>kept <b>as</b> is</p>")x", QStringLiteral("<p>kept <b>as</b> is</p>")},
        {R"x({"plain":{"content":"line one\nline two & <b>"}})x", QStringLiteral("<p>line one</p><p>line two &amp; &lt;b&gt;</p>")},
        {R"x({"plain":{"content":"  "},"html":{"content":"<p>h</p>"}})x", QStringLiteral("<p>h</p>")},
        {R"x({"html":{"text":"<p>h</p>"},"plain":{"content":"p"}})x", QStringLiteral("<p>p</p>")},
        {R"x({"markdown":{"content":"# title\r\n* item"}})x", QStringLiteral("<p># title</p><p>* item</p>")},
        // A topic with only this form of its note had none.
        {R"x({"realHTML":{"content":"<div>real</div>"}})x", QStringLiteral("<div>real</div>")},
        {R"x({"realHTML":{"content":"<div>real</div>"},"plain":{"content":"p"}})x", QStringLiteral("<p>p</p>")},
        {R"x({"plain":{"content":"a\r\r\nb\rc\n"}})x", QStringLiteral("<p>a</p><p></p><p>b</p><p>c</p><p></p>")},
        {R"x({"html":{"content":{"paragraphs":[]}},"content":"own"})x", QStringLiteral("own")},
        {R"x({"plain":"not an object"})x", std::nullopt},
        {R"x(12)x", std::nullopt},
    };
    for (const auto& c : cases) {
        const MapDocument document =
            readXmindJsonText(QByteArray(R"x([{"rootTopic":{"title":"R","notes":)x") + c.notes + "}}]");
        EXPECT_EQ(document.nodes[0].noteHtml, c.html) << c.notes;
    }
}

TEST(XmindJsonTest, TimestampsAsNumbersOrTexts) {
    // What stands in for a timestamp that is zero, negative, null or not a number.
    const Timestamp now = Timestamp::fromSecondsSinceEpoch(1'700'000'000);
    // Numbers are milliseconds and lose their fraction: 1600000000123.9 gives ...123. A text may
    // have spaces around its digits, but "15e11" falls back to the clock although its value would
    // be a usable date.
    const struct {
        const char* timestamp;
        Timestamp expected;
    } cases[] = {
        {"0", now},
        {R"x("letters")x", now},
        {"-5", now},
        {"1700000000000", Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000)},
        {"1600000000123.9", Timestamp::fromMillisecondsSinceEpoch(1'600'000'000'123)},
        {R"x(" 1500000000000 ")x", Timestamp::fromMillisecondsSinceEpoch(1'500'000'000'000)},
        {R"x("15e11")x", now},
        {"null", now},
    };
    for (const auto& c : cases) {
        const MapDocument document =
            readXmindJsonText(QByteArray(R"x([{"rootTopic":{"title":"R","timestamp":)x") + c.timestamp + "}}]");
        EXPECT_EQ(document.nodes[0].createdAt, c.expected) << c.timestamp;
        EXPECT_EQ(document.nodes[0].modifiedAt, c.expected) << c.timestamp;
        EXPECT_FALSE(document.nodes[0].createdAt.isUtc()) << c.timestamp;
    }
}

TEST(XmindJsonTest, TimestampsBeyondTheRangeOfDatesFail) {
    // Unlike "-5" or "letters", these don't fall back to the clock but throw. The largest signed
    // 64-bit number is among them, so fitting into an integer is not enough: the milliseconds must
    // also lie in the range of dates. The exception is std::out_of_range and not FormatException.
    for (const char* timestamp : {"1e308", "-1e308", "18446744073709551615", R"x("99999999999999999999")x",
                                  "9223372036854775807"}) {
        EXPECT_THROW(readXmindJsonText(QByteArray(R"x([{"rootTopic":{"title":"R","timestamp":)x") + timestamp + "}}]"),
                     std::out_of_range)
            << timestamp;
    }
}

TEST(XmindJsonTest, RepeatedIdsStillGiveUniqueRecordIds) {
    // The topic id "t" occurs three times, twice in one sheet and once in the next; sheets,
    // relations and boundaries repeat their ids too. If a new id were tied to the XMind id alone,
    // these records would collide.
    const MapDocument document = readXmindJsonText(R"x([
        {"id":"s","rootTopic":{"id":"t","title":"first","children":{"attached":[{"id":"t","title":"second"}]},
         "boundaries":[{"id":"b","range":"(0,0)"},{"id":"b","range":"(0,0)"}]},
         "relationships":[{"id":"e","end1":"t","end2":"t"},{"id":"e","end1":"t","end2":"t"}]},
        {"id":"s","rootTopic":{"id":"t","title":"third"}}])x");
    QSet<QString> nodeIds;
    for (const MapNode& node : document.nodes) nodeIds.insert(node.id);
    EXPECT_EQ(nodeIds.size(), 3);
    EXPECT_NE(document.sheets[0].id, document.sheets[1].id);
    EXPECT_NE(document.edges[0].id, document.edges[1].id);
    EXPECT_NE(document.boundaries[0].id, document.boundaries[1].id);
    // The XMind id keeps naming its first topic.
    const QHash<QString, MapNode> nodes = nodesByText(document);
    EXPECT_EQ(document.edges[0].sourceId, nodes["first"].id);
    // Both topics are "t" in the file, yet the child must not become its own parent.
    EXPECT_EQ(nodes["second"].parentId, nodes["first"].id);
}

// A repeated XMind id names its first topic wherever it is first looked up: among the topics, after
// all of them, or in the sheet that already holds it.
TEST(XmindJsonTest, ARepeatedIdNamesItsFirstTopicWhereverItIsLookedUp) {
    struct Case {
        const char* where;
        QByteArray json;
        bool sheetSharesFirstId;
    };
    // This leaves the root topic open after its children, so that a case can add boundaries to it
    // before closing it. The relation is a member of the sheet and comes after the closed topic.
    const QByteArray topics = R"x({"id":"t","title":"first","children":{"attached":[
        {"id":"t","title":"second"},{"id":"u","title":"third"}]})x";
    const QByteArray relation = R"x("relationships":[{"end1":"t","end2":"u"}])x";
    // The cases differ in when "t" is first needed outside its own topic: by the relation after
    // all topics, by a boundary of the root, or already as the id of the sheet.
    const Case cases[] = {
        {"after the topics", "[{\"rootTopic\":" + topics + "}," + relation + "}]", false},
        {"among the topics", "[{\"rootTopic\":" + topics + R"x(,"boundaries":[{"range":"(0,1)"}]},)x" + relation + "}]",
         false},
        {"in the sheet", "[{\"id\":\"t\",\"rootTopic\":" + topics + "}," + relation + "}]", true},
    };
    for (const Case& c : cases) {
        const MapDocument document = readXmindJsonText(c.json);
        const QHash<QString, MapNode> nodes = nodesByText(document);
        ASSERT_EQ(nodes.size(), 3) << c.where;
        EXPECT_NE(nodes["second"].id, nodes["first"].id) << c.where;
        EXPECT_EQ(nodes["second"].parentId, nodes["first"].id) << c.where;
        ASSERT_EQ(document.edges.size(), 1) << c.where;
        EXPECT_EQ(document.edges[0].sourceId, nodes["first"].id) << c.where;
        EXPECT_EQ(document.edges[0].targetId, nodes["third"].id) << c.where;
        // When the file gives the sheet and its root the same id, they share the new one as well.
        // Ids are thus unique among nodes and among sheets, but not between the two kinds.
        EXPECT_EQ(document.sheets[0].id == nodes["first"].id, c.sheetSharesFirstId) << c.where;
        ASSERT_EQ(document.boundaries.size(), c.json.contains("boundaries") ? 1 : 0) << c.where;
        // The range "(0,1)" covers the children "second" and "third". The boundary is resolved
        // through XMind ids, and "t" names its first topic, so the list holds the id of "first" in
        // place of that of "second".
        for (const MapBoundary& boundary : document.boundaries)
            EXPECT_EQ(boundary.nodeIds, (QStringList{nodes["first"].id, nodes["third"].id})) << c.where;
    }
}

TEST(XmindJsonTest, FirstLevelChildrenAreSpreadOverBothSides) {
    // With five children the first three go right and the last two left: the larger half is on the
    // right. "deep" lies under the left-hand "5" but has bottomOrRight, so a child's side isn't
    // taken from its parent.
    const MapDocument document = readXmindJsonText(R"x([{"rootTopic":{"title":"R","children":{"attached":[
        {"title":"1"},{"title":"2"},{"title":"3"},{"title":"4"},{"title":"5","children":{"attached":[{"title":"deep"}]}}]}}}])x");
    const QHash<QString, MapNode> nodes = nodesByText(document);
    for (const char* right : {"1", "2", "3"}) EXPECT_EQ(nodes[right].positionSide, PositionSide::bottomOrRight);
    for (const char* left : {"4", "5"}) EXPECT_EQ(nodes[left].positionSide, PositionSide::topOrLeft);
    EXPECT_EQ(nodes["deep"].positionSide, PositionSide::bottomOrRight);
}

// The count includes the root and the leaf: nestedTopics(3) wraps two topics around "leaf". Each
// "]}}" closes the list, the children object and the topic of one level.
QByteArray nestedTopics(int levels) {
    QByteArray json = R"x([{"rootTopic":)x";
    for (int i = 0; i < levels - 1; ++i) json += R"x({"title":"n","children":{"attached":[)x";
    json += R"x({"title":"leaf"})x";
    for (int i = 0; i < levels - 1; ++i) json += "]}}";
    return json + "}]";
}

TEST(XmindJsonTest, TopicsNestUpTo513Levels) {
    // The root and 512 levels below it are the most that is read, which is why 513 passes while
    // the message for 514 speaks of more than 512.
    EXPECT_EQ(readXmindJsonText(nestedTopics(513)).nodes.size(), 513);
    try {
        readXmindJsonText(nestedTopics(514));
        FAIL() << "514 levels were read";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), "This mind map nests more than 512 levels deep, which no editor produces — the "
                                   "file is damaged or not a mind map.");
    }
}

// Broken JSON, a byte that is not UTF-8 and empty content must all end in the same exception type.
// The timestamp -1e400 belongs here and not with the dates out of range, since it fails before
// anything looks at it as a date. The content is printed in hex because some of it is not valid
// text.
TEST(XmindJsonTest, ContentErrorsAreFormatErrors) {
    // A number beyond the range of a double fails in the JSON parser itself.
    for (const QByteArray& content : {QByteArray("[{"), QByteArray("[\"\xff\"]"), QByteArray(), QByteArray("1e400"),
                                      QByteArray(R"x([{"rootTopic":{"title":"R","timestamp":-1e400}}])x")})
        EXPECT_THROW(readXmindJsonText(content), FormatException) << content.toHex().toStdString();
}

TEST(XmindJsonTest, AByteOrderMarkIsNoError) {
    // The three bytes EF BB BF are no JSON and have to be passed over before parsing.
    EXPECT_EQ(readXmindJsonText("\xEF\xBB\xBF[{\"rootTopic\":{\"title\":\"R\"}}]").title, "R");
}

}  // namespace
}  // namespace tarnwell::test
