// Typed rows and partial rows: round trips for every table, verification, stored forms, text forms.

#include "app/db/content_preview.h"
#include "app/db/db_errors.h"
#include "app/db/statement_group.h"
#include "tests/db/db_test_support.h"
#include "tests/support/run_task.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwell {
namespace {

using test::runTask;

// Strips one std::optional layer: Inner is QString for std::optional<QString> and the type itself
// otherwise. sampleRow() relies on this so that nullable and required columns of one value type
// share a single branch.
template <class T>
struct IsOptional : std::false_type {
    using Inner = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

// A row with every field set; key columns keep the same value for every seed so that two seeds
// give two versions of one row.
template <class Row>
Row sampleRow(int seed) {
    Row row;
    const QStringList key = tableSchema(Row::table).primaryKey;
    qint64 index = 0;
    forEachColumn(row, [&](const ColumnDefinition& column, auto& member) {
        // Counted before use, so the first column gets 1. Every number, real and time below is
        // built from it, which gives columns of one type different values and makes a swap between
        // two of them show up in a comparison.
        ++index;
        using Member = std::remove_cvref_t<decltype(member)>;
        using Field = typename IsOptional<Member>::Inner;
        // Only the text branch looks at this flag. A key column of another type would take the
        // seed into its value, and two seeds would then no longer describe the same row.
        const bool isKey = key.contains(column.name);
        // With seed 1 a non-key title becomes "title-1 it's". The apostrophe would end an SQL
        // literal early if a value were pasted into statement text instead of being bound.
        if constexpr (std::same_as<Field, QString>) {
            member = isKey ? column.fieldName : column.fieldName + QStringLiteral("-%1 it's").arg(seed);
        } else if constexpr (std::same_as<Field, qint64>) {
            // The third column with seed 2 gives 3002, so the number tells both the column and the
            // row version.
            member = index * 1000 + seed;
        } else if constexpr (std::same_as<Field, double>) {
            // Quarters have an exact binary form, so the round trip can be compared with plain
            // equality: column 5 with seed 1 is 5.25.
            member = index + seed / 4.0;
        } else if constexpr (std::same_as<Field, bool>) {
            // Seed 1 gives true and seed 2 false, so the upsert in expectTypedRoundTrip() has to
            // flip every flag.
            member = seed % 2 == 1;
        } else if constexpr (std::same_as<Field, Timestamp>) {
            // Whole seconds only, because the stored form drops fractions and the row would not
            // compare equal after reading. Column 2 with seed 1 is 1700000000 + 120 + 1.
            member = Timestamp::fromSecondsSinceEpoch(1700000000 + index * 60 + seed);
        } else {
            // The explicit length 3 is needed: the literal starts with a zero byte, and without a
            // length the array would end there and be empty. The seed's digits follow as the last
            // bytes.
            member = QByteArray("\x00\x01\xfe", 3) + QByteArray::number(seed);
        }
    });
    return row;
}

// Needs an empty table, since each check compares the complete contents with a one-row list. Seed
// 1 is inserted and read back, the same key is inserted again to provoke the error, and seed 2
// then replaces the row where the table has a companion type.
template <class Row>
void expectTypedRoundTrip(MapDatabase& database, auto& table) {
    const Row original = sampleRow<Row>(1);
    runTask(table.insert(original));
    EXPECT_EQ(runTask(table.select()), QList<Row>{original}) << textForm(original).toStdString();
    EXPECT_THROW(runTask(table.insert(original)), SqliteException) << "a plain insert of an existing key";

    using Companion = typename std::remove_cvref_t<decltype(table)>::CompanionType;
    // Decided at compile time, so toCompanion() is not instantiated for a row whose table has no
    // companion type. Such tables end their check with the refused second insert.
    if constexpr (!std::is_void_v<Companion>) {
        const Row changed = sampleRow<Row>(2);
        runTask(table.upsert(toCompanion(changed)));
        // A list of exactly one row also shows that the upsert replaced the stored row instead of
        // adding a second one beside it.
        EXPECT_EQ(runTask(table.select()), QList<Row>{changed}) << "the upsert overwrote every carried column";
    }
    (void)database;
}

class DbTypedRows : public ::testing::Test {
protected:
    // Declared before database because its path is needed to build that member. Members are
    // destroyed in reverse order, so the fixture lets go of the database before the directory is
    // removed.
    QTemporaryDir dir;
    // Creating this object does not yet open the file; the verification test depends on that when
    // it expects isOpen() to be false after refused writes.
    std::shared_ptr<MapDatabase> database = test::databaseIn(dir.path(), test::makeKey());
};

TEST_F(DbTypedRows, EveryTypedTableRoundTripsThroughInsertSelectAndUpsert) {
    // The row and table types differ from case to case, so each lambda hides them behind one
    // signature. All cases share one database, which works because each looks only at its own
    // table. A new typed table is covered here only once it has an entry.
    const std::vector<std::pair<const char*, std::function<void(MapDatabase&)>>> cases = {
        {"maps", [](MapDatabase& db) { expectTypedRoundTrip<DbMap>(db, db.maps()); }},
        {"sheets", [](MapDatabase& db) { expectTypedRoundTrip<DbSheet>(db, db.sheets()); }},
        {"nodes", [](MapDatabase& db) { expectTypedRoundTrip<DbNode>(db, db.nodes()); }},
        {"edges", [](MapDatabase& db) { expectTypedRoundTrip<DbEdge>(db, db.edges()); }},
        {"named_styles", [](MapDatabase& db) { expectTypedRoundTrip<DbNamedStyle>(db, db.namedStyles()); }},
        {"boundaries", [](MapDatabase& db) { expectTypedRoundTrip<DbBoundary>(db, db.boundaries()); }},
        {"ai_contributions",
         [](MapDatabase& db) { expectTypedRoundTrip<DbAiContribution>(db, db.aiContributions()); }},
        {"node_chat_messages",
         [](MapDatabase& db) { expectTypedRoundTrip<DbNodeChatMessage>(db, db.nodeChatMessages()); }},
        {"map_chat_messages",
         [](MapDatabase& db) { expectTypedRoundTrip<DbMapChatMessage>(db, db.mapChatMessages()); }},
        {"provider_credentials",
         [](MapDatabase& db) { expectTypedRoundTrip<DbProviderCredential>(db, db.providerCredentials()); }},
        {"deletions", [](MapDatabase& db) { expectTypedRoundTrip<DbDeletion>(db, db.deletions()); }},
        {"sync_peers", [](MapDatabase& db) { expectTypedRoundTrip<DbSyncPeer>(db, db.syncPeers()); }},
        {"map_version_vectors",
         [](MapDatabase& db) { expectTypedRoundTrip<DbMapVersionVector>(db, db.mapVersionVectors()); }},
        {"map_view_states", [](MapDatabase& db) { expectTypedRoundTrip<DbMapViewState>(db, db.mapViewStates()); }},
    };
    for (const auto& [name, run] : cases) {
        // The expectations sit in a shared template, so a failure there would not tell which table
        // it came from without this trace.
        SCOPED_TRACE(name);
        run(*database);
    }
}

// The smallest maps companion that the tests here insert successfully. It is returned by value, so
// a test can blank or add slots in its own copy.
MapsCompanion requiredMapColumns() {
    MapsCompanion map;
    map.id = QStringLiteral("m1");
    map.title = QStringLiteral("Map");
    map.sourceFormat = QStringLiteral("native");
    map.createdAt = Timestamp::fromSecondsSinceEpoch(1700000000);
    map.modifiedAt = Timestamp::fromSecondsSinceEpoch(1700000000);
    return map;
}

TEST_F(DbTypedRows, InsertWithOnlyRequiredColumnsLeavesTheRestNullOrDefault) {
    runTask(database->maps().insert(requiredMapColumns()));
    const DbMap map = *runTask(database->maps().selectFirstOrNull());
    // Each operand is an optional tested for presence, not for its content: a revCounter holding 0
    // would also fail this check.
    EXPECT_FALSE(map.lastOpened || map.propertiesJson || map.originId || map.revAuthor || map.revCounter ||
                 map.extJson || map.participantId || map.revCounterNext || map.sharedAt || map.tombstoneHorizon);

    NodesCompanion node;
    node.id = QStringLiteral("n1");
    node.mapId = QStringLiteral("m1");
    node.sheetId = QStringLiteral("s1");
    // A default timestamp still marks the slot as present, which is what verification looks at;
    // the time itself plays no part in this test.
    node.createdAt = Timestamp();
    node.modifiedAt = Timestamp();
    runTask(database->nodes().insert(node));
    // Read as a raw row to see what the table itself filled in. A typed row would show collapsed
    // as false and hide that the stored form is the integer 0.
    const SqlRow stored = runTask(database->readSingleRow(
        QStringLiteral("SELECT node_text, collapsed, position_side, position_manual, node_type, link FROM nodes")));
    // The expected value is an empty text, not NULL; link below is the column that is left NULL.
    EXPECT_EQ(stored.value("node_text"), SqlValue(QString()));
    EXPECT_EQ(stored.value("collapsed"), SqlValue(qint64(0)));
    EXPECT_EQ(stored.value("position_side"), SqlValue(QStringLiteral("bottomOrRight")));
    EXPECT_EQ(stored.value("position_manual"), SqlValue(qint64(0)));
    EXPECT_EQ(stored.value("node_type"), SqlValue(QStringLiteral("normal")));
    EXPECT_TRUE(isNull(stored.value("link")));

    SheetsCompanion sheet;
    sheet.id = QStringLiteral("s1");
    sheet.mapId = QStringLiteral("m1");
    sheet.title = QStringLiteral("Sheet");
    sheet.rootNodeId = QStringLiteral("n1");
    runTask(database->sheets().insert(sheet));
    EXPECT_EQ(runTask(database->sheets().selectFirstOrNull())->displayOrder, 0);
}

TEST_F(DbTypedRows, VerificationRefusesBeforeAnyStatementRuns) {
    MapsCompanion withoutTitle = requiredMapColumns();
    // Takes back a value that was already set, so title is the single required slot missing and
    // the list at the end of the message has exactly one line.
    withoutTitle.title = Value<QString>::absent();
    // Caught by hand because the message is examined. It opens with the companion's text form,
    // where unset slots read Value.absent(), and closes with one line for each refused column.
    try {
        runTask(database->maps().insert(withoutTitle));
        FAIL() << "inserted without a required column";
    } catch (const InvalidDataException& error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Sorry, MapsCompanion(id: Value(m1), title: "
                                                              "Value.absent(), ")));
        EXPECT_TRUE(error.message().endsWith(QStringLiteral(
            " cannot be used for that because: \n• title: This value was required, but isn't present\n")));
    }
    EXPECT_FALSE(database->isOpen()) << "refused before the first statement";

