/*
 * Supplies the fixed lists behind the Settings screen: tab order and labels, and the text-size
 * steps. A step's position in its list doubles as the id of its button on the Display tab, so
 * reordering the steps moves both together.
 */
#include "app/settings/screen/settings_launch.h"

#include <cmath>

namespace tarnwell {

const QList<SettingsTab>& settingsTabs() {
    static const QList<SettingsTab> tabs{SettingsTab::ai, SettingsTab::data, SettingsTab::security,
                                         SettingsTab::display, SettingsTab::about};
    return tabs;
}

QString settingsTabLabel(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::ai: return QStringLiteral("AI");
    case SettingsTab::data: return QStringLiteral("Data");
    case SettingsTab::security: return QStringLiteral("Security");
    case SettingsTab::display: return QStringLiteral("Display");
    case SettingsTab::about: return QStringLiteral("About");
    }
    // Reached only by a value outside the enum, which then gets an empty label.
    return {};
}

const QList<TextScaleStep>& textScaleSteps() {
    static const QList<TextScaleStep> steps{{QStringLiteral("Small"), 0.85},
                                            {QStringLiteral("Normal"), 1.0},
                                            {QStringLiteral("Large"), 1.15},
                                            {QStringLiteral("XL"), 1.3}};
    return steps;
}

// The factor 1.15 gives index 2; a scale of 1.2 lies between two steps and gives -1.
int textScaleStepIndex(double scale) {
    const auto& steps = textScaleSteps();
    for (int i = 0; i < steps.size(); ++i) {
        // The stored number went through JSON; compare with a tolerance far below the step spacing.
        if (std::abs(steps[i].factor - scale) < 1e-9) return i;
    }
    return -1;
}

}  // namespace tarnwell
