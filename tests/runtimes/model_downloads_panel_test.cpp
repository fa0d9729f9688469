/*
 * Drives the downloads panel through its real widgets and a real download queue, with a fake
 * runtime at the far end. State goes in by enqueuing a tag, by setting flags on the fake, or by
 * pushing progress into the sink the fake holds for a tag; results are read back by widget object
 * name. Flags that the panel's first check should see must be set before `open`, since that waits
 * until the check is over. The last test builds a window of its own and shows the sheet over it,
 * to check how window and sheet share close requests.
 */
#include "app/runtimes/model_downloads_panel.h"

#include "app/llm/model_catalogue.h"

#include "app/ui/ai_failure_widget.h"
#include "tests/runtimes/fake_tools.h"
#include "tests/runtimes/held_runtime.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::HeldRuntime;
using test::settle;

const QString kOllama = QStringLiteral("ollama");
const QString kLmStudio = QStringLiteral("lmstudio");
const QString kUrl = QStringLiteral("http://127.0.0.1:11434/v1");

class DownloadsPanelTest : public testing::Test {
protected:
    // The factory ignores the id it is given and returns the one `runtime` member, so the same
    // fake answers for Ollama and LM Studio alike. `runtime` and `clock` have default
    // initialisers, so they exist before this body runs.
    DownloadsPanelTest() {
        DownloadQueueNotifier::Parts parts;
        parts.services = [this](const QString&) { return runtime; };
        parts.clock = clock;
        queue = std::make_shared<DownloadQueueNotifier>(parts);
    }
    // The panel is created without a parent, so the fixture owns it. It goes in the destructor
    // body, while the members its callback refers to are still alive; for a test that never opened
    // one, deleting null does nothing.
    ~DownloadsPanelTest() override { delete panel; }

    // The wait runs the event loop until the panel has finished its check. A failed ASSERT returns
    // from this method only, so the calling test would carry on with a panel that is still
    // unchecked.
    void open(const QString& runtimeId = kOllama, const QString& url = kUrl) {
        panel = new ModelDownloadsPanel(queue, runtimeId, url, [this] { closed = true; });
        panel->resize(640, 900);
        panel->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->checked(); }));
    }
    // The enqueue is set going and its result is dropped, because the tests look at rows while the
    // download is still held open. `settle` follows so that a caller can read the new state at
    // once.
    void start(const QString& tag, const QString& runtimeId = kOllama, const QString& url = kUrl) {
        test::drive(queue->enqueue(url, tag, runtimeId), std::make_shared<test::Started<bool>>());
        settle();
    }
    // Section headings and rows, in the order the list shows them.
    QStringList order() const {
        QStringList keys;
        // Needs an open panel: neither `panel` nor the scroll area is checked for null. Layout
        // items without a widget, such as stretches, are skipped below.
        QLayout* layout = panel->findChild<QScrollArea*>(QStringLiteral("downloads-list"))->widget()->layout();
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* w = layout->itemAt(i)->widget()) keys << w->objectName();
        return keys;
    }
    template <class W>
    W* find(const QString& key) const {
        // A missing widget fails the test but still returns null, so a caller that uses the
        // pointer directly would crash after the failure is recorded. Checks that a widget is
        // absent call `panel->findChild` instead, since this helper would report the absence as a
        // failure.
        W* widget = panel->findChild<W*>(key);
        EXPECT_NE(widget, nullptr) << key.toStdString();
        return widget;
    }
    QString text(const QString& key) const {
        QLabel* label = find<QLabel>(key);
        return label ? label->text() : QString();
    }

    std::shared_ptr<HeldRuntime> runtime = std::make_shared<HeldRuntime>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<DownloadQueueNotifier> queue;
    ModelDownloadsPanel* panel = nullptr;
    // Set by the callback handed to the panel in `open`; closing is reported there, while the
    // panel object itself stays with the fixture.
    bool closed = false;
};

