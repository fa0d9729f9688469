/*
 * Leads the user through moving the database to another folder in one dialog with four stacked
 * pages, one for each MoveDialogPhase. Migrate and Retry both enter runMove(), which lets
 * askFirst() put the replace question if needed, closes the open database and awaits
 * moveDataDirectory() in a detached coroutine. The outcome comes back through enterPhase(), which
 * sets title, page and visible buttons together. The coroutine holds only guarded pointers to the
 * dialog and the scope, as either may be destroyed during the move.
 */
#include "app/settings/screen/database_move_dialog.h"

#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/settings/data_dir_notifier.h"
#include "app/ui/app_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

// A const at namespace scope is normally private to its source file. The extern declarations in
// the included header give this text and the notice below external linkage, so the include has to
// stay above them.
const char kReplaceUnopenableQuestion[] =
    "This folder already holds a database file (tarnwell.db) but not the credentials file (crypto_header.json) "
    "that opens it, so nobody can open that database. Most likely it is the unfinished copy of an earlier move. "
    "Replace it with your current database?";

const char kMovedPlainBackupNotice[] =
    "The unencrypted backup tarnwell.db.plain.bak was moved too. Delete it on the Security tab once everything works.";

// AppDialog's constructor needs the title, the pages and the buttons before any member of the
// derived dialog exists. The public constructor therefore creates them here as Parts{} and
// delegates to the private one, which passes them to the base and then keeps the same pointers in
// its members.
struct DatabaseMoveDialog::Parts {
    QLabel* title = new QLabel;
    QStackedWidget* pages = new QStackedWidget;
    QPushButton* cancel = new QPushButton(QStringLiteral("Cancel"));
    QPushButton* migrate = new QPushButton(QStringLiteral("Migrate"));
    QPushButton* retry = new QPushButton(QStringLiteral("Retry"));
    QPushButton* close = new QPushButton(QStringLiteral("Close"));

    // Creates nothing: the frame gets the very widgets that the dialog's members point to later.
    // All four buttons are handed over at once, and enterPhase() decides which of them show.
    AppDialogParts frame() const {
        AppDialogParts parts;
        parts.title = title;
        parts.content = pages;
        parts.actions = {cancel, migrate, retry, close};
        return parts;
    }
};

DatabaseMoveDialog::DatabaseMoveDialog(ProviderScope& scope, QString target, QString current, QWidget* parent,
                                       DataMoveSteps steps)
    : DatabaseMoveDialog(scope, std::move(target), std::move(current), parent, std::move(steps), Parts{}) {}

