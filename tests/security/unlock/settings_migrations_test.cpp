/*
 * Tests the step that brings stored settings up to the current schema: it moves an API key out of
 * the settings map into the credential store, then stamps a version. The first tests call the
 * helper functions on parsed maps alone, while the fixture-based ones go through the encrypted
 * settings file and so need a session key in the slot. The last ones follow the theme and text
 * scale notifiers, which read the same file, through locking and unlocking. Asynchronous calls run
 * to their end in runTask before anything is checked.
 */
#include "app/security/unlock/settings_migrations.h"

#include "app/security/unlock/appearance_notifiers.h"
#include "app/settings/settings_store.h"
#include "tests/security/unlock/unlock_fixture.h"
#include "tests/support/run_task.h"

namespace tarnwell {
namespace {

using test::runTask;

// A missing, negative, quoted or fractional version counts as 0, the same as a map that was never
// stamped. The value 4 comes back as it is, so a version above the current 1 is not cut down.
TEST(SettingsSchemaVersion, ReadsOnlyNonNegativeIntegers) {
    const struct {
        const char* json;
        int version;
    } cases[] = {{R"({})", 0}, {R"({"settings_schema_version": 1})", 1}, {R"({"settings_schema_version": 4})", 4},
                 {R"({"settings_schema_version": -2})", 0}, {R"({"settings_schema_version": "1"})", 0},
                 {R"({"settings_schema_version": 1.5})", 0}};
    for (const auto& c : cases) EXPECT_EQ(settingsSchemaVersion(SettingsMap::parse(c.json)), c.version) << c.json;
}

TEST(SettingsMapsEqual, IgnoresOrderButNotValues) {
    EXPECT_TRUE(settingsMapsEqual(SettingsMap::parse(R"({"a": 1, "b": [1]})"), SettingsMap::parse(R"({"b": [1], "a": 1})")));
    EXPECT_FALSE(settingsMapsEqual(SettingsMap::parse(R"({"a": 1})"), SettingsMap::parse(R"({"a": 2})")));
    EXPECT_FALSE(settingsMapsEqual(SettingsMap::parse(R"({"a": 1})"), SettingsMap::parse(R"({"a": 1, "b": 1})")));
    // Both maps have two entries here, so a comparison that only counted entries, or looked only
    // at the shared key "a", would wrongly pass them as equal.
    EXPECT_FALSE(settingsMapsEqual(SettingsMap::parse(R"({"a": 1, "c": 1})"), SettingsMap::parse(R"({"a": 1, "b": 1})")));
}

TEST(MoveApiKeyToCredentials, MovesOnlyAKeyOfAKnownProvider) {
    const struct {
        const char* json;
        bool moved;
    } cases[] = {
        {R"({"ai_api_key": " sk-1 ", "ai_provider_id": " openai "})", true},
        {R"({"ai_api_key": "   ", "ai_provider_id": "openai"})", false},
        {R"({"ai_api_key": "sk-1", "ai_provider_id": " "})", false},
        {R"({"ai_provider_id": "openai"})", false},
    };
    // In the first case both values carry blanks: " sk-1 " under " openai " has to arrive as
    // "sk-1" in the row "openai". A key or provider made only of blanks counts as absent, and then
    // neither the store nor the map may change.
    for (const auto& c : cases) {
        test::MemoryCredentialStore store;
        const SettingsMap before = SettingsMap::parse(c.json);
        const SettingsMap after = runTask(moveApiKeyToCredentials(before, store));
        if (c.moved) {
            EXPECT_EQ(store.rows.value(QStringLiteral("openai")).value(QStringLiteral("apiKey")), QStringLiteral("sk-1"));
            // The fallback "x" tells an emptied entry from a removed one: a removed entry would
            // yield "x" and fail, so the entry must still exist and hold an empty string.
            EXPECT_EQ(after.value("ai_api_key", std::string("x")), "");
        } else {
            EXPECT_TRUE(store.rows.isEmpty()) << c.json;
            EXPECT_EQ(after, before) << c.json;
        }
    }
}

TEST(MoveApiKeyToCredentials, FailsWhenTheCredentialDoesNotReadBack) {
    test::MemoryCredentialStore store;
    // With this flag write() finishes normally but stores nothing. Only reading the credential
    // back can reveal the loss, and without that check the key would be blanked in the settings
    // while existing nowhere else.
    store.dropWrites = true;
    try {
        runTask(moveApiKeyToCredentials(SettingsMap::parse(R"({"ai_api_key": "k", "ai_provider_id": "anthropic"})"), store));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("credential for anthropic did not read back after the write"));
    }
}

// The store is unlocked with a real session key in a temporary data directory.
class MigrateSettingsSchemaTest : public test::UnlockFixture {
protected:
    // The base SetUp must run first, because it makes the folder that writeHeader writes into. The
    // key it returns goes into the session slot, which the settings file needs for both writing
    // and reading; the fixture's TearDown clears it again.
    void SetUp() override {
        test::UnlockFixture::SetUp();
        setSessionMasterKey(writeHeader(QStringLiteral("pw")));
    }
    QDateTime settingsWrittenAt() const {
        return QFileInfo(QDir(dataDir()).filePath(QStringLiteral("settings.enc"))).lastModified();
    }
};

TEST_F(MigrateSettingsSchemaTest, MovesTheLegacyKeyAndStampsTheVersion) {
    // The map has no version entry, so it reads as version 0. The unrelated theme entry is there
    // to show that the migration carries other settings through unchanged.
    runTask(writeSettings(SettingsMap::parse(R"({"ai_api_key": "sk-9", "ai_provider_id": "openai", "theme_mode": "dark"})")));
    test::MemoryCredentialStore store;
    runTask(migrateSettingsSchema(store));
    const SettingsMap stored = runTask(readSettings());
    EXPECT_EQ(stored.value("settings_schema_version", 0), 1);
    EXPECT_EQ(stored.value("ai_api_key", std::string("x")), "");
    EXPECT_EQ(stored.value("theme_mode", std::string()), "dark");
    EXPECT_EQ(store.rows.value(QStringLiteral("openai")).value(QStringLiteral("apiKey")), QStringLiteral("sk-9"));
}

TEST_F(MigrateSettingsSchemaTest, ACurrentMapWithoutLegacyKeyIsNotWritten) {
    runTask(writeSettings(SettingsMap::parse(R"({"settings_schema_version": 1, "theme_mode": "dark"})")));
    const QString file = QDir(dataDir()).filePath(QStringLiteral("settings.enc"));
    QFile stamp(file);
    // Append gives the write access that setFileTime needs without truncating the file, so the
    // encrypted settings stay readable for the migration.
    ASSERT_TRUE(stamp.open(QIODevice::Append));
    // The file is dated back to 2001 because a rewrite right after the first write might get the
    // same timestamp. Now any rewrite moves the time to the present and shows up in the last
    // check.
    ASSERT_TRUE(stamp.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)), QFileDevice::FileModificationTime));
    stamp.close();
    test::MemoryCredentialStore store;
    runTask(migrateSettingsSchema(store));
    EXPECT_EQ(settingsWrittenAt(), QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
}

