#pragma once
// A database in a temporary directory with a clock the test sets, and small readers for checking
// rows after a write.

#include "app/db/map_database.h"
#include "tests/support/manual_clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell::test {

// An encrypted database in the directory, with the test's key and clock.
std::shared_ptr<MapDatabase> openTestDatabase(const QString& directory, std::shared_ptr<ManualClock> clock);

class MapFixture : public ::testing::Test {
protected:
    MapFixture();

    // A maps row; shared maps get shared_at and, unless told otherwise, a participant.
    void addMap(const QString& id, bool shared = false, bool withParticipant = true);
    void addSheet(const QString& id, const QString& mapId, const QString& rootNodeId = QStringLiteral("root"));
    // A node row through plain SQL (no stamp), child of `parentId` when given.
    void addNode(const QString& id, const QString& mapId, const std::optional<QString>& parentId = {},
                 const QString& sheetId = QStringLiteral("s1"));

    void run(const QString& sql, const SqlArguments& arguments = {});
    QList<SqlRow> rows(const QString& sql, const SqlArguments& arguments = {});
    // The first column of the first row.
    SqlValue scalar(const QString& sql, const SqlArguments& arguments = {});
    qint64 count(const QString& table);
    // Every row of a table in id order (rowid order for tables without id).
    QList<SqlRow> dump(const QString& table);
    // A trigger that makes any statement of `event` ("INSERT", "UPDATE", "DELETE") on the table
    // fail for rows the condition (over NEW or OLD) chooses.
    void failOn(const QString& event, const QString& table, const QString& condition);

    QTemporaryDir directory_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<MapDatabase> database_;
};

}  // namespace tarnwell::test
