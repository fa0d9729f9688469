/*
 * Builds the pages that fill the window when the database cannot be opened, is not open yet, or
 * must not be opened twice. Each constructor lays a StartPageFrame over the whole page through
 * framedColumn() and then fills the column it gets back from top to bottom, so the order of the
 * addWidget calls is the order on screen. The pages decide nothing about the database themselves:
 * choices go to the shared UnlockStateNotifier, either through a DataDirectoryActions widget or as
 * a detached coroutine started by a button. A coroutine may outlive the page that started it, so
 * it holds its own notifier pointer and only a guarded pointer to the page.
 */
#include "app/security/unlock/start_gate_page.h"

#include "app/core/async.h"
#include "app/security/unlock/data_directory_actions_widget.h"
#include "app/security/unlock/start_page_frame_widget.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/ui/app_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/themed_icon.h"
#include "app/ui/dismissible_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QShortcut>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Call this once per page, because a QWidget takes only one top-level layout. The frame becomes a
// child of the page when it is added, so the returned column belongs to the frame and lives as
// long as the page; callers must not delete it.
QVBoxLayout* framedColumn(QWidget* page, int maxWidth) {
    auto* frame = new StartPageFrame(maxWidth);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    return frame->column();
}

// The path as selectable text of at most two lines, so that it can be copied.
QFrame* pathBox(const QString& folder) {
    // The box has no parent yet; the layout that the caller adds it to takes it over.
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("db_error_path_box"));
    // The rule names this one object because QLabel is itself a QFrame: a plain QFrame selector
    // would draw a second border around the path inside.
    box->setStyleSheet(QStringLiteral("QFrame#db_error_path_box { border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 8, 12, 8);
    auto* path = new QLabel(folder);
    path->setObjectName(QStringLiteral("db_error_path"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    path->setWordWrap(true);
    // The limit is worked out once, from the font the label has now: a line spacing of 16 px gives
    // 34 px. A longer path is cut off on screen, but the label still holds its full text.
    path->setMaximumHeight(path->fontMetrics().lineSpacing() * 2 + 2);
    boxLayout->addWidget(path);
    return box;
}

}  // namespace

// The parameter is moved into notifier_ first, so the body must use the member; the parameter is
// empty by then. slowPart_ starts without a parent and is taken over when it joins the column.
SplashPage::SplashPage(std::shared_ptr<UnlockStateNotifier> notifier, QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)), slowPart_(new QWidget) {
    setObjectName(QStringLiteral("splash_page"));
    QVBoxLayout* column = framedColumn(this, 420);
    auto* spinner = new BusySpinner(40);
    spinner->setObjectName(QStringLiteral("splash_progress"));
    column->addWidget(spinner, 0, Qt::AlignHCenter);

    slowPart_->setObjectName(QStringLiteral("splash_slow"));
    auto* slowColumn = new QVBoxLayout(slowPart_);
    slowColumn->setContentsMargins(0, 12, 0, 0);
    slowColumn->addWidget(startPageText(QStringLiteral("Taking longer than expected to open the database.")));
    slowColumn->addWidget(new DataDirectoryActions(notifier_, true));
    // An explicitly hidden child stays hidden when its parent is shown, so the slow part does not
    // appear with the rest of the page; becomeSlow() reveals it.
    slowPart_->hide();
    column->addWidget(slowPart_);

    // Being slow is reported once. A repeating timer would call becomeSlow() again every eight
    // seconds for as long as the page lives.
    slowTimer_.setSingleShot(true);
    slowTimer_.setInterval(kSlowAfter);
    connect(&slowTimer_, &QTimer::timeout, this, &SplashPage::becomeSlow);
}

// Qt sends this event each time the page is shown, not just the first time. With started_ set, a
// page hidden after 5 seconds and shown again after 7 still turns slow at 8, because the running
// timer is not restarted.
void SplashPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    slowTimer_.start();
}

// A one-way step: nothing in this class sets slow_ back or hides the extra part again, and the
// spinner stays above it.
void SplashPage::becomeSlow() {
    slow_ = true;
    slowPart_->show();
}

