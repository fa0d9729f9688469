#pragma once
// The map import: chosen mind-map files are read, the sheet files of one exported map put
// together again, compared with the maps here, and written as the user chooses. Screen-free: the
// choice step, the notices and the node measurer come from the caller.

#include "app/core/cancel_token.h"
#include "app/io/chosen_file.h"
#include "app/io/import_fault.h"
#include "app/io/import_progress.h"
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

// A file read with characters that map files may not hold, each left out of its text, or with
// relations between two of its sheets, left out.
struct LeftOutCharacters {
    QString fileName;
    qsizetype count = 0;
    qsizetype relations = 0;
};

// A file that could not be imported, and why.
struct FailedFile {
    QString name;
    ImportFault fault = ImportFault::unexpected;
    friend bool operator==(const FailedFile&, const FailedFile&) = default;
};

struct ImportBatch {
    QList<ImportCandidate> candidates;
    // The files that could not be imported, in the order met.
    QList<FailedFile> failed;
    QList<LeftOutCharacters> leftOut;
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

// One file that holds more maps than this (an XMind file of many sheets) is taken in only when the
// question says so: thousands of maps at once are rarely what the user meant.
inline constexpr qsizetype kManyMapsOfOneFile = 100;
// Whether to add the `mapCount` maps of the file; false leaves the file out.
using ManyMapsQuestion = std::function<QCoro::Task<bool>(QString fileName, qsizetype mapCount)>;

// Reads, unpacks and parses the files one after the other on a worker thread, so the event loop
// keeps running. A file that fails is named in the batch and logged with its name; the others go
// on. Throws Canceled, keeping nothing, once `cancel` is set. `measurer` serves one import at a
// time: the workers use it one after the other. With `askManyMaps`, a file of more than
// kManyMapsOfOneFile maps is asked about once it is read; a file left out is not named as failed.
QCoro::Task<ImportBatch> readImportCandidates(QList<ChosenFile> files, ImporterLookup importerFor,
                                              NodeSizeMeasurer& measurer, const CancelToken* cancel = nullptr,
                                              ImportProgressReport progress = {}, ManyMapsQuestion askManyMaps = {});
ImportedMaps importFileMaps(const MapImporter& importer, const QByteArray& bytes, const QString& fileName,
                            NodeSizeMeasurer& measurer, const CancelToken* cancel = nullptr);
// One map per sheet when the document holds two or more sheets; else the document alone.
QList<MapDocument> splitXmindSheets(const MapDocument& document);
// Each node that names a known named style gets that style under its own.
MapDocument bakeNamedStyles(MapDocument map);
// The sheet documents of one map as one, ordered by their first sheet's display order.
MapDocument mergeSheetDocuments(const QList<MapDocument>& documents);
QCoro::Task<QList<ImportArrival>> compareWithLocalMaps(std::shared_ptr<MapDatabase> database,
                                                       QList<ImportCandidate> candidates);
// A failed file is named with its fault: "Import failed for a.mm (not well-formed XML).".
QString importResultText(int addedCount, const QList<FailedFile>& failed, const QList<ChosenFile>& files, int keptCount,
                         const QList<ImportArrival>& arrivals, int upToDateCount, int updatedCount);
// The text with a sentence after it for each file that lost characters ("1 character that map
// files may not hold was left out of plan.mm.") and one for each that lost relations.
QString withLeftOutCharacters(const QString& text, const QList<LeftOutCharacters>& leftOut);

// How long a notice stays: a notice that names files stays until the user dismisses it, so a long
// list can be read.
enum class NoticeStay { briefly, untilDismissed };

// What the import needs of the screen it runs from.
struct ImportFlowContext {
    std::shared_ptr<MapDatabase> database;
    ImporterLookup importerFor;
    // Used by the worker threads that read the files; a fresh one when none is given.
    NodeSizeMeasurer* measurer = nullptr;
    // The ids of the maps whose file copy replaces the map here; none when the user cancelled.
    std::function<QCoro::Task<std::optional<QSet<QString>>>(QList<ImportArrival>)> chooseMaps;
    std::function<void(const QString&, NoticeStay)> showNotice;
    std::function<void()> refreshMapList;
    std::function<bool()> screenShown = [] { return true; };
    // While the files are read; a cancel then ends the import with nothing written and no notice.
    ImportProgressReport progress;
    // While the maps are written, one by one with the event loop running between them; a cancel
    // then stops before the next map, and the notice tells what was written.
    ImportProgressReport writeProgress;
    CancelToken cancel;
    // Asked for a file of more than kManyMapsOfOneFile maps; without it they are added.
    ManyMapsQuestion askManyMaps;
};

QCoro::Task<> importMapFiles(ImportFlowContext context, QList<ChosenFile> files);

// Chosen files larger than this are not read; the import lists them as failed.
inline constexpr qint64 kMaxChosenFileBytes = qint64(256) * 1024 * 1024;

// One picked file, named by the last segment of its path. A file over the size limit is left
// unread, and of a share file no more than one byte past the share limit is read. Never throws: a
// file that cannot be read comes back with its failure.
ChosenFile readChosenFile(const QString& path);

// The picked files in order, each read on a worker thread (readChosenFile). Throws Canceled once
// `cancel` is set between two files.
QCoro::Task<QList<ChosenFile>> readChosenFiles(QStringList paths, const CancelToken* cancel = nullptr,
                                               ImportProgressReport progress = {});

}  // namespace tarnwell
