/*
 * Pins down the rules of the unlock form that need no window: which problem is reported first,
 * when a key file is handed on, which texts are shown, and where the strength bands begin. Each
 * check passes plain values to a function and compares the result, so the tests share no state.
 */
#include "app/security/unlock/unlock_form.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(UnlockForm, RefusesWithTheTextForTheFirstProblem) {
    const QString strong = QStringLiteral("Tr0ub4dor&3-horse-staple");
    const QString weak = QStringLiteral("abc");
    const QString tooWeak =
        QStringLiteral("Passphrase is too weak. Use a longer mix of letters, numbers and symbols (or add a key file).");
    const struct {
        const char* label;
        UnlockForm form;
        std::optional<QString> refusal;
    } cases[] = {
        {"empty", {true, {}, {}, false, {}}, QStringLiteral("Enter a passphrase.")},
        {"key file on, none picked", {false, weak, {}, true, {}}, QStringLiteral("Select your key file.")},
        {"confirmation differs", {true, strong, strong + QLatin1Char('x'), false, {}}, QStringLiteral("Passphrases do not match.")},
        {"weak without key file", {true, weak, weak, false, {}}, tooWeak},
        {"weak with key file", {true, weak, weak, true, QByteArray("kf")}, std::nullopt},
        {"strong", {true, strong, strong, false, {}}, std::nullopt},
        {"unlock never judges strength", {false, weak, {}, false, {}}, std::nullopt},
    };
    // In each form the first value is true when a passphrase is being set up and false when
    // unlocking, and no refusal means the form may be submitted. The differing confirmation uses
    // the strong passphrase, so weakness cannot be the cause there. "abc" is refused on its own
    // but accepted along with a key file.
    for (const auto& c : cases) EXPECT_EQ(refuseUnlockForm(c.form), c.refusal) << c.label;
}

TEST(UnlockForm, PassesTheKeyFileOnlyWhileTheBoxIsOn) {
    EXPECT_EQ(keyFileToSubmit({false, QStringLiteral("p"), {}, true, QByteArray("kf")}), QByteArray("kf"));
    // The picked bytes are still in the form here, so the box alone must decide; otherwise a file
    // chosen earlier would go into the key unnoticed.
    EXPECT_EQ(keyFileToSubmit({false, QStringLiteral("p"), {}, false, QByteArray("kf")}), std::nullopt);
}

TEST(UnlockForm, TextsNameTheKeyFileWhenItIsUsed) {
    EXPECT_EQ(wrongCredentialsText(false), QStringLiteral("Wrong passphrase. Try again."));
    EXPECT_EQ(wrongCredentialsText(true), QStringLiteral("Wrong passphrase or key file. Try again."));
    EXPECT_EQ(noRecoveryWarningText(true),
              QStringLiteral("If you lose this passphrase or key file, your data cannot be recovered. There is no backdoor."));
    EXPECT_EQ(noRecoveryWarningText(false),
              QStringLiteral("If you lose this passphrase, your data cannot be recovered. There is no backdoor."));
}

TEST(UnlockForm, StrengthBands) {
    EXPECT_EQ(strengthBand(0), StrengthBand::none);
    // Each band includes its lower limit: 0.5 is already fair and 0.8 already strong, while 0.49
    // and 0.79 stay one band below.
    EXPECT_EQ(strengthBand(0.49), StrengthBand::weak);
    EXPECT_EQ(strengthBand(0.5), StrengthBand::fair);
    EXPECT_EQ(strengthBand(0.79), StrengthBand::fair);
    EXPECT_EQ(strengthBand(0.8), StrengthBand::strong);
}

}  // namespace
}  // namespace tarnwell