TEST_F(MigrateSettingsSchemaTest, AFailureIsLoggedAndNotPassedOn) {
    const SettingsMap original = SettingsMap::parse(R"({"ai_api_key": "k", "ai_provider_id": "openai"})");
    runTask(writeSettings(original));
    test::MemoryCredentialStore store;
    store.dropWrites = true;
    EXPECT_NO_THROW(runTask(migrateSettingsSchema(store)));
    // Equality with the original covers two things at once: the API key "k" is still in the
    // settings, and no version was stamped on a map whose key could not be moved.
    EXPECT_EQ(runTask(readSettings()), original);
}

// Unreadable is not empty: the schema step must not turn an unreadable legacy file into a fresh
// settings.enc (which would also delete the legacy file).
TEST_F(MigrateSettingsSchemaTest, AnUnreadableLegacyFileIsKeptAndNothingIsMigratedOverIt) {
    const QString legacy = QDir(dataDir()).filePath(QStringLiteral("settings.json"));
    // The first text breaks off in the middle of an object, so it does not parse; the second is
    // valid JSON but an array. Both count as unreadable, and the file must come through byte for
    // byte.
    for (const QByteArray& bytes : {QByteArray("{\"ai_api_key\": "), QByteArray("[\"not an object\"]")}) {
        {
            // The inner block closes the file before the migration runs, so the bytes are flushed
            // to disk by then.
            QFile file(legacy);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
        }
        test::MemoryCredentialStore store;
        EXPECT_NO_THROW(runTask(migrateSettingsSchema(store)));
        QFile file(legacy);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << bytes.toStdString();
        EXPECT_EQ(file.readAll(), bytes);
        EXPECT_FALSE(QFile::exists(QDir(dataDir()).filePath(QStringLiteral("settings.enc")))) << bytes.toStdString();
    }
}

