/*
 * Computes panel sizes from the window's size alone, keeping no state.
 */
#include "app/ui/panel_size.h"

#include <algorithm>

namespace tarnwell {

PanelConstraints expandedPanelConstraints(const PanelConstraints& normal, bool expanded, QSize window) {
    return expanded ? PanelConstraints{window, window} : normal;
}

bool showsPanelsAsDialogs(QSize window) {
    return window.width() >= kDialogMinWindowWidth;
}

double sidePanelMaxHeight(QSize window, std::optional<double> minimumHeight, std::optional<double> fraction,
                          std::optional<double> maximumHeight) {
    const double height = window.height();
    const double available = height - 64;
    if (available <= 0) return height;
    if (!showsPanelsAsDialogs(window)) return available * 0.94;
    // Both bounds are capped by the available height, and the lower one wins if they cross. With
    // the defaults, a window 800 high gives 600; one 400 high leaves 336, which caps both bounds
    // and lifts 300 to 336.
    const double lower = std::min(minimumHeight.value_or(440), available);
    const double upper = std::min(maximumHeight.value_or(700), available);
    return std::clamp(height * fraction.value_or(0.75), lower, std::max(lower, upper));
}

}  // namespace tarnwell
