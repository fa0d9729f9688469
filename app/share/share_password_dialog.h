#pragma once
// Asks for the password of a received share file, and for its key file when the file was sealed
// with one. The share import shows it again, with the reason, after every attempt that failed.

#include "app/security/key_derivation.h"
#include "app/share/share_container.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>

class QLabel;
class QLineEdit;

namespace tarnwell {

class KeyFileField;

class SharePasswordPrompt : public AppDialog {
    Q_OBJECT
public:
    SharePasswordPrompt(const ShareHeader& header, const QString& error, QWidget* parent = nullptr);

    // Set once the user submitted a complete answer.
    const std::optional<ShareSecret>& secret() const { return secret_; }

private:
    SharePasswordPrompt(const ShareHeader& header, const QString& error, QWidget* parent, QWidget* content);
    void submit();
    void setError(const QString& error);

    bool usesKeyFile_;
    QLineEdit* password_;
    KeyFileField* keyFile_ = nullptr;
    QLabel* error_;
    std::optional<KeyFileChoice> keyFileChoice_;
    std::optional<ShareSecret> secret_;
};

// The answer, or none when the prompt is cancelled or its screen goes away.
QCoro::Task<std::optional<ShareSecret>> askSharePassword(QPointer<QWidget> context, ShareHeader header,
                                                         QString errorText);

}  // namespace tarnwell
