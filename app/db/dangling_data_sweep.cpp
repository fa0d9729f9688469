/*
 * Cleans a database file of rows that point at nothing, in two stages inside one transaction. The
 * first stage repeats: it gathers dangling rows by fixed rules and a recursive branch query,
 * deletes them by rowid and compares row counts per table, until a round finds none. The second
 * stage drops missing nodes from boundary member lists and deletes boundaries left with none; it
 * has to follow the first, which may remove nodes those lists name. A failed count or recheck
 * throws, and the transaction then rolls everything back.
 */
#include "app/db/dangling_data_sweep.h"

#include "app/db/revision_statements.h"
#include "app/db/schema_migration.h"
#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/db/table_schema.h"
#include "app/logging/logger.h"

#include "app/core/timestamp.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tarnwell {

// The order of entries fixes the order of reasons and of tables in the summary, not which rows go:
// repeated rounds catch a child whose parent is removed later. The size is declared in the header
// too, so a new rule changes both.
const ReferenceRule kReferenceRules[24] = {
    {"sheets", "map_id", "maps", "id"},
    {"nodes", "map_id", "maps", "id"},
    {"edges", "map_id", "maps", "id"},
    {"named_styles", "map_id", "maps", "id"},
    {"boundaries", "map_id", "maps", "id"},
    {"ai_contributions", "map_id", "maps", "id"},
    {"node_chat_messages", "map_id", "maps", "id"},
    {"map_chat_messages", "map_id", "maps", "id"},
    {"deletions", "map_id", "maps", "id"},
    {"sync_peers", "map_id", "maps", "id"},
    {"map_version_vectors", "map_id", "maps", "id"},
    {"map_view_states", "map_id", "maps", "id"},
    {"nodes", "sheet_id", "sheets", "id"},
    {"edges", "sheet_id", "sheets", "id"},
    {"boundaries", "sheet_id", "sheets", "id"},
    {"map_view_states", "sheet_id", "sheets", "id"},
    {"node_chat_messages", "node_id", "nodes", "id"},
    {"ai_contributions", "node_id", "nodes", "id"},
    {"edges", "source_id", "nodes", "id"},
    {"edges", "target_id", "nodes", "id"},
    {"analysis_runs", "map_id", "maps", "id"},
    {"analysis_runs", "sheet_id", "sheets", "id"},
    {"analysis_run_nodes", "run_id", "analysis_runs", "id"},
    {"analysis_run_events", "run_id", "analysis_runs", "id"},
};

