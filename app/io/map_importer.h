#pragma once
// One mind-map file format of the import flow.

#include "app/io/freeplane_format.h"
#include "app/model/map_document.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace tarnwell {

class CancelToken;

class MapImporter {
public:
    virtual ~MapImporter() = default;
    // The extension is already lower-cased.
    virtual bool canImport(const QString& extension) const = 0;
    // Throws on a file it cannot read; writes nothing.
    virtual MapDocument read(const QByteArray& bytes, const QString& fileName) const = 0;
    // The maps the file becomes in the import: its one document unless the format splits it. A
    // format whose reading can take long stops with Canceled once `cancel` is set.
    virtual QList<MapDocument> readMaps(const QByteArray& bytes, const QString& fileName,
                                        const CancelToken* /*cancel*/) const {
        return {read(bytes, fileName)};
    }
    // The sheet metadata of a file exported from one sheet of a map; none for other files.
    virtual std::optional<FreeplaneSheetMeta> readSheetMeta(const QByteArray&) const { return std::nullopt; }
    // True when the nodes' styles are taken as written, without their named styles baked in.
    virtual bool keepsNodeStyles(const QByteArray&) const { return false; }
};

}  // namespace tarnwell
