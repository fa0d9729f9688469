/*
 * Drives the node style panel and its colour picker with mouse and key events, then checks what
 * they show and which style comes back. A test fills a NodeStyle, hands it to open(), works the
 * controls by object name and reads `answers` and `applied`, which the callback given to
 * showNodeStylePanel fills. Both keep their values from one open() to the next, so tests that loop
 * over cases reset what they check. The picker's answer changes only the colour row it was opened
 * from; the callback runs on the panel's own Apply.
 */
#include "app/editor/color_picker_dialog.h"
#include "app/editor/node_style_controls_widget.h"
#include "app/editor/node_style_panel.h"
#include "app/model/stored_json.h"
#include "app/ui/app_dialog.h"
#include "app/ui/bottom_sheet_widget.h"

#include <QPushButton>
#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace tarnwell;

namespace {

// Styles are compared as stored text, so one check covers each field toJsonText writes and a
// failure prints both styles.
QString jsonOf(const NodeStyle& style) { return QString::fromStdString(toJsonText(style)); }

class NodeStylePanelTest : public ::testing::Test {
public:
    // Replacing `host` deletes the window of an earlier call with everything parented to it, so
    // findChild can meet only the new panel. `panel` is a plain pointer into that window and must
    // not be used once the panel has closed. A failing ASSERT leaves this function only; the
    // calling test runs on.
    void open(NodeStyle style, QSize window = {1000, 800}) {
        host = std::make_unique<QWidget>();
        // The size has to be set before the panel is shown, as the width picks its frame: a dialog
        // at 600, a bottom sheet at 599.
        host->resize(window);
        host->show();
        showNodeStylePanel(host.get(), std::move(style), [this](NodeStyle edited) {
            ++answers;
            applied = std::move(edited);
        });
        panel = host->findChild<NodeStylePanel*>();
        ASSERT_NE(panel, nullptr);
    }

    // Searches all descendants of `in`. A miss fails the test with the key that was sought but
    // still returns null, so a caller that needs the widget checks the pointer, as click() does.
    template <typename W = QAbstractButton>
    static W* find(QWidget* in, const QString& key) {
        auto* found = in->findChild<W*>(key);
        EXPECT_NE(found, nullptr) << qPrintable(key);
        return found;
    }

