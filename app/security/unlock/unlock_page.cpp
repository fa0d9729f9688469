/*
 * Shows one form that either sets up a new encrypted database or unlocks an existing one, with the
 * mode fixed at construction. The widgets that only set-up needs are created in that mode alone,
 * so shared code tests their pointers before use. User input changes a few members, and refresh()
 * carries these into the widgets. Submitting takes a copy of the form, checks it by the rules of
 * unlock_form, and hands it to the notifier in a detached coroutine that reports back only if the
 * page still exists.
 */
#include "app/security/unlock/unlock_page.h"

#include "app/core/async.h"
#include "app/db/write_failure.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/security/passphrase_strength.h"
#include "app/security/unlock/data_directory_actions_widget.h"
#include "app/security/unlock/key_file_field_widget.h"
#include "app/security/unlock/start_page_frame_widget.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/themed_icon.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

QLineEdit* passphraseField(const QString& key, const QString& label) {
    auto* field = new QLineEdit;
    field->setObjectName(key);
    field->setPlaceholderText(label);
    // A placeholder disappears as soon as something is typed, so the label is also set as the
    // accessible name, which stays.
    field->setAccessibleName(label);
    field->setEchoMode(QLineEdit::Password);
    // The number is the code point of the character shown for each hidden letter, here the round
    // bullet.
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    field->setMinimumHeight(40);
    return field;
}

// For none the result is an invalid colour; refresh() does not ask for one in that case.
QColor bandColour(StrengthBand band) {
    switch (band) {
    case StrengthBand::weak: return QColor(0xD3, 0x2F, 0x2F);
    case StrengthBand::fair: return QColor(0xF5, 0x7C, 0x00);
    case StrengthBand::strong: return QColor(0x38, 0x8E, 0x3C);
    case StrengthBand::none: break;
    }
    return {};
}

}  // namespace

