/*
 * Reads the nodes that need a vector and stores finished vectors with SQL of its own. Both readers
 * select the same four columns in the order nodeEmbeddingRowOf decodes them, by position. A group
 * write opens one transaction and passes its pairs to writeEach, which awaits writeNodeEmbedding
 * for one pair after another.
 */
#include "app/db/node_embeddings.h"

#include "app/db/map_database.h"
#include "app/db/stored_value.h"

namespace tarnwell {

namespace {

// No more rows between two turns of the event loop than a whole group held when each group
// committed on the event loop's thread.
constexpr qsizetype kRowsBetweenTurns = 64;

QCoro::Task<> writeEach(std::shared_ptr<MapDatabase> database, NodeVectorWrites vectors, bool mayTurn,
                        std::function<void()> written) {
    for (qsizetype i = 0; i < vectors.size(); ++i) {
        // With 130 pairs the loop turns before index 64 and 128, never before the first pair.
        if (mayTurn && i > 0 && i % kRowsBetweenTurns == 0) {
            auto turn = database->turnEventLoopInTransaction();
            co_await turn;
        }
        co_await writeNodeEmbedding(*database, vectors.at(i).first, vectors.at(i).second);
    }
    // An exception from a write above leaves the coroutine first, so the callback is skipped for a
    // group that fails.
    if (written) written();
}

}  // namespace

NodeEmbeddingRow nodeEmbeddingRowOf(const QList<SqlValue>& values, qsizetype first) {
    NodeEmbeddingRow node;
    // Missing text becomes an empty string here, while the note and detail below stay nullopt.
    node.id = sqlText(values.at(first)).value_or(QString());
    node.nodeText = sqlText(values.at(first + 1)).value_or(QString());
    node.noteHtml = sqlText(values.at(first + 2));
    node.detailHtml = sqlText(values.at(first + 3));
    return node;
}

QCoro::Task<> clearAllNodeEmbeddings(MapDatabase& database) {
    auto clearing = database.runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL"));
    co_await std::move(clearing);
}

QCoro::Task<QList<NodeEmbeddingRow>> unembeddedNodesOfSheet(MapDatabase& database, QString sheetId) {
    // Holds the database while this coroutine is suspended; the reference parameter alone would
    // not.
    auto keep = database.shared_from_this();
    auto open = database.openConnection();
    SqliteConnection* connection = co_await open;
    const SqlResult result = connection->queryValues(
        QStringLiteral("SELECT id, node_text, note_html, detail_html FROM nodes WHERE sheet_id = ? AND embedding IS NULL"),
        SqlArguments{sheetId});
    QList<NodeEmbeddingRow> nodes;
    nodes.reserve(result.rows.size());
    for (const QList<SqlValue>& values : result.rows) nodes.append(nodeEmbeddingRowOf(values));
    co_return nodes;
}

QList<NodeEmbeddingRow> nodesByRowid(SqliteConnection& connection, const QList<qint64>& rowids) {
    QList<NodeEmbeddingRow> nodes;
    nodes.reserve(rowids.size());
    for (const qint64 rowid : rowids) {
        const SqlResult result = connection.queryValues(
            QStringLiteral("SELECT id, node_text, note_html, detail_html FROM nodes WHERE rowid = ?"), SqlArguments{rowid});
        // The result can be shorter than `rowids`: 5, 9, 7 without a row 9 gives two nodes, so
        // callers must match by id, not by index.
        if (!result.rows.isEmpty()) nodes.append(nodeEmbeddingRowOf(result.rows.first()));
    }
    return nodes;
}

QCoro::Task<> writeNodeEmbedding(MapDatabase& database, QString nodeId, QByteArray blob) {
    const SqlArguments arguments{blob, toStored(Timestamp::now(database.clock())), nodeId};
    auto writing = database.runStatement(QStringLiteral("UPDATE nodes SET embedding = ?, modified_at = ? WHERE id = ?"),
                                         arguments);
    co_await std::move(writing);
}

QCoro::Task<> writeNodeEmbeddings(MapDatabase& database, NodeVectorWrites vectors, std::function<void()> written) {
    if (vectors.isEmpty()) co_return;
    auto self = database.shared_from_this();
    // Inside a caller's transaction the event loop must not turn: its statements would wait.
    const SqliteConnection* ready = database.readyConnection();
    // Read before inTransaction below opens its own transaction, which would otherwise be taken
    // for the caller's. Without a ready connection there is no caller's transaction to find.
    const bool mayTurn = !ready || !ready->inTransaction();
    auto writing = database.inTransaction([self, vectors = std::move(vectors), mayTurn, written = std::move(written)] {
        // writeEach takes its arguments by value, so its frame owns them across each suspension
        // and does not depend on this lambda's captures.
        return writeEach(self, vectors, mayTurn, written);
    });
    co_await std::move(writing);
}

}  // namespace tarnwell
