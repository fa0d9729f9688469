/*
 * Builds the prompt, checks its input and hands the answer to a waiting coroutine.
 * askSharePassword opens the dialog over the window of its context and suspends until it closes;
 * submit() stores the secret only when the password is there, and the key file too where the
 * header asks for one, and then accepts. A failed check leaves the dialog open with the reason in
 * its error label.
 */
#include "app/share/share_password_dialog.h"

#include "app/security/unlock/key_file_field_widget.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/awaited_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

constexpr int kContentWidth = 420;

// The buttons get their object names here and the constructor finds them by the same names, so
// both places must change together.
AppDialogParts promptParts(QWidget* content) {
    AppDialogParts parts{{},
                         plainLabel(QStringLiteral("Open shared map"), "share_import_password_title"),
                         content,
                         {textButton(QStringLiteral("Cancel"), QStringLiteral("share_import_cancel")),
                          filledButton(QStringLiteral("Open"), QStringLiteral("share_import_confirm"))}};
    parts.scrollable = true;
    return parts;
}

}  // namespace

// The content widget is created before the base class, which takes it among its parts; the body of
// the private constructor then fills it.
SharePasswordPrompt::SharePasswordPrompt(const ShareHeader& header, const QString& error, QWidget* parent)
    : SharePasswordPrompt(header, error, parent, new QWidget) {}

SharePasswordPrompt::SharePasswordPrompt(const ShareHeader& header, const QString& error, QWidget* parent,
                                         QWidget* content)
    : AppDialog(promptParts(content), parent),
      usesKeyFile_(header.usesKeyFile),
      password_(new QLineEdit),
      error_(new QLabel) {
    setObjectName(QStringLiteral("share_import_password_dialog"));
    content->setFixedWidth(kContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setAlignment(Qt::AlignTop);
    column->addWidget(plainLabel(header.scopeKind == QLatin1String("subtree")
                                       ? QStringLiteral("This file contains a branch of a map.")
                                       : QStringLiteral("This file contains a whole map."),
                                   "share_import_scope"));
    column->addSpacing(12);

    password_->setObjectName(QStringLiteral("share_import_password_field"));
    password_->setPlaceholderText(QStringLiteral("Password"));
    password_->setAccessibleName(QStringLiteral("Password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    column->addWidget(new QLabel(QStringLiteral("Password")));
    column->addWidget(password_);
    connect(password_, &QLineEdit::returnPressed, this, &SharePasswordPrompt::submit);

    // keyFile_ stays null when the header asks for no key file, so code that uses it must sit
    // behind usesKeyFile_.
    if (usesKeyFile_) {
        KeyFileField::Callbacks callbacks;
        callbacks.onPicked = [this](KeyFileChoice choice) {
            // The field gets the choice first, since the next line moves it away.
            keyFile_->setChoice(choice);
            keyFileChoice_ = std::move(choice);
            setError({});
        };
        callbacks.onError = [this](QString message) { setError(message); };
        keyFile_ = new KeyFileField(QStringLiteral("This file also needs its key file"), std::move(callbacks));
        keyFile_->setRequired(true);
        column->addSpacing(8);
        column->addWidget(keyFile_);
    }

    error_->setObjectName(QStringLiteral("share_import_error"));
    error_->setWordWrap(true);
    error_->setTextFormat(Qt::PlainText);
    keepTextColour(error_, errorColour);
    column->addSpacing(8);
    column->addWidget(error_);
    setError(error);

    connect(findChild<QPushButton*>(QStringLiteral("share_import_cancel")), &QPushButton::clicked, this,
            &QDialog::reject);
    connect(findChild<QPushButton*>(QStringLiteral("share_import_confirm")), &QPushButton::clicked, this,
            &SharePasswordPrompt::submit);
    password_->setFocus();
}

// An empty text hides the label, as on a prompt opened without an error.
void SharePasswordPrompt::setError(const QString& error) {
    error_->setText(error);
    error_->setVisible(!error.isEmpty());
}

void SharePasswordPrompt::submit() {
    // Enter reaches both the field and the default button; the first submit decides.
    if (secret_) return;
    if (password_->text().isEmpty()) {
        setError(QStringLiteral("Enter the password."));
        return;
    }
    if (usesKeyFile_ && !keyFileChoice_) {
        setError(QStringLiteral("Select your key file."));
        return;
    }
    // This must be set before accept(), because the waiting coroutine reads it once the dialog has
    // closed. It also marks the prompt as answered for the check at the top.
    secret_ = ShareSecret{password_->text(), usesKeyFile_ ? std::optional<QByteArray>(keyFileChoice_->bytes) : std::nullopt};
    // The secret now holds the password, so the field need not keep it until the dialog is
    // deleted.
    password_->clear();
    accept();
}

QCoro::Task<std::optional<ShareSecret>> askSharePassword(QPointer<QWidget> context, ShareHeader header,
                                                         QString errorText) {
    if (!context) co_return std::nullopt;
    // The window is the parent and may take the dialog with it while the prompt is open; the
    // guarded pointer then turns null.
    QPointer<SharePasswordPrompt> dialog = new SharePasswordPrompt(header, errorText, context->window());
    auto closed = awaitDialog(dialog);
    const std::optional<int> answer = co_await std::move(closed);
    if (!dialog) co_return std::nullopt;
    std::optional<ShareSecret> secret = dialog->secret();
    dialog->deleteLater();
    // The context can go while its window and the dialog live on; even an accepted answer is
    // dropped then.
    if (answer != QDialog::Accepted || !context) co_return std::nullopt;
    co_return secret;
}

}  // namespace tarnwell
