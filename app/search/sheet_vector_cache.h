#pragma once
// The decoded stored vectors of one sheet and which of its nodes lack one, kept in memory between
// searches: a query over a large sheet would otherwise read and decrypt every row of it twice, as
// the page cache cannot hold them. The sheet is read once; afterwards only the `nodes` rows the database reports written
// since (by any statement on its connection, raw ones too) are read again, but for the vectors the
// index stores through this cache.
//
// Writes that are later rolled back are reported too, so a reported row stays due for a re-read
// until a read outside any transaction has seen its committed state. A read inside a transaction
// leaves the kept vectors alone and reads the sheet directly, as all it sees may still be undone.

#include "app/db/node_embeddings.h"
#include "app/search/embedding_engine.h"
#include "app/search/semantic_ranking.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwell {

class MapDatabase;
class SqliteConnection;

class SheetVectorCache {
public:
    // Beyond this many reported rows the whole sheet is read again instead of row by row.
    static constexpr qsizetype kMaxRowsReadOneByOne = 2048;

    SheetVectorCache(std::shared_ptr<MapDatabase> database, QString sheetId);
    ~SheetVectorCache();
    SheetVectorCache(const SheetVectorCache&) = delete;
    SheetVectorCache& operator=(const SheetVectorCache&) = delete;

    const std::shared_ptr<MapDatabase>& database() const { return database_; }

    // The sheet's nodes without a vector, in rowid order.
    QCoro::Task<QList<NodeEmbeddingRow>> unembeddedNodes();
    // Every node of the sheet with a decodable vector, scored against the query.
    QCoro::Task<std::vector<ScoredNode>> score(EmbeddingVector query);
    // The sheet's nodes whose text holds `part` in any case, as a find matches: in rowid order.
    QCoro::Task<QStringList> nodesContaining(QString part);
    // Stores the vectors as writeNodeEmbeddings does. When that is a transaction of its own, a node
    // kept here without a vector and not written since it was read takes its new vector at once,
    // so the next query need not read it back.
    QCoro::Task<> store(NodeVectorWrites vectors);

private:
    struct Entry {
        QString nodeId;
        // The other unique key of a node; rows that share it replace one another.
        QString originKey;
        QString text;
        // Where its vector lies in values_.
        size_t offset = 0;
        size_t size = 0;
        double squaredNorm = 0;
    };
    // A node without a vector, with the keys an Entry needs once it has one.
    struct Unembedded {
        QString nodeId;
        QString originKey;
        QString text;
    };
    // What a query reads of one kept vector, in rowid order: scoring walks this array and one
    // contiguous block of floats instead of the map's nodes. Made again after any change.
    struct ScoreRow {
        QString nodeId;
        size_t offset;
        size_t size;
        double squaredNorm;
    };
    const std::vector<ScoreRow>& scoreRows();
    void noteRow(qint64 rowid);
    void refresh(SqliteConnection& connection);
    // Gives the sheet's rows without a vector, in rowid order.
    QList<NodeEmbeddingRow> readWholeSheet(SqliteConnection& connection);
    void erase(qint64 rowid);
    void insert(qint64 rowid, Entry entry, const EmbeddingVector& vector);

    std::shared_ptr<MapDatabase> database_;
    QString sheetId_;
    QMetaObject::Connection watch_;
    bool loaded_ = false;
    bool reloadAll_ = false;
    QSet<qint64> reported_;
    std::map<qint64, Entry> entries_;
    // Every kept vector, one after another; those of erased entries stay until they are the larger part.
    std::vector<float> values_;
    size_t unusedValues_ = 0;
    std::vector<ScoreRow> scoreRows_;
    bool scoreRowsStale_ = true;
    std::map<qint64, Unembedded> unembedded_;
    // Of the kept vectors and of the nodes without one.
    QHash<QString, qint64> rowOfNode_;
    QHash<QString, qint64> rowOfOrigin_;
};

}  // namespace tarnwell