TEST_F(DownloadsPanelTest, RowsSitInEverySectionTheyBelongTo) {
    // This model is installed and also gets a failed download below, which is what puts it in two
    // sections at once.
    runtime->installed << QStringLiteral("mistral:7b");
    start(QStringLiteral("qwen2.5:7b"));
    start(QStringLiteral("mistral:7b"));
    // An event that carries an error text is enough to turn the entry into a failed one. It is
    // sent before `open`, so the panel has to build its rows from what the queue already holds and
    // not from later changes.
    DownloadProgress failure;
    failure.error = QStringLiteral("pull model manifest: connection reset");
    runtime->of(QStringLiteral("mistral:7b"))->sink(failure);
    open();
    const QStringList keys = order();
    // `indexOf` gives the first match, or -1. That suits the headings, which appear once; the row
    // of mistral:7b appears twice, so rows are checked by slices between headings.
    const auto at = [&](const QString& key) { return keys.indexOf(key); };
    const QString ongoing = QStringLiteral("downloads-section-ongoing");
    const QString failed = QStringLiteral("downloads-section-failed");
    const QString completed = QStringLiteral("downloads-section-completed");
    const QString available = QStringLiteral("downloads-section-available");
    // Only the first heading is compared with 0: each later one must lie beyond the one before it,
    // so a missing heading (-1) fails as well.
    ASSERT_TRUE(at(ongoing) >= 0 && at(failed) > at(ongoing) && at(completed) > at(failed) && at(available) > at(completed))
        << keys.join(QLatin1Char(' ')).toStdString();
    // The slice starts just after one heading and stops just before the next. With headings at 0
    // and 2, `mid(1, 1)` yields the single row between them.
    EXPECT_EQ(keys.mid(at(ongoing) + 1, at(failed) - at(ongoing) - 1), QStringList{QStringLiteral("download-row-qwen2.5:7b")});
    EXPECT_EQ(keys.mid(at(failed) + 1, at(completed) - at(failed) - 1), QStringList{QStringLiteral("download-row-mistral:7b")});
    EXPECT_EQ(keys.mid(at(completed) + 1, at(available) - at(completed) - 1),
              QStringList{QStringLiteral("download-row-mistral:7b")})
        << "an installed model with a failed entry is listed twice";
    // Nothing follows the last section, so this counts its rows. Two catalogue models are left out
    // of it: qwen2.5:7b is being downloaded and mistral:7b is installed.
    EXPECT_EQ(keys.size() - at(available) - 1, modelCatalogueFor(kOllama).size() - 2);
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("download-action-retry-mistral:7b")));
    // Two rows share this object name and `findChild` returns one of them, so the check holds only
    // while the failed row is the one it meets first.
    EXPECT_NE(find<QWidget>(QStringLiteral("download-row-mistral:7b"))->findChild<AiFailureDetailsBox*>(), nullptr);
    EXPECT_EQ(text(QStringLiteral("download-size-gemma3n:e4b")), QStringLiteral("7.55 GB"));
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("download-action-start-gemma3n:e4b")));
    EXPECT_EQ(panel->findChild<QToolButton*>(QStringLiteral("download-action-start-mistral:7b")), nullptr)
        << "an installed model offers no Download";
}

TEST_F(DownloadsPanelTest, ADownloadingRowShowsItsBarBytesRateAndTimeLeft) {
    // The panel is open before the download starts, so everything below arrives as live updates to
    // a panel already on show.
    open();
    start(QStringLiteral("qwen2.5:7b"));
    const QString tag = QStringLiteral("qwen2.5:7b");
    EXPECT_EQ(text(QStringLiteral("download-status-") + tag), QStringLiteral("Preparing\u2026 preparing"));
    EXPECT_EQ(text(QStringLiteral("download-estimate-") + tag), QStringLiteral("~4.68 GB expected"));
    const auto sink = runtime->of(tag)->sink;
    sink(bytes(1'000'000'000, 4'000'000'000));
    EXPECT_EQ(text(QStringLiteral("download-status-") + tag), QStringLiteral("Downloading"));
    EXPECT_EQ(text(QStringLiteral("download-bytes-") + tag), QStringLiteral("1 GB of 4 GB"));
    EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("download-rate-") + tag), nullptr) << "one sample gives no rate";
    // The clock moves only when told to. 100 MB more in 2 s gives 50 MB/s, and the 2.9 GB still to
    // come at that rate take 58 s.
    clock->advance(2s);
    sink(bytes(1'100'000'000, 4'000'000'000));
    EXPECT_EQ(text(QStringLiteral("download-rate-") + tag), QStringLiteral("50 MB/s"));
    EXPECT_EQ(text(QStringLiteral("download-eta-") + tag), QStringLiteral("0:00:58 left"));
    QProgressBar* bar = find<QProgressBar>(QStringLiteral("download-bar-") + tag);
    EXPECT_EQ(bar->maximum(), 1000);
    // The bar counts in thousandths: 1.1 GB of 4 GB is 0.275, so 275.
    EXPECT_EQ(bar->value(), 275);
    QToolButton* cancel = find<QToolButton>(QStringLiteral("download-action-cancel-") + tag);
    EXPECT_EQ(cancel->toolTip(), QStringLiteral("Cancel"));
    cancel->click();
    settle();
    EXPECT_EQ(text(QStringLiteral("download-status-") + tag), QStringLiteral("Canceled"));
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("download-action-start-") + tag)) << "a canceled row offers Download";
}