    static void click(QWidget* in, const QString& key) {
        auto* button = find(in, key);
        ASSERT_NE(button, nullptr);
        // A disabled button ignores the click, so without this check a tap that does nothing would
        // surface later as a puzzling wrong value.
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << qPrintable(key);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Picks the entry by arrow keys, as a user without a mouse would.
    static void choose(QComboBox* combo, const QString& text) {
        // findText gives -1 for an absent entry, and the loop below would then press Up on the
        // first entry for ever.
        const int target = combo->findText(text);
        ASSERT_GE(target, 0) << qPrintable(text);
        combo->setFocus();
        // Each press moves one entry towards the target. Key presses emit activated() as a user's
        // choice does, which setCurrentIndex() would not.
        while (combo->currentIndex() != target)
            QTest::keyClick(combo, combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
    }

    // Names inside a row, such as color_row_text, are the same in each row, so the helpers below
    // first find the row by its label and search within it.
    ColorSettingRow* row(const QString& label) { return find<ColorSettingRow>(panel, "style_color_row_" + label); }
    QString rowText(const QString& label) { return find<QLabel>(row(label), "color_row_text")->text(); }
    // Empty for an unset colour and also for stored text the panel cannot read as a colour, such
    // as one with a leading blank.
    std::optional<QColor> swatchFill(const QString& label) {
        return find<ColorSwatch>(row(label), "color_row_swatch")->fill();
    }
    bool resetShown(const QString& label) { return find<QWidget>(row(label), "color_row_reset")->isVisible(); }

    // The click returns while the picker is still open. The picker is a descendant of the row,
    // which is why it is looked for there.
    AppDialog* openPicker(const QString& label) {
        QTest::mouseClick(find(row(label), "color_row_swatch"), Qt::LeftButton);
        auto* picker = row(label)->findChild<AppDialog*>("color_picker_dialog");
        EXPECT_NE(picker, nullptr);
        return picker;
    }

    // A list rather than one name, so that two ticked swatches fail a comparison. The prefix keeps
    // out the dialog's other buttons, such as color_picker_apply.
    QStringList checkedSwatches(QWidget* picker) {
        QStringList checked;
        for (auto* swatch : picker->findChildren<QAbstractButton*>())
            if (swatch->objectName().startsWith("color_swatch_") && swatch->isChecked()) checked << swatch->objectName();
        return checked;
    }

    // Empty when the stored shape has no chip, as with callout.
    QStringList checkedShapes() {
        QStringList checked;
        for (auto* chip : panel->findChildren<QAbstractButton*>())
            if (chip->objectName().startsWith("style_shape_") && chip->isChecked()) checked << chip->objectName();
        return checked;
    }

    // Closes the panel too, so its widgets have to be read before this call.
    void apply() { click(panel, "style_panel_apply"); }

    // Saved when TARNWELL_SCREENSHOT_DIR names a folder.
    static void screenshot(QWidget* widget, const QString& name) {
        const QString folder = qEnvironmentVariable("TARNWELL_SCREENSHOT_DIR");
        if (folder.isEmpty()) return;
        // Lets pending layout and paint work finish before the widget is grabbed.
        QCoreApplication::processEvents();
        widget->grab().save(QDir(folder).filePath(name + ".png"));
    }

    std::unique_ptr<QWidget> host;
    NodeStylePanel* panel = nullptr;
    // Counts callback runs, so a test can tell no answer from one and one from two.
    int answers = 0;
    // The latest style answered, empty until the callback first runs.
    std::optional<NodeStyle> applied;
};

// The picker of a default colour ticks no swatch: Apply waits for one.
TEST_F(NodeStylePanelTest, NoFillShowsDefaultAndThePickerTicksNoColourUntilOneIsChosen) {
    // Only the text colour is set, so a single panel shows both kinds of row: Background without
    // value, fill or reset button, and Text with its stored value and a reset button.
    NodeStyle style;
    style.color = "#112233";
    open(style);
    EXPECT_EQ(rowText("Background"), "default");
    EXPECT_FALSE(swatchFill("Background"));
    EXPECT_FALSE(resetShown("Background"));
    EXPECT_EQ(rowText("Text"), "#112233");
    EXPECT_TRUE(resetShown("Text"));

    AppDialog* picker = openPicker("Background");
    ASSERT_NE(picker, nullptr);
    QStringList titles;
    for (auto* label : picker->findChildren<QLabel*>()) titles << label->text();
    EXPECT_TRUE(titles.contains("Background color")) << qPrintable(titles.join('|'));
    EXPECT_EQ(checkedSwatches(picker), QStringList{});
    auto* applyButton = picker->findChild<QPushButton*>("color_picker_apply");
    ASSERT_NE(applyButton, nullptr);
    EXPECT_FALSE(applyButton->isEnabled());
    click(picker, "color_swatch_2196F3");
    EXPECT_EQ(checkedSwatches(picker), QStringList{"color_swatch_2196F3"});
    EXPECT_TRUE(applyButton->isEnabled());
    screenshot(picker, "color_picker_dialog");
    click(picker, "color_picker_apply");

    EXPECT_EQ(rowText("Background"), "#2196F3");
    EXPECT_TRUE(resetShown("Background"));
    EXPECT_EQ(answers, 0) << "nothing is answered before Apply";
    apply();
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(applied->backgroundColor, "#2196F3");
    EXPECT_EQ(applied->color, "#112233");
}

// Covers four ways out of the picker from a stored border colour: Apply replaces it, Default
// clears it, while Cancel and Escape keep it, Cancel even after another swatch was tapped.
TEST_F(NodeStylePanelTest, PickerAnswersSetClearOrKeepTheColour) {
    struct Case {
        const char* name;
        std::function<void(NodeStylePanelTest*, AppDialog*)> act;
        // The colour stored afterwards; nullopt means a cleared field, which the row shows as
        // "default".
        std::optional<QString> expected;
    };
    const QList<Case> cases{
        {"pink applied",
         [](NodeStylePanelTest* t, AppDialog* picker) {
             click(picker, "color_swatch_E91E63");
             EXPECT_EQ(t->checkedSwatches(picker), QStringList{"color_swatch_E91E63"});
             click(picker, "color_picker_apply");
         },
         "#E91E63"},
        {"default", [](NodeStylePanelTest*, AppDialog* picker) { click(picker, "color_picker_default"); },
         std::nullopt},
        {"cancel after a tap",
         [](NodeStylePanelTest*, AppDialog* picker) {
             click(picker, "color_swatch_F44336");
             click(picker, "color_picker_cancel");
         },
         "#4caf50"},
        {"dismissed", [](NodeStylePanelTest*, AppDialog* picker) { QTest::keyClick(picker, Qt::Key_Escape); },
         "#4caf50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeStyle style;
        // Lower case here, while the swatch is named 4CAF50: the match must ignore case, and a
        // kept colour must come back in its stored spelling.
        style.borderColor = "#4caf50";
        answers = 0;
        open(style);
        AppDialog* picker = openPicker("Border");
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(checkedSwatches(picker), QStringList{"color_swatch_4CAF50"});
        // The answer may delete the picker or only hide it. The guarded pointer turns null on
        // deletion, so both outcomes can be checked.
        QPointer<AppDialog> shown = picker;
        c.act(this, picker);
        QCoreApplication::processEvents();
        EXPECT_TRUE(shown.isNull() || !shown->isVisible());
        EXPECT_EQ(rowText("Border"), c.expected.value_or("default"));
        EXPECT_EQ(resetShown("Border"), c.expected.has_value());
        apply();
        ASSERT_EQ(answers, 1);
        EXPECT_EQ(applied->borderColor, c.expected);
    }
}

TEST_F(NodeStylePanelTest, ResetClearsAColourAndShowsTheBlockedSwatch) {
    NodeStyle style;
    style.backgroundColor = "#FFEB3B";
    open(style);
    ASSERT_TRUE(swatchFill("Background"));
    click(row("Background"), "color_row_reset");
    EXPECT_EQ(rowText("Background"), "default");
    EXPECT_FALSE(swatchFill("Background"));
    EXPECT_FALSE(resetShown("Background"));
    apply();
    ASSERT_EQ(answers, 1);
    EXPECT_FALSE(applied->backgroundColor.has_value());
}

TEST_F(NodeStylePanelTest, EightDigitColourKeepsItsAlphaUntilANewOneIsApplied) {
    NodeStyle style;
    // Eight digits read as alpha first: 80 is the alpha and FF8800 the colour, giving the rgba
    // value 0x80FF8800.
    style.backgroundColor = "#80FF8800";
    style.color = " #FF8800";  // blanks: not a colour for the panel, yet shown as stored
    open(style);
    const auto fill = swatchFill("Background");
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->rgba(), 0x80FF8800u);
    EXPECT_EQ(rowText("Background"), "#80FF8800");
    EXPECT_FALSE(swatchFill("Text"));
    EXPECT_EQ(rowText("Text"), " #FF8800");
    EXPECT_TRUE(resetShown("Text"));

    AppDialog* picker = openPicker("Background");
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(checkedSwatches(picker).isEmpty()) << "a translucent colour matches no opaque swatch";
    // No swatch was tapped, yet Apply is enabled because the picker starts from a readable colour.
    // It answers six digits, so the alpha 80 is dropped and #80FF8800 becomes #FF8800.
    click(picker, "color_picker_apply");
    EXPECT_EQ(rowText("Background"), "#FF8800");
    apply();
    EXPECT_EQ(applied->backgroundColor, "#FF8800");
}

TEST_F(NodeStylePanelTest, SizesAndWidthsOutsideTheListShowTheDefault) {
    struct Case {
        std::optional<double> fontSize;
        std::optional<double> borderWidth;
        QString shownSize;
        QString shownWidth;
    };
    // 15 and 2.5 are not offered, so the first case looks just like the second, where nothing is
    // stored. The last two store offered values and show them.
    const QList<Case> cases{
        {15, 2.5, "13", "1.0px"},
        {std::nullopt, std::nullopt, "13", "1.0px"},
        {18, 3, "18", "3.0px"},
        {9, 0.5, "9", "0.5px"},
    };
    for (const Case& c : cases) {
        NodeStyle style;
        style.fontSize = c.fontSize;
        style.borderWidth = c.borderWidth;
        open(style);
        EXPECT_EQ(find<QComboBox>(panel, "style_font_size")->currentText(), c.shownSize);
        EXPECT_EQ(find<QComboBox>(panel, "style_border_width")->currentText(), c.shownWidth);
    }
}

TEST_F(NodeStylePanelTest, ChoosingTheShownDefaultStoresIt) {
    NodeStyle style;
    style.fontSize = 15;
    style.borderWidth = 2.5;
    open(style);
    auto* size = find<QComboBox>(panel, "style_font_size");
    // The box already shows 13 for the stored 15, so choosing 13 at once would press no key. Going
    // to 14 and back makes it a real choice.
    choose(size, "14");
    choose(size, "13");
    apply();
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(applied->fontSize, 13);
    EXPECT_EQ(applied->borderWidth, 2.5) << "an untouched width keeps its stored value";
}

TEST_F(NodeStylePanelTest, EachControlChangesOnlyItsField) {
    NodeStyle style;
    style.shape = NodeShape::callout;
    style.fontFamily = "Serif";
    style.horizontalMargin = 20;
    style.borderColorLikeEdge = true;
    style.color = "#000000";
    open(style);
    EXPECT_TRUE(checkedShapes().isEmpty()) << "callout is not offered";

    click(panel, "style_shape_oval");
    EXPECT_EQ(checkedShapes(), QStringList{"style_shape_oval"});
    click(panel, "style_shape_oval");
    EXPECT_EQ(checkedShapes(), QStringList{"style_shape_oval"}) << "tapping the chosen chip keeps it";
    click(panel, "style_bold");
    // Two clicks bring italic back to where it began, so `expected` leaves that field alone.
    click(panel, "style_italic");
    click(panel, "style_italic");
    choose(find<QComboBox>(panel, "style_font_size"), "24");
    choose(find<QComboBox>(panel, "style_border_dash"), "closeDots");
    choose(find<QComboBox>(panel, "style_border_width"), "2.0px");
    apply();
    ASSERT_EQ(answers, 1);

    // Copies the input and alters just the fields worked above. Comparing all the stored text then
    // catches a control that writes to a second field or loses one, such as the margin or the font
    // family.
    NodeStyle expected = style;
    expected.shape = NodeShape::oval;
    expected.bold = true;
    expected.fontSize = 24;
    expected.borderDash = DashPattern::closeDots;
    expected.borderWidth = 2;
    EXPECT_EQ(jsonOf(*applied), jsonOf(expected));
}

TEST_F(NodeStylePanelTest, OnlyApplyAnswersAndUnchangedApplyAnswersAnEqualStyle) {
    NodeStyle style;
    // The translucent colour, the size 15 and the width 2.5 have no matching entry in the
    // controls, yet an untouched Apply must hand them back as stored.
    style.shape = NodeShape::parallelogram;
    style.backgroundColor = "#80123456";
    style.fontSize = 15;
    style.borderWidth = 2.5;
    style.italic = true;
    style.iconSize = 18;
    style.uniformShape = true;

    struct Case {
        const char* name;
        std::function<void(NodeStylePanelTest*)> close;
        bool answers;
    };
    const QList<Case> cases{
        {"cancel", [](NodeStylePanelTest* t) { click(t->panel, "style_panel_cancel"); }, false},
        {"close button", [](NodeStylePanelTest* t) { click(t->panel, "panel_close"); }, false},
        {"escape", [](NodeStylePanelTest* t) { QTest::keyClick(t->panel->window(), Qt::Key_Escape); }, false},
        {"apply", [](NodeStylePanelTest* t) { t->apply(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers = 0;
        applied.reset();
        open(style);
        // Changes made before a cancel are dropped with the panel.
        if (!c.answers) click(panel, "style_bold");
        // Taken before closing, since `panel` can no longer be asked for its window afterwards.
        QPointer<QWidget> frame = panel->window();
        c.close(this);
        QCoreApplication::processEvents();
        // processEvents() leaves deleteLater() requests made outside a running event loop pending.
        // Sending the deferred deletes explicitly carries them out, so `frame` can turn null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(frame.isNull()) << "the panel is gone once closed";
        EXPECT_EQ(answers, c.answers ? 1 : 0);
        if (c.answers) {
            EXPECT_EQ(jsonOf(*applied), jsonOf(style));
        }
    }
}

TEST_F(NodeStylePanelTest, NarrowWindowsGetABottomSheet) {
    open({}, QSize(600, 900));
    EXPECT_EQ(panel->window()->objectName(), "node_style_dialog");
    EXPECT_LE(panel->window()->width(), 480);
    // The scroll range is settled only once the pending layout work has run.
    QCoreApplication::processEvents();
    EXPECT_EQ(find<QScrollArea>(panel, "node_style_body")->verticalScrollBar()->maximum(), 0)
        << "a window with room shows every control without scrolling";
    EXPECT_NE(panel->findChild<QAbstractButton*>("panel_close"), nullptr);
    screenshot(panel->window(), "node_style_dialog");
    click(panel, "style_panel_cancel");

    open({}, QSize(599, 900));
    QPointer<BottomSheet> sheet = qobject_cast<BottomSheet*>(panel->window());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(panel->findChild<QAbstractButton*>("panel_close"), nullptr) << "a sheet has no close button";
    EXPECT_NEAR(sheet->heightFraction(), 0.62, 0.01);
    // Negative drags raise the sheet. 2000 px is more than the window's height of 900, so each
    // drag runs into a limit: 0.9 at the top, 0.3 at the bottom.
    sheet->dragBy(-2000);
    EXPECT_NEAR(sheet->heightFraction(), 0.9, 0.01);
    sheet->dragBy(2000);
    EXPECT_NEAR(sheet->heightFraction(), 0.3, 0.01);
    screenshot(sheet, "node_style_sheet");

    // Makes a change first, so that dismissing the sheet has something to drop.
    click(panel, "style_bold");
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(300, 20));  // the backdrop above the sheet
    QCoreApplication::processEvents();
    // Once its slide-out ends the sheet is deleted, which may already have happened.
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
    EXPECT_EQ(answers, 0) << "dismissing the sheet answers nothing";
}

}  // namespace
