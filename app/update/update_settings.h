#pragma once
// The update_* keys of the settings map and their accessors. Setters save the whole map and wait
// for the save.

#include "app/core/timestamp.h"
#include "app/settings/settings_store.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnwell {

namespace update_keys {
inline constexpr char kAutoCheck[] = "update_auto_check";
inline constexpr char kFeedUrl[] = "update_feed_url";
inline constexpr char kPublicKey[] = "update_public_key";
inline constexpr char kSkipVersion[] = "update_skip_version";
inline constexpr char kLastCheckedAt[] = "update_last_checked_at";
inline constexpr char kCachedLatestVersion[] = "update_cached_latest_version";
inline constexpr char kCachedAssetName[] = "update_cached_asset_name";
inline constexpr char kCachedAssetUrl[] = "update_cached_asset_url";
inline constexpr char kCachedSha256[] = "update_cached_sha256";
inline constexpr char kCachedSignature[] = "update_cached_signature";
inline constexpr char kCachedNotesVersion[] = "update_cached_notes_version";
inline constexpr char kCachedNotesMarkdown[] = "update_cached_notes_markdown";
}  // namespace update_keys

// The maker's download server, under which latest.json and the installers lie.
inline constexpr char kBuiltInUpdateFeedUrl[] = "https://downloads.tarnwell.app/desktop/";

// The text under the key; none when absent or null. Another JSON type throws FormatException, so
// that a damaged settings map fails the check instead of being read as empty.
std::optional<QString> updateSettingText(const SettingsMap& settings, const char* key);

QCoro::Task<bool> readAutoCheck();
QCoro::Task<> writeAutoCheck(bool enabled);
QCoro::Task<> setSkipVersion(QString version);
QCoro::Task<> clearSkipVersion();
// update_feed_url trimmed, or empty.
QCoro::Task<QString> readFeedUrlOverride();
// The override when set, else the built-in default.
QCoro::Task<QString> effectiveFeedUrl(QString builtInDefault = QString::fromLatin1(kBuiltInUpdateFeedUrl));
// An empty text removes the override.
QCoro::Task<> saveFeedUrlOverride(QString url);
// update_last_checked_at as local time; none when absent or unreadable.
QCoro::Task<std::optional<Timestamp>> lastUpdateCheckTime();

}  // namespace tarnwell
