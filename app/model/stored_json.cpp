/*
 * Turns map records into ordered JSON and reads the stored forms back. Each record writer reserves
 * an empty object and appends its keys through the put helpers, calling other toJson overloads for
 * nested records and lists. In the other direction fromJsonText parses the text and hands the
 * value to the matching fromJson, which picks fields by name through an ObjectReader or walks an
 * array. Paths built during reading let a type error say which value was wrong. Writer and reader
 * must spell a key alike: an optional key under another name reads as missing and gives its
 * fallback without an error.
 */
#include "app/model/stored_json.h"

#include "app/model/model_errors.h"
#include "app/model/reserved_attributes.h"

#include <cmath>
#include <limits>

namespace tarnwell {

namespace {

// An empty parent stands for the top level, so "width" stays "width", while "[2]" and "key" give
// "[2].key".
QString keyPath(const QString& parent, const char* key) {
    return parent.isEmpty() ? QString::fromLatin1(key) : parent + QLatin1Char('.') + QLatin1String(key);
}

// Indexes count from zero; with an empty parent the first element is "[0]".
QString indexPath(const QString& parent, qsizetype index) { return parent + QStringLiteral("[%1]").arg(index); }

// ---- writing ----

using ObjectEntries = OrderedJson::object_t::Container;

// An empty object with room for the keys a writer puts: entries with constant keys are copied, not
// moved, each time the list grows.
OrderedJson objectWithRoomFor(std::size_t keys) {
    OrderedJson object = OrderedJson::object();
    // The cast reaches the vector beneath the ordered object, which is what offers reserve. The
    // number is only a capacity: too small a count still gives the right object, at the price of
    // the copies described above.
    static_cast<ObjectEntries&>(object.get_ref<OrderedJson::object_t&>()).reserve(keys);
    return object;
}

// Every writer below names each key of an object once: a key is appended, without the search of
// the keys before it that an object's operator[] makes.
void put(OrderedJson& object, const char* key, OrderedJson value) {
    // Nothing here notices a key that is already present: putting "color" twice would leave two
    // "color" entries in the object. The value is moved in, so nested objects and arrays are not
    // copied again.
    static_cast<ObjectEntries&>(object.get_ref<OrderedJson::object_t&>()).emplace_back(key, std::move(value));
}

void putText(OrderedJson& object, const char* key, const QString& text) { put(object, key, toUtf8(text)); }

// None and empty differ: none leaves the key out, while an empty text is written as "" and reads
// back as an empty text.
void putOptionalText(OrderedJson& object, const char* key, const std::optional<QString>& text) {
    if (text) putText(object, key, *text);
}

// JSON has no NaN or infinity (the encoder would write null), so such a value is left out like none.
void putOptionalReal(OrderedJson& object, const char* key, const std::optional<double>& value) {
    if (value && std::isfinite(*value)) put(object, key, *value);
}

// A zero is a value like any other and is written; only none is left out.
void putOptionalInteger(OrderedJson& object, const char* key, const std::optional<qint64>& value) {
    if (value) put(object, key, *value);
}

template <typename E>
void putName(OrderedJson& object, const char* key, E value) {
    // The name is copied into a string that the JSON value owns.
    put(object, key, std::string(nameView(value)));
}

void putTimestamp(OrderedJson& object, const char* key, const Timestamp& time) {
    putText(object, key, time.toIso8601());
}

// ---- reading ----

// A view of one JSON object being read; `path` names it in errors.
class ObjectReader {
public:
    // The reader keeps a pointer to the JSON, not a copy, so the JSON must outlive it. The error
    // uses path_ because the parameter has already been moved from.
    ObjectReader(const OrderedJson& json, QString path) : path_(std::move(path)) {
        if (!json.is_object()) throw StoredJsonTypeError(path_, QStringLiteral("an object"));
        object_ = &json;
    }

    // Null when the key is missing or holds null.
    const OrderedJson* find(const char* key) const {
        // Treating null as missing here gives every typed getter below the same rule, so none of
        // them has to test for null itself.
        const auto it = object_->find(key);
        return it == object_->end() || it->is_null() ? nullptr : &*it;
    }

    QString path(const char* key) const { return keyPath(path_, key); }

