#include "app/db/compact_row.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

CompactRow::Columns names(QStringList columns) { return std::make_shared<const QStringList>(std::move(columns)); }

// Rows of one table mostly share their list of names, but not always: a column read row after row
// must follow each row's own list, also one made after it was last read.
TEST(CompactRowTest, AColumnReadRowAfterRowFollowsEachRowsNames) {
    const CompactRow::Columns ab = names({"a", "b"});
    const CompactRow::Columns bc = names({"b", "c"});
    CompactRow grown(ab, {qint64(1), qint64(2)});
    grown.insert("0", qint64(0));  // before both, so "b" moves one place on
    const struct Case {
        const char* name;
        CompactRow row;
        SqlValue b;
    } cases[] = {
        {"first list", CompactRow(ab, {qint64(1), qint64(2)}), qint64(2)},
        {"same list again", CompactRow(ab, {qint64(3), qint64(4)}), qint64(4)},
        {"another list, another place", CompactRow(bc, {qint64(5), qint64(6)}), qint64(5)},
        {"a list without the column", CompactRow(names({"a"}), {qint64(7)}), SqlValue()},
        {"no names at all", CompactRow(), SqlValue()},
        {"back to the first list", CompactRow(ab, {qint64(8), qint64(9)}), qint64(9)},
        {"a row given a column of its own", grown, qint64(2)},
    };
    CompactColumn b(QStringLiteral("b"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b.of(c.row), c.b);
        EXPECT_EQ(b.of(c.row), c.row.value("b"));
    }
}

TEST(CompactRowTest, InsertingChangesOnlyTheRowInsertedInto) {
    const CompactRow::Columns shared = names({"a", "c"});
    const CompactRow other(shared, {qint64(1), qint64(3)});
    CompactRow row(shared, {qint64(1), qint64(3)});
    row.insert("c", qint64(30));
    row.insert("b", qint64(2));
    row.insert("d", qint64(4));
    EXPECT_EQ(row.toSqlRow(), (SqlRow{{"a", qint64(1)}, {"b", qint64(2)}, {"c", qint64(30)}, {"d", qint64(4)}}));
    EXPECT_EQ(*row.columns(), (QStringList{"a", "b", "c", "d"}));
    EXPECT_EQ(other.toSqlRow(), (SqlRow{{"a", qint64(1)}, {"c", qint64(3)}}));
    EXPECT_EQ(*shared, (QStringList{"a", "c"}));
    CompactRow empty;
    empty.insert("x", QStringLiteral("y"));
    EXPECT_EQ(empty.toSqlRow(), (SqlRow{{"x", QStringLiteral("y")}}));
}

}  // namespace
}  // namespace tarnwell
