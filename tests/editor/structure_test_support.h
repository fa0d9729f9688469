#pragma once
// A shared map with one sheet, read back table by table, for the add, delete and paste command tests.

#include "../db/map_fixture.h"
#include "app/db/map_rows.h"
#include "app/editor/undo_history.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMap>

namespace tarnwell::test {

class StructureFixture : public MapFixture {
protected:
    // m1 is shared, so deletes leave tombstones:  root ─ a ─ a1, a2 ;  root ─ b
    void SetUp() override {
        addMap(QStringLiteral("m1"), /*shared=*/true);
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        addNode(QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("a1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a2"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("b"), QStringLiteral("m1"), QStringLiteral("root"));
    }

    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history.dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history.dbWorkQueue()->isIdle());
    }

    void addEdge(const QString& id, const QString& source, const QString& target) {
        run(QStringLiteral("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id, label) "
                           "VALUES (?, 'm1', 's1', ?, ?, 'rel')"),
            {id, source, target});
    }
    // Stamped by a peer, so a restore that restamps them shows.
    void addChat(const QString& id, const QString& nodeId, const QString& mapId = QStringLiteral("m1")) {
        run(QStringLiteral(
                "INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at, rev_author, "
                "rev_counter) VALUES (?, ?, ?, 'user', 'hi', 5, 'peer', 7)"),
            {id, mapId, nodeId});
    }
    void addContribution(const QString& id, const QString& nodeId, const QString& mapId = QStringLiteral("m1")) {
        run(QStringLiteral(
                "INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at, "
                "rev_author, rev_counter) VALUES (?, ?, ?, 'expand', 'model', 5, 'peer', 9)"),
            {id, nodeId, mapId});
    }
    void addBoundary(const QString& id, const QString& members) {
        run(QStringLiteral(
                "INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json, title) VALUES (?, 'm1', 's1', ?, 'B')"),
            {id, members});
    }

    // Whole rows of every table a structural command touches.
    QMap<QString, QList<SqlRow>> everything() {
        QMap<QString, QList<SqlRow>> tables;
        for (const char* table : {"maps", "nodes", "edges", "node_chat_messages", "ai_contributions", "boundaries",
                                  "deletions", "map_version_vectors"})
            tables.insert(QString::fromLatin1(table), dump(QString::fromLatin1(table)));
        return tables;
    }
    // The content tables with the stamp columns left out: a restore puts rows back under a new stamp.
    QMap<QString, QList<SqlRow>> content() {
        QMap<QString, QList<SqlRow>> tables;
        for (const char* table : {"nodes", "edges", "node_chat_messages", "ai_contributions", "boundaries"}) {
            QList<SqlRow> rows = dump(QString::fromLatin1(table));
            for (SqlRow& row : rows)
                for (const char* stamp : {"origin_id", "rev_author", "rev_counter"})
                    row.remove(QString::fromLatin1(stamp));
            tables.insert(QString::fromLatin1(table), rows);
        }
        return tables;
    }
    QStringList ids(const QString& table) {
        QStringList result;
        for (const SqlRow& row : dump(table)) result << std::get<QString>(row.value(QStringLiteral("id")));
        return result;
    }
    QStringList nodeIdsOfMap(const QString& mapId) {
        QStringList result;
        for (const SqlRow& row : rows(QStringLiteral("SELECT id FROM nodes WHERE map_id = ? ORDER BY id"), {mapId}))
            result << std::get<QString>(row.value(QStringLiteral("id")));
        return result;
    }
    // The origin of each tombstone of the table, sorted.
    QStringList tombstones(const QString& table) {
        QStringList origins;
        for (const SqlRow& row :
             rows(QStringLiteral("SELECT origin_id FROM deletions WHERE table_name = ? ORDER BY origin_id"), {table}))
            origins << std::get<QString>(row.value(QStringLiteral("origin_id")));
        return origins;
    }
    // The counter of the map's latest stamp.
    qint64 latestCounter() {
        return std::get<qint64>(scalar(QStringLiteral("SELECT rev_counter_next - 1 FROM maps WHERE id = 'm1'")));
    }
    SqlRow node(const QString& id) { return rows(QStringLiteral("SELECT * FROM nodes WHERE id = ?"), {id}).value(0); }
    // The stored node as the editor's document would hold it.
    MapNode nodeFromDb(const QString& id) {
        const QList<DbNode> found = runTask(database_->nodes().select(SqlFilter{QStringLiteral("id = ?"), {id}}));
        if (found.isEmpty()) throw std::runtime_error("no such node");
        return nodeFromRow(found.first());
    }

    // Given the database as a map's history is, so each run writes in one transaction.
    UndoHistory history{{}, database_};
};

// The row as a stamped write of this map leaves it.
inline SqlRow stampedBy(SqlRow row, qint64 counter) {
    row[QStringLiteral("origin_id")] = row.value(QStringLiteral("id"));
    row[QStringLiteral("rev_author")] = QStringLiteral("me-m1");
    row[QStringLiteral("rev_counter")] = counter;
    return row;
}

}  // namespace tarnwell::test
