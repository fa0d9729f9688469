/*
 * Drives the app shell through a fake window channel: what it shows, when it starts the
 * maintenance, and how a close request leads to the exit. The fixture's shells only record that
 * maintenance was asked for, while two tests run the real maintenance on a database in a temporary
 * folder. Close requests arrive as channel events, and the calls recorded in return show how far
 * the exit has come. Most effects appear only once the event loop runs, so the tests wait for a
 * condition before they compare.
 */
#include "app/shell/app_shell_widget.h"

#include "app/analysis/ui/analysis_setup_dialog.h"
#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/schema_creation.h"
#include "app/editor/node_size_measurer.h"
#include "app/library/library_analysis_places.h"
#include "app/papers/paper_search_panel.h"
#include "app/runtimes/download_queue.h"
#include "app/runtimes/model_downloads_panel.h"
#include "app/runtimes/runtime_state.h"
#include "app/storage/master_key.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/shell/startup_maintenance.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/page_stack.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

const QString kWindow = QString::fromLatin1(bridge::channels::kWindow);

// Opens setState to the tests, so a change of settings can be staged without the services, which
// are left empty.
class SetAiSettings : public AiSettingsNotifier {
public:
    SetAiSettings() : AiSettingsNotifier(AiSettingsServices{}) {}
    void set(AiSettings settings) { setState(std::move(settings)); }
};
class SetThemeMode : public ThemeModeNotifier {
public:
    void set(ThemeMode mode) { setState(mode); }
};

class AppShellTest : public ::testing::Test {
protected:
    // The real maintenance's data folder, with preferences that hold nothing.
    void keepDataIn(const QTemporaryDir& dir) {
        // Copied into the handler, which stays registered after the caller's folder object is
        // gone. Every directory method gets this same path.
        const QString path = dir.path();
        channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                             [path](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 reply(bridge::MethodResult::success(path));
                                             });
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(bridge::MethodResult::success()); });
    }
    void SetUp() override {
        channels.registry().setMethodHandler(
            kWindow, [this](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
                // The argument is added only when there is one: a call without any is recorded as
                // "hide", one with a boolean as "setPreventClose true".
                windowCalls << (arguments.isValid() ? method + QLatin1Char(' ') + arguments.toString() : method);
                reply(bridge::MethodResult::success());
            });
        // A cloud provider, so that the exit has no local runtime to unload; the close test counts
        // on this when it expects that no runtime was asked for.
        AiSettings cloud = AiSettings::defaults();
        cloud.providerId = QStringLiteral("anthropic");
        cloud.model = QStringLiteral("claude-sonnet");
        aiSettings->set(cloud);
    }

    // The shell gets a bare pointer to the fixture's scope and shares its notifiers, so a shell
    // must be gone before the fixture is. Tests keep it in a local variable, which sees to that.
    std::unique_ptr<AppShell> makeShell() {
        AppShellParts parts;
        parts.scope = &scope;
        parts.aiSettings = aiSettings;
        parts.themeMode = themeMode;
        parts.textScale = textScale;
        parts.makeHome = [] {
            auto* home = new QWidget;
            home->setObjectName(QStringLiteral("test_home"));
            return home;
        };
        // Stands in for the real maintenance: it keeps the database it was given, so the length of
        // the list is the number of starts.
        parts.startMaintenance = [this](std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer&,
                                        std::function<void(const QString&)>) {
            maintenanceDatabases.push_back(std::move(database));
        };
        // Answers that there is no such runtime, but records the id first, so a test can see
        // whether the exit looked for one.
        parts.runtimes.runtimeFor = [this](const QString& id) -> std::shared_ptr<RuntimeDownloadService> {
            runtimesAsked << id;
            return nullptr;
        };
        parts.runtimes.timer = timers.timer();
        return std::make_unique<AppShell>(std::move(parts));
    }

    // Goes in through the channel, as the native window's request does, so the shell's
    // subscription is tested along with its reaction.
    void requestClose() { channels.registry().emitEvent(kWindow, QStringLiteral("closeRequested"), QVariant()); }
    // "destroy" is the last call of the exit sequence, so its presence means the sequence has run
    // through.
    bool ended() const { return windowCalls.contains(QStringLiteral("destroy")); }

    test::ScopedChannels channels;
    ProviderScope scope;
    std::shared_ptr<SetAiSettings> aiSettings = std::make_shared<SetAiSettings>();
    std::shared_ptr<SetThemeMode> themeMode = std::make_shared<SetThemeMode>();
    std::shared_ptr<TextScaleNotifier> textScale = std::make_shared<TextScaleNotifier>();
    test::ManualTimers timers;
    QStringList windowCalls;
    QStringList runtimesAsked;
    std::vector<std::shared_ptr<MapDatabase>> maintenanceDatabases;
};

