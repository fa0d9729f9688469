/*
 * Turns a document's plain fields, record lists and settings into one JSON object and returns it
 * as a string, so two documents can be compared, and their differences printed, as text.
 */
#pragma once
// Every field of a map document in one JSON text, for comparing two documents.

#include "app/core/json.h"
#include "app/model/map_document.h"
#include "app/model/stored_json.h"

#include <string>

namespace tarnwell::test {

inline std::string mapDocumentText(const MapDocument& document) {
    OrderedJson json = OrderedJson::object();
    json["id"] = document.id.toStdString();
    json["title"] = document.title.toStdString();
    json["sourceFormat"] = name(document.sourceFormat).toStdString();
    json["createdAt"] = document.createdAt.toIso8601().toStdString();
    json["modifiedAt"] = document.modifiedAt.toIso8601().toStdString();
    // An unset time leaves the key out, so a document without one differs from a document with
    // one.
    if (document.lastOpened) json["lastOpened"] = document.lastOpened->toIso8601().toStdString();
    // Works for any record type that has a toJson overload; an empty list gives [] and keeps its
    // key.
    const auto list = [](const auto& records) {
        OrderedJson items = OrderedJson::array();
        for (const auto& record : records) items.push_back(toJson(record));
        return items;
    };
    json["sheets"] = list(document.sheets);
    json["nodes"] = list(document.nodes);
    json["edges"] = list(document.edges);
    json["namedStyles"] = list(document.namedStyles);
    json["boundaries"] = list(document.boundaries);
    json["settings"] = toJson(document.settings);
    return compactJson(json);
}

}  // namespace tarnwell::test
