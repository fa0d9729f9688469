/*
 * Drives the security tab of the real settings screen: the switch that keeps the key in the
 * keychain, the passphrase dialog, the card for a plaintext backup and the lock button. Tests open
 * the tab through the fixture, act on its widgets and then compare what the screen shows with the
 * fake keychain, the session key and the files in the data directory. Much of the work ends after
 * the click has returned, so the checks wait for a refresh, a notice or a state. State changed
 * behind the section's back reaches its widgets only with the next refresh.
 */
#include "app/settings/screen/security_settings_widget.h"

#include "app/core/async.h"
#include "app/db/cipher_setup.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/schema_creation.h"
#include "app/db/sqlite_connection.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "app/security/unlock/local_unlock_services.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/settings/data_dir_notifier.h"
#include "app/settings/screen/change_passphrase_dialog.h"
#include "tests/settings/settings_screen_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_task.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>

namespace tarnwell {
namespace {

class SecuritySettingsTest : public test::SettingsScreenTest {
protected:
    SecuritySettingsSection* openSecurity() {
        SettingsScreen* screen = open(SettingsLaunch{SettingsTab::security, false});
        auto* section = find<SecuritySettingsSection>(screen, QStringLiteral("settings-security-tab"));
        // The switch and the backup card are read right after opening, so the first load has to be
        // over by then.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !section->state().loading; }));
        return section;
    }
    // Runs a step of the section and waits for the refresh that ends it.
    static void andRefresh(SecuritySettingsSection* section, const std::function<void()>& step) {
        bool refreshed = false;
        // Connected before the step runs, so a refresh that ends within the step itself is not
        // missed. The slot writes to a local variable, which is why the connection is cut before
        // returning.
        const auto connection =
            QObject::connect(section, &SecuritySettingsSection::refreshed, [&] { refreshed = true; });
        step();
        EXPECT_TRUE(QTest::qWaitFor([&] { return refreshed; }));
        QObject::disconnect(connection);
    }
    ChangePassphraseDialog* openDialog(SecuritySettingsSection* section) {
        QTest::mouseClick(find<QPushButton>(section, QStringLiteral("security-change-passphrase")), Qt::LeftButton);
        auto* dialog = qobject_cast<ChangePassphraseDialog*>(waitForDialog(QStringLiteral("change-passphrase-dialog")));
        // ASSERT_NE would return without a value, which a function with a result does not allow,
        // so the check is an EXPECT.
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }
    // Reads the error straight after the click, so it catches only refusals the dialog gives at
    // once. An empty result means the form was accepted, not that the change succeeded; a later
    // failure has to be waited for.
    static QString submitAndReadError(ChangePassphraseDialog* dialog, const QString& passphrase,
                                      const QString& confirm) {
        type(find<QLineEdit>(dialog, QStringLiteral("new-passphrase-field")), passphrase);
        type(find<QLineEdit>(dialog, QStringLiteral("confirm-passphrase-field")), confirm);
        QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("change-passphrase-submit")), Qt::LeftButton);
        auto* error = find<QLabel>(dialog, QStringLiteral("change-passphrase-error"));
        return error->isVisible() ? error->text() : QString();
    }
    QString noticeText() const {
        // Before the first notice there is no such label and the result is empty. Callers poll for
        // the exact text, because a notice can appear after the refresh that ends a step.
        auto* notice = stack_->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return notice ? notice->text() : QString();
    }
    // The database of the data directory as the application opens it.
    void createDatabase() {
        auto database = scope_.read(mapDatabaseProvider);
        // The rows do not matter. Running a query to its end makes the application open its
        // database, so the file is there for storedSchemaVersion.
        test::runTask(database->selectRows(QStringLiteral("SELECT id FROM maps")));
    }
    // Reads the file through a connection of its own, so the answer depends on the file and the
    // given key and not on the application's open database. With a key that does not fit, the
    // query throws, which the re-encryption test uses to show that the old key is out.
    int storedSchemaVersion(const std::shared_ptr<MasterKey>& key) {
        SqliteConnection connection(pathIn(QStringLiteral("tarnwell.db")));
        keyDatabaseConnection(connection, key);
        return int(std::get<qint64>(connection.query(QStringLiteral("PRAGMA user_version")).first().first()));
    }
};

