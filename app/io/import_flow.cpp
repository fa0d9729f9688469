/*
 * Turns chosen files into maps in the database, in stages that pass values along: the bytes are
 * read, parsed and laid out on a worker, then grouped into candidates, compared with the rows
 * here, and written. importMapFiles drives the last four stages; readChosenFiles runs before it
 * and hands over the files, failures included. Trouble with one file travels as data in the batch,
 * while a cancel travels as a Canceled exception until writing starts and as a plain flag check
 * after that. Coroutines take their lists by value because they suspend, but the measurer and the
 * cancel token are borrowed and must outlive the task.
 */
#include "app/io/import_flow.h"

#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/core/worker.h"
#include "app/db/map_database.h"
#include "app/db/write_failure.h"
#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"
#include "app/io/freeplane_importer.h"
#include "app/io/import_fault.h"
#include "app/io/xmind_reader.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/share/share_container.h"

#include <QFile>
#include <QHash>

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace tarnwell {

namespace {

// The sheet position that a document stands for when a map was exported as one file per sheet.
// Grouping and merging both use it, so the two agree on what counts as the same position.
std::optional<qint64> firstSheetOrder(const MapDocument& document) {
    if (document.sheets.isEmpty()) return std::nullopt;
    return document.sheets.first().displayOrder;
}

QString countText(int count) {
    return count == 1 ? QStringLiteral("1 map") : QStringLiteral("%1 maps").arg(count);
}

// Lets a clause that begins with a capital follow another one after a comma. Text that starts with
// a digit, such as "1 map already up to date", comes back unchanged.
QString lowerFirst(QString text) {
    if (!text.isEmpty()) text[0] = text[0].toLower();
    return text;
}

// The file by name (where the logger's rules let a name show) and by its place in the choice, so
// every failure in the log can be matched to the notice, with what is wrong and where.
LogFields failedFileFields(const std::exception_ptr& error, const ChosenFile& file, qsizetype index, qsizetype total) {
    LogFields fields{TypeLogField(QStringLiteral("err"), error),
                     EnumLogField(QStringLiteral("reason"), importFaultOf(error))};
    // A negative offset means that the error carries no position, so the field is left out instead
    // of logging a misleading number.
    if (const qsizetype offset = importFaultOffset(error); offset >= 0)
        fields.emplace_back(IntLogField(QStringLiteral("offset"), offset));
    fields.emplace_back(IdLogField(QStringLiteral("file"), file.name));
    // Counted from 1 for the reader of the log: index 0 of 3 files is logged as position 1 of 3.
    fields.emplace_back(IntLogField(QStringLiteral("position"), index + 1));
    fields.emplace_back(IntLogField(QStringLiteral("files"), total));
    return fields;
}

// An exception_ptr does not show its type, so the error is thrown again and caught by type. The
// pointer must not be null, since rethrowing a null one is undefined.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Canceled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Lets the event loop run (paint, take a click on Cancel) between steps of work that is on it.
QCoro::Task<> nextEventLoopTurn() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

// One transaction per map. A replaced map loses every row it had here first: the file's copy is
// written whole, nothing is merged. A large map's rows are written between turns of the event loop.
QCoro::Task<> writeImportedMap(std::shared_ptr<MapDatabase> database, MapDocument map, bool replace) {
    auto write = database->inTransaction([database, map, replace]() -> QCoro::Task<> {
        // Delete and save share the transaction, so a save that fails does not leave the user with
        // the old map gone and no new one.
        if (replace) {
            auto remove = database->deleteMapAndRows(map.id);
            co_await remove;
        }
        auto save = database->saveMapDocument(map, true);
        co_await save;
    });
    co_await write;
}

}  // namespace

// "Plan.MM" is looked up as "mm", and a file named just "mm" gives the same text. The first
// importer that accepts it wins, so list order matters. The registry keeps ownership: the returned
// pointer is good only while something still holds the importer.
const MapImporter* ImporterRegistry::importerFor(const QString& fileName) const {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString extension = (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
    for (const auto& importer : importers_)
        if (importer->canImport(extension)) return importer.get();
    return nullptr;
}

ImporterRegistry defaultImporterRegistry() {
    return ImporterRegistry({std::make_shared<FreeplaneImporter>(), std::make_shared<XmindImporter>()});
}

// Runs on a worker during an import, so it must not touch widgets. Whatever the importer throws
// passes through to the caller, which decides whether it means a failed file or a cancel.
ImportedMaps importFileMaps(const MapImporter& importer, const QByteArray& bytes, const QString& fileName,
                            NodeSizeMeasurer& measurer, const CancelToken* cancel) {
    ImportedMaps file = importer.readMaps(bytes, fileName, cancel);
    for (MapDocument& map : file.maps) {
        // Styles are baked before the layout, so that the nodes already carry their final style
        // when positions are worked out. An importer that sets keepsNodeStyles gets its nodes
        // through untouched.
        if (!file.keepsNodeStyles) map = bakeNamedStyles(std::move(map));
        map = autoPositionMapDocument(std::move(map), measurer);
    }
    return file;
}

// Standalone maps become candidates at once. Sheet files are gathered by map id and merged after
// the loop, because the files of one map may lie anywhere in the choice.
QCoro::Task<ImportBatch> readImportCandidates(QList<ChosenFile> files, ImporterLookup importerFor,
                                              NodeSizeMeasurer& measurer, const CancelToken* cancel,
                                              ImportProgressReport progress, ManyMapsQuestion askManyMaps) {
    ImportBatch batch;
    // Keyed by map id, in the order the keys were first seen.
    QStringList keys;
    QHash<QString, QList<MapDocument>> groups;
    // The index in batch.candidates reserved for each grouped map. Candidates are only appended
    // during the loop, so these indexes stay valid until the merge uses them.
    QHash<QString, qsizetype> slots;
    QHash<QString, qint64> expectedSheets;
    const qsizetype total = files.size();
    for (qsizetype index = 0; index < total; ++index) {
        const ChosenFile& file = files[index];
        if (cancel) cancel->throwIfCanceled();
        if (progress) progress(ImportProgress{index, total, file.name});
        // The read already failed before this stage; the stored exception is logged and listed
        // here, so it shows up beside parse failures in the order of the choice.
        if (file.readFailure) {
            logWarn(QStringLiteral("[import] the chosen file could not be read"),
                    failedFileFields(file.readFailure, file, index, total));
            batch.failed.append(FailedFile{file.name, importFaultOf(file.readFailure)});
            continue;
        }
        const MapImporter* importer = importerFor(file.name);
        // A file with no importer is listed as failed but not logged. The single-file case is
        // answered earlier by importMapFiles with its own notice.
        if (!importer) {
            batch.failed.append(FailedFile{file.name, ImportFault::unsupported});
            continue;
        }
        ImportedMaps read;
        try {
            NodeSizeMeasurer* sizes = &measurer;
            // The job holds its own bytes and name, but only pointers to the importer, the
            // measurer and the cancel token.
            auto job = [importer, bytes = file.bytes, name = file.name, sizes, cancel] {
                return importFileMaps(*importer, bytes, name, *sizes, cancel);
            };
            auto work = runOnWorker(std::move(job));
            // Awaiting each job before starting the next keeps two workers from using the measurer
            // at the same time. Running the files in parallel would need one measurer per job.
            read = co_await std::move(work);
        } catch (const Canceled&) {
            // Must stand before the general handler, which would otherwise list a cancel as a
            // failed file and carry on with the next one.
            throw;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            logWarn(QStringLiteral("[import] a chosen file was refused"), failedFileFields(error, file, index, total));
            batch.failed.append(FailedFile{file.name, importFaultOf(error)});
            continue;
        }
        // Exactly 100 maps pass without a question; 101 are asked about. The question comes after
        // parsing because the count is not known earlier.
        if (askManyMaps && read.maps.size() > kManyMapsOfOneFile) {
            auto ask = askManyMaps(file.name, read.maps.size());
            const bool add = co_await std::move(ask);
            // The import may have been cancelled while the question was open, and that outweighs
            // the answer.
            if (cancel) cancel->throwIfCanceled();
            if (!add) {
                logEvent(QStringLiteral("[import] the maps of a file were left out"), LogLevel::info,
                         {IdLogField(QStringLiteral("file"), file.name), IntLogField(QStringLiteral("maps"), read.maps.size())});
                continue;
            }
        }
        // Placed after the question, so a file the user declined is not reported as having lost
        // characters or relations.
        if (read.leftOutCharacters > 0 || read.leftOutRelations > 0)
            batch.leftOut.append(LeftOutCharacters{file.name, read.leftOutCharacters, read.leftOutRelations});
        const std::optional<FreeplaneSheetMeta>& meta = read.sheetMeta;
        // Without sheet metadata the file is whole in itself, so each of its maps is complete and
        // none is merged with another file.
        if (!meta) {
            for (const MapDocument& map : std::as_const(read.maps)) batch.candidates.append(ImportCandidate{map, true});
            continue;
        }
        if (read.maps.isEmpty()) continue;
        // A sheet file contributes its first map; its id ties it to the other sheet files of the
        // same map.
        const MapDocument& map = read.maps.first();
        const QString key = map.id;
        if (!groups.contains(key)) {
            keys.append(key);
            // The map takes its place in the list when its first file is met. With sheet 1 of A,
            // then b.xmind, then sheet 2 of A, the order is A, b. The candidate added here holds
            // that place until the merge overwrites it.
            slots.insert(key, batch.candidates.size());
            batch.candidates.append(ImportCandidate{map, false});
        }
        QList<MapDocument>& group = groups[key];
        // The first file for a sheet position wins.
        const bool positionTaken = std::any_of(group.cbegin(), group.cend(), [&](const MapDocument& member) {
            return firstSheetOrder(member) == firstSheetOrder(map);
        });
        if (!positionTaken) group.append(map);
        // When files of one map disagree on the sheet count, the count from the last file read
        // stands.
        expectedSheets.insert(key, meta->sheetCount);
    }
    if (cancel) cancel->throwIfCanceled();
    // Index equal to total with an empty name marks the end of the stage.
    if (progress) progress(ImportProgress{total, total, {}});
    for (const QString& key : keys) {
        const QList<MapDocument>& group = groups[key];
        // A file dropped for a taken position does not count. Two copies of sheet 1 from a
        // two-sheet map give a group of 1 against 2 expected, so the map is incomplete.
        batch.candidates[slots[key]] = ImportCandidate{mergeSheetDocuments(group), group.size() == expectedSheets[key]};
    }
    co_return batch;
}

// Each sheet becomes a map with a fresh id, while nodes, edges, boundaries and sheets keep their
// own ids and only change mapId. Since the node ids stay the same, references between them still
// hold.
QList<MapDocument> splitXmindSheets(const MapDocument& document) {
    if (document.sheets.size() < 2) return {document};
    // The pointers refer to nodes inside `document`, which is not changed while they are in use.
    QHash<QString, const MapNode*> nodesById;
    for (const MapNode& node : document.nodes) nodesById.insert(node.id, &node);
    QList<MapDocument> maps;
    for (const MapSheet& sheet : document.sheets) {
        MapDocument map;
        map.id = uuidV4();
        for (const MapNode& node : document.nodes) {
            if (node.sheetId != sheet.id) continue;
            MapNode copy = node;
            copy.mapId = map.id;
            map.nodes.append(std::move(copy));
        }
        for (const MapEdge& edge : document.edges) {
            if (edge.sheetId != sheet.id) continue;
            MapEdge copy = edge;
            copy.mapId = map.id;
            map.edges.append(std::move(copy));
        }
        for (const MapBoundary& boundary : document.boundaries) {
            if (boundary.sheetId != sheet.id) continue;
            MapBoundary copy = boundary;
            copy.mapId = map.id;
            map.boundaries.append(std::move(copy));
        }
        // Styles belong to the document and not to a sheet, so every map gets its own copy of
        // each, with a new id to keep the copies apart.
        for (const NamedStyle& style : document.namedStyles)
            map.namedStyles.append(NamedStyle{uuidV4(), map.id, style.name, style.style});
        // The display order restarts at 0 because the sheet is now the only one in its map.
        map.sheets.append(MapSheet{sheet.id, map.id, sheet.title, sheet.rootNodeId, 0});
        // The title is the root node's text on one line, or the sheet title when the root is
        // missing or blank.
        const MapNode* root = nodesById.value(sheet.rootNodeId);
        map.title = root ? root->text.simplified() : QString();
        if (map.title.isEmpty()) map.title = sheet.title.simplified();
        if (map.title.isEmpty()) map.title = sheet.title;
        map.sourceFormat = document.sourceFormat;
        map.createdAt = document.createdAt;
        map.modifiedAt = document.modifiedAt;
        map.lastOpened = document.lastOpened;
        map.settings = document.settings;
        maps.append(std::move(map));
    }
    return maps;
}

// Works on node.style alone: the named styles and each node's reference stay in the map.
MapDocument bakeNamedStyles(MapDocument map) {
    if (map.namedStyles.isEmpty()) return map;
    // When two share a name, the later one wins.
    QHash<QString, NodeStyle> resolver;
    for (const NamedStyle& style : map.namedStyles) resolver.insert(style.name, style.style);
    for (MapNode& node : map.nodes) {
        if (!node.localisedStyleRef) continue;
        const auto named = resolver.constFind(*node.localisedStyleRef);
        // A reference to an unknown name gives an empty base, so the node ends up with just its
        // own style.
        const NodeStyle base = named == resolver.cend() ? NodeStyle{} : NodeStyle{}.overlay(*named);
        // The node's own style is laid over the named one, so a value set on the node itself is
        // kept. Swapping the two would let the named style override it.
        node.style = base.overlay(node.style);
    }
    return map;
}

// The list must not be empty, as the first document after sorting supplies the id, title, times
// and settings. The documents are expected to share one map id: rows are joined as they are, and
// no mapId is rewritten.
MapDocument mergeSheetDocuments(const QList<MapDocument>& documents) {
    QList<MapDocument> sorted = documents;
    // The sort is stable, so documents with equal positions keep the order they came in. One
    // without sheets sorts as position 0.
    std::stable_sort(sorted.begin(), sorted.end(), [](const MapDocument& a, const MapDocument& b) {
        return firstSheetOrder(a).value_or(0) < firstSheetOrder(b).value_or(0);
    });
    MapDocument merged = sorted.first();
    merged.sheets.clear();
    merged.nodes.clear();
    merged.edges.clear();
    merged.boundaries.clear();
    merged.namedStyles.clear();
    // The first list is shared, not copied: a large single-sheet map would be copied node by node
    // on the window's thread.
    const auto appendAll = [](auto& into, const auto& more) {
        if (into.isEmpty())
            into = more;
        else
            into += more;
    };
    // Styles are matched by name because each sheet file may bring its own copy. The one from the
    // earliest sheet is kept, which is the opposite of bakeNamedStyles, where a later duplicate
    // wins.
    QSet<QString> styleNames;
    for (const MapDocument& document : sorted) {
        appendAll(merged.sheets, document.sheets);
        appendAll(merged.nodes, document.nodes);
        appendAll(merged.edges, document.edges);
        appendAll(merged.boundaries, document.boundaries);
        for (const NamedStyle& style : document.namedStyles) {
            if (styleNames.contains(style.name)) continue;
            styleNames.insert(style.name);
            merged.namedStyles.append(style);
        }
    }
    return merged;
}

// Only reads the database. The result has one arrival per candidate in the same order, which the
// choice step and the write loop rely on.
QCoro::Task<QList<ImportArrival>> compareWithLocalMaps(std::shared_ptr<MapDatabase> database,
                                                       QList<ImportCandidate> candidates) {
    QList<ImportArrival> arrivals;
    // Each lookup holds the event loop; a file of many sheets asks thousands.
    constexpr qsizetype kLookupsPerTurn = 64;
    for (const ImportCandidate& candidate : candidates) {
        // One arrival is added per pass, so the size serves as the counter: the pause falls before
        // the 64th lookup, the 128th and so on, and a small import never waits.
        if (arrivals.size() % kLookupsPerTurn == kLookupsPerTurn - 1) {
            auto turn = nextEventLoopTurn();
            co_await turn;
        }
        auto lookup = database->mapById(candidate.map.id);
        const std::optional<DbMap> row = co_await lookup;
        // A map without a row here stays `add`, even when it is incomplete, so its partial copy is
        // written as a new map.
        ImportArrival arrival{candidate, MapArrival::add, std::nullopt};
        if (row) {
            arrival.hereModifiedAt = row->modifiedAt;
            // Checked before the times: an incomplete copy must not replace a full map, however
            // new it is.
            if (!candidate.complete) {
                arrival.arrival = MapArrival::incomplete;
            } else {
                // Whole seconds: the database keeps no more.
                const qint64 file = candidate.map.modifiedAt.secondsSinceEpoch();
                const qint64 here = row->modifiedAt.secondsSinceEpoch();
                arrival.arrival = file == here  ? MapArrival::upToDate
                                  : file > here ? MapArrival::fileNewer
                                                : MapArrival::hereNewer;
            }
        }
        arrivals.append(std::move(arrival));
    }
    co_return arrivals;
}

namespace {

// "1 <what> was left out of <file>" or "<n> <whats> were left out of <file>".
QString leftOutText(qsizetype count, const QString& one, const QString& many, const QString& fileName) {
    return count == 1 ? QStringLiteral("1 %1 was left out of %2").arg(one, fileName)
                      : QStringLiteral("%1 %2 were left out of %3").arg(QString::number(count), many, fileName);
}

}  // namespace

// Without losses the text comes back exactly as given. Otherwise it first gets a full stop if it
// lacks one, so that the added sentences read on from it.
QString withLeftOutCharacters(const QString& text, const QList<LeftOutCharacters>& leftOut) {
    QStringList sentences;
    if (!text.isEmpty()) sentences.append(text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.'));
    for (const LeftOutCharacters& file : leftOut) {
        if (file.count > 0)
            sentences.append(leftOutText(file.count, QStringLiteral("character that map files may not hold"),
                                         QStringLiteral("characters that map files may not hold"), file.fileName) +
                             QLatin1Char('.'));
        if (file.relations > 0)
            sentences.append(leftOutText(file.relations, QStringLiteral("relation between two sheets"),
                                         QStringLiteral("relations between two sheets"), file.fileName) +
                             QLatin1Char('.'));
    }
    return leftOut.isEmpty() ? text : sentences.join(QLatin1Char(' '));
}

// Two short forms cover the plain cases; the rest is built from the counts. One map added, two
// updated and a failed a.mm give "Added 1 map, updated 2 maps. Import failed for a.mm (...).",
// with the fault in the brackets. The result is empty when there is nothing to tell.
QString importResultText(int addedCount, const QList<FailedFile>& failed, const QList<ChosenFile>& files, int keptCount,
                         const QList<ImportArrival>& arrivals, int upToDateCount, int updatedCount) {
    const bool noneFailed = failed.isEmpty();
    // Comparing with arrivals.size() means that every map of the file was added. If a cancel
    // stopped the writing after 2 of 5 maps, this fails and the text becomes "Added 2 maps.".
    if (files.size() == 1 && noneFailed && addedCount == arrivals.size() && addedCount >= 1) {
        if (addedCount == 1) return QStringLiteral("Imported \"%1\"").arg(arrivals.first().candidate.map.title);
        return QStringLiteral("Imported %1 maps from \"%2\"").arg(addedCount).arg(files.first().name);
    }
    if (arrivals.size() == 1 && upToDateCount == 1 && noneFailed)
        return QStringLiteral("“%1” is already up to date.").arg(arrivals.first().candidate.map.title);
    QStringList parts;
    if (addedCount > 0) parts.append(QStringLiteral("Added ") + countText(addedCount));
    if (updatedCount > 0) parts.append(QStringLiteral("Updated ") + countText(updatedCount));
    if (keptCount > 0) parts.append(QStringLiteral("Kept ") + countText(keptCount));
    if (upToDateCount > 0) parts.append(countText(upToDateCount) + QStringLiteral(" already up to date"));
    // Starts at 1, since the first part opens the sentence and keeps its capital.
    for (qsizetype i = 1; i < parts.size(); ++i) parts[i] = lowerFirst(parts[i]);
    QStringList named;
    for (const FailedFile& file : failed)
        named.append(file.name + QStringLiteral(" (") + importFaultText(file.fault) + u')');
    const QString failures =
        noneFailed ? QString()
                   : QStringLiteral("Import failed for ") + named.join(QStringLiteral(", ")) + QLatin1Char('.');
    if (parts.isEmpty()) return failures;
    const QString joined = parts.join(QStringLiteral(", "));
    if (failures.isEmpty()) return joined + QLatin1Char('.');
    return joined + QStringLiteral(". ") + failures;
}

// Errors end in a notice or the log and do not reach the caller, apart from what the callbacks
// outside the try block may throw.
QCoro::Task<> importMapFiles(ImportFlowContext context, QList<ChosenFile> files) {
    // A single file that could not be read skips this shortcut, so its read failure is reported
    // instead of its format.
    if (files.size() == 1 && !files.first().readFailure && !context.importerFor(files.first().name)) {
        context.showNotice(QStringLiteral("Unsupported format: ") + files.first().name, NoticeStay::briefly);
        co_return;
    }
    const std::shared_ptr<MapDatabase> database = context.database;
    std::exception_ptr failure;
    try {
        // Declared in the coroutine's own scope so that a measurer made here lives through all the
        // awaits that use it.
        std::optional<NodeSizeMeasurer> ownMeasurer;
        if (!context.measurer) ownMeasurer.emplace();
        NodeSizeMeasurer& measurer = context.measurer ? *context.measurer : *ownMeasurer;
        auto read = readImportCandidates(files, context.importerFor, measurer, &context.cancel, context.progress,
                                         context.askManyMaps);
        const ImportBatch batch = co_await std::move(read);
        auto compare = compareWithLocalMaps(database, batch.candidates);
        const QList<ImportArrival> arrivals = co_await compare;
        // The screen may have closed during the awaits. Nothing is written yet, so the import can
        // simply end.
        if (!context.screenShown()) co_return;
        // New and up-to-date maps need no decision. An incomplete one opens the choice step too,
        // though it is kept whatever the user picks.
        const bool needsChoice = std::any_of(arrivals.cbegin(), arrivals.cend(), [](const ImportArrival& a) {
            return a.arrival == MapArrival::fileNewer || a.arrival == MapArrival::hereNewer ||
                   a.arrival == MapArrival::incomplete;
        });
        QSet<QString> chosen;
        if (needsChoice) {
            auto choose = context.chooseMaps(arrivals);
            const std::optional<QSet<QString>> choice = co_await choose;
            // No value means the step was cancelled and nothing is written. An empty set is
            // different: new maps are still added and the others are kept.
            if (!choice) co_return;
            chosen = *choice;
        }
        int added = 0;
        int upToDate = 0;
        int updated = 0;
        int kept = 0;
        // Each map is its own transaction, with a turn of the event loop after it: the window keeps
        // answering, and a cancel stops before the next map, keeping those written.
        bool cancelled = false;
        const qsizetype total = arrivals.size();
        for (qsizetype index = 0; index < total; ++index) {
            if (context.cancel.isCanceled()) {
                cancelled = true;
                break;
            }
            const ImportArrival& arrival = arrivals[index];
            const MapDocument& map = arrival.candidate.map;
            // Must match the cases of the switch below that write, as it decides on the progress
            // report and the pause for the event loop.
            const bool writes = arrival.arrival == MapArrival::add ||
                                ((arrival.arrival == MapArrival::fileNewer || arrival.arrival == MapArrival::hereNewer) &&
                                 chosen.contains(map.id));
            if (writes && context.writeProgress) context.writeProgress(ImportProgress{index, total, map.title});
            switch (arrival.arrival) {
            case MapArrival::add: {
                auto write = writeImportedMap(database, map, false);
                co_await write;
                ++added;
                break;
            }
            case MapArrival::upToDate:
                ++upToDate;
                break;
            case MapArrival::fileNewer:
            case MapArrival::hereNewer: {
                // A differing map the user did not pick keeps its rows and is counted for the
                // notice.
                if (!chosen.contains(map.id)) {
                    ++kept;
                    break;
                }
                auto write = writeImportedMap(database, map, true);
                co_await write;
                ++updated;
                break;
            }
            case MapArrival::incomplete:
                ++kept;
                break;
            }
            if (writes) {
                auto turn = nextEventLoopTurn();
                co_await turn;
            }
        }
        // Also sent after a cancel, so that a progress display fed by these reports gets its end
        // signal.
        if (context.writeProgress) context.writeProgress(ImportProgress{total, total, {}});
        if (cancelled)
            logEvent(QStringLiteral("[import] cancelled while writing"), LogLevel::info,
                     {IntLogField(QStringLiteral("written"), added + updated)});
        // Runs before the screen check, because the maps are already stored and the list must show
        // them even if this screen has closed.
        context.refreshMapList();
        if (!context.screenShown()) co_return;
        const QString text = withLeftOutCharacters(
            importResultText(added, batch.failed, files, kept, arrivals, upToDate, updated), batch.leftOut);
        // The text is empty when, for instance, the only file was declined at the many-maps
        // question.
        if (!text.isEmpty())
            context.showNotice(text, batch.failed.isEmpty() && batch.leftOut.isEmpty() ? NoticeStay::briefly
                                                                                       : NoticeStay::untilDismissed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (isCancellation(failure)) {
        // Stopped while reading, before anything was written: the user asked for it, nothing to tell.
        logEvent(QStringLiteral("[import] cancelled"));
        co_return;
    }
    logError(QStringLiteral("[import] import failed"), failure);
    if (context.screenShown())
        context.showNotice(QStringLiteral("Import failed: ") + writeFailureReason(failure), NoticeStay::briefly);
}

// Called on a worker by readChosenFiles. The failure is stored as an exception_ptr so that
// readImportCandidates can log and classify it later.
ChosenFile readChosenFile(const QString& path) {
    ChosenFile file{path.section(QLatin1Char('/'), -1), {}, {}};
    QFile source(path);
    // Reads the error from `source` at the moment it is called, so the same helper serves the open
    // and the read.
    const auto failed = [&source, &path](const QString& what) {
        return FileSystemException(what, path, OsError{static_cast<int>(source.error()), source.errorString()});
    };
    try {
        if (!source.open(QIODevice::ReadOnly)) throw failed(QStringLiteral("Cannot open the file"));
        // The size is checked before reading: a huge file is never held whole in memory. A share
        // file is read one byte past its own limit, enough for the share import to refuse it.
        const bool share = file.name.endsWith(QLatin1String(".twshare"), Qt::CaseInsensitive);
        // The limit itself is allowed: a file of exactly 268435456 bytes is read, one byte more is
        // refused.
        if (!share && source.size() > kMaxChosenFileBytes)
            throw MapFileError(ImportFault::tooLarge, QStringLiteral("The file is larger than 256 MiB"));
        file.bytes = share ? source.read(kShareFileLimit + 1) : source.readAll();
        // A failed read also returns bytes, perhaps none or just some, so the file's error state
        // has to be asked.
        if (source.error() != QFileDevice::NoError) throw failed(QStringLiteral("Cannot read the file"));
    } catch (...) {
        // Drops a partial read, so a file with a failure carries no bytes.
        file.bytes.clear();
        file.readFailure = std::current_exception();
    }
    return file;
}

QCoro::Task<QList<ChosenFile>> readChosenFiles(QStringList paths, const CancelToken* cancel,
                                               ImportProgressReport progress) {
    QList<ChosenFile> files;
    const qsizetype total = paths.size();
    for (qsizetype index = 0; index < total; ++index) {
        if (cancel) cancel->throwIfCanceled();
        const QString path = paths[index];
        if (progress) progress(ImportProgress{index, total, path.section(QLatin1Char('/'), -1)});
        auto job = [path] { return readChosenFile(path); };
        auto read = runOnWorker(std::move(job));
        files.append(co_await std::move(read));
    }
    // Catches a cancel set during the last read, which the check at the top of the loop would
    // miss.
    if (cancel) cancel->throwIfCanceled();
    if (progress) progress(ImportProgress{total, total, {}});
    co_return files;
}

}  // namespace tarnwell
