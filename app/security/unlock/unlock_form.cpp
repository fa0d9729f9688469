/*
 * Decides whether a filled-in unlock or set-up form may be submitted, which key file goes with it,
 * and how the outcome is worded. All of it is plain functions without state or widgets: UnlockPage
 * gathers an UnlockForm, asks for a refusal, and submits only when there is none.
 */
#include "app/security/unlock/unlock_form.h"

#include "app/security/passphrase_strength.h"

namespace tarnwell {

// The first failed check decides the text, so an empty passphrase is reported before a missing key
// file or a mismatch.
std::optional<QString> refuseUnlockForm(const UnlockForm& form) {
    if (form.passphrase.isEmpty()) return QStringLiteral("Enter a passphrase.");
    if (form.useKeyFile && !form.keyFileBytes) return QStringLiteral("Select your key file.");
    if (form.setupMode) {
        if (form.confirmation != form.passphrase) return QStringLiteral("Passphrases do not match.");
        // Exactly 0.5 passes. This is the same limit at which strengthBand() turns from weak to
        // fair, so the meter and the refusal agree; change both together.
        if (!form.useKeyFile && passphraseStrength(form.passphrase) < 0.5)
            return QStringLiteral(
                "Passphrase is too weak. Use a longer mix of letters, numbers and symbols (or add a key file).");
    }
    return std::nullopt;
}

std::optional<QByteArray> keyFileToSubmit(const UnlockForm& form) {
    // Unticking the box does not clear the bytes in the form, so callers must go through here and
    // not read keyFileBytes directly.
    return form.useKeyFile ? form.keyFileBytes : std::nullopt;
}

QString wrongCredentialsText(bool useKeyFile) {
    return QStringLiteral("Wrong passphrase") + (useKeyFile ? QStringLiteral(" or key file") : QString()) +
           QStringLiteral(". Try again.");
}

QString noRecoveryWarningText(bool useKeyFile) {
    return QStringLiteral("If you lose this passphrase") + (useKeyFile ? QStringLiteral(" or key file") : QString()) +
           QStringLiteral(", your data cannot be recovered. There is no backdoor.");
}

QString missingKeyHeaderText() {
    return QStringLiteral("The credentials file (crypto_header.json) is missing or cannot be read. Retry, or choose "
                          "the data directory that holds it.");
}

// Each limit belongs to the band above it: 0.49 is weak, 0.5 fair, 0.79 fair and 0.8 strong.
StrengthBand strengthBand(double score) {
    if (score <= 0) return StrengthBand::none;
    if (score < 0.5) return StrengthBand::weak;
    if (score < 0.8) return StrengthBand::fair;
    return StrengthBand::strong;
}

}  // namespace tarnwell
