/*
 * Tests the small widgets and helpers that the screens share: notices, theme-following text
 * colours, dialogs, panels, a wrapping layout, scroll edge tracking, deferred notifiers and text
 * formatting. Most tests build real widgets in a plain window, act on them, and read back
 * geometry, palettes, pixels or signal counts. Changes that arrive through the event loop are
 * awaited or pumped before they are checked. The tests that switch the application palette keep
 * the earlier one and set it again at their end, because it is shared by the whole process.
 */
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/panel_size.h"
#include "app/ui/scroll_edge_widget.h"
#include "app/ui/scroll_edges.h"
#include "app/ui/snack_bar_widget.h"
#include "app/core/text_helpers.h"
#include "app/ui/wrap_layout_widget.h"
#include "tests/support/contrast.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

TEST(SnackBar, StaysFourSecondsOrEightWithAnAction) {
    EXPECT_EQ(snackBarDuration(false, std::nullopt), 4000ms);
    EXPECT_EQ(snackBarDuration(true, std::nullopt), 8000ms);
    // An explicit duration wins over both defaults, even when there is an action.
    EXPECT_EQ(snackBarDuration(true, 1500ms), 1500ms);

    QWidget window;
    window.resize(600, 400);
    AppSnackBar* plain = showAppSnackBar(&window, QStringLiteral("Saved"));
    EXPECT_EQ(plain->timer().interval(), 4000);
    EXPECT_TRUE(plain->timer().isActive());
    // QRect::bottom() is top + height - 1, so a margin of 16 in a window 400 high gives 383, not
    // 384.
    EXPECT_EQ(plain->geometry().bottom(), 400 - 16 - 1);
    EXPECT_EQ(plain->geometry().left(), 16);
    EXPECT_EQ(plain->findChild<QToolButton*>(QStringLiteral("snack_bar_close"))->toolTip(), QStringLiteral("Close"));

    QPointer<AppSnackBar> first(plain);
    AppSnackBar* withAction = showAppSnackBar(&window, QStringLiteral("Deleted"), QStringLiteral("Undo"), [] {});
    EXPECT_EQ(withAction->timer().interval(), 8000);
    // The second notice removes the first at once.
    EXPECT_TRUE(!first || !first->isVisible());
    // The replaced notice is only hidden at first; it is destroyed when its deferred deletion is
    // delivered, after which a single notice is left in the window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(window.findChildren<AppSnackBar*>().size(), 1);
}

TEST(SnackBar, TheActionHidesTheNoticeBeforeItRuns) {
    QWidget window;
    window.resize(600, 400);
    window.show();
    bool visibleDuringAction = true;
    // Declared before the call because the callback captures it by reference; it is read only at
    // the click, when it already holds the returned notice.
    AppSnackBar* bar = nullptr;
    bar = showAppSnackBar(&window, QStringLiteral("Deleted"), QStringLiteral("Undo"),
                          [&] { visibleDuringAction = bar->isVisible(); });
    bar->findChild<QPushButton*>(QStringLiteral("snack_bar_action"))->click();
    EXPECT_FALSE(visibleDuringAction);
}

TEST(SnackBar, ExpiresWhenItsTimerFires) {
    QWidget window;
    window.show();
    // The last argument overrides the default duration with 1 ms. The QPointer clears when the
    // notice is destroyed, so the wait proves deletion and not just hiding.
    QPointer<AppSnackBar> bar = showAppSnackBar(&window, QStringLiteral("Copied"), {}, {}, 1ms);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar.isNull(); }));
}

TEST(SnackBar, ANoticeUntilDismissedHasNoTimerAndGoesByItsCloseButton) {
    QWidget window;
    window.show();
    QPointer<AppSnackBar> bar =
        showAppSnackBar(&window, QStringLiteral("Import failed for a.mm, b.mm."), {}, {}, kNoticeUntilDismissed);
    // With no running timer, nothing but the close button pressed below ends this notice within
    // the test.
    EXPECT_FALSE(bar->timer().isActive());
    bar->findChild<QToolButton*>(QStringLiteral("snack_bar_close"))->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar.isNull(); }));
}

