/*
 * Keeps the theme mode and the text scale as notifier states backed by the settings. The providers
 * return a notifier at once with its default and start load() without waiting for it, so a stored
 * value arrives as a later state change. In both notifiers loaded_ means that load() has nothing
 * left to decide: load() sets it on finding a value, set() before writing one.
 */
#include "app/security/unlock/appearance_notifiers.h"

#include "app/core/async.h"
#include "app/settings/optional_preference.h"
#include "app/settings/settings_store.h"

#include <QPointer>

namespace tarnwell {

QString name(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::system: return QStringLiteral("system");
    case ThemeMode::light: return QStringLiteral("light");
    case ThemeMode::dark: return QStringLiteral("dark");
    }
    return {};
}

ThemeMode themeModeNamed(const QString& text) {
    return text == QLatin1String("light")  ? ThemeMode::light
           : text == QLatin1String("dark") ? ThemeMode::dark
                                           : ThemeMode::system;
}

QCoro::Task<> ThemeModeNotifier::load() {
    if (loaded_) co_return;
    QPointer<ThemeModeNotifier> self(this);
    auto read = readSettings();
    const SettingsMap settings = co_await std::move(read);
    // The notifier may be gone after the await, and a set() that ran meanwhile must not be
    // overwritten by the older value just read.
    if (!self || loaded_) co_return;
    const auto found = settings.find(kThemeModeKey);
    if (found != settings.end() && found->is_string()) {
        loaded_ = true;
        adopt(themeModeNamed(QString::fromStdString(found->get<std::string>())));
        // Brings the copy in line with the settings, which may hold another theme than the one
        // last remembered.
        detach(rememberPreference(QString::fromLatin1(kThemeModeKey), name(state())));
        co_return;
    }
    // Locked, or never chosen in these settings (a save that failed, a new database elsewhere): the
    // copy of the last choice, which a setting found by a later load still replaces.
    auto remembered = optionalPreference(QString::fromLatin1(kThemeModeKey));
    const QString copy = co_await std::move(remembered);
    if (!self || loaded_ || copy.isEmpty()) co_return;
    adopt(themeModeNamed(copy));
}

void ThemeModeNotifier::adopt(ThemeMode mode) {
    // Loads are asked for again while no setting is found; the same answer is no change.
    if (mode != state()) setState(mode);
}

QCoro::Task<> ThemeModeNotifier::set(ThemeMode mode) {
    // Set before the write, so that a load() still waiting for its read drops the result instead
    // of undoing this choice.
    loaded_ = true;
    setState(mode);
    detach(rememberPreference(QString::fromLatin1(kThemeModeKey), name(mode)));
    auto write = updateSettings([mode](SettingsMap& map) { map[kThemeModeKey] = name(mode).toStdString(); });
    co_await std::move(write);
}

QCoro::Task<> TextScaleNotifier::load() {
    if (loaded_) co_return;
    QPointer<TextScaleNotifier> self(this);
    auto read = readSettings();
    const SettingsMap settings = co_await std::move(read);
    if (!self || loaded_) co_return;
    const auto found = settings.find(kTextScaleKey);
    // With no number the scale stays as it is and loaded_ stays false for another try; unlike the
    // theme, the scale has no copy to fall back on.
    if (found == settings.end() || !found->is_number()) co_return;
    loaded_ = true;
    setState(found->get<double>());
}

QCoro::Task<> TextScaleNotifier::set(double factor) {
    loaded_ = true;
    setState(factor);
    auto write = updateSettings([factor](SettingsMap& map) { map[kTextScaleKey] = factor; });
    co_await std::move(write);
}

const Provider<ThemeModeNotifier> themeModeProvider(QStringLiteral("themeModeProvider"), [](ProviderRef&) {
    auto notifier = std::make_shared<ThemeModeNotifier>();
    detach(notifier->load());
    return notifier;
});

const Provider<TextScaleNotifier> textScaleProvider(QStringLiteral("textScaleProvider"), [](ProviderRef&) {
    auto notifier = std::make_shared<TextScaleNotifier>();
    detach(notifier->load());
    return notifier;
});

}  // namespace tarnwell