TEST_F(AppShellTest, ShowsTheHomeOnItsPageStackAndInterceptsClosing) {
    auto shell = makeShell();
    ASSERT_NE(shell->pageStack(), nullptr);
    EXPECT_EQ(shell->pageStack()->top()->objectName(), QStringLiteral("test_home"));
    // The stack must also be reachable from a page upwards, not just from the shell.
    EXPECT_EQ(PageStack::of(shell->pageStack()->top()), shell->pageStack());
    // The call is not required to have been made when makeShell returns, only soon after.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !windowCalls.isEmpty(); }, 1000));
    EXPECT_EQ(windowCalls, QStringList{"setPreventClose true"});
}

TEST_F(AppShellTest, MaintenanceStartsOncePerShellWhateverItsInputsDo) {
    auto shell = makeShell();
    ASSERT_EQ(maintenanceDatabases.size(), 1u);
    EXPECT_EQ(maintenanceDatabases[0], scope.read(mapDatabaseProvider)) << "on the open database";

    // Both inputs really change here, the model and the theme, while the shell is alive; neither
    // may start the maintenance a second time.
    AiSettings changed = aiSettings->state();
    changed.model = QStringLiteral("claude-opus");
    aiSettings->set(changed);
    themeMode->set(ThemeMode::dark);
    EXPECT_EQ(maintenanceDatabases.size(), 1u) << "a rebuild starts nothing again";

    // The first shell is destroyed before the second is made, so the second start can only come
    // from the new one.
    shell.reset();
    auto next = makeShell();
    EXPECT_EQ(maintenanceDatabases.size(), 2u) << "a new shell (after a lock) starts them again";
}

// A tarnwell.db that is there but empty (emptied by a broken copy, say) becomes a new database as
// well, and the user is told once.
TEST_F(AppShellTest, TheRealMaintenanceCreatesTheDatabaseAsSoonAsTheShellExists) {
    for (const bool emptyFile : {false, true}) {
        SCOPED_TRACE(emptyFile ? "an empty file" : "no file");
        QTemporaryDir dir;
        keepDataIn(dir);
        const QString file = QDir(dir.path()).filePath(QString::fromLatin1(MapDatabase::kFileName));
        if (emptyFile) {
            // The temporary file object creates the file and closes it at the end of the
            // statement, leaving it at zero bytes.
            ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
        }
        // Set before the shell is made, because its maintenance opens the database without being
        // asked again.
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 'k')));
        {
            AppShellParts parts;
            parts.scope = &scope;
            parts.aiSettings = aiSettings;
            parts.themeMode = themeMode;
            parts.textScale = textScale;
            parts.makeHome = [] { return new QWidget; };
            parts.startMaintenance = startStartupMaintenance;
            AppShell shell(std::move(parts));
            // Nothing else asks the database anything: the maintenance alone opens it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(file).size() > 0; }, 5000));
            // This statement waits on the open behind the shell's own wait, which has been answered by then.
            const SqlRow version =
                test::runTask(scope.read(mapDatabaseProvider)->readSingleRow(QStringLiteral("PRAGMA user_version")));
            // A file that merely has some bytes is not enough; the schema must be stamped with the
            // current version.
            EXPECT_EQ(version.value(QStringLiteral("user_version")), SqlValue(qint64(kSchemaVersion)));
            QStringList notices;
            for (const QLabel* label : shell.findChildren<QLabel*>(QStringLiteral("snack_bar_message")))
                notices << label->text();
            // One notice for the emptied file and none for the missing one, which is an ordinary
            // first start.
            EXPECT_EQ(notices, emptyFile ? QStringList{QString::fromUtf8(kEmptyDatabaseFileNotice)} : QStringList());
            // Drops this pass's database from the scope, so the next pass opens one in its own
            // folder.
            scope.invalidate(mapDatabaseProvider);
        }
        clearSessionMasterKey();
    }
}

