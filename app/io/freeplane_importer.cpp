/*
 * Fits the Freeplane reader to the importer interface: both read methods hand it the bytes and the
 * held clock, and readMaps passes on its metadata and counts too.
 */
#include "app/io/freeplane_importer.h"

#include "app/io/freeplane_reader.h"
#include "app/io/import_helpers.h"

namespace tarnwell {

FreeplaneImporter::FreeplaneImporter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// The match is exact: "MM" or ".mm" is refused.
bool FreeplaneImporter::canImport(const QString& extension) const { return extension == QStringLiteral("mm"); }

MapDocument FreeplaneImporter::read(const QByteArray& bytes, const QString& fileName) const {
    return readFreeplaneMap(bytes, fileName, *clock_);
}

ImportedMaps FreeplaneImporter::readMaps(const QByteArray& bytes, const QString& fileName, const CancelToken*) const {
    FreeplaneFile file = readFreeplaneFile(bytes, fileName, *clock_);
    // Must run before the return below moves the document away.
    const qsizetype relations = leaveOutRelationsBetweenSheets(file.document);
    return {{std::move(file.document)}, std::move(file.sheetMeta), file.hasMapAppData, file.leftOutCharacters,
            relations};
}

}  // namespace tarnwell