TEST_F(DownloadsPanelTest, LmStudioDetachesAndDeletesPartialDataAfterConfirming) {
    const QString tag = QStringLiteral("qwen/qwen2.5-7b");
    open(kLmStudio, QStringLiteral("http://localhost:1234/v1"));
    // The runtime id decides the wording and the actions here; the fake behind it is the same one
    // the Ollama tests use.
    start(tag, kLmStudio, QStringLiteral("http://localhost:1234/v1"));
    DownloadProgress percent;
    // The bar follows the two numbers and not the text: 43 of 100 gives 430, where the text's
    // 42.5% would have given 425.
    percent.bytesDone = 43;
    percent.bytesTotal = 100;
    percent.progressText = QStringLiteral("42.5%");
    runtime->of(tag)->sink(percent);
    EXPECT_EQ(find<QProgressBar>(QStringLiteral("download-bar-") + tag)->value(), 430) << "a percentage fills the bar";
    // The button keeps the object name it has for Ollama, but for LM Studio it detaches: the queue
    // stops watching and the download goes on in LM Studio.
    QToolButton* detach = find<QToolButton>(QStringLiteral("download-action-cancel-") + tag);
    EXPECT_EQ(detach->toolTip(), QStringLiteral("Detach"));
    detach->click();
    settle();
    EXPECT_EQ(text(QStringLiteral("download-status-") + tag), QStringLiteral("Still downloading in LM Studio"));
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("download-action-reattach-") + tag));

    // What the fake will report as left behind after the delete. It has to be set before the click
    // that leads to the cleanup.
    runtime->cleanup.left << QStringLiteral("/models/qwen/x.part");
    runtime->cleanup.perModel = true;
    find<QToolButton>(QStringLiteral("download-action-discard-") + tag)->click();
    QDialog* dialog = nullptr;
    // The confirmation appears as a top-level window some time after the click, so it is searched
    // for among the application's windows, and a hidden one does not count.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("discard-confirm-dialog") && w->isVisible()) dialog = qobject_cast<QDialog*>(w);
        return dialog != nullptr;
    }));
    // The last sample's 43 is shown as a byte count, and the model by its display name instead of
    // its tag. Only the start of the text is pinned here.
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("discard-confirm-text"))
                    ->text()
                    .startsWith(QStringLiteral("43 B of Qwen 2.5 (7B) has been downloaded.")));
    dialog->findChild<QPushButton*>(QStringLiteral("discard-confirm-delete"))->click();
    // The note changes once the cleanup has finished. `text` records a failure whenever the label
    // is missing, so the note's label must already exist on each pass of this wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(QStringLiteral("download-note-") + tag).startsWith(QStringLiteral("Stopped watching")); }));
    EXPECT_EQ(text(QStringLiteral("download-note-") + tag),
              QStringLiteral("Stopped watching, but 43 B is still on disk \u2014 LM Studio has the file open. Cancel the "
                             "download in LM Studio, then try Delete again."));
}

