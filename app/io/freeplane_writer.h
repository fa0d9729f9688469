#pragma once
// Writes one sheet of a map as the bytes (UTF-8) of a `.mm` file. Deterministic: the same document
// gives the same bytes, so golden files can pin it.

#include "app/model/map_document.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnwell {

// Throws ArgumentError when the sheet or its root node is missing.
QByteArray writeFreeplaneSheet(const MapDocument& document, const QString& sheetId);

// A well-formed `html` document for the stored HTML of a note or detail.
QString toXhtmlDocument(const QString& html);

// Whether the HTML would not come back unchanged through a `richcontent` element.
bool htmlNeedsJsonCopy(const std::optional<QString>& html);

}  // namespace tarnwell
