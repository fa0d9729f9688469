#pragma once
// Finding the map edits in a model's free-text reply: the textual repairs for the ways models break
// the format, and the readings that combine them per model profile.

#include "app/edits/map_edit.h"
#include "app/llm/model_catalogue.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell {

// The edits of the reply, or none when nothing readable was found. Never throws. Every reading but
// the standard one returns a non-empty list or none; the standard one also returns the empty list
// of a reply wrapped as {"response": {"mapEdits": [...]}} whose entries were all unreadable.
std::optional<QList<MapEdit>> parseMapEdits(MapEditReading reading, const QString& reply);
inline std::optional<QList<MapEdit>> parseMapEdits(const ModelProfile& profile, const QString& reply) {
    return parseMapEdits(profile.mapEditReading, reply);
}

// The repairs, each over the whole text.
namespace edit_repairs {
// The key "mapEdits" in any letter case.
QString keyCase(const QString& text);
// "key=" written for "key":".
QString equalsForColon(const QString& text);
// An id value without quotes; the literals null, true and false stay as they are.
QString unquotedIds(const QString& text);
// A stray quote between two objects of the list.
QString strayQuoteBetweenObjects(const QString& text);
// A key missing its opening quote, or both quotes before a string value.
QString bareKeys(const QString& text);
// A key missing its closing quote ("text: ").
QString keyMissingClosingQuote(const QString& text);
// An action object followed by an object holding only its nodeId or tempId becomes one object.
QString mergeSplitIdObjects(const QString& text);
// Numbering or a bullet before the action name.
QString actionNumbering(const QString& text);
}  // namespace edit_repairs

// The n-th addChild without a tempId is named "tn", unless another entry already uses that name.
QList<MapEdit> numberAddChildEntries(const QList<MapEdit>& edits);
// An addChild that names its new node under nodeId takes that name as its tempId.
MapEdit nodeIdAsTempId(const MapEdit& edit);

}  // namespace tarnwell