    struct Case {
        const char* name;
        std::function<QCoro::Task<>(MapDatabase&)> write;
        QString expectedLine;
    };
    // Each lambda is a coroutine that receives the database as a parameter and builds its
    // companion as a local, so the companion stays alive in the coroutine frame until the awaited
    // write ends.
    const Case cases[] = {
        {"missing style json",
         [](MapDatabase& db) -> QCoro::Task<> {
             NamedStylesCompanion style;
             style.id = QStringLiteral("st");
             style.mapId = QStringLiteral("m1");
             style.name = QStringLiteral("Style");
             co_await db.namedStyles().insert(style);
         },
         QStringLiteral("• styleJson: This value was required, but isn't present\n")},
        {"missing scale and time",
         [](MapDatabase& db) -> QCoro::Task<> {
             // Two required slots are left out to show that verification collects all missing
             // columns instead of stopping at the first, and that upsert() verifies as insert()
             // does.
             MapViewStatesCompanion view;
             view.mapId = QStringLiteral("m1");
             view.sheetId = QStringLiteral("s1");
             view.centreDx = 1.0;
             view.centreDy = 2.0;
             co_await db.mapViewStates().upsert(view);
         },
         QStringLiteral("• scale: This value was required, but isn't present\n"
                        "• savedAt: This value was required, but isn't present\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runTask(c.write(*database));
            ADD_FAILURE() << "the write went through";
        } catch (const InvalidDataException& error) {
            // Matching from "because:" to the end of the message pins the whole list, so an
            // additional refused column would fail the case as well.
            EXPECT_TRUE(error.message().endsWith(QStringLiteral("because: \n") + c.expectedLine))
                << error.message().toStdString();
        }
    }
    EXPECT_FALSE(database->isOpen());

    // A slot of a NOT NULL column cannot be made to hold none at all; nullable slots can.
    static_assert(!std::is_assignable_v<Value<QString>&, std::optional<QString>>);
    static_assert(std::is_assignable_v<decltype(MapsCompanion::lastOpened)&, std::nullopt_t>);
}

TEST_F(DbTypedRows, UpdatesAndUpsertsTouchOnlyTheCarriedColumns) {
    runTask(database->maps().insert(requiredMapColumns()));
    runTask(database->runStatement(QStringLiteral(
        "UPDATE maps SET shared_at = 5, participant_id = 'p', rev_author = 'a', rev_counter = 3, origin_id = 'o'")));

    // The save's upsert carries seven columns; the sync columns stay as the stamps left them.
    MapsCompanion save = requiredMapColumns();
    save.title = QStringLiteral("Renamed");
    save.modifiedAt = Timestamp::fromSecondsSinceEpoch(1800000000);
    // Present and NULL, which is not the same as absent: an absent slot leaves the stored value
    // alone, while this one is written as NULL.
    save.lastOpened = std::nullopt;
    save.propertiesJson = QStringLiteral("{}");
    runTask(database->maps().upsert(save));
    // An upsert is verified as an insert, so carrying only the changed columns is refused.
    MapsCompanion rename;
    rename.id = QStringLiteral("m1");
    rename.title = QStringLiteral("Other");
    EXPECT_THROW(runTask(database->maps().upsert(rename)), InvalidDataException);
    // Unlike upsert(), update() accepts a companion that lacks required columns, as the row
    // already exists. The result is the number of rows changed.
    MapsCompanion opened;
    opened.lastOpened = Timestamp::fromSecondsSinceEpoch(1800000100);
    EXPECT_EQ(runTask(database->maps().update(opened, columnEquals("id", QStringLiteral("m1")))), 1);
    // The row matches, but a companion with no slot set gives nothing to write, so the count is 0.
    EXPECT_EQ(runTask(database->maps().update(MapsCompanion(), columnEquals("id", QStringLiteral("m1")))), 0);

    const DbMap map = *runTask(database->maps().selectFirstOrNull());
    // Still the title from the save, which shows that the refused upsert carrying "Other" changed
    // nothing.
    EXPECT_EQ(map.title, QStringLiteral("Renamed"));
    EXPECT_EQ(map.propertiesJson, QStringLiteral("{}"));
    EXPECT_EQ(map.modifiedAt, Timestamp::fromSecondsSinceEpoch(1800000000));
    EXPECT_EQ(map.lastOpened, Timestamp::fromSecondsSinceEpoch(1800000100));
    EXPECT_EQ(map.sourceFormat, QStringLiteral("native"));
    // The plain integer 5 written by the raw statement reads back as five seconds after the epoch.
    EXPECT_EQ(map.sharedAt, Timestamp::fromSecondsSinceEpoch(5));
    EXPECT_EQ(map.participantId, QStringLiteral("p"));
    EXPECT_EQ(map.revCounter, 3);
    EXPECT_EQ(map.originId, QStringLiteral("o"));
}

TEST_F(DbTypedRows, PartialRowOfATypedRowLeavesNoneFieldsAsStored) {
    DbEdge edge = sampleRow<DbEdge>(1);
    runTask(database->edges().insert(edge));
    DbEdge withoutLabel = edge;
    withoutLabel.label = std::nullopt;
    // A second change that must arrive. Without it, an upsert that did nothing at all would also
    // leave the label as stored.
    withoutLabel.targetId = QStringLiteral("other");
    // toCompanion() turns an empty optional into an absent slot, not into NULL, so a column cannot
    // be cleared this way. To store NULL, assign std::nullopt to the companion's slot itself.
    const EdgesCompanion companion = toCompanion(withoutLabel);
    EXPECT_FALSE(companion.label.present());
    runTask(database->edges().upsert(companion));
    const DbEdge stored = *runTask(database->edges().selectFirstOrNull());
    EXPECT_EQ(stored.label, edge.label);
    EXPECT_EQ(stored.targetId, QStringLiteral("other"));
}

TEST(DbStoredForms, TimesKeepWholeSecondsAndReadBackAsLocalTime) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    DbMapViewState view = sampleRow<DbMapViewState>(1);
    const qint64 seconds = QDateTime(QDate(2026, 3, 14), QTime(10, 15, 30)).toSecsSinceEpoch();
    // Adds 0.9 s to show that the fraction is cut and not rounded: 10:15:30.9 comes back as
    // 10:15:30.
    view.savedAt = Timestamp::fromMicrosecondsSinceEpoch(seconds * 1000000 + 900000);
    runTask(database->mapViewStates().insert(view));
    const DbMapViewState stored = *runTask(database->mapViewStates().selectFirstOrNull());
    EXPECT_EQ(stored.savedAt, Timestamp::fromSecondsSinceEpoch(seconds));
    EXPECT_FALSE(stored.savedAt.isUtc());
    EXPECT_NE(stored, view);

