// Selection rules of the library list and the tap rule.

#include "app/library/map_selection.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Checks the library list's selection functions on a fixed list of six ids, and the tap rule as a
// table. Each selection function takes a MapSelection and hands back a new one, so a result can be
// fed into the next call. A default-constructed state is not in selection mode, while a state
// holding an empty set is.
const QStringList kListed{"m1", "m2", "m3", "m4", "m5", "m6"};

// Takes a set, not an optional, so the state it builds is in selection mode even when the set is
// empty.
MapSelection selecting(QSet<QString> ids, std::optional<QString> anchor) { return {std::move(ids), std::move(anchor)}; }

TEST(MapSelectionTest, RangeFromFifthToSecondAddsBetweenAndMovesTheAnchor) {
    // The anchor m5 sits at index 4 and the click on m2 at index 1, so the range runs backwards
    // and still includes both ends.
    MapSelection start = selecting({"m3", "m5"}, QString("m5"));
    const MapSelection next = selectMapRange(kListed, start, "m2");
    EXPECT_EQ(*next.selected, (QSet<QString>{"m2", "m3", "m4", "m5"}));
    EXPECT_EQ(next.anchor, QString("m2"));
}

TEST(MapSelectionTest, RangeWithoutAUsableAnchorTogglesOnlyTheClickedMap) {
    const MapSelection noAnchor = selectMapRange(kListed, selecting({}, std::nullopt), "m4");
    EXPECT_EQ(*noAnchor.selected, (QSet<QString>{"m4"}));
    EXPECT_EQ(noAnchor.anchor, QString("m4"));

    // The anchor is set but no longer in kListed, so the click acts as a plain toggle.
    const MapSelection goneAnchor = selectMapRange(kListed, selecting({"m2"}, QString("deleted")), "m2");
    EXPECT_EQ(*goneAnchor.selected, QSet<QString>{}) << "m2 was selected: the toggle removes it";

    EXPECT_FALSE(selectMapRange(kListed, {}, "m2").active()) << "outside selection mode nothing happens";
}

TEST(MapSelectionTest, ToggleEnterAndClear) {
    EXPECT_FALSE(toggleMapSelection({}, "m1").active());
    const MapSelection entered = enterMapSelection({}, QString("m3"));
    EXPECT_EQ(*entered.selected, QSet<QString>{"m3"});
    EXPECT_EQ(entered.anchor, QString("m3"));
    // Entering again without a map drops the earlier selection and anchor instead of keeping m3.
    const MapSelection empty = enterMapSelection(entered, std::nullopt);
    EXPECT_TRUE(empty.active());
    EXPECT_TRUE(empty.selected->isEmpty());
    EXPECT_FALSE(empty.anchor);
    // Removing the last map leaves an empty set, and the anchor stays on m3 although m3 is no
    // longer selected.
    const MapSelection off = toggleMapSelection(entered, "m3");
    EXPECT_TRUE(off.selected->isEmpty());
    EXPECT_EQ(off.anchor, QString("m3"));
    EXPECT_FALSE(clearMapSelection(entered).active());
}

TEST(MapSelectionTest, SelectAllThenDeselectAllKeepsSelectionMode) {
    const MapSelection all = selectAllMaps(kListed, selecting({"m1"}, QString("m1")));
    EXPECT_TRUE(allMapsSelected(kListed, all));
    const MapSelection none = deselectAllMaps(all);
    EXPECT_TRUE(none.active());
    EXPECT_EQ(none.selected->size(), 0);
    EXPECT_FALSE(allMapsSelected(kListed, none));
    // With no maps, "all are selected" would hold trivially, so the empty list has to be ruled out
    // separately.
    EXPECT_FALSE(allMapsSelected({}, selecting({}, std::nullopt))) << "an empty list offers Select all";
}

TEST(MapSelectionTest, TapRule) {
    struct Case {
        bool desktop;
        bool selecting;
        Qt::KeyboardModifiers modifiers;
        TileTapAction expected;
    };
    // Shift wins over Control and Meta inside selection mode, Alt changes nothing, and off the
    // desktop the modifiers are ignored.
    const Case cases[] = {
        {true, false, Qt::NoModifier, TileTapAction::open},
        {true, true, Qt::NoModifier, TileTapAction::toggle},
        {true, false, Qt::ShiftModifier, TileTapAction::enterSelection},
        {true, false, Qt::ControlModifier, TileTapAction::enterSelection},
        {true, true, Qt::ShiftModifier, TileTapAction::selectRange},
        {true, true, Qt::ControlModifier, TileTapAction::toggle},
        {true, true, Qt::MetaModifier, TileTapAction::toggle},
        {true, true, Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier, TileTapAction::selectRange},
        {true, true, Qt::AltModifier, TileTapAction::toggle},
        {false, false, Qt::ShiftModifier, TileTapAction::open},
        {false, true, Qt::ShiftModifier, TileTapAction::toggle},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tileTapAction(c.desktop, c.selecting, c.modifiers), c.expected)
            << c.desktop << c.selecting << int(c.modifiers);
}

}  // namespace
}  // namespace tarnwell
