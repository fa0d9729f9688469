#include "app/security/passphrase_strength.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(PassphraseStrengthTest, Scores) {
    struct Case {
        QString text;
        double score;
    };
    const Case cases[] = {
        {QString(), 0.0},
        {QStringLiteral(" \t\n"), 0.0},
        {QStringLiteral("aaaa"), 0.0725},           // (1 + 0.15 * 3) * 4 / 80
        {QStringLiteral("aa aa"), 0.0725},          // blanks are not counted
        {QStringLiteral("abcD"), 0.25},             // 4 distinct, two classes
        {QStringLiteral("é"), 0.05},                // accented letters are symbols
        {QStringLiteral("abcdEFGH12#$"), 1.0},      // 12 * 7 / 80 = 1.05, clamped
        {QStringLiteral("Tr0ub4dor&3"), 0.888125},  // 10 distinct, 1 repeat, 4 classes
    };
    for (const Case& c : cases) EXPECT_NEAR(passphraseStrength(c.text), c.score, 1e-9) << c.text.toStdString();
}

}  // namespace
}  // namespace tarnwell
