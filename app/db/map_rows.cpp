/*
 * Converts between database rows and model objects, parsing JSON columns on the way in and
 * serialising them on the way out. Nodes and edges go through small per-thread caches that hold
 * one entry per type: readRepeated compares the column text, repeatedJsonText compares the value
 * by sameStored. Reading and writing mirror each other field by field, so a new column needs a
 * line in both directions.
 */
#include "app/db/map_rows.h"

#include "app/model/stored_json.h"

#include <algorithm>
#include <bit>

namespace tarnwell {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

QString jsonText(const OrderedJson& json) { return QString::fromStdString(compactJson(json)); }

// Values that compare the same here store the same JSON text: reals by their bits, as they print
// (1 and 1.0 are the same double, 0.0 and -0.0 are not).
template <class T>
bool sameStored(const T& a, const T& b) {
    return a == b;
}

// Must stay above sameMembers, whose calls on standard types find only overloads declared before
// it. Moved below, doubles would fall back to ==, under which 0.0 equals -0.0 and the text with
// the wrong sign could be reused.
bool sameStored(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || std::bit_cast<quint64>(*a) == std::bit_cast<quint64>(*b));
}

template <auto... members, class T>
bool sameMembers(const T& a, const T& b) {
    // The fold stops at the first member that differs.
    return (sameStored(a.*members, b.*members) && ...);
}

bool sameStored(const NodeStyle& a, const NodeStyle& b) {
    // A field that toJson writes but this list lacks would go unnoticed: two styles differing only
    // there would count as equal, and the second row would be stored with the first one's text.
    // The same goes for the lists below.
    return sameMembers<&NodeStyle::shape, &NodeStyle::color, &NodeStyle::backgroundColor, &NodeStyle::borderColor,
                       &NodeStyle::borderDash, &NodeStyle::borderWidth, &NodeStyle::borderWidthLikeEdge,
                       &NodeStyle::borderColorLikeEdge, &NodeStyle::borderDashLikeEdge, &NodeStyle::fontFamily,
                       &NodeStyle::fontSize, &NodeStyle::bold, &NodeStyle::italic, &NodeStyle::strikethrough,
                       &NodeStyle::underline, &NodeStyle::textAlign, &NodeStyle::maxWidth, &NodeStyle::minWidth,
                       &NodeStyle::uniformShape, &NodeStyle::vgapQuantity, &NodeStyle::horizontalMargin,
                       &NodeStyle::verticalMargin, &NodeStyle::iconSize>(a, b);
}

bool sameStored(const NodeEdgeStyle& a, const NodeEdgeStyle& b) {
    return sameMembers<&NodeEdgeStyle::style, &NodeEdgeStyle::color, &NodeEdgeStyle::width, &NodeEdgeStyle::dash>(a, b);
}

bool sameStored(const ArrowLinkStyle& a, const ArrowLinkStyle& b) {
    return sameMembers<&ArrowLinkStyle::shape, &ArrowLinkStyle::color, &ArrowLinkStyle::width,
                       &ArrowLinkStyle::transparency, &ArrowLinkStyle::dash, &ArrowLinkStyle::startArrow,
                       &ArrowLinkStyle::endArrow, &ArrowLinkStyle::labelFontSize, &ArrowLinkStyle::labelFontFamily>(a,
                                                                                                                    b);
}

bool sameStored(const CloudStyle& a, const CloudStyle& b) {
    return sameMembers<&CloudStyle::color, &CloudStyle::shape>(a, b);
}

bool sameStored(const NodeTask& a, const NodeTask& b) {
    return sameMembers<&NodeTask::priority, &NodeTask::progress, &NodeTask::assignee, &NodeTask::dueDate>(a, b);
}

bool sameStored(const QList<NodeAttribute>& a, const QList<NodeAttribute>& b) {
    // Given both ends, std::equal also compares the lengths. Order counts: the same attributes in
    // another order are a different list.
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(), [](const NodeAttribute& x, const NodeAttribute& y) {
        return x.key == y.key && x.value == y.value;
    });
}

