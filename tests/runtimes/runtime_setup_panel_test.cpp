// The set-up panel and dialog offscreen, driven by their keys through every phase of a scripted
// set-up.

#include "app/runtimes/runtime_setup_panel.h"
#include "app/ui/ai_failure_widget.h"
#include "tests/runtimes/scripted_runtime.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::kInstallGate;
using test::Rig;
using test::ScriptedInstaller;

// The run and the panel or dialog showing it are given this same address.
const QString kLocal = QStringLiteral("http://127.0.0.1:11434/v1");

// Searches the whole widget tree below root by object name and type. The result is null when
// nothing matches, and tests use that null to prove that a button or note is absent.
template <class T>
T* find(QWidget* root, const char* key) {
    return root->findChild<T*>(QLatin1String(key));
}

// Holds copies of what a row shows at one moment, so a comparison does not depend on the row
// widget staying alive.
struct RowView {
    PhaseRowStatus status;
    QString label;
    QString detail;
};

// A missing row comes back as failed with the label "<missing>" instead of a null pointer, so
// expectRow reports a readable mismatch and the test does not crash.
RowView row(QWidget* panel, const char* key) {
    auto* found = find<PhaseRow>(panel, key);
    if (!found) return {PhaseRowStatus::failed, QStringLiteral("<missing>"), {}};
    return {found->status(), found->label(), found->shownDetail()};
}

// Leaving out the detail is a check too: the row must then show an empty one. The key is added to
// each failure because several rows are checked in a row with the same helper.
void expectRow(QWidget* panel, const char* key, PhaseRowStatus status, const QString& label, const QString& detail = {}) {
    const RowView view = row(panel, key);
    EXPECT_EQ(view.status, status) << key;
    EXPECT_EQ(view.label, label) << key;
    EXPECT_EQ(view.detail, detail) << key;
}

// The base Rig is built first, so the provisioner exists when the panel is made, and the panel is
// destroyed before it. The counter is declared ahead of the panel because the panel's callback
// writes to it.
struct PanelRig : Rig {
    int closes = 0;
    std::unique_ptr<RuntimeSetupPanel> panel;
    explicit PanelRig(const QString& model = QStringLiteral("qwen2.5:7b")) {
        // The close callback only counts. The panel therefore stays on screen after Close or
        // Cancel, and a test can go on pressing its buttons.
        panel = std::make_unique<RuntimeSetupPanel>(provisioner, model, kLocal, [this] { ++closes; });
        panel->resize(480, 420);
        panel->show();
    }
    // Checks that a user could really press the button before clicking it. A failed ASSERT_TRUE
    // returns from this helper alone, so the calling test still runs its next lines.
    void click(const char* key) {
        auto* button = find<QPushButton>(panel.get(), key);
        ASSERT_TRUE(button) << key;
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << key;
        QTest::mouseClick(button, Qt::LeftButton);
    }
};

TEST(RuntimeSetupPanel, HeaderUsesTheCatalogueNameElseTheModel) {
    {
        PanelRig rig(QStringLiteral("qwen2.5:7b"));
        const QString title = find<QLabel>(rig.panel.get(), "provision-title")->text();
        EXPECT_TRUE(title.startsWith(QStringLiteral("Setting up "))) << title.toStdString();
        // The display name itself is not spelled out here; the check is only that the title no
        // longer ends in the raw tag, so renaming the catalogue entry does not break the test.
        EXPECT_NE(title, QStringLiteral("Setting up qwen2.5:7b")) << "a catalogued model shows its display name";
        EXPECT_EQ(find<QLabel>(rig.panel.get(), "provision-model")->text(), QStringLiteral("qwen2.5:7b"));
    }
    PanelRig rig(QStringLiteral("my-own:1b"));
    EXPECT_EQ(find<QLabel>(rig.panel.get(), "provision-title")->text(), QStringLiteral("Setting up my-own:1b"));
}