namespace {

// Removing a parent can leave its children dangling, so one pass is not enough. A sheet of a
// missing map goes in round 0, a node on it whose own map exists in round 1, an edge whose only
// lost parent is that node in round 2, and round 3 finds nothing and ends the loop.
constexpr int kMaxRounds = 8;
const QString kBrokenBranchReason = QStringLiteral("nodes: branch whose parent is missing");

// A non-floating node whose parent is gone, on a sheet whose root still exists, and everything
// below it that is reached through non-floating nodes.
const QString kBrokenBranchQuery = QStringLiteral(
    "WITH RECURSIVE broken(id) AS (SELECT n.id FROM nodes n WHERE n.parent_id IS NOT NULL AND n.node_type <> "
    "'floating' AND NOT EXISTS (SELECT 1 FROM nodes p WHERE p.id = n.parent_id) AND EXISTS (SELECT 1 FROM sheets s "
    "JOIN nodes r ON r.id = s.root_node_id WHERE s.id = n.sheet_id) UNION SELECT c.id FROM nodes c JOIN broken b ON "
    "c.parent_id = b.id WHERE c.node_type <> 'floating') SELECT n.rowid AS rid FROM nodes n JOIN broken b ON n.id = "
    "b.id");

QStringList fileTables(SqliteConnection& connection) {
    QStringList names;
    const auto rows = connection.query(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
    for (const SqlRow& row : rows) names << storedText(row.value(QStringLiteral("name")));
    return names;
}

bool hasColumn(const QHash<QString, QSet<QString>>& columns, const char* table, const char* column) {
    const auto found = columns.constFind(QLatin1String(table));
    return found != columns.constEnd() && found->contains(QLatin1String(column));
}

QString ruleReason(const ReferenceRule& rule) {
    return QStringLiteral("%1.%2 -> %3.%4")
        .arg(QLatin1String(rule.childTable), QLatin1String(rule.childColumn), QLatin1String(rule.parentTable),
             QLatin1String(rule.parentColumn));
}

// Rows keyed by table and rowid, listed once in the order first found.
class DanglingRowList {
public:
    // A row hit by several rules is kept once with its reasons joined. The sweep relies on that:
    // it takes the list's length as the number of rows deleted, and a row listed twice would make
    // the count check fail.
    void add(const QString& table, qint64 rowid, const QString& reason) {
        // The rowid holds no '#', so the last one separates the parts and two different rows
        // cannot share a key.
        const QString key = table + u'#' + QString::number(rowid);
        if (const auto found = positions_.constFind(key); found != positions_.constEnd()) {
            rows_[*found].reason += QStringLiteral(" | ") + reason;
            return;
        }
        positions_.insert(key, rows_.size());
        rows_.append({table, rowid, reason});
    }
    // Leaves the positions behind without their rows, so add must not be called afterwards.
    QList<DanglingRow> take() { return std::move(rows_); }

private:
    QList<DanglingRow> rows_;
    QHash<QString, qsizetype> positions_;
};

// Rolls back on destruction unless commit succeeded, so an exception between the two undoes the
// sweep. BEGIN fails within an open transaction, so the caller must not have one.
class Transaction {
public:
    explicit Transaction(SqliteConnection& connection) : connection_(connection) {
        connection_.execute(QStringLiteral("BEGIN"));
    }
    // Runs while the sweep's error unwinds.
    ~Transaction() {
        if (open_) connection_.rollbackQuietly();
    }
    void commit() {
        connection_.execute(QStringLiteral("COMMIT"));
        // Reached only when COMMIT did not throw; after a failed commit the destructor still rolls
        // back.
        open_ = false;
    }

private:
    SqliteConnection& connection_;
    bool open_ = true;
};

// Requires each table that is not exempt to hold its earlier count less the rows meant to go: 10
// before and 3 removed must leave 7. A table without an entry in removed must be unchanged, which
// catches rows lost through a side effect such as a trigger.
void expectCounts(const QHash<QString, qint64>& before, const QHash<QString, qint64>& after,
                  const QHash<QString, qint64>& removed, const QSet<QString>& exempt, const QString& when) {
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        if (exempt.contains(it.key())) continue;
        const qint64 expected = it.value() - removed.value(it.key());
        const qint64 actual = after.value(it.key());
        if (actual != expected)
            throw SweepInvariantViolation(QStringLiteral("%1 has %2 rows after %3, expected %4")
                                              .arg(it.key(), QString::number(actual), when,
                                                   QString::number(expected)));
    }
}

// Files from before the sync tables get no stamp.
void stampBoundary(SqliteConnection& connection, const SqlValue& mapId, const QString& boundaryId) {
    if (!tableExists(connection, QStringLiteral("maps")) || !tableExists(connection, QStringLiteral("map_version_vectors")))
        return;
    stampRowsOn(connection, QStringLiteral("boundaries"), {QStringLiteral("id = ?"), {boundaryId}}, mapId);
}

void rewriteBoundaryMembers(SqliteConnection& connection, const QString& boundaryId, const QStringList& kept) {
    const SqlArguments id{boundaryId};
    const auto rows = connection.query(QStringLiteral("SELECT * FROM boundaries WHERE id = ?"), id, 1);
    if (rows.isEmpty()) return;
    const QString json = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(kept)).toJson(QJsonDocument::Compact));
    const SqlArguments update{json, boundaryId};
    connection.execute(QStringLiteral("UPDATE boundaries SET node_ids_json = ? WHERE id = ?"), update);
    stampBoundary(connection, rows.first().value(QStringLiteral("map_id")), boundaryId);
}

// Deleted as any row of a synchronised table: a shared map keeps a tombstone of it.
void deleteBoundary(SqliteConnection& connection, const QString& boundaryId, const Clock& clock) {
    const SqlFilter chosen{QStringLiteral("id = ?"), {boundaryId}};
    if (tableExists(connection, QStringLiteral("maps")) && tableExists(connection, QStringLiteral("deletions")) &&
        tableExists(connection, QStringLiteral("map_version_vectors"))) {
        deleteWithTombstonesOn(connection, QStringLiteral("boundaries"), chosen,
                               Timestamp::now(clock).secondsSinceEpoch());
        return;
    }
    connection.execute(QStringLiteral("DELETE FROM boundaries WHERE ") + chosen.sql, chosen.arguments);
}

// Adds to the table's entry if there is one, which keeps the order of first removal. Boundaries
// can come in twice: 3 lost with their map and 2 emptied of members give one entry of 5.
void addRemoved(SweepSummary& summary, const QString& table, qint64 count) {
    for (auto& entry : summary.removedRows) {
        if (entry.first == table) {
            entry.second += count;
            return;
        }
    }
    summary.removedRows.append({table, count});
}

}  // namespace