// The page serves two cases with one layout: a whole database without its credentials file, and a
// database file too short to be one. They differ only in the explanation; recovery box, folder
// actions and delete button are the same.
OrphanedDatabasePage::OrphanedDatabasePage(std::shared_ptr<UnlockStateNotifier> notifier,
                                           const std::optional<QString>& previousDirectory,
                                           std::optional<qint64> tooShortBytes, QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)), delete_(new QPushButton), spinner_(new BusySpinner(18)) {
    setObjectName(QStringLiteral("orphaned_database_page"));
    QVBoxLayout* column = framedColumn(this, 420);
    column->addWidget(startPageIcon(StartPageIcon::lockReset));
    column->addWidget(startPageTitle(QStringLiteral("Database credentials missing")));
    QString found = QStringLiteral(
        "An encrypted database was found, but the credentials file (crypto_header.json) needed to open it is missing. "
        "Without it the data cannot be decrypted.");
    // This tests whether a length was given, not whether it is above zero: 0 is a real value and
    // yields "is empty", 1 yields "only 1 byte" and 12 yields "only 12 bytes". The outer
    // parentheses matter, since without them the shared ending would be joined to the second
    // wording alone.
    if (tooShortBytes)
        found = (*tooShortBytes == 0 ? QStringLiteral("The database file (tarnwell.db) in this folder is empty")
                                     : QStringLiteral("The database file (tarnwell.db) in this folder holds only %1 %2")
                                           .arg(*tooShortBytes)
                                           .arg(*tooShortBytes == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"))) +
                QStringLiteral(
                    ": it is no database and holds no data, and no credentials file (crypto_header.json) is beside it. "
                    "Your data may be in another folder.");
    auto* foundText = startPageText(found);
    foundText->setObjectName(QStringLiteral("orphaned_found"));
    column->addWidget(foundText);
    column->addWidget(tintedBox(
        QStringLiteral("To recover: restore crypto_header.json next to the database and choose Retry, or choose the "
                       "data directory that still has it.\n\nIf you don't need this data, you can delete it and set up "
                       "a fresh database below."),
        QStringLiteral("orphaned_recover"), false));
    // Deleting is never the only way out: the data may be whole elsewhere, or its header put back.
    column->addWidget(new DataDirectoryActions(notifier_, true, previousDirectory));

    delete_->setObjectName(QStringLiteral("orphaned_delete"));
    delete_->setText(QStringLiteral("Delete database and start fresh"));
    delete_->setIcon(themedIcon(QStringLiteral("delete_forever")));
    delete_->setMinimumHeight(40);
    delete_->setStyleSheet(QString::fromLatin1(kErrorButtonStyle));
    auto* row = new QHBoxLayout;
    row->addWidget(spinner_);
    row->addWidget(delete_, 1);
    // While the spinner is hidden the button, with its stretch of 1, takes the whole row; it gives
    // up some width when setBusy() shows the spinner.
    spinner_->hide();
    column->addLayout(row);
    connect(delete_, &QPushButton::clicked, this, &OrphanedDatabasePage::confirmAndReset);
}

// Disabling the button keeps the confirmation from being opened again while a reset is running.
// The delete icon gives way to the spinner and is built anew when the page is idle again.
void OrphanedDatabasePage::setBusy(bool busy) {
    delete_->setEnabled(!busy);
    spinner_->setVisible(busy);
    delete_->setIcon(busy ? QIcon() : themedIcon(QStringLiteral("delete_forever")));
}

// A click only asks; the reset starts from the dialog's accepted signal. Cancelling ends in
// reject(), which has no handler here, so the page stays as it was.
void OrphanedDatabasePage::confirmAndReset() {
    auto* title = new QLabel(QStringLiteral("Delete the database?"));
    auto* text = new QLabel(QStringLiteral(
        "This permanently deletes the encrypted database in your data directory and starts over with a new passphrase. "
        "The existing data cannot be recovered without its original credentials. This cannot be undone."));
    text->setWordWrap(true);
    auto* cancel = safeAnswerButton(QStringLiteral("Cancel"), QStringLiteral("orphaned_confirm_cancel"));
    auto* confirm = destructiveButton(QStringLiteral("Delete and start fresh"), QStringLiteral("orphaned_confirm_delete"));
    AppDialogParts parts;
    parts.title = title;
    parts.content = text;
    parts.actions = {cancel, confirm};
    auto* dialog = new AppDialog(std::move(parts), this);
    dialog->setObjectName(QStringLiteral("orphaned_confirm_dialog"));
    // The dialog deletes itself once it is answered, so nothing may use this pointer after that.
    // Its parent is the page, which also removes it if the page goes first.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMaximumWidth(480);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(dialog, &QDialog::accepted, this, [this] {
        // The page turns busy before the reset starts, so a reset that fails straight away still
        // clears the state last.
        setBusy(true);
        // Page and notifier are passed as parameters, not captured: a coroutine copies its
        // parameters into its own frame, while captures live in the lambda object, a temporary
        // that is gone once this statement ends. The copied shared_ptr also keeps the notifier
        // alive until the reset is over.
        detach([](QPointer<OrphanedDatabasePage> page, std::shared_ptr<UnlockStateNotifier> notifier) -> QCoro::Task<> {
            try {
                auto reset = notifier->resetAndStartOver();
                co_await std::move(reset);
            } catch (...) {
                // The page may have been destroyed during the wait, so the guarded pointer is
                // tested first. Only a failure makes the button usable again; after success the
                // page stays busy. The rethrow lets the failure go on to detach().
                if (page) page->setBusy(false);
                throw;
            }
        }(QPointer<OrphanedDatabasePage>(this), notifier_));
    });
    openBlockingDialog(dialog);
}

