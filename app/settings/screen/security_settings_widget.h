#pragma once
// The Security tab: encryption status, "Remember on this device", passphrase change, lock, and
// the plaintext backup left by the encryption of a legacy database.

#include "app/settings/screen/security_settings.h"

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QStackedLayout;

namespace tarnwell {

class ProviderScope;

class SecuritySettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit SecuritySettingsSection(ProviderScope& scope, QWidget* parent = nullptr);

    const SecuritySettingsState& state() const { return state_; }
    // Reads both flags again; completes once they are shown.
    QCoro::Task<> refresh();
    void openChangePassphrase();
    void lockNow();
    void deleteBackup();

Q_SIGNALS:
    void refreshed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void apply(const SecuritySettingsState& state);

    QPointer<ProviderScope> scope_;
    SecuritySettingsState state_;
    bool refreshedOnce_ = false;
    QStackedLayout* pages_;
    QCheckBox* remember_;
    QWidget* backupBlock_;
};

}  // namespace tarnwell
