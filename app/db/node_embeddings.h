#pragma once
// The stored vectors of semantic search in column `embedding` of `nodes`. These writes are raw
// statements: they notify no watcher, so storing a vector never reloads a map.

#include "app/db/sql_value.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

namespace tarnwell {

class MapDatabase;
class SqliteConnection;

struct NodeEmbeddingRow {
    QString id;
    QString nodeText;
    std::optional<QString> noteHtml;
    std::optional<QString> detailHtml;
};

using NodeVectorWrites = QList<std::pair<QString, QByteArray>>;

// The node of columns id, node_text, note_html and detail_html, read from column `first` on.
NodeEmbeddingRow nodeEmbeddingRowOf(const QList<SqlValue>& values, qsizetype first = 0);

// Every node of every map loses its vector, in one UPDATE.
QCoro::Task<> clearAllNodeEmbeddings(MapDatabase& database);
// The sheet's nodes without a vector, in the order the query gives them.
QCoro::Task<QList<NodeEmbeddingRow>> unembeddedNodesOfSheet(MapDatabase& database, QString sheetId);
// The nodes with these rowids, in that order; a rowid without a row is left out.
QList<NodeEmbeddingRow> nodesByRowid(SqliteConnection& connection, const QList<qint64>& rowids);
// Sets only the vector and modified_at of the node.
QCoro::Task<> writeNodeEmbedding(MapDatabase& database, QString nodeId, QByteArray blob);
// writeNodeEmbedding for each pair in one transaction: all of them are stored, or on a failure none.
// Unless inside a caller's transaction, a large group lets the event loop turn now and then while
// every other statement waits, and then commits on a worker. `written` runs inside the
// transaction once every pair is written.
QCoro::Task<> writeNodeEmbeddings(MapDatabase& database, NodeVectorWrites vectors, std::function<void()> written = {});

}  // namespace tarnwell