    DbMapViewState utc = sampleRow<DbMapViewState>(1);
    // Both views come from the same sample, so without another sheet id this insert would collide
    // with the key of the first row.
    utc.sheetId = QStringLiteral("utc");
    utc.savedAt = Timestamp::fromSecondsSinceEpoch(seconds, /*isUtc=*/true);
    runTask(database->mapViewStates().insert(utc));
    const SqlArguments arguments{QStringLiteral("utc")};
    // Read without typed mapping to check the number in the column: the UTC mark does not shift
    // it, and the same count of seconds is stored as for a local time.
    EXPECT_EQ(runTask(database->readSingleRow(QStringLiteral("SELECT saved_at FROM map_view_states WHERE sheet_id = ?"),
                                              arguments))
                  .value("saved_at"),
              SqlValue(seconds));
}

TEST(DbStoredForms, RowMappingReadsFlagsPrefixesAndRefusesNullInRequiredColumns) {
    // Built by hand with keys such as "n.collapsed", the form mapRow() looks up when it is given
    // the prefix "n".
    SqlRow raw;
    forEachColumn(sampleRow<DbNode>(1), [&](const ColumnDefinition& column, const auto& value) {
        raw.insert(QStringLiteral("n.") + column.name, toStored(value));
    });
    // Replaces the sample's flag with 2 to show that a stored flag other than 0 and 1 reads as
    // true.
    raw.insert(QStringLiteral("n.collapsed"), qint64(2));
    raw.insert(QStringLiteral("n.position_manual"), qint64(0));
    raw.insert(QStringLiteral("n.note_html"), SqlValue());
    const DbNode node = mapRow<DbNode>(raw, QStringLiteral("n"));
    EXPECT_TRUE(node.collapsed);
    EXPECT_FALSE(node.positionManual);
    EXPECT_FALSE(node.noteHtml.has_value());
    EXPECT_EQ(node.id, QStringLiteral("id"));

    EXPECT_THROW(mapRow<DbNode>(raw), RowMappingException) << "without the prefix the keys are missing";
    // Comes last because it spoils the row for good: node_type is a required column, so NULL there
    // fails the mapping, while NULL in note_html above was read as none.
    raw.insert(QStringLiteral("n.node_type"), SqlValue());
    EXPECT_THROW(mapRow<DbNode>(raw, QStringLiteral("n")), RowMappingException);
}