// The card is painted in the tooltip colour; text in the window's colour was unreadable on it.
TEST(SnackBar, TextTakesTheCardsColourAndFollowsAThemeChange) {
    const QPalette before = QApplication::palette();
    auto themed = [](QColor card, QColor cardText) {
        QPalette palette = QApplication::palette();
        // Window and button text get the card's own colour, so a label or button that kept its
        // usual colour would be card on card and fail the comparison. Only the tooltip text colour
        // gives the expected result.
        palette.setColor(QPalette::WindowText, card);
        palette.setColor(QPalette::ButtonText, card);
        palette.setColor(QPalette::ToolTipBase, card);
        palette.setColor(QPalette::ToolTipText, cardText);
        return palette;
    };
    QApplication::setPalette(themed(QColor(40, 40, 48), QColor(240, 240, 248)));
    QWidget window;
    window.resize(600, 400);
    AppSnackBar* bar = showAppSnackBar(&window, QStringLiteral("Added 2 maps."), QStringLiteral("Undo"), [] {});
    auto* message = bar->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
    auto* action = bar->findChild<QPushButton*>(QStringLiteral("snack_bar_action"));
    // The colour is read through the label's foreground role, because that role decides which
    // palette entry the text is painted with.
    EXPECT_EQ(message->palette().color(message->foregroundRole()), QColor(240, 240, 248));
    EXPECT_EQ(action->palette().color(QPalette::ButtonText), QColor(240, 240, 248));

    QApplication::setPalette(themed(QColor(230, 230, 240), QColor(20, 20, 30)));
    // The notice is already on screen and must follow the new palette by itself, possibly some
    // events later, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return message->palette().color(message->foregroundRole()) == QColor(20, 20, 30); }));
    QApplication::setPalette(before);
}

// Error and warning texts take the colour of the theme they are shown in, also when the theme
// changes while they are shown, and give their ordinary colour back when they stop being one.
TEST(ThemeTextColour, ErrorAndWarningTextsStayReadableAcrossAThemeSwitch) {
    const QPalette before = QApplication::palette();
    auto theme = [](QColor window, QColor text) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, window);
        // All the text roles take the same colour, so the ordinary colour expected at the end is
        // known whichever of them the label uses.
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            palette.setColor(role, text);
        return palette;
    };
    const QPalette light = theme(QColor(0xF8F9FB), QColor(0x1B1B1F));
    const QPalette dark = theme(QColor(0x1B1B1F), QColor(0xE4E2E6));
    const struct {
        const char* name;
        ThemeColour colour;
    } cases[] = {{"error", errorColour}, {"warning", warningColour}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QApplication::setPalette(light);
        QWidget window;
        auto* label = new QLabel(QStringLiteral("Something went wrong"), &window);
        // The colour is handed over as a function, not as a fixed value, so that it can be worked
        // out again when the theme changes.
        keepTextColour(label, c.colour);
        const auto shown = [label] { return label->palette().color(QPalette::WindowText); };
        // Kept so that the wait after the switch can tell the new colour from the old one.
        const QColor inLight = shown();
        // 4.5 is the least contrast ratio WCAG level AA asks for normal text.
        EXPECT_GE(test::contrastRatio(inLight, light.color(QPalette::Window)), 4.5);

        QApplication::setPalette(dark);
        // An assertion, since measuring the contrast against the dark window would mean nothing
        // while the label still has its light-theme colour.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown() != inLight; }));
        EXPECT_GE(test::contrastRatio(shown(), dark.color(QPalette::Window)), 4.5);

        // Null ends the tracking: the label returns at once to the theme's text colour, and the
        // switch back to light shows that it goes on following the theme normally.
        keepTextColour(label, nullptr);
        EXPECT_EQ(shown(), dark.color(QPalette::WindowText));
        QApplication::setPalette(light);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == light.color(QPalette::WindowText); }));
    }
    QApplication::setPalette(before);
}