// A required key file switches the key-file choice on from the start. The first refresh() must
// come last, since it writes to widgets that are created along the way.
UnlockPage::UnlockPage(std::shared_ptr<UnlockStateNotifier> notifier, bool setupMode, bool keyFileRequired,
                       QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)), setupMode_(setupMode), keyFileRequired_(keyFileRequired),
      useKeyFile_(keyFileRequired) {
    setObjectName(setupMode ? QStringLiteral("setup_page") : QStringLiteral("unlock_page"));
    auto* frame = new StartPageFrame(420);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    QVBoxLayout* column = frame->column();

    column->addWidget(startPageIcon(StartPageIcon::lock));
    column->addWidget(startPageTitle(setupMode ? QStringLiteral("Protect your data") : QStringLiteral("Unlock your data")));
    column->addWidget(startPageText(
        setupMode ? QStringLiteral("Set a passphrase to encrypt your mind maps and chats. The database becomes "
                                   "unreadable without it \u2014 safe to store on cloud drives.")
                  : QStringLiteral("Enter your passphrase to open the encrypted database.")));

    noticeBox_ = tintedBox(QString(), QStringLiteral("unlock_notice"), true);
    // The lookup relies on tintedBox() naming its label after the box with "_text" added; a change
    // to either name would leave this pointer null.
    noticeText_ = noticeBox_->findChild<QLabel*>(QStringLiteral("unlock_notice_text"));
    column->addWidget(noticeBox_);

    passphrase_ = passphraseField(QStringLiteral("unlock_passphrase"), QStringLiteral("Passphrase"));
    auto* obscure =
        passphrase_->addAction(themedIcon(QStringLiteral("visibility"), QPalette::Text), QLineEdit::TrailingPosition);
    obscure->setObjectName(QStringLiteral("unlock_obscure_toggle"));
    obscure->setText(QStringLiteral("show"));
    connect(obscure, &QAction::triggered, this, [this, obscure] {
        // The field's own echo mode is the only record of whether the text is hidden. The
        // confirmation field follows the same mode, so one toggle keeps both alike.
        const bool hidden = passphrase_->echoMode() == QLineEdit::Password;
        const auto mode = hidden ? QLineEdit::Normal : QLineEdit::Password;
        passphrase_->setEchoMode(mode);
        if (confirmation_) confirmation_->setEchoMode(mode);
        // The action's text is also its tooltip and what a screen reader says.
        obscure->setText(hidden ? QStringLiteral("hide") : QStringLiteral("show"));
        obscure->setIcon(
            themedIcon(hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), QPalette::Text));
    });
    column->addWidget(passphrase_);
    // Typing here updates the strength meter. The confirmation field has no such connection,
    // because a mismatch is judged only on submitting.
    connect(passphrase_, &QLineEdit::textChanged, this, &UnlockPage::refresh);
    connect(passphrase_, &QLineEdit::returnPressed, this, &UnlockPage::submit);

    if (setupMode) {
        strength_ = new QProgressBar;
        // The bar keeps its default range of 0 to 100, which is what refresh() scales the score
        // to.
        strength_->setObjectName(QStringLiteral("unlock_strength"));
        strength_->setTextVisible(false);
        strength_->setFixedHeight(4);
        column->addWidget(strength_);
        confirmation_ = passphraseField(QStringLiteral("unlock_confirm"), QStringLiteral("Confirm passphrase"));
        column->addWidget(confirmation_);
        connect(confirmation_, &QLineEdit::returnPressed, this, &UnlockPage::submit);
    }

    KeyFileField::Callbacks callbacks;
    callbacks.onToggle = [this](bool on) {
        useKeyFile_ = on;
        refresh();
    };
    // A new choice also clears the error on show, which may be the request to select a key file.
    callbacks.onPicked = [this](KeyFileChoice choice) {
        keyFile_ = std::move(choice);
        showError(std::nullopt);
        refresh();
    };
    callbacks.onError = [this](QString error) { showError(error); };
    keyFileField_ = new KeyFileField(QStringLiteral("Use a key file (second factor)"), std::move(callbacks));
    keyFileField_->setRequired(keyFileRequired);
    column->addWidget(keyFileField_);

    remember_ = new QCheckBox(QStringLiteral("Remember on this device"));
    remember_->setObjectName(QStringLiteral("unlock_remember"));
    rememberHint_ = new QLabel(QStringLiteral("Skip the passphrase next time on this device only. Stored in the OS keychain."));
    rememberHint_->setWordWrap(true);
    rememberHint_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(remember_);
    column->addWidget(rememberHint_);
    // The offer to remember stays hidden until someone outside reports that a keychain is
    // available. Both widgets must exist before this call.
    setKeychainAvailable(false);

    if (setupMode) {
        auto* warning = tintedBox(QString(), QStringLiteral("unlock_warning"), false);
        warning_ = warning->findChild<QLabel*>(QStringLiteral("unlock_warning_text"));
        column->addWidget(warning);
    }

    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("unlock_error"));
    error_->setWordWrap(true);
    keepTextColour(error_, errorColour);
    error_->hide();
    column->addWidget(error_);

    auto* submitRow = new QHBoxLayout;
    // A single ampersand would mark a shortcut letter in a Qt button text; the doubled one shows
    // as "&".
    submit_ = new QPushButton(setupMode ? QStringLiteral("Encrypt && continue") : QStringLiteral("Unlock"));
    submit_->setObjectName(QStringLiteral("unlock_submit"));
    submit_->setMinimumHeight(40);
    submit_->setDefault(true);
    spinner_ = new BusySpinner(20);
    spinner_->hide();
    submitRow->addWidget(submit_, 1);
    submitRow->addWidget(spinner_);
    column->addLayout(submitRow);
    connect(submit_, &QPushButton::clicked, this, &UnlockPage::submit);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    column->addWidget(startPageText(setupMode ? QStringLiteral("Already have a database elsewhere?")
                                              : QStringLiteral("Wrong database, or stored in another location?")));
    column->addWidget(new DataDirectoryActions(notifier_, false));

    connect(notifier_.get(), &UnlockStateNotifier::changed, this, &UnlockPage::updateNotice);
    // The signal reports later changes only, so a notice that is already there has to be fetched
    // once by hand.
    updateNotice();
    refresh();
}

// Unticking matters as much as hiding: submit() reads the check box whether or not it is visible,
// so a leftover tick would still be sent. When the keychain becomes available again, the box comes
// back unticked.
void UnlockPage::setKeychainAvailable(bool available) {
    remember_->setVisible(available);
    rememberHint_->setVisible(available);
    if (!available) remember_->setChecked(false);
}

// Focus is set on the first showing only, so a page that is hidden and shown again does not pull
// the cursor away from another field.
void UnlockPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (focused_) return;
    focused_ = true;
    passphrase_->setFocus();
}

void UnlockPage::updateNotice() {
    const std::optional<QString>& notice = notifier_->state().notice;
    noticeBox_->setVisible(notice.has_value());
    noticeText_->setText(notice.value_or(QString()));
}

