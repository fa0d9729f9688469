/*
 * Rewrites the root path stored in a map's analysis runs and keeps the map's project folder state
 * in the provider scope in step with it. A folder choice passes from the picker to a check that
 * the map has a run and that the path is a directory, then to the update of the runs, and last to
 * the scope. The lookup goes the other way, from the latest run's path into the scope, and only
 * while no folder is set there. Database errors while repointing reach the caller, whereas the
 * lookup logs them.
 */
#include "app/analysis/engine/folder_relocation.h"

#include "app/analysis/engine/run_store.h"
#include "app/analysis/project/project_file_system.h"
#include "app/db/map_database.h"
#include "app/logging/logger.h"

namespace tarnwell {

namespace {

const QString kNotAFolder =
    QStringLiteral("That is not a folder this computer can open. The map still points where it did.");

}  // namespace

bool isMovedFolderText(const QString& text) {
    return text == kFolderMovedCannotCarryOn || text == kFolderMovedCannotAnalyseAgain;
}

QCoro::Task<int> updateRootPathOfMap(std::shared_ptr<MapDatabase> database, QString newPath, QString mapId) {
    auto update = database->inTransaction([database, newPath, mapId]() -> QCoro::Task<int> {
        SqlArguments arguments{newPath, mapId};
        auto statement =
            database->runStatement(QStringLiteral("UPDATE analysis_runs SET root_path = ? WHERE map_id = ?"), arguments);
        co_await statement;
        // SQLite's changes() tells of the latest completed write on the connection, so this has to
        // follow the update directly, inside the same transaction. Rows that already held the path
        // count too: a map with three runs gives 3 even when no path differs.
        auto changed = database->selectRows(QStringLiteral("SELECT changes() AS changed"));
        const QList<SqlRow> rows = co_await changed;
        const SqlValue count = rows.isEmpty() ? SqlValue() : rows.first().value(QStringLiteral("changed"));
        co_return std::holds_alternative<qint64>(count) ? int(std::get<qint64>(count)) : 0;
    });
    const int changed = co_await update;
    // Comes after the transaction has ended, so that watchers reading at once find the new path; a
    // throw above skips it.
    database->notifyTableUpdates({TableChange{TableId::analysisRuns, ChangeKind::update}});
    co_return changed;
}

QCoro::Task<std::optional<QString>> rootPathOfLatestRun(AnalysisRunStore store, QString mapId) {
    auto latest = store.latestRunOfMap(mapId);
    const std::optional<AnalysisRun> run = co_await latest;
    if (!run) co_return std::nullopt;
    co_return run->rootPath;
}

QCoro::Task<std::optional<QString>> repointRuns(RelocationServices services, QString mapId, QString newPath) {
    auto latest = AnalysisRunStore(services.database).latestRunOfMap(mapId);
    // Without this check a map with no runs would update 0 rows and still be answered as a
    // success.
    if (!(co_await latest)) co_return QStringLiteral("This map has no analysis to run again.");
    std::optional<FsKind> kind;
    try {
        auto look = services.fileSystem->typeOf(newPath);
        kind = co_await look;
    } catch (...) {
        logDebug(QStringLiteral("[analysis] a new project location could not be looked at"),
                 {TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
    // After a throw `kind` is still empty and so unequal to directory: a failed look and a plain
    // file get the same refusal, before any run is changed.
    if (kind != FsKind::directory) co_return kNotAFolder;
    auto update = updateRootPathOfMap(services.database, newPath, mapId);
    const int runs = co_await update;
    logDebug(QStringLiteral("[analysis] the project of a map was pointed at its new location"),
             {IntLogField(QStringLiteral("runs"), runs)});
    // The scope is tested only now because it may have ended during the awaits; the runs keep
    // their new path either way.
    if (services.scope) services.scope->read(projectFolderOfMap(mapId))->set(newPath);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> repointProjectFolder(
    RelocationServices services, std::function<QCoro::Task<std::optional<QString>>()> pickFolder, QString mapId) {
    auto pick = pickFolder();
    const std::optional<QString> chosen = co_await pick;
    if (!chosen || chosen->isEmpty()) co_return QString();
    auto repoint = repointRuns(std::move(services), mapId, *chosen);
    co_return co_await repoint;
}

QCoro::Task<> lookUpProjectFolder(RelocationServices services, QString mapId) {
    // A scope that is gone counts as known, which ends the lookup and guards the dereference
    // further down.
    const auto known = [&services, &mapId] {
        return !services.scope || services.scope->read(projectFolderOfMap(mapId))->state().has_value();
    };
    if (known()) co_return;
    try {
        auto read = rootPathOfLatestRun(AnalysisRunStore(services.database), mapId);
        const std::optional<QString> path = co_await read;
        // Asked a second time because the folder may have been set during the read, and the run's
        // path must not overwrite it.
        if (!path || known()) co_return;
        services.scope->read(projectFolderOfMap(mapId))->set(*path);
    } catch (...) {
        logWarn(QStringLiteral("[code-analysis] the project folder of a map could not be looked up"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace tarnwell