// Rows written together mostly repeat their neighbours' column values too: while the value of a T
// stores as the last one did, the last text is reused instead of serialising it again.
template <class T>
QString repeatedJsonText(const T& value) {
    // One slot per type and thread, so no locking is needed, but columns of one type share it.
    // Icons, tags and summaryOf are all QStringList: with icons ["a"] and the other two empty,
    // tags replaces the entry, summaryOf reuses it, and the next node's icons replace it again.
    // The template must stay below the sameStored overloads, or it would miss them and use ==.
    thread_local std::optional<T> lastValue;
    thread_local QString lastText;
    if (!lastValue || !sameStored(value, *lastValue)) {
        // Serialised before either half of the entry changes, so if that throws, the old value and
        // text still match.
        lastText = jsonText(toJson(value));
        lastValue = value;
    }
    return lastText;
}

template <class T>
std::optional<QString> optionalJsonText(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return repeatedJsonText(*value);
}

// Rows of a map mostly repeat their neighbours' column texts (one style, "[]" lists): while the
// text read as an R repeats, the last reading is reused instead of parsing the JSON again.
template <class R>
R readRepeated(const QString& text) {
    thread_local QString lastText;
    thread_local R lastValue{};
    // Qt treats a null QString as equal to an empty one. Without the isNull test, an empty text on
    // a fresh thread would return the default value instead of reaching the parser.
    if (!lastText.isNull() && text == lastText) return lastValue;
    // A parse that throws leaves the previous entry whole, and the same bad text is parsed, and
    // fails, again next time.
    R value = fromJsonText<R>(utf8(text));
    lastText = text;
    lastValue = value;
    return value;
}

template <class R>
R readOr(const std::optional<QString>& text, R fallback) {
    // The fallback stands in for a NULL column only; a text that is present goes to the parser.
    return text ? readRepeated<R>(*text) : fallback;
}

template <class R>
std::optional<R> readOptional(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return readRepeated<R>(*text);
}

}  // namespace

MapSheet sheetFromRow(const DbSheet& row) {
    return {row.id, row.mapId, row.title, row.rootNodeId, row.displayOrder};
}

// Works on a copy, so the caller's row stays intact. The temporary is an rvalue and therefore
// selects the overload below, not this one again.
MapNode nodeFromRow(const DbNode& row) { return nodeFromRow(DbNode(row)); }

MapNode nodeFromRow(DbNode&& row) {
    MapNode node;
    // The columns that can fail are read first: a row that fails still holds all it was given.
    node.style = readOr<NodeStyle>(row.styleJson, NodeStyle{});
    node.edgeStyle = readOptional<NodeEdgeStyle>(row.edgeStyleJson);
    node.icons = readOr<QStringList>(row.iconsJson, {});
    node.tags = readOr<QStringList>(row.tagsJson, {});
    node.attributes = readOr<QList<NodeAttribute>>(row.attributesJson, {});
    node.cloud = readOptional<CloudStyle>(row.cloudJson);
    node.task = readOptional<NodeTask>(row.taskJson);
    node.summaryOf = readOr<QStringList>(row.summaryOfJson, {});
    node.id = std::move(row.id);
    node.mapId = std::move(row.mapId);
    node.sheetId = std::move(row.sheetId);
    node.parentId = std::move(row.parentId);
    node.text = std::move(row.nodeText);
    node.noteHtml = std::move(row.noteHtml);
    node.detailHtml = std::move(row.detailHtml);
    node.imageRef = std::move(row.imageRef);
    node.link = std::move(row.link);
    node.positionX = row.positionX;
    node.positionY = row.positionY;
    node.collapsed = row.collapsed;
    // An unknown name doesn't fail the row: the side becomes bottomOrRight and the type below
    // normal. Saving the node later writes that fallback's name in place of the unknown one.
    node.positionSide = fromName<PositionSide>(QStringView(row.positionSide)).value_or(PositionSide::bottomOrRight);
    node.positionManual = row.positionManual;
    node.nodeType = fromName<NodeType>(QStringView(row.nodeType)).value_or(NodeType::normal);
    node.createdAt = row.createdAt;
    node.modifiedAt = row.modifiedAt;
    node.localisedStyleRef = std::move(row.localisedStyleRef);
    return node;
}

