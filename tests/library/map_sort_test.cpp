// Sort orders of the map list and the stored choice.

#include "app/library/map_sort.h"
#include "app/library/map_sort_notifier.h"
#include "app/settings/settings_store.h"
#include "tests/library/library_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Checks the orders that sortedMaps produces and how MapSortNotifier loads and stores the chosen
// one. The comparator cases build their rows here, giving times in seconds and leaving lastOpened
// unset for a map that was never opened, and then compare the resulting ids. The notifier tests
// write settings first and read the effect back through a new notifier or the settings file.
DbMap mapRow(const char* id, const char* title, qint64 modified, std::optional<qint64> opened = std::nullopt) {
    DbMap map;
    map.id = QString::fromLatin1(id);
    map.title = QString::fromUtf8(title);
    map.modifiedAt = Timestamp::fromSecondsSinceEpoch(modified);
    if (opened) map.lastOpened = Timestamp::fromSecondsSinceEpoch(*opened);
    return map;
}

QStringList idsSortedBy(MapSort sort, const QList<DbMap>& maps) {
    QStringList ids;
    for (const DbMap& map : sortedMaps(maps, sort)) ids << map.id;
    return ids;
}

TEST(MapSortTest, LabelsAndStoredNames) {
    EXPECT_EQ(mapSortLabel(MapSort::nameAsc), QStringLiteral("Name A\u2013Z"));
    EXPECT_EQ(mapSortLabel(MapSort::nameDesc), QStringLiteral("Name Z\u2013A"));
    EXPECT_EQ(mapSortLabel(MapSort::lastOpened), QStringLiteral("Last opened"));
    EXPECT_EQ(mapSortLabel(MapSort::lastChanged), QStringLiteral("Last changed"));
    // The stored form is the enumerator's name, not its label, so renaming an enumerator would
    // orphan choices already saved.
    EXPECT_EQ(name(MapSort::lastChanged), QStringLiteral("lastChanged"));
    EXPECT_EQ(fromName<MapSort>(QStringView(u"nameDesc")), MapSort::nameDesc);
}

struct SortCase {
    const char* what;
    MapSort sort;
    QList<DbMap> maps;
    QStringList expected;
};

TEST(MapSortTest, Comparators) {
    // In the first case "changed" was modified 60 seconds ago and "opened" was last opened 86,400
    // seconds ago, yet "opened" leads because having been opened at all outranks recency of
    // change.
    const qint64 now = 1'700'000'000;
    // The last case shows that the tie-break flips as well: ascending gives newer, older, z, so
    // descending gives z, older, newer.
    const QList<SortCase> cases{
        {"an opened map before a newer never-opened one", MapSort::lastOpened,
         {mapRow("changed", "x", now - 60), mapRow("opened", "y", now - 90'000, now - 86'400)},
         {"opened", "changed"}},
        {"later opening first, equal openings by later change", MapSort::lastOpened,
         {mapRow("a", "a", 1, 100), mapRow("b", "b", 2, 200), mapRow("c", "c", 5, 100)},
         {"b", "c", "a"}},
        {"never-opened maps by later change", MapSort::lastOpened,
         {mapRow("old", "a", 1), mapRow("new", "b", 2)},
         {"new", "old"}},
        {"later change first, opening ignored", MapSort::lastChanged,
         {mapRow("old", "a", 1, 999), mapRow("new", "b", 2)},
         {"new", "old"}},
        {"names ignore case", MapSort::nameAsc,
         {mapRow("b", "banana", 1), mapRow("A", "Apple", 1), mapRow("c", "cherry", 1)},
         {"A", "b", "c"}},
        {"case-only differences: newer first", MapSort::nameAsc,
         {mapRow("older", "alpha", 1), mapRow("newer", "Alpha", 2)},
         {"newer", "older"}},
        {"descending is the exact reverse", MapSort::nameDesc,
         {mapRow("older", "alpha", 1), mapRow("newer", "Alpha", 2), mapRow("z", "Zulu", 0)},
         {"z", "older", "newer"}},
    };
    for (const SortCase& c : cases) EXPECT_EQ(idsSortedBy(c.sort, c.maps), c.expected) << c.what;
}

// GoogleTest builds a new fixture for each test, so settings and key state start afresh in both.
class MapSortNotifierTest : public ::testing::Test {
protected:
    test::UnlockedDataDirectory directory_;
};

TEST_F(MapSortNotifierTest, LoadTakesOnlyANamedSort) {
    runTask(writeSettings(SettingsMap{{kLibraryMapSortKey, "nameDesc"}}));
    MapSortNotifier stored;
    runTask(stored.load());
    EXPECT_EQ(stored.state(), MapSort::nameDesc);

    runTask(writeSettings(SettingsMap{{kLibraryMapSortKey, "byColour"}}));
    // A second notifier is needed, since the first already holds nameDesc and would hide the
    // fallback to lastOpened.
    MapSortNotifier unknown;
    runTask(unknown.load());
    EXPECT_EQ(unknown.state(), MapSort::lastOpened);
}

TEST_F(MapSortNotifierTest, SetStoresTheNameAndSurvivesAFailedWrite) {
    // An unrelated key is stored first so that a write replacing the whole settings map would show
    // up.
    runTask(writeSettings(SettingsMap{{"theme_mode", "dark"}}));
    MapSortNotifier notifier;
    runTask(notifier.set(MapSort::nameAsc));
    const SettingsMap stored = runTask(readSettingsFile());
    EXPECT_EQ(stored.value(kLibraryMapSortKey, ""), "nameAsc");
    EXPECT_EQ(stored.value("theme_mode", ""), "dark") << "the rest of the map is kept";

    // Without the master key the write fails. The new order must still be held in memory, and
    // set() must not let the failure out, as an escaped exception would fail the test.
    clearSessionMasterKey();
    runTask(notifier.set(MapSort::lastChanged));
    EXPECT_EQ(notifier.state(), MapSort::lastChanged) << "the choice holds although the store is locked";
}

}  // namespace
}  // namespace tarnwell
