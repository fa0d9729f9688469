#pragma once
// Writes a merge plan into the database in one transaction, translating the transfer's origin ids
// into local ids, and takes it back again from what it kept.

#include "app/db/map_database.h"
#include "app/share/merge_plan.h"

#include <QHash>
#include <QSet>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnwell {

// Columns of an existing row that the repair of dangling references changed, with their old values.
struct ReferenceRepair {
    QString table;
    QString localId;
    SqlRow before;
};

struct AppliedTransfer {
    MergePlan plan;
    QString localMapId;
    QHash<QString, QStringList> insertedIds;  // table to local ids of added rows
    VersionVector previousVector;
    std::optional<Timestamp> previousPeerSyncedAt;
    std::optional<QString> previousPeerVectorJson;
    bool mapCreated = false;
    QStringList insertedTombstoneIds;
    QList<ReferenceRepair> repairs;
};

using OriginIdMap = QHash<QString, QString>;

// A table's column names, each with the SQL text of its default ("NULL" for none).
using TableColumns = QHash<QString, QString>;

// The table's columns, read once per table and kept.
QCoro::Task<TableColumns> tableColumns(std::shared_ptr<MapDatabase> database, QString table);

// The trimmed link when it is a node link or one that may be opened outside; none otherwise.
std::optional<QString> sanitizeIncomingNodeLink(const std::optional<QString>& link);

// Where each column of a table's local rows comes from, for received rows that name the same
// columns: worked out by buildLocalRow for the first of them and kept for the others, which share
// its column names. Start with an empty one per table.
struct LocalRowShape {
    enum class Source { received, reference, requiredReference, idList, link, id, mapId, origin, extJson };
    struct Column {
        Source source;
        qsizetype at;  // the received column it reads, or -1
    };
    std::optional<CompactRow::Columns> received;  // the names it was worked out for
    CompactRow::Columns names;
    QList<Column> columns;
    QList<qsizetype> unknown;  // received columns this copy lacks, which travel on in ext_json
};

// The database row for a received row; none when a reference the row cannot live without is
// unknown here.
std::optional<CompactRow> buildLocalRow(const TableColumns& columns, const QString& localId, const QString& localMapId,
                                        const OriginIdMap& idMap, const QString& table, const CompactRow& received,
                                        LocalRowShape& shape);

// Writes rows in place of the rows with the same ids. A clash with any other row (another map's
// origin, say) fails the statement instead of deleting that row. Keeps the statement texts of the
// last table and column set, which the rows of one table share.
class RowReplacement {
public:
    // `fresh`: no row can hold the id yet (one just made), so there is nothing to replace.
    void write(SqliteConnection& connection, const QString& table, const CompactRow& row, bool fresh = false);
    // Writes the row over the row numbered `rowid` where that row stands, with what an insert
    // would give: every column the row does not carry takes its default. Only for a row whose id,
    // map and origin id are those stored there.
    void writeInPlace(SqliteConnection& connection, const QString& table, const CompactRow& row,
                      const TableColumns& columns, qint64 rowid);
    // The insert for the row; deleteSql() then removes the row it replaces.
    const QString& sqlFor(const QString& table, const CompactRow& row);
    const QString& deleteSql() const { return deleteSql_; }

private:
    QString table_;
    CompactRow::Columns columns_;  // the last row's, for a quick look whether the next has the same
    QStringList rowColumns_;
    QString deleteSql_;
    QString insertSql_;
    QString updateSql_;  // made on the first writeInPlace after sqlFor changed the statements
    QList<qsizetype> written_;  // the places of the row's values that updateSql_ sets
    SqlArguments values_;
};

// One row through RowReplacement.
QCoro::Task<> insertOrReplaceRow(std::shared_ptr<MapDatabase> database, QString table, CompactRow row);

// Points references that name no existing row at the row the transfer meant, or clears them.
QCoro::Task<QList<ReferenceRepair>> repairDanglingReferences(std::shared_ptr<MapDatabase> database, QString localMapId,
                                                             OriginIdMap idMap, const MergePlan& plan);

// Fails with StateError for a refused plan; any database error rolls everything back.
QCoro::Task<AppliedTransfer> applyMergePlan(std::shared_ptr<MapDatabase> database, MergePlan plan);

// One transaction: added rows go, overwritten and deleted rows come back from their pre-images,
// moved nodes return, tombstones and repaired references are put back, the vector and the sender's
// sync record return to their earlier values (this copy's own vector entry never goes down), and a
// map the import created is removed with its rows.
QCoro::Task<> undoSharedImport(std::shared_ptr<MapDatabase> database, AppliedTransfer applied);

}  // namespace tarnwell