DatabaseMoveDialog::DatabaseMoveDialog(ProviderScope& scope, QString target, QString current, QWidget* parent,
                                       DataMoveSteps steps, Parts parts)
    : AppDialog(parts.frame(), parent),
      scope_(&scope),
      target_(std::move(target)),
      current_(std::move(current)),
      steps_(std::move(steps)),
      title_(parts.title),
      pages_(parts.pages),
      cancel_(parts.cancel),
      migrate_(parts.migrate),
      retry_(parts.retry),
      close_(parts.close) {
    setObjectName(QStringLiteral("database-move-dialog"));
    title_->setObjectName(QStringLiteral("database-move-title"));

    // The pages must be added in the order of MoveDialogPhase, because enterPhase() uses the
    // phase's number as the page index: confirm is 0, migrating 1, failed 2 and done 3. A page
    // inserted between them would shift the later ones.
    auto* confirm = new QWidget;
    auto* confirmColumn = new QVBoxLayout(confirm);
    QLabel* caption = plainLabel(QStringLiteral("Move database to"));
    setScaledFont(caption, 0.85);
    confirmColumn->addWidget(caption);
    confirmColumn->addWidget(plainLabel(target_, "database-move-target"));
    replaceText_ = plainLabel(QString::fromUtf8(kReplaceUnopenableQuestion), "database-move-replace-question");
    replaceText_->setStyleSheet(
        QStringLiteral("QLabel { color: #5C4300; background: #FFF4D6; border: 1px solid #B78A00; border-radius: 8px; "
                       "padding: 12px; }"));
    // Hidden explicitly, so that showing the dialog does not reveal it; askFirst() shows it when
    // the question applies.
    replaceText_->hide();
    confirmColumn->addWidget(replaceText_);
    confirmColumn->addStretch(1);
    pages_->addWidget(confirm);

    auto* migrating = new QWidget;
    auto* migratingColumn = new QVBoxLayout(migrating);
    migratingColumn->addWidget(new BusySpinner(32), 0, Qt::AlignHCenter);
    migratingColumn->addWidget(plainLabel(QStringLiteral("Migrating database...")), 0, Qt::AlignHCenter);
    pages_->addWidget(migrating);

    auto* failedPage = new QWidget;
    auto* failedColumn = new QVBoxLayout(failedPage);
    // Empty until enterPhase() fills it with the description of the error on entering the failed
    // phase.
    errorText_ = plainLabel(QString(), "database-move-error");
    errorText_->setStyleSheet(
        QStringLiteral("QLabel { color: #8C1D18; background: #FCEEEE; border: 1px solid #B3261E; border-radius: 8px; "
                       "padding: 12px; }"));
    failedColumn->addWidget(errorText_);
    failedColumn->addStretch(1);
    pages_->addWidget(failedPage);

    auto* donePage = new QWidget;
    auto* doneColumn = new QVBoxLayout(donePage);
    auto* check = new QLabel;
    setIconPixmap(check, QStringLiteral("check_circle"), 48, QPalette::ButtonText);
    doneColumn->addWidget(check, 0, Qt::AlignHCenter);
    doneText_ = plainLabel(QString(), "database-move-done");
    doneText_->setAlignment(Qt::AlignHCenter);
    doneColumn->addWidget(doneText_);
    backupText_ = plainLabel(QString::fromUtf8(kMovedPlainBackupNotice), "database-move-backup-note");
    doneColumn->addWidget(backupText_);
    pages_->addWidget(donePage);

    cancel_->setObjectName(QStringLiteral("database-move-cancel"));
    cancel_->setFlat(true);
    migrate_->setObjectName(QStringLiteral("database-move-migrate"));
    // Return starts the move from the first page, unless askFirst() hands the default to Cancel.
    migrate_->setDefault(true);
    retry_->setObjectName(QStringLiteral("database-move-retry"));
    close_->setObjectName(QStringLiteral("database-move-close"));
    connect(cancel_, &QPushButton::clicked, this, &DatabaseMoveDialog::reject);
    connect(migrate_, &QPushButton::clicked, this, &DatabaseMoveDialog::runMove);
    connect(retry_, &QPushButton::clicked, this, &DatabaseMoveDialog::runMove);
    connect(close_, &QPushButton::clicked, this, &DatabaseMoveDialog::accept);
    // Both calls come last because they use the labels, pages and buttons created above. The
    // result of askFirst() can be ignored here: no move is waiting on it, and the question simply
    // appears on the first page.
    enterPhase(MoveDialogPhase::confirm);
    askFirst();
}

// replaceUnopenable_ records both that the question was shown and that the next run may replace.
// If the constructor already asked, the first click on Migrate gets false here and moves with
// replace. If the unopenable database appeared later, the first click gets true and stops, and
// only the second click moves. steps_.files is dereferenced and must be set.
bool DatabaseMoveDialog::askFirst() {
    if (replaceUnopenable_ ||
        destinationContentOf(target_, *steps_.files) != DestinationContent::unopenableDatabase)
        return false;
    replaceUnopenable_ = true;
    replaceText_->show();
    migrate_->setText(QStringLiteral("Replace and migrate"));
    // The header the user may still have elsewhere would be lost to a Return.
    migrate_->setDefault(false);
    // In a QDialog an auto-default button becomes the default again as soon as it gets the focus,
    // so clearing the default flag alone would not last.
    migrate_->setAutoDefault(false);
    cancel_->setDefault(true);
    // Matters when Retry led here: it takes the user from the failed page back to the one that
    // holds the question and the Migrate button.
    enterPhase(MoveDialogPhase::confirm);
    return true;
}

DatabaseMoveDialog::~DatabaseMoveDialog() = default;

// QDialog also routes Escape and the window's close button through reject(), so this one check
// covers them as well as Cancel.
void DatabaseMoveDialog::reject() {
    if (phase_ == MoveDialogPhase::migrating) return;
    AppDialog::reject();
}

