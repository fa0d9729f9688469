/*
 * Takes a fuzzed database file through encryption, opening, a save of each readable map and a
 * reopen, comparing the maps as text at each stage. The texts from the first load are the
 * reference for both later comparisons. SQLite and format errors end the first pass quietly, but a
 * PropertyViolation passes both handlers and becomes a finding.
 */
#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/db/schema_creation.h"
#include "app/db/stored_value.h"
#include "app/model/model_errors.h"
#include "app/security/database_files.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/target_support.h"
#include "tests/support/map_document_text.h"
#include "tests/support/run_task.h"

namespace tarnwell::fuzz {

namespace {

using test::runTask;

// The callbacks capture by value, so they still hold the directory and key after this function
// returns.
std::shared_ptr<MapDatabase> openIn(const QString& directory, const std::shared_ptr<MasterKey>& key) {
    DatabaseSource source;
    source.dataDirectory = [directory]() -> QCoro::Task<QString> { co_return directory; };
    source.masterKey = [key] { return key; };
    return MapDatabase::create(std::move(source));
}

// The documents of every map that loads, by map id; a map whose rows cannot be read is left out.
QList<std::pair<QString, std::string>> loadAll(MapDatabase& database) {
    QList<std::pair<QString, std::string>> documents;
    for (const DbMap& map : runTask(database.listMapsByLastOpened()).rows) {
        try {
            documents.append({map.id, test::mapDocumentText(runTask(database.loadMapDocument(map.id)))});
        } catch (const DamagedMapError&) {
        }
    }
    return documents;
}

}  // namespace

void fuzzDatabase(QByteArrayView input) {
    const DataDirectory files(MapDatabase::kFileName, input);
    const SessionKeyScope session;
    QList<std::pair<QString, std::string>> loaded;
    try {
        // Encryption comes first because the open below is given the session key.
        runTask(encryptLegacyDatabaseIn(files.path()));
        const auto database = openIn(files.path(), session.key());
        const SqlRow version = runTask(database->readSingleRow(QStringLiteral("PRAGMA user_version")));
        // A higher version passes too, as the input may carry its own number.
        require(storedInteger(version.begin().value()) >= kSchemaVersion, "the open left an old schema version");
        loaded = loadAll(*database);
        for (const auto& [mapId, text] : loaded) {
            // Loaded afresh because the first pass kept only the text; saving what was read must
            // not change it.
            const MapDocument document = runTask(database->loadMapDocument(mapId));
            runTask(database->saveMapDocument(document));
            require(test::mapDocumentText(runTask(database->loadMapDocument(mapId))) == text,
                    "a saved map loads otherwise: " + text);
        }
        // Closed before the reopen, so that the second pass works through a new database object on
        // the same files.
        database->close();
    } catch (const SqliteException&) {
        // A damaged file, or one whose own schema refuses a statement.
        return;
    } catch (const FormatException&) {
        return;
    }
    // The migration is not run twice: a reopen finds the same documents.
    const auto reopened = openIn(files.path(), session.key());
    // The lists are compared with their order, and a map skipped as damaged must stay skipped.
    // This pass is outside the try, so an SqliteException here is a finding.
    require(loadAll(*reopened) == loaded, "a reopened database loads other maps");
    reopened->close();
}

}  // namespace tarnwell::fuzz