// A typed read from the engine takes each row's own stored values, as mapping the raw row does:
// texts that repeat the row before, change after a repeat, turn empty or NULL, and values of
// another storage class than the column's.
TEST_F(DbTypedRows, EachSelectedRowReadsItsOwnStoredValues) {
    struct Case {
        SqlValue text, note, side, x, style;
    };
    const QString same = QStringLiteral("same");
    // The order matters, since each row is a test of what the one before might leave behind. Rows
    // 0 and 1 are equal, "leftx" follows "left" with the same beginning, row 4 has NULL after an
    // empty text, and row 6 returns to the first values.
    const QList<Case> cases{
        {same, same, QStringLiteral("left"), 1.5, QStringLiteral("{}")},
        {same, same, QStringLiteral("left"), 1.5, QStringLiteral("{}")},
        {QStringLiteral("Gr\u00FC\u00DFe \U0001F333"), SqlValue(), QStringLiteral("left"), qint64(7),
         QStringLiteral("{}")},
        {QString(), QString(), QStringLiteral("leftx"), SqlValue(), SqlValue()},
        {QString(), SqlValue(), QStringLiteral("left"), QStringLiteral(" 2.25"), QStringLiteral("{}")},
        {qint64(42), 0.5, QByteArray("left"), SqlValue(), QStringLiteral("{\"a\":1}")},
        {same, same, QStringLiteral("left"), 1.5, QStringLiteral("{}")},
    };
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        runTask(database->runStatement(
            QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, node_text, note_html, position_side, position_x, "
                           "style_json, created_at, modified_at) VALUES (?, 'm', 's', ?, ?, ?, ?, ?, 1, 2)"),
            {QStringLiteral("n%1").arg(i), c.text, c.note, c.side, c.x, c.style}));
    }
    // Ordering by rowid gives insertion order, so index i means the same row in cases, typed and
    // raw.
    const QList<DbNode> typed = runTask(database->nodes().select({}, QStringLiteral("rowid")));
    const QList<SqlRow> raw = runTask(database->selectRows(QStringLiteral("SELECT * FROM nodes ORDER BY rowid")));
    // Stops the test on a mismatch, because the loop and the lines after it index into the lists.
    ASSERT_EQ(typed.size(), cases.size());
    // Compares the two ways of reading with each other. The fixed values that follow are still
    // needed, since both ways could agree on a wrong result.
    for (qsizetype i = 0; i < cases.size(); ++i) EXPECT_EQ(typed[i], mapRow<DbNode>(raw[i])) << i;
    EXPECT_EQ(typed[1].nodeText, same);
    EXPECT_EQ(typed[2].nodeText, QStringLiteral("Gr\u00FC\u00DFe \U0001F333"));
    EXPECT_EQ(typed[5].nodeText, QStringLiteral("42"));
    EXPECT_EQ(typed[6].nodeText, same) << "a text that comes back after others";
    EXPECT_EQ(typed[3].noteHtml, std::optional<QString>(QString())) << "an empty text is not NULL";
    EXPECT_EQ(typed[4].noteHtml, std::nullopt) << "NULL after an empty text";
    EXPECT_EQ(typed[3].positionSide, QStringLiteral("leftx"));
    EXPECT_EQ(typed[5].positionSide, QStringLiteral("left")) << "a blob read as text";
    EXPECT_EQ(typed[5].noteHtml, std::optional<QString>(QStringLiteral("0.5")));
    EXPECT_EQ(typed[4].positionX, std::optional<double>(2.25));
    EXPECT_EQ(typed[6].styleJson, std::optional<QString>(QStringLiteral("{}")));
}

