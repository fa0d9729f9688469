/*
 * Stores analysis runs, their nodes and their events in three tables and reads them back. Most
 * changes to an existing run go through checkedWrite, which verifies the run and its map and then
 * writes in the same transaction; insertRun, recordResult and the deletions open their own. A run
 * starts with insertRun, grows by one recordResult per handled node and is closed by endRun, after
 * which it can be resumed or reverted. The run row carries running totals, and its node_count
 * doubles as the next free node position, so nodes and totals have to change together.
 */
#include "app/analysis/engine/run_store.h"

#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/stored_value.h"

#include <chrono>

namespace tarnwell {

namespace {

// A node row binds 17 values, so a full chunk binds 50 × 17 = 850. SQLite limits the parameters of
// one statement, so adding a column or raising this number brings the statement closer to that
// limit.
constexpr qsizetype kRowsPerInsert = 50;
// Counts only the values of the IN list; the statement's other parameters come on top, as in
// markNodesDeleted with 5 + 400 = 405.
constexpr qsizetype kValuesPerInList = 400;

// Values are bound by position, so the columns here, the placeholders in kNodeRow and the
// arguments in insertNodes must change together.
const QString kNodeInsert = QStringLiteral(
    "INSERT INTO analysis_run_nodes (run_id, node_key, position, parent_key, kind, title, detail, level, status, "
    "attempts, failure, leaf_reason, dropped_children, evidence_json, evidence_stamps_json, bytes_read, map_node_id) "
    "VALUES ");
const QString kNodeRow = QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
// The column seq is not written here although the reads order by it, so the table has to supply
// it.
const QString kEventInsert =
    QStringLiteral("INSERT INTO analysis_run_events (run_id, kind, payload_json, at_ms) VALUES ");
const QString kEventRow = QStringLiteral("(?, ?, ?, ?)");

// Three times "?" gives "?, ?, ?". A count of zero gives an empty text, which would not form a
// valid VALUES clause.
QString repeated(const QString& item, qsizetype count) {
    QStringList items;
    items.reserve(count);
    for (qsizetype i = 0; i < count; ++i) items << item;
    return items.join(QStringLiteral(", "));
}

// 120 items at size 50 give chunks of 50, 50 and 20, as mid() stops at the end of the list. An
// empty list gives no chunk, so loops over the result issue no statement at all. The size must be
// positive or the loop would not advance.
template <class T>
QList<QList<T>> chunks(const QList<T>& items, qsizetype size) {
    QList<QList<T>> result;
    for (qsizetype start = 0; start < items.size(); start += size) result << items.mid(start, size);
    return result;
}

// Keeps a missing text distinct from one that is present but empty.
SqlValue optionalText(const std::optional<QString>& text) { return text ? SqlValue(*text) : SqlValue(); }

SqlValue failureValue(const std::optional<ExpansionFailure>& failure) {
    return failure ? SqlValue(name(*failure)) : SqlValue();
}

QString quotedId(const QString& runId) { return u'"' + runId + u'"'; }

QString jsonText(const OrderedJson& value) { return fromUtf8(compactJson(value)); }

// One transaction: the run check, then the step, which gets the checked row.
template <class Step>
QCoro::Task<> checkedWrite(AnalysisRunStore store, std::shared_ptr<MapDatabase> database, QString runId, Step step) {
    // Check and step share the transaction, so the state and node count handed to the step still
    // hold while it writes. If the check throws, the step never starts.
    auto work = database->inTransaction([store, runId, step]() -> QCoro::Task<> {
        auto check = store.requireLiveRun(runId);
        const LiveRunRow live = co_await check;
        auto write = step(live);
        co_await write;
    });
    co_await work;
}

// One checked statement in its own transaction.
QCoro::Task<> checkedStatement(AnalysisRunStore store, std::shared_ptr<MapDatabase> database, QString runId,
                               QString sql, SqlArguments arguments) {
    // The checked row is ignored, since these statements need only the run's existence. The caller
    // binds the run id itself, as the last argument of the WHERE clause.
    auto write =
        checkedWrite(std::move(store), database, runId, [database, sql, arguments](LiveRunRow) -> QCoro::Task<> {
            auto statement = database->runStatement(sql, arguments);
            co_await statement;
        });
    co_await write;
}

}  // namespace

// The sheet, language and limits given here are fallbacks that insertRun uses when a run brings
// none of its own.
AnalysisRunStore::AnalysisRunStore(std::shared_ptr<MapDatabase> database, std::optional<QString> defaultSheetId,
                                   std::optional<QString> defaultLanguage, OrderedJson defaultLimits)
    : database_(std::move(database)),
      defaultSheetId_(std::move(defaultSheetId)),
      defaultLanguage_(std::move(defaultLanguage)),
      defaultLimits_(std::move(defaultLimits)) {}

AnalysisRunStore AnalysisRunStore::fromRef(ProviderScope& scope) {
    return AnalysisRunStore(scope.read(mapDatabaseProvider));
}

// Takes the time from the database's clock rather than the system's, so stored times follow
// whatever clock the database was given.
qint64 AnalysisRunStore::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(database_->clock().now().time_since_epoch()).count();
}