// A maps row from another build (a number no column type holds) must not stop either job.
TEST_F(AppShellTest, TheRealMaintenanceSkipsAMapRowThatCannotBeReadAndServesTheOthers) {
    QTemporaryDir dir;
    keepDataIn(dir);
    setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 'k')));
    std::vector<std::exception_ptr> escaped;
    // Collects errors that leave a detached job, where no caller could catch them. The handler
    // refers to a local list, so it is taken off again before the test ends.
    setUnhandledAsyncErrorHandler([&](std::exception_ptr error) { escaped.push_back(error); });
    {
        const auto database = scope.read(mapDatabaseProvider);
        const auto run = [&](const char* sql) { test::runTask(database->runStatement(QString::fromLatin1(sql))); };
        // 1e300 is far beyond a 64-bit integer, so modified_at of the "bad" row cannot be read as
        // one. The "good" row beside it is the one that must still be served.
        run("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES "
            "('bad', 'Bad', 'native', 0, 1e300), ('good', 'Good', 'native', 0, 0)");
        run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s', 'good', 'S', 'root')");
        // Neither node is given a position, so there is something to back-fill; the wait below
        // looks at the child.
        run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES "
            "('root', 'good', 's', NULL, 'Root', 0, 0), ('child', 'good', 's', 'root', 'Child', 0, 0)");
        // A deleted_at of 0 makes the tombstone old enough to be pruned.
        run("INSERT INTO deletions (id, map_id, table_name, origin_id, rev_author, rev_counter, deleted_at) VALUES "
            "('old', 'good', 'nodes', 'x', 'a', 1, 0)");
        const auto count = [&](const char* sql) {
            return test::runTask(database->selectRows(QString::fromLatin1(sql))).size();
        };
        // Starts after the rows are in, so it holds only what the maintenance logs.
        const test::LogCapture log;
        startStartupMaintenance(database, NodeSizeMeasurer(), [](const QString&) {});
        // The pruning logs the row it skips (the back-fill finds no node of that map to place), then
        // the good map's node is placed and its old tombstone dropped.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // All three must hold in the same poll: one log line for the bad map, not one per
                // attempt, then the placed child and the empty deletions table.
                return log.linesWith(QStringLiteral("map=bad")).size() == 1 &&
                       count("SELECT id FROM nodes WHERE id = 'child' AND position_x IS NOT NULL") == 1 &&
                       count("SELECT id FROM deletions") == 0;
            },
            5000))
            << log.lines().join(u'\n').toStdString();
        EXPECT_TRUE(escaped.empty()) << "no job ended on the unreadable row";
        scope.invalidate(mapDatabaseProvider);
    }
    setUnhandledAsyncErrorHandler({});
    clearSessionMasterKey();
}

TEST_F(AppShellTest, TwoCloseRequestsRunOneExitSequence) {
    auto shell = makeShell();
    test::LogCapture log;
    // Both requests are sent before the event loop is waited on, so the second meets a sequence
    // that has begun but not finished.
    requestClose();
    requestClose();
    EXPECT_TRUE(shell->isClosing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended(); }, 2000));
    // A third request after the end must not start the sequence over. The short wait gives a wrong
    // extra call time to show up in the list.
    requestClose();
    QTest::qWait(20);

    EXPECT_EQ(windowCalls, (QStringList{"setPreventClose true", "hide", "destroy"}));
    EXPECT_EQ(log.linesWith(QStringLiteral("phase=closing")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("phase=hidden")).size(), 1);
    EXPECT_TRUE(runtimesAsked.isEmpty()) << "nothing recorded and a cloud provider: no unload request";
    EXPECT_TRUE(scope.read(runtimeClosingFlag)->state()) << "the root's closing card stays up until the window is gone";
}