// Copies useKeyFile_, keyFile_ and busy_ into the key-file field and works out the strength meter
// and the warning anew. Call it after changing any of these members; repeated calls do no harm.
void UnlockPage::refresh() {
    keyFileField_->setEnabledChoice(useKeyFile_);
    keyFileField_->setChoice(keyFile_);
    keyFileField_->setBusy(busy_);
    if (strength_) {
        // A score of 0.42 sets the bar to 42 and, being in the weak band, colours it red. A score
        // of 0 clears the style sheet, so no colour from earlier typing remains.
        const double score = passphraseStrength(passphrase_->text());
        const StrengthBand band = strengthBand(score);
        // An empty range would turn the bar into a full busy indicator.
        strength_->setValue(qRound(score * 100));
        strength_->setProperty("band", static_cast<int>(band));
        strength_->setStyleSheet(band == StrengthBand::none
                                     ? QString()
                                     : QStringLiteral("QProgressBar::chunk { background: %1; }").arg(bandColour(band).name()));
    }
    if (warning_) warning_->setText(noRecoveryWarningText(useKeyFile_));
}

// Passing no error empties the label and hides it, which is how an old message is cleared.
void UnlockPage::showError(const std::optional<QString>& error) {
    error_->setText(error.value_or(QString()));
    error_->setVisible(error.has_value());
}

void UnlockPage::offerPassphraseAgain() {
    // Selected, so what is typed next replaces the rejected text instead of adding to it.
    passphrase_->selectAll();
    passphrase_->setFocus();
}

void UnlockPage::setBusy(bool busy) {
    // Must be set before refresh(), which passes it on to the key-file field.
    busy_ = busy;
    submit_->setEnabled(!busy);
    submit_->setText(busy ? QString() : setupMode_ ? QStringLiteral("Encrypt && continue") : QStringLiteral("Unlock"));
    spinner_->setVisible(busy);
    refresh();
}

// The result is a copy, so typing during a running unlock does not change what was submitted. In
// unlock mode the confirmation is empty, which does no harm because only set-up compares it. The
// key-file bytes are included even while the box is off; keyFileToSubmit() holds them back.
UnlockForm UnlockPage::form() const {
    UnlockForm form;
    form.setupMode = setupMode_;
    form.passphrase = passphrase_->text();
    form.confirmation = confirmation_ ? confirmation_->text() : QString();
    form.useKeyFile = useKeyFile_;
    if (keyFile_) form.keyFileBytes = keyFile_->bytes;
    return form;
}

void UnlockPage::submit() {
    // Return in a text field calls this directly, past the disabled button, so the flag is what
    // prevents a second attempt while one is running.
    if (busy_) return;
    showError(std::nullopt);
    const UnlockForm current = form();
    // A refused form never makes the page busy, so it can be corrected at once.
    if (const auto refusal = refuseUnlockForm(current)) return showError(refusal);
    // This has to come before the coroutine: a QCoro task starts running at once, and one that
    // fails before its first wait calls setBusy(false) before detach() is reached. Setting the
    // flag afterwards would leave the page busy for good.
    setBusy(true);
    // Everything the coroutine needs is passed by value, because it can go on after both this
    // function and the page are gone.
    detach([](QPointer<UnlockPage> page, std::shared_ptr<UnlockStateNotifier> notifier, UnlockForm form,
              bool remember) -> QCoro::Task<> {
        try {
            if (form.setupMode) {
                auto setUp = notifier->setUp(form.passphrase, keyFileToSubmit(form), remember);
                co_await std::move(setUp);
                // After a completed set-up the page is left busy and untouched. Unlike unlock(),
                // whose result is examined, a set-up counts as failed here only when it throws.
                co_return;
            }
            auto unlock = notifier->unlock(form.passphrase, keyFileToSubmit(form), remember);
            const UnlockResult result = co_await std::move(unlock);
            // The page is tested after the wait, not before, as it may have been destroyed
            // meanwhile. Success also leaves the form busy, so it cannot be sent again.
            if (!page || result == UnlockResult::success) co_return;
            page->setBusy(false);
            if (result == UnlockResult::wrongCredentials) {
                page->showError(wrongCredentialsText(form.useKeyFile));
                page->offerPassphraseAgain();
            }
            if (result == UnlockResult::notInitialized) page->showError(missingKeyHeaderText());
        } catch (...) {
            const auto error = std::current_exception();
            // Logged before the page is tested, so the failure is recorded even when there is no
            // page left to show it. The exception is not rethrown; the message on the page is the
            // user's only notice from here.
            logError(QStringLiteral("[unlock] unlocking failed"), error);
            if (!page) co_return;
            page->setBusy(false);
            const QString failed =
                form.setupMode ? QStringLiteral("Could not finish the set-up: ") : QStringLiteral("Could not unlock: ");
            page->showError(failed + writeFailureReason(error, errorText));
        }
    }(QPointer<UnlockPage>(this), notifier_, current, remember_->isChecked()));
}

}  // namespace tarnwell
