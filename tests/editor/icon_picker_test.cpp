/*
 * Opens the icon picker on a host widget, drives it with mouse clicks and reads back its tiles,
 * chips and status text. A test calls open first, which finds the picker and sets up a callback
 * that records the answer; the other helpers work through that picker. Clicking a tile or a chip
 * changes the selection, and the callback gets the list only on Done. Chips and their layout
 * change when events run, so the chip helpers process events before they look.
 */
#include "app/editor/icon_chip_widget.h"
#include "app/editor/icon_picker_dialog.h"
#include "app/editor/node_icons.h"
#include "tests/support/icon_buttons.h"

#include <QDir>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

using namespace tarnwell;

namespace {

class IconPickerTest : public ::testing::Test {
protected:
    void open(QStringList icons) {
        host = std::make_unique<QWidget>();
        host->resize(1000, 800);
        host->show();
        // Counts the calls as well as storing the list, so a test can tell no answer from an empty
        // list and notice a second answer.
        pickNodeIcons(host.get(), std::move(icons), [this](QStringList ids) {
            ++answers;
            picked = std::move(ids);
        });
        // The picker is a child of the host, so the raw pointer stays valid at most as long as the
        // host lives.
        picker = host->findChild<NodeIconPicker*>();
        ASSERT_NE(picker, nullptr);
    }

    IconTile* tile(const QString& id) {
        auto* found = picker->findChild<IconTile*>("icon_tile_" + id);
        EXPECT_NE(found, nullptr) << qPrintable(id);
        return found;
    }
    void tap(const QString& id) { QTest::mouseClick(tile(id), Qt::LeftButton); }
    QString status() { return picker->findChild<QLabel*>("icon_picker_status")->text(); }
    // Follows the order of nodeIconIds(), not the order of picking; chipIds() is the one to use
    // for that. An id without a tile can't appear here.
    QStringList selectedTiles() {
        QStringList ids;
        for (const QString& id : nodeIconIds())
            if (tile(id)->isChecked()) ids << id;
        return ids;
    }
    int disabledTiles() {
        int count = 0;
        for (const QString& id : nodeIconIds()) count += tile(id)->isEnabled() ? 0 : 1;
        return count;
    }
    QStringList chipIds() {
        QCoreApplication::processEvents();  // new chips show once the layout has run
        QStringList ids;
        // Looks at visibility relative to the picker, so hidden chips are left out whether or not
        // the window itself is on screen.
        for (auto* chip : picker->findChildren<IconChip*>())
            if (chip->isVisibleTo(picker)) ids << chip->iconId();
        return ids;
    }
    void removeChip(const QString& id) {
        QCoreApplication::processEvents();  // new chips show once the layout has run
        // Returns straight after the click, because removing an icon can change the chips that
        // this loop is walking over.
        for (auto* chip : picker->findChildren<IconChip*>())
            if (chip->iconId() == id && chip->isVisibleTo(picker))
                return QTest::mouseClick(chip->findChild<QToolButton*>("icon_chip_remove"), Qt::LeftButton);
        ADD_FAILURE() << "no chip " << qPrintable(id);
    }
    void press(const char* key) { QTest::mouseClick(picker->findChild<QAbstractButton*>(key), Qt::LeftButton); }

