/*
 * Offers what the database knows about a map's analysis as providers, and reloads it when a map is
 * opened or its analysis changes. The run summaries, the overview and the unexplored folders
 * depend on liveSessionProvider, the sheet summary by way of the map's summary, so they are
 * computed again when a session is replaced or ends. The stale marks take another path:
 * loadStaleMarks reads them and sets them sheet by sheet. Code that goes on after a co_await holds
 * the scope as a QPointer and checks it again.
 */
#include "app/analysis/engine/analysis_providers.h"

#include "app/analysis/engine/analysis_controller.h"
#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/project/project_file_system.h"
#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/editor/analysis_sheet_states.h"
#include "app/logging/logger.h"

namespace tarnwell {

// The line break keeps the two ids apart: map "ab" with sheet "c" differs from map "a" with sheet
// "bc". No sheet and an empty sheet id give the same text.
QString keyText(const RunSheetKey& key) { return key.mapId + QLatin1Char('\n') + key.sheetId.value_or(QString()); }

namespace {

QCoro::Task<std::optional<AnalysisRunSummary>> sheetSummary(std::shared_ptr<RunSummaryFuture> ofMap,
                                                            std::shared_ptr<MapDatabase> database,
                                                            LiveSessionReader liveSession, RunSheetKey key) {
    auto waiting = ofMap->value();
    std::optional<AnalysisRunSummary> summary = co_await waiting;
    // The map's summary answers in three cases: there is none, no sheet was asked for, or it
    // already belongs to that sheet. If it belongs to s1, only a key for another sheet such as s2
    // costs a second computation.
    if (!summary || !key.sheetId || summary->run.run.sheetId == key.sheetId) co_return summary;
    auto compute = computeRunSummary(std::move(database), std::move(liveSession), key.mapId, key.sheetId);
    co_return co_await compute;
}

QCoro::Task<QList<UnexploredFolder>> unexploredFoldersOf(std::shared_ptr<MapDatabase> database, QString runId) {
    // The store lives in this coroutine's frame and so lasts until the read has finished;
    // returning the read's task directly would destroy it too early.
    const AnalysisRunStore store(std::move(database));
    auto read = store.unexploredFolders(runId);
    co_return co_await read;
}

}  // namespace

const ProviderFamily<RunSummaryFuture, QString> mapRunSummaryProvider(
    QStringLiteral("mapRunSummaryProvider"), [](ProviderRef& ref, const QString& mapId) {
        // Watched only for the dependency; the value is not used.
        ref.watch(liveSessionProvider);
        // Read and not watched, because the returned reader looks up the current session each time
        // it is called.
        const LiveSessionReader live = ref.read(analysisRunControllerProvider)->liveSessionReader();
        return std::make_shared<RunSummaryFuture>(
            computeRunSummary(ref.watch(mapDatabaseProvider), live, mapId, std::nullopt));
    });

const ProviderFamily<RunSummaryFuture, RunSheetKey> sheetRunSummaryProvider(
    QStringLiteral("sheetRunSummaryProvider"), [](ProviderRef& ref, const RunSheetKey& key) {
        // This also brings the dependency on the live session, so it is not watched again here.
        auto ofMap = ref.watch(mapRunSummaryProvider(key.mapId));
        const LiveSessionReader live = ref.read(analysisRunControllerProvider)->liveSessionReader();
        return std::make_shared<RunSummaryFuture>(sheetSummary(ofMap, ref.watch(mapDatabaseProvider), live, key));
    });

const ProviderFamily<MapOverviewFuture, QString> mapOverviewProvider(
    QStringLiteral("mapOverviewProvider"), [](ProviderRef& ref, const QString& mapId) {
        ref.watch(liveSessionProvider);
        // The summary's value is unused; watching it renews the overview whenever the summary is
        // renewed.
        ref.watch(mapRunSummaryProvider(mapId));
        return std::make_shared<MapOverviewFuture>(loadMapAnalysisOverview(ref.watch(mapDatabaseProvider), mapId));
    });

const ProviderFamily<UnexploredFoldersFuture, QString> unexploredFoldersProvider(
    QStringLiteral("unexploredFoldersProvider"), [](ProviderRef& ref, const QString& runId) {
        ref.watch(liveSessionProvider);
        return std::make_shared<UnexploredFoldersFuture>(unexploredFoldersOf(ref.watch(mapDatabaseProvider), runId));
    });

const Provider<StaleMarksLoader> staleMarksLoader(QStringLiteral("staleMarksLoader"), [](ProviderRef& ref) {
    // The provider holds a function, not a result, so each load asks for the marks afresh.
    return std::make_shared<StaleMarksLoader>(
        StaleMarksLoader{[database = ref.watch(mapDatabaseProvider)](QString mapId) {
            return staleMarksOfMap(database, std::move(mapId));
        }});
});

const Provider<ProjectFolderLoader> projectFolderLoader(QStringLiteral("projectFolderLoader"), [](ProviderRef& ref) {
    RelocationServices services{ref.watch(mapDatabaseProvider), std::make_shared<LocalFileSystem>(), &ref.scope()};
    return std::make_shared<ProjectFolderLoader>(
        ProjectFolderLoader{[services](QString mapId) { return lookUpProjectFolder(services, std::move(mapId)); }});
});

QCoro::Task<> loadAnalysisForMap(ProviderScope& scope, QString mapId) {
    // The scope is a plain reference and is used only before the co_await; the loader is held here
    // until its load has ended.
    const std::shared_ptr<ProjectFolderLoader> loader = scope.read(projectFolderLoader);
    auto load = loader->load(mapId);
    co_await load;
}

void onMapAnalysisChanged(ProviderScope& scope, QObject* context, const QString& mapId, std::function<void()> reload) {
    // The queued connection runs reload from the event loop, after the invalidation has finished
    // and not in the middle of it. The connection ends when context is destroyed.
    QObject::connect(
        &scope, &ProviderScope::invalidated, context,
        [mapId, reload = std::move(reload)](const QString& name, const QString& argument) {
            // A change of the live session concerns every map, while an overview counts only for
            // its own map id.
            if (name == QStringLiteral("liveSessionProvider") ||
                (name == QStringLiteral("mapOverviewProvider") && argument == mapId))
                reload();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> loadStaleMarks(QPointer<ProviderScope> scope, QString mapId) {
    if (!scope) co_return;
    try {
        const std::shared_ptr<MapDatabase> database = scope->read(mapDatabaseProvider);
        const std::shared_ptr<StaleMarksLoader> loader = scope->read(staleMarksLoader);
        auto loadMarks = loader->load(mapId);
        const QHash<QString, QSet<QString>> marks = co_await loadMarks;
        auto loadSheets = database->sheetsOfMap(mapId);
        const QList<DbSheet> sheets = co_await loadSheets;
        // The scope may have been destroyed during the two reads, so it is checked again before
        // use.
        if (!scope) co_return;
        // The stale pass of a run still going keeps its own set for its sheet.
        std::optional<QString> runningSheet;
        // Looked up after the reads, so it reflects the session as it is when the sets are
        // written.
        const std::shared_ptr<AnalysisSession> live = scope->read(analysisRunControllerProvider)->state();
        if (live && live->mapId() == mapId && live->isRunning()) runningSheet = live->digest().sheetId;
        // Each sheet is set, not just those with marks: with marks for s1 only, s2 gets an empty
        // set, which clears its old marks.
        for (const DbSheet& sheet : sheets)
            if (sheet.id != runningSheet) scope->read(analysisStaleNodes(sheet.id))->set(marks.value(sheet.id));
    } catch (...) {
        // Both reads come before the first set, so a failed read leaves the earlier marks in
        // place.
        logDebug(QStringLiteral("[analysis] the stale marks of a map could not be read"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

void refreshStaleMarks(ProviderScope& scope, const QString& mapId) { detach(loadStaleMarks(&scope, mapId)); }

QCoro::Task<> reloadAnalysisOfMap(ProviderScope& scope, QString mapId) {
    // The reference may dangle after the co_await, so only the guard is used from there on.
    const QPointer<ProviderScope> guard(&scope);
    auto load = loadAnalysisForMap(scope, mapId);
    co_await load;
    // The marks are refreshed in the background, so this task can end before they are set; if the
    // folder lookup throws, they are not refreshed.
    if (guard) refreshStaleMarks(*guard, mapId);
}

}  // namespace tarnwell