// "Live" means that the run row and its map both exist; the run's state is returned but not
// judged. A step that needs a particular state must compare it itself, as recordResult and
// undoRevert do.
QCoro::Task<LiveRunRow> AnalysisRunStore::requireLiveRun(QString runId) const {
    // A member coroutine keeps only the this pointer, so the database is copied into its frame in
    // case the store is gone when the read returns. The other methods copy it, or the whole store,
    // to the same effect.
    auto database = database_;
    // The map is tested by a subquery rather than a join, so that a missing run (no row) and a
    // missing map (map_alive 0) stay distinguishable and throw different types.
    auto select = database->selectRows(
        QStringLiteral("SELECT r.state AS state, r.node_count AS node_count, EXISTS (SELECT 1 FROM maps m WHERE m.id = "
                       "r.map_id) AS map_alive FROM analysis_runs r WHERE r.id = ?"),
        {runId});
    const QList<SqlRow> rows = co_await select;
    if (rows.isEmpty()) throw StateError(QStringLiteral("There is no analysis run ") + quotedId(runId) + u'.');
    const SqlRow& row = rows.first();
    if (storedInteger(row.value(QStringLiteral("map_alive"))) == 0)
        throw RunMapGone(QStringLiteral("The map of the analysis run ") + quotedId(runId) +
                         QStringLiteral(" is gone."));
    co_return LiveRunRow{storedText(row.value(QStringLiteral("state"))),
                         storedInteger(row.value(QStringLiteral("node_count")))};
}

// Neither opens a transaction nor checks the run: insertRun and recordResult call it inside
// theirs, so a failure in a later chunk also takes back the earlier ones.
QCoro::Task<> AnalysisRunStore::insertNodes(QString runId, QList<AnalysisRunNode> nodes, qint64 firstPosition) const {
    auto database = database_;
    // Counts on across chunks: 60 nodes from position 10 take 10 to 59 in the first chunk and 60
    // to 69 in the second.
    qint64 position = firstPosition;
    for (const QList<AnalysisRunNode>& chunk : chunks(nodes, kRowsPerInsert)) {
        SqlArguments arguments;
        for (const AnalysisRunNode& node : chunk) {
            // A new node starts with 0 bytes read, whatever the record says; recordResult adds the
            // bytes once the node has been handled.
            arguments << runId << node.key << position++ << optionalText(node.parentKey) << node.kind << node.title
                      << node.detail << qint64(node.level) << name(node.status) << qint64(node.attempts)
                      << failureValue(node.failure) << node.leafReason << qint64(node.droppedChildren)
                      << evidenceJsonText(node.evidence) << evidenceStampsJsonValue(node.evidenceStamps) << qint64(0)
                      << optionalText(node.mapNodeId);
        }
        auto insert = database->runStatement(kNodeInsert + repeated(kNodeRow, chunk.size()), arguments);
        co_await insert;
    }
}

