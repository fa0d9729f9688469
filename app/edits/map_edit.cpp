/*
 * Turns the JSON objects a model writes into MapEdit values and back. The strict reading requires
 * a known action name and fails on a wrongly typed main field, while secondary fields of a wrong
 * type are treated as absent. The lenient reading accepts a few other spellings for adding
 * children, notes and details. Neither reading vouches for completeness by itself: callers follow
 * it with isValid(), which checks the fields the action needs. toJson() writes the same keys the
 * strict reading takes.
 */
#include "app/edits/map_edit.h"

#include "app/core/errors.h"

#include <QLocale>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <initializer_list>

namespace tarnwell {

namespace {

// The order must match MapEditAction: name() and mapEditActionNamed() convert by position, so an
// entry out of place would silently turn one action into another.
constexpr std::array kActionNames{u"addChild",   u"renameNode", u"deleteNode",   u"appendDetail", u"appendNote",
                                  u"setLink",    u"setNote",    u"setDetail",    u"setStyle",     u"setTags",
                                  u"setIcons",   u"setAttributes", u"addRelation"};

// Integers as digits; other doubles in their shortest round-trip form, whole ones with ".0" (a
// decoded "2.0" stays "2.0").
QString numberText(const OrderedJson& value) {
    if (value.is_number_integer()) return QString::number(value.get<qint64>());
    if (value.is_number_unsigned()) return QString::number(value.get<quint64>());
    const double number = value.get<double>();
    // So 2.0 gives "2.0" and 2.5 goes on to the shortest form, "2.5". From 1e21 on, whole numbers
    // use the exponent form as well, instead of a long row of digits.
    if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 1e21)
        return QString::number(number, 'f', 0) + QStringLiteral(".0");
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

// None for null, arrays and objects. Booleans are let through for attribute values but not for
// list items.
std::optional<QString> scalarText(const OrderedJson& value, bool allowBool) {
    if (value.is_string()) return fromUtf8(value.get<std::string>());
    if (value.is_number()) return numberText(value);
    if (allowBool && value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return std::nullopt;
}

// Serves the error message for an unknown action, so any JSON value must give some text.
QString jsonText(const OrderedJson& value) {
    if (value.is_null()) return QStringLiteral("null");
    if (auto text = scalarText(value, true)) return *text;
    return fromUtf8(compactJson(value));
}

// Null pointer for a missing key, which callers can thus tell from a JSON null. The pointer leads
// into `object` and is valid only as long as that is.
const OrderedJson* member(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The prompt's outline writes nodes as "[short id] text", so a model may copy the brackets: "[a1]"
// becomes "a1".
QString withoutBrackets(QString text) {
    text.remove(u'[');
    text.remove(u']');
    return text.trimmed();
}

// A string, null or missing; any other type fails the entry.
std::optional<QString> strictText(const OrderedJson& object, const char* key) {
    const OrderedJson* value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string())
        throw FormatException(QStringLiteral("Map edit field %1 is not a string").arg(QString::fromLatin1(key)));
    return fromUtf8(value->get<std::string>());
}

// "[]" gives an empty text rather than none; isValid() refuses both where the id is required.
std::optional<QString> strictId(const OrderedJson& object, const char* key) {
    auto text = strictText(object, key);
    if (text) *text = withoutBrackets(*text);
    return text;
}

// Unlike strictId(), a wrong type reads as missing, so it does not fail the entry here. A relation
// lacking an end is then refused by isValid().
std::optional<QString> looseId(const OrderedJson& object, const char* key) {
    const OrderedJson* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return withoutBrackets(fromUtf8(value->get<std::string>()));
}

// Blank text reads as missing, so a value that is present is never empty. The setStyle check in
// isValid() relies on this by testing role for presence alone.
std::optional<QString> trimmedName(const OrderedJson& object, const char* key) {
    const OrderedJson* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    const QString text = fromUtf8(value->get<std::string>()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// Takes a list or one comma-separated string: "a, b,,a" gives a and b. Numbers in a list become
// text; other items that are not strings are skipped. A wrong type gives none, while a list with
// nothing usable gives an empty list; isValid() refuses both for setTags and setIcons.
std::optional<QStringList> itemList(const OrderedJson& object, const char* key) {
    const OrderedJson* value = member(object, key);
    if (!value) return std::nullopt;
    QStringList raw;
    if (value->is_string()) {
        raw = fromUtf8(value->get<std::string>()).split(u',');
    } else if (value->is_array()) {
        for (const OrderedJson& item : *value)
            if (auto text = scalarText(item, false)) raw.append(*text);
    } else {
        return std::nullopt;
    }
    QStringList items;
    for (const QString& item : raw) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty() && !items.contains(trimmed)) items.append(trimmed);
    }
    return items;
}

// Keeps the keys unique with a linear search, which also keeps their order: a=1, b=2, a=3 ends as
// a=3, b=2. The key is trimmed but a text value is kept as written. A blank key, or a value that
// is null, a list or an object, skips the pair.
void putAttribute(EditAttributes& attributes, const OrderedJson& key, const OrderedJson& value) {
    if (!key.is_string()) return;
    const QString name = fromUtf8(key.get<std::string>()).trimmed();
    const auto text = scalarText(value, true);
    if (name.isEmpty() || !text) return;
    for (auto& entry : attributes)
        if (entry.first == name) {
            entry.second = *text;
            return;
        }
    attributes.append({name, *text});
}

// Two shapes are taken: an object of names and values, and a list of objects with "key" and
// "value", which is the shape toJson() writes. Broken items in the list are passed over without
// failing the edit.
std::optional<EditAttributes> attributeMap(const OrderedJson& object) {
    const OrderedJson* value = member(object, "attributes");
    if (!value) return std::nullopt;
    EditAttributes attributes;
    if (value->is_object()) {
        for (auto entry = value->begin(); entry != value->end(); ++entry) putAttribute(attributes, entry.key(), *entry);
    } else if (value->is_array()) {
        for (const OrderedJson& item : *value) {
            if (!item.is_object()) continue;
            const OrderedJson* key = member(item, "key");
            const OrderedJson* entryValue = member(item, "value");
            if (key && entryValue) putAttribute(attributes, *key, *entryValue);
        }
    } else {
        return std::nullopt;
    }
    return attributes;
}

bool isSet(const std::optional<QString>& text) { return text && !text->isEmpty(); }

// Text under the first key present; a value that is not a string fails the whole lenient reading.
std::optional<QString> lenientText(const OrderedJson& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const OrderedJson* value = member(object, key);
        // A null counts as absent, so the next key gets its chance.
        if (!value || value->is_null()) continue;
        if (!value->is_string())
            throw FormatException(QStringLiteral("Lenient map edit field %1 is not a string").arg(QString::fromLatin1(key)));
        return fromUtf8(value->get<std::string>());
    }
    return std::nullopt;
}

}  // namespace

QString name(MapEditAction action) { return QString::fromUtf16(kActionNames[static_cast<size_t>(action)]); }

std::optional<MapEditAction> mapEditActionNamed(const QString& wireName) {
    for (size_t i = 0; i < kActionNames.size(); ++i)
        if (wireName == QStringView(kActionNames[i])) return static_cast<MapEditAction>(i);
    return std::nullopt;
}

// Reads every field whatever the action is, so an edit can carry fields its action does not use.
// Completeness is not checked here.
MapEdit MapEdit::fromJson(const OrderedJson& object) {
    const OrderedJson* actionValue = member(object, "action");
    std::optional<MapEditAction> action;
    // A missing action, one of another type and an unknown name all end in the same exception,
    // whose text shows the value found.
    if (actionValue && actionValue->is_string()) action = mapEditActionNamed(fromUtf8(actionValue->get<std::string>()));
    if (!action)
        throw FormatException(QStringLiteral("Unknown map edit action: ") +
                              (actionValue ? jsonText(*actionValue) : QStringLiteral("null")));
    MapEdit edit;
    edit.action = *action;
    edit.nodeId = strictId(object, "nodeId");
    edit.parentId = strictId(object, "parentId");
    edit.text = strictText(object, "text");
    edit.url = strictText(object, "url");
    edit.tempId = strictId(object, "tempId");
    edit.role = trimmedName(object, "role");
    edit.tags = itemList(object, "tags");
    edit.icons = itemList(object, "icons");
    edit.attributes = attributeMap(object);
    edit.key = trimmedName(object, "key");
    edit.sourceId = looseId(object, "sourceId");
    edit.targetId = looseId(object, "targetId");
    edit.label = trimmedName(object, "label");
    return edit;
}

std::optional<MapEdit> MapEdit::fromLenientJson(const OrderedJson& object) {
    static const QRegularExpression leadingNonLetters(QStringLiteral("^[^a-zA-Z]+"));
    // Drops numbering in front of the name: "1. add_child" becomes "add_child". A missing action
    // becomes empty text, matches nothing below and gives none.
    const QString action = lenientText(object, {"action"}).value_or(QString()).remove(leadingNonLetters);
    const std::optional<QString> parent = lenientText(object, {"parent", "parentId"});
    std::optional<QString> node = lenientText(object, {"target_id", "nodeId"});
    // For notes and details some replies name the node as the parent:
    // {"action":"append","parent":"n1","content":"x"} becomes an appendNote on n1.
    if (!node) node = parent;
    const std::optional<QString> text = lenientText(object, {"content", "text"});
    const std::optional<QString> tempId = lenientText(object, {"tempId"});

    MapEdit edit;
    if (action == u"add_child" || action == u"addChild") {
        // A child needs an explicit parent; a node id under "target_id" or "nodeId" does not stand
        // in for it.
        if (!parent || !text) return std::nullopt;
        edit.action = MapEditAction::addChild;
        edit.parentId = parent;
        edit.text = text;
        edit.tempId = tempId;
        return edit;
    }
    if (action == u"append" || action == u"add_note" || action == u"appendNote")
        edit.action = MapEditAction::appendNote;
    else if (action == u"add_detail" || action == u"appendDetail")
        edit.action = MapEditAction::appendDetail;
    else
        return std::nullopt;
    if (!node || !text) return std::nullopt;
    edit.nodeId = node;
    edit.text = text;
    return edit;
}

// Checks presence only, not whether an id exists in a map. Empty text fails, so setNote and
// setDetail cannot be used to clear a field. The optional tempId, key and label never decide the
// outcome.
bool MapEdit::isValid() const {
    switch (action) {
        case MapEditAction::addChild: return isSet(parentId) && isSet(text);
        case MapEditAction::renameNode:
        case MapEditAction::appendDetail:
        case MapEditAction::appendNote:
        case MapEditAction::setNote:
        case MapEditAction::setDetail: return isSet(nodeId) && isSet(text);
        case MapEditAction::deleteNode: return isSet(nodeId);
        case MapEditAction::setLink: return isSet(nodeId) && isSet(url);
        case MapEditAction::setStyle: return isSet(nodeId) && role.has_value();
        case MapEditAction::setTags: return isSet(nodeId) && tags && !tags->isEmpty();
        case MapEditAction::setIcons: return isSet(nodeId) && icons && !icons->isEmpty();
        case MapEditAction::setAttributes: return isSet(nodeId) && attributes && !attributes->isEmpty();
        case MapEditAction::addRelation: return isSet(sourceId) && isSet(targetId);
    }
    // Reached only when the action holds a number outside the enum.
    return false;
}

// Absent fields are left out rather than written as null; a list that is present but empty is
// written as an empty array.
OrderedJson MapEdit::toJson() const {
    OrderedJson object = OrderedJson::object();
    object["action"] = toUtf8(name(action));
    const auto putText = [&](const char* key, const std::optional<QString>& value) {
        if (value) object[key] = toUtf8(*value);
    };
    const auto putList = [&](const char* key, const std::optional<QStringList>& value) {
        if (!value) return;
        OrderedJson items = OrderedJson::array();
        for (const QString& item : *value) items.push_back(toUtf8(item));
        object[key] = std::move(items);
    };
    putText("nodeId", nodeId);
    putText("parentId", parentId);
    putText("text", text);
    putText("url", url);
    putText("tempId", tempId);
    putText("role", role);
    putList("tags", tags);
    putList("icons", icons);
    if (attributes) {
        OrderedJson items = OrderedJson::array();
        // Written as a list of pairs, which keeps the order of the attributes explicit.
        for (const auto& [key, value] : *attributes) items.push_back({{"key", toUtf8(key)}, {"value", toUtf8(value)}});
        object["attributes"] = std::move(items);
    }
    putText("key", key);
    putText("sourceId", sourceId);
    putText("targetId", targetId);
    putText("label", label);
    return object;
}

}  // namespace tarnwell