// Whatever a file holds, reading it is never undefined: a number that does not fit the field
// fails the read like any other unreadable row.
TEST(DbStoredForms, StoredNumbersOutsideTheFieldsRangeFailTheRead) {
    struct Case {
        const char* name;
        const char* column;  // a time column of nodes, or the integer column of sheets
        SqlValue stored;
        std::optional<qint64> reads;  // seconds or the integer; none when the read fails
    };
    // The time limit comes from counting microseconds in 64 bits: 9223372036854 s is
    // 9223372036854000000 µs, just below 2^63, while 10^13 s would need 10^19. The REAL 2^63 is
    // one above the largest qint64, yet that maximum rounds to the same double, so a range check
    // against it must exclude equality.
    const Case cases[] = {
        {"seconds 10^13", "created_at", qint64(10000000000000), std::nullopt},
        {"seconds -10^13", "created_at", qint64(-10000000000000), std::nullopt},
        {"largest seconds that fit", "created_at", qint64(9223372036854), 9223372036854},
        {"REAL seconds", "created_at", 1.7e9, 1700000000},
        {"REAL 1e300 as time", "created_at", 1e300, std::nullopt},
        {"REAL NaN as time", "created_at", std::nan(""), std::nullopt},
        {"REAL 1e300", "display_order", 1e300, std::nullopt},
        {"REAL -1e300", "display_order", -1e300, std::nullopt},
        {"REAL 2^63", "display_order", 9223372036854775808.0, std::nullopt},
        {"REAL NaN", "display_order", std::nan(""), std::nullopt},
        {"REAL infinity", "display_order", std::numeric_limits<double>::infinity(), std::nullopt},
        {"REAL 12.0", "display_order", 12.0, 12},
    };
    for (const Case& c : cases) {
        // Wrapped in QByteArray so that == compares the characters; two const char pointers would
        // be compared by address.
        const bool isTime = QByteArray(c.column) == "created_at";
        SqlRow raw;
        const auto store = [&](const ColumnDefinition& column, const auto& value) {
            raw.insert(column.name, toStored(value));
        };
        if (isTime)
            forEachColumn(sampleRow<DbNode>(1), store);
        else
            forEachColumn(sampleRow<DbSheet>(1), store);
        // Overwrites one column of an otherwise readable row, so a failed read can only be due to
        // the value under test.
        raw.insert(QString::fromLatin1(c.column), c.stored);
        if (!c.reads) {
            if (isTime)
                EXPECT_THROW(mapRow<DbNode>(raw), RowMappingException) << c.name;
            else
                EXPECT_THROW(mapRow<DbSheet>(raw), RowMappingException) << c.name;
            continue;
        }
        if (isTime)
            EXPECT_EQ(mapRow<DbNode>(raw).createdAt.secondsSinceEpoch(), *c.reads) << c.name;
        else
            EXPECT_EQ(mapRow<DbSheet>(raw).displayOrder, *c.reads) << c.name;
    }
}