QCoro::Task<> AnalysisRunStore::insertRun(AnalysisRun run, AnalysisRunNode root) const {
    auto database = database_;
    // checkedWrite cannot serve here because the run does not exist yet, so both checks are made
    // by hand: the id must be free and the map present.
    auto work = database->inTransaction([self = *this, database, run, root]() -> QCoro::Task<> {
        auto existing = database->selectRows(QStringLiteral("SELECT 1 FROM analysis_runs WHERE id = ?"), {run.id});
        if (!(co_await existing).isEmpty())
            throw StateError(QStringLiteral("The analysis run ") + quotedId(run.id) +
                             QStringLiteral(" already exists."));
        auto map = database->selectRows(QStringLiteral("SELECT 1 FROM maps WHERE id = ?"), {run.mapId});
        if ((co_await map).isEmpty())
            throw RunMapGone(QStringLiteral("The map of the analysis run ") + quotedId(run.id) +
                             QStringLiteral(" is gone."));
        // An empty limits value counts as not given and is replaced by the store's default.
        const OrderedJson& limits = run.limits.empty() ? self.defaultLimits_ : run.limits;
        // These are 20 values for 21 columns: node_count is the literal 1 in the statement,
        // between requests and started_at_ms. The run's lens goes into the column perspective.
        const SqlArguments arguments{run.id,
                                     run.mapId,
                                     optionalText(run.sheetId ? run.sheetId : self.defaultSheetId_),
                                     run.rootPath,
                                     run.lens,
                                     run.modelId,
                                     optionalText(run.language ? run.language : self.defaultLanguage_),
                                     qint64(run.maxLevel),
                                     limitsJsonValue(limits),
                                     name(run.state),
                                     qint64(run.complete ? 1 : 0),
                                     failureValue(run.failure),
                                     run.stopReason ? SqlValue(name(*run.stopReason)) : SqlValue(),
                                     run.digest,
                                     qint64(run.level),
                                     run.bytesRead,
                                     run.requests,
                                     run.startedAt.millisecondsSinceEpoch(),
                                     self.nowMs(),
                                     run.endedAt ? SqlValue(run.endedAt->millisecondsSinceEpoch()) : SqlValue()};
        auto insert = database->runStatement(
            QStringLiteral(
                "INSERT INTO analysis_runs (id, map_id, sheet_id, root_path, perspective, model_id, language, "
                "max_level, limits_json, state, complete, failure, stop_reason, digest, level, bytes_read, "
                "requests, node_count, started_at_ms, updated_at_ms, ended_at_ms) VALUES (?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)"),
            arguments);
        co_await insert;
        // The root takes position 0, which matches the node_count of 1 just written and makes 1
        // the next free position.
        auto rootRow = self.insertNodes(run.id, {root}, 0);
        co_await rootRow;
    });
    co_await work;
}

QCoro::Task<> AnalysisRunStore::deleteRun(QString runId) const {
    auto database = database_;
    // Events and nodes go before the run they refer to. Existence is not checked, so deleting an
    // unknown run changes nothing and a run whose map is gone can still be removed.
    auto work = database->inTransaction([database, runId]() -> QCoro::Task<> {
        const SqlArguments arguments{runId};
        auto events =
            database->runStatement(QStringLiteral("DELETE FROM analysis_run_events WHERE run_id = ?"), arguments);
        co_await events;
        auto nodes =
            database->runStatement(QStringLiteral("DELETE FROM analysis_run_nodes WHERE run_id = ?"), arguments);
        co_await nodes;
        auto run = database->runStatement(QStringLiteral("DELETE FROM analysis_runs WHERE id = ?"), arguments);
        co_await run;
    });
    co_await work;
}

QCoro::Task<> AnalysisRunStore::resumeRun(QString runId, int maxLevel) const {
    const qint64 now = nowMs();
    auto write = checkedWrite(
        *this, database_, runId, [database = database_, runId, maxLevel, now](LiveRunRow) -> QCoro::Task<> {
            // Clears everything endRun and setStopReason left behind, so the run reads as one that
            // has not ended. Totals such as bytes_read and requests are kept and go on growing.
            auto run = database->runStatement(
                QStringLiteral("UPDATE analysis_runs SET state = ?, complete = 0, failure = NULL, stop_reason = NULL, "
                               "ended_at_ms = NULL, max_level = ?, updated_at_ms = ? WHERE id = ?"),
                {name(AnalysisRunState::running), qint64(maxLevel), now, runId});
            co_await run;
            const QString pending = name(AnalysisNodeStatus::pending);
            const QString beyond = name(AnalysisNodeStatus::beyondDepth);
            // Re-sorts the unfinished nodes by the new depth, in both directions. Raising the
            // depth from 3 to 5 turns a beyondDepth node at level 3 into a pending one; lowering
            // it to 2 turns a pending node at level 2 into beyondDepth. Failed nodes are not
            // touched and stay failed.
            auto nodes = database->runStatement(
                QStringLiteral(
                    "UPDATE analysis_run_nodes SET status = CASE WHEN level < ? THEN ? ELSE ? END WHERE run_id = "
                    "? AND status IN (?, ?)"),
                {qint64(maxLevel), pending, beyond, runId, pending, beyond});
            co_await nodes;
        });
    co_await write;
}

