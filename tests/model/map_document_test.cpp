/*
 * Checks the value types of a map: copying a node with changes, filtering and merging its
 * attributes, and building or copying a whole document. The tests start from a fully filled node
 * or a small document, apply one operation, and check both what changed and what had to stay. Two
 * rules recur: a missing value means keep, and lists that are not changed stay shared with their
 * source instead of being copied.
 */
#include "app/model/map_document.h"
#include "app/model/model_errors.h"
#include "app/model/reserved_attributes.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Optional fields are filled with recognisable values, so a copy that loses or mixes one up shows
// it. Each call returns a fresh node, and tests may alter theirs freely.
MapNode positionedNode() {
    MapNode node;
    node.id = QStringLiteral("n1");
    node.mapId = QStringLiteral("m1");
    node.sheetId = QStringLiteral("s1");
    node.parentId = QStringLiteral("root");
    node.text = QStringLiteral("Title");
    node.noteHtml = QStringLiteral("<p>note</p>");
    node.detailHtml = QStringLiteral("<p>detail</p>");
    node.imageRef = QStringLiteral("img.png");
    node.link = QStringLiteral("https://example.org");
    node.positionX = 10.5;
    node.positionY = -4.0;
    node.positionManual = true;
    node.createdAt = Timestamp::fromMillisecondsSinceEpoch(1000);
    node.edgeStyle = NodeEdgeStyle{.style = EdgeStyleType::sharp};
    node.cloud = CloudStyle{.shape = CloudShape::star};
    return node;
}

// Order and duplicates are kept, so comparing the keys also checks the sequence of the attributes.
QStringList keysOf(const QList<NodeAttribute>& attributes) {
    QStringList keys;
    for (const NodeAttribute& entry : attributes) keys.append(entry.key);
    return keys;
}

TEST(MapNodeCopyWith, GivenFieldsReplaceAndMissingOnesKeep) {
    const MapNode node = positionedNode();
    // Designated initialisers must follow the order in which the fields are declared. Only x is
    // given, so the copy takes 3.0 for it and keeps the old y of -4.0: the two coordinates are
    // replaced independently.
    const MapNode copy =
        node.copyWith({.text = QStringLiteral("New"), .positionX = 3.0, .nodeType = NodeType::summary});
    EXPECT_EQ(copy.text, QStringLiteral("New"));
    EXPECT_EQ(copy.positionX, 3.0);
    EXPECT_EQ(copy.positionY, -4.0);
    EXPECT_EQ(copy.nodeType, NodeType::summary);
    EXPECT_EQ(copy.parentId, QStringLiteral("root"));
    EXPECT_EQ(copy.noteHtml, QStringLiteral("<p>note</p>"));
    EXPECT_TRUE(copy.positionManual);
}

// Passing std::nullopt is the same as leaving the field out. A caller who wants a field emptied
// has to set the matching clear flag.
TEST(MapNodeCopyWith, NoValueNeverClearsAField) {
    const MapNode copy = positionedNode().copyWith({.parentId = std::nullopt, .link = std::nullopt});
    EXPECT_EQ(copy.parentId, QStringLiteral("root"));
    EXPECT_EQ(copy.link, QStringLiteral("https://example.org"));
}

// When a value and its clear flag come together, the flag decides. clearPosition covers three
// fields at once: x, y and the manual mark, which would otherwise claim a hand-set position that
// no longer exists.
TEST(MapNodeCopyWith, ClearingFlagsWinOverGivenValues) {
    const MapNode copy = positionedNode().copyWith({.noteHtml = QStringLiteral("<p>new</p>"),
                                                    .link = QStringLiteral("node:n2"),
                                                    .positionX = 99.0,
                                                    .positionManual = true,
                                                    .clearNoteHtml = true,
                                                    .clearLink = true,
                                                    .clearPosition = true});
    EXPECT_EQ(copy.noteHtml, std::nullopt);
    EXPECT_EQ(copy.link, std::nullopt);
    EXPECT_EQ(copy.positionX, std::nullopt);
    EXPECT_EQ(copy.positionY, std::nullopt);
    EXPECT_FALSE(copy.positionManual);
    EXPECT_EQ(copy.detailHtml, QStringLiteral("<p>detail</p>"));

    // The detail text has a flag of its own; clearing the note above left it untouched.
    EXPECT_EQ(positionedNode().copyWith({.clearDetailHtml = true}).detailHtml, std::nullopt);
}

