/*
 * Builds the form for a new passphrase with an optional key file and runs the change as a
 * coroutine. The public constructor makes the widgets first and hands them to the private one,
 * because the base dialog takes its content and buttons on construction. submit checks the input,
 * switches the dialog to busy and passes copies of the credentials to the coroutine, which accepts
 * the dialog on success or restores the controls and shows the reason on failure. The coroutine
 * may outlive the dialog, so it reaches it through a QPointer that it tests after waiting.
 */
#include "app/settings/screen/change_passphrase_dialog.h"

#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/db/write_failure.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/security/passphrase_change.h"
#include "app/security/unlock/key_file_field_widget.h"
#include "app/settings/screen/security_settings.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/themed_icon.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

// The widgets are made before the frame, which takes the content and the actions.
struct ChangePassphraseDialog::Parts {
    QWidget* content = new QWidget;
    QLineEdit* passphrase = new QLineEdit;
    QLineEdit* confirm = new QLineEdit;
    QLabel* error = new QLabel;
    QPushButton* cancel = new QPushButton(QStringLiteral("Cancel"));
    QPushButton* change = new QPushButton(QStringLiteral("Change"));

    // Makes a new title label on each call, while the content and buttons are the ones already
    // held here. It is called once, in the private constructor's initialiser list.
    AppDialogParts frame() const {
        AppDialogParts parts;
        parts.title = new QLabel(QStringLiteral("Change passphrase"));
        parts.content = content;
        parts.actions = {cancel, change};
        return parts;
    }
};

// Delegates so that the widgets exist as a parameter before the base class is initialised; members
// of this class could not be used that early.
ChangePassphraseDialog::ChangePassphraseDialog(ProviderScope& scope, QWidget* parent)
    : ChangePassphraseDialog(scope, parent, Parts{}) {}

