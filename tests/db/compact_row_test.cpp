#include "app/db/compact_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
        {QStringLiteral("\ufeff"), QStringLiteral("\ufeffx")},
        {QStringLiteral("\ufeff"), QStringLiteral("\ufeffx")},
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


// A row keeps each value as it was given, whatever it lies in: a text sliced out of a larger one,
// literal and null texts without a header of their own, bytes, and numbers whose bits look alike;
// its copies outlive what they were made from, and compare as SqlValues would.
TEST(CompactRowTest, RowsKeepEveryKindOfValueAsGiven) {
    const QString whole = QStringLiteral("prefix-the text-suffix").toUpper();
    const QByteArray bytes = QByteArray("\x00\x01 bytes", 8);
    const struct Case {
        const char* name;
        SqlValue value;
    } cases[] = {
        {"NULL", SqlValue()},
        {"integer", qint64(-7)},
        {"largest integer", std::numeric_limits<qint64>::max()},
        {"real", 2.5},
        {"negative zero", -0.0},
        {"text", QString::number(12345)},
        {"text sliced from the middle of another", whole.sliced(7, 8)},
        {"literal text", QStringLiteral("literal")},
        {"null text", QString()},
        {"empty text", QStringLiteral("")},
        {"bytes", bytes},
        {"bytes sliced", bytes.sliced(2)},
        {"null bytes", QByteArray()},
    };
    const CompactRow::Columns columns = names({"v"});
    QList<CompactRow> rows;
    {
        CompactRowMaker maker;
        for (const Case& c : cases) {
            *maker.room(columns) = SqlValue(c.value);
            rows << maker.take();
        }
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const CompactRow own(columns, {c.value});
        const CompactRow copy = rows[i];
        for (const CompactRow* row : {&std::as_const(rows)[i], &own, &copy}) {
            const SqlValue read = row->value("v");
            EXPECT_EQ(read.index(), c.value.index());
            EXPECT_EQ(read, c.value);
            if (const auto* real = std::get_if<double>(&read)) {
                EXPECT_EQ(std::signbit(*real), std::signbit(std::get<double>(c.value)));
            }
        }
        EXPECT_EQ(rows[i], own);
    }
    rows.clear();
    EXPECT_EQ(whole, QStringLiteral("PREFIX-THE TEXT-SUFFIX"));
}

// Rows compare as their SqlRows would: the kind of a value counts, not only what it reads as.
TEST(CompactRowTest, RowsCompareAsTheirValuesWould) {
    const CompactRow::Columns columns = names({"v"});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct Case {
        const char* name;
        SqlValue left;
        SqlValue right;
    } cases[] = {
        {"same integer", qint64(1), qint64(1)},
        {"integer and real", qint64(1), 1.0},
        {"integer and its bits as a real", qint64(0), 0.0},
        {"zero and negative zero", 0.0, -0.0},
        {"not a number", nan, nan},
        {"equal texts in other storage", QStringLiteral("ab"), QString::fromLatin1("xab").sliced(1)},
        {"null and empty text", QString(), QStringLiteral("")},
        {"text and bytes alike", QStringLiteral("ab"), QByteArray("ab")},
        {"NULL and empty text", SqlValue(), QStringLiteral("")},
        {"NULL and zero", SqlValue(), qint64(0)},
        {"other texts", QStringLiteral("ab"), QStringLiteral("ba")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompactRow(columns, {c.left}) == CompactRow(columns, {c.right}), c.left == c.right);
    }
}

// A row bound as it is kept writes the values its SqlRow would.
TEST(CompactRowTest, RowsBindTheirValuesAsGiven) {
    SqliteConnection connection(QStringLiteral(":memory:"));
    connection.execute(QStringLiteral("CREATE TABLE t (a, b, c, d, e)"));
    const SqlRow stored{{"a", QStringLiteral("text \u00e9")},
                        {"b", QByteArray("\x00x", 2)},
                        {"c", qint64(3)},
                        {"d", 0.5},
                        {"e", SqlValue()}};
    const CompactRow row(stored);
    connection.execute(QStringLiteral("INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)"), CompactRowArguments(row));
    const QList<CompactRow> read = queryCompactRows(connection, QStringLiteral("SELECT * FROM t"), {});
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read.first().toSqlRow(), stored);
}

}  // namespace
}  // namespace tarnwell