// Keys without a row are simply missing from the result, so callers test with contains(). No keys
// means no query.
QCoro::Task<QHash<QString, SqlRow>> AnalysisRunStore::nodeRowsByKey(QString runId, QStringList keys) const {
    auto database = database_;
    QHash<QString, SqlRow> rows;
    for (const QStringList& chunk : chunks(keys, kValuesPerInList)) {
        SqlArguments arguments{runId};
        for (const QString& key : chunk) arguments << key;
        auto select = database->selectRows(QStringLiteral("SELECT * FROM analysis_run_nodes WHERE run_id = ? AND "
                                                          "node_key IN (") +
                                               repeated(QStringLiteral("?"), chunk.size()) + u')',
                                           arguments);
        for (const SqlRow& row : co_await select) rows.insert(storedText(row.value(QStringLiteral("node_key"))), row);
    }
    co_return rows;
}

QCoro::Task<> AnalysisRunStore::recordResult(QString runId, RunResultRecord result) const {
    auto database = database_;
    // The checks come before the first write and throw, so a refused result leaves the node, its
    // children and the totals as they were.
    auto work = database->inTransaction([self = *this, database, runId, result]() -> QCoro::Task<> {
        auto check = self.requireLiveRun(runId);
        const LiveRunRow live = co_await check;
        // Stricter than requireLiveRun: a result that arrives after the run was ended, cancelled
        // or reverted is refused instead of altering a closed run.
        if (live.state != name(AnalysisRunState::running))
            throw StateError(QStringLiteral("The analysis run ") + quotedId(runId) + QStringLiteral(" has ended."));
        const QString& key = result.node.key;
        // One read covers both questions: the node's own key has to be among the stored rows and
        // the children's keys must not be.
        QStringList keys{key};
        for (const AnalysisRunNode& child : result.children) keys << child.key;
        auto read = self.nodeRowsByKey(runId, keys);
        const QHash<QString, SqlRow> stored = co_await read;
        if (!stored.contains(key))
            throw StateError(QStringLiteral("The analysis run ") + quotedId(runId) + QStringLiteral(" has no node ") +
                             quotedId(key) + u'.');
        QSet<QString> childKeys;
        for (const AnalysisRunNode& child : result.children) {
            // parentKey is optional, so a child that names no parent is refused here as well.
            if (child.parentKey != key)
                throw StateError(QStringLiteral("The node ") + quotedId(child.key) +
                                 QStringLiteral(" is not a child of ") + quotedId(key) + u'.');
            // The stored rows cannot show a key that occurs twice within this result; childKeys
            // catches that case.
            if (stored.contains(child.key) || childKeys.contains(child.key))
                throw StateError(QStringLiteral("The analysis run ") + quotedId(runId) +
                                 QStringLiteral(" already has a node ") + quotedId(child.key) + u'.');
            childKeys.insert(child.key);
        }

        const AnalysisRunNode before = AnalysisRunNode::fromRow(stored.value(key));
        AnalysisRunNode node = result.node;
        // Empty stamps and a missing map node id mean "not given", so the stored ones are kept. A
        // result can therefore replace them but not clear them.
        if (node.evidenceStamps.isEmpty()) node.evidenceStamps = before.evidenceStamps;
        if (!node.mapNodeId) node.mapNodeId = before.mapNodeId;
        // The position is not among the updated columns, so the node keeps its place. Bytes are
        // added to the earlier ones: 300 from a first attempt and 200 from a retry are stored as
        // 500.
        auto update = database->runStatement(
            QStringLiteral(
                "UPDATE analysis_run_nodes SET parent_key = ?, kind = ?, title = ?, detail = ?, level = ?, "
                "status = ?, attempts = ?, failure = ?, leaf_reason = ?, dropped_children = ?, evidence_json "
                "= ?, evidence_stamps_json = ?, bytes_read = ?, map_node_id = ? WHERE run_id = ? AND "
                "node_key = ?"),
            {optionalText(node.parentKey), node.kind, node.title, node.detail, qint64(node.level), name(node.status),
             qint64(node.attempts), failureValue(node.failure), node.leafReason, qint64(node.droppedChildren),
             evidenceJsonText(node.evidence), evidenceStampsJsonValue(node.evidenceStamps),
             before.bytesRead + result.bytesRead, optionalText(node.mapNodeId), runId, key});
        co_await update;
        // The children take the next free positions. A run holding only its root has a count of 1,
        // so three children get 1, 2 and 3 and the count becomes 4 below. This relies on the count
        // having been read in the same transaction.
        auto children = self.insertNodes(runId, result.children, live.nodeCount);
        co_await children;
        // Adds the same bytes to the run as were added to the node, and the number of children to
        // node_count; leaving out the latter would give the next children positions already in
        // use. The run's level becomes that of the node just recorded.
        auto run = database->runStatement(
            QStringLiteral("UPDATE analysis_runs SET level = ?, bytes_read = bytes_read + ?, requests = requests + ?, "
                           "node_count = node_count + ?, updated_at_ms = ? WHERE id = ?"),
            {qint64(node.level), result.bytesRead, qint64(result.countsAsRequest ? 1 : 0),
             qint64(result.children.size()), self.nowMs(), runId});
        co_await run;
    });
    co_await work;
}

