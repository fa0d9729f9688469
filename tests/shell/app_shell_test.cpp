#include "app/shell/app_shell_widget.h"

#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/schema_creation.h"
#include "app/security/master_key.h"
#include "app/runtimes/runtime_state.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/shell/startup_maintenance.h"
#include "app/ui/page_stack.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

const QString kWindow = QString::fromLatin1(bridge::channels::kWindow);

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
    void SetUp() override {
        channels.registry().setMethodHandler(
            kWindow, [this](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
                windowCalls << (arguments.isValid() ? method + QLatin1Char(' ') + arguments.toString() : method);
                reply(bridge::MethodResult::success());
            });
        AiSettings cloud = AiSettings::defaults();
        cloud.providerId = QStringLiteral("anthropic");
        cloud.model = QStringLiteral("claude-sonnet");
        aiSettings->set(cloud);
    }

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
        parts.startMaintenance = [this](std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer&) {
            maintenanceDatabases.push_back(std::move(database));
        };
        parts.runtimes.runtimeFor = [this](const QString& id) -> std::shared_ptr<RuntimeDownloadService> {
            runtimesAsked << id;
            return nullptr;
        };
        parts.runtimes.timer = timers.timer();
        return std::make_unique<AppShell>(std::move(parts));
    }

    void requestClose() { channels.registry().emitEvent(kWindow, QStringLiteral("closeRequested"), QVariant()); }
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
    EXPECT_EQ(PageStack::of(shell->pageStack()->top()), shell->pageStack());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !windowCalls.isEmpty(); }, 1000));
    EXPECT_EQ(windowCalls, QStringList{"setPreventClose true"});
}

TEST_F(AppShellTest, MaintenanceStartsOncePerShellWhateverItsInputsDo) {
    auto shell = makeShell();
    ASSERT_EQ(maintenanceDatabases.size(), 1u);
    EXPECT_EQ(maintenanceDatabases[0], scope.read(mapDatabaseProvider)) << "on the open database";

    AiSettings changed = aiSettings->state();
    changed.model = QStringLiteral("claude-opus");
    aiSettings->set(changed);
    themeMode->set(ThemeMode::dark);
    EXPECT_EQ(maintenanceDatabases.size(), 1u) << "a rebuild starts nothing again";

    shell.reset();
    auto next = makeShell();
    EXPECT_EQ(maintenanceDatabases.size(), 2u) << "a new shell (after a lock) starts them again";
}

TEST_F(AppShellTest, TheRealMaintenanceCreatesTheDatabaseAsSoonAsTheShellExists) {
    QTemporaryDir dir;
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [&dir](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(dir.path()));
                                         });
    channels.registry().setMethodHandler(
        QString::fromLatin1(bridge::channels::kPreferences),
        [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(bridge::MethodResult::success()); });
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
        const QString file = QDir(dir.path()).filePath(QString::fromLatin1(MapDatabase::kFileName));
        // Nothing else asks the database anything: the maintenance alone opens it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(file); }, 5000));
        const SqlRow version =
            test::runTask(scope.read(mapDatabaseProvider)->readSingleRow(QStringLiteral("PRAGMA user_version")));
        EXPECT_EQ(version.value(QStringLiteral("user_version")), SqlValue(qint64(kSchemaVersion)));
        scope.invalidate(mapDatabaseProvider);
    }
    clearSessionMasterKey();
}

TEST_F(AppShellTest, TwoCloseRequestsRunOneExitSequence) {
    auto shell = makeShell();
    test::LogCapture log;
    requestClose();
    requestClose();
    EXPECT_TRUE(shell->isClosing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended(); }, 2000));
    requestClose();
    QTest::qWait(20);

    EXPECT_EQ(windowCalls, (QStringList{"setPreventClose true", "hide", "destroy"}));
    EXPECT_EQ(log.linesWith(QStringLiteral("phase=closing")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("phase=hidden")).size(), 1);
    EXPECT_TRUE(runtimesAsked.isEmpty()) << "nothing recorded and a cloud provider: no unload request";
    EXPECT_TRUE(scope.read(runtimeClosingFlag)->state()) << "the root's closing card stays up until the window is gone";
}

TEST_F(AppShellTest, AShellTakenDownWithoutClosingGivesTheCloseButtonBack) {
    auto shell = makeShell();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !windowCalls.isEmpty(); }, 1000));
    shell.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowCalls.size() == 2; }, 1000));
    EXPECT_EQ(windowCalls.last(), QStringLiteral("setPreventClose false"));
    requestClose();
    QTest::qWait(20);
    EXPECT_EQ(windowCalls.size(), 2) << "nobody listens any more";
}

}  // namespace
}  // namespace tarnwell