MapEdge edgeFromRow(const DbEdge& row) {
    // Filled by position, so the order must follow MapEdge's declaration; two swapped ids of the
    // same type would still compile.
    return {row.id,       row.mapId, row.sheetId, row.sourceId, row.targetId, row.label,
            readOr<ArrowLinkStyle>(row.styleJson, ArrowLinkStyle{})};
}

MapBoundary boundaryFromRow(const DbBoundary& row) {
    // The node ids are parsed for each row without the cache. A NULL style stays nullopt here,
    // whereas nodeFromRow turns it into a default NodeStyle.
    return {row.id, row.mapId, row.sheetId, fromJsonText<QStringList>(utf8(row.nodeIdsJson)), row.title,
            readOptional<NodeStyle>(row.styleJson)};
}

NamedStyle namedStyleFromRow(const DbNamedStyle& row) {
    return {row.id, row.mapId, row.name, fromJsonText<NodeStyle>(utf8(row.styleJson))};
}

MapSettings settingsFromColumn(const std::optional<QString>& propertiesJson) {
    return readOr<MapSettings>(propertiesJson, MapSettings{});
}

NodesCompanion nodesCompanionFromNode(const MapNode& node) {
    // Style, icons, tags, attributes and summaryOf are written even when default or empty, so a
    // column read as NULL comes back as JSON text. Edge style, cloud and task keep the difference:
    // unset stays NULL.
    NodesCompanion row;
    row.id = node.id;
    row.mapId = node.mapId;
    row.sheetId = node.sheetId;
    row.parentId = node.parentId;
    row.nodeText = node.text;
    row.noteHtml = node.noteHtml;
    row.detailHtml = node.detailHtml;
    row.imageRef = node.imageRef;
    row.link = node.link;
    row.positionX = node.positionX;
    row.positionY = node.positionY;
    row.collapsed = node.collapsed;
    row.positionSide = name(node.positionSide);
    row.positionManual = node.positionManual;
    row.nodeType = name(node.nodeType);
    row.createdAt = node.createdAt;
    row.modifiedAt = node.modifiedAt;
    row.styleJson = repeatedJsonText(node.style);
    row.edgeStyleJson = optionalJsonText(node.edgeStyle);
    row.iconsJson = repeatedJsonText(node.icons);
    row.tagsJson = repeatedJsonText(node.tags);
    row.attributesJson = repeatedJsonText(node.attributes);
    row.cloudJson = optionalJsonText(node.cloud);
    row.taskJson = optionalJsonText(node.task);
    row.summaryOfJson = repeatedJsonText(node.summaryOf);
    row.localisedStyleRef = node.localisedStyleRef;
    return row;
}

EdgesCompanion edgesCompanionFromEdge(const MapEdge& edge) {
    EdgesCompanion row;
    row.id = edge.id;
    row.mapId = edge.mapId;
    row.sheetId = edge.sheetId;
    row.sourceId = edge.sourceId;
    row.targetId = edge.targetId;
    row.label = edge.label;
    row.styleJson = repeatedJsonText(edge.style);
    return row;
}

QString visibleAttributesJson(const QList<NodeAttribute>& attributes) {
    OrderedJson visible = OrderedJson::array();
    for (const NodeAttribute& attribute : attributes) {
        // The key is trimmed and lowercased for this test only: " TWL.Id" is left out, while
        // "twlx" and "my.twl." stay and are written exactly as they were. If nothing is left, the
        // result is an empty array.
        if (attribute.key.trimmed().toLower().startsWith(QStringLiteral("twl."))) continue;
        OrderedJson entry = OrderedJson::object();
        entry["key"] = utf8(attribute.key);
        entry["value"] = utf8(attribute.value);
        visible.push_back(std::move(entry));
    }
    return jsonText(visible);
}

}  // namespace tarnwell
