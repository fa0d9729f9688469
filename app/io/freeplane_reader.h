#pragma once
// Reads one FreeMind/Freeplane `.mm` file into a MapDocument, a sheet for each root node (editors
// write one). Files this program wrote come back whole through their app data; other editors'
// files are read through the Freeplane vocabulary alone.

#include "app/core/clock.h"
#include "app/io/freeplane_format.h"
#include "app/model/map_document.h"

#include <QByteArrayView>
#include <QString>

#include <pugixml.hpp>

#include <optional>

namespace tarnwell {

// Throws FormatException for bytes that are not UTF-8 or XML, a file without a root node, and
// nodes nested more than 512 levels deep. All ids are fresh; times without a value are the
// clock's now.
MapDocument readFreeplaneMap(QByteArrayView bytes, const QString& fileName, const Clock& clock);

// A file's document with what its root node's app data says of the file, from one parse: the
// sheet metadata of a file this program wrote (none for any other) and whether the map object is
// there.
struct FreeplaneFile {
    MapDocument document;
    std::optional<FreeplaneSheetMeta> sheetMeta;
    bool hasMapAppData = false;
    // Characters that map files may not hold, left out of the texts they stood in.
    qsizetype leftOutCharacters = 0;
};
FreeplaneFile readFreeplaneFile(QByteArrayView bytes, const QString& fileName, const Clock& clock);

// A node element's text: TEXT trimmed (its markup removed when it holds HTML), else the first
// rich node text that yields any. The characters map files may not hold that the HTML's references
// stood for are left out; richNodeText adds them to `leftOut`.
QString nodeTextOf(pugi::xml_node element);
std::optional<QString> richNodeText(pugi::xml_node richcontent, qsizetype& leftOut);

}  // namespace tarnwell
