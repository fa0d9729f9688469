/*
 * Scores a passphrase by its distinct characters, weighted by how many of four character classes
 * appear; whitespace counts for nothing.
 */
#include "app/security/passphrase_strength.h"

#include <QSet>

#include <algorithm>

namespace tarnwell {

double passphraseStrength(const QString& text) {
    if (text.trimmed().isEmpty()) return 0.0;
    bool lower = false, upper = false, digit = false, symbol = false;
    QSet<char32_t> distinct;
    qsizetype total = 0;
    for (const char32_t c : text.toUcs4()) {
        if (QChar::isSpace(c)) continue;
        if (c >= U'a' && c <= U'z')
            lower = true;
        else if (c >= U'A' && c <= U'Z')
            upper = true;
        else if (c >= U'0' && c <= U'9')
            digit = true;
        else
            symbol = true;
        distinct.insert(c);
        ++total;
    }
    static constexpr double kClassFactor[] = {0, 4, 5, 6, 7};
    const double factor = kClassFactor[int(lower) + int(upper) + int(digit) + int(symbol)];
    const double unique = double(distinct.size());
    // Ten different lowercase letters give 10 * 4 / 80 = 0.5, while one letter typed ten times
    // gives (1 + 0.15 * 9) * 4 / 80 = 0.1175.
    const double score = (unique + 0.15 * (double(total) - unique)) * factor / 80.0;
    return std::clamp(score, 0.0, 1.0);
}

}  // namespace tarnwell
