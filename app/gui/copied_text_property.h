#pragma once
// An inline object of a text document whose format carries this property copies as that text (a
// typeset formula as its source), where the object character would say nothing.

#include <QTextFormat>

namespace tarnwell {

inline constexpr int kCopiedTextProperty = QTextFormat::UserProperty + 100;

}  // namespace tarnwell
