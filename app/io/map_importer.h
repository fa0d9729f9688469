#pragma once
// One mind-map file format of the import flow.

#include "app/io/freeplane_format.h"
#include "app/model/map_document.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace tarnwell {

class CancelToken;

// What one file becomes in the import, with what the flow needs to know of the file besides.
struct ImportedMaps {
    // Its one document unless the format splits it.
    QList<MapDocument> maps;
    // The sheet metadata of a file exported from one sheet of a map; none for other files.
    std::optional<FreeplaneSheetMeta> sheetMeta;
    // True when the nodes' styles are taken as written, without their named styles baked in.
    bool keepsNodeStyles = false;
    // Characters that map files may not hold, left out of the texts they stood in.
    qsizetype leftOutCharacters = 0;
    // Relations between two of the file's sheets, left out.
    qsizetype leftOutRelations = 0;
};

class MapImporter {
public:
    virtual ~MapImporter() = default;
    // The extension is already lower-cased.
    virtual bool canImport(const QString& extension) const = 0;
    // Throws on a file it cannot read; writes nothing.
    virtual MapDocument read(const QByteArray& bytes, const QString& fileName) const = 0;
    // The file as the import takes it, from one reading of the bytes. A format whose reading can
    // take long stops with Canceled once `cancel` is set.
    virtual ImportedMaps readMaps(const QByteArray& bytes, const QString& fileName,
                                  const CancelToken* /*cancel*/) const {
        return {{read(bytes, fileName)}, std::nullopt, false, 0};
    }
};

}  // namespace tarnwell