QCoro::Task<> AnalysisRunStore::recordDigest(QString runId, QString digest, qint64 bytesRead) const {
    // A digest counts as one request, and its bytes go to the run's total only. The run's
    // bytes_read can therefore exceed the sum over its nodes.
    return checkedStatement(
        *this, database_, runId,
        QStringLiteral("UPDATE analysis_runs SET digest = ?, bytes_read = bytes_read + ?, requests = "
                       "requests + 1, updated_at_ms = ? WHERE id = ?"),
        {digest, bytesRead, nowMs(), runId});
}

QCoro::Task<> AnalysisRunStore::setStopReason(QString runId, AnalysisStopReason reason) const {
    // Leaves the state alone. The reason outlasts the end of the run only if endRun is then called
    // with the state stopped.
    return checkedStatement(*this, database_, runId,
                            QStringLiteral("UPDATE analysis_runs SET stop_reason = ?, updated_at_ms = ? WHERE id = ?"),
                            {name(reason), nowMs(), runId});
}

QCoro::Task<> AnalysisRunStore::endRun(QString runId, AnalysisRunState state, bool complete,
                                       std::optional<ExpansionFailure> failure) const {
    const qint64 now = nowMs();
    // The reason set by setStopReason is kept for stopped and erased for any other state, so a run
    // that finishes after a reason was noted does not carry it along. Both times get the same
    // value.
    return checkedStatement(
        *this, database_, runId,
        QStringLiteral("UPDATE analysis_runs SET state = ?, complete = ?, failure = ?, stop_reason = "
                       "CASE WHEN ? THEN stop_reason ELSE NULL END, ended_at_ms = ?, updated_at_ms = "
                       "? WHERE id = ?"),
        {name(state), qint64(complete ? 1 : 0), failureValue(failure),
         qint64(state == AnalysisRunState::stopped ? 1 : 0), now, now, runId});
}

QCoro::Task<> AnalysisRunStore::markNodesDeleted(QString runId, QSet<QString> keys) const {
    auto write =
        checkedWrite(*this, database_, runId, [database = database_, runId, keys](LiveRunRow) -> QCoro::Task<> {
            // Only pending and failed nodes are turned into leaves; nodes in another status keep
            // it. As leaves they are no longer open work, and resumeRun does not bring them back
            // to pending.
            for (const QStringList& chunk : chunks(QStringList(keys.begin(), keys.end()), kValuesPerInList)) {
                // The five fixed values come first because their placeholders precede the key list
                // in the statement.
                SqlArguments arguments{name(AnalysisNodeStatus::leaf), QStringLiteral("deleted from the map"), runId,
                                       name(AnalysisNodeStatus::pending), name(AnalysisNodeStatus::failed)};
                for (const QString& key : chunk) arguments << key;
                auto update = database->runStatement(
                    QStringLiteral(
                        "UPDATE analysis_run_nodes SET status = ?, leaf_reason = ? WHERE run_id = ? AND status "
                        "IN (?, ?) AND node_key IN (") +
                        repeated(QStringLiteral("?"), chunk.size()) + u')',
                    arguments);
                co_await update;
            }
        });
    co_await write;
}