// A dialog that will not be dismissed, as the analysis set-up while its runtime set-up runs.
class StubbornDialog : public QDialog {
public:
    using QDialog::QDialog;
    // QDialog sends both Escape and a close event through reject, and ignores the close if it is
    // still visible afterwards. With this left empty, the exit cannot get rid of the dialog by
    // politely closing it.
    void reject() override {}
};

// Covers the top-level windows of the whole program, not just children of the main one. A window
// without an object name is listed by its class, so a failed comparison tells which one stayed
// open.
QStringList visibleOtherWindows(const QWidget* main) {
    QStringList names;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget != main && widget->isVisible())
            names << (widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                     : widget->objectName());
    return names;
}

// Each way the program opens a window over its main one: none may keep the window's close button
// from working (Qt drops the window system's close while a modal dialog is open), and every one of
// them goes when the main window closes, so the exit sequence runs and the program ends.
TEST_F(AppShellTest, ClosingTheWindowClosesEveryOtherWindowOfTheProgramAndRunsTheExit) {
    installAnalysisSetup(scope);
    const struct Case {
        const char* name;
        std::function<void(QWidget* main)> open;
    } cases[] = {
        {"Find papers", [this](QWidget* main) { openPaperSearchPanel(scope, main, {}); }},
        {"Analyse a project",
         [this](QWidget* main) { detach(scope.read(libraryAnalysisPlacesProvider)->openSetup(main, [](QString, QString) {})); }},
        {"the downloads sheet",
         [this](QWidget* main) {
             detach(showDownloadsDialog(main, scope.read(downloadQueueProvider), QStringLiteral("ollama"),
                                        QStringLiteral("http://127.0.0.1:1/v1")));
         }},
        {"a dialog a flow waits for",
         [](QWidget* main) {
             // The dialog is a parameter, not a capture: parameters are copied into the
             // coroutine's frame, while captures would vanish with the temporary lambda at its
             // first suspension. The QPointer turns null if the dialog is deleted during the wait.
             // If it is not, closing it makes the flow open another dialog in the middle of the
             // exit, and that one has to go as well.
             detach([](QPointer<QDialog> dialog) -> QCoro::Task<> {
                 co_await awaitDialog(dialog);
                 // The flow goes on after the answer and opens the next one.
                 if (dialog) openBlockingDialog(new QDialog(dialog->parentWidget()));
             }(new QDialog(main)));
         }},
        {"a sheet a click beside dismisses", [](QWidget* main) { openDismissibleDialog(new QDialog(main)); }},
        {"a dialog that refuses to be dismissed", [](QWidget* main) { openBlockingDialog(new StubbornDialog(main)); }},
        {"a window of its own",
         [](QWidget* main) {
             // Qt::Window makes it a top-level window although it has a parent, so it is listed
             // among the other windows.
             auto* window = new QWidget(main, Qt::Window);
             window->show();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left "destroy" in the list, and ended() would be true before this
        // shell had closed anything.
        windowCalls.clear();
        auto shell = makeShell();
        shell->resize(1000, 760);
        shell->show();
        c.open(shell.get());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !visibleOtherWindows(shell.get()).isEmpty(); }, 3000));
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a modal dialog swallows the window's close";

        test::LogCapture log;
        requestClose();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended(); }, 3000));
        EXPECT_EQ(visibleOtherWindows(shell.get()), QStringList()) << "nothing is left on screen to keep the program";
        EXPECT_EQ(log.linesWith(QStringLiteral("phase=hidden")).size(), 1);
        shell.reset();
        // Lets events still queued from this shell run before the next case makes its own.
        QCoreApplication::processEvents();
    }
}

TEST_F(AppShellTest, AShellTakenDownWithoutClosingGivesTheCloseButtonBack) {
    auto shell = makeShell();
    // Waits for "setPreventClose true" first, so that the destruction has something to take back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !windowCalls.isEmpty(); }, 1000));
    shell.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowCalls.size() == 2; }, 1000));
    EXPECT_EQ(windowCalls.last(), QStringLiteral("setPreventClose false"));
    // The event is sent with no shell left. An unchanged count of two shows that the subscription
    // ended with the shell.
    requestClose();
    QTest::qWait(20);
    EXPECT_EQ(windowCalls.size(), 2) << "nobody listens any more";
}

}  // namespace
}  // namespace tarnwell
