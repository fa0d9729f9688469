#pragma once
// A map's document kept current between reads: every `nodes` row any statement wrote since the
// last read (the user's edits, raw statements and writes rolled back later included) is read
// again, and the map row and its sheets are read each time. A row that only position writes
// touched takes the position the last of them reported, or, once any work was rolled back since,
// has its position read again. A change the database reports in another table of the document, a
// row that left the map or too many rows at once make the next read load the whole map again. A
// read answers what loading the map would. Reads run one at a time, in the order asked.

#include "app/core/shared_task.h"
#include "app/db/map_database.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <coroutine>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwell {

class SqliteConnection;

class KeptMapDocument {
public:
    // `load` loads the whole map, or answers none when it (or the sheet) is gone; it may give each
    // loaded node's row in `nodeRows`, which saves looking them up. Without a sheet id, any sheets do.
    using Load = std::function<QCoro::Task<std::optional<MapDocument>>(QList<qint64>* nodeRows)>;
    KeptMapDocument(std::shared_ptr<MapDatabase> database, QString mapId, QString sheetId, Load load);
    ~KeptMapDocument();
    KeptMapDocument(const KeptMapDocument&) = delete;
    KeptMapDocument& operator=(const KeptMapDocument&) = delete;

    QCoro::Task<std::optional<MapDocument>> current();
    // Keeps a whole load of the map made just now, so that the first read needs none of its own.
    QCoro::Task<> adopt(MapDocument loaded);
    // The next read loads the whole map: what was read inside a transaction that rolled back is
    // not the map.
    void forget();

private:
    // What was written since the last read, taken by a read: what is written while it reads is
    // left for the next one.
    struct Written {
        QSet<qint64> rows;
        QHash<qint64, NodePosition> placed;
        QSet<qint64> moved;
        bool any() const { return !rows.isEmpty() || !placed.isEmpty() || !moved.isEmpty(); }
    };
    class ReadTurn;

    QCoro::Task<std::optional<MapDocument>> readCurrent();
    QCoro::Task<std::optional<MapDocument>> loadWhole();
    // Learns where the loaded document's nodes sit (from `rows` when it gives every node's row);
    // a document it cannot place is not kept.
    QCoro::Task<> bind(MapDocument loaded, QList<qint64> rows = {});
    // Takes in the rows filed on a worker for the kept document, if any are on their way.
    QCoro::Task<> takeFiledRows();
    // False when the rows cannot be placed in the kept document; it is then loaded whole.
    QCoro::Task<bool> readWrittenRows(MapDocument& document, Written written);
    // The moved rows' positions: the reported ones and the others read again; none when a moved
    // row is not the node it was.
    std::optional<QHash<qint64, NodePosition>> readMovedRows(SqliteConnection& connection, Written& written);
    void noteRow(qint64 rowid, bool positionOnly);
    void notePosition(qint64 rowid, NodePosition position);
    // Past this many rows noted, one whole load is quicker than reading them again.
    qsizetype mostRowsReadAgain() const;
    // Changes when another connection (another program, a test's own) commits to the file: its
    // writes are not reported here.
    QCoro::Task<qint64> fileVersion();

    std::shared_ptr<MapDatabase> database_;
    QString mapId_;
    QString sheetId_;
    Load load_;
    QMetaObject::Connection rowWatch_;
    QMetaObject::Connection positionWatch_;
    QMetaObject::Connection rollbackWatch_;
    QMetaObject::Connection tableWatch_;

    std::optional<MapDocument> document_;
    // Rows written since the last read; rows that only position writes touched, with the position
    // the last one set; and those whose position is to be read again since work was rolled back.
    // No row is in two of them.
    Written written_;
    bool reloadAll_ = true;
    // The file version when the kept document was read.
    qint64 keptVersion_ = -1;
    // Counts the rollbacks: one during a read may have undone a position it took.
    quint64 rollbacks_ = 0;
    bool reading_ = false;
    std::vector<std::coroutine_handle<>> waitingReads_;
    // The kept nodes by row and each one's row: a loaded map lists its nodes by row.
    QHash<qint64, QString> nodeOfRow_;
    QHash<QString, qint64> rowOf_;
    // Both, filed on a worker for a large map after its load.
    using RowTables = std::pair<QHash<qint64, QString>, QHash<QString, qint64>>;
    SharedTask<RowTables> filing_;
};

}  // namespace tarnwell
