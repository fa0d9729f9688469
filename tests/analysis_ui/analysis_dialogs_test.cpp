// The lens picker and the revert confirmation, driven offscreen by their keys.

#include "app/analysis/engine/revert_command.h"
#include "app/analysis/ui/lens_picker_dialog.h"
#include "app/analysis/ui/revert_dialog.h"
#include "app/core/providers.h"
#include "tests/support/run_task.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace tarnwell {
namespace {

using test::runTask;

// Polls for up to 2000 ms, with events running meanwhile, until a child of type Dialog has the
// object name key and is visible. A timeout gives null, so callers assert on the pointer before
// they use it.
template <class Dialog>
Dialog* waitForDialog(QWidget& window, const char* key) {
    Dialog* dialog = nullptr;
    (void)QTest::qWaitFor(
        [&] { return (dialog = window.findChild<Dialog*>(QString::fromLatin1(key))) && dialog->isVisible(); }, 2000);
    // The wait's own result is dropped, so the last state is tested again: a dialog that was found
    // but never became visible counts as missing.
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

// The prefix keeps out the dialog's other buttons, such as ca_lens_picker_cancel. Names come in
// the order findChildren yields them, and the order check in the first test rests on that.
QStringList lensEntryKeys(QWidget* dialog) {
    QStringList keys;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->objectName().startsWith(QLatin1String("ca_pick_lens_"))) keys << button->objectName();
    return keys;
}

// Searches at any depth below the widget, so it serves a whole dialog as well as a single button
// that holds labels.
QStringList labelTexts(QWidget* widget) {
    QStringList texts;
    for (QLabel* label : widget->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
    return texts;
}

TEST(LensPicker, OffersTheGivenLensesInOrderAndAnswersTheOneTapped) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    // The task stays pending while the test drives the dialog as a user would. Its answer is
    // collected by runTask at the end, after the click.
    auto task = pickAnotherLens(&window, {AnalysisLens::features, AnalysisLens::techstack}, QStringLiteral("shop"));
    auto* dialog = waitForDialog<LensPickerDialog>(window, "ca_lens_picker");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(lensEntryKeys(dialog), (QStringList{"ca_pick_lens_features", "ca_pick_lens_techstack"}));
    const QStringList texts = labelTexts(dialog);
    EXPECT_TRUE(texts.contains(QStringLiteral("Analyse another lens")));
    EXPECT_TRUE(
        texts.contains(QStringLiteral("Adds a sheet to this map with shop read again under the lens you "
                                      "choose. The sheets already here are not touched.")));
    // Searching from the button instead of the dialog proves that the title and description belong
    // to this entry and not to its neighbour.
    const QStringList techstackTexts =
        labelTexts(dialog->findChild<QPushButton*>(QStringLiteral("ca_pick_lens_techstack")));
    EXPECT_TRUE(techstackTexts.contains(QStringLiteral("Tech stack")));
    EXPECT_TRUE(
        techstackTexts.contains(QStringLiteral("The languages, libraries and tools it is built and shipped with.")));
    // Each entry is as tall as its wrapped texts: none is drawn over its title or cut off.
    QCoreApplication::processEvents();
    for (const QString& key : lensEntryKeys(dialog)) {
        const auto* entry = dialog->findChild<QPushButton*>(key);
        // A label's geometry is relative to its parent, so comparing it with the entry's rect
        // counts on the labels being direct children of the button.
        for (const QLabel* label : entry->findChildren<QLabel*>()) {
            EXPECT_TRUE(entry->rect().contains(label->geometry())) << key.toStdString() << ": " << label->text().toStdString();
            // heightForWidth is the height the wrapped text needs at the width the label really
            // got. A taller label passes, a shorter one would lose lines.
            if (label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
            }
        }
    }

    // Taps the second of the two entries, so an implementation that answered with the first lens
    // would fail.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("ca_pick_lens_techstack")), Qt::LeftButton);
    EXPECT_EQ(runTask(std::move(task)), AnalysisLens::techstack);
}

TEST(LensPicker, AnswersNoneWhenCancelledDismissedOrGivenNothingToOffer) {
    struct Case {
        const char* name;
        std::function<void(QDialog*)> close;
    };
    const Case cases[] = {
        {"Cancel", [](QDialog* dialog) { dialog->findChild<QPushButton*>("ca_lens_picker_cancel")->click(); }},
        {"Escape", [](QDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); }},
    };
    // Each pass has its own window, so the lookup by name cannot meet the dialog of the pass
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.show();
        auto task = pickAnotherLens(&window, {AnalysisLens::architecture}, QStringLiteral("shop"));
        auto* dialog = waitForDialog<LensPickerDialog>(window, "ca_lens_picker");
        ASSERT_TRUE(dialog);
        c.close(dialog);
        EXPECT_EQ(runTask(std::move(task)), std::nullopt);
    }

    // With an empty list the task must finish by itself, as nothing here closes a dialog. The
    // search for one comes after the task has ended.
    QWidget window;
    window.show();
    auto task = pickAnotherLens(&window, {}, QStringLiteral("shop"));
    EXPECT_EQ(runTask(std::move(task)), std::nullopt);
    EXPECT_FALSE(window.findChild<QDialog*>()) << "no dialog opens without a lens to offer";
}

