#pragma once
// How the Settings screen opens: the first tab and whether the AI tab tests the connection at once.

#include <QList>
#include <QString>

namespace tarnwell {

// In the order of the tab bar.
enum class SettingsTab { ai, data, security, display, about };

const QList<SettingsTab>& settingsTabs();
QString settingsTabLabel(SettingsTab tab);

struct SettingsLaunch {
    SettingsTab tab = SettingsTab::ai;
    bool runDiagnostics = false;
};

struct TextScaleStep {
    QString label;
    double factor;
};

// "Small" 0.85, "Normal" 1.0, "Large" 1.15, "XL" 1.3.
const QList<TextScaleStep>& textScaleSteps();
// The step whose factor equals the scale, else -1 (no segment selected).
int textScaleStepIndex(double scale);

}  // namespace tarnwell