TEST_F(SecuritySettingsTest, RememberSwitchStoresAndRemovesTheKeychainCopy) {
    SecuritySettingsSection* section = openSecurity();
    auto* remember = find<QCheckBox>(section, QStringLiteral("security-remember-switch"));
    EXPECT_FALSE(remember->isChecked());

    andRefresh(section, [&] { remember->click(); });
    ASSERT_TRUE(keychain_.has_value());
    // The keychain holds text, so the key's raw bytes are stored as base64 and must decode to
    // exactly the session key.
    EXPECT_EQ(QByteArray::fromBase64(keychain_->toLatin1()), sessionMasterKey()->bytes());
    EXPECT_TRUE(remember->isChecked());

    andRefresh(section, [&] { remember->click(); });
    EXPECT_FALSE(keychain_.has_value());
    EXPECT_FALSE(remember->isChecked());
}

TEST_F(SecuritySettingsTest, RememberWithoutASessionKeyStoresNothingAndAFailingKeychainShowsOff) {
    // The switch reports that a copy exists, not that it fits: this text is not the session key,
    // yet the switch starts on.
    keychain_ = QStringLiteral("stale");
    SecuritySettingsSection* section = openSecurity();
    auto* remember = find<QCheckBox>(section, QStringLiteral("security-remember-switch"));
    EXPECT_TRUE(remember->isChecked());
    keychain_.reset();
    clearSessionMasterKey();
    andRefresh(section, [&] { remember->click(); });
    EXPECT_FALSE(keychainCalls_.contains(QStringLiteral("write")));
    EXPECT_FALSE(remember->isChecked());

    // A copy is present here, so the switch can only go off because the keychain fails to answer.
    keychain_ = QStringLiteral("kept");
    keychainFails_ = true;
    andRefresh(section, [&] { detach(section->refresh()); });
    EXPECT_FALSE(remember->isChecked());
}

TEST_F(SecuritySettingsTest, AKeychainThatRefusesLeavesTheSwitchOffAndSaysSo) {
    SecuritySettingsSection* section = openSecurity();
    auto* remember = find<QCheckBox>(section, QStringLiteral("security-remember-switch"));
    // Set after opening, so the first load still succeeds and the click is the first to meet the
    // failure.
    keychainFails_ = true;
    andRefresh(section, [&] { remember->click(); });
    EXPECT_FALSE(remember->isChecked()) << "the switch must not show a copy the keychain refused";
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return noticeText() == QStringLiteral("The OS keychain did not answer, so nothing was changed on this device.");
    }));
}

TEST_F(SecuritySettingsTest, DialogRefusalsAreShownAndChangeNothing) {
    QTemporaryDir files;
    const QString keyFile = QDir(files.path()).filePath(QStringLiteral("second.key"));
    {
        QFile out(keyFile);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("key file bytes");
    }
    SecuritySettingsSection* section = openSecurity();
    ChangePassphraseDialog* dialog = openDialog(section);
    // Compared at the end to show that none of the refusals touched the session key.
    const QByteArray keyBefore = sessionMasterKey()->bytes();

    EXPECT_EQ(submitAndReadError(dialog, QString(), QString()), QStringLiteral("Enter a new passphrase."));
    // Both entries are strong and differ only in the last letter, so the mismatch is the one thing
    // left to refuse. The next pair matches but is weak, which isolates the strength check in the
    // same way.
    EXPECT_EQ(submitAndReadError(dialog, QStringLiteral("Str0ng-Enough!pass"), QStringLiteral("Str0ng-Enough!pasz")),
              QStringLiteral("Passphrases do not match."));
    EXPECT_EQ(submitAndReadError(dialog, QStringLiteral("abc"), QStringLiteral("abc")),
              QStringLiteral("Passphrase is too weak."));

    // From here on a key file is required, so a passphrase that is strong and confirmed is still
    // refused until one is picked.
    QTest::mouseClick(find<QAbstractButton>(dialog, QStringLiteral("key_file_toggle")), Qt::LeftButton);
    EXPECT_EQ(submitAndReadError(dialog, QStringLiteral("Str0ng-Enough!pass"), QStringLiteral("Str0ng-Enough!pass")),
              QStringLiteral("Select a key file."));
    // The fixture's file picker answers with these paths, so they have to be set before the click.
    pickedPaths_ = {keyFile};
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("key_file_pick")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return find<QLabel>(dialog, QStringLiteral("key_file_name"))->toolTip() == QStringLiteral("second.key");
    }));
    // A key file does not make a weak passphrase acceptable.
    EXPECT_EQ(submitAndReadError(dialog, QStringLiteral("abc"), QStringLiteral("abc")),
              QStringLiteral("Passphrase is too weak."));

    EXPECT_FALSE(dialog->busy());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(sessionMasterKey()->bytes(), keyBefore);
    // A completed change leaves a header file behind, so its absence shows that nothing was
    // written.
    EXPECT_FALSE(QFile::exists(pathIn(QStringLiteral("crypto_header.json"))));
}