TEST(SnackBar, OnlyANoticeInsideAMapPageReportsItsHeight) {
    QWidget window;
    window.resize(800, 600);
    auto* shell = new MapPageShell(&window);
    shell->resize(800, 600);
    auto* inShell = new QLabel(shell);
    auto* outside = new QLabel(&window);
    window.show();
    // A widget inside the shell gets its notices there; one outside it gets the window, even
    // though the shell lies in that same window.
    EXPECT_EQ(snackBarHostOf(inShell), shell);
    EXPECT_EQ(snackBarHostOf(outside), &window);

    QSignalSpy changes(shell->bottomInset(), &DeferredDoubleNotifier::changed);
    // Shown on the window and not on the shell, so the shell's inset must stay untouched even
    // after pending events have run.
    QPointer<AppSnackBar> library = showAppSnackBar(&window, QStringLiteral("Copied"));
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 0);
    library->dismiss();

    AppSnackBar* bar = showAppSnackBar(shell, QStringLiteral("Copied"));
    // The inset is the notice's height plus the 16 margin below it, and it is set later through
    // the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->bottomInset()->value() == bar->height() + 16; }));
    // A relayout that keeps the height reports nothing new.
    bar->resize(bar->width() - 10, bar->height());
    QCoreApplication::processEvents();
    // One change in all, from 0 to the height: the narrower width has altered neither the height
    // nor the inset.
    EXPECT_EQ(changes.count(), 1);
    bar->dismiss();
    // Once the notice is gone the inset must return to 0, or the page would go on keeping room for
    // it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->bottomInset()->value() == 0; }));
}

TEST(AppDialogSize, AScrollableDialogFollowsContentShownOrHiddenAfterItOpened) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addWidget(new QLabel(QStringLiteral("One change")));
    auto* details = new QLabel(QStringList(12, QStringLiteral("a line of the details")).join(u'\n'));
    // Hidden before the dialog is built, so the first height is measured without the twelve lines.
    details->hide();
    column->addWidget(details);
    AppDialogParts parts;
    parts.content = content;
    parts.actions = {textButton(QStringLiteral("Close"), QStringLiteral("close"))};
    parts.scrollable = true;
    AppDialog dialog(std::move(parts), &window);
    dialog.show();
    const auto settle = [] {
        // Layout requests are posted events, and handling one can post another, so a single pass
        // might leave the size half settled.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    };
    settle();
    const int closedHeight = dialog.height();
    auto* scroll = dialog.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);

    details->show();
    settle();
    EXPECT_GT(dialog.height(), closedHeight);
    // A maximum of 0 means there is nothing to scroll: the dialog itself has grown instead of
    // giving the content a scroll bar.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "the opened details show whole";
    EXPECT_TRUE(window.geometry().contains(dialog.geometry()));

    details->hide();
    settle();
    // Hiding the details must give back exactly the first height, not merely a smaller one.
    EXPECT_EQ(dialog.height(), closedHeight);
}

