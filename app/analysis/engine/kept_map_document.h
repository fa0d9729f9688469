#pragma once
// The map document an analysis session works from, kept current between its steps: every `nodes`
// row any statement wrote since the last read (the user's edits, raw statements and writes rolled
// back later included) is read again, and the map row and its sheets are read each time. A row that
// only position writes touched takes the position the last of them reported, or, once any work was
// rolled back since, has its position read again. A change the database reports in another table
// of the document, a row that left the map or too many rows at once make the next read load the
// whole map again. A read answers what loading the map would.

#include "app/db/map_database.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class SqliteConnection;

class KeptMapDocument {
public:
    // `load` loads the whole map, or answers none when it (or the session's sheet) is gone.
    KeptMapDocument(std::shared_ptr<MapDatabase> database, QString mapId, QString sheetId,
                    std::function<QCoro::Task<std::optional<MapDocument>>()> load);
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
    QCoro::Task<std::optional<MapDocument>> loadWhole();
    // Learns where the loaded document's nodes sit; a document it cannot place is not kept.
    QCoro::Task<> bind(MapDocument loaded);
    // False when the rows cannot be placed in the kept document; it is then loaded whole.
    QCoro::Task<bool> readWrittenRows(MapDocument& document);
    // Gives the moved rows' nodes their reported positions and reads the others' again; false when
    // a moved row is not the node it was.
    bool readMovedRows(SqliteConnection& connection, MapDocument& document);
    void noteRow(qint64 rowid, bool positionOnly);
    void notePosition(qint64 rowid, NodePosition position);

    std::shared_ptr<MapDatabase> database_;
    QString mapId_;
    QString sheetId_;
    std::function<QCoro::Task<std::optional<MapDocument>>()> load_;
    QMetaObject::Connection rowWatch_;
    QMetaObject::Connection positionWatch_;
    QMetaObject::Connection rollbackWatch_;
    QMetaObject::Connection tableWatch_;

    std::optional<MapDocument> document_;
    QSet<qint64> written_;
    // Rows that only position writes touched since the last read, with the position the last one
    // set, and those whose position is to be read again since work was rolled back; none of them
    // is in `written_` or in both.
    QHash<qint64, NodePosition> placed_;
    QSet<qint64> moved_;
    bool reloadAll_ = true;
    // The kept nodes by row and each one's row: a loaded map lists its nodes by row.
    QHash<qint64, QString> nodeOfRow_;
    QHash<QString, qint64> rowOf_;
};

}  // namespace tarnwell
