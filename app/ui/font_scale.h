#pragma once

#include <QFont>

namespace tarnwell {

// The font at factor times its size, whether its size is set in points or in pixels.
QFont scaledFont(QFont font, double factor);

}  // namespace tarnwell
