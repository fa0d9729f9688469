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

// Windows at least this wide show panels as dialogs; narrower ones as bottom sheets.
inline constexpr int kDialogMinWindowWidth = 600;
bool showsPanelsAsDialogs(QSize window);

// A bottom sheet's heights as fractions of the window height: it can be dragged between the least
// and the most, and opens at the initial one.
struct BottomSheetHeights {
    double least = 0.3;
    double initial = 0.62;
    double most = 0.9;
};

double sidePanelMaxHeight(QSize window, std::optional<double> minimumHeight = std::nullopt,
                          std::optional<double> fraction = std::nullopt, std::optional<double> maximumHeight = std::nullopt);

}  // namespace tarnwell
