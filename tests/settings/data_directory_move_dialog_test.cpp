/*
 * Drives the move of the data directory through the settings screen: saving a new location opens a
 * dialog that asks for confirmation, migrates, and ends as done or failed. The fixture puts a
 * marker row into the database first, and the tests then check the files in both folders, the
 * data_dir preference and whether the application can still read that row. The check that the copy
 * opens is wrapped, so a test can count the attempts and make them fail. Tests that loop move the
 * data back after each round, because the next round needs it in the first directory again.
 */
#include "tests/support/dialog_keys.h"
#include "app/settings/screen/database_move_dialog.h"

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/sql_value.h"
#include "app/settings/data_dir_notifier.h"
#include "tests/settings/settings_screen_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_task.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace tarnwell {
namespace {

// Save on the Data tab with a new location runs the move in its dialog.
class DataDirectoryMoveDialogTest : public test::SettingsScreenTest {
protected:
    void SetUp() override {
        // The base must be set up first: the lines below use its provider scope and its folder.
        SettingsScreenTest::SetUp();
        scope_.read(verifyAfterSaveProvider)->enabled = false;
        // The name contains a space on purpose, and the folder is not created here, so the move
        // has to create it.
        target_ = QDir(dir_.path()).filePath(QStringLiteral("moved here"));
        auto database = scope_.read(mapDatabaseProvider);
        // A row of its own tells the moved database from a new, empty one that would open just as
        // well.
        test::runTask(database->runStatement(QStringLiteral("CREATE TABLE move_marker (v TEXT)")));
        test::runTask(database->runStatement(QStringLiteral("INSERT INTO move_marker VALUES ('kept')")));
    }
    // Opens the Data tab, enters the new location and clicks Save. It returns the dialog at its
    // confirmation page, with nothing copied yet.
    DatabaseMoveDialog* saveWithTarget() {
        waitForLoadedRecord();
        SettingsScreen* screen = open({SettingsTab::data, false});
        DataMoveSteps steps;
        steps.proveReadable = [this](QString directory) -> QCoro::Task<> {
            // Counts before it may throw, so a failed attempt is included: one failure and one
            // retry make 2.
            ++proofs_;
            if (proofFails_) throw StateError(QStringLiteral("the copy does not open"));
            // Past the count and the switch this is the application's own check, so a successful
            // move has really opened the copy.
            auto proving = proveDatabaseReadableIn(directory);
            co_await std::move(proving);
        };
        screen->setMoveSteps(steps);
        // The path is typed with spaces around it; the tests expect the trimmed target_ in the
        // dialog and in the preference.
        type(find<QLineEdit>(screen, QStringLiteral("data-directory-field")), QStringLiteral("  ") + target_ + u' ');
        QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
        auto* dialog = qobject_cast<DatabaseMoveDialog*>(waitForDialog(QStringLiteral("database-move-dialog")));
        // GoogleTest's ASSERT macros return without a value and so cannot be used in a function
        // that returns a pointer.
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }
    static QString title(DatabaseMoveDialog* dialog) {
        return find<QLabel>(dialog, QStringLiteral("database-move-title"))->text();
    }
    static bool shows(DatabaseMoveDialog* dialog, const char* key) {
        return find<QPushButton>(dialog, QLatin1String(key))->isVisible();
    }
    // Waits for the phase to leave migrating, so it returns at once if the move has not begun.
    // That works because a click on Migrate changes the phase before it returns.
    static void waitUntilSettled(DatabaseMoveDialog* dialog) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->phase() != MoveDialogPhase::migrating; }, 20000));
    }
    // Empty when no notice is showing, so a comparison fails instead of dereferencing null.
    QString noticeText() const {
        auto* notice = stack_->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return notice ? notice->text() : QString();
    }
    // The marker row as the application reads it from the directory in force.
    QString markerReadThroughTheApplication() {
        // The provider is read on each call and no pointer is kept, because a move replaces the
        // database behind it.
        auto database = scope_.read(mapDatabaseProvider);
        const auto rows = test::runTask(database->selectRows(QStringLiteral("SELECT v FROM move_marker")));
        // Any number of rows other than one gives an empty text, which does not match "kept".
        return rows.size() == 1 ? std::get<QString>(rows.first().value(QStringLiteral("v"))) : QString();
    }

    QString target_;
    // Read when the check runs, so a test can clear it between a failed attempt and the retry.
    bool proofFails_ = false;
    int proofs_ = 0;
};

