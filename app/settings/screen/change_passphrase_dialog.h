#pragma once
// Asks for new credentials and re-encrypts the data with them. Finishes accepted when the
// passphrase was changed, rejected when cancelled.

#include "app/ui/app_dialog.h"

#include <QPointer>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnwell {

class BusySpinner;
class KeyFileField;
class ProviderScope;

class ChangePassphraseDialog : public AppDialog {
    Q_OBJECT
public:
    ChangePassphraseDialog(ProviderScope& scope, QWidget* parent);

    bool busy() const { return busy_; }
    void submit();

protected:
    bool event(QEvent* event) override;

private:
    struct Parts;
    ChangePassphraseDialog(ProviderScope& scope, QWidget* parent, Parts parts);
    void setBusy(bool busy);
    void setError(const std::optional<QString>& error);
    void setObscure(bool obscure);

    QPointer<ProviderScope> scope_;
    bool busy_ = false;
    bool obscure_ = true;
    bool useKeyFile_ = false;
    std::optional<QByteArray> keyFileBytes_;
    QLineEdit* passphrase_;
    QLineEdit* confirm_;
    KeyFileField* keyFile_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* change_;
    BusySpinner* spinner_;
};

}  // namespace tarnwell