// Without a window manager's frame the dialog's edge is all that shows where it ends; nothing in it
// may paint over that edge.
TEST(FramedDialog, EveryDialogDrawsItsEdgeAllRound) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    const auto appDialog = [&window](bool scrollable) -> std::unique_ptr<QDialog> {
        AppDialogParts parts;
        parts.title = new QLabel(QStringLiteral("Delete node?"));
        parts.content = plainLabel(QStringLiteral("Delete \"New node\" and all children?"));
        parts.actions = {textButton(QStringLiteral("Cancel"), QStringLiteral("cancel")),
                         filledButton(QStringLiteral("Delete"), QStringLiteral("delete"))};
        parts.scrollable = scrollable;
        // Tied to the scrollable flag so that two calls cover both the plain form and the one with
        // a scroll area and close button.
        parts.closable = scrollable;
        return std::make_unique<AppDialog>(std::move(parts), &window);
    };
    // A dialog of its own build: a filled body flush with its sides, then the action row.
    const auto ownDialog = [&window]() -> std::unique_ptr<QDialog> {
        auto dialog = std::make_unique<FramedDialog>(&window);
        auto* column = new QVBoxLayout(dialog.get());
        // Zero margins ask for a body flush with the dialog's sides, where a filled background
        // would cover the edge if the dialog did not keep room for it.
        column->setContentsMargins(0, 0, 0, 0);
        auto* body = new QWidget;
        body->setAutoFillBackground(true);
        body->setBackgroundRole(QPalette::Base);
        body->setMinimumSize(300, 120);
        column->addWidget(body);
        column->addWidget(new DialogActions({textButton(QStringLiteral("Close"), QStringLiteral("close"))}));
        return dialog;
    };
    const struct {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
    } cases[] = {
        {"standard", [&] { return appDialog(false); }},
        {"scrollable with a close button", [&] { return appDialog(true); }},
        {"own layout", ownDialog},
    };
    for (const auto& with : cases) {
        std::unique_ptr<QDialog> dialog = with.make();
        dialog->show();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        const QColor edge = dialog->palette().color(QPalette::Mid);
        // If the edge had the colour of a background, the pixel count below would pass without any
        // edge being drawn, so these two must hold first.
        ASSERT_NE(edge, dialog->palette().color(QPalette::Window));
        ASSERT_NE(edge, dialog->palette().color(QPalette::Base));
        const QImage shot = dialog->grab().toImage();
        const int right = shot.width() - 1;
        const int bottom = shot.height() - 1;
        int off = 0;
        // Counts each border pixel that differs from the edge colour. The corners are visited by
        // both loops, which is why the total in the message is 2 * (width + height). For a picture
        // of 300 by 200 that makes 1000 visits.
        for (int x = 0; x <= right; ++x)
            for (const int y : {0, bottom}) off += shot.pixelColor(x, y).rgb() != edge.rgb();
        for (int y = 0; y <= bottom; ++y)
            for (const int x : {0, right}) off += shot.pixelColor(x, y).rgb() != edge.rgb();
        EXPECT_EQ(off, 0) << with.name << ": " << off << " edge pixels of " << 2 * (shot.width() + shot.height())
                          << " are not the edge colour";
    }
}

TEST(SidePanelMaxHeight, FollowsTheWindow) {
    // The limit is no fixed share of the height: 900 gives 675, three quarters, while 500 gives
    // 436, where three quarters would be 375.
    EXPECT_DOUBLE_EQ(sidePanelMaxHeight(QSize(1200, 900)), 675);
    EXPECT_DOUBLE_EQ(sidePanelMaxHeight(QSize(1200, 500)), 436);
    // At the same height of 900 the narrower window allows more than the 675 above, so the width
    // counts too. The result is fractional, hence the tolerance.
    EXPECT_NEAR(sidePanelMaxHeight(QSize(500, 900)), 785.84, 1e-9);
    // In a very low window the limit is the window's own height, neither negative nor larger than
    // the window.
    EXPECT_DOUBLE_EQ(sidePanelMaxHeight(QSize(1200, 60)), 60);
    const PanelConstraints normal{QSize(100, 100), QSize(400, 600)};
    EXPECT_EQ(expandedPanelConstraints(normal, false, QSize(1000, 800)), normal);
    // Expanded, the minimum and maximum are both the window's size, which pins the panel to it;
    // the normal limits no longer play a part.
    EXPECT_EQ(expandedPanelConstraints(normal, true, QSize(1000, 800)), (PanelConstraints{QSize(1000, 800), QSize(1000, 800)}));
}

TEST(WrapLayout, StartsANewRowWhenTheWidthIsUsedUp) {
    QWidget box;
    // The gaps are 8 between items in a row and 4 between rows.
    auto* wrap = new WrapLayout(8, 4, &box);
    QList<QWidget*> items;
    for (const int height : {20, 30, 20}) {
        auto* item = new QWidget;
        item->setFixedSize(50, height);
        wrap->addWidget(item);
        items << item;
    }
    // Three items need 50 + 8 + 50 + 8 + 50 = 166, so 200 holds them in one row as high as the
    // tallest, 30.
    EXPECT_EQ(wrap->heightForWidth(200), 30);
    // 50 + 8 + 50 = 108 fits exactly, giving rows of 30 and 20 with a gap of 4, so 54. One pixel
    // less puts each item in its own row: 20 + 4 + 30 + 4 + 20 = 78.
    EXPECT_EQ(wrap->heightForWidth(108), 54) << "two fit exactly, the third goes below";
    EXPECT_EQ(wrap->heightForWidth(107), 78) << "one a row";
    box.resize(120, wrap->heightForWidth(120));
    box.show();
    QCoreApplication::processEvents();
    // The row is 30 high and the item 20, so (30 - 20) / 2 puts it 5 down. The next starts at 50 +
    // 8 = 58, and the second row at 30 + 4 = 34.
    EXPECT_EQ(items[0]->geometry(), QRect(0, 5, 50, 20)) << "centred in its row";
    EXPECT_EQ(items[1]->geometry(), QRect(58, 0, 50, 30));
    EXPECT_EQ(items[2]->geometry(), QRect(0, 34, 50, 20));
    items[1]->hide();
    // The first and third items now share one row of 20; had the hidden one kept its place, the
    // height would still be 54.
    EXPECT_EQ(wrap->heightForWidth(108), 20) << "hidden items take no room";
}

