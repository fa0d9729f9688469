#pragma once
// Settings migrations that must wait for the master key: the schema version and the move of a
// legacy API key into the credential store.

#include "app/settings/settings_store.h"

#include <qcoro/qcorotask.h>

namespace tarnwell {

class CredentialStore;

inline constexpr int kSettingsSchemaVersion = 1;
inline constexpr char kSettingsSchemaVersionKey[] = "settings_schema_version";

// The stored version when it is an integer of 0 or more, else 0.
int settingsSchemaVersion(const SettingsMap& settings);
// Same entries with equal values, in any order.
bool settingsMapsEqual(const SettingsMap& a, const SettingsMap& b);
// Moves a non-blank ai_api_key of a non-blank ai_provider_id into the store and blanks it; fails
// when the credential does not read back.
QCoro::Task<SettingsMap> moveApiKeyToCredentials(SettingsMap settings, CredentialStore& store);
// Every step from the map's version up to the current one, then the current version.
QCoro::Task<SettingsMap> runSettingsMigrations(SettingsMap settings, CredentialStore& store);
// Reads, migrates and writes the settings when anything changed. Failures are logged only.
QCoro::Task<> migrateSettingsSchema(CredentialStore& store);

}  // namespace tarnwell
