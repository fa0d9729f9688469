/*
 * Checks what an icon id turns into: a glyph, a label, a short caption and painted pixels; and
 * that the chip widget shows that label and reports a click on its remove button. Painting is
 * judged by comparing whole images, so an id the painter does not know shows up as a picture equal
 * to the plain fallback circle.
 */
#include "app/editor/icon_chip_widget.h"
#include "app/editor/node_icons.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

QImage iconImage(const QString& id) {
    QImage image(36, 36, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    paintNodeIcon(painter, id, QRectF(0, 0, 36, 36), Qt::black);
    return image;
}

// Ids match by exact case, so "Checkmark" misses the known "checkmark" and gets the fallback
// circle. A fallback label turns underscores into spaces and raises the first letter, and its
// caption is the label's first word: "my_icon" gives "My icon" and "My". A first character that is
// no letter stays as it is.
TEST(NodeIcons, LabelsAndGlyphs) {
    struct Case {
        QString id;
        NodeIconGlyph glyph;
        QString label;
        QString caption;
    };
    const QList<Case> cases{
        {"checkmark", NodeIconGlyph::checkCircle, "Completed", "Completed"},
        {"Checkmark", NodeIconGlyph::circleOutline, "Checkmark", "Checkmark"},
        {"thumbs_up", NodeIconGlyph::thumbUp, "Agree", "Agree"},
        {"stop", NodeIconGlyph::blockedCircle, "Blocked", "Blocked"},
        {"priority_3", NodeIconGlyph::circleOutline, "Priority 3", "P3"},
        {"priority_12", NodeIconGlyph::circleOutline, "Priority 12", "P12"},
        {"unknown_thing", NodeIconGlyph::circleOutline, "Unknown thing", "Unknown"},
        {"my_icon", NodeIconGlyph::circleOutline, "My icon", "My"},
        {"-odd_one", NodeIconGlyph::circleOutline, "-odd one", "-odd"},
        {"", NodeIconGlyph::circleOutline, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nodeIconGlyph(c.id), c.glyph) << qPrintable(c.id);
        EXPECT_EQ(nodeIconLabel(c.id), c.label) << qPrintable(c.id);
        EXPECT_EQ(nodeIconCaption(c.id), c.caption) << qPrintable(c.id);
    }
}

TEST(NodeIcons, PickerOrderEndsWithTheNinePriorities) {
    const QStringList& ids = nodeIconIds();
    // Thirteen named icons at 0 to 12 and nine priorities at 13 to 21 make 22. The size is
    // asserted first because the indexes below rely on it.
    ASSERT_EQ(ids.size(), 22);
    EXPECT_EQ(ids.first(), "checkmark");
    EXPECT_EQ(ids[12], "stop");
    EXPECT_EQ(ids[13], "priority_1");
    EXPECT_EQ(ids.last(), "priority_9");
}

TEST(NodeIcons, PriorityIconsShowTheirNumberInTheCircle) {
    const QImage empty = iconImage(QStringLiteral("unknown"));
    const QImage one = iconImage(QStringLiteral("priority_1"));
    const QImage twelve = iconImage(QStringLiteral("priority_12"));
    EXPECT_NE(one, empty);
    // Painting only the first digit of 12 would make these two pictures equal.
    EXPECT_NE(twelve, one);
    EXPECT_EQ(iconImage(QString()), empty);
    EXPECT_EQ(iconImage(QStringLiteral("Checkmark")), empty);
    EXPECT_NE(iconImage(QStringLiteral("checkmark")), empty);
}

TEST(IconChip, ShowsTheLabelAndAsksToBeRemoved) {
    IconChip chip(QStringLiteral("idea"));
    const auto* label = chip.findChild<QLabel*>(QStringLiteral("icon_chip_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Idea"));
    // The spy has to be connected before the click, as it records only signals sent after that.
    QSignalSpy removed(&chip, &IconChip::removeRequested);
    auto* remove = chip.findChild<QToolButton*>(QStringLiteral("icon_chip_remove"));
    ASSERT_NE(remove, nullptr);
    remove->click();
    EXPECT_EQ(removed.count(), 1);
}

}  // namespace
}  // namespace tarnwell