    // Three outcomes: none for a missing key or null, the text for a string, and an error for
    // anything else. The string is borrowed by reference, so only the converted text is allocated.
    std::optional<QString> optionalText(const char* key) const {
        const OrderedJson* value = find(key);
        if (!value) return std::nullopt;
        if (!value->is_string()) throw StoredJsonTypeError(path(key), QStringLiteral("a string"));
        return fromUtf8(value->get_ref<const std::string&>());
    }

    // Missing, null and wrongly typed values all end in the same error; an empty string is present
    // and is accepted.
    QString requiredText(const char* key) const {
        std::optional<QString> text = optionalText(key);
        if (!text) throw StoredJsonTypeError(path(key), QStringLiteral("a string"));
        return *text;
    }

    // The fallback covers only a missing key or null. A 0, a 1 or the text "true" is an error, not
    // a truth value.
    bool boolean(const char* key, bool fallback) const {
        const OrderedJson* value = find(key);
        if (!value) return fallback;
        if (!value->is_boolean()) throw StoredJsonTypeError(path(key), QStringLiteral("a boolean"));
        return value->get<bool>();
    }

    // Any JSON number.
    std::optional<double> optionalReal(const char* key) const {
        const OrderedJson* value = find(key);
        if (!value) return std::nullopt;
        if (!value->is_number()) throw StoredJsonTypeError(path(key), QStringLiteral("a number"));
        // An integer is accepted too, so 14 reads as 14.0. Integers beyond 2^53 may be rounded:
        // 9007199254740993 becomes 9007199254740992.
        return value->get<double>();
    }

    // Only a JSON integer: a number with a fraction or exponent (even 255.0) is refused.
    std::optional<qint64> optionalInteger(const char* key) const {
        const OrderedJson* value = find(key);
        if (!value) return std::nullopt;
        // This must come before the integer test, which unsigned numbers also pass. Without it
        // 9223372036854775808, one above the largest qint64, would wrap to a negative number on
        // conversion; 9223372036854775807 still passes.
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw StoredJsonTypeError(path(key), QStringLiteral("a 64-bit integer"));
        if (!value->is_number_integer()) throw StoredJsonTypeError(path(key), QStringLiteral("an integer"));
        return value->get<qint64>();
    }

    // Unknown names and values that are not strings give the fallback.
    template <typename E>
    E enumeration(const char* key, E fallback) const {
        // Unlike the other getters this one does not throw for a wrong type: both 3 and
        // "noSuchName" under "shape" give the fallback, so a record with a name this program does
        // not know can still be read.
        const OrderedJson* value = find(key);
        if (!value || !value->is_string()) return fallback;
        return fromName<E>(std::string_view(value->get_ref<const std::string&>())).value_or(fallback);
    }

    // A text that is no date gives none; a value that is not text is an error.
    std::optional<Timestamp> lenientTimestamp(const char* key) const {
        // Type checking is left to optionalText, so a number stored as a date throws, while a
        // string that cannot be parsed gives none and the rest of the record is still read.
        const std::optional<QString> text = optionalText(key);
        return text ? Timestamp::tryParseIso8601(*text) : std::nullopt;
    }

    // A missing list and an empty one both read as an empty list. The key is put into the path, so
    // a bad second element is reported as "edgeColorConfiguration[1]".
    QStringList textList(const char* key) const {
        const OrderedJson* value = find(key);
        return value ? readTextList(*value, path(key)) : QStringList();
    }