TEST(TextHelpers, CompactTextCollapsesAndCuts) {
    EXPECT_EQ(compactText(QStringLiteral("  a \n\t b  ")), QStringLiteral("a b"));
    // 400 characters is the longest text left whole. With one more, the first 400 stay and an
    // ellipsis is added, so the result is 401 long.
    const QString exact(400, QLatin1Char('x'));
    EXPECT_EQ(compactText(exact), exact);
    EXPECT_EQ(compactText(QString(exact + QLatin1Char('y'))), QString(exact + QStringLiteral("\u2026")));
    EXPECT_EQ(compactText(42), QStringLiteral("42"));
    EXPECT_EQ(formatHourMinute(QDateTime(QDate(2024, 1, 2), QTime(7, 5))), QStringLiteral("07:05"));
    EXPECT_EQ(dateTimeFromMillis(0).toMSecsSinceEpoch(), 0);
}

TEST(ScrollEdges, HalfAPixelCountsAsTheEdge) {
    // With no scroll range the position is at both ends at once.
    EXPECT_EQ(scrollEdgesAt(0, 0, 0), (ScrollEdges{true, true}));
    EXPECT_EQ(scrollEdgesAt(0.4, 0, 100), (ScrollEdges{true, false}));
    EXPECT_EQ(scrollEdgesAt(0.6, 0, 100), (ScrollEdges{false, false}));
    // 99.6 is 0.4 short of the end at 100, within the half pixel, just as 0.4 is at the start; 0.6
    // is already outside it.
    EXPECT_EQ(scrollEdgesAt(99.6, 0, 100), (ScrollEdges{false, true}));
    EXPECT_EQ((ScrollEdges{true, false}).toString(), QStringLiteral("ScrollEdges(atStart: true, atEnd: false)"));

    ScrollEdgesNotifier notifier;
    QSignalSpy changes(&notifier, &ScrollEdgesNotifier::changed);
    // Equal to the value the notifier starts with, so no signal is sent.
    notifier.set({true, true});
    EXPECT_EQ(changes.count(), 0);
    notifier.set({false, true});
    EXPECT_EQ(changes.count(), 1);
    notifier.dispose();
    // After dispose a new value is ignored, and the last one set before it stays readable.
    notifier.set({true, true});
    EXPECT_EQ(notifier.value(), (ScrollEdges{false, true}));
}

TEST(ScrollEdges, TheReporterFollowsItsOwnScrollBarAndTheDividerShows) {
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    ScrollEdgesNotifier notifier;
    auto* divider = new ScrollEdgeDivider(&notifier);
    auto* scroll = new QScrollArea;
    auto* content = new QLabel(QStringLiteral("tall"));
    // 2000 high in a panel of 300 guarantees something to scroll, so the start and end edges
    // cannot both hold.
    content->setMinimumSize(200, 2000);
    scroll->setWidget(content);
    layout->addWidget(divider);
    layout->addWidget(scroll);
    panel.resize(300, 300);
    panel.show();
    new ScrollEdgesReporter(&notifier, scroll);
    // The first report may come only after the layout has set the scroll range, so it is awaited;
    // the move below is reported at once, within setValue.
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifier.value() == ScrollEdges{true, false}; }));
    EXPECT_EQ(divider->opacity(), 0.0);
    scroll->verticalScrollBar()->setValue(40);
    EXPECT_EQ(notifier.value(), (ScrollEdges{false, false}));
    // The divider reaches full opacity some time after the edges change, so its end value is
    // awaited instead of read straight away.
    EXPECT_TRUE(QTest::qWaitFor([&] { return divider->opacity() == 1.0; }));
}