QCoro::Task<> AnalysisRunStore::setLimits(QString runId, OrderedJson limits) const {
    return checkedStatement(*this, database_, runId,
                            QStringLiteral("UPDATE analysis_runs SET limits_json = ?, updated_at_ms = ? WHERE id = ?"),
                            {limitsJsonValue(limits), nowMs(), runId});
}

QCoro::Task<> AnalysisRunStore::appendEvents(QString runId, QList<AnalysisRunEvent> events) const {
    const qint64 now = nowMs();
    auto write =
        checkedWrite(*this, database_, runId, [database = database_, runId, events, now](LiveRunRow) -> QCoro::Task<> {
            // Comes after the check, so even an empty list throws for a missing run or map, but it
            // does not touch updated_at_ms.
            if (events.isEmpty()) co_return;
            for (const QList<AnalysisRunEvent>& chunk : chunks(events, kRowsPerInsert)) {
                SqlArguments arguments;
                // Events without a time of their own share the moment of the call, read once
                // before the transaction.
                for (const AnalysisRunEvent& event : chunk)
                    arguments << runId << event.kind << jsonText(event.payload)
                              << (event.at ? event.at->millisecondsSinceEpoch() : now);
                auto insert = database->runStatement(kEventInsert + repeated(kEventRow, chunk.size()), arguments);
                co_await insert;
            }
            auto touch = database->runStatement(
                QStringLiteral("UPDATE analysis_runs SET updated_at_ms = ? WHERE id = ?"), {now, runId});
            co_await touch;
        });
    co_await write;
}

QCoro::Task<> AnalysisRunStore::markAnalysisRunReverted(QString runId) const {
    const qint64 now = nowMs();
    auto write =
        checkedWrite(*this, database_, runId, [database = database_, runId, now](LiveRunRow live) -> QCoro::Task<> {
            const QString reverted = name(AnalysisRunState::reverted);
            // Reverting twice must do nothing: a second event would record "reverted" as the
            // earlier state, and undoRevert would then restore the run to exactly that.
            if (live.state == reverted) co_return;
            // Saves the state that the update below overwrites, for example {"state":"finished"};
            // undoRevert reads it back from this event.
            auto event = database->runStatement(
                kEventInsert + kEventRow, {runId, reverted, jsonText(OrderedJson{{"state", toUtf8(live.state)}}), now});
            co_await event;
            auto update = database->runStatement(
                QStringLiteral("UPDATE analysis_runs SET state = ?, updated_at_ms = ? WHERE id = ?"),
                {reverted, now, runId});
            co_await update;
        });
    co_await write;
}

QCoro::Task<> AnalysisRunStore::undoRevert(QString runId) const {
    const qint64 now = nowMs();
    auto write = checkedWrite(*this, database_, runId, [self = *this, runId, now](LiveRunRow live) -> QCoro::Task<> {
        const QString reverted = name(AnalysisRunState::reverted);
        // A run that is not reverted is left as it is, and no event is written.
        if (live.state != reverted) co_return;
        // The newest revert is the one to undo: after revert, undo and another revert, the state
        // saved by the last one counts.
        auto latest = self.latestEventOf(runId, {reverted});
        const std::optional<AnalysisRunEvent> event = co_await latest;
        std::optional<AnalysisRunState> restored;
        if (event) {
            const auto found = event->payload.find("state");
            if (found != event->payload.end() && found->is_string())
                restored = fromName<AnalysisRunState>(fromUtf8(found->get<std::string>()));
        }
        // The revert event is not removed; the undo is added as an event of its own.
        auto undone = self.database_->runStatement(kEventInsert + kEventRow,
                                                   {runId, QStringLiteral("revertUndone"), QStringLiteral("{}"), now});
        co_await undone;
        // Falls back to cancelled when there is no event, its payload holds no state text or the
        // name is unknown. The run thus never stays reverted for lack of a record.
        auto update = self.database_->runStatement(
            QStringLiteral("UPDATE analysis_runs SET state = ?, updated_at_ms = ? WHERE id = ?"),
            {name(restored.value_or(AnalysisRunState::cancelled)), now, runId});
        co_await update;
    });
    co_await write;
}

