// The theme is kept twice: in the encrypted settings and, for the lock screen, as a copy in the
// platform preferences. Whatever state the two are left in, the start reaches the library in the
// theme of the store that wins, and the shell's loads settle instead of asking for one another.

#include "app/core/providers.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/security/unlock/lock_gate_widget.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/settings/settings_store.h"
#include "app/shell/app_shell_widget.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/security/unlock/unlock_fixture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QVBoxLayout>

namespace tarnwell {
namespace {

using bridge::MethodResult;
using test::runTask;

// A shell whose loads set off one another would change the theme without end (on the stack, until
// it overflows): the watch cuts every listener off after a few changes and says so.
struct ChangeWatch {
    explicit ChangeWatch(NotifierBase* notifier) {
        QObject::connect(notifier, &NotifierBase::changed, notifier, [this, notifier] {
            if (++changes < kEndless) return;
            endless = true;
            QObject::disconnect(notifier, &NotifierBase::changed, nullptr, nullptr);
        });
    }
    static constexpr int kEndless = 20;
    int changes = 0;
    bool endless = false;
};

class ThemeStoresTest : public test::UnlockFixture {
protected:
    void SetUp() override {
        UnlockFixture::SetUp();
        channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kWindow),
                                             [](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 reply(MethodResult::success());
                                             });
    }

    // The theme as a start reads it while the settings are still locked.
    std::shared_ptr<ThemeModeNotifier> startLocked() {
        clearSessionMasterKey();
        auto theme = std::make_shared<ThemeModeNotifier>();
        runTask(theme->load());
        return theme;
    }

    // The shell as the gate shows it once unlocked, over the given appearance notifiers.
    AppShell* makeShell(std::shared_ptr<ThemeModeNotifier> theme, std::shared_ptr<TextScaleNotifier> scale) {
        AppShellParts parts;
        parts.scope = &scope;
        parts.aiSettings = std::make_shared<AiSettingsNotifier>(AiSettingsServices{});
        parts.themeMode = std::move(theme);
        parts.textScale = std::move(scale);
        parts.makeHome = [] { return new QWidget; };
        parts.startMaintenance = [](std::shared_ptr<MapDatabase>, const NodeSizeMeasurer&,
                                    std::function<void(const QString&)>) {};
        parts.runtimes.runtimeFor = [](const QString&) -> std::shared_ptr<RuntimeDownloadService> { return nullptr; };
        parts.runtimes.timer = timers.timer();
        return new AppShell(std::move(parts));
    }

    // A header for a passphrase in the data directory, and its key in the session.
    void setUpKey() {
        keyBytes = writeHeader(QStringLiteral("pw"))->bytes();
        unlockSession();
    }
    // Locking wipes the session's key: each unlock puts a new copy there.
    void unlockSession() { setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(keyBytes))); }

    // Unlocks and shows the shell; gives the theme the shell settled on.
    ThemeMode unlockToShell(const std::shared_ptr<ThemeModeNotifier>& theme) {
        unlockSession();
        ChangeWatch watch(theme.get());
        std::unique_ptr<AppShell> shell(makeShell(theme, std::make_shared<TextScaleNotifier>()));
        QCoreApplication::processEvents();
        EXPECT_FALSE(watch.endless) << "the loads went on asking for one another";
        EXPECT_LE(watch.changes, 1);
        return theme->state();
    }

    std::optional<std::string> storedTheme() {
        const SettingsMap stored = runTask(readSettings());
        const auto found = stored.find(kThemeModeKey);
        return found != stored.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    }

    QByteArray keyBytes;
    ProviderScope scope;
    test::ManualTimers timers;
};