// The error is read only for the failed phase. Before done is entered, result_ must already be
// set, since the title, the text and the backup notice of that page are derived from it.
void DatabaseMoveDialog::enterPhase(MoveDialogPhase phase, const std::optional<DatabaseMigrationException>& error) {
    phase_ = phase;
    const bool switched = result_ && result_->switched;
    switch (phase) {
        case MoveDialogPhase::confirm:
            title_->setText(QStringLiteral("Move Database"));
            break;
        case MoveDialogPhase::migrating:
            title_->setText(QStringLiteral("Migrating Database"));
            break;
        case MoveDialogPhase::failed:
            title_->setText(QStringLiteral("Migration Failed"));
            errorText_->setText(describeMigrationError(error));
            break;
        case MoveDialogPhase::done:
            title_->setText(switched ? QStringLiteral("Database Switched") : QStringLiteral("Migration Complete"));
            doneText_->setText(switched ? QStringLiteral("Switched to existing database at ") + target_
                                        : QStringLiteral("Migration successful!"));
            backupText_->setVisible(result_ && result_->movedPlainBackup);
            break;
    }
    pages_->setCurrentIndex(int(phase));
    cancel_->setVisible(phase == MoveDialogPhase::confirm || phase == MoveDialogPhase::failed);
    migrate_->setVisible(phase == MoveDialogPhase::confirm);
    retry_->setVisible(phase == MoveDialogPhase::failed);
    close_->setVisible(phase == MoveDialogPhase::done);
    // The focus would stay on the hidden Migrate or Retry, and Return would press nothing, or a
    // second move under the success.
    if (QPushButton* primary = phase == MoveDialogPhase::done     ? close_
                               : phase == MoveDialogPhase::failed ? retry_
                                                                  : nullptr) {
        // Follows the setVisible calls above, because a button that is still hidden cannot take
        // the keyboard focus at once. During confirm and migrating no button is picked, which
        // leaves the default chosen by the constructor or by askFirst() in place.
        primary->setDefault(true);
        primary->setFocus();
    }
}

// Returns while the move is still running; the outcome arrives later, when the coroutine calls
// enterPhase() with done or failed.
void DatabaseMoveDialog::runMove() {
    // Once done, the source is gone: a second run could only fail and say so under the success.
    if ((phase_ != MoveDialogPhase::confirm && phase_ != MoveDialogPhase::failed) || !scope_) return;
    // A database that appeared since the dialog opened is asked about before anything is copied over it.
    if (askFirst()) return;
    // Set before the coroutine starts: from here on reject() does nothing and a second call of
    // runMove() ends at its first check.
    enterPhase(MoveDialogPhase::migrating);
    // Without the user's consent the move is told to refuse, which also covers an unopenable
    // database that turns up after the check in askFirst().
    const UnopenableDestination unopenable =
        replaceUnopenable_ ? UnopenableDestination::replace : UnopenableDestination::refuse;
    // The lambda captures nothing and takes everything as parameters. Parameters are copied into
    // the coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension. The task starts at once, so the scope checked by the caller is still there up to
    // the first co_await.
    detach([](QPointer<DatabaseMoveDialog> self, QPointer<ProviderScope> scope, QString target, QString current,
              DataMoveSteps steps, UnopenableDestination unopenable) -> QCoro::Task<> {
        // Nothing may hold the files while they are copied; a retry closes the reopened database again.
        if (scope->isCreated(mapDatabaseProvider)) scope->read(mapDatabaseProvider)->close();
        scope->invalidate(mapDatabaseProvider);
        const auto notifier = scope->read(dataDirProvider);
        auto moving = moveDataDirectory(notifier, target, current, steps, unopenable);
        const MigrationResult result = co_await std::move(moving);
        if (!scope) co_return;
        // Comes before the check of the dialog on purpose: the app must get back to a usable
        // database even if the dialog is gone by now. If the unlock notifier no longer exists, the
        // plain invalidation below is used instead.
        const auto unlock = scope->read(unlockStateProvider)->notifier.lock();
        if (result.success && result.switched && unlock) {
            // Another database may want another passphrase: the start decision runs again.
            detach(unlock->retry());
        } else {
            scope->invalidate(mapDatabaseProvider);
        }
        if (!self) co_return;
        if (result.success) {
            // Stored before enterPhase(), which reads it. A failure leaves result_ empty, so
            // result() has a value only after a successful move.
            self->result_ = result;
            self->enterPhase(MoveDialogPhase::done);
        } else {
            self->enterPhase(MoveDialogPhase::failed, result.error);
        }
    }(QPointer<DatabaseMoveDialog>(this), scope_, target_, current_, steps_, unopenable));
}

}  // namespace tarnwell