QHash<QString, qint64> countRowsPerTable(SqliteConnection& connection) {
    QHash<QString, qint64> counts;
    for (const QString& table : fileTables(connection)) {
        const auto rows = connection.query(QStringLiteral("SELECT COUNT(*) AS n FROM ") + quoted(table), {}, 1);
        counts.insert(table, rows.isEmpty() ? 0 : storedInteger(rows.first().value(QStringLiteral("n"))));
    }
    return counts;
}

QHash<QString, QSet<QString>> tableColumns(SqliteConnection& connection) {
    QHash<QString, QSet<QString>> columns;
    for (const QString& table : fileTables(connection)) {
        // The reference is used only within this table's turn, since inserting the next table may
        // move the hash's contents.
        QSet<QString>& names = columns[table];
        for (const SqlRow& row : connection.query(QStringLiteral("PRAGMA table_info(") + quoted(table) + u')'))
            names.insert(storedText(row.value(QStringLiteral("name"))));
    }
    return columns;
}

QList<DanglingRow> findDanglingRows(SqliteConnection& connection) {
    const auto columns = tableColumns(connection);
    DanglingRowList found;
    // Only the fixed rules' names reach the SQL text, and only once the file is known to have them.
    for (const ReferenceRule& rule : kReferenceRules) {
        // An absent parent table skips its rule instead of making every child count as dangling.
        if (!hasColumn(columns, rule.childTable, rule.childColumn) || !hasColumn(columns, rule.parentTable, rule.parentColumn))
            continue;
        const QString child = QLatin1String(rule.childTable);
        const QString childColumn = QLatin1String(rule.childColumn);
        // NULL means no reference and is passed over; any other value needs a parent with the same
        // key. A sheet with map_id 7 is listed when maps has no id 7.
        const QString sql = QStringLiteral("SELECT c.rowid AS rid FROM ") + child + QStringLiteral(" c WHERE c.") +
                            childColumn + QStringLiteral(" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM ") +
                            QLatin1String(rule.parentTable) + QStringLiteral(" p WHERE p.") +
                            QLatin1String(rule.parentColumn) + QStringLiteral(" = c.") + childColumn + u')';
        const QString reason = ruleReason(rule);
        for (const SqlRow& row : connection.query(sql))
            found.add(child, storedInteger(row.value(QStringLiteral("rid"))), reason);
    }
    if (hasColumn(columns, "nodes", "parent_id") && hasColumn(columns, "nodes", "node_type") &&
        hasColumn(columns, "nodes", "sheet_id") && hasColumn(columns, "sheets", "root_node_id")) {
        // UNION drops ids already reached, so parents that form a cycle do not recurse forever. A
        // floating node is neither a start nor a step, so this query leaves it, with what hangs
        // below it, when its parent is gone.
        for (const SqlRow& row : connection.query(kBrokenBranchQuery))
            found.add(QStringLiteral("nodes"), storedInteger(row.value(QStringLiteral("rid"))), kBrokenBranchReason);
    }
    return found.take();
}

QList<BrokenBoundary> findBrokenBoundaries(SqliteConnection& connection) {
    const auto columns = tableColumns(connection);
    if (!hasColumn(columns, "boundaries", "node_ids_json") || !hasColumn(columns, "nodes", "id")) return {};
    QSet<QString> nodeIds;
    for (const SqlRow& row : connection.query(QStringLiteral("SELECT id FROM nodes")))
        nodeIds.insert(storedText(row.value(QStringLiteral("id"))));
    QList<BrokenBoundary> broken;
    for (const SqlRow& row : connection.query(QStringLiteral("SELECT id, node_ids_json FROM boundaries"))) {
        const SqlValue& stored = row.value(QStringLiteral("node_ids_json"));
        if (!std::holds_alternative<QString>(stored)) continue;
        const QJsonDocument document = QJsonDocument::fromJson(std::get<QString>(stored).toUtf8());
        // Text that does not parse gives a document that is no array, so it is left alone just as
        // a JSON object is.
        if (!document.isArray()) continue;
        BrokenBoundary boundary{storedText(row.value(QStringLiteral("id"))), {}, {}};
        for (const QJsonValue& entry : document.array()) {
            // Members are compared as text: a number 7 matches the node id "7", and a JSON null
            // becomes an empty name.
            const QString member = entry.toVariant().toString();
            boundary.members << member;
            if (!nodeIds.contains(member)) boundary.missing << member;
        }
        // An empty array names nothing missing, so its boundary is kept; only a list that loses
        // its last member leads to deletion.
        if (!boundary.missing.isEmpty()) broken << boundary;
    }
    return broken;
}

