#pragma once

#include <QColor>

namespace tarnwell {

// `over` laid at `alpha` (0 to 1) on the opaque `under`.
inline QColor blend(const QColor& over, double alpha, const QColor& under) {
    return QColor::fromRgbF(under.redF() + (over.redF() - under.redF()) * alpha,
                            under.greenF() + (over.greenF() - under.greenF()) * alpha,
                            under.blueF() + (over.blueF() - under.blueF()) * alpha);
}

}  // namespace tarnwell
