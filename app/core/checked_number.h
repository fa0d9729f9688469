#pragma once
// Conversions of outside numbers that must not overflow.

#include <QtGlobal>

#include <optional>

namespace tarnwell {

// The double cut towards zero, or none when it is NaN or outside the 64-bit integer range
// (a plain cast would then be undefined).
inline std::optional<qint64> int64FromDouble(double value) {
    // 2^63 itself is out of range; NaN fails both comparisons.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
    return static_cast<qint64>(value);
}

}  // namespace tarnwell