QCoro::Task<int> AnalysisRunStore::deleteRunsOfSheet(QString sheetId) const {
    auto database = database_;
    auto work = database->inTransaction([database, sheetId]() -> QCoro::Task<int> {
        auto select = database->selectRows(
            QStringLiteral(
                "SELECT id, state FROM analysis_runs WHERE sheet_id = ? ORDER BY started_at_ms DESC, rowid DESC"),
            {sheetId});
        const QList<SqlRow> rows = co_await select;
        QStringList doomed;
        // Starts at index 3, so the sheet's three newest runs are kept whatever their state. Older
        // ones go unless they are running. With five runs, the fourth running and the fifth
        // failed, only the fifth is deleted and the result is 1.
        for (qsizetype i = 3; i < rows.size(); ++i)
            if (storedText(rows[i].value(QStringLiteral("state"))) != name(AnalysisRunState::running))
                doomed << storedText(rows[i].value(QStringLiteral("id")));
        const QStringList statements{QStringLiteral("DELETE FROM analysis_run_events WHERE run_id IN ("),
                                     QStringLiteral("DELETE FROM analysis_run_nodes WHERE run_id IN ("),
                                     QStringLiteral("DELETE FROM analysis_runs WHERE id IN (")};
        // Goes through events, nodes and runs in that order, so the run rows are the last to
        // disappear. When nothing is to be deleted there are no chunks and no statement runs.
        for (const QString& statement : statements)
            for (const QStringList& chunk : chunks(doomed, kValuesPerInList)) {
                auto remove = database->runStatement(statement + repeated(QStringLiteral("?"), chunk.size()) + u')',
                                                     SqlArguments(chunk.begin(), chunk.end()));
                co_await remove;
            }
        co_return int(doomed.size());
    });
    co_return co_await work;
}

QCoro::Task<std::optional<StoredRun>> AnalysisRunStore::loadRun(QString runId) const {
    auto database = database_;
    // Both reads share a transaction, so the nodes match the run row's state and totals even while
    // results are being recorded.
    auto work = database->inTransaction([database, runId]() -> QCoro::Task<std::optional<StoredRun>> {
        auto runRows = database->selectRows(QStringLiteral("SELECT * FROM analysis_runs WHERE id = ?"), {runId});
        const QList<SqlRow> runs = co_await runRows;
        if (runs.isEmpty()) co_return std::nullopt;
        // Children are added at positions after those already taken, so this order puts a parent
        // before its children.
        auto nodeRows = database->selectRows(
            QStringLiteral("SELECT * FROM analysis_run_nodes WHERE run_id = ? ORDER BY position"), {runId});
        StoredRun stored{AnalysisRun::fromRow(runs.first()), {}};
        for (const SqlRow& row : co_await nodeRows) stored.runNodes << AnalysisRunNode::fromRow(row);
        co_return stored;
    });
    co_return co_await work;
}

QCoro::Task<std::optional<AnalysisRun>> AnalysisRunStore::runById(QString runId) const {
    auto database = database_;
    auto select = database->selectRows(QStringLiteral("SELECT * FROM analysis_runs WHERE id = ?"), {runId});
    const QList<SqlRow> rows = co_await select;
    if (rows.isEmpty()) co_return std::nullopt;
    co_return AnalysisRun::fromRow(rows.first());
}

QCoro::Task<QList<AnalysisRun>> AnalysisRunStore::runsOfMap(QString mapId) const {
    auto database = database_;
    // rowid decides between runs started in the same millisecond. latestRunFor, runOfSheet and the
    // map overview take the first match as the newest and depend on this order.
    auto select = database->selectRows(
        QStringLiteral("SELECT * FROM analysis_runs WHERE map_id = ? ORDER BY started_at_ms DESC, rowid DESC"),
        {mapId});
    QList<AnalysisRun> runs;
    for (const SqlRow& row : co_await select) runs << AnalysisRun::fromRow(row);
    co_return runs;
}

QCoro::Task<std::optional<AnalysisRun>> AnalysisRunStore::latestRunOfMap(QString mapId) const {
    auto database = database_;
    // Sorted exactly like runsOfMap, so the result is the first run of that list.
    auto select = database->selectRows(
        QStringLiteral("SELECT * FROM analysis_runs WHERE map_id = ? ORDER BY started_at_ms DESC, rowid DESC LIMIT 1"),
        {mapId});
    const QList<SqlRow> rows = co_await select;
    if (rows.isEmpty()) co_return std::nullopt;
    co_return AnalysisRun::fromRow(rows.first());
}

