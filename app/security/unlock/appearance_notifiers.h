#pragma once
// The theme mode and the text scale that the user chose, read from the settings once they can be
// read (the settings read as empty while the program is locked). Until then the theme mode is the
// copy kept in the platform preferences, so that the lock screen already wears the chosen theme.

#include "app/core/providers.h"

#include <qcoro/qcorotask.h>

namespace tarnwell {

enum class ThemeMode { system, light, dark };
QString name(ThemeMode mode);
// "light" and "dark" name theirs; any other text is system.
ThemeMode themeModeNamed(const QString& text);

inline constexpr char kThemeModeKey[] = "theme_mode";
inline constexpr char kTextScaleKey[] = "ui_text_scale";

class ThemeModeNotifier : public Notifier<ThemeMode> {
    Q_OBJECT
public:
    ThemeModeNotifier() : Notifier(ThemeMode::system) {}
    // Does nothing once a text value was found. The settings win when they hold a theme, else the
    // copy does; the state changes only when the winner names another theme.
    QCoro::Task<> load();
    // The state changes at once (a later load keeps it); completes when the settings hold it.
    QCoro::Task<> set(ThemeMode mode);
    bool loaded() const { return loaded_; }

private:
    void adopt(ThemeMode mode);

    bool loaded_ = false;
};

class TextScaleNotifier : public Notifier<double> {
    Q_OBJECT
public:
    TextScaleNotifier() : Notifier(1.0) {}
    // Does nothing once a number was found.
    QCoro::Task<> load();
    // The state changes at once (a later load keeps it); completes when the settings hold it.
    QCoro::Task<> set(double factor);
    bool loaded() const { return loaded_; }

private:
    bool loaded_ = false;
};

// Built with their defaults; building starts a load.
extern const Provider<ThemeModeNotifier> themeModeProvider;
extern const Provider<TextScaleNotifier> textScaleProvider;

}  // namespace tarnwell