TEST(MapNodeCopyWith, KeepsImageCreationLineAndCloud) {
    // Only the modification time changes here. The creation time stays at 1000 even though the
    // copy is made with a later time, and the nested edge and cloud styles come along.
    const MapNode copy = positionedNode().copyWith({.modifiedAt = Timestamp::fromMillisecondsSinceEpoch(5000)});
    EXPECT_EQ(copy.imageRef, QStringLiteral("img.png"));
    EXPECT_EQ(copy.createdAt, Timestamp::fromMillisecondsSinceEpoch(1000));
    EXPECT_EQ(copy.modifiedAt, Timestamp::fromMillisecondsSinceEpoch(5000));
    ASSERT_TRUE(copy.edgeStyle);
    EXPECT_EQ(copy.edgeStyle->style, EdgeStyleType::sharp);
    ASSERT_TRUE(copy.cloud);
    EXPECT_EQ(copy.cloud->shape, CloudShape::star);
}

// Seven of the eleven entries go and four stay, in their old order. Evidence stays although it
// shares the prefix, and so does the key that differs in case and blanks, because marks are
// matched by their exact key and not by prefix.
TEST(MapNodeWithoutAnalysisMarks, RemovesExactlyTheSevenMarks) {
    MapNode node = positionedNode();
    node.attributes = {{"a", "1"},
                       {"twl.analysisKey", "k"},
                       {"twl.analysisRunId", "r"},
                       {"twl.analysisRunAt", "t"},
                       {"twl.analysisHash", "h"},
                       {"twl.analysisStale", "true"},
                       {"twl.analysisIncomplete", "true"},
                       {"twl.analysisTruncated", "true"},
                       {"twl.analysisEvidence", "e"},
                       {" TWL.analysisKey", "differs in case and blanks"},
                       {"b", "2"}};
    EXPECT_EQ(keysOf(node.withoutAnalysisMarks().attributes),
              QStringList({"a", "twl.analysisEvidence", " TWL.analysisKey", "b"}));
}

TEST(MapNodeWithoutAnalysisMarks, NodeWithoutMarksComesBackUnrebuilt) {
    MapNode node = positionedNode();
    node.attributes = {{"twl.analysisEvidence", "e"}};
    const MapNode result = node.withoutAnalysisMarks();
    // Shared storage proves that the list was not rebuilt; equal contents alone would not show it.
    EXPECT_TRUE(result.attributes.isSharedWith(node.attributes));
}

// A key that differs only in case is passed over, and of two equal keys the earlier entry wins. An
// absent key gives no value instead of an empty text.
TEST(MapNodeAttributeValue, TakesTheFirstEntryWithExactlyTheKey) {
    MapNode node;
    node.attributes = {{"twl.AnalysisKey", "no"}, {"twl.analysisKey", "first"}, {"twl.analysisKey", "second"}};
    EXPECT_EQ(attributeValue(node, u"twl.analysisKey"), QStringLiteral("first"));
    EXPECT_EQ(attributeValue(node, u"missing"), std::nullopt);
}

// The prefix includes the dot and must stand at the start once blanks are trimmed: "twl." alone is
// reserved, while "twl" and "twlx.key" are not.
TEST(ReservedAttributeKeys, PrefixIgnoresCaseAndSurroundingBlanks) {
    EXPECT_TRUE(isReservedAttributeKey(u"twl.analysisKey"));
    EXPECT_TRUE(isReservedAttributeKey(u"  TWL.AnalysisKey \t"));
    EXPECT_TRUE(isReservedAttributeKey(u"twl."));
    EXPECT_FALSE(isReservedAttributeKey(u"twl"));
    EXPECT_FALSE(isReservedAttributeKey(u"my twl.key"));
    EXPECT_FALSE(isReservedAttributeKey(u"twlx.key"));
}