TEST(DbStoredForms, EqualityComparesEveryFieldByValue) {
    const DbNode node = sampleRow<DbNode>(1);
    DbNode other = node;
    EXPECT_EQ(node, other);
    // The embedding of seed 1 ends in the digit '1', so this changes one byte. QByteArray shares
    // its data until written to, and the write detaches other, leaving node as it was.
    other.embedding->back() = 'x';
    EXPECT_NE(node, other) << "one byte of the embedding differs";
    DbNode emptyBlob = node;
    emptyBlob.embedding = QByteArray();
    DbNode noBlob = node;
    noBlob.embedding = std::nullopt;
    EXPECT_NE(emptyBlob, noBlob);
    DbMapViewState view = sampleRow<DbMapViewState>(1);
    // NaN is unequal to itself, and row equality follows this: a row holding one does not even
    // equal itself.
    view.scale = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(view, view);
    // Equal rows must hash alike under the same hash seed. The reverse is not required of a hash
    // in general; the second check shows that the changed embedding byte has an effect.
    EXPECT_EQ(qHash(node, 7), qHash(DbNode(node), 7)) << "the hash agrees with equality";
    EXPECT_NE(qHash(node, 7), qHash(other, 7));

    MapsCompanion built;
    built.title = QStringLiteral("T");
    built.id = QStringLiteral("m");
    // The slots are set in the opposite order, which must not matter to equality.
    MapsCompanion builtOtherwise;
    builtOtherwise.id = QStringLiteral("m");
    builtOtherwise.title = QStringLiteral("T");
    EXPECT_EQ(built, builtOtherwise);
    builtOtherwise.title = QStringLiteral("U");
    EXPECT_NE(built, builtOtherwise);
}

