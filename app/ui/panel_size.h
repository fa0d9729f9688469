#pragma once
// Size rules of side panels, which open as dialogs over the window.

#include <QSize>

#include <optional>

namespace tarnwell {

struct PanelConstraints {
    QSize minimum;
    QSize maximum;

    bool operator==(const PanelConstraints&) const = default;
};

// An expanded panel takes exactly the window's size.
PanelConstraints expandedPanelConstraints(const PanelConstraints& normal, bool expanded, QSize window);

double sidePanelMaxHeight(QSize window, std::optional<double> minimumHeight = std::nullopt,
                          std::optional<double> fraction = std::nullopt, std::optional<double> maximumHeight = std::nullopt);

}  // namespace tarnwell