TEST(DeferredDoubleNotifier, SetsAfterTheCurrentEventUnlessDisposed) {
    DeferredDoubleNotifier notifier(0);
    notifier.setDeferred(5);
    // The value is still the old one here: setDeferred stores nothing until control is back in the
    // event loop.
    EXPECT_EQ(notifier.value(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifier.value() == 5; }));

    // A reset and the old value again within one event leave the old value, with no change told.
    QSignalSpy changes(&notifier, &DeferredDoubleNotifier::changed);
    notifier.setDeferred(0);
    notifier.setDeferred(5);
    QCoreApplication::processEvents();
    EXPECT_EQ(notifier.value(), 5);
    EXPECT_EQ(changes.count(), 0);
    // Only the last value of a burst arrives: going from 5 by way of 0 to 7 tells one change, and
    // the 0 is never seen.
    notifier.setDeferred(0);
    notifier.setDeferred(7);
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifier.value() == 7; }));
    EXPECT_EQ(changes.count(), 1);

    DeferredDoubleNotifier disposed(1);
    disposed.setDeferred(2);
    // Disposing drops a value that is still pending, so the number given at construction stays.
    disposed.dispose();
    QCoreApplication::processEvents();
    EXPECT_EQ(disposed.value(), 1);
}

TEST(PanelPieces, HeaderAndExpandToggle) {
    bool closed = false;
    PanelHeader header(new QLabel(QStringLiteral("Title")), nullptr, {}, true, [&] { closed = true; });
    EXPECT_GE(header.minimumHeight(), 56);
    header.findChild<QToolButton*>(QStringLiteral("panel_close"))->click();
    EXPECT_TRUE(closed);

    // Empty until the callback runs, so a click that reported nothing would differ from one that
    // reported false.
    std::optional<bool> requested;
    ExpandToggleButton toggle(false, [&](bool expanded) { requested = expanded; });
    EXPECT_EQ(toggle.toolTip(), QStringLiteral("Expand to window"));
    toggle.click();
    // The callback receives the state asked for, the opposite of the current one. The test then
    // sets that state itself, as an owner would, and the tooltip changes to the way back.
    EXPECT_EQ(requested, true);
    toggle.setExpanded(true);
    EXPECT_EQ(toggle.toolTip(), QStringLiteral("Restore size"));
}

// A click beside the dialog dismisses it and reaches nothing beneath; once it is gone the window
// takes clicks again.
TEST(DismissibleDialog, AClickOnTheWindowBesideItRejectsIt) {
    QWidget window;
    window.resize(600, 400);
    auto* button = new QPushButton(QStringLiteral("Beneath"), &window);
    button->setGeometry(10, 10, 120, 40);
    window.show();
    // The clicks below go to the native window, which must be exposed before it can take them.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QSignalSpy pressed(button, &QPushButton::clicked);

    auto* dialog = new QDialog(&window);
    dialog->resize(200, 100);
    QSignalSpy rejected(dialog, &QDialog::rejected);
    openDismissibleDialog(dialog);
    EXPECT_TRUE(dialog->isVisible());
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(dialog->isVisible()) << "a click inside keeps it";

    // The point lies within the button, which covers x from 10 and y from 10 over 120 by 40. Sent
    // to the window handle rather than to a widget, the click goes to whatever is on top there,
    // here the backdrop.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(50, 30));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_EQ(pressed.count(), 0) << "the click went to the backdrop, not the button";

    // Ordinary events run first, in case they schedule the backdrop's deletion; the call after
    // this then delivers the deferred deletions.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("dialog_backdrop")), nullptr);
    // The same point as before, now with nothing above the button, so the single click counted is
    // this one.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(50, 30));
    EXPECT_EQ(pressed.count(), 1);
    delete dialog;
}

}  // namespace
}  // namespace tarnwell
