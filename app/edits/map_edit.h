#pragma once
// One map change a model proposes (an entry of a reply's "mapEdits" list), its strict and lenient
// readings from JSON and its written form.

#include "app/core/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace tarnwell {

// The names are the wire strings.
enum class MapEditAction {
    addChild,
    renameNode,
    deleteNode,
    appendDetail,
    appendNote,
    setLink,
    setNote,
    setDetail,
    setStyle,
    setTags,
    setIcons,
    setAttributes,
    addRelation,
};
QString name(MapEditAction action);
std::optional<MapEditAction> mapEditActionNamed(const QString& wireName);

// Keys are unique; a repeated key takes the later value in the place of the first.
using EditAttributes = QList<std::pair<QString, QString>>;

struct MapEdit {
    MapEditAction action = MapEditAction::addChild;
    std::optional<QString> nodeId{};
    std::optional<QString> parentId{};
    std::optional<QString> text{};
    std::optional<QString> url{};
    std::optional<QString> tempId{};
    std::optional<QString> role{};
    std::optional<QStringList> tags{};
    std::optional<QStringList> icons{};
    std::optional<EditAttributes> attributes{};
    std::optional<QString> key{};
    std::optional<QString> sourceId{};
    std::optional<QString> targetId{};
    std::optional<QString> label{};

    // FormatException for an unknown action or a field of a type the format does not allow.
    static MapEdit fromJson(const OrderedJson& object);
    // The few actions weak models write in their own words; none for any other. FormatException
    // when a text field holds something other than a string.
    static std::optional<MapEdit> fromLenientJson(const OrderedJson& object);

    // Whether the fields the action needs are there.
    bool isValid() const;
    OrderedJson toJson() const;
};

}  // namespace tarnwell
