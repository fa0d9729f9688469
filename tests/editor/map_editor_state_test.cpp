/*
 * Checks three small pieces of editor state as plain values, with no database or widget: what the
 * page shows, which sheet tab a loaded list of sheets selects, and how the branch colours are
 * switched. The sheet test is one running sequence on a single object, so each expectation depends
 * on the calls before it.
 */
#include "app/editor/map_editor_state.h"

#include <gtest/gtest.h>

using namespace tarnwell;

namespace {

QList<MapSheet> sheetsNamed(const QStringList& ids) {
    QList<MapSheet> sheets;
    for (const QString& id : ids) sheets.append(MapSheet{.id = id});
    return sheets;
}

TEST(EditorPageContent, WaitsForTheLookUpThenShowsTheLoadOutcome) {
    EXPECT_EQ(editorPageContent(false, true, false, 2), EditorPageContent::waiting);
    EXPECT_EQ(editorPageContent(false, false, true, 0), EditorPageContent::waiting);
    EXPECT_EQ(editorPageContent(true, false, false, 0), EditorPageContent::waiting);
    EXPECT_EQ(editorPageContent(true, false, true, 0), EditorPageContent::failed);
    EXPECT_EQ(editorPageContent(true, true, false, 0), EditorPageContent::noSheets);
    EXPECT_EQ(editorPageContent(true, true, false, 1), EditorPageContent::editor);
}

TEST(SheetChoice, TheLastViewedSheetCountsOnceAndAPendingSheetWaitsForTheMap) {
    SheetChoice choice;
    // The stored id picks a tab once: "b" gives index 1, but after select(0) the same list gives
    // 0.
    choice.setLastViewedSheetId(QStringLiteral("b"));
    EXPECT_EQ(choice.apply(sheetsNamed({QStringLiteral("a"), QStringLiteral("b")})), 1);
    choice.select(0);
    EXPECT_EQ(choice.apply(sheetsNamed({QStringLiteral("a"), QStringLiteral("b")})), 0) << "later loads keep the tab";

    choice.setPendingSheetId(QStringLiteral("c"));
    // With "c" absent from the list the tab stays at 0 and the id is kept; the first list that
    // holds "c" gives 2 and clears it.
    EXPECT_EQ(choice.apply(sheetsNamed({QStringLiteral("a"), QStringLiteral("b")})), 0);
    EXPECT_EQ(choice.pendingSheetId(), QStringLiteral("c"));
    EXPECT_EQ(choice.apply(sheetsNamed({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})), 2);
    EXPECT_EQ(choice.pendingSheetId(), std::nullopt);

    // Sheets deleted under the selected index: the last one shows.
    EXPECT_EQ(choice.apply(sheetsNamed({QStringLiteral("a")})), 0);
    EXPECT_EQ(choice.apply(sheetsNamed({})), 0);
}

TEST(BranchPalette, TogglesTheStoredState) {
    EXPECT_EQ(branchPalette().size(), 12);
    EXPECT_EQ(toggledBranchPalette(MapSettings{}), branchPalette());
    // Stored colours that differ from the palette still count as on, so toggling gives an empty
    // list.
    EXPECT_TRUE(toggledBranchPalette(MapSettings{}.withEdgeColors({QStringLiteral("#000000")})).isEmpty());
    const MapSettings settings{.autoCompactLayout = true};
    const MapSettings coloured = settings.withEdgeColors(branchPalette());
    EXPECT_TRUE(coloured.autoCompactLayout) << "the other settings stay";
}

}  // namespace