ChangePassphraseDialog::ChangePassphraseDialog(ProviderScope& scope, QWidget* parent, Parts parts)
    : AppDialog(parts.frame(), parent),
      scope_(&scope),
      passphrase_(parts.passphrase),
      confirm_(parts.confirm),
      error_(parts.error),
      cancel_(parts.cancel),
      change_(parts.change) {
    setObjectName(QStringLiteral("change-passphrase-dialog"));
    auto* column = new QVBoxLayout(parts.content);
    column->setContentsMargins(0, 0, 0, 0);
    // Captures by reference and so must stay local to the constructor. The connection made inside
    // captures only this, which is why it can outlast the call.
    const auto addField = [&](QLineEdit* field, const QString& label, const char* key) {
        field->setObjectName(QLatin1String(key));
        field->setAccessibleName(label);
        column->addWidget(new QLabel(label));
        column->addWidget(field);
        QAction* visibility =
            field->addAction(themedIcon(QStringLiteral("visibility"), QPalette::Text), QLineEdit::TrailingPosition);
        visibility->setObjectName(QLatin1String(key) + QStringLiteral("-visibility"));
        // Both fields share obscure_, so the button in either one shows or hides both texts.
        connect(visibility, &QAction::triggered, this, [this] { setObscure(!obscure_); });
    };
    addField(passphrase_, QStringLiteral("New passphrase"), "new-passphrase-field");
    addField(confirm_, QStringLiteral("Confirm passphrase"), "confirm-passphrase-field");

    // Switching the key file off leaves any bytes already picked in keyFileBytes_; submit looks at
    // useKeyFile_ to decide whether they count.
    KeyFileField::Callbacks callbacks;
    callbacks.onToggle = [this](bool on) { useKeyFile_ = on; };
    callbacks.onPicked = [this](KeyFileChoice choice) {
        keyFileBytes_ = choice.bytes;
        // keyFile_ is assigned only after this lambda is made. That works because the lambda
        // captures this and reads the member when a file is picked.
        keyFile_->setChoice(choice);
    };
    // A key file that cannot be read is the error hooks' to report; the dialog stays as it was.
    keyFile_ = new KeyFileField(QStringLiteral("Use a key file"), std::move(callbacks));
    column->addWidget(keyFile_);

    error_->setObjectName(QStringLiteral("change-passphrase-error"));
    error_->setWordWrap(true);
    // The message can contain text from an exception, which the label's automatic format detection
    // might otherwise render as markup.
    error_->setTextFormat(Qt::PlainText);
    keepTextColour(error_, errorColour);
    error_->hide();
    column->addWidget(error_);

    cancel_->setObjectName(QStringLiteral("change-passphrase-cancel"));
    cancel_->setFlat(true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    change_->setObjectName(QStringLiteral("change-passphrase-submit"));
    change_->setDefault(true);
    connect(change_, &QPushButton::clicked, this, &ChangePassphraseDialog::submit);
    // The layout sits inside the button, so the spinner appears in the middle of it once setBusy
    // has emptied its text.
    auto* changeRow = new QHBoxLayout(change_);
    changeRow->setContentsMargins(0, 0, 0, 0);
    spinner_ = new BusySpinner(18);
    spinner_->setObjectName(QStringLiteral("change-passphrase-progress"));
    spinner_->hide();
    changeRow->addWidget(spinner_, 0, Qt::AlignCenter);
    // Must follow both addField calls, since it walks the actions they added. It also sets the
    // password echo mode, as a line edit starts out showing its text.
    setObscure(true);
}

void ChangePassphraseDialog::setObscure(bool obscure) {
    obscure_ = obscure;
    for (QLineEdit* field : {passphrase_, confirm_}) {
        field->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
        // Goes through every action of the field, so one added for another purpose would get this
        // text and icon too.
        for (QAction* action : field->actions()) {
            // The action's text is also its tooltip and what a screen reader says.
            action->setText(obscure ? QStringLiteral("Show passphrase") : QStringLiteral("Hide passphrase"));
            action->setIcon(
                themedIcon(obscure ? QStringLiteral("visibility") : QStringLiteral("visibility_off"), QPalette::Text));
        }
    }
}

void ChangePassphraseDialog::setError(const std::optional<QString>& error) {
    error_->setText(error.value_or(QString()));
    error_->setVisible(error.has_value());
}

bool ChangePassphraseDialog::event(QEvent* event) {
    const bool handled = AppDialog::event(event);
    // A window grows by itself only to its layout's minimum size, which leaves out the lines that
    // wrapped text needs at the window's width: the error would be cut at its lower edge. Once the
    // layouts inside have settled, the height for the width is known.
    if (event->type() == QEvent::LayoutRequest) {
        // Capped at the maximum height: with 340 needed, a maximum of 320 and a height of 300, the
        // window grows to 320. It is never shrunk here, and a result of -1, meaning that no height
        // depends on the width, changes nothing.
        const int needed = std::min(heightForWidth(width()), maximumHeight());
        if (needed > height()) resize(width(), needed);
    }
    return handled;
}

// The two passphrase fields stay editable, but submit has already copied their text, so typing now
// does not affect a change that is running.
void ChangePassphraseDialog::setBusy(bool busy) {
    busy_ = busy;
    cancel_->setEnabled(!busy);
    change_->setEnabled(!busy);
    change_->setText(busy ? QString() : QStringLiteral("Change"));
    spinner_->setVisible(busy);
    keyFile_->setBusy(busy);
}

void ChangePassphraseDialog::submit() {
    // submit is public, so disabling the button alone would not stop a second change from
    // starting.
    if (busy_) return;
    setError(std::nullopt);
    const QString passphrase = passphrase_->text();
    // A returned text is the reason for refusing; it is shown and nothing is started.
    if (const auto refusal = passphraseChangeRefusal(passphrase, confirm_->text(), useKeyFile_, keyFileBytes_)) {
        setError(refusal);
        return;
    }
    if (!scope_) return;
    setBusy(true);
    // Stays empty unless the switch is on, so a file picked and then switched off is not used.
    std::optional<QByteArray> keyFile;
    if (useKeyFile_) keyFile = keyFileBytes_;
    // The values are parameters, not captures: parameters are kept in the coroutine's frame, while
    // captures would vanish with the temporary lambda at the first suspension.
    detach([](QPointer<ChangePassphraseDialog> self, QPointer<ProviderScope> scope, QString passphrase,
              std::optional<QByteArray> keyFile) -> QCoro::Task<> {
        try {
            auto changing = changePassphrase(*scope, std::move(passphrase), std::move(keyFile));
            co_await std::move(changing);
        } catch (...) {
            const auto error = std::current_exception();
            // Logged before the dialog is tested, so a failure is recorded even when the dialog
            // has gone.
            logError(QStringLiteral("[crypto] passphrase change failed"), error);
            if (!self) co_return;
            self->setBusy(false);
            self->setError(QStringLiteral("Failed: ") + writeFailureReason(error, errorText));
            co_return;
        }
        // Reached only when changePassphrase finished without throwing, which is what makes an
        // accepted result mean that the change was made.
        if (self) self->accept();
    }(QPointer<ChangePassphraseDialog>(this), scope_, passphrase, keyFile));
}

}  // namespace tarnwell
