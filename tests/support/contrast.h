#pragma once
// The contrast ratio of two colours as the web's accessibility guidelines define it: 1 for equal
// colours, 21 for black on white; 4.5 is the least that body text needs.

#include <QColor>

#include <algorithm>
#include <cmath>

namespace tarnwell::test {

inline double relativeLuminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b) {
    const double lighter = std::max(relativeLuminance(a), relativeLuminance(b));
    const double darker = std::min(relativeLuminance(a), relativeLuminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

}  // namespace tarnwell::test