    // Static because it needs no enclosing object: fromJson for QStringList calls it on a
    // top-level array, textList on an array inside an object.
    static QStringList readTextList(const OrderedJson& json, const QString& path) {
        if (!json.is_array()) throw StoredJsonTypeError(path, QStringLiteral("an array"));
        QStringList texts;
        texts.reserve(static_cast<qsizetype>(json.size()));
        for (const OrderedJson& element : json) {
            // Each earlier element added exactly one text, so the list's size is the index of the
            // current element: with two texts read, a bad third one is reported as "[2]". A null
            // element is refused as well, since the missing-value rule applies to keys only.
            if (!element.is_string())
                throw StoredJsonTypeError(indexPath(path, texts.size()), QStringLiteral("a string"));
            texts.append(fromUtf8(element.get_ref<const std::string&>()));
        }
        return texts;
    }

private:
    const OrderedJson* object_ = nullptr;
    QString path_;
};

// The fields are read in the order written, so when both are missing the error names "key". For a
// list element the path carries its index, as in "[1].value".
NodeAttribute readAttribute(const OrderedJson& json, const QString& path) {
    const ObjectReader in(json, path);
    return NodeAttribute{.key = in.requiredText("key"), .value = in.requiredText("value")};
}

}  // namespace

// ---- writers ----

OrderedJson toJson(const NodeStyle& style) {
    // Room for all 23 keys below, the most a style can have; a field added here should raise the
    // count and also be read in fromJson<NodeStyle>. The order of the calls is the order of the
    // keys in the stored text, so moving a line changes the text of an unchanged style.
    OrderedJson json = objectWithRoomFor(23);
    putName(json, "shape", style.shape);
    putOptionalText(json, "color", style.color);
    putOptionalText(json, "backgroundColor", style.backgroundColor);
    putOptionalText(json, "borderColor", style.borderColor);
    putName(json, "borderDash", style.borderDash);
    putOptionalReal(json, "borderWidth", style.borderWidth);
    put(json, "borderWidthLikeEdge", style.borderWidthLikeEdge);
    put(json, "borderColorLikeEdge", style.borderColorLikeEdge);
    put(json, "borderDashLikeEdge", style.borderDashLikeEdge);
    putOptionalText(json, "fontFamily", style.fontFamily);
    putOptionalReal(json, "fontSize", style.fontSize);
    put(json, "bold", style.bold);
    put(json, "italic", style.italic);
    put(json, "strikethrough", style.strikethrough);
    put(json, "underline", style.underline);
    putName(json, "textAlign", style.textAlign);
    putOptionalReal(json, "maxWidth", style.maxWidth);
    putOptionalReal(json, "minWidth", style.minWidth);
    put(json, "uniformShape", style.uniformShape);
    putOptionalReal(json, "vgapQuantity", style.vgapQuantity);
    putOptionalReal(json, "horizontalMargin", style.horizontalMargin);
    putOptionalReal(json, "verticalMargin", style.verticalMargin);
    putOptionalReal(json, "iconSize", style.iconSize);
    return json;
}

OrderedJson toJson(const NodeEdgeStyle& style) {
    OrderedJson json = objectWithRoomFor(4);
    putName(json, "style", style.style);
    putOptionalText(json, "color", style.color);
    putOptionalReal(json, "width", style.width);
    putName(json, "dash", style.dash);
    return json;
}

OrderedJson toJson(const CloudStyle& cloud) {
    OrderedJson json = objectWithRoomFor(2);
    putOptionalText(json, "color", cloud.color);
    putName(json, "shape", cloud.shape);
    return json;
}

// Every field is optional, so an untouched task gives {}; the due date is tested here because
// putTimestamp takes a real time, not an optional one.
OrderedJson toJson(const NodeTask& task) {
    OrderedJson json = objectWithRoomFor(4);
    putOptionalInteger(json, "priority", task.priority);
    putOptionalInteger(json, "progress", task.progress);
    putOptionalText(json, "assignee", task.assignee);
    if (task.dueDate) putTimestamp(json, "dueDate", *task.dueDate);
    return json;
}

// Both keys are written even when their texts are empty, because the reader demands both to be
// present.
OrderedJson toJson(const NodeAttribute& attribute) {
    OrderedJson json = objectWithRoomFor(2);
    putText(json, "key", attribute.key);
    putText(json, "value", attribute.value);
    return json;
}

// Order and repeated keys are kept as they are in the list. Texts made here can therefore be
// compared to tell whether two lists hold the same entries in the same order.
OrderedJson toJson(const QList<NodeAttribute>& attributes) {
    OrderedJson json = OrderedJson::array();
    for (const NodeAttribute& attribute : attributes) json.push_back(toJson(attribute));
    return json;
}

// An empty list gives [], so a record's list keys are present even when there is nothing in them.
OrderedJson toJson(const QStringList& texts) {
    OrderedJson json = OrderedJson::array();
    for (const QString& text : texts) json.push_back(toUtf8(text));
    return json;
}

OrderedJson toJson(const ArrowLinkStyle& style) {
    OrderedJson json = objectWithRoomFor(9);
    putName(json, "shape", style.shape);
    putOptionalText(json, "color", style.color);
    putOptionalReal(json, "width", style.width);
    // Written even at its default, unlike the optional fields around it, so the stored text does
    // not depend on the reader's fallback.
    put(json, "transparency", style.transparency);
    putName(json, "dash", style.dash);
    putName(json, "startArrow", style.startArrow);
    putName(json, "endArrow", style.endArrow);
    putOptionalReal(json, "labelFontSize", style.labelFontSize);
    putOptionalText(json, "labelFontFamily", style.labelFontFamily);
    return json;
}

OrderedJson toJson(const MapSettings& settings) {
    OrderedJson json = objectWithRoomFor(6);
    put(json, "edgeColorConfiguration", toJson(settings.edgeColorConfiguration));
    put(json, "autoCompactLayout", settings.autoCompactLayout);
    put(json, "showNoteIcons", settings.showNoteIcons);
    put(json, "showIconsBesideNodes", settings.showIconsBesideNodes);
    put(json, "showTagsUnderNodes", settings.showTagsUnderNodes);
    put(json, "fitToViewport", settings.fitToViewport);
    return json;
}

OrderedJson toJson(const MapSheet& sheet) {
    OrderedJson json = objectWithRoomFor(5);
    putText(json, "id", sheet.id);
    putText(json, "mapId", sheet.mapId);
    putText(json, "title", sheet.title);
    putText(json, "rootNodeId", sheet.rootNodeId);
    put(json, "displayOrder", sheet.displayOrder);
    return json;
}

// Optional parts (edge style, cloud, task) have no key at all when unset, whereas the style and
// the lists are always written. Attributes go out unfiltered, with the reserved "twl." entries
// among them.
OrderedJson toJson(const MapNode& node) {
    OrderedJson json = objectWithRoomFor(26);
    putText(json, "id", node.id);
    putText(json, "mapId", node.mapId);
    putText(json, "sheetId", node.sheetId);
    putOptionalText(json, "parentId", node.parentId);
    putText(json, "text", node.text);
    putOptionalText(json, "noteHtml", node.noteHtml);
    putOptionalText(json, "detailHtml", node.detailHtml);
    putOptionalText(json, "imageRef", node.imageRef);
    putOptionalText(json, "link", node.link);
    putOptionalReal(json, "positionX", node.positionX);
    putOptionalReal(json, "positionY", node.positionY);
    put(json, "collapsed", node.collapsed);
    putName(json, "positionSide", node.positionSide);
    // Written only as true; otherwise the key is left out, so a consumer has to take its absence
    // as not set.
    if (node.positionManual) put(json, "positionManual", true);
    putName(json, "nodeType", node.nodeType);
    putTimestamp(json, "createdAt", node.createdAt);
    putTimestamp(json, "modifiedAt", node.modifiedAt);
    put(json, "style", toJson(node.style));
    if (node.edgeStyle) put(json, "edgeStyle", toJson(*node.edgeStyle));
    put(json, "icons", toJson(node.icons));
    put(json, "tags", toJson(node.tags));
    put(json, "attributes", toJson(node.attributes));
    if (node.cloud) put(json, "cloud", toJson(*node.cloud));
    putOptionalText(json, "localisedStyleRef", node.localisedStyleRef);
    if (node.task) put(json, "task", toJson(*node.task));
    put(json, "summaryOf", toJson(node.summaryOf));
    return json;
}

OrderedJson toJson(const MapEdge& edge) {
    OrderedJson json = objectWithRoomFor(7);
    putText(json, "id", edge.id);
    putText(json, "mapId", edge.mapId);
    putText(json, "sheetId", edge.sheetId);
    putText(json, "sourceId", edge.sourceId);
    putText(json, "targetId", edge.targetId);
    putOptionalText(json, "label", edge.label);
    put(json, "style", toJson(edge.style));
    return json;
}

// The member ids keep their order, and an empty boundary still has a "nodeIds" array. Unlike a
// node's style, a boundary's style is optional and its key may be absent.
OrderedJson toJson(const MapBoundary& boundary) {
    OrderedJson json = objectWithRoomFor(6);
    putText(json, "id", boundary.id);
    putText(json, "mapId", boundary.mapId);
    putText(json, "sheetId", boundary.sheetId);
    put(json, "nodeIds", toJson(boundary.nodeIds));
    putOptionalText(json, "title", boundary.title);
    if (boundary.style) put(json, "style", toJson(*boundary.style));
    return json;
}

OrderedJson toJson(const NamedStyle& namedStyle) {
    OrderedJson json = objectWithRoomFor(4);
    putText(json, "id", namedStyle.id);
    putText(json, "mapId", namedStyle.mapId);
    putText(json, "name", namedStyle.name);
    put(json, "style", toJson(namedStyle.style));
    return json;
}

// ---- readers ----

template <>
NodeStyle fromJson<NodeStyle>(const OrderedJson& json) {
    // The empty path marks the top level, so a wrong type is reported as plain "fontSize". Keys
    // that are not asked for below are ignored.
    const ObjectReader in(json, {});
    // An empty object is a valid style: fork shape, solid border, left alignment, all flags false
    // and every optional field none. Fields are read in this order, and the first wrong one
    // throws, so no half-read style is returned.
    return NodeStyle{
        .shape = in.enumeration("shape", NodeShape::fork),
        .color = in.optionalText("color"),
        .backgroundColor = in.optionalText("backgroundColor"),
        .borderColor = in.optionalText("borderColor"),
        .borderDash = in.enumeration("borderDash", DashPattern::solid),
        .borderWidth = in.optionalReal("borderWidth"),
        .borderWidthLikeEdge = in.boolean("borderWidthLikeEdge", false),
        .borderColorLikeEdge = in.boolean("borderColorLikeEdge", false),
        .borderDashLikeEdge = in.boolean("borderDashLikeEdge", false),
        .fontFamily = in.optionalText("fontFamily"),
        .fontSize = in.optionalReal("fontSize"),
        .bold = in.boolean("bold", false),
        .italic = in.boolean("italic", false),
        .strikethrough = in.boolean("strikethrough", false),
        .underline = in.boolean("underline", false),
        .textAlign = in.enumeration("textAlign", TextAlign::left),
        .maxWidth = in.optionalReal("maxWidth"),
        .minWidth = in.optionalReal("minWidth"),
        .uniformShape = in.boolean("uniformShape", false),
        .vgapQuantity = in.optionalReal("vgapQuantity"),
        .horizontalMargin = in.optionalReal("horizontalMargin"),
        .verticalMargin = in.optionalReal("verticalMargin"),
        .iconSize = in.optionalReal("iconSize"),
    };
}

// {} gives a solid bezier edge with neither colour nor width.
template <>
NodeEdgeStyle fromJson<NodeEdgeStyle>(const OrderedJson& json) {
    const ObjectReader in(json, {});
    return NodeEdgeStyle{
        .style = in.enumeration("style", EdgeStyleType::bezier),
        .color = in.optionalText("color"),
        .width = in.optionalReal("width"),
        .dash = in.enumeration("dash", DashPattern::solid),
    };
}

template <>
CloudStyle fromJson<CloudStyle>(const OrderedJson& json) {
    const ObjectReader in(json, {});
    return CloudStyle{.color = in.optionalText("color"), .shape = in.enumeration("shape", CloudShape::arc)};
}

// {} gives a task with all four fields none, the counterpart of what the writer makes of such a
// task. Priority and progress must be JSON integers: "1" and 1.0 both throw, while an unparsable
// due date is merely dropped.
template <>
NodeTask fromJson<NodeTask>(const OrderedJson& json) {
    const ObjectReader in(json, {});
    return NodeTask{
        .priority = in.optionalInteger("priority"),
        .progress = in.optionalInteger("progress"),
        .assignee = in.optionalText("assignee"),
        .dueDate = in.lenientTimestamp("dueDate"),
    };
}

template <>
NodeAttribute fromJson<NodeAttribute>(const OrderedJson& json) {
    return readAttribute(json, {});
}

// The array test stands here because ObjectReader accepts only objects. One bad entry fails the
// whole list.
template <>
QList<NodeAttribute> fromJson<QList<NodeAttribute>>(const OrderedJson& json) {
    if (!json.is_array()) throw StoredJsonTypeError({}, QStringLiteral("an array"));
    QList<NodeAttribute> attributes;
    attributes.reserve(static_cast<qsizetype>(json.size()));
    // The size is taken before the append, so it is the index of the entry being read; a first
    // entry without a value is reported as "[0].value".
    for (const OrderedJson& element : json) attributes.append(readAttribute(element, indexPath({}, attributes.size())));
    return attributes;
}

template <>
QStringList fromJson<QStringList>(const OrderedJson& json) {
    return ObjectReader::readTextList(json, {});
}

// {} gives a solid cubic curve with transparency 255, no start arrow and the default end arrow.
// The 255 replaces only a missing or null value: a stored 0 stays 0.
template <>
ArrowLinkStyle fromJson<ArrowLinkStyle>(const OrderedJson& json) {
    const ObjectReader in(json, {});
    return ArrowLinkStyle{
        .shape = in.enumeration("shape", ArrowLinkShape::cubicCurve),
        .color = in.optionalText("color"),
        .width = in.optionalReal("width"),
        .transparency = in.optionalInteger("transparency").value_or(255),
        .dash = in.enumeration("dash", DashPattern::solid),
        .startArrow = in.enumeration("startArrow", ArrowType::none),
        .endArrow = in.enumeration("endArrow", ArrowType::defaultArrow),
        .labelFontSize = in.optionalReal("labelFontSize"),
        .labelFontFamily = in.optionalText("labelFontFamily"),
    };
}

// The three show flags fall back to true and the other two to false, so settings stored without a
// flag read as if it had its default. Changing a fallback changes how such texts read.
template <>
MapSettings fromJson<MapSettings>(const OrderedJson& json) {
    const ObjectReader in(json, {});
    return MapSettings{
        .edgeColorConfiguration = in.textList("edgeColorConfiguration"),
        .autoCompactLayout = in.boolean("autoCompactLayout", false),
        .showNoteIcons = in.boolean("showNoteIcons", true),
        .showIconsBesideNodes = in.boolean("showIconsBesideNodes", true),
        .showTagsUnderNodes = in.boolean("showTagsUnderNodes", true),
        .fitToViewport = in.boolean("fitToViewport", false),
    };
}

// Both kinds of parse failure become StoredJsonSyntaxError, so callers need not know the JSON
// library's exceptions. Only the first kind carries an offset into the text.
template <typename R>
R fromJsonText(const std::string& text) {
    OrderedJson json;
    try {
        json = parseJson(text);
    } catch (const FormatException& e) {
        throw StoredJsonSyntaxError(e.message(), e.offset());
    } catch (const nlohmann::json::exception& e) {
        // A number too large for a double, for one.
        throw StoredJsonSyntaxError(QString::fromUtf8(e.what()));
    }
    // Kept outside the try block so that a StoredJsonTypeError from the reader reaches the caller
    // unchanged and is never taken for a syntax error.
    return fromJson<R>(json);
}

// The header only declares fromJsonText, so other source files can link only to the types
// instantiated here. A new stored type needs its fromJson specialisation and a line in this list.
template NodeStyle fromJsonText<NodeStyle>(const std::string&);
template NodeEdgeStyle fromJsonText<NodeEdgeStyle>(const std::string&);
template CloudStyle fromJsonText<CloudStyle>(const std::string&);
template NodeTask fromJsonText<NodeTask>(const std::string&);
template NodeAttribute fromJsonText<NodeAttribute>(const std::string&);
template QList<NodeAttribute> fromJsonText<QList<NodeAttribute>>(const std::string&);
template QStringList fromJsonText<QStringList>(const std::string&);
template ArrowLinkStyle fromJsonText<ArrowLinkStyle>(const std::string&);
template MapSettings fromJsonText<MapSettings>(const std::string&);

// With a=1 in both lists, the target's text is returned whole, including where its reserved
// entries stand among the user's. If current has a=5 and target has a=1 and twl.x=1, the result is
// a=5 followed by twl.x=1.
std::string attributesJsonKeepingReserved(const QList<NodeAttribute>& current, const QList<NodeAttribute>& target) {
    // Comparing texts makes order and repeats count: the same user entries in another order are a
    // user edit and lead to the merge below.
    if (toJsonText(userAttributes(current)) == toJsonText(userAttributes(target))) return toJsonText(target);
    // The target is passed as the reserved source and current as the user source; swapped, the
    // call would restore the old user entries and keep the present reserved ones. Reserved entries
    // found only in current are dropped.
    return toJsonText(mergeReservedAttributes(target, current));
}

}  // namespace tarnwell
