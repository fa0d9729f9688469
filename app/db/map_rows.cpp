#include "app/db/map_rows.h"

#include "app/model/stored_json.h"

#include <bit>

namespace tarnwell {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

QString jsonText(const OrderedJson& json) { return QString::fromStdString(compactJson(json)); }

// Equal down to JSON types and the bits of reals, so that equal values print alike (1 and 1.0,
// or 0.0 and -0.0, would not).
bool sameJson(const OrderedJson& a, const OrderedJson& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    switch (a.type()) {
        case OrderedJson::value_t::object:
            for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right)
                if (left.key() != right.key() || !sameJson(left.value(), right.value())) return false;
            return true;
        case OrderedJson::value_t::array:
            for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right)
                if (!sameJson(*left, *right)) return false;
            return true;
        case OrderedJson::value_t::number_float:
            return std::bit_cast<quint64>(a.get<double>()) == std::bit_cast<quint64>(b.get<double>());
        default:
            return a == b;
    }
}

// Rows written together mostly repeat their neighbours' column JSON too: while the JSON of a T
// repeats, the last text is reused instead of serialising it again.
template <class T>
QString repeatedJsonText(const T& value) {
    thread_local OrderedJson lastJson(OrderedJson::value_t::discarded);
    thread_local QString lastText;
    OrderedJson json = toJson(value);
    if (!sameJson(json, lastJson)) {
        lastText = QString::fromStdString(compactJson(json));
        lastJson = std::move(json);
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
    if (!lastText.isNull() && text == lastText) return lastValue;
    R value = fromJsonText<R>(utf8(text));
    lastText = text;
    lastValue = value;
    return value;
}

template <class R>
R readOr(const std::optional<QString>& text, R fallback) {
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

MapNode nodeFromRow(const DbNode& row) {
    MapNode node;
    node.id = row.id;
    node.mapId = row.mapId;
    node.sheetId = row.sheetId;
    node.parentId = row.parentId;
    node.text = row.nodeText;
    node.noteHtml = row.noteHtml;
    node.detailHtml = row.detailHtml;
    node.imageRef = row.imageRef;
    node.link = row.link;
    node.positionX = row.positionX;
    node.positionY = row.positionY;
    node.collapsed = row.collapsed;
    node.positionSide = fromName<PositionSide>(QStringView(row.positionSide)).value_or(PositionSide::bottomOrRight);
    node.positionManual = row.positionManual;
    node.nodeType = fromName<NodeType>(QStringView(row.nodeType)).value_or(NodeType::normal);
    node.createdAt = row.createdAt;
    node.modifiedAt = row.modifiedAt;
    node.style = readOr<NodeStyle>(row.styleJson, NodeStyle{});
    node.edgeStyle = readOptional<NodeEdgeStyle>(row.edgeStyleJson);
    node.icons = readOr<QStringList>(row.iconsJson, {});
    node.tags = readOr<QStringList>(row.tagsJson, {});
    node.attributes = readOr<QList<NodeAttribute>>(row.attributesJson, {});
    node.cloud = readOptional<CloudStyle>(row.cloudJson);
    node.task = readOptional<NodeTask>(row.taskJson);
    node.summaryOf = readOr<QStringList>(row.summaryOfJson, {});
    node.localisedStyleRef = row.localisedStyleRef;
    return node;
}

MapEdge edgeFromRow(const DbEdge& row) {
    return {row.id,       row.mapId, row.sheetId, row.sourceId, row.targetId, row.label,
            readOr<ArrowLinkStyle>(row.styleJson, ArrowLinkStyle{})};
}

MapBoundary boundaryFromRow(const DbBoundary& row) {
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
        if (attribute.key.trimmed().toLower().startsWith(QStringLiteral("twl."))) continue;
        OrderedJson entry = OrderedJson::object();
        entry["key"] = utf8(attribute.key);
        entry["value"] = utf8(attribute.value);
        visible.push_back(std::move(entry));
    }
    return jsonText(visible);
}

}  // namespace tarnwell
