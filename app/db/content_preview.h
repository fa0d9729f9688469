#pragma once

#include <QString>

namespace tarnwell {

inline constexpr qsizetype kContentPreviewLength = 100;

// A text of more than 100 UTF-16 units becomes its first 100 followed by "…"; a surrogate pair
// that the cut would split is left out whole, so the preview stays valid text.
QString contentPreview(const QString& text);

}  // namespace tarnwell
