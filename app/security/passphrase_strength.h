#pragma once

#include <QString>

namespace tarnwell {

// A score in 0..1 from the character classes used and the number of distinct characters.
// New passphrases are accepted from 0.5.
double passphraseStrength(const QString& text);

}  // namespace tarnwell