// A copy ("theme_mode" in the preferences file) beside settings that never chose a theme: the copy's
// theme; beside settings that hold one: the setting's, and the copy follows it.
TEST_F(ThemeStoresTest, TheSettingsWinWhenTheyHoldATheme_ElseTheCopyDoes) {
    const struct {
        const char* copy;
        const char* settings;
        ThemeMode shown;
        const char* copyAfter;
    } cases[] = {
        {"dark", R"({"settings_schema_version": 1})", ThemeMode::dark, "dark"},
        {"light", R"({"settings_schema_version": 1, "ui_text_scale": 1.25})", ThemeMode::light, "light"},
        {"system", R"({"settings_schema_version": 1})", ThemeMode::system, "system"},
        {"sepia", R"({})", ThemeMode::system, "sepia"},
        {"dark", R"({"theme_mode": "light"})", ThemeMode::light, "light"},
    };
    setUpKey();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.copy) + " beside " + c.settings);
        unlockSession();
        runTask(writeSettings(SettingsMap::parse(c.settings)));
        preferences[QString::fromLatin1(kThemeModeKey)] = QString::fromLatin1(c.copy);
        const SettingsMap before = runTask(readSettings());

        const auto theme = startLocked();
        EXPECT_EQ(theme->state(), themeModeNamed(QString::fromLatin1(c.copy))) << "the lock screen wears the copy";
        EXPECT_EQ(unlockToShell(theme), c.shown);
        EXPECT_EQ(preferences.value(QString::fromLatin1(kThemeModeKey)).toString(), QString::fromLatin1(c.copyAfter));
        EXPECT_EQ(runTask(readSettings()), before) << "reading the theme writes no setting";
    }
}

// A theme chosen while the data folder was away: the copy was written, the settings were not.
TEST_F(ThemeStoresTest, AThemeWhoseSaveFailedIsTheOneTheNextStartOpensIn) {
    setUpKey();
    {
        ThemeModeNotifier chosen;
        const QString away = dataDir() + QStringLiteral(".away");
        ASSERT_TRUE(QDir().rename(dataDir(), away));
        EXPECT_ANY_THROW(runTask(chosen.set(ThemeMode::dark)));
        ASSERT_TRUE(QDir().rename(away, dataDir()));
    }
    ASSERT_EQ(preferences.value(QString::fromLatin1(kThemeModeKey)).toString(), QStringLiteral("dark"));
    ASSERT_EQ(storedTheme(), std::nullopt);

    const auto theme = startLocked();
    EXPECT_EQ(unlockToShell(theme), ThemeMode::dark);
}

// Dark chosen and saved; after a restart the Unlock page's "Choose a different data directory…"
// points at an empty folder, and a new database is set up there.
TEST_F(ThemeStoresTest, ANewDatabaseSetUpInAnotherFolderOpensInTheThemeChosenBefore) {
    setUpKey();
    {
        ThemeModeNotifier chosen;
        runTask(chosen.set(ThemeMode::dark));
    }
    ASSERT_EQ(storedTheme(), std::optional<std::string>("dark"));

    const auto theme = startLocked();
    auto unlock = decide();
    ASSERT_EQ(unlock->state().status, UnlockStatus::needsUnlock);
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    runTask(unlock->setDataDirectoryAndRetry(elsewhere.path()));
    ASSERT_EQ(unlock->state().status, UnlockStatus::needsSetup);

    ChangeWatch watch(theme.get());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* gate = new LockGate(unlock, [&] { return makeShell(theme, std::make_shared<TextScaleNotifier>()); });
    layout->addWidget(gate);
    window.show();
    runTask(unlock->setUp(QStringLiteral("Granite-Harbor-42-lantern!"), std::nullopt, false));
    QCoreApplication::processEvents();
    ASSERT_NE(qobject_cast<AppShell*>(gate->currentPage()), nullptr);
    EXPECT_FALSE(watch.endless) << "the loads went on asking for one another";
    EXPECT_EQ(theme->state(), ThemeMode::dark);
    EXPECT_EQ(storedTheme(), std::nullopt) << "the new database's settings chose nothing";
}

}  // namespace
}  // namespace tarnwell