// The plain case from start to end: the file leaves the old folder, the preference names the new
// one, and the application reads its data there.
TEST_F(DataDirectoryMoveDialogTest, MigrateMovesTheDataAndTheApplicationReopensItThere) {
    DatabaseMoveDialog* dialog = saveWithTarget();
    EXPECT_EQ(title(dialog), QStringLiteral("Move Database"));
    EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("database-move-target"))->text(), target_);
    EXPECT_TRUE(shows(dialog, "database-move-cancel"));
    EXPECT_FALSE(shows(dialog, "database-move-retry"));

    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-migrate")), Qt::LeftButton);
    // Checked with no wait in between: the page changes within the click itself.
    EXPECT_EQ(title(dialog), QStringLiteral("Migrating Database"));
    dialog->reject();  // Escape or a click outside does nothing while the move runs
    EXPECT_TRUE(dialog->isVisible());
    waitUntilSettled(dialog);
    EXPECT_EQ(title(dialog), QStringLiteral("Migration Complete"));
    EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("database-move-done"))->text(),
              QStringLiteral("Migration successful!"));
    // There is no unencrypted backup in this folder, so the note about it stays hidden.
    EXPECT_FALSE(find<QLabel>(dialog, QStringLiteral("database-move-backup-note"))->isVisible());
    EXPECT_EQ(proofs_, 1);

    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-close")), Qt::LeftButton);
    // Closing after a success also leaves the settings screen; the stack goes from 2 back to 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    EXPECT_EQ(noticeText(), QStringLiteral("Database migrated successfully"));
    EXPECT_EQ(preferences_.value(QStringLiteral("data_dir")).toString(), target_);
    EXPECT_FALSE(QFile::exists(pathIn(QStringLiteral("tarnwell.db"))));
    EXPECT_TRUE(QFile::exists(QDir(target_).filePath(QStringLiteral("tarnwell.db"))));
    EXPECT_EQ(markerReadThroughTheApplication(), QStringLiteral("kept"));
}

// The done page's Return closes the dialog; nothing starts the finished move again (it would fail
// for want of the source it just moved away and say so under the success).
TEST_F(DataDirectoryMoveDialogTest, ReturnOnTheDonePageClosesTheDialogAndNothingMovesTwice) {
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "Replace and migrate" : "Migrate");
        // In the second round the target already holds a file that is no usable database, so the
        // same button acts as "Replace and migrate".
        if (replacing) {
            ASSERT_TRUE(QDir().mkpath(target_));
            QFile halfCopy(QDir(target_).filePath(QStringLiteral("tarnwell.db")));
            ASSERT_TRUE(halfCopy.open(QIODevice::WriteOnly));
            halfCopy.write(QByteArray(8192, 'h'));
        }
        proofs_ = 0;
        DatabaseMoveDialog* dialog = saveWithTarget();
        // The dialog may be deleted as it closes. The guarded pointer then turns null, where the
        // plain one would dangle.
        QPointer<DatabaseMoveDialog> watched(dialog);
        QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-migrate")), Qt::LeftButton);
        waitUntilSettled(dialog);
        ASSERT_EQ(dialog->phase(), MoveDialogPhase::done);

        // Calls the move directly, past the hidden buttons, to show that the done phase itself
        // refuses a second run.
        dialog->runMove();
        EXPECT_EQ(dialog->phase(), MoveDialogPhase::done);
        QWidget* focused = QApplication::focusWidget();
        // QTest sends the key to the widget it is given, so the key goes to the focused one if
        // that belongs to the dialog, as a real key press would.
        QTest::keyClick(focused && focused->window() == dialog ? focused : dialog, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watched || !watched->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
        EXPECT_EQ(proofs_, 1) << "the move ran once";
        EXPECT_EQ(noticeText(), QStringLiteral("Database migrated successfully"));
        EXPECT_EQ(preferences_.value(QStringLiteral("data_dir")).toString(), target_);
        EXPECT_EQ(markerReadThroughTheApplication(), QStringLiteral("kept"));

        // Back to the first directory for the second round.
        scope_.read(mapDatabaseProvider)->close();
        // The database is closed and its provider dropped before the files move back, so the next
        // read opens it anew in the directory then in force.
        scope_.invalidate(mapDatabaseProvider);
        // The destination comes first and the source second, so this moves from target_ back to
        // the first folder.
        ASSERT_TRUE(test::runTask(moveDataDirectory(scope_.read(dataDirProvider), dir_.path(), target_)).success);
        // Clears whatever the move back left behind; the next round expects to find no folder
        // there.
        QDir(target_).removeRecursively();
    }
}

