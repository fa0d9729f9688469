#pragma once
// The rules of the unlock and set-up form, apart from its widgets.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnwell {

struct UnlockForm {
    bool setupMode = false;
    QString passphrase;
    QString confirmation;
    bool useKeyFile = false;
    std::optional<QByteArray> keyFileBytes;
};

// The text that refuses the form, or none when it may be submitted. Set-up judges strength only
// without a key file; unlocking never does.
std::optional<QString> refuseUnlockForm(const UnlockForm& form);

// The key file passed on: the picked bytes while the key-file box is on.
std::optional<QByteArray> keyFileToSubmit(const UnlockForm& form);

QString wrongCredentialsText(bool useKeyFile);
QString noRecoveryWarningText(bool useKeyFile);
// Shown when the key header vanished or cannot be read at unlock.
QString missingKeyHeaderText();

enum class StrengthBand { none, weak, fair, strong };
// none for a score of 0 (the meter then shows no value), weak below 0.5, fair below 0.8.
StrengthBand strengthBand(double score);

}  // namespace tarnwell
