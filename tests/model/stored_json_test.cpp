/*
 * Holds the stored JSON form of the model records to exact bytes on writing and to fixed rules on
 * reading. Golden cases compare toJsonText with fixture files, and the round-trip cases feed
 * several of the same fixtures through fromJsonText and back, so writer and reader are tied to one
 * text. The read tests separate input that falls back to a default from input that throws, and
 * check the path or offset carried by the error. The rest compares the plain attribute walk with
 * the full reader and covers values JSON cannot hold, the merging of reserved attributes and the
 * overlaying of styles.
 */
#include "app/model/stored_json.h"
#include "app/model/model_errors.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <functional>
#include <limits>

namespace tarnwell {
namespace {

// TW_MODEL_FIXTURES must be defined by the build as a string literal, because it is joined to the
// slash at compile time.
std::string fixture(const char* name) {
    const QString path = QStringLiteral(TW_MODEL_FIXTURES "/") + QString::fromLatin1(name);
    QFile file(path);
    // ADD_FAILURE records the problem without stopping, and reading the unopened file then gives
    // an empty text, so the caller's comparison usually fails too. The file is opened without the
    // Text flag, so line ends arrive untranslated and a stray newline at the end of a fixture
    // counts as a difference.
    if (!file.open(QIODevice::ReadOnly)) ADD_FAILURE() << "missing fixture " << path.toStdString();
    return file.readAll().toStdString();
}

// Fields that have a default are written even when untouched, while optional ones such as color or
// borderWidth have no key until they are set. Key order matters here, since the tests compare
// whole strings.
const std::string kDefaultStyleText =
    R"({"shape":"fork","borderDash":"solid","borderWidthLikeEdge":false,"borderColorLikeEdge":false,)"
    R"("borderDashLikeEdge":false,"bold":false,"italic":false,"strikethrough":false,"underline":false,)"
    R"("textAlign":"left","uniformShape":false})";
// The two arrow defaults differ, none at the start and defaultArrow at the end, so mixing up the
// two fields would show in this text.
const std::string kDefaultArrowText =
    R"({"shape":"cubicCurve","transparency":255,"dash":"solid","startArrow":"none","endArrow":"defaultArrow"})";
// An empty edgeColorConfiguration is written as a list and not left out. A null read for that key
// leads back to this same text.
const std::string kDefaultSettingsText =
    R"({"edgeColorConfiguration":[],"autoCompactLayout":false,"showNoteIcons":true,"showIconsBesideNodes":true,)"
    R"("showTagsUnderNodes":true,"fitToViewport":false})";

// The overlay tests use this record as their base and assert some of its values, such as
// vgapQuantity 3 and iconSize 16, so a change here affects them as well as node_style.json.
// Designated initializers must follow the order in which the struct declares its fields, so
// reordering the fields there stops this from compiling.
NodeStyle fullNodeStyle() {
    return NodeStyle{.shape = NodeShape::roundRect,
                     .color = QStringLiteral("#FF0000"),
                     .backgroundColor = QStringLiteral("#80FFFFFF"),
                     .borderColor = QStringLiteral("#00ff00"),
                     .borderDash = DashPattern::dashed,
                     .borderWidth = 2,
                     .borderWidthLikeEdge = true,
                     .borderColorLikeEdge = false,
                     .borderDashLikeEdge = true,
                     .fontFamily = QStringLiteral("Noto Sans"),
                     .fontSize = 14.5,
                     .bold = true,
                     .italic = false,
                     .strikethrough = true,
                     .underline = false,
                     .textAlign = TextAlign::center,
                     .maxWidth = 300,
                     .minWidth = 0.1,
                     .uniformShape = true,
                     .vgapQuantity = 3,
                     .horizontalMargin = -2.25,
                     .verticalMargin = 0,
                     .iconSize = 16};
}

MapNode fullNode() {
    MapNode node;
    node.id = QStringLiteral("n1");
    node.mapId = QStringLiteral("m1");
    node.sheetId = QStringLiteral("s1");
    node.parentId = QStringLiteral("n0");
    node.text = QStringLiteral("Title");
    node.noteHtml = QStringLiteral("<p>note</p>");
    node.detailHtml = QStringLiteral("<p>detail</p>");
    node.imageRef = QStringLiteral("img.png");
    node.link = QStringLiteral("node:n2");
    node.positionX = 120;
    node.positionY = -35.5;
    node.collapsed = true;
    node.positionSide = PositionSide::topOrLeft;
    node.positionManual = true;
    node.nodeType = NodeType::summary;
    // The two times cover both precisions: 1767323045000 milliseconds is 2026-01-02T03:04:05Z with
    // no smaller part, while modifiedAt lies in the same second and adds 678901 microseconds.
    node.createdAt = Timestamp::fromMillisecondsSinceEpoch(1767323045000, true);
    node.modifiedAt = Timestamp::fromMicrosecondsSinceEpoch(1767323045678901, true);
    node.edgeStyle = NodeEdgeStyle{.style = EdgeStyleType::linear};
    node.icons = {QStringLiteral("checkmark")};
    node.tags = {QStringLiteral("todo"), QStringLiteral("later")};
    node.attributes = {{QStringLiteral("a"), QStringLiteral("1")}};
    // Assigning a default CloudStyle is not the same as leaving the cloud unset: the minimal node
    // below, which has none, is written without a cloud key. The same goes for the empty NodeTask,
    // which on its own is written as {}.
    node.cloud = CloudStyle{};
    node.localisedStyleRef = QStringLiteral("Important");
    node.task = NodeTask{};
    node.summaryOf = {QStringLiteral("n2"), QStringLiteral("n3")};
    return node;
}

// Each closure returns finished text, which lets records of unrelated types share one array and
// one loop.
struct GoldenCase {
    const char* fixture;
    std::function<std::string()> write;
};

// Every form, written from a record, equals the hand-written text byte for byte.
TEST(StoredJsonGolden, EveryFormIsWrittenExactly) {
    const GoldenCase cases[] = {
        {"node_style.json", [] { return toJsonText(fullNodeStyle()); }},
        {"node_edge_style.json",
         [] {
             return toJsonText(NodeEdgeStyle{.style = EdgeStyleType::sharp,
                                             .color = QStringLiteral("#336699"),
                                             .width = 1.5,
                                             .dash = DashPattern::closeDots});
         }},
        {"cloud_style.json",
         [] { return toJsonText(CloudStyle{.color = QStringLiteral("#FFCC00"), .shape = CloudShape::star}); }},
        {"node_task.json",
         [] {
             // The quotes and the backslash in the assignee need escaping, and two of its letters
             // lie outside ASCII. 1773479107123456 microseconds is 2026-03-14T09:05:07.123456Z,
             // the instant that the due-date test reads from text.
             return toJsonText(NodeTask{.priority = 2,
                                        .progress = 50,
                                        .assignee = QStringLiteral("Zoë \"Z\" Ågren\\"),
                                        .dueDate = Timestamp::fromMicrosecondsSinceEpoch(1773479107123456, true)});
         }},
        {"attributes.json",
         [] {
             // Attributes form an ordered list and not a map: owner occurs twice, and both entries
             // have to survive in their places. The last value adds a newline, a tab, the control
             // character U+0001 and a sign outside ASCII.
             return toJsonText(
                 QList<NodeAttribute>{{QStringLiteral("owner"), QStringLiteral("ana")},
                                      {QStringLiteral("twl.analysisKey"), QStringLiteral("src/main.cpp")},
                                      {QStringLiteral("owner"), QStringLiteral("line\nbreak\ttab\u0001✓")}});
         }},
        {"text_list.json",
         [] {
             // The last item is a null QString. It still has to be written as a JSON string,
             // because the reader refuses a null inside a text list and this fixture is also read
             // back in the round-trip test.
             return toJsonText(QStringList{QStringLiteral("checkmark"), QStringLiteral("priority_1"),
                                           QStringLiteral("ünïcode ✓"), QString()});
         }},
        {"arrow_link_style.json",
         [] {
             return toJsonText(ArrowLinkStyle{.shape = ArrowLinkShape::linearPath,
                                              .color = QStringLiteral("#80FF0000"),
                                              .width = 3,
                                              .transparency = 128,
                                              .dash = DashPattern::dotted,
                                              .startArrow = ArrowType::circle,
                                              .endArrow = ArrowType::square,
                                              .labelFontSize = 11,
                                              .labelFontFamily = QStringLiteral("Serif")});
         }},
        {"map_settings.json",
         [] {
             // Four of the flags are the opposite of their defaults and only showIconsBesideNodes
             // keeps its own. A reader that skipped one of those four would therefore be caught
             // when this fixture makes its round trip.
             return toJsonText(
                 MapSettings{.edgeColorConfiguration = {QStringLiteral("#FF0000"), QStringLiteral("#00FF00")},
                             .autoCompactLayout = true,
                             .showNoteIcons = false,
                             .showIconsBesideNodes = true,
                             .showTagsUnderNodes = false,
                             .fitToViewport = true});
         }},
        {"map_sheet.json",
         [] {
             return toJsonText(
                 MapSheet{.id = "s1", .mapId = "m1", .title = "Main", .rootNodeId = "n0", .displayOrder = 2});
         }},
        {"map_edge.json",
         [] {
             return toJsonText(MapEdge{.id = "e1",
                                       .mapId = "m1",
                                       .sheetId = "s1",
                                       .sourceId = "n1",
                                       .targetId = "n2",
                                       .label = QStringLiteral("depends on"),
                                       .style = {}});
         }},
        {"map_boundary.json",
         [] {
             // A boundary's style is optional: it is set here, and the minimal boundary below has
             // no style key. An edge differs in this, as its style is written even when it holds
             // nothing but defaults.
             return toJsonText(MapBoundary{.id = "b1",
                                           .mapId = "m1",
                                           .sheetId = "s1",
                                           .nodeIds = {"n1", "n2"},
                                           .title = QStringLiteral("Group"),
                                           .style = NodeStyle{.shape = NodeShape::oval}});
         }},
        {"named_style.json",
         [] {
             return toJsonText(NamedStyle{.id = "st1",
                                          .mapId = "m1",
                                          .name = "Important",
                                          .style = NodeStyle{.color = QStringLiteral("#CC0000"), .bold = true}});
         }},
        {"map_node.json", [] { return toJsonText(fullNode()); }},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each fixture that
    // differs, by name.
    for (const GoldenCase& c : cases) EXPECT_EQ(c.write(), fixture(c.fixture)) << c.fixture;
}

TEST(StoredJsonGolden, MinimalWholeRecordsLeaveOutUnsetFields) {
    MapNode node;
    node.id = QStringLiteral("n1");
    node.mapId = QStringLiteral("m1");
    node.sheetId = QStringLiteral("s1");
    // Zero is written with three fraction digits, .000Z, and one microsecond with six, .000001Z.
    // Both forms are part of the stored format.
    node.createdAt = Timestamp::fromMicrosecondsSinceEpoch(0, true);
    node.modifiedAt = Timestamp::fromMicrosecondsSinceEpoch(1, true);
    // The text and the four lists are written although empty, and the style is written with its
    // defaults. Fields such as parentId, noteHtml and positionX, which were never set, have no key
    // at all.
    EXPECT_EQ(toJsonText(node), R"({"id":"n1","mapId":"m1","sheetId":"s1","text":"","collapsed":false,)"
                                R"("positionSide":"bottomOrRight","nodeType":"normal",)"
                                R"("createdAt":"1970-01-01T00:00:00.000Z","modifiedAt":"1970-01-01T00:00:00.000001Z",)"
                                R"("style":)" +
                                    kDefaultStyleText + R"(,"icons":[],"tags":[],"attributes":[],"summaryOf":[]})");
    EXPECT_EQ(
        toJsonText(MapEdge{.id = "e", .mapId = "m", .sheetId = "s", .sourceId = "a", .targetId = "b"}),
        R"({"id":"e","mapId":"m","sheetId":"s","sourceId":"a","targetId":"b","style":)" + kDefaultArrowText + "}");
    EXPECT_EQ(toJsonText(MapBoundary{.id = "b", .mapId = "m", .sheetId = "s"}),
              R"({"id":"b","mapId":"m","sheetId":"s","nodeIds":[]})");
}

// The text is both the input and the expected output, so it must already be in the writer's exact
// form, with its key order, spacing and defaulted fields. For a node style, {} reads without error
// but comes back as the longer default text, which is why it is tested among the fallbacks
// instead.
struct RoundTripCase {
    const char* name;
    std::string text;
    std::function<std::string(const std::string&)> readAndWrite;
};

// R has to be named at each use, since a plain string cannot tell which record it holds. The
// returned closure hides R, so cases for different records fit into one array.
template <typename R>
std::function<std::string(const std::string&)> via() {
    return [](const std::string& text) { return toJsonText(fromJsonText<R>(text)); };
}

// record -> JSON -> record -> JSON gives the same bytes, for full and minimal records of each form.
TEST(StoredJsonRoundTrip, WrittenTextsReadBackToTheSameText) {
    const RoundTripCase cases[] = {
        {"full node style", fixture("node_style.json"), via<NodeStyle>()},
        {"default node style", kDefaultStyleText, via<NodeStyle>()},
        {"full parent line", fixture("node_edge_style.json"), via<NodeEdgeStyle>()},
        {"minimal parent line", R"({"style":"bezier","dash":"solid"})", via<NodeEdgeStyle>()},
        {"full cloud", fixture("cloud_style.json"), via<CloudStyle>()},
        {"minimal cloud", R"({"shape":"arc"})", via<CloudStyle>()},
        {"full task", fixture("node_task.json"), via<NodeTask>()},
        {"empty task", "{}", via<NodeTask>()},
        {"attribute", R"({"key":"k","value":""})", via<NodeAttribute>()},
        {"attribute list", fixture("attributes.json"), via<QList<NodeAttribute>>()},
        {"empty attribute list", "[]", via<QList<NodeAttribute>>()},
        {"text list", fixture("text_list.json"), via<QStringList>()},
        {"empty text list", "[]", via<QStringList>()},
        {"full relation style", fixture("arrow_link_style.json"), via<ArrowLinkStyle>()},
        {"default relation style", kDefaultArrowText, via<ArrowLinkStyle>()},
        {"full settings", fixture("map_settings.json"), via<MapSettings>()},
        {"default settings", kDefaultSettingsText, via<MapSettings>()},
    };
    for (const RoundTripCase& c : cases) {
        // The first pass must reproduce the stored text. The second starts from what the first one
        // wrote, so it still shows whether the output is stable when the first comparison has
        // failed.
        const std::string once = c.readAndWrite(c.text);
        EXPECT_EQ(once, c.text) << c.name;
        EXPECT_EQ(c.readAndWrite(once), once) << c.name;
    }
}

TEST(StoredJsonRead, MissingAndNullKeysGiveTheFallbacks) {
    // For these records a missing key and a null mean the same: a field with a default takes it,
    // and an optional one such as color stays unset. Attributes are stricter, as the wrong-type
    // cases show, because their key and value may be neither absent nor null.
    EXPECT_EQ(toJsonText(fromJsonText<NodeStyle>("{}")), kDefaultStyleText);
    EXPECT_EQ(toJsonText(fromJsonText<NodeStyle>(R"({"shape":null,"color":null,"bold":null,"borderWidth":null})")),
              kDefaultStyleText);
    EXPECT_EQ(toJsonText(fromJsonText<NodeEdgeStyle>("{}")), R"({"style":"bezier","dash":"solid"})");
    EXPECT_EQ(toJsonText(fromJsonText<CloudStyle>("{}")), R"({"shape":"arc"})");
    EXPECT_EQ(toJsonText(fromJsonText<ArrowLinkStyle>("{}")), kDefaultArrowText);
    EXPECT_EQ(toJsonText(fromJsonText<MapSettings>("{}")), kDefaultSettingsText);
    EXPECT_EQ(toJsonText(fromJsonText<MapSettings>(R"({"edgeColorConfiguration":null})")), kDefaultSettingsText);

    // Keys the reader does not know are dropped on the next write.
    EXPECT_EQ(toJsonText(fromJsonText<CloudStyle>(R"({"shape":"star","future":1})")), R"({"shape":"star"})");
}

TEST(StoredJsonRead, UnknownEnumerationNamesGiveTheFallbacks) {
    // Enumeration fields are the exception to the type checks: borderDash holds the number 7 and
    // still becomes solid without an error. Oval with a capital letter falls back to fork, because
    // names are matched exactly.
    const NodeStyle style = fromJsonText<NodeStyle>(R"({"shape":"Oval","borderDash":7,"textAlign":"justify"})");
    EXPECT_EQ(style.shape, NodeShape::fork);
    EXPECT_EQ(style.borderDash, DashPattern::solid);
    EXPECT_EQ(style.textAlign, TextAlign::left);
    EXPECT_EQ(fromJsonText<NodeStyle>(R"({"shape":"oval"})").shape, NodeShape::oval);

    const ArrowLinkStyle arrow = fromJsonText<ArrowLinkStyle>(R"({"shape":"zigzag"})");
    EXPECT_EQ(arrow.shape, ArrowLinkShape::cubicCurve);
    EXPECT_EQ(arrow.startArrow, ArrowType::none);
    EXPECT_EQ(arrow.endArrow, ArrowType::defaultArrow);
    EXPECT_EQ(fromJsonText<NodeEdgeStyle>(R"({"style":"curly"})").style, EdgeStyleType::bezier);
    EXPECT_EQ(fromJsonText<CloudStyle>(R"({"shape":"Star"})").shape, CloudShape::arc);
}

TEST(StoredJsonRead, RealsAcceptIntegersAndIntegersRefuseFractions) {
    // An integer is accepted for a real field but written back as 2.0, so such a text changes on
    // its first write.
    const NodeStyle style = fromJsonText<NodeStyle>(R"({"borderWidth":2})");
    EXPECT_EQ(style.borderWidth, 2.0);
    EXPECT_NE(toJsonText(style).find(R"("borderWidth":2.0,)"), std::string::npos);

    EXPECT_EQ(fromJsonText<ArrowLinkStyle>(R"({"transparency":128})").transparency, 128);
    // The notation decides, not the value: 128.0 and 1e2 are whole numbers, but a fraction or an
    // exponent makes them reals, and an integer field refuses those.
    EXPECT_THROW(fromJsonText<ArrowLinkStyle>(R"({"transparency":128.0})"), StoredJsonTypeError);
    EXPECT_THROW(fromJsonText<ArrowLinkStyle>(R"({"transparency":1e2})"), StoredJsonTypeError);
    EXPECT_THROW(fromJsonText<NodeTask>(R"({"priority":255.0})"), StoredJsonTypeError);
    // This is 2 to the power of 64, minus 1: an integer, but too large for a signed 64-bit type,
    // where it would wrap to -1. The reader has to throw instead of storing a wrapped value.
    EXPECT_THROW(fromJsonText<NodeTask>(R"({"progress":18446744073709551615})"), StoredJsonTypeError);
    // A negative progress passes unchanged, so code that needs a range such as 0 to 100 has to
    // check it for itself.
    EXPECT_EQ(fromJsonText<NodeTask>(R"({"progress":-3})").progress, -3);
}

TEST(StoredJsonRead, TasksAndDueDates) {
    const NodeTask empty = fromJsonText<NodeTask>("{}");
    EXPECT_FALSE(empty.priority || empty.progress || empty.assignee || empty.dueDate);
    EXPECT_EQ(toJsonText(NodeTask{}), "{}");

    // An unreadable date costs only the date, and the priority from the same object is kept. This
    // applies to strings alone: a dueDate given as a number throws, as one of the wrong-type cases
    // shows.
    const NodeTask unreadable = fromJsonText<NodeTask>(R"({"priority":1,"dueDate":"next tuesday"})");
    EXPECT_EQ(unreadable.dueDate, std::nullopt);
    EXPECT_EQ(unreadable.priority, 1);

    // Dates beyond the representable range are unreadable too, not another year.
    for (const char* text : {R"({"dueDate":"+999999-12-31T23:59:59Z"})", R"({"dueDate":"-9999990101T000000Z"})"})
        EXPECT_EQ(fromJsonText<NodeTask>(text).dueDate, std::nullopt) << text;

    const NodeTask dated = fromJsonText<NodeTask>(R"({"dueDate":"2026-03-14T09:05:07.123456Z"})");
    EXPECT_EQ(dated.dueDate, Timestamp::fromMicrosecondsSinceEpoch(1773479107123456, true));
}

// The path is where the error must point: a field name, an index in brackets, or both, as in
// [1].key. It is empty when the outermost value itself has the wrong type.
struct WrongTypeCase {
    const char* text;
    std::function<void(const std::string&)> read;
    const char* path;
};

template <typename R>
std::function<void(const std::string&)> reader() {
    // The record is dropped, because these cases look only at the exception.
    return [](const std::string& text) { fromJsonText<R>(text); };
}

TEST(StoredJsonRead, WrongJsonTypesFailWithTheFieldNamed) {
    // Paths lead to the innermost value at fault, so a number as the second colour gives
    // edgeColorConfiguration[1] and not just the field name. An attribute without a value is
    // reported under the name of the missing key.
    const WrongTypeCase cases[] = {
        {R"({"bold":"true"})", reader<NodeStyle>(), "bold"},
        {R"({"color":255})", reader<NodeStyle>(), "color"},
        {R"({"borderWidth":"2"})", reader<NodeStyle>(), "borderWidth"},
        {R"({"fontFamily":["Sans"]})", reader<NodeStyle>(), "fontFamily"},
        {"[]", reader<NodeStyle>(), ""},
        {"null", reader<NodeStyle>(), ""},
        {R"({"width":true})", reader<NodeEdgeStyle>(), "width"},
        {R"({"color":{}})", reader<CloudStyle>(), "color"},
        {R"({"transparency":"128"})", reader<ArrowLinkStyle>(), "transparency"},
        {R"({"labelFontFamily":1})", reader<ArrowLinkStyle>(), "labelFontFamily"},
        {R"({"assignee":7})", reader<NodeTask>(), "assignee"},
        {R"({"dueDate":20260314})", reader<NodeTask>(), "dueDate"},
        {R"({"showNoteIcons":1})", reader<MapSettings>(), "showNoteIcons"},
        {R"({"edgeColorConfiguration":"#FF0000"})", reader<MapSettings>(), "edgeColorConfiguration"},
        {R"({"edgeColorConfiguration":["#FF0000",3]})", reader<MapSettings>(), "edgeColorConfiguration[1]"},
        {R"({"key":"a"})", reader<NodeAttribute>(), "value"},
        {R"([{"key":"a","value":"1"},{"key":2,"value":"x"}])", reader<QList<NodeAttribute>>(), "[1].key"},
        {R"([{"key":"a","value":null}])", reader<QList<NodeAttribute>>(), "[0].value"},
        {R"(["a"])", reader<QList<NodeAttribute>>(), "[0]"},
        {R"({"key":"a","value":"1"})", reader<QList<NodeAttribute>>(), ""},
        {R"(["a",null])", reader<QStringList>(), "[1]"},
        {R"({})", reader<QStringList>(), ""},
    };
    for (const WrongTypeCase& c : cases) {
        try {
            // Returning normally is the failure here. An exception of another type is not caught
            // below, so it ends the whole test and the remaining cases do not run.
            c.read(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const StoredJsonTypeError& e) {
            EXPECT_EQ(e.path(), QString::fromLatin1(c.path)) << c.text;
        }
    }
}

TEST(StoredJsonRead, TextThatIsNotJsonFailsWithASyntaxError) {
    // Some of these texts look almost valid. 1e400 follows the JSON grammar but exceeds the
    // largest double, about 1.8e308, and is refused instead of becoming infinity. The byte 0xFF
    // can never occur in UTF-8, and NaN is not a JSON value.
    for (const std::string& text :
         {std::string(), std::string("{"), std::string("nope"), std::string("{\"a\":1}x"),
          std::string(R"({"borderWidth":1e400})"), std::string("[\"\xff\"]"), std::string(R"({"a":NaN})")}) {
        EXPECT_THROW(fromJsonText<NodeStyle>(text), StoredJsonSyntaxError) << text;
    }
    // Callers may catch the whole family, or any project error.
    EXPECT_THROW(fromJsonText<QStringList>("{"), StoredJsonError);
    // This text is valid JSON with an item of the wrong type, so here a type error is caught
    // through the base class, whereas the line above uses a syntax error.
    EXPECT_THROW(fromJsonText<QStringList>("[1]"), Error);
}

TEST(StoredJsonRead, DeeplyNestedInputFailsWithoutCrashing) {
    // The brackets are balanced, so depth is the only reason to refuse this text. A reader that
    // called itself once per level without a limit could exhaust the stack on 200000 of them.
    const std::string nested = std::string(200000, '[') + std::string(200000, ']');
    try {
        fromJsonText<QStringList>(nested);
        ADD_FAILURE() << "no error";
    } catch (const StoredJsonSyntaxError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("JSON nests deeper than 512 levels"));
        // Counted from zero, offset 512 is the 513th bracket, the first one beyond the limit of
        // 512 levels.
        EXPECT_EQ(e.offset(), 512);
    }
}

// A walked text gives exactly the entries the reader reads from it; every other text, valid or
// not, is left to the reader.
TEST(PlainAttributeWalk, WalksOnlyTheWritersFormAndGivesWhatTheReaderReads) {
    struct Case {
        const char* text;
        bool walked;
    };
    // A key may repeat across entries, as with the two a entries, but a member may not repeat
    // within one entry. Keys are passed on untouched, including the leading spaces and capitals of
    // the TWL.x key. In the last case before the refused texts, C++ itself resolves the \t, so the
    // walk meets a raw tab and not an escape.
    const Case cases[] = {
        {"[]", true},
        {R"([{"key":"a","value":"1"}])", true},
        {R"([{"key":"twl.analysisKey","value":"unit.1"},{"key":"  TWL.x","value":""},{"key":"","value":"v ~!"}])",
         true},
        {R"([{"key":"a","value":"1"},{"key":"a","value":"2"}])", true},
        // Escapes, spaces between tokens, other orders and members, repeated members, non-ASCII.
        {R"([{"key":"a\"b","value":"1"}])", false},
        {R"([{"key":"own\u0065r","value":"1"}])", false},
        {R"([{"key":"a","value":"back\\slash"}])", false},
        {R"([ {"key":"a","value":"1"}])", false},
        {R"([{"key" :"a","value":"1"}])", false},
        {R"([{"value":"1","key":"a"}])", false},
        {R"([{"key":"a","value":"1","note":"x"}])", false},
        {R"([{"key":"a","key":"b","value":"1"}])", false},
        {"[{\"key\":\"Gr\u00f6\u00dfe\",\"value\":\"1\"}]", false},
        {"[{\"key\":\"a\",\"value\":\"tab\there\"}]", false},
        // Texts the reader refuses.
        {"", false},
        {"[", false},
        {R"([{"key":"a","value":"1"})", false},
        {R"([{"key":"a","value":"1"},])", false},
        {R"([{"key":"a","value":"1"}]x)", false},
        {R"([{"key":"a","value":"1"}][])", false},
        {R"([{"key":"a","value":1}])", false},
        {R"([{"key":"a"}])", false},
        {R"(["a"])", false},
        {R"({"key":"a","value":"1"})", false},
        {R"([{"key":"a","value":"1})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QList<std::pair<QString, QString>> walkedEntries;
        const bool walked = forEachPlainAttribute(QString::fromUtf8(c.text), [&](QStringView key, QStringView value) {
            // The views do not own their characters, and the converted text is a temporary that
            // ends with this statement, so both parts are copied before they are stored.
            walkedEntries.append({key.toString(), value.toString()});
        });
        EXPECT_EQ(walked, c.walked);
        // Nothing is asserted about entries handed over before the walk gave up, so a caller
        // should not count on there being none. Skipping also keeps the reader away from the texts
        // on which it would throw.
        if (!walked) continue;
        QList<std::pair<QString, QString>> readEntries;
        for (const NodeAttribute& entry : fromJsonText<QList<NodeAttribute>>(c.text))
            readEntries.append({entry.key, entry.value});
        EXPECT_EQ(walkedEntries, readEntries);
    }
}

TEST(StoredJsonWrite, NonFiniteRealsAreLeftOutInsteadOfWrittenAsNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no notation for NaN or the infinities. The three fields vanish as if they had never
    // been set, which leaves exactly the default text.
    EXPECT_EQ(toJsonText(NodeStyle{.borderWidth = nan, .fontSize = inf, .iconSize = -inf}), kDefaultStyleText);

    MapNode node = fullNode();
    node.positionX = nan;
    const std::string text = toJsonText(node);
    // The search covers the whole output, so it works only while no text set in fullNode contains
    // the word null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("positionX"), std::string::npos);
    // Only the coordinate that is not finite disappears. The other one is still written, so a
    // stored node can have a positionY without a positionX.
    EXPECT_NE(text.find(R"("positionY":-35.5)"), std::string::npos);
    EXPECT_EQ(toJsonText(NodeEdgeStyle{.width = nan}), R"({"style":"bezier","dash":"solid"})");
}

TEST(StoredJsonWrite, BrokenUtf16IsReplacedNotThrown) {
    // 0xD800 is the first half of a surrogate pair and needs a second half after it. Followed by x
    // it stands for no character and has no valid UTF-8 form.
    const QString loneSurrogate = QString(QChar(0xD800)) + QStringLiteral("x");
    std::string text;
    // ASSERT stops the test here, since the checks below would have no text to read if writing had
    // thrown.
    ASSERT_NO_THROW(text = toJsonText(QStringList{loneSurrogate}));
    const QStringList back = fromJsonText<QStringList>(text);
    ASSERT_EQ(back.size(), 1);
    // The replacement character itself is not fixed by the test, only that the rest of the string
    // survives and the stray half is gone. Such a string does not come back as it was.
    EXPECT_TRUE(back[0].endsWith(QLatin1Char('x')));
    EXPECT_FALSE(back[0].contains(QChar(0xD800)));
}

// The order of the pairs is kept, and the expected texts of the merge tests depend on it.
QList<NodeAttribute> attributes(std::initializer_list<std::pair<const char*, const char*>> entries) {
    QList<NodeAttribute> list;
    for (const auto& [key, value] : entries) list.append({QString::fromUtf8(key), QString::fromUtf8(value)});
    return list;
}

// The second argument is the target. Reserved entries, here those with twl. keys, are set aside
// before comparing, so both sides have just a=1 and count as equal. The result is then the
// target's own list, and the reserved entry with value x from the first argument is lost.
TEST(AttributesJsonKeepingReserved, TargetWinsWhenUserEntriesAreEqual) {
    EXPECT_EQ(
        attributesJsonKeepingReserved(attributes({{"a", "1"}, {"twl.analysisKey", "x"}}), attributes({{"a", "1"}})),
        R"([{"key":"a","value":"1"}])");
    // Equal user entries: the target's own order of reserved and user entries is kept.
    EXPECT_EQ(
        attributesJsonKeepingReserved(attributes({{"a", "1"}}), attributes({{"twl.analysisKey", "y"}, {"a", "1"}})),
        R"([{"key":"twl.analysisKey","value":"y"},{"key":"a","value":"1"}])");
}

// If the user entries differ, the result is the first list's user entries followed by the target's
// reserved ones: a=2, then twl.analysisKey=y.
TEST(AttributesJsonKeepingReserved, UserEditsStayAndTargetReservedEntriesReturn) {
    EXPECT_EQ(
        attributesJsonKeepingReserved(attributes({{"a", "2"}}), attributes({{"a", "1"}, {"twl.analysisKey", "y"}})),
        R"([{"key":"a","value":"2"},{"key":"twl.analysisKey","value":"y"}])");
    // Nothing is merged key by key. The old twl.analysisKey goes although the target has no such
    // entry, and the target's a=1 goes because the first list no longer has it. What remains is
    // b=1 from the first list and twl.analysisRunId from the target.
    EXPECT_EQ(attributesJsonKeepingReserved(attributes({{"twl.analysisKey", "old"}, {"b", "1"}}),
                                            attributes({{"a", "1"}, {"twl.analysisRunId", "r"}})),
              R"([{"key":"b","value":"1"},{"key":"twl.analysisRunId","value":"r"}])");
}

// Styles have no equality of their own; their JSON texts tell whether they differ.
TEST(NodeStyleOverlay, DefaultOverKeepsEveryField) {
    EXPECT_EQ(toJsonText(fullNodeStyle().overlay(NodeStyle{})), toJsonText(fullNodeStyle()));
}

TEST(NodeStyleOverlay, NonDefaultFieldsOfOverWinAndFlagsOnlySwitchOn) {
    const NodeStyle base = fullNodeStyle();
    const NodeStyle over{.shape = NodeShape::diamond,
                         .color = QStringLiteral("#000000"),
                         .borderDash = DashPattern::dotted,
                         .borderWidthLikeEdge = false,
                         .fontSize = 20,
                         .bold = false,
                         .italic = true,
                         .textAlign = TextAlign::right,
                         .uniformShape = false,
                         .vgapQuantity = 9,
                         .iconSize = 32};
    // A field of over counts only where it differs from its default, so the unset backgroundColor
    // and fontFamily come from the base. Flags combine like a logical or: bold stays true although
    // over says false, and italic is switched on.
    const NodeStyle result = base.overlay(over);
    EXPECT_EQ(result.shape, NodeShape::diamond);
    EXPECT_EQ(result.color, QStringLiteral("#000000"));
    EXPECT_EQ(result.backgroundColor, base.backgroundColor);
    EXPECT_EQ(result.borderDash, DashPattern::dotted);
    EXPECT_EQ(result.fontSize, 20.0);
    EXPECT_EQ(result.fontFamily, base.fontFamily);
    EXPECT_TRUE(result.bold);
    EXPECT_TRUE(result.italic);
    EXPECT_TRUE(result.strikethrough);
    EXPECT_EQ(result.textAlign, TextAlign::right);
    // Fields outside copyWith stay the base style's.
    EXPECT_TRUE(result.borderWidthLikeEdge);
    EXPECT_TRUE(result.uniformShape);
    // The values 9 and 32 in over differ from the defaults and are still ignored, so for these two
    // fields being set is not enough to win.
    EXPECT_EQ(result.vgapQuantity, 3.0);
    EXPECT_EQ(result.iconSize, 16.0);

    // Because fork and left are the defaults, asking for them looks the same as asking for
    // nothing, and roundRect stays. An overlay can therefore never return a shape to fork.
    EXPECT_EQ(base.overlay(NodeStyle{.shape = NodeShape::fork, .textAlign = TextAlign::left}).shape,
              NodeShape::roundRect);
}

TEST(NodeStyleOverlay, BoldStaysBoldUnderANonBoldStyle) {
    // Checks the flag rule apart from the other fields: true with false gives true, so an overlay
    // has no means of taking bold away.
    EXPECT_TRUE(NodeStyle{.bold = true}.overlay(NodeStyle{.bold = false}).bold);
}

}  // namespace
}  // namespace tarnwell