// Each source supplies only its own kind of entry: "x" is dropped from the reserved side and "
// TWL.analysisKey " from the user side. A user thus cannot replace a reserved value, even by
// writing its key with other case or blanks.
TEST(MergeReservedAttributes, UserEntriesThenReservedEntriesEachInOrder) {
    const QList<NodeAttribute> reservedSource = {{"x", "dropped"}, {"twl.analysisKey", "k"}, {"twl.role", "r"}};
    const QList<NodeAttribute> userSource = {{"b", "2"}, {" TWL.analysisKey ", "user copy"}, {"a", "1"}};
    const QList<NodeAttribute> merged = mergeReservedAttributes(reservedSource, userSource);
    EXPECT_EQ(keysOf(merged), QStringList({"b", "a", "twl.analysisKey", "twl.role"}));
    // The value is "k" and not "user copy", so the entry really comes from the reserved source.
    EXPECT_EQ(merged[2].value, QStringLiteral("k"));
}

TEST(MapDocument, EmptyDocumentOfAMapId) {
    const MapDocument document = MapDocument::empty(QStringLiteral("m9"));
    EXPECT_EQ(document.id, QStringLiteral("m9"));
    EXPECT_EQ(document.title, QString());
    EXPECT_EQ(document.sourceFormat, SourceFormat::native);
    // Both dates stand at the epoch and not at the current time, so an empty document is the same
    // whenever it is made.
    EXPECT_EQ(document.createdAt, Timestamp::fromMillisecondsSinceEpoch(0, false));
    EXPECT_EQ(document.modifiedAt, Timestamp::fromMillisecondsSinceEpoch(0, false));
    EXPECT_EQ(document.lastOpened, std::nullopt);
    EXPECT_TRUE(document.sheets.isEmpty() && document.nodes.isEmpty() && document.edges.isEmpty() &&
                document.namedStyles.isEmpty() && document.boundaries.isEmpty());
    // Empty does not mean that every setting is off: note icons are shown by default.
    EXPECT_TRUE(document.settings.showNoteIcons);
    EXPECT_TRUE(document.settings.edgeColorConfiguration.isEmpty());
}

TEST(MapDocument, WithNodesKeepsTheOtherListsShared) {
    MapDocument document = MapDocument::empty(QStringLiteral("m1"));
    document.title = QStringLiteral("Plan");
    document.lastOpened = Timestamp::fromSecondsSinceEpoch(77);
    // Each list needs at least one entry, so that the sharing checked below is that of real
    // contents.
    document.sheets = {MapSheet{.id = "s1", .mapId = "m1", .title = "Sheet", .rootNodeId = "n1"}};
    document.edges = {MapEdge{.id = "e1"}};
    document.namedStyles = {NamedStyle{.id = "st1"}};
    document.boundaries = {MapBoundary{.id = "b1"}};

    const QList<MapNode> nodes = {positionedNode()};
    // With only nodes given, the new list is taken over without a copy and the other four lists
    // still share storage with the source. Title and last opening time must come along too.
    const MapDocument onlyNodes = document.withNodes(nodes);
    EXPECT_TRUE(onlyNodes.nodes.isSharedWith(nodes));
    EXPECT_TRUE(onlyNodes.sheets.isSharedWith(document.sheets));
    EXPECT_TRUE(onlyNodes.edges.isSharedWith(document.edges));
    EXPECT_TRUE(onlyNodes.namedStyles.isSharedWith(document.namedStyles));
    EXPECT_TRUE(onlyNodes.boundaries.isSharedWith(document.boundaries));
    EXPECT_EQ(onlyNodes.title, QStringLiteral("Plan"));
    EXPECT_EQ(onlyNodes.lastOpened, Timestamp::fromSecondsSinceEpoch(77));

    // No value keeps the sheets, whereas an empty list is a value and replaces the edges. This is
    // how a caller removes all edges.
    const MapDocument withEdges = document.withNodes(nodes, std::nullopt, QList<MapEdge>{});
    EXPECT_TRUE(withEdges.edges.isEmpty());
    EXPECT_TRUE(withEdges.sheets.isSharedWith(document.sheets));
}

}  // namespace
}  // namespace tarnwell