// The JSON type decides whether a value counts as loaded, not whether its content is known.
// "sepia" is a string, so the theme is loaded but falls back to system, while the number 2 is no
// theme at all and leaves it unloaded. For the scale the integer 2 is accepted as 2.0, and a
// missing or text value leaves 1.0, unloaded.
TEST_F(MigrateSettingsSchemaTest, AppearanceLoadsOnlyValuesOfTheRightKind) {
    const struct {
        const char* json;
        ThemeMode mode;
        bool themeLoaded;
        double scale;
        bool scaleLoaded;
    } cases[] = {
        {R"({"theme_mode": "dark", "ui_text_scale": 1.25})", ThemeMode::dark, true, 1.25, true},
        {R"({"theme_mode": "light", "ui_text_scale": 2})", ThemeMode::light, true, 2.0, true},
        {R"({"theme_mode": "sepia"})", ThemeMode::system, true, 1.0, false},
        {R"({"theme_mode": 2, "ui_text_scale": "big"})", ThemeMode::system, false, 1.0, false},
    };
    for (const auto& c : cases) {
        runTask(writeSettings(SettingsMap::parse(c.json)));
        // New notifiers for each case keep a loaded flag or value from the case before out of the
        // result.
        ThemeModeNotifier theme;
        TextScaleNotifier scale;
        runTask(theme.load());
        runTask(scale.load());
        EXPECT_EQ(theme.state(), c.mode) << c.json;
        EXPECT_EQ(theme.loaded(), c.themeLoaded) << c.json;
        EXPECT_EQ(scale.state(), c.scale) << c.json;
        EXPECT_EQ(scale.loaded(), c.scaleLoaded) << c.json;
    }
}

TEST_F(MigrateSettingsSchemaTest, AppearanceReadWhileLockedTriesAgainAfterUnlock) {
    runTask(writeSettings(SettingsMap::parse(R"({"theme_mode": "dark"})")));
    // The bytes must be taken before the slot is cleared: clearing wipes the key object, and
    // bytes() is empty from then on.
    QByteArray keyBytes = sessionMasterKey()->bytes();
    clearSessionMasterKey();
    ThemeModeNotifier theme;
    runTask(theme.load());
    EXPECT_FALSE(theme.loaded());
    EXPECT_EQ(theme.state(), ThemeMode::system);
    // The same key bytes go back in, since settings.enc was written under them. The second load()
    // is made on the same notifier, so a failed first read must not be remembered as final.
    setSessionMasterKey(std::make_shared<MasterKey>(std::move(keyBytes)));
    runTask(theme.load());
    EXPECT_EQ(theme.state(), ThemeMode::dark);
}

// The lock screen comes before the settings can be read: it wears the copy of the last choice,
// and the stored setting still decides after unlock.
TEST_F(MigrateSettingsSchemaTest, TheLastChosenThemeShowsWhileLockedAndTheSettingDecidesAfterUnlock) {
    {
        ThemeModeNotifier chosen;
        runTask(chosen.set(ThemeMode::dark));
    }
    // The copy goes out over the preferences channel, so the test lets the event loop run until it
    // arrives rather than expecting it as soon as set() ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return preferences.value(QStringLiteral("theme_mode")) == QStringLiteral("dark"); }));
    QByteArray keyBytes = sessionMasterKey()->bytes();
    clearSessionMasterKey();
    ThemeModeNotifier locked;
    runTask(locked.load());
    EXPECT_EQ(locked.state(), ThemeMode::dark);
    EXPECT_FALSE(locked.loaded()) << "the copy must not stand in for the setting";

    setSessionMasterKey(std::make_shared<MasterKey>(std::move(keyBytes)));
    // This writes the setting directly and not through a notifier, so the copy still says dark
    // while the setting says light. Only with the two in conflict can the next load show which one
    // wins.
    runTask(writeSettings(SettingsMap::parse(R"({"theme_mode": "light"})")));
    runTask(locked.load());
    EXPECT_EQ(locked.state(), ThemeMode::light);
    EXPECT_TRUE(locked.loaded());
    ASSERT_TRUE(QTest::qWaitFor([&] { return preferences.value(QStringLiteral("theme_mode")) == QStringLiteral("light"); }))
        << "the copy follows the setting for the next start";
}

}  // namespace
}  // namespace tarnwell