// The notifier is not kept as a member here. It is copied into the actions widget and into the
// button's handler, so the parameter must not be moved away at its first use.
MissingDataFolderPage::MissingDataFolderPage(std::shared_ptr<UnlockStateNotifier> notifier, const QString& folder,
                                             const std::optional<QString>& previousDirectory, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("missing_data_folder_page"));
    QVBoxLayout* column = framedColumn(this, 460);
    column->addWidget(startPageIcon(StartPageIcon::error));
    column->addWidget(startPageTitle(QStringLiteral("The data folder cannot be found")));
    column->addWidget(pathBox(folder));
    auto* text = startPageText(QStringLiteral(
        "This folder held your database, but it is no longer there, or no longer holds it: it may have been moved, "
        "renamed or deleted, or it is on a disk that is not connected. Put it back or connect the disk, then try "
        "again."));
    text->setObjectName(QStringLiteral("missing_folder_text"));
    column->addWidget(text);
    auto* actions = new DataDirectoryActions(notifier, true, previousDirectory);
    actions->setRetryText(QStringLiteral("Try again"));
    column->addWidget(actions);
    // Never the way out by default: a new database here would hide the old one when it comes back.
    column->addWidget(startPageText(QStringLiteral("Or, if the old data is gone for good:")));
    auto* fresh = new QPushButton(QStringLiteral("Set up a new database in this folder"));
    fresh->setObjectName(QStringLiteral("missing_folder_new_database"));
    fresh->setFlat(true);
    column->addWidget(fresh);
    // The button is disabled before the call, so a second click cannot start the work twice. The
    // handler's own copy of the shared_ptr keeps the notifier valid for as long as the button
    // exists, and the captured button is the sender itself, so it cannot be gone when the handler
    // runs.
    connect(fresh, &QPushButton::clicked, this, [notifier, fresh] {
        fresh->setEnabled(false);
        detach(notifier->startAfreshInMissingFolder());
    });
}

// This page takes no notifier: it neither reads nor changes the unlock state, and its one action
// closes the window.
AnotherCopyPage::AnotherCopyPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("another_copy_page"));
    QVBoxLayout* column = framedColumn(this, 420);
    column->addWidget(startPageIcon(StartPageIcon::error));
    column->addWidget(startPageTitle(QStringLiteral("Tarnwell is already running")));
    column->addWidget(startPageText(QStringLiteral(
        "Another copy of Tarnwell is open for this user. Two copies on the same data get in each other's way: "
        "changes made in one are not shown in the other, and moving the data folder in one makes every change in "
        "the other fail. Quit this copy and go on in the one that is open.")));
    // The shortcuts below press this button instead of closing the window themselves, so mouse and
    // keyboard share one path. Return and the keypad's Enter are different keys to Qt, and each
    // needs its own shortcut.
    auto* quit = new QPushButton(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("another_copy_quit"));
    quit->setMinimumHeight(40);
    column->addWidget(quit);
    // Closing the program's window ends it; nothing is open yet that would ask first.
    connect(quit, &QPushButton::clicked, this, [this] { window()->close(); });
    // A page is no dialog: no default button takes Return, and Escape closes nothing by itself.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_Escape)})
        connect(new QShortcut(keys, this), &QShortcut::activated, quit, &QPushButton::click);
}

// Both texts are optional. Without a folder the path box is left out; without a message a general
// sentence takes its place, while a message that is present but empty is shown as it is.
DatabaseErrorPage::DatabaseErrorPage(std::shared_ptr<UnlockStateNotifier> notifier, const std::optional<QString>& message,
                                     const std::optional<QString>& dataDirectory, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("database_error_page"));
    QVBoxLayout* column = framedColumn(this, 460);
    column->addWidget(startPageIcon(StartPageIcon::error));
    column->addWidget(startPageTitle(QStringLiteral("Couldn't open the database")));
    if (dataDirectory) column->addWidget(pathBox(*dataDirectory));
    auto* text = startPageText(message.value_or(QStringLiteral("The database could not be opened.")));
    text->setObjectName(QStringLiteral("db_error_message"));
    column->addWidget(text);
    // The last use of the notifier, so it can be moved; the page itself keeps no copy.
    column->addWidget(new DataDirectoryActions(std::move(notifier), true));
}

}  // namespace tarnwell