    std::unique_ptr<QWidget> host;
    NodeIconPicker* picker = nullptr;
    int answers = 0;
    // Stays empty until the callback runs.
    std::optional<QStringList> picked;
};

TEST_F(IconPickerTest, OpensWithTheNodesIconsAndCancelAnswersNothing) {
    open({"star", "priority_2"});
    EXPECT_EQ(emojiTexts(picker), QStringList()) << "the header draws a line icon, not an emoji";
    EXPECT_EQ(selectedTiles(), (QStringList{"star", "priority_2"}));
    EXPECT_EQ(status(), "Selected (2/5) — click to remove");
    EXPECT_EQ(chipIds(), (QStringList{"star", "priority_2"}));
    EXPECT_EQ(tile("priority_2")->toolTip(), "Priority 2");
    EXPECT_EQ(disabledTiles(), 0);

    tap("idea");
    tap("star");
    // Clicking a chosen tile takes its icon out, and a new icon goes to the end of the list.
    EXPECT_EQ(chipIds(), (QStringList{"priority_2", "idea"}));
    press("icon_picker_cancel");
    // Cancel doesn't call back at all, rather than handing over the old list, so the caller has
    // nothing to apply.
    EXPECT_EQ(answers, 0);
}

TEST_F(IconPickerTest, FiveChosenDisableTheOthersUntilOneIsRemoved) {
    open({});
    EXPECT_EQ(status(), "No icons — click below to add (max 5)");
    EXPECT_FALSE(picker->findChild<QWidget*>("icon_picker_chips")->isVisibleTo(picker));

    for (const char* id : {"warning", "checkmark", "priority_9", "flag", "coffee"}) tap(id);
    EXPECT_EQ(status(), "Selected (5/5) — click to remove");
    // There are 22 tiles. The five chosen ones stay enabled, since clicking them is a way to make
    // room again.
    EXPECT_EQ(disabledTiles(), 17);
    EXPECT_FALSE(tile("idea")->isEnabled());
    // Saves a picture only when the variable names a folder; nothing in the test depends on it.
    if (const QString folder = qEnvironmentVariable("TARNWELL_SCREENSHOT_DIR"); !folder.isEmpty()) {
        QCoreApplication::processEvents();
        picker->grab().save(QDir(folder).filePath("icon_picker.png"));
    }
    tap("idea");
    EXPECT_FALSE(tile("idea")->isChecked()) << "a dimmed tile ignores taps";

    removeChip("checkmark");
    QCoreApplication::processEvents();
    // One free place is enough to enable the whole grid again.
    EXPECT_EQ(disabledTiles(), 0);
    EXPECT_EQ(status(), "Selected (4/5) — click to remove");
    tap("idea");
    press("icon_picker_done");
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(*picked, (QStringList{"warning", "priority_9", "flag", "coffee", "idea"})) << "in the order tapped";
}

// The chips above the grid appear and wrap as icons are picked: the tiles must not move under the
// pointer, or the next click hits another icon.
TEST_F(IconPickerTest, TheGridStaysInPlaceWhilePickingAndRemoving) {
    open({});
    // Measured relative to the picker, so the position of the window on the screen doesn't matter.
    const auto tileAt = [&](const char* id) {
        QCoreApplication::processEvents();  // chips and their layout follow once events have run
        return tile(QString::fromLatin1(id))->mapTo(picker, QPoint(0, 0));
    };
    // Taken while nothing is chosen and the chips are absent, which is when a grid that moves
    // would sit elsewhere.
    const QPoint first = tileAt("idea");
    const QPoint last = tileAt("coffee");
    // The widest labels first, so that they wrap as far as they can.
    QStringList ids = nodeIconIds();
    // The number of characters stands in for the width. Labels of equal length may come in either
    // order, which doesn't affect the check.
    std::sort(ids.begin(), ids.end(), [](const QString& a, const QString& b) {
        return nodeIconLabel(a).size() > nodeIconLabel(b).size();
    });
    for (const QString& id : ids.mid(0, 5)) {
        tap(id);
        EXPECT_EQ(tileAt("idea"), first) << "after picking " << qPrintable(id);
        EXPECT_EQ(tileAt("coffee"), last) << "after picking " << qPrintable(id);
    }
    // The first icon picked has the longest label, so removing it lets the chips behind it move
    // up, and the grid must still not shift.
    removeChip(ids.first());
    EXPECT_EQ(tileAt("idea"), first);
}

TEST_F(IconPickerTest, ASelectionOverTheLimitIsShownAndCanOnlyShrink) {
    // Six icons are one more than the limit. They are kept and shown rather than cut to five, so
    // opening the picker loses nothing.
    open({"star", "flag", "idea", "help", "link", "stop"});
    EXPECT_EQ(status(), "Selected (6/5) — click to remove");
    // The 16 tiles not chosen are disabled. Removing one icon brings the count to 5, which is
    // still full, so that tile joins them and makes 17. Only at 4 can icons be added again.
    EXPECT_EQ(disabledTiles(), 16);
    tap("stop");
    EXPECT_EQ(status(), "Selected (5/5) — click to remove");
    EXPECT_EQ(disabledTiles(), 17);
    tap("star");
    EXPECT_EQ(disabledTiles(), 0);
    press("icon_picker_done");
    EXPECT_EQ(*picked, (QStringList{"flag", "idea", "help", "link"}));
}

TEST_F(IconPickerTest, DoneWithoutChangesAnswersTheSameList) {
    open({"my_own", "thumbs_up"});
    EXPECT_EQ(chipIds(), (QStringList{"my_own", "thumbs_up"})) << "an unknown id stays on the list";
    // my_own has a chip but no tile in the grid, so only thumbs_up shows as checked.
    EXPECT_EQ(selectedTiles(), QStringList{"thumbs_up"});
    press("icon_picker_done");
    // The answer comes from the list itself and not from the checked tiles; otherwise the unknown
    // id would be lost on Done.
    EXPECT_EQ(*picked, (QStringList{"my_own", "thumbs_up"}));
}

}  // namespace
