#pragma once
// The one-time removal, on an upgrade from before version 13, of rows whose map, sheet, node or
// analysis run no longer exists (the engine never enforced the declared foreign keys), of broken
// node branches, and of boundary members that name missing nodes. Works on whatever tables and
// columns the file has, runs in one transaction and checks its own arithmetic after every step.

#include "app/core/clock.h"
#include "app/core/errors.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tarnwell {

class SqliteConnection;

// A child row dangles when its column is not NULL and no parent row has that key.
struct ReferenceRule {
    const char* childTable;
    const char* childColumn;
    const char* parentTable;
    const char* parentColumn;
};
extern const ReferenceRule kReferenceRules[24];

struct DanglingRow {
    QString table;
    qint64 rowid = 0;
    QString reason;  // several reasons joined by " | ", in the order found
};

struct BrokenBoundary {
    QString id;
    QStringList members;
    QStringList missing;
};

// The sweep removed something other than what it meant to, or could not finish.
class SweepInvariantViolation : public Error {
public:
    using Error::Error;
    QString toString() const { return QStringLiteral("SweepInvariantViolation: ") + message(); }
};

struct SweepSummary {
    QList<QPair<QString, qint64>> removedRows;  // per table, in the order first removed
    qint64 boundaryMembers = 0;
};

// Every table of the file (names read from the file, so always quoted when put into SQL).
QHash<QString, qint64> countRowsPerTable(SqliteConnection& connection);
QHash<QString, QSet<QString>> tableColumns(SqliteConnection& connection);

QList<DanglingRow> findDanglingRows(SqliteConnection& connection);
QList<BrokenBoundary> findBrokenBoundaries(SqliteConnection& connection);

// Throws on any failure, after rolling the whole sweep back; logs the summary after the commit.
// Tombstones of removed boundaries are dated by the clock.
SweepSummary sweepDanglingData(SqliteConnection& connection, const Clock& clock);
// The sweep, with its failure logged and swallowed: the data then stays as it was.
void runDanglingDataSweep(SqliteConnection& connection, const Clock& clock);

}  // namespace tarnwell