// From the keyboard: Return on the failed page retries (the hidden Migrate must not keep it, nor
// Cancel take it); on the done page Escape, Return or Space closes and the success is told once.
TEST_F(DataDirectoryMoveDialogTest, TheKeyboardRetriesAFailedMoveAndClosesTheDonePage) {
    for (const Qt::Key closing : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space}) {
        SCOPED_TRACE(QTest::toString(closing));
        proofs_ = 0;
        proofFails_ = true;
        DatabaseMoveDialog* dialog = saveWithTarget();
        QPointer<DatabaseMoveDialog> watched(dialog);
        // Sends a key to the dialog's focused widget, or to the dialog itself if the focus lies
        // elsewhere.
        const auto press = [&](Qt::Key key) {
            QWidget* focused = QApplication::focusWidget();
            QTest::keyClick(focused && focused->window() == dialog ? focused : dialog, key);
        };
        // On the confirmation page Return starts the move, which fails because proofFails_ is set.
        press(Qt::Key_Return);
        waitUntilSettled(dialog);
        ASSERT_EQ(dialog->phase(), MoveDialogPhase::failed);

        proofFails_ = false;
        press(Qt::Key_Return);
        waitUntilSettled(dialog);
        ASSERT_EQ(dialog->phase(), MoveDialogPhase::done) << "Return on the failed page retries";
        // One failed attempt and one retry. The same number is expected after the closing key, so
        // a key that started the move again would show.
        EXPECT_EQ(proofs_, 2);

        press(closing);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watched || !watched->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
        EXPECT_EQ(proofs_, 2) << "nothing ran the move again";
        EXPECT_EQ(noticeText(), QStringLiteral("Database migrated successfully"));
        EXPECT_EQ(preferences_.value(QStringLiteral("data_dir")).toString(), target_);

        // Back to the first directory for the next round.
        scope_.read(mapDatabaseProvider)->close();
        scope_.invalidate(mapDatabaseProvider);
        ASSERT_TRUE(test::runTask(moveDataDirectory(scope_.read(dataDirProvider), dir_.path(), target_)).success);
        QDir(target_).removeRecursively();
        // The move back stored the first folder as an override; removing it lets the next round
        // start without one.
        preferences_.remove(QStringLiteral("data_dir"));
    }
}

TEST_F(DataDirectoryMoveDialogTest, AFailedMoveKeepsTheOldDirectoryAndRetryRunsItAgain) {
    // Puts an unencrypted backup beside the database. It has to travel with the move and makes the
    // dialog and the notice mention it.
    QFile backup(pathIn(QStringLiteral("tarnwell.db.plain.bak")));
    ASSERT_TRUE(backup.open(QIODevice::WriteOnly));
    backup.write("SQLite format 3");
    // Closing writes the buffered bytes out, so the move finds the complete file.
    backup.close();
    proofFails_ = true;
    DatabaseMoveDialog* dialog = saveWithTarget();
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-migrate")), Qt::LeftButton);
    waitUntilSettled(dialog);
    EXPECT_EQ(title(dialog), QStringLiteral("Migration Failed"));
    // The dialog puts its own words before the message thrown by the wrapped check.
    EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("database-move-error"))->text(),
              QStringLiteral("Cannot access database at new location: the copy does not open"));
    EXPECT_TRUE(shows(dialog, "database-move-retry"));
    EXPECT_TRUE(shows(dialog, "database-move-cancel"));
    // The preference is changed only once the copy has proved readable, so a failure leaves the
    // old directory in force.
    EXPECT_FALSE(preferences_.contains(QStringLiteral("data_dir")));
    EXPECT_TRUE(QFile::exists(pathIn(QStringLiteral("tarnwell.db"))));
    // The copy that did not pass is removed again, so the retry does not meet it and ask about
    // replacing it.
    EXPECT_FALSE(QFile::exists(QDir(target_).filePath(QStringLiteral("tarnwell.db"))));
    // The application reads its maps from the old directory again.
    EXPECT_EQ(markerReadThroughTheApplication(), QStringLiteral("kept"));

    proofFails_ = false;
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-retry")), Qt::LeftButton);
    waitUntilSettled(dialog);
    EXPECT_EQ(title(dialog), QStringLiteral("Migration Complete"));
    EXPECT_TRUE(find<QLabel>(dialog, QStringLiteral("database-move-backup-note"))->isVisible());
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-close")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    // With a backup present the notice goes on after the first sentence, hence the check of its
    // beginning only.
    EXPECT_TRUE(noticeText().startsWith(QStringLiteral("Database migrated successfully. The unencrypted backup")));
    EXPECT_TRUE(QFile::exists(QDir(target_).filePath(QStringLiteral("tarnwell.db.plain.bak"))));
    EXPECT_EQ(markerReadThroughTheApplication(), QStringLiteral("kept"));
}

