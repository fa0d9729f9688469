/*
 * Brings the settings map to the current schema version and moves the API key out of it into the
 * credential store. migrateSettingsSchema() reads the settings, works on copies and writes the
 * result back only if it differs, so a failure before that write leaves the stored settings as
 * they were. The key is blanked in the map only after the store has given it back, so a failed
 * move does not lose it.
 */
#include "app/security/unlock/settings_migrations.h"

#include "app/logging/logger.h"
#include "app/settings/ai_settings.h"
#include "app/settings/ai_settings_notifier.h"

namespace tarnwell {

namespace {

QString trimmedText(const SettingsMap& settings, const char* key) {
    const auto found = settings.find(key);
    if (found == settings.end() || !found->is_string()) return {};
    return QString::fromStdString(found->get<std::string>()).trimmed();
}

}  // namespace

int settingsSchemaVersion(const SettingsMap& settings) {
    const auto found = settings.find(kSettingsSchemaVersionKey);
    if (found == settings.end() || !found->is_number_integer()) return 0;
    const auto version = found->get<qint64>();
    // A missing, non-integer, negative or too large version counts as 0, so every step runs on
    // such a map.
    return version >= 0 && version <= std::numeric_limits<int>::max() ? static_cast<int>(version) : 0;
}

bool settingsMapsEqual(const SettingsMap& a, const SettingsMap& b) {
    // With equal sizes and unique keys, finding each entry of a in b is enough; b cannot hold an
    // extra one.
    if (a.size() != b.size()) return false;
    for (auto entry = a.begin(); entry != a.end(); ++entry) {
        const auto other = b.find(entry.key());
        if (other == b.end() || *other != entry.value()) return false;
    }
    return true;
}

QCoro::Task<SettingsMap> moveApiKeyToCredentials(SettingsMap settings, CredentialStore& store) {
    const QString key = trimmedText(settings, ai_keys::kApiKey);
    if (key.isEmpty()) co_return settings;
    const QString provider = trimmedText(settings, ai_keys::kProviderId);
    // Without a provider there is nothing to file the key under, so it stays in the settings.
    if (provider.isEmpty()) co_return settings;

    const QString credentialKey = QString::fromLatin1(kApiKeyCredential);
    auto write = store.write(provider, credentialKey, key);
    co_await std::move(write);
    auto readBack = store.selectProviderCredentialRows(provider);
    const QMap<QString, QString> rows = co_await std::move(readBack);
    if (rows.value(credentialKey) != key)
        throw StateError(QStringLiteral("credential for ") + provider + QStringLiteral(" did not read back after the write"));
    // Blanked, not removed; a second run stops at the empty key above, so the move can be
    // repeated.
    settings[ai_keys::kApiKey] = "";
    co_return settings;
}

QCoro::Task<SettingsMap> runSettingsMigrations(SettingsMap settings, CredentialStore& store) {
    // Index i moves a map of version i to version i + 1.
    using Step = QCoro::Task<SettingsMap> (*)(SettingsMap, CredentialStore&);
    // Raising kSettingsSchemaVersion needs a step added here: an array longer than its list is
    // filled with null pointers, which the loop would call.
    static constexpr Step kSteps[kSettingsSchemaVersion] = {moveApiKeyToCredentials};
    for (int step = settingsSchemaVersion(settings); step < kSettingsSchemaVersion; ++step) {
        auto migrated = kSteps[step](std::move(settings), store);
        settings = co_await std::move(migrated);
    }
    settings[kSettingsSchemaVersionKey] = kSettingsSchemaVersion;
    co_return settings;
}

QCoro::Task<> migrateSettingsSchema(CredentialStore& store) {
    auto read = readSettings();
    const SettingsMap settings = co_await std::move(read);
    const int from = settingsSchemaVersion(settings);
    try {
        SettingsMap migrated = settings;
        if (from <= 0) {
            auto steps = runSettingsMigrations(settings, store);
            migrated = co_await std::move(steps);
        }
        // Runs at any version, so a key that turns up in settings already marked as current is
        // moved too. When the steps have just moved it, the field is blank and nothing changes.
        auto moved = moveApiKeyToCredentials(std::move(migrated), store);
        SettingsMap result = co_await std::move(moved);
        if (settingsMapsEqual(settings, result)) co_return;

        result[kSettingsSchemaVersionKey] = kSettingsSchemaVersion;
        auto write = writeSettings(std::move(result));
        co_await std::move(write);
        logEvent(QStringLiteral("[settings] migrated schema"), LogLevel::info,
                 {IntLogField(QStringLiteral("from"), from), IntLogField(QStringLiteral("to"), kSettingsSchemaVersion)});
    } catch (...) {
        // The error ends here, so the caller is not told and goes on with the settings as they are
        // stored.
        logError(QStringLiteral("[settings] schema migration failed"), std::current_exception(), {},
                 {IntLogField(QStringLiteral("from"), from)});
    }
}

}  // namespace tarnwell
