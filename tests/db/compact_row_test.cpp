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

// Rows converted in turn share one list of names while they name the same columns, and each keeps
// its own values whichever list it holds.
TEST(CompactRowTest, RowsConvertedInTurnShareNamesOnlyWhileTheyNameTheSameColumns) {
    const struct Case {
        const char* name;
        SqlRow row;
        bool sharesWithTheRowBefore;
    } cases[] = {
        {"first row", {{"a", qint64(1)}, {"b", qint64(2)}}, false},
        {"same columns", {{"a", qint64(3)}, {"b", QStringLiteral("x")}}, true},
        {"same count, another column", {{"a", qint64(4)}, {"c", qint64(5)}}, false},
        {"one column fewer", {{"a", qint64(6)}}, false},
        {"one column more", {{"a", qint64(7)}, {"b", qint64(8)}}, false},
        {"no columns", {}, false},
        {"no columns again", {}, true},
    };
    CompactRow::Columns shared;
    CompactRow::Columns before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompactRow row(c.row, shared);
        EXPECT_EQ(row.toSqlRow(), c.row);
        EXPECT_EQ(row.columns(), shared);
        EXPECT_EQ(row.columns() == before, c.sharesWithTheRowBefore);
        before = row.columns();
    }
}

// Rows made in turn lie side by side in shared blocks, rows of other names in between: each keeps its
// own values, also after the maker and most of its neighbours are gone, and changing one leaves the
// rows around it as they were.
TEST(CompactRowTest, RowsMadeInTurnKeepTheirOwnValues) {
    const CompactRow::Columns one = names({"a"});
    const CompactRow::Columns two = names({"a", "b"});
    const CompactRow::Columns none = names({});
    const QList<CompactRow::Columns> lists{two, one, two, none, two, two, one};
    const auto expected = [&](qsizetype i) {
        SqlRow row;
        const QStringList& columns = *lists[i % lists.size()];
        for (qsizetype at = 0; at < columns.size(); ++at)
            row.insert(columns[at], at == 0 ? SqlValue(qint64(i)) : SqlValue(QStringLiteral("text %1").arg(i)));
        return row;
    };
    // Enough rows for every list to fill several blocks.
    constexpr qsizetype kRows = 20000;
    QList<CompactRow> rows;
    {
        CompactRowMaker maker;
        for (qsizetype i = 0; i < kRows; ++i) {
            const CompactRow::Columns& columns = lists[i % lists.size()];
            SqlValue* values = maker.room(columns);
            const SqlRow row = expected(i);
            for (auto value = row.cbegin(); value != row.cend(); ++value) *values++ = *value;
            rows.append(maker.take());
            EXPECT_EQ(rows.last().columns(), columns);
        }
    }
    for (qsizetype i = 0; i < kRows; ++i) ASSERT_EQ(rows[i].toSqlRow(), expected(i)) << i;

    QList<CompactRow> kept;
    for (qsizetype i = 0; i < kRows; i += 97) kept.append(rows[i]);
    rows.clear();
    for (qsizetype k = 0; k < kept.size(); ++k) ASSERT_EQ(kept[k].toSqlRow(), expected(k * 97)) << k;

    const struct Change {
        const char* name;
        const char* column;
    } changes[] = {{"a column it has", "a"}, {"a column it lacks", "c"}};
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        QList<CompactRow> again;
        {
            CompactRowMaker maker;
            for (qsizetype i = 0; i < 3; ++i) {
                SqlValue* values = maker.room(two);
                values[0] = qint64(i);
                values[1] = qint64(10 * i);
                again.append(maker.take());
            }
        }
        const CompactRow copy = again[1];
        again[1].insert(change.column, QStringLiteral("changed"));
        EXPECT_EQ(again[1].value(change.column), SqlValue(QStringLiteral("changed")));
        EXPECT_EQ(copy.toSqlRow(), (SqlRow{{"a", qint64(1)}, {"b", qint64(10)}}));
        EXPECT_EQ(again[0].toSqlRow(), (SqlRow{{"a", qint64(0)}, {"b", qint64(0)}}));
        EXPECT_EQ(again[2].toSqlRow(), (SqlRow{{"a", qint64(2)}, {"b", qint64(20)}}));
    }
}

// A text read again in a column is shared with the row before, so only the same bytes may give the
// same value: a NULL, a number or another text between two equal texts must not be taken for them.
TEST(CompactRowTest, QueriedRowsHoldTheTextsStoredRowByRow) {
    SqliteConnection connection(QStringLiteral(":memory:"));
    connection.execute(QStringLiteral("CREATE TABLE t (k INTEGER PRIMARY KEY, v, w)"));
    const QList<std::pair<SqlValue, SqlValue>> stored{
        {QStringLiteral("a"), QStringLiteral("same")},
        {QStringLiteral("a"), QStringLiteral("same")},
        {QStringLiteral("ab"), QStringLiteral("same")},
        {QStringLiteral("a"), QStringLiteral("same")},
        {SqlValue(), QStringLiteral("same")},
        {QStringLiteral("a"), QStringLiteral("same")},
        {qint64(1), QStringLiteral("")},
        {QStringLiteral("1"), QStringLiteral("")},
        {QStringLiteral(""), QStringLiteral("same")},
        {QStringLiteral(""), SqlValue()},
        {QStringLiteral("\u00e9"), QStringLiteral("same")},
        {QStringLiteral("\u00e9"), QStringLiteral("same")},
    };
    for (qsizetype k = 0; k < stored.size(); ++k)
        connection.execute(QStringLiteral("INSERT INTO t (k, v, w) VALUES (?, ?, ?)"),
                           {qint64(k), stored[k].first, stored[k].second});
    const QList<CompactRow> rows = queryCompactRows(connection, QStringLiteral("SELECT v, w FROM t ORDER BY k"), {});
    ASSERT_EQ(rows.size(), stored.size());
    for (qsizetype k = 0; k < stored.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(rows[k].value("v"), stored[k].first);
        EXPECT_EQ(rows[k].value("w"), stored[k].second);
    }
}

}  // namespace
}  // namespace tarnwell
