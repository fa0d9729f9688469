#pragma once
// The map import: chosen mind-map files are read, the sheet files of one exported map put
// together again, compared with the maps here, and written as the user chooses. Screen-free: the
// choice step, the notices and the node measurer come from the caller.

#include "app/io/chosen_file.h"
#include "app/io/map_importer.h"
#include "app/model/model_enums.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class MapDatabase;
class NodeSizeMeasurer;

struct ImportCandidate {
    MapDocument map;
    // False only for a map put together from fewer sheet files than it has.
    bool complete = true;
};

struct ImportBatch {
    QList<ImportCandidate> candidates;
    // The names of files that could not be imported, in the order met.
    QStringList failedNames;
};

enum class MapArrival { add, upToDate, fileNewer, hereNewer, incomplete };
TW_ENUM_TABLE(MapArrival, {MapArrival::add, "add"}, {MapArrival::upToDate, "upToDate"},
              {MapArrival::fileNewer, "fileNewer"}, {MapArrival::hereNewer, "hereNewer"},
              {MapArrival::incomplete, "incomplete"})

struct ImportArrival {
    ImportCandidate candidate;
    MapArrival arrival = MapArrival::add;
    // The modified time of the map here; none for add.
    std::optional<Timestamp> hereModifiedAt;
};

// The importers in the order they are asked.
class ImporterRegistry {
public:
    explicit ImporterRegistry(QList<std::shared_ptr<const MapImporter>> importers)
        : importers_(std::move(importers)) {}
    // By the text after the last "." (the whole name without one), lower-cased.
    const MapImporter* importerFor(const QString& fileName) const;

private:
    QList<std::shared_ptr<const MapImporter>> importers_;
};

// FreeplaneImporter, then XmindImporter.
ImporterRegistry defaultImporterRegistry();

using ImporterLookup = std::function<const MapImporter*(const QString& fileName)>;

ImportBatch readImportCandidates(const QList<ChosenFile>& files, const ImporterLookup& importerFor,
                                 NodeSizeMeasurer& measurer);
QList<MapDocument> importFileMaps(const MapImporter& importer, const QByteArray& bytes, const QString& fileName,
                                  NodeSizeMeasurer& measurer);
// One map per sheet when the document holds two or more sheets; else the document alone.
QList<MapDocument> splitXmindSheets(const MapDocument& document);
// Each node that names a known named style gets that style under its own.
MapDocument bakeNamedStyles(const MapDocument& map);
// The sheet documents of one map as one, ordered by their first sheet's display order.
MapDocument mergeSheetDocuments(const QList<MapDocument>& documents);
QCoro::Task<QList<ImportArrival>> compareWithLocalMaps(std::shared_ptr<MapDatabase> database,
                                                       QList<ImportCandidate> candidates);
QString importResultText(int addedCount, const QStringList& failedNames, const QList<ChosenFile>& files,
                         int keptCount, const QList<ImportArrival>& arrivals, int upToDateCount, int updatedCount);

// What the import needs of the screen it runs from.
struct ImportFlowContext {
    std::shared_ptr<MapDatabase> database;
    ImporterLookup importerFor;
    NodeSizeMeasurer* measurer = nullptr;
    // The ids of the maps whose file copy replaces the map here; none when the user cancelled.
    std::function<QCoro::Task<std::optional<QSet<QString>>>(QList<ImportArrival>)> chooseMaps;
    std::function<void(const QString&)> showNotice;
    std::function<void()> refreshMapList;
    std::function<bool()> screenShown = [] { return true; };
};

QCoro::Task<> importMapFiles(ImportFlowContext context, QList<ChosenFile> files);

// Chosen files larger than this are not read; the import lists them as failed.
inline constexpr qint64 kMaxChosenFileBytes = qint64(256) * 1024 * 1024;

// Reads the picked files in order (each named by the last segment of its path); one over the size
// limit is left unread and marked, and of a share file no more than one byte past the share limit
// is read. Throws FileSystemException for a file that cannot be read.
QList<ChosenFile> readChosenFiles(const QStringList& paths);

}  // namespace tarnwell