// Kept nodes get the ids n0, n1 and so on, one per reason. For example, planOf(3, {edited,
// holdsKept}) removes 3 nodes and keeps n0 as edited and n1 as holdsKept.
RevertPlan planOf(int removed, QList<RevertKeepReason> kept) {
    RevertPlan plan;
    plan.runId = QStringLiteral("r1");
    plan.mapId = QStringLiteral("m1");
    plan.projectName = QStringLiteral("shop");
    plan.removedCount = removed;
    for (int i = 0; i < kept.size(); ++i) plan.keepReasons.append({QStringLiteral("n%1").arg(i), kept[i]});
    return plan;
}

// A missing label and an empty one both read as an empty string, so cases without a keep sentence
// accept either.
QString keyedText(QWidget* dialog, const char* key) {
    auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(key));
    return label ? label->text() : QString();
}

TEST(RevertConfirmation, TheInstalledDialogSaysWhatGoesAndStaysAndConfirmsOnlyByRevert) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    ProviderScope scope;
    installRevertConfirmation(scope, [&window] { return &window; });
    const auto confirmation = scope.read(confirmRevertProvider);

    struct Case {
        const char* name;
        RevertPlan plan;
        std::optional<AnalysisLens> lens;
        // Null means that no button is clicked and the key below is sent instead.
        const char* button;
        QString removes;
        QString keeps;
        bool confirmed;
        Qt::Key key = Qt::Key_Escape;
    };
    const Case cases[] = {
        {"Revert, with a keep sentence", planOf(3, {RevertKeepReason::edited, RevertKeepReason::holdsKept}),
         AnalysisLens::architecture, "ca_revert_confirm",
         "Removes 3 nodes the Architecture analysis of shop added, with what was written on them.",
         "Keeps 1 node you changed and 1 node that holds nodes that stay. They become ordinary nodes of the map.",
         true},
        {"Cancel, nothing kept", planOf(2, {}), std::nullopt, "ca_revert_cancel",
         "Removes 2 nodes the analysis of shop added, with what was written on them.", QString(), false},
        {"Escape", planOf(0, {RevertKeepReason::edited}), AnalysisLens::features, nullptr,
         "Nothing the Features analysis of shop added is left to remove.",
         "Keeps 1 node you changed. It becomes an ordinary node of the map.", false},
        // Return answered "Revert": it took the removal for the dialog's main action.
        {"Return", planOf(1, {}), std::nullopt, nullptr,
         "Removes 1 node the analysis of shop added, with what was written on them.", QString(), false, Qt::Key_Return},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = confirmation->confirm(c.plan, c.lens);
        auto* dialog = waitForDialog<RevertAnalysisDialog>(window, "ca_revert_dialog");
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(labelTexts(dialog).contains(QStringLiteral("Revert this analysis?")));
        EXPECT_TRUE(labelTexts(dialog).contains(QStringLiteral("You can undo this.")));
        EXPECT_EQ(keyedText(dialog, "ca_revert_removes"), c.removes);
        EXPECT_EQ(keyedText(dialog, "ca_revert_keeps"), c.keeps);
        // A key goes to the widget that has focus, where a user's key press would land, and to the
        // dialog itself only when nothing in it has focus. This matters for Return, which a
        // focused button could take as a press.
        if (c.button)
            dialog->findChild<QPushButton*>(QString::fromLatin1(c.button))->click();
        else
            QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, c.key);
        EXPECT_EQ(runTask(std::move(task)), c.confirmed);
        // All passes share one window and one dialog name. Carrying out pending deferred deletes
        // here keeps the next lookup from finding a dialog that is already closed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(RevertConfirmation, IsNotConfirmedWhenItsWindowGoesOrThereIsNone) {
    ProviderScope scope;
    auto window = std::make_unique<QWidget>();
    window->show();
    QWidget* shown = window.get();
    // Captured by reference, so the test can later change which window the confirmation is given.
    installRevertConfirmation(scope, [&shown] { return shown; });
    const auto confirmation = scope.read(confirmRevertProvider);
    auto task = confirmation->confirm(planOf(1, {}), std::nullopt);
    ASSERT_TRUE(waitForDialog<RevertAnalysisDialog>(*window, "ca_revert_dialog"));
    // Cleared before the window is destroyed, so the callback cannot hand out a dangling pointer.
    shown = nullptr;
    // Destroys the dialog along with its parent while the task is still pending. The task must
    // then end with false instead of waiting for an answer that cannot come.
    window.reset();
    EXPECT_FALSE(runTask(std::move(task)));

    // The callback now returns null, so there is no window to show a dialog on, and the answer
    // must again be false.
    auto withoutWindow = confirmation->confirm(planOf(1, {}), std::nullopt);
    EXPECT_FALSE(runTask(std::move(withoutWindow)));
}

}  // namespace
}  // namespace tarnwell