SweepSummary sweepDanglingData(SqliteConnection& connection, const Clock& clock) {
    SweepSummary summary;
    Transaction transaction(connection);
    for (int round = 0; round < kMaxRounds; ++round) {
        // Everything is gathered before the first delete, so a round judges one unchanged state
        // and its rowids still hold when used.
        const QList<DanglingRow> dangling = findDanglingRows(connection);
        if (dangling.isEmpty()) break;
        const auto before = countRowsPerTable(connection);
        QStringList tableOrder;
        QHash<QString, QList<qint64>> rowids;
        for (const DanglingRow& row : dangling) {
            if (!rowids.contains(row.table)) tableOrder << row.table;
            rowids[row.table] << row.rowid;
        }
        QHash<QString, qint64> removed;
        for (const QString& table : tableOrder) {
            const QString sql = QStringLiteral("DELETE FROM ") + quoted(table) + QStringLiteral(" WHERE rowid = ?");
            for (qint64 rowid : rowids.value(table)) {
                const SqlArguments arguments{rowid};
                connection.execute(sql, arguments);
            }
            removed.insert(table, rowids.value(table).size());
        }
        expectCounts(before, countRowsPerTable(connection), removed, {}, QStringLiteral("round %1").arg(round));
        for (const QString& table : tableOrder) addRemoved(summary, table, removed.value(table));
    }
    // Also covers leaving the loop by its limit: if the eighth round deleted the last dangling
    // row, this finds nothing and the sweep goes on; otherwise it throws and all rounds are
    // undone.
    if (!findDanglingRows(connection).isEmpty())
        throw SweepInvariantViolation(QStringLiteral("rows were still dangling after 8 rounds"));

    // Runs once, after the rounds. No rule has boundaries as its parent table, so deleting one
    // here leaves no child row dangling.
    const QList<BrokenBoundary> broken = findBrokenBoundaries(connection);
    if (!broken.isEmpty()) {
        const auto before = countRowsPerTable(connection);
        qint64 removedBoundaries = 0;
        for (const BrokenBoundary& boundary : broken) {
            QStringList kept;
            for (const QString& member : boundary.members) {
                if (!boundary.missing.contains(member)) kept << member;
            }
            if (kept.isEmpty()) {
                deleteBoundary(connection, boundary.id, clock);
                ++removedBoundaries;
            } else {
                rewriteBoundaryMembers(connection, boundary.id, kept);
            }
            // Counts entries, not distinct nodes: [a, x, x] with x missing adds 2. Members of a
            // deleted boundary are counted too.
            summary.boundaryMembers += boundary.missing.size();
        }
        // The stamp and the tombstone may change these three.
        const QSet<QString> stampTables{QStringLiteral("maps"), QStringLiteral("deletions"),
                                        QStringLiteral("map_version_vectors")};
        // A rewrite leaves the row count alone, so only deletions may show: 10 boundaries with 3
        // rewritten and 2 deleted must come to 8.
        expectCounts(before, countRowsPerTable(connection), {{QStringLiteral("boundaries"), removedBoundaries}},
                     stampTables, QStringLiteral("the boundary step"));
        if (removedBoundaries > 0) addRemoved(summary, QStringLiteral("boundaries"), removedBoundaries);
        if (!findBrokenBoundaries(connection).isEmpty())
            throw SweepInvariantViolation(QStringLiteral("boundaries still name missing nodes"));
    }
    // The checks all lie before this point, since a rollback can undo nothing after it.
    transaction.commit();

    qint64 rows = 0;
    for (const auto& entry : summary.removedRows) rows += entry.second;
    if (rows > 0 || summary.boundaryMembers > 0) {
        logWarn(QStringLiteral("[db] removed dangling rows"),
                {IntLogField(QStringLiteral("rows"), rows),
                 IntLogField(QStringLiteral("tables"), summary.removedRows.size()),
                 IntLogField(QStringLiteral("boundaryMembers"), summary.boundaryMembers)});
    }
    return summary;
}

void runDanglingDataSweep(SqliteConnection& connection, const Clock& clock) {
    try {
        // By the time the handler runs, unwinding has already rolled the transaction back. Nothing
        // is rethrown and the summary is dropped, so only the log tells a skipped sweep from a
        // finished one.
        sweepDanglingData(connection, clock);
    } catch (...) {
        logError(QStringLiteral("[db] the v13 dangling-data sweep was skipped"), std::current_exception());
    }
}

}  // namespace tarnwell
