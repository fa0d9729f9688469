// Listing, opening, touching and deleting maps; saved views; provider credentials.

#include "app/db/database_providers.h"
#include "app/db/db_errors.h"
#include "app/db/map_rows.h"
#include "tests/db/map_fixture.h"
#include "tests/support/run_task.h"

#include <QTimer>

#include <optional>

namespace tarnwell {
namespace {

using test::runTask;

// GoogleTest builds a new fixture for each test, so every test below starts with its own
// directory, clock and database.
class MapLibrary : public test::MapFixture {};

// addMap leaves last_opened out, so "never" has no opening time, while the others sort newest
// first: 20, then 10.
TEST_F(MapLibrary, NeverOpenedMapsComeLast) {
    for (const char* id : {"never", "old", "new"}) addMap(id);
    run("UPDATE maps SET last_opened = 10 WHERE id = 'old'");
    run("UPDATE maps SET last_opened = 20 WHERE id = 'new'");
    QStringList order;
    for (const DbMap& map : runTask(database_->listMapsByLastOpened()).rows) order << map.id;
    EXPECT_EQ(order, (QStringList{"new", "old", "never"}));
}

// Pages by id: each starts after the last id of the one before, and a row that cannot be read
// still counts as a row of its page.
TEST_F(MapLibrary, MapsAreReadAPageAtATimeInIdOrder) {
    for (const char* id : {"d", "b", "e", "a", "c"}) addMap(id);
    // 1e300 does not fit a 64-bit integer, so SQLite keeps it as a floating-point value and the
    // row for "c" cannot be mapped.
    run("UPDATE maps SET modified_at = 1e300 WHERE id = 'c'");
    // After "b" with limit 2 the page is "c" and "d": "c" goes to the unreadable list and "d" to
    // the rows. If "c" did not use up a place, "e" would be read here too. The next page starts
    // after "d", and the one after "e" is empty.
    const struct {
        const char* after;
        int limit;
        QStringList read;
        QStringList unreadable;
    } cases[] = {
        {"", 2, {"a", "b"}, {}},
        {"b", 2, {"d"}, {"c"}},
        {"d", 2, {"e"}, {}},
        {"e", 2, {}, {}},
        {"", 10, {"a", "b", "d", "e"}, {"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.after) + " " + std::to_string(c.limit));
        const ReadableRows<DbMap> page = runTask(database_->listMapsAfter(QString::fromLatin1(c.after), c.limit));
        QStringList read;
        for (const DbMap& map : page.rows) read << map.id;
        QStringList unreadable;
        // An unreadable row without an id becomes an empty string here, which then fails the
        // comparison.
        for (const UnreadableRow& row : page.unreadable) unreadable << row.text(QStringLiteral("id")).value_or(QString());
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(unreadable, c.unreadable);
    }
}

// A value no typed row can hold (from another build, a damaged disk) hides only its own map.
TEST_F(MapLibrary, AMapsRowThatCannotBeReadIsSetAsideWithItsIdAndTitle) {
    // 1e19 is above the largest 64-bit integer, about 9.22e18, so like the 1e300 values it is
    // stored as floating point. The last_opened value does fit an integer and fails only as a
    // time.
    const struct {
        const char* column;
        const char* stored;
    } cases[] = {
        {"modified_at", "1e300"},
        {"created_at", "-1e300"},
        {"last_opened", "9223372036854775807"},  // a whole number of seconds beyond any time
        {"rev_counter_next", "1e19"},
    };
    for (const auto& c : cases) {
        // The ids are used again in each case, so the rows of the previous case must go first.
        run("DELETE FROM maps");
        for (const char* id : {"a", "bad", "c"}) addMap(id);
        run("UPDATE maps SET title = 'Broken plans' WHERE id = 'bad'");
        run(QStringLiteral("UPDATE maps SET %1 = %2 WHERE id = 'bad'")
                .arg(QLatin1String(c.column), QLatin1String(c.stored)));

        const ReadableRows<DbMap> listed = runTask(database_->listMapsByLastOpened());
        QStringList readable;
        for (const DbMap& map : listed.rows) readable << map.id;
        // Neither "a" nor "c" was ever opened, so their order in the listing is not what this test
        // checks.
        readable.sort();
        EXPECT_EQ(readable, (QStringList{"a", "c"})) << c.column;
        // An ASSERT, because the lines below index the first unreadable row and must not run on an
        // empty list.
        ASSERT_EQ(listed.unreadable.size(), 1) << c.column;
        EXPECT_EQ(listed.unreadable[0].text("id"), QStringLiteral("bad")) << c.column;
        EXPECT_EQ(listed.unreadable[0].text("title"), QStringLiteral("Broken plans")) << c.column;
        // The listing keeps the mapping error with the row instead of throwing it, so it has to be
        // rethrown to check its type.
        EXPECT_THROW(std::rethrow_exception(listed.unreadable[0].error), RowMappingException) << c.column;
        EXPECT_THROW(runTask(database_->mapById("bad")), RowMappingException) << "a strict read still fails";
    }
}

TEST_F(MapLibrary, MarkOpenedTouchesOnlyItsColumn) {
    addMap("m");
    // Gives the row a known revision state, so that a stamped write would show as a change from 5.
    run("UPDATE maps SET rev_counter_next = 5, rev_counter = 4 WHERE id = 'm'");
    // Times are stored in whole seconds: 1'750'000'000'500 ms becomes 1'750'000'000 s, with the
    // half second dropped.
    clock_->setMilliseconds(1'750'000'000'500);
    runTask(database_->markMapOpened("m"));
    const DbMap map = *runTask(database_->mapById("m"));
    EXPECT_EQ(map.lastOpened, Timestamp::fromSecondsSinceEpoch(1'750'000'000));
    EXPECT_EQ(map.modifiedAt, Timestamp::fromSecondsSinceEpoch(0));
    // Still 5, so opening a map takes no revision number.
    EXPECT_EQ(map.revCounterNext, 5);
    runTask(database_->markMapModified("m"));
    EXPECT_EQ(runTask(database_->mapById("m"))->modifiedAt, Timestamp::fromSecondsSinceEpoch(1'750'000'000));
    // An unknown id is no error, and the update must not create a row for it.
    runTask(database_->markMapOpened("nothing"));
    EXPECT_FALSE(runTask(database_->mapById("nothing")));
}

TEST_F(MapLibrary, SavingSettingsReplacesThemWithAStampAndANewModifiedTime) {
    addMap("m");
    clock_->setMilliseconds(1'750'000'000'500);
    MapSettings settings;
    settings.showNoteIcons = false;
    // Both the flag and the edge colours are set, to show that the whole settings object makes the
    // trip through the JSON column.
    runTask(database_->saveMapSettings("m", settings.withEdgeColors({"#D32F2F", "#1976D2"})));
    const DbMap map = *runTask(database_->mapById("m"));
    EXPECT_EQ(map.modifiedAt, Timestamp::fromSecondsSinceEpoch(1'750'000'000));
    const MapSettings stored = settingsFromColumn(map.propertiesJson);
    EXPECT_EQ(stored.edgeColorConfiguration, (QStringList{"#D32F2F", "#1976D2"}));
    EXPECT_FALSE(stored.showNoteIcons);
    // addMap writes no stamp, so the first stamped write to this row gets counter 1.
    EXPECT_EQ(map.revCounter, 1);
    EXPECT_EQ(map.title, QStringLiteral("Map"));
}

TEST_F(MapLibrary, RenameSetsTitleAndModifiedTimeAsAStampedWrite) {
    addMap("m");
    addMap("other");
    clock_->setMilliseconds(1'750'000'000'000);
    runTask(database_->renameMap("m", "Renamed"));
    const DbMap map = *runTask(database_->mapById("m"));
    EXPECT_EQ(map.title, QString("Renamed"));
    EXPECT_EQ(map.modifiedAt, Timestamp::fromSecondsSinceEpoch(1'750'000'000));
    EXPECT_EQ(map.revCounter, 1) << "the row carries its revision stamp";
    // The stamp also fills in the origin, which for this map is its own id.
    EXPECT_EQ(map.originId, QString("m"));
    const DbMap other = *runTask(database_->mapById("other"));
    EXPECT_EQ(other.modifiedAt, Timestamp::fromSecondsSinceEpoch(0));
    // The other map has no counter at all, so neither the rename nor its stamp reached beyond the
    // one row.
    EXPECT_FALSE(other.revCounter);
}

TEST_F(MapLibrary, DeletingAMapRemovesAllItsRowsWithoutTombstones) {
    addMap("m", /*shared=*/true);
    addMap("other");
    // Each map gets one row in every table checked below, so a count of 1 afterwards means that
    // exactly one map's row went. The deletions row is seeded too, because a map's earlier
    // tombstones must go with it.
    for (const char* map : {"m", "other"}) {
        const QString id = map;
        addSheet("s-" + id, id);
        addNode("n-" + id, id, {}, "s-" + id);
        run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES (?, ?, 'x', 'a', 'b')", {"e-" + id, id});
        run("INSERT INTO deletions (id, map_id, table_name, origin_id, rev_author, rev_counter, deleted_at) "
            "VALUES (?, ?, 'nodes', 'o', 'p', 1, 0)",
            {"d-" + id, id});
        run("INSERT INTO map_view_states (map_id, sheet_id, scale, centre_dx, centre_dy, saved_at) "
            "VALUES (?, 's', 1, 0, 0, 0)",
            {id});
        run("INSERT INTO analysis_runs (id, map_id, root_path, perspective, model_id, max_level, state, "
            "started_at_ms, updated_at_ms) VALUES (?, ?, '/', 'p', 'm', 1, 'done', 0, 0)",
            {"run-" + id, id});
        // This insert names no map: events belong to one only through run_id, so the delete has to
        // find them by way of analysis_runs.
        run("INSERT INTO analysis_run_events (run_id, kind, payload_json, at_ms) VALUES (?, 'k', '{}', 0)",
            {"run-" + id});
    }
    runTask(database_->deleteMapAndRows("m"));
    for (const char* table : {"maps", "sheets", "nodes", "edges", "deletions", "map_view_states", "analysis_runs",
                              "analysis_run_events"})
        EXPECT_EQ(count(table), 1) << table << ": only the other map's row";
    // The count above has shown that one row is left, and this shows that it is the other map's
    // seeded row and not a new tombstone for "m".
    EXPECT_EQ(scalar("SELECT map_id FROM deletions"), SqlValue(QString("other"))) << "no tombstone was added";
    runTask(database_->deleteMapAndRows("nothing"));
}

// A large map is deleted a range of rows at a time with the event loop turning between ranges; the
// other map's rows inside those ranges stay, and work asked for meanwhile sees the map whole or gone.
TEST_F(MapLibrary, ALargeMapIsDeletedBetweenTurnsOfTheEventLoop) {
    addMap("big");
    addMap("other");
    // Makes 12000 nodes, n from 0 to 11999. Every third one belongs to "other", which gives it
    // 4000 and "big" 8000. Mixing them puts rows of both maps into any longer run of consecutive
    // rows, so a delete that went by range alone would take the wrong ones.
    run("WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 11999) "
        "INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at) "
        "SELECT 'n' || n, CASE WHEN n % 3 = 0 THEN 'other' ELSE 'big' END, 's', 't', 0, 0 FROM i");
    // Asked at the first turn of the event loop, which comes inside the delete.
    std::optional<QCoro::Task<QList<SqlRow>>> meanwhile;
    // A zero timer fires once the event loop turns, so the read is asked for while the delete is
    // still in progress. The task is kept in an optional outside the lambda, both to outlive the
    // callback and to show whether it ran at all.
    QTimer::singleShot(0, [&] {
        meanwhile.emplace(database_->selectRows(QStringLiteral("SELECT count(*) AS n FROM nodes WHERE map_id = 'big'")));
    });
    runTask(database_->deleteMapAndRows("big"));
    ASSERT_TRUE(meanwhile.has_value()) << "the event loop did not turn during the delete";
    // The count must be 0. A number between 0 and 8000 would mean that the read ran between two
    // ranges and saw half a map.
    EXPECT_EQ(runTask(std::move(*meanwhile)).first().value(QStringLiteral("n")), SqlValue(qint64(0)))
        << "a read asked for during the delete ran before it ended";
    EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE map_id = 'big'"), SqlValue(qint64(0)));
    EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE map_id = 'other'"), SqlValue(qint64(4000)));
    EXPECT_EQ(count("maps"), 1);
}

// 1'000'300 ms and 1'000'800 ms both fall in second 1000, so by clock alone A and B would tie. B
// is saved as 1001 instead, one past the newest time already there, which lets lastViewedSheetId
// tell them apart.
TEST_F(MapLibrary, TheSheetSavedLastIsNewestWithinOneSecond) {
    addMap("m");
    clock_->setMilliseconds(1'000'300);
    runTask(database_->saveViewState("m", "A", 1, 2, 1.5));
    clock_->setMilliseconds(1'000'800);
    runTask(database_->saveViewState("m", "B", 3, 4, 2.0));
    EXPECT_EQ(runTask(database_->viewStateFor("m", "B"))->savedAt, Timestamp::fromSecondsSinceEpoch(1001));
    EXPECT_EQ(runTask(database_->lastViewedSheetId("m")), QString("B"));
    // B already holds the newest time, so saving it again keeps 1001 and changes only the position
    // and scale. Otherwise repeated saves would push the time ever further ahead of the clock.
    runTask(database_->saveViewState("m", "B", 5, 6, 1.0));
    const DbMapViewState b = *runTask(database_->viewStateFor("m", "B"));
    EXPECT_EQ(b.savedAt, Timestamp::fromSecondsSinceEpoch(1001)) << "the newest sheet again: unchanged";
    EXPECT_EQ(b.centreDx, 5);
    clock_->setMilliseconds(500'000);  // the clock went back
    // The clock now says second 500, but A still has to become the newest, so it gets B's 1001
    // plus one.
    runTask(database_->saveViewState("m", "A", 0, 0, 1));
    EXPECT_EQ(runTask(database_->viewStateFor("m", "A"))->savedAt, Timestamp::fromSecondsSinceEpoch(1002));
    EXPECT_FALSE(runTask(database_->lastViewedSheetId("none")));
    EXPECT_FALSE(runTask(database_->viewStateFor("m", "C")));
}

TEST_F(MapLibrary, ProviderCredentials) {
    ProviderCredentialStore store(database_);
    EXPECT_FALSE(runTask(store.read("openai", "apiKey")));
    runTask(store.write("openai", "apiKey", "first"));
    clock_->setMilliseconds(1'800'000'000'000);
    // A second write to the same provider and key replaces the value and moves updated_at to the
    // new clock time, 1'800'000'000 s. A plain insert would leave two rows or fail.
    runTask(store.write("openai", "apiKey", "second"));
    runTask(store.write("openai", "workspaceId", "w"));
    // The same key name under another provider is a separate entry, so readAll for "openai" must
    // not return it.
    runTask(store.write("anthropic", "apiKey", "other"));
    EXPECT_EQ(runTask(store.read("openai", "apiKey")), QString("second"));
    EXPECT_EQ(scalar("SELECT updated_at FROM provider_credentials WHERE provider_id = 'openai' AND "
                     "credential_key = 'apiKey'"),
              SqlValue(qint64(1'800'000'000)));
    EXPECT_EQ(runTask(store.readAll("openai")),
              (QMap<QString, QString>{{"apiKey", "second"}, {"workspaceId", "w"}}));
    runTask(store.remove("openai", "apiKey"));
    EXPECT_FALSE(runTask(store.read("openai", "apiKey")));
    // Only the one key was removed: the workspaceId of "openai" and the apiKey of "anthropic"
    // remain.
    EXPECT_EQ(count("provider_credentials"), 2);
}

}  // namespace
}  // namespace tarnwell
