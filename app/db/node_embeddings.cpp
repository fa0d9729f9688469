#include "app/db/node_embeddings.h"

#include "app/db/map_database.h"
#include "app/db/stored_value.h"

namespace tarnwell {

namespace {

std::optional<QString> optionalText(const SqlValue& value) {
    if (const auto* text = std::get_if<QString>(&value)) return *text;
    return std::nullopt;
}

QCoro::Task<QList<NodeEmbeddingRow>> nodesOfSheet(MapDatabase& database, QString sheetId, bool embedded) {
    const QString sql = QStringLiteral(
                            "SELECT id, node_text, note_html, detail_html, embedding FROM nodes WHERE sheet_id = ? "
                            "AND embedding IS ") +
                        (embedded ? QStringLiteral("NOT NULL") : QStringLiteral("NULL"));
    auto reading = database.selectRows(sql, SqlArguments{sheetId});
    const QList<SqlRow> rows = co_await std::move(reading);
    QList<NodeEmbeddingRow> nodes;
    nodes.reserve(rows.size());
    for (const SqlRow& row : rows) {
        NodeEmbeddingRow node;
        node.id = optionalText(row.value(QStringLiteral("id"))).value_or(QString());
        node.nodeText = optionalText(row.value(QStringLiteral("node_text"))).value_or(QString());
        node.noteHtml = optionalText(row.value(QStringLiteral("note_html")));
        node.detailHtml = optionalText(row.value(QStringLiteral("detail_html")));
        const SqlValue embedding = row.value(QStringLiteral("embedding"));
        if (const auto* blob = std::get_if<QByteArray>(&embedding)) node.embedding = *blob;
        nodes.append(std::move(node));
    }
    co_return nodes;
}

}  // namespace

QCoro::Task<> clearAllNodeEmbeddings(MapDatabase& database) {
    auto clearing = database.runStatement(QStringLiteral("UPDATE nodes SET embedding = NULL"));
    co_await std::move(clearing);
}

QCoro::Task<QList<NodeEmbeddingRow>> unembeddedNodesOfSheet(MapDatabase& database, QString sheetId) {
    return nodesOfSheet(database, std::move(sheetId), false);
}

QCoro::Task<QList<NodeEmbeddingRow>> embeddedNodesOfSheet(MapDatabase& database, QString sheetId) {
    return nodesOfSheet(database, std::move(sheetId), true);
}

QCoro::Task<> writeNodeEmbedding(MapDatabase& database, QString nodeId, QByteArray blob) {
    const SqlArguments arguments{blob, toStored(Timestamp::now(database.clock())), nodeId};
    auto writing = database.runStatement(QStringLiteral("UPDATE nodes SET embedding = ?, modified_at = ? WHERE id = ?"),
                                         arguments);
    co_await std::move(writing);
}

}  // namespace tarnwell