QCoro::Task<std::optional<AnalysisRun>> AnalysisRunStore::latestRunFor(QString mapId,
                                                                       std::optional<QString> sheetId) const {
    const AnalysisRunStore self = *this;
    // A sheet's newest run is returned even if it is reverted. If the sheet has no run, the search
    // falls through to the map's newest run, which may belong to another sheet.
    if (sheetId) {
        auto all = self.runsOfMap(mapId);
        for (const AnalysisRun& run : co_await all)
            if (run.sheetId == sheetId) co_return run;
    }
    auto latest = self.latestRunOfMap(mapId);
    co_return co_await latest;
}

QCoro::Task<std::optional<AnalysisRun>> AnalysisRunStore::runOfSheet(QString mapId, QString sheetId) const {
    const AnalysisRunStore self = *this;
    auto all = self.runsOfMap(mapId);
    // Unlike latestRunFor, prefers a run that is not reverted and never falls back to another
    // sheet. With a reverted run above a finished one, the finished one is returned; if all are
    // reverted, the newest of them is.
    std::optional<AnalysisRun> reverted;
    for (const AnalysisRun& run : co_await all) {
        if (run.sheetId != sheetId) continue;
        if (run.state != AnalysisRunState::reverted) co_return run;
        if (!reverted) reverted = run;
    }
    co_return reverted;
}

QCoro::Task<std::optional<AnalysisRunEvent>> AnalysisRunStore::latestEventOf(QString runId, QSet<QString> kinds) const {
    // Without kinds the IN list would be empty, and no event could match it anyway.
    if (kinds.isEmpty()) co_return std::nullopt;
    auto database = database_;
    SqlArguments arguments{runId};
    for (const QString& kind : kinds) arguments << kind;
    // Ordered by seq, not by time: an event may bring its own at_ms, which need not follow the
    // order of writing.
    auto select = database->selectRows(
        QStringLiteral(
            "SELECT seq, kind, payload_json, at_ms FROM analysis_run_events WHERE run_id = ? AND kind IN (") +
            repeated(QStringLiteral("?"), kinds.size()) + QStringLiteral(") ORDER BY seq DESC LIMIT 1"),
        arguments);
    const QList<SqlRow> rows = co_await select;
    if (rows.isEmpty()) co_return std::nullopt;
    co_return AnalysisRunEvent::fromRow(rows.first());
}

QCoro::Task<QList<AnalysisRunEvent>> AnalysisRunStore::eventsOf(QString runId, qint64 afterSeq) const {
    // afterSeq itself is excluded, so a caller that passes the last seq it has seen gets only what
    // came later.
    auto select = eventRowsOf(std::move(runId), afterSeq);
    QList<AnalysisRunEvent> events;
    for (const SqlRow& row : co_await select) events << AnalysisRunEvent::fromRow(row);
    co_return events;
}

QCoro::Task<QList<SqlRow>> AnalysisRunStore::eventRowsOf(QString runId, qint64 afterSeq) const {
    auto database = database_;
    auto select = database->selectRows(QStringLiteral("SELECT seq, kind, payload_json, at_ms FROM analysis_run_events "
                                                      "WHERE run_id = ? AND seq > ? ORDER BY seq"),
                                       {runId, afterSeq});
    co_return co_await select;
}

QCoro::Task<QList<UnexploredFolder>> AnalysisRunStore::unexploredFolders(QString runId) const {
    // Only the newest such event counts; lists from earlier ones are neither merged nor used as a
    // fallback.
    auto latest = latestEventOf(runId, {QStringLiteral("unexplored")});
    const std::optional<AnalysisRunEvent> event = co_await latest;
    QList<UnexploredFolder> folders;
    if (!event) co_return folders;
    const auto list = event->payload.find("folders");
    // A payload without a folder list gives an empty result, the same as no event at all.
    if (list == event->payload.end() || !list->is_array()) co_return folders;
    for (const OrderedJson& item : *list) {
        if (!item.is_object()) continue;
        const auto path = item.find("path");
        const auto count = item.find("sourceFiles");
        // A malformed entry is skipped on its own and the rest still count. The type checks come
        // first because get() on a mismatched JSON type throws.
        if (path == item.end() || count == item.end() || !path->is_string() || !count->is_number_integer()) continue;
        folders << UnexploredFolder{fromUtf8(path->get<std::string>()), count->get<qint64>()};
    }
    co_return folders;
}

}  // namespace tarnwell
