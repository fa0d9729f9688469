/*
 * Works out what the user is shown about past and current analyses by combining stored runs with
 * the state of the live session. The stored state alone cannot tell a working run from one that
 * broke off, so a row still marked running is checked against that session. Runs come through
 * AnalysisRunStore, while sheets, folders and stale marks are queried directly.
 * findMapsAnalysedFromFolder picks the maps and has loadMapAnalysisOverview fill in each, which in
 * turn counts the result of staleMarksOfMap. The reads are separate awaits, so rows may change
 * between them.
 */
#include "app/analysis/engine/run_standing.h"

#include "app/analysis/engine/run_store.h"
#include "app/analysis/project/folder_survey.h"
#include "app/core/json.h"
#include "app/core/worker.h"
#include "app/db/map_database.h"
#include "app/db/stored_value.h"

#include <algorithm>

namespace tarnwell {

namespace {

AnalysisRunStanding standingOf(AnalysisRunState state, bool live) {
    switch (state) {
    case AnalysisRunState::running:
        return live ? AnalysisRunStanding::going : AnalysisRunStanding::interrupted;
    case AnalysisRunState::finished:
        return AnalysisRunStanding::finished;
    case AnalysisRunState::cancelled:
        return AnalysisRunStanding::stoppedByUser;
    case AnalysisRunState::stopped:
        return AnalysisRunStanding::stoppedAtLimit;
    case AnalysisRunState::failed:
        return AnalysisRunStanding::failed;
    case AnalysisRunState::reverted:
        return AnalysisRunStanding::reverted;
    }
    // Reached only by a value that matches no case above; such a run counts as interrupted.
    return AnalysisRunStanding::interrupted;
}

// The attribute keys of a stored list, or none when the text is not a list of {key, value} texts.
std::optional<QSet<QString>> attributeKeys(const SqlValue& stored) {
    if (!std::holds_alternative<QString>(stored)) return std::nullopt;
    OrderedJson list;
    // Malformed text becomes "none" here, because an escaping exception would end the marking of
    // the whole map.
    try {
        list = parseJson(toUtf8(std::get<QString>(stored)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!list.is_array()) return std::nullopt;
    QSet<QString> keys;
    for (const OrderedJson& entry : list) {
        // One bad entry rejects the whole list, including keys already gathered: a valid pair
        // followed by the number 5 gives none.
        if (!entry.is_object()) return std::nullopt;
        const auto key = entry.find("key");
        const auto value = entry.find("value");
        if (key == entry.end() || value == entry.end() || !key->is_string() || !value->is_string())
            return std::nullopt;
        keys.insert(fromUtf8(key->get<std::string>()));
    }
    return keys;
}

QString textOf(const SqlRow& row, const QString& column) {
    const SqlValue value = row.value(column);
    return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
}

}  // namespace

bool isRunLive(const std::optional<LiveSessionState>& session, const QString& runId) {
    return session && session->started && !session->ended && session->runId == runId;
}

AnalysisRunStanding runStanding(const AnalysisRun& run, const LiveSessionReader& liveSession) {
    // The reader is asked only for a running run, and the test before the call matters because
    // calling an empty std::function throws. Without a reader, a running run stands as
    // interrupted.
    const bool live = run.state == AnalysisRunState::running && liveSession && isRunLive(liveSession(), run.id);
    return standingOf(run.state, live);
}

QCoro::Task<std::optional<AnalysisRunSummary>> computeRunSummary(std::shared_ptr<MapDatabase> database,
                                                                 LiveSessionReader liveSession, QString mapId,
                                                                 std::optional<QString> sheetId) {
    const AnalysisRunStore store(database);
    auto latest = store.latestRunFor(mapId, sheetId);
    const std::optional<AnalysisRun> run = co_await latest;
    if (!run) co_return std::nullopt;
    auto load = store.loadRun(run->id);
    std::optional<StoredRun> loaded = co_await load;
    // The run was found by an earlier read and may have been deleted since, hence the second
    // check. From here on the loaded copy is used, so state and nodes belong together.
    if (!loaded) co_return std::nullopt;
    const QSet<QString> bannerKinds{QStringLiteral("bannerDismissed"), QStringLiteral("resumed")};
    // Asking for both kinds at once yields the newer of the two: dismissed then resumed gives
    // resumed, so the banner shows again.
    auto latestEvent = store.latestEventOf(run->id, bannerKinds);
    const std::optional<AnalysisRunEvent> event = co_await latestEvent;

    AnalysisRunSummary summary;
    summary.standing = runStanding(loaded->run, liveSession);
    summary.nodeCount = int(loaded->runNodes.size());
    // With maxLevel 3, a failed node at level 2 counts and a pending one at level 3 does not.
    for (const AnalysisRunNode& node : loaded->runNodes)
        if ((node.status == AnalysisNodeStatus::pending || node.status == AnalysisNodeStatus::failed) &&
            node.level < loaded->run.maxLevel)
            ++summary.openCount;
    summary.bannerDismissed = event && event->kind == QLatin1String("bannerDismissed");
    // Moved last, since the counts above still read from it.
    summary.run = std::move(*loaded);
    co_return summary;
}

QCoro::Task<std::optional<AnalysisMapOverview>> loadMapAnalysisOverview(std::shared_ptr<MapDatabase> database,
                                                                        QString mapId) {
    const AnalysisRunStore store(database);
    auto allRuns = store.runsOfMap(mapId);
    const QList<AnalysisRun> runs = co_await allRuns;
    if (runs.isEmpty()) co_return std::nullopt;
    SqlArguments arguments{mapId};
    auto sheetRows =
        database->selectRows(QStringLiteral("SELECT id FROM sheets WHERE map_id = ? ORDER BY display_order, rowid"),
                             arguments);
    const QList<SqlRow> sheets = co_await sheetRows;

    AnalysisMapOverview overview;
    overview.mapId = mapId;
    overview.newestRun = runs.first();
    QList<AnalysisLens> revertedOnly;
    for (const SqlRow& sheet : sheets) {
        const QString sheetId = textOf(sheet, QStringLiteral("id"));
        // Runs are newest first, so the first of the sheet is its newest.
        const AnalysisRun* newest = nullptr;
        // The newest run supplies the lens even when it is reverted; any other run that is not
        // reverted still qualifies the sheet. A reverted run under lens B above a finished one
        // under lens A lists the sheet with B.
        bool anyStanding = false;
        for (const AnalysisRun& run : runs) {
            if (run.sheetId != sheetId) continue;
            if (!newest) newest = &run;
            anyStanding = anyStanding || run.state != AnalysisRunState::reverted;
        }
        if (!newest) continue;
        const std::optional<AnalysisLens> lens = parseAnalysisLens(newest->lens.trimmed());
        // An unreadable lens leaves the sheet out of both lists, without falling back to an older
        // run.
        if (!lens) continue;
        if (anyStanding) overview.lensBySheet.append({sheetId, *lens});
        else if (!revertedOnly.contains(*lens)) revertedOnly << *lens;
    }
    // Needs the finished lensBySheet: a lens reverted on the first sheet may still stand on the
    // last one.
    for (const AnalysisLens lens : revertedOnly) {
        const bool shown = std::any_of(overview.lensBySheet.cbegin(), overview.lensBySheet.cend(),
                                       [lens](const auto& entry) { return entry.second == lens; });
        if (!shown) overview.revertedLenses << lens;
    }
    auto stale = staleMarksOfMap(database, mapId);
    // Iterating a QHash yields its values, so this adds up nodes, not sheets: sets of 2 and 3 ids
    // give 5.
    for (const QSet<QString>& ids : co_await stale) overview.staleCount += int(ids.size());
    co_return overview;
}

QCoro::Task<QList<AnalysedMap>> findMapsAnalysedFromFolder(std::shared_ptr<MapDatabase> database, QString folder,
                                                           std::optional<QString> realPath) {
    QSet<QString> candidates{normalizeFolderPath(folder)};
    if (realPath) candidates.insert(normalizeFolderPath(*realPath));
    // Root paths are compared in code because the stored text must first be normalised like the
    // candidates.
    auto select = database->selectRows(
        QStringLiteral("SELECT r.map_id AS map_id, r.root_path AS root_path, m.title AS title FROM analysis_runs r "
                       "JOIN maps m ON m.id = r.map_id ORDER BY r.started_at_ms DESC, r.rowid DESC"),
        {});
    QList<std::pair<QString, QString>> maps;
    QSet<QString> seen;
    for (const SqlRow& row : co_await select) {
        const QString mapId = storedText(row.value(QStringLiteral("map_id")));
        // A map is marked as seen only on a match, so a newer run from another folder does not
        // hide an older matching one.
        if (seen.contains(mapId) || !candidates.contains(normalizeFolderPath(storedText(row.value(QStringLiteral("root_path"))))))
            continue;
        seen.insert(mapId);
        maps.append({mapId, storedText(row.value(QStringLiteral("title")))});
    }
    QList<AnalysedMap> found;
    for (const auto& [mapId, title] : maps) {
        auto loading = loadMapAnalysisOverview(database, mapId);
        if (std::optional<AnalysisMapOverview> overview = co_await std::move(loading))
            found.append({title, std::move(*overview)});
    }
    co_return found;
}

QCoro::Task<QHash<QString, QSet<QString>>> staleMarksOfMap(std::shared_ptr<MapDatabase> database, QString mapId) {
    // Through the partial index of marked rows, which the engine keeps on every write of a node:
    // the read costs the marked rows of the map, not all of its rows.
    auto select = database->selectRows(
        QStringLiteral("SELECT id, sheet_id, attributes_json FROM nodes INDEXED BY idx_nodes_analysis_stale WHERE "
                       "map_id = ? AND instr(attributes_json, 'twl.analysisStale') > 0"),
        SqlArguments{mapId});
    QList<SqlRow> rows = co_await select;
    // Every node of a map may carry a mark: their attributes are read on a worker.
    auto marking = runOnWorker([rows = std::move(rows)] {
        QHash<QString, QSet<QString>> marked;
        for (const SqlRow& row : rows) {
            const std::optional<QSet<QString>> keys = attributeKeys(row.value(QStringLiteral("attributes_json")));
            if (!keys || !keys->contains(QStringLiteral("twl.analysisKey")) ||
                !keys->contains(QStringLiteral("twl.analysisStale")))
                continue;
            // The set is created on the first mark, so a sheet without marks has no entry.
            marked[textOf(row, QStringLiteral("sheet_id"))].insert(textOf(row, QStringLiteral("id")));
        }
        return marked;
    });
    co_return co_await std::move(marking);
}

}  // namespace tarnwell