TEST_F(DownloadsPanelTest, AnUnreachableRuntimeSaysSoAndCloseCloses) {
    runtime->reachable = false;
    // `checked()` turns true even when the runtime did not answer, so `open` succeeds here too.
    open();
    EXPECT_TRUE(find<QLabel>(QStringLiteral("downloads-unreachable-banner"))->isVisible());
    EXPECT_EQ(text(QStringLiteral("downloads-unreachable-banner")),
              QStringLiteral("Ollama is not responding at ") + kUrl +
                  QStringLiteral(", so what it already has is unknown. Start it from Settings, then reopen this."));
    find<QToolButton>(QStringLiteral("downloads-close-button"))->click();
    EXPECT_TRUE(closed);
}

// It answers, but its list cannot be read: not "not responding", and no model is called missing.
TEST_F(DownloadsPanelTest, AnUnreadableModelListSaysSoAndMarksNothingMissing) {
    runtime->listUnreadable = true;
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(QStringLiteral("downloads-unreachable-banner"))->isVisible(); }));
    EXPECT_EQ(text(QStringLiteral("downloads-unreachable-banner")),
              QStringLiteral("Ollama answers at ") + kUrl +
                  QStringLiteral(", but its model list could not be read, so what it already has is unknown. Check that "
                                 "this address is Ollama's, then reopen this."));
    // Opening the panel has already asked the runtime, so the count is compared with this snapshot
    // and not with zero.
    const int asked = runtime->installedAsked;
    const InstalledModels check = test::runTask(queue->refreshInstalled(kUrl, kOllama));
    EXPECT_TRUE(check.reachable);
    EXPECT_TRUE(check.listUnreadable);
    EXPECT_TRUE(check.installed.isEmpty());
    EXPECT_EQ(runtime->installedAsked - asked, 1) << "a list that cannot be read is not asked again for every model";
}

// Takes the window's close requests as the host does while the exit sequence runs: counted, and
// the window kept open.
class CloseRequests : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Showing, painting, resizing and the rest pass through to the window untouched.
        if (event->type() != QEvent::Close) return false;
        // A close event starts out accepted. Without this call `QWidget::close` would hide the
        // window even though the filter kept the event from it.
        event->ignore();
        ++count;
        return true;
    }
};

// While the sheet is open the window is blocked by no modal dialog, so the window system's close
// reaches it (the exit sequence then closes the sheet), and downloads go on.
TEST_F(DownloadsPanelTest, ClosingTheWindowReachesTheWindowWhileTheSheetIsOpen) {
    // The window owns `content`, and the sheet is later looked up among the window's children. No
    // panel of the fixture is used, so `panel` stays null.
    QWidget window;
    window.resize(800, 900);
    auto* content = new QWidget(&window);
    CloseRequests requests;
    window.installEventFilter(&requests);
    window.show();
    start(QStringLiteral("qwen2.5:7b"));
    auto shown = std::make_shared<test::Started<int>>();
    // The lambda captures nothing on purpose: it is a temporary that is gone once this statement
    // ends, while its parameters are copied into the coroutine and live until the sheet closes.
    test::drive([](QWidget* content, std::shared_ptr<DownloadQueueNotifier> queue) -> QCoro::Task<int> {
        co_await showDownloadsDialog(content, queue, kOllama, kUrl);
        co_return 0;
    }(content, queue), shown);
    QDialog* sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        sheet = window.findChild<QDialog*>(QStringLiteral("downloads-dialog"));
        return sheet && sheet->isVisible();
    }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a modal sheet swallows the window's close button";

    window.close();
    EXPECT_EQ(requests.count, 1) << "the close request reaches the window";
    EXPECT_TRUE(window.isVisible());
    // Rejecting the sheet ends the awaited `showDownloadsDialog`, which lets the coroutine finish
    // and set `done`.
    sheet->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown->done; }));
    // The entry is keyed by tag and runtime id together. The fake never ended the download, so
    // only a cancel from the sheet could have stopped it.
    EXPECT_TRUE(queue->state().entry({QStringLiteral("qwen2.5:7b"), kOllama})->running) << "the download runs on";
}

}  // namespace
}  // namespace tarnwell
