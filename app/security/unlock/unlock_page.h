#pragma once
// One page for both set-up (a new or legacy database gets a passphrase) and unlock.

#include "app/security/key_derivation.h"
#include "app/security/unlock/unlock_form.h"

#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace tarnwell {

class BusySpinner;
class KeyFileField;
class UnlockStateNotifier;

class UnlockPage : public QWidget {
    Q_OBJECT
public:
    UnlockPage(std::shared_ptr<UnlockStateNotifier> notifier, bool setupMode, bool keyFileRequired,
               QWidget* parent = nullptr);

    bool setupMode() const { return setupMode_; }
    // Validates, then sets up or unlocks. Does nothing while busy.
    void submit();
    // The "Remember on this device" box shows only once the keychain answered.
    void setKeychainAvailable(bool available);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void setBusy(bool busy);
    void showError(const std::optional<QString>& error);
    void offerPassphraseAgain();
    void updateNotice();
    UnlockForm form() const;

    std::shared_ptr<UnlockStateNotifier> notifier_;
    const bool setupMode_;
    const bool keyFileRequired_;
    bool useKeyFile_;
    std::optional<KeyFileChoice> keyFile_;
    bool busy_ = false;
    bool focused_ = false;

    QWidget* noticeBox_;
    QLabel* noticeText_;
    QLineEdit* passphrase_;
    QLineEdit* confirmation_ = nullptr;
    QProgressBar* strength_ = nullptr;
    KeyFileField* keyFileField_;
    QCheckBox* remember_;
    QLabel* rememberHint_;
    QLabel* warning_ = nullptr;
    QLabel* error_;
    QPushButton* submit_;
    BusySpinner* spinner_;
};

}  // namespace tarnwell