// Installing, then canceling with a note that keeps the panel open until Close.
TEST(RuntimeSetupPanel, InstallingThenCancelingThenCanceledWithANote) {
    PanelRig rig;
    // The last answer of the list repeats, so with this single entry the runtime stays unreachable
    // however often it is asked.
    rig.runtime->reachable = {false};
    rig.installer->gated = true;
    // The installer hands its notes to the context as the install begins, ahead of the first gate,
    // so the note is already there when the run is canceled below.
    rig.installer->notes = {QStringLiteral("The installer keeps running.")};
    auto out = rig.start(kLocal);
    // One pending gate means the installer is held before its first event. Firing it gives out
    // "checking", and the next pending gate shows that the installer is now held before
    // "downloading installer". The panel can then be read while "checking" is the latest event.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(kInstallGate) == 1; }, 5000));
    rig.timers.fire(kInstallGate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(kInstallGate) == 1; }, 5000));

    QWidget* panel = rig.panel.get();
    expectRow(panel, "phase-installed", PhaseRowStatus::active, QStringLiteral("Ollama installed"), QStringLiteral("checking"));
    EXPECT_TRUE(find<QWidget>(panel, "phase-progress")) << "an active row shows a progress bar";
    expectRow(panel, "phase-running", PhaseRowStatus::pending, QStringLiteral("Service reachable"));
    expectRow(panel, "phase-model", PhaseRowStatus::pending, QStringLiteral("Model qwen2.5:7b downloaded"));
    expectRow(panel, "phase-ready", PhaseRowStatus::pending, QStringLiteral("Ready"));
    EXPECT_EQ(find<QPushButton>(panel, "provision-cancel-button")->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(find<QWidget>(panel, "provision-canceling-note"));

    rig.click("provision-cancel-button");
    EXPECT_EQ(rig.state().phase, ProvisionPhase::canceling);
    auto* cancel = find<QPushButton>(panel, "provision-cancel-button");
    // The button stays in place but is disabled while the run winds down, so a second cancel
    // cannot be pressed.
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancelling\u2026"));
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_EQ(find<QLabel>(panel, "provision-canceling-text")->text(), QStringLiteral("Stopping and cleaning up\u2026"));

    // The installer is still held on its second gate. Releasing it lets the canceled run come to
    // its end.
    rig.timers.fire(kInstallGate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return out->done; }, 5000));
    ASSERT_TRUE(find<QWidget>(panel, "provision-canceled-note"));
    EXPECT_EQ(find<QLabel>(panel, "provision-canceled-note-text")->text(),
              QStringLiteral("Canceled. The installer keeps running."));
    EXPECT_FALSE(find<QPushButton>(panel, "provision-cancel-button"));
    rig.click("provision-canceled-close");
    EXPECT_EQ(rig.closes, 1);
}

// Already there: the first two rows are skipped, the model done, and Ready.
TEST(RuntimeSetupPanel, ReadyWithEverythingPresentShowsSkippedRows) {
    PanelRig rig;
    // The runtime answers as reachable by default, so with the installer present and the model
    // listed nothing is left to do.
    rig.installer->installed = true;
    rig.runtime->models = {QStringLiteral("qwen2.5:7b")};
    EXPECT_EQ(rig.run(kLocal), ProvisionOutcome::ready);
    QWidget* panel = rig.panel.get();
    const QString skipped = QStringLiteral("Skipped (already present)");
    expectRow(panel, "phase-installed", PhaseRowStatus::skipped, QStringLiteral("Ollama installed"), skipped);
    expectRow(panel, "phase-running", PhaseRowStatus::skipped, QStringLiteral("Service reachable"), skipped);
    // The model's row is skipped like the two above it, because the runtime already lists the tag.
    expectRow(panel, "phase-model", PhaseRowStatus::skipped, QStringLiteral("Model qwen2.5:7b downloaded"), skipped);
    expectRow(panel, "phase-ready", PhaseRowStatus::done, QStringLiteral("Ready"));
    EXPECT_FALSE(find<QPushButton>(panel, "provision-cancel-button"));
    EXPECT_FALSE(find<QWidget>(panel, "provision-canceled-note"));
}

TEST(RuntimeSetupPanel, StartingShowsTheStepAndFailureOffersDetailsCancelAndRetry) {
    PanelRig rig;
    rig.installer->installed = true;
    // A hanging start waits on the kNever timer, which this test does not fire. The run can
    // therefore leave the starting step only through the provisioner's own 8 s timer.
    rig.installer->startMode = ScriptedInstaller::Start::hangs;
    rig.runtime->reachable = {false};
    auto out = rig.start(kLocal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(8s) == 1; }, 5000));
    QWidget* panel = rig.panel.get();
    expectRow(panel, "phase-installed", PhaseRowStatus::skipped, QStringLiteral("Ollama installed"),
              QStringLiteral("Skipped (already present)"));
    expectRow(panel, "phase-running", PhaseRowStatus::active, QStringLiteral("Service reachable"),
              QStringLiteral("starting service"));

    rig.timers.fire(8s);
    // The number of 250 ms waits is left open: each pass releases one, until the run ends. If
    // neither the end nor another wait comes within 5 s, the assertion leaves the test, so the
    // loop cannot spin forever.
    while (!out->done) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return out->done || rig.timers.pending(250ms) == 1; }, 5000));
        rig.timers.fire(250ms);
    }
    ASSERT_EQ(rig.state().phase, ProvisionPhase::failed);
    EXPECT_EQ(find<QLabel>(panel, "ai-failure-message")->text(), QStringLiteral("Ollama did not become reachable after install."));
    rig.click("show-details-button");
    // This calls the close callback, which only counts here, so the failed panel is still there
    // for Retry.
    rig.click("provision-failed-cancel");
    EXPECT_EQ(rig.closes, 1);

    // Retry runs the set-up again, now with the runtime answering.
    rig.runtime->reachable = {true};
    // The index into the answers is capped at the last entry, so the new one-entry list answers
    // true at the next call, no matter how many calls the first run made.
    rig.click("provision-retry-button");
    // The wait looks at the state because out belongs to the first run and has been done since it
    // failed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.state().phase == ProvisionPhase::ready; }, 5000));
    expectRow(panel, "phase-ready", PhaseRowStatus::done, QStringLiteral("Ready"));
    // With pullEvents empty a scripted download gives out no progress, and this row is expected to
    // be still pending although the run is ready.
    expectRow(panel, "phase-model", PhaseRowStatus::pending, QStringLiteral("Model qwen2.5:7b downloaded"));
}