// A folder whose tarnwell.db has no credentials file beside it (the half copy of a killed move) is
// no database to switch to: the dialog asks, then copies over it. One that appears while the dialog
// is open is asked about as well before anything is copied.
TEST_F(DataDirectoryMoveDialogTest, AnUnopenableDatabaseAtTheTargetIsReplacedAfterTheQuestion) {
    for (const bool beforeOpening : {true, false}) {
        SCOPED_TRACE(beforeOpening ? "there before the dialog opened" : "appeared while it was open");
        const auto putHalfCopy = [this] {
            ASSERT_TRUE(QDir().mkpath(target_));
            QFile halfCopy(QDir(target_).filePath(QStringLiteral("tarnwell.db")));
            ASSERT_TRUE(halfCopy.open(QIODevice::WriteOnly));
            // The file object goes out of scope right after this, which closes the file and puts
            // all 8192 bytes on disk before the dialog looks.
            halfCopy.write(QByteArray(8192, 'h'));
        };
        if (beforeOpening) putHalfCopy();
        DatabaseMoveDialog* dialog = saveWithTarget();
        auto* question = find<QLabel>(dialog, QStringLiteral("database-move-replace-question"));
        auto* migrate = find<QPushButton>(dialog, QStringLiteral("database-move-migrate"));
        EXPECT_EQ(question->isVisible(), beforeOpening);
        if (!beforeOpening) {
            putHalfCopy();
            // This click makes the dialog look at the target again. It finds the new file and
            // stays on the confirmation page to ask.
            QTest::mouseClick(migrate, Qt::LeftButton);
            EXPECT_EQ(dialog->phase(), MoveDialogPhase::confirm) << "asked first, nothing copied";
            EXPECT_TRUE(question->isVisible());
        }
        EXPECT_EQ(question->text(), QString::fromUtf8(kReplaceUnopenableQuestion));
        EXPECT_EQ(migrate->text(), QStringLiteral("Replace and migrate"));
        // Saves a picture of the question only when the environment variable names a folder; an
        // ordinary run skips this.
        if (beforeOpening && !qEnvironmentVariableIsEmpty("TARNWELL_SCREENSHOT_DIR"))
            dialog->grab().save(QDir(qEnvironmentVariable("TARNWELL_SCREENSHOT_DIR"))
                                    .filePath(QStringLiteral("database_move_replace_question.png")));

        // With the question on screen, this click is the answer and starts the copy, in both
        // rounds.
        QTest::mouseClick(migrate, Qt::LeftButton);
        waitUntilSettled(dialog);
        EXPECT_EQ(title(dialog), QStringLiteral("Migration Complete"));
        QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-close")), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
        EXPECT_EQ(noticeText(), QStringLiteral("Database migrated successfully"));
        EXPECT_EQ(markerReadThroughTheApplication(), QStringLiteral("kept"));

        // Back to the first directory for the second round.
        scope_.read(mapDatabaseProvider)->close();
        scope_.invalidate(mapDatabaseProvider);
        ASSERT_TRUE(test::runTask(moveDataDirectory(scope_.read(dataDirProvider), dir_.path(), target_)).success);
        QDir(target_).removeRecursively();
    }
}