TEST(DbStoredForms, TextAndJsonForms) {
    MapsCompanion onlyId;
    onlyId.id = QStringLiteral("m1");
    const QString companionText = textForm(onlyId);
    EXPECT_TRUE(companionText.startsWith(QStringLiteral("MapsCompanion(id: Value(m1), title: Value.absent(), ")));
    // The companion ends with a rowid slot that the row itself does not have; the text of DbMap
    // below ends with tombstoneHorizon.
    EXPECT_TRUE(companionText.endsWith(QStringLiteral(", rowid: Value.absent())")));

    DbMap map = sampleRow<DbMap>(1);
    map.createdAt = Timestamp::fromSecondsSinceEpoch(1700000000);
    map.lastOpened = std::nullopt;
    map.tombstoneHorizon = std::nullopt;
    EXPECT_TRUE(textForm(map).startsWith(QStringLiteral("DbMap(id: id, title: title-1 it's, ")));
    EXPECT_TRUE(textForm(map).endsWith(QStringLiteral(", tombstoneHorizon: null)")));
    const auto json = jsonMap(map);
    // JSON carries times in milliseconds, while the database column holds seconds, so 1700000000
    // becomes 1700000000000.
    EXPECT_EQ(json.at("createdAt"), 1700000000000LL);
    EXPECT_TRUE(json.at("lastOpened").is_null());
    // An object sorted by key would put createdAt before id, so this shows that the columns keep
    // their own order.
    EXPECT_EQ(json.begin().key(), "id");

    DbProviderCredential credential = sampleRow<DbProviderCredential>(1);
    // The value has 15 characters, and this length is all that the text form may show of it.
    credential.value = QStringLiteral("sk-secret-value");
    EXPECT_FALSE(textForm(credential).contains(QStringLiteral("sk-secret-value")));
    EXPECT_TRUE(textForm(credential).contains(QStringLiteral("value: <15 characters>")));
    // The companion needs the same masking, because the message of a refused write begins with the
    // companion's text form.
    EXPECT_FALSE(textForm(toCompanion(credential)).contains(QStringLiteral("sk-secret")));
}

TEST(DbStoredForms, ContentPreviewCutsAtOneHundredUnitsWithoutSplittingAPair) {
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one emoji: two UTF-16 units
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    // The limit counts UTF-16 units, and the ellipsis comes on top, so a cut text can be 101 units
    // long. With 99 letters the pair takes units 99 and 100; cutting at 100 would leave half of
    // it, so the cut moves back to 99. With 98 letters the pair ends exactly at the limit and
    // stays.
    const Case cases[] = {
        {"exactly 100", QString(100, u'a'), QString(100, u'a')},
        {"101", QString(101, u'a'), QString(100, u'a') + QChar(0x2026)},
        {"pair across the cut", QString(99, u'a') + pair + u'b', QString(99, u'a') + QChar(0x2026)},
        {"pair before the cut", QString(98, u'a') + pair + u'b', QString(98, u'a') + pair + QChar(0x2026)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contentPreview(c.text), c.expected);
    }
}

}  // namespace
}  // namespace tarnwell