// The dialog closes itself when ready or canceled without anything to explain, and stays for a
// canceled run with a note.
TEST(RuntimeSetupDialog, ClosesItselfOnlyWhenNothingIsLeftToRead) {
    struct Case {
        const char* name;
        bool cancel;
        QStringList notes;
        bool closes;
    };
    for (const Case& c : {Case{"ready", false, {}, true}, Case{"canceled quietly", true, {}, true},
                          Case{"canceled with a note", true, {QStringLiteral("Still running.")}, false}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // A case to be canceled starts with nothing installed, nothing reachable and a gated
        // installer, so the run is held where Cancel can be pressed. The ready case is the
        // opposite and meets no gate.
        rig.installer->installed = !c.cancel;
        rig.runtime->reachable = {!c.cancel};
        rig.installer->gated = c.cancel;
        rig.installer->notes = c.notes;
        // The run starts before the dialog is built, so the dialog has to take up a run already
        // begun.
        auto out = rig.start(kLocal);
        RuntimeSetupDialog dialog(rig.provisioner, QStringLiteral("qwen2.5:7b"), kLocal);
        dialog.show();
        if (c.cancel) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(kInstallGate) == 1; }, 5000));
            QTest::mouseClick(find<QPushButton>(&dialog, "provision-cancel-button"), Qt::LeftButton);
            rig.timers.fire(kInstallGate);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return out->done; }, 5000));
        // The dialog closes on the turn of the event loop after the frame of the phase.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(!dialog.isVisible(), c.closes);
        if (!c.closes) {
            // In the dialog, Close really hides the window, whereas the panel alone just calls its
            // callback.
            QTest::mouseClick(find<QPushButton>(&dialog, "provision-canceled-close"), Qt::LeftButton);
            EXPECT_FALSE(dialog.isVisible());
        }
    }
}

// A failure's text wraps within the dialog, also once its details are shown below it: the dialog
// grows to hold both instead of cutting the text.
TEST(RuntimeSetupDialog, AFailuresTextWrapsAndStaysWholeWhenItsDetailsShow) {
    Rig rig;
    rig.runtime->reachable = {false};
    rig.installer->accepts = false;
    // Thrown after the installer has given out its events. The text is long so that it needs
    // several lines at the dialog's width.
    rig.installer->failure = QStringLiteral(
        "Could not download the Ollama installer from https://ollama.com/install.sh (exit 6): the name of the host "
        "could not be resolved, so nothing was installed. Check the network, then press Retry.");
    auto out = rig.start(kLocal);
    RuntimeSetupDialog dialog(rig.provisioner, QStringLiteral("qwen2.5:7b"), kLocal);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return out->done; }, 5000));
    ASSERT_EQ(rig.state().phase, ProvisionPhase::failed);
    const auto expectWhole = [&dialog] {
        // Several turns of the event loop let the layout and the resize that follows from it
        // settle before sizes are read.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        auto* message = find<QLabel>(&dialog, "ai-failure-message");
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->wordWrap());
        // heightForWidth gives the height the wrapped text needs at the label's present width; a
        // smaller label would cut off its last lines.
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        // A label can be tall enough and still reach past the window, so its lower right corner
        // must also lie inside the dialog.
        EXPECT_TRUE(dialog.rect().contains(message->mapTo(&dialog, message->rect().bottomRight())));
    };
    expectWhole();
    QTest::mouseClick(find<QPushButton>(&dialog, "show-details-button"), Qt::LeftButton);
    expectWhole();
}

}  // namespace
}  // namespace tarnwell
