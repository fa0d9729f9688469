/*
 * Reads and changes single entries of the settings map for the update feature. Readers fetch the
 * map and fall back to a default when an entry is missing or has the wrong type; updateSettingText
 * is the strict exception and throws. Writers pass updateSettings a lambda that edits the map,
 * then await the save.
 */
#include "app/update/update_settings.h"

namespace tarnwell {

std::optional<QString> updateSettingText(const SettingsMap& settings, const char* key) {
    const auto found = settings.find(key);
    if (found == settings.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw FormatException(QStringLiteral("setting %1 is not a text").arg(QLatin1String(key)));
    return fromUtf8(found->get<std::string>());
}

QCoro::Task<bool> readAutoCheck() {
    const SettingsMap settings = co_await readSettings();
    const auto found = settings.find(update_keys::kAutoCheck);
    // Only a stored boolean false turns the check off. A missing entry, or a text such as "false",
    // counts as on.
    co_return found == settings.end() || !found->is_boolean() || found->get<bool>();
}

QCoro::Task<> writeAutoCheck(bool enabled) {
    // Captured by value, so the lambda does not refer back to this coroutine's parameters.
    auto save = updateSettings([enabled](SettingsMap& map) { map[update_keys::kAutoCheck] = enabled; });
    co_await std::move(save);
}

QCoro::Task<> setSkipVersion(QString version) {
    // There is one key, so skipping another version replaces the one skipped before.
    auto save = updateSettings([version](SettingsMap& map) { map[update_keys::kSkipVersion] = toUtf8(version); });
    co_await std::move(save);
}

QCoro::Task<> clearSkipVersion() {
    auto save = updateSettings([](SettingsMap& map) { map.erase(update_keys::kSkipVersion); });
    co_await std::move(save);
}

QCoro::Task<QString> readFeedUrlOverride() {
    const SettingsMap settings = co_await readSettings();
    const auto found = settings.find(update_keys::kFeedUrl);
    // A value that is not a text counts as no override here.
    co_return found != settings.end() && found->is_string() ? fromUtf8(found->get<std::string>()).trimmed() : QString();
}

QCoro::Task<QString> effectiveFeedUrl(QString builtInDefault) {
    const QString override = co_await readFeedUrlOverride();
    co_return override.isEmpty() ? builtInDefault : override;
}

QCoro::Task<> saveFeedUrlOverride(QString url) {
    const QString trimmed = url.trimmed();
    auto save = updateSettings([trimmed](SettingsMap& map) {
        // Text of only spaces also removes the key, after which effectiveFeedUrl returns the
        // built-in address.
        if (trimmed.isEmpty())
            map.erase(update_keys::kFeedUrl);
        else
            map[update_keys::kFeedUrl] = toUtf8(trimmed);
    });
    co_await std::move(save);
}

QCoro::Task<std::optional<Timestamp>> lastUpdateCheckTime() {
    const SettingsMap settings = co_await readSettings();
    const auto found = settings.find(update_keys::kLastCheckedAt);
    if (found == settings.end() || !found->is_string()) co_return std::nullopt;
    const QString text = fromUtf8(found->get<std::string>()).trimmed();
    if (text.isEmpty()) co_return std::nullopt;
    // Text that is not a valid ISO 8601 time gives none, which the section shows as "never".
    const auto parsed = Timestamp::tryParseIso8601(text);
    if (!parsed) co_return std::nullopt;
    co_return parsed->toLocal();
}

}  // namespace tarnwell