TEST_F(SecuritySettingsTest, ObscureToggleShowsAndHidesBothFields) {
    ChangePassphraseDialog* dialog = openDialog(openSecurity());
    auto* field = find<QLineEdit>(dialog, QStringLiteral("new-passphrase-field"));
    auto* confirm = find<QLineEdit>(dialog, QStringLiteral("confirm-passphrase-field"));
    // The action sits inside the first field but has to switch the confirmation field as well.
    QAction* toggle = field->findChild<QAction*>(QStringLiteral("new-passphrase-field-visibility"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Show passphrase"));
    toggle->trigger();
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(confirm->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Hide passphrase"));
}

// The export behind a change once left the copy at schema version 0, so the next open ran every
// upgrade again; the dialog runs the real rotation on the application's database.
TEST_F(SecuritySettingsTest, ChangeThroughTheDialogReencryptsAndKeepsTheSchemaVersion) {
    createDatabase();
    // A key object of its own, so the old key can still be tried once the session holds the new
    // one.
    const auto oldKey = std::make_shared<MasterKey>(QByteArray(sessionMasterKey()->bytes()));
    ASSERT_EQ(storedSchemaVersion(oldKey), kSchemaVersion);
    keychain_ = QStringLiteral("cached");
    SecuritySettingsSection* section = openSecurity();
    ChangePassphraseDialog* dialog = openDialog(section);
    // Turns null when the dialog is deleted, so the wait below can tell a closed dialog from an
    // open one without touching freed memory.
    QPointer<ChangePassphraseDialog> watched(dialog);

    EXPECT_EQ(submitAndReadError(dialog, QStringLiteral("Str0ng-Enough!pass"), QStringLiteral("Str0ng-Enough!pass")),
              QString());
    // The click has returned but the change is still running; until it ends, the dialog shows
    // progress and cannot be cancelled.
    EXPECT_TRUE(dialog->busy());
    EXPECT_TRUE(find<QWidget>(dialog, QStringLiteral("change-passphrase-progress"))->isVisible());
    EXPECT_FALSE(find<QPushButton>(dialog, QStringLiteral("change-passphrase-cancel"))->isEnabled());

    // Allows 30 seconds instead of the usual five, since this wait covers the whole rotation.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watched || !watched->isVisible(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return noticeText() == QStringLiteral("Passphrase changed."); }));
    // The change removed the keychain copy and the refresh shows it.
    EXPECT_FALSE(find<QCheckBox>(section, QStringLiteral("security-remember-switch"))->isChecked());

    const auto header = readKeyHeaderAt(pathIn(QStringLiteral("crypto_header.json")));
    ASSERT_TRUE(header.has_value());
    // The header on disk and the key in memory must belong together, or the new passphrase could
    // not open the database next time.
    EXPECT_TRUE(verifyMasterKey(*sessionMasterKey(), *header));
    // Drops the application's database, so the two checks below rest on the file.
    scope_.invalidate(mapDatabaseProvider);
    EXPECT_EQ(storedSchemaVersion(sessionMasterKey()), kSchemaVersion);
    EXPECT_THROW(storedSchemaVersion(oldKey), std::exception);
}

TEST_F(SecuritySettingsTest, FailedChangeStaysOpenWithTheReasonAndOldCredentials) {
    ChangePassphraseDialog* dialog = openDialog(openSecurity());
    // Cleared only once the dialog is open: the form itself is valid, so the refusal has to come
    // from the change and arrives later than the form's own errors.
    clearSessionMasterKey();
    type(find<QLineEdit>(dialog, QStringLiteral("new-passphrase-field")), QStringLiteral("Str0ng-Enough!pass"));
    type(find<QLineEdit>(dialog, QStringLiteral("confirm-passphrase-field")), QStringLiteral("Str0ng-Enough!pass"));
    QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("change-passphrase-submit")), Qt::LeftButton);
    auto* error = find<QLabel>(dialog, QStringLiteral("change-passphrase-error"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), QStringLiteral("Failed: Cannot change passphrase while locked"));
    // The reason wraps in the narrow dialog; every line of it shows.
    QCoreApplication::processEvents();
    // For wrapped text heightForWidth gives the height that all its lines need at the present
    // width; a lower label would cut some off.
    EXPECT_GE(error->height(), error->heightForWidth(error->width()));
    // The label's rectangle is moved into the dialog's coordinates, since a label that is tall
    // enough could still reach past the dialog's edge.
    EXPECT_TRUE(dialog->rect().contains(QRect(error->mapTo(dialog, QPoint()), error->size())));
    EXPECT_FALSE(dialog->busy());
    EXPECT_TRUE(find<QPushButton>(dialog, QStringLiteral("change-passphrase-submit"))->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(SecuritySettingsTest, PlaintextBackupCardShowsOnlyWhileTheBackupExists) {
    {
        SecuritySettingsSection* section = openSecurity();
        EXPECT_FALSE(find<QWidget>(section, QStringLiteral("security-plain-backup-card"))->isVisible());
        // The tab is closed here and opened anew below, so that it looks for the backup again once
        // the file exists.
        stack_->pop(stack_->top());
    }
    QFile backup(pathIn(QStringLiteral("tarnwell.db.plain.bak")));
    ASSERT_TRUE(backup.open(QIODevice::WriteOnly));
    backup.write("SQLite format 3");
    backup.close();
    SecuritySettingsSection* section = openSecurity();
    auto* card = find<QWidget>(section, QStringLiteral("security-plain-backup-card"));
    EXPECT_TRUE(card->isVisible());
    andRefresh(section, [&] {
        QTest::mouseClick(find<QPushButton>(section, QStringLiteral("security-delete-plain-backup")), Qt::LeftButton);
    });
    EXPECT_FALSE(QFile::exists(backup.fileName()));
    EXPECT_FALSE(card->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return noticeText() == QStringLiteral("Plaintext backup deleted."); }));
}

TEST_F(SecuritySettingsTest, LockNowForgetsTheKeyAndLeavesOnlyTheBottomScreen) {
    // The key and the header come from one passphrase and are put in place together, so the lock
    // acts on a data directory that has a matching header.
    auto [key, header] = test::runTask(createKeyHeader(QStringLiteral("Str0ng-Enough!pass"), std::nullopt));
    writeKeyHeaderAt(pathIn(QStringLiteral("crypto_header.json")), header);
    setSessionMasterKey(key);
    keychain_ = QStringLiteral("cached");
    auto unlock = std::make_shared<UnlockStateNotifier>(makeLocalUnlockServices(scope_), scope_.read(dataDirProvider));
    unlock->markUnlocked();
    // Puts the test's notifier where the application looks for it, so the lock button changes the
    // state that is watched below.
    scope_.read(unlockStateProvider)->notifier = unlock;
    stack_->push(new QWidget);  // a screen between the library and the settings
    SecuritySettingsSection* section = openSecurity();
    // The bottom screen, the empty one pushed above and the settings.
    ASSERT_EQ(stack_->depth(), 3);

    QTest::mouseClick(find<QPushButton>(section, QStringLiteral("security-lock-now")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return unlock->state().status == UnlockStatus::needsUnlock; }));
    // The test's own pointer keeps the object alive after the session has dropped it. That makes
    // it possible to see that the key was destroyed for every holder and not merely released.
    EXPECT_TRUE(key->destroyed());
    EXPECT_EQ(sessionMasterKey(), nullptr);
    EXPECT_FALSE(keychain_.has_value());
    // Waited for separately, because the screens may close after the state has changed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
}

}  // namespace
}  // namespace tarnwell