// Return answered "Replace and migrate" and copied over a database whose header may still exist elsewhere.
TEST_F(DataDirectoryMoveDialogTest, ReturnAtTheReplaceQuestionCancels) {
    ASSERT_TRUE(QDir().mkpath(target_));
    QFile halfCopy(QDir(target_).filePath(QStringLiteral("tarnwell.db")));
    ASSERT_TRUE(halfCopy.open(QIODevice::WriteOnly));
    halfCopy.write(QByteArray(8192, 'h'));
    // Closed by hand because the object lives to the end of the test; unwritten bytes would
    // otherwise be missing when the dialog looks.
    halfCopy.close();
    QPointer<DatabaseMoveDialog> dialog = saveWithTarget();
    ASSERT_TRUE(find<QLabel>(dialog, QStringLiteral("database-move-replace-question"))->isVisible());
    EXPECT_EQ(test::answerToReturn(dialog), QDialog::Rejected);
    EXPECT_FALSE(preferences_.contains(QStringLiteral("data_dir")));
    QFile kept(QDir(target_).filePath(QStringLiteral("tarnwell.db")));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // Comparing all 8192 bytes shows that the file was neither replaced nor cut short.
    EXPECT_EQ(kept.readAll(), QByteArray(8192, 'h'));
}

// A dialog opened after a failed and cancelled move must carry nothing over: no error text, no
// Retry button.
TEST_F(DataDirectoryMoveDialogTest, ASecondSaveOpensAFreshDialogAtConfirmation) {
    proofFails_ = true;
    DatabaseMoveDialog* dialog = saveWithTarget();
    QPointer<DatabaseMoveDialog> first(dialog);
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-migrate")), Qt::LeftButton);
    waitUntilSettled(dialog);
    ASSERT_EQ(dialog->phase(), MoveDialogPhase::failed);
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-cancel")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first; })) << "a closed dialog is gone, not kept for later";

    // Cancelling has left the settings screen open with the location still typed in, so a second
    // Save opens the dialog again.
    auto* screen = qobject_cast<SettingsScreen*>(stack_->top());
    ASSERT_NE(screen, nullptr);
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
    auto* again = qobject_cast<DatabaseMoveDialog*>(waitForDialog(QStringLiteral("database-move-dialog")));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->phase(), MoveDialogPhase::confirm);
    EXPECT_EQ(title(again), QStringLiteral("Move Database"));
    EXPECT_TRUE(shows(again, "database-move-migrate"));
    EXPECT_FALSE(shows(again, "database-move-retry"));
    EXPECT_FALSE(find<QLabel>(again, QStringLiteral("database-move-error"))->isVisible());
}

TEST_F(DataDirectoryMoveDialogTest, CancelKeepsTheScreenOpenAndMovesNothing) {
    DatabaseMoveDialog* dialog = saveWithTarget();
    QPointer<DatabaseMoveDialog> watched(dialog);
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("database-move-cancel")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watched || !watched->isVisible(); }));
    // Depth 2 means that the settings screen is still on the stack; a finished move would have
    // brought it down to 1.
    EXPECT_EQ(stack_->depth(), 2);
    EXPECT_FALSE(preferences_.contains(QStringLiteral("data_dir")));
    // Not even the target folder may be created before the user confirms.
    EXPECT_FALSE(QDir(target_).exists());
}

TEST_F(DataDirectoryMoveDialogTest, ChosenFolderFillsTheFieldAndACancelledChooserChangesNothing) {
    SettingsScreen* screen = open({SettingsTab::data, false});
    auto* field = find<QLineEdit>(screen, QStringLiteral("data-directory-field"));
    auto* choose = find<QToolButton>(screen, QStringLiteral("data-directory-choose"));
    EXPECT_EQ(choose->toolTip(), QStringLiteral("Choose directory"));
    // The paths that the fixture's folder chooser returns; an empty list plays a cancelled choice.
    pickedPaths_ = {target_};
    choose->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->text() == target_; }));
    pickedPaths_.clear();
    choose->click();
    // A cancelled choice changes nothing on screen, so the test waits for the chooser's call count
    // instead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return folderChoices_ == 2; }));
    // Lets events still waiting run, so that a late change to the field would be seen by the check
    // below.
    QCoreApplication::processEvents();
    EXPECT_EQ(field->text(), target_);
}

}  // namespace
}  // namespace tarnwell
