// The lock gate driven as a user would, by the pages' element keys.

#include "app/security/key_header.h"
#include "app/security/keychain_cache.h"
#include "app/security/key_derivation.h"
#include "app/db/cipher_setup.h"
#include "app/db/sqlite_connection.h"
#include "app/security/unlock/local_unlock_services.h"
#include "app/security/unlock/lock_gate_widget.h"
#include "app/security/unlock/start_gate_page.h"
#include "app/settings/settings_store.h"
#include "app/logging/logger.h"
#include "tests/security/unlock/unlock_fixture.h"
#include "tests/support/run_task.h"
#include "app/db/database_providers.h"
#include "bridge/channel_names.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

using test::runTask;

// Each test plays a user at a real window: start() builds the gate and begins the decision,
// pageName() says which page is current, and find(), type(), click() and errorText() look inside
// that page alone. Pages change from the event loop, so a test waits for a page name before it
// touches that page's widgets, and looks widgets up again by key once the page has changed.
class UnlockPagesTest : public test::UnlockFixture {
protected:
    // A window with the gate for a fresh start over the directory.
    void start() {
        // The gate of an earlier start is a child of this window and goes with it, before the
        // notifier it was built on is replaced. From here until the new gate is made, the gate
        // pointer must not be used.
        window.reset();
        notifier = makeNotifier();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // A bare widget stands in for the program behind the gate. Its object name is what
        // pageName() returns once the gate has opened, so waiting for "app_shell" means waiting
        // for a finished unlock or set-up.
        gate = new LockGate(notifier, [] {
            auto* shell = new QWidget;
            shell->setObjectName(QStringLiteral("app_shell"));
            return shell;
        });
        layout->addWidget(gate);
        window->resize(760, 900);
        window->show();
        // Not awaited: start() can return while the decision still runs, which is why callers wait
        // for a page instead of reading it at once. The task is kept in a member rather than
        // dropped here.
        detachedDecision = notifier->decideWithTimeout();
    }

    // Without a current page the name is empty, so a wait on it compares unequal and goes on
    // waiting instead of following a null pointer.
    QString pageName() const { return gate->currentPage() ? gate->currentPage()->objectName() : QString(); }

    template <class T>
    T* find(const char* key) const {
        // Both the object name and the type have to match, at any depth below the page: asking for
        // a QLabel under a button's key gives null. Callers that expect a widget to be absent rely
        // on that null.
        return gate->currentPage() ? gate->currentPage()->findChild<T*>(QString::fromLatin1(key)) : nullptr;
    }

    // The old text is cleared first, so the call replaces and never appends; an empty text just
    // clears. A failed ASSERT leaves this helper but not the test that called it, so later steps
    // still run and may fail in turn.
    void type(const char* key, const QString& text) {
        auto* field = find<QLineEdit>(key);
        ASSERT_NE(field, nullptr) << key;
        field->clear();
        QTest::keyClicks(field, text);
    }

    void click(const char* key) {
        auto* button = find<QAbstractButton>(key);
        ASSERT_NE(button, nullptr) << key;
        // QAbstractButton::click() does nothing on a disabled button but works on a hidden one.
        // Without this check a test could pass a click that no user could make, or wait for the
        // result of one that never happened.
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << key;
        button->click();
    }

    // Starts afresh on an empty folder's set-up page and sets up with kSetUpPassphrase.
    void setUpOnAFreshStart() {
        start();
        WAIT_EQ(pageName(), QStringLiteral("setup_page"));
        type("unlock_passphrase", kSetUpPassphrase);
        type("unlock_confirm", kSetUpPassphrase);
        click("unlock_submit");
    }
    // Strong enough for the set-up page to take it without a key file, where "abc" is refused as
    // too weak.
    const QString kSetUpPassphrase = QStringLiteral("Granite-Harbor-42-lantern!");

    QString errorText() const {
        auto* error = find<QLabel>("unlock_error");
        // A label that exists but is hidden counts as no error, so an empty result means that the
        // user sees none.
        return error && error->isVisible() ? error->text() : QString();
    }

    // Saved when TARNWELL_SCREENSHOT_DIR names a folder.
    void screenshot(const QString& name) {
        const QString folder = qEnvironmentVariable("TARNWELL_SCREENSHOT_DIR");
        // In a run without the variable this returns before any event is processed. A test that
        // needs pending events handled must therefore call processEvents() itself and not count on
        // a screenshot to do it.
        if (folder.isEmpty()) return;
        QCoreApplication::processEvents();
        window->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }

    // Declared before the window and so destroyed after it: the gate and its pages go while this
    // pointer still holds their notifier.
    std::shared_ptr<UnlockStateNotifier> notifier;
    std::unique_ptr<QWidget> window;
    // Not owned here. The window deletes the gate as its child, and start() points this at the new
    // one.
    LockGate* gate = nullptr;
    QCoro::Task<> detachedDecision;
};

// One directory goes through refused set-ups, an accepted set-up and a second start, which has
// nothing but the files and the keychain to go by.
TEST_F(UnlockPagesTest, SetUpThenRestartThenUnlock) {
    start();
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    screenshot(QStringLiteral("setup_page"));
    // Showing the page must leave no header behind. A program quit at this point would otherwise
    // ask at its next start for a passphrase that nobody had chosen.
    EXPECT_FALSE(QFile::exists(services->headerPath()));

    type("unlock_passphrase", QStringLiteral("abc"));
    type("unlock_confirm", QStringLiteral("abc"));
    click("unlock_submit");
    // Read without waiting: the page refuses a weak passphrase within the click itself. Both
    // fields hold the same text, so a mismatch cannot be the cause.
    EXPECT_EQ(errorText(), QStringLiteral("Passphrase is too weak. Use a longer mix of letters, numbers and symbols (or add a key file)."));

    const QString passphrase = QStringLiteral("Granite-Harbor-42-lantern!");
    type("unlock_passphrase", passphrase);
    // The passphrase passes the strength check and the fields differ by the final '?' alone, so
    // the mismatch is the one reason left to refuse.
    type("unlock_confirm", passphrase + QLatin1Char('?'));
    click("unlock_submit");
    EXPECT_EQ(errorText(), QStringLiteral("Passphrases do not match."));

    // Just the confirmation is typed again, which also shows that a refused attempt leaves the
    // passphrase field as it was.
    type("unlock_confirm", passphrase);
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    EXPECT_TRUE(readKeyHeaderAt(services->headerPath()).has_value());
    // The fallback 0 differs from the expected 1, so a missing entry fails as well as a wrong one.
    EXPECT_EQ(runTask(readSettings()).value("settings_schema_version", 0), 1);

    // Imitates a restart. The session key belongs to the process, not to the notifier, so a new
    // notifier alone would still find it live.
    clearSessionMasterKey();
    start();
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    screenshot(QStringLiteral("unlock_page"));
    type("unlock_passphrase", QStringLiteral("Granite-Harbor-42-lantern"));
    QTest::keyClick(find<QLineEdit>("unlock_passphrase"), Qt::Key_Return);
    // This refusal comes only after the passphrase has been tried against the header, outside the
    // key press, so it is waited for, unlike the set-up page's own checks.
    WAIT_EQ(errorText(), QStringLiteral("Wrong passphrase. Try again."));
    EXPECT_EQ(pageName(), QStringLiteral("unlock_page"));
    EXPECT_TRUE(find<QPushButton>("unlock_submit")->isEnabled());
    screenshot(QStringLiteral("unlock_page_wrong_passphrase"));

    // Typed straight after, the right passphrase replaces the rejected one instead of adding to it.
    QTest::keyClicks(find<QLineEdit>("unlock_passphrase"), passphrase);
    // The keys went in through keyClicks and not type(), whose clear() would have hidden whether
    // the page itself lets new typing replace the rejected text.
    EXPECT_EQ(find<QLineEdit>("unlock_passphrase")->text(), passphrase);
    click("unlock_submit");
    // A second Enter while the first unlock runs starts nothing.
    QTest::keyClick(find<QLineEdit>("unlock_passphrase"), Qt::Key_Return);
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    EXPECT_TRUE(sessionKeyIsLive());
}

// Whenever the unlock page shows (at start, and after a lock taken from a control of the shell),
// what is typed and Enter go to the passphrase, also when the shell on its way out still hands the
// focus to one of its own widgets (the page stack focuses the screen it pops back to).
TEST_F(UnlockPagesTest, ThePassphraseHasTheFocusWheneverTheUnlockPageShows) {
    const QString passphrase = QStringLiteral("Granite-Harbor-42-lantern!");
    start();
    // QApplication::focusWidget() is null while no window of the program is active, so the focus
    // checks below need this.
    QApplication::setActiveWindow(window.get());
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("unlock_passphrase"));
    type("unlock_passphrase", passphrase);
    type("unlock_confirm", passphrase);
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));

    // The first round locks a shell reached through set-up, the second one reached through the
    // unlock page, so the focus has to be right after both.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QWidget* shell = gate->currentPage();
        auto* lockButton = new QPushButton(QStringLiteral("Lock now"), shell);
        auto* library = new QPushButton(QStringLiteral("A screen below"), shell);
        lockButton->show();
        library->show();
        lockButton->setFocus();
        ASSERT_TRUE(lockButton->hasFocus());
        // Plays the shell that still moves the focus while it is being left: at each change of
        // state this button takes it. As the context object it also ends the connection if it is
        // deleted with the shell during the lock.
        const QMetaObject::Connection afterLock = QObject::connect(notifier.get(), &UnlockStateNotifier::changed, library,
                                                          [library] { library->setFocus(Qt::OtherFocusReason); });
        runTask(notifier->lock());
        // The unlock at the end of the round changes the state again and must not trigger the
        // focus grab. If the button is already gone, this merely returns false.
        QObject::disconnect(afterLock);
        WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
        // Focus changes still waiting in the event queue have to land before the focus is judged,
        // or a late one could slip past the check.
        QCoreApplication::processEvents();
        // An ASSERT, because the keys below go to whatever has the focus, and without a focus
        // widget there would be nothing to send them to.
        ASSERT_EQ(QApplication::focusWidget(), find<QLineEdit>("unlock_passphrase"));
        screenshot(QStringLiteral("unlock_page_after_lock"));
        QTest::keyClicks(QApplication::focusWidget(), passphrase);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    }
}

TEST_F(UnlockPagesTest, TabGoesRoundTheSetUpPagesControlsOnly) {
    start();
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    QApplication::setActiveWindow(window.get());
    auto* passphrase = find<QLineEdit>("unlock_passphrase");
    passphrase->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(passphrase->hasFocus());
    QStringList stops;
    // The first Tab is pressed although the passphrase has the focus, because the list is still
    // empty; after that the loop ends when the focus comes back. The limit of 40 stops it if the
    // round never returns to the field.
    for (int i = 0; i < 40 && (stops.isEmpty() || !passphrase->hasFocus()); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops << QApplication::focusWidget()->objectName();
        // The frame the page scrolls in would be a stop that shows nothing.
        EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(QApplication::focusWidget()), nullptr)
            << stops.join(u',').toStdString();
    }
    // Tells a closed round from a loop that merely ran into its limit.
    EXPECT_TRUE(passphrase->hasFocus()) << stops.join(u',').toStdString();
    // A field that kept the focus on Tab would pass the check above with the single stop
    // "unlock_passphrase". Finding the confirmation field among the stops shows that the focus
    // really moved.
    EXPECT_TRUE(stops.contains(QStringLiteral("unlock_confirm"))) << stops.join(u',').toStdString();
}

TEST_F(UnlockPagesTest, TheStrengthBarShowsNothingUntilAPassphraseIsTyped) {
    start();
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    auto* bar = find<QProgressBar>("unlock_strength");
    ASSERT_NE(bar, nullptr);
    // An empty range is Qt's busy indicator, which fills the whole bar.
    const auto empty = [bar] { return bar->maximum() > bar->minimum() && bar->value() <= bar->minimum(); };
    EXPECT_TRUE(empty()) << bar->minimum() << ".." << bar->maximum() << " at " << bar->value();
    type("unlock_passphrase", QStringLiteral("Granite-Harbor-42-lantern!"));
    // More than half full, measured against the bar's own range: in a range of 0 to 100 the value
    // has to be above 50. The test thus does not depend on the scale the page picks.
    EXPECT_GT(bar->value(), (bar->minimum() + bar->maximum()) / 2);
    // With no text to type this clears the field without a key press, and the bar has to follow
    // that change too.
    type("unlock_passphrase", QString());
    EXPECT_TRUE(empty()) << bar->minimum() << ".." << bar->maximum() << " at " << bar->value();
}

TEST_F(UnlockPagesTest, SetUpAndUnlockWithAKeyFile) {
    QFile keyFile(QDir(dataDir()).filePath(QStringLiteral("my.key")));
    ASSERT_TRUE(keyFile.open(QIODevice::WriteOnly));
    keyFile.write("random key file bytes");
    // Closing writes the buffered bytes out, so the page reads the whole file when it is picked.
    keyFile.close();

    start();
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    click("key_file_toggle");
    ASSERT_TRUE(find<QPushButton>("key_file_pick")->isVisible());
    EXPECT_EQ(find<QLabel>("key_file_name")->text(), QStringLiteral("No file selected"));
    EXPECT_EQ(find<QLabel>("unlock_warning_text")->text(),
              QStringLiteral("If you lose this passphrase or key file, your data cannot be recovered. There is no backdoor."));
    type("unlock_passphrase", QStringLiteral("abc"));
    type("unlock_confirm", QStringLiteral("abc"));
    click("unlock_submit");
    // The missing file is named, not the weak passphrase: with the key file switched on, "abc" is
    // good enough, as the accepted submit further down shows.
    EXPECT_EQ(errorText(), QStringLiteral("Select your key file."));

    // Queues the answer for the next file dialog. The second click on the pick button finds none
    // left, which counts as a cancelled dialog.
    dialogAnswers << keyFile.fileName();
    click("key_file_pick");
    WAIT_EQ(find<QLabel>("key_file_name")->text(), QStringLiteral("my.key"));
    EXPECT_EQ(find<QPushButton>("key_file_pick")->text(), QStringLiteral("Change key file"));
    // A cancelled dialog keeps the earlier choice.
    click("key_file_pick");
    // A cancelled dialog changes nothing, so there is no new value to wait for. Handling the
    // pending events gives a wrong change the chance to show before the name is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(find<QLabel>("key_file_name")->text(), QStringLiteral("my.key"));
    screenshot(QStringLiteral("setup_page_key_file"));

    // A weak passphrase goes ahead with a key file.
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    ASSERT_TRUE(readKeyHeaderAt(services->headerPath())->usesKeyFile);

    clearSessionMasterKey();
    start();
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    auto* toggle = find<QCheckBox>("key_file_toggle");
    // The header says whether a key file is needed, so on this page the box reports a fact and
    // cannot be changed; on the set-up page it was the user's choice.
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(toggle->isEnabled());
    type("unlock_passphrase", QStringLiteral("abd"));
    click("unlock_submit");
    // "abd" is wrong too, but the missing file is reported at once, before the passphrase is
    // tried.
    EXPECT_EQ(errorText(), QStringLiteral("Select your key file."));
    dialogAnswers << keyFile.fileName();
    click("key_file_pick");
    WAIT_EQ(find<QLabel>("key_file_name")->text(), QStringLiteral("my.key"));
    click("unlock_submit");
    // The file is right and only the passphrase is wrong, yet the message names both, since a
    // header with a key file is checked against the two together.
    WAIT_EQ(errorText(), QStringLiteral("Wrong passphrase or key file. Try again."));
    // The chosen file outlasts the rejected attempt, so correcting the passphrase is enough.
    type("unlock_passphrase", QStringLiteral("abc"));
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
}

TEST_F(UnlockPagesTest, RememberShowsOnlyWhereAKeychainAnswers) {
    // The header is written directly and not through the set-up page, so a passphrase as short as
    // "pw" can be used; its presence brings up the unlock page.
    writeHeader(QStringLiteral("pw"));
    keychainUnavailable = true;
    start();
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    // Nothing appears that could be waited for, so the pending events are handled first and the
    // box is then checked to be still hidden.
    QCoreApplication::processEvents();
    EXPECT_FALSE(find<QCheckBox>("unlock_remember")->isVisible());

    keychainUnavailable = false;
    start();
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    // The box can turn up after the page itself, once the keychain has answered, hence a wait and
    // not a plain check.
    WAIT_TRUE(find<QCheckBox>("unlock_remember")->isVisible());
    find<QCheckBox>("unlock_remember")->setChecked(true);
    type("unlock_passphrase", QStringLiteral("pw"));
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    EXPECT_TRUE(keychain.contains(QString::fromLatin1(kKeychainMasterKeyName)));
}

// The set-up page showed the file layer's raw text ("Writing failed for …crypto_header.json…"), and
// called a failed set-up an unlock.
TEST_F(UnlockPagesTest, ASetUpWhoseDataFolderWentAwayOrWhoseDiskFilledSaysSo) {
    const struct {
        const char* label;
        bool folderGoes;
        QString error;
    } cases[] = {
        {"folder gone", true,
         QStringLiteral("Could not finish the set-up: The data folder ") + dataDir() +
             QStringLiteral(" is no longer there.")},
        {"disk full", false,
         QStringLiteral("Could not finish the set-up: The disk is full. Free some space, then try again.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The two faults are set opposite to each other in each round, so the one from the round
        // before is switched off again.
        services->folderGoesAtEncryption = c.folderGoes;
        services->diskFullAtEncryption = !c.folderGoes;
        setUpOnAFreshStart();
        // Waits for some text and compares it afterwards, so a wrong message is shown in the
        // failure instead of ending as a mere timeout.
        WAIT_TRUE(!errorText().isEmpty());
        EXPECT_EQ(errorText(), c.error);
        EXPECT_EQ(pageName(), QStringLiteral("setup_page"));
        // Puts back the folder that the first case loses, so the next start finds an empty
        // directory. After the disk-full case it is still there, and mkpath() leaves an existing
        // folder alone.
        QDir().mkpath(dataDir());
    }
}

TEST_F(UnlockPagesTest, AVanishedHeaderEndsTheSpinnerWithAnError) {
    writeHeader(QStringLiteral("pw"));
    start();
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    // Taken away after the decision has settled, so the page still believes in a header that the
    // unlock can no longer read.
    QFile::remove(services->headerPath());
    type("unlock_passphrase", QStringLiteral("pw"));
    click("unlock_submit");
    WAIT_TRUE(errorText().contains(QLatin1String("crypto_header.json")));
    EXPECT_TRUE(find<QPushButton>("unlock_submit")->isEnabled());
}

TEST_F(UnlockPagesTest, WithoutAnApplicationSupportDirectoryTheLoadErrorShowsNoPath) {
    // Replaces the handler of the directories channel. The same running gate can so be told first
    // that there is no directory and later, on its retry, where it is.
    const auto answerDirectories = [this](bool known) {
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kDirectories),
            [this, known](const QString&, const QVariant&, bridge::ResultCallback reply) {
                reply(known ? bridge::MethodResult::success(dataDir())
                            : bridge::MethodResult::error(QStringLiteral("unavailable"), QStringLiteral("no home")));
            });
    };
    answerDirectories(false);
    start();
    WAIT_EQ(pageName(), QStringLiteral("database_error_page"));
    // With no directory known the box is not built at all; a hidden one would be found here and
    // fail the check.
    EXPECT_EQ(find<QWidget>("db_error_path_box"), nullptr);
    EXPECT_TRUE(find<QLabel>("db_error_message")->text().startsWith(QLatin1String("The database could not be opened: ")));
    screenshot(QStringLiteral("database_error_page"));

    answerDirectories(true);
    // No new start(): the button makes the same notifier decide again, and this time the channel
    // answers with a directory.
    click("data_dir_retry");
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
}

TEST_F(UnlockPagesTest, AMissingDataFolderIsNamedAndSetUpComesOnlyAtTheUsersWord) {
    QTemporaryDir parent;
    // The parent exists but this folder is deliberately not made. Both preferences then name it:
    // as the chosen folder and as the one where the data was held.
    const QString folder = parent.filePath(QStringLiteral("maps"));
    preferences.insert(QStringLiteral("data_dir"), folder);
    preferences.insert(QStringLiteral("data_dir_held"), folder);
    services->previousWithDatabase = dataDir();
    start();
    WAIT_EQ(pageName(), QStringLiteral("missing_data_folder_page"));
    EXPECT_EQ(find<QLabel>("db_error_path")->text(), folder);
    EXPECT_EQ(find<QPushButton>("data_dir_retry")->text(), QStringLiteral("Try again"));
    EXPECT_NE(find<QPushButton>("data_dir_choose"), nullptr);
    EXPECT_EQ(find<QLabel>("data_dir_previous_path")->text(), dataDir());
    screenshot(QStringLiteral("missing_data_folder_page"));

    // The folder comes back (the disk is mounted again): trying again finds it.
    QDir().mkpath(folder);
    QFile header(QDir(folder).filePath(QStringLiteral("crypto_header.json")));
    ASSERT_TRUE(header.open(QIODevice::WriteOnly));
    // The header stays empty. Its presence is enough for the decision to ask for the passphrase;
    // the contents matter only at the unlock.
    header.close();
    click("data_dir_retry");
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));

    // Takes the folder away again so that the other way out, a new database, can be tried from the
    // same page.
    QDir(folder).removeRecursively();
    start();
    WAIT_EQ(pageName(), QStringLiteral("missing_data_folder_page"));
    click("missing_folder_new_database");
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

// Two copies ran on one data directory without a word; going on beside the other is no way out.
TEST_F(UnlockPagesTest, ASecondCopySaysSoAndOffersOnlyToQuitByButtonReturnOrEscape) {
    services->programLock = ProgramLockState::heldElsewhere;
    start();
    WAIT_EQ(pageName(), QStringLiteral("another_copy_page"));
    EXPECT_TRUE(services->calls.isEmpty()) << "nothing in the data directory is touched";
    screenshot(QStringLiteral("another_copy_page"));
    QStringList buttons;
    for (QPushButton* button : gate->currentPage()->findChildren<QPushButton*>()) buttons << button->text();
    // The whole list is compared, so one more button, even a hidden one, fails the test.
    EXPECT_EQ(buttons, QStringList{QStringLiteral("Quit")});
    click("another_copy_quit");
    EXPECT_FALSE(window->isVisible());

    // Quitting closes the window, so each key gets a start of its own.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        start();
        WAIT_EQ(pageName(), QStringLiteral("another_copy_page"));
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // The key goes to the window and not to the button, so it has to work without the button
        // being picked first.
        QTest::keyClick(window.get(), key);
        EXPECT_FALSE(window->isVisible()) << QKeySequence(key).toString().toStdString();
    }
}

// Opened by the remembered key, the program shows no start page to carry the notice.
TEST_F(UnlockPagesTest, AReadOnlyFolderOpenedByTheRememberedKeyIsSaidOverTheShell) {
    const auto key = writeHeader(QStringLiteral("correct horse"));
    // The key that belongs to the header just written, in the Base64 form kept in the keychain,
    // lets the start open without asking.
    keychain.insert(QString::fromLatin1(kKeychainMasterKeyName), QString::fromLatin1(key->bytes().toBase64()));
    services->writeDatabase("encrypted");
    services->folderWritable = false;
    start();
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    QLabel* message = nullptr;
    // Searched from the window rather than through find(), so the message is found wherever in the
    // window it is laid over the shell.
    WAIT_TRUE((message = window->findChild<QLabel*>(QStringLiteral("snack_bar_message"))) != nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("The data folder can no longer be written to: ") + dataDir());
    screenshot(QStringLiteral("read_only_folder_notice"));
}

TEST_F(UnlockPagesTest, TheLoadErrorPageShowsTheDirectoryAndChoosesAnother) {
    writeHeader(QStringLiteral("pw"));
    // A header says the database is encrypted while these bytes are plain, a contradiction that
    // settles as a load error.
    services->writeDatabase(test::kPlainDatabaseBytes);
    start();
    WAIT_EQ(pageName(), QStringLiteral("database_error_page"));
    EXPECT_EQ(find<QLabel>("db_error_path")->text(), dataDir());
    screenshot(QStringLiteral("database_error_page_plaintext"));

    QTemporaryDir other;
    dialogAnswers << other.path();
    click("data_dir_choose");
    // The chosen folder is empty and never held the data, so it counts as a first start.
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    EXPECT_EQ(preferences.value(QStringLiteral("data_dir")).toString(), other.path());
}

TEST_F(UnlockPagesTest, TheOrphanedDatabaseIsDeletedOnlyAfterConfirmation) {
    services->writeDatabase("encrypted bytes");
    start();
    WAIT_EQ(pageName(), QStringLiteral("orphaned_database_page"));
    screenshot(QStringLiteral("orphaned_database_page"));

    click("orphaned_delete");
    QDialog* dialog = nullptr;
    // The dialog hangs below the gate, not below the page, so find() is no help here. The lookup
    // is part of the condition and is repeated until the dialog exists.
    WAIT_TRUE((dialog = gate->findChild<QDialog*>(QStringLiteral("orphaned_confirm_dialog"))) != nullptr);
    if (const QString folder = qEnvironmentVariable("TARNWELL_SCREENSHOT_DIR"); !folder.isEmpty())
        dialog->grab().save(QDir(folder).filePath(QStringLiteral("orphaned_confirm_dialog.png")));
    dialog->findChild<QPushButton*>(QStringLiteral("orphaned_confirm_cancel"))->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(QFile::exists(services->databasePath()));

    click("orphaned_delete");
    // The cancelled dialog may still exist as a hidden child under the same name, so being found
    // is not enough: it must be visible too.
    WAIT_TRUE((dialog = gate->findChild<QDialog*>(QStringLiteral("orphaned_confirm_dialog"))) != nullptr && dialog->isVisible());
    dialog->findChild<QPushButton*>(QStringLiteral("orphaned_confirm_delete"))->click();
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    EXPECT_FALSE(QFile::exists(services->databasePath()));
}

// The page of a database without its header never offers only the deletion: another data
// directory can be chosen, and the one in force before is offered when it still holds a database.
TEST_F(UnlockPagesTest, TheOrphanedDatabasePageLeadsBackWithoutDeleting) {
    services->writeDatabase("encrypted bytes");
    for (const bool previousKnown : {false, true}) {
        SCOPED_TRACE(previousKnown ? "a previous folder with a database" : "no previous folder");
        QTemporaryDir previous;
        services->previousWithDatabase = previousKnown ? std::optional<QString>(previous.path()) : std::nullopt;
        start();
        WAIT_EQ(pageName(), QStringLiteral("orphaned_database_page"));
        EXPECT_NE(find<QPushButton>("data_dir_choose"), nullptr);
        EXPECT_NE(find<QPushButton>("data_dir_reset"), nullptr);
        // Without a former folder the button must be missing altogether, not just disabled; the
        // comparison checks both directions in one line.
        EXPECT_EQ(find<QPushButton>("data_dir_previous") != nullptr, previousKnown);
        if (!previousKnown) continue;
        EXPECT_EQ(find<QLabel>("data_dir_previous_path")->text(), previous.path());
        screenshot(QStringLiteral("orphaned_database_page_with_previous"));
        // start() has already recorded a "recover". With the list emptied, the one awaited below
        // can only come from the decision that the button sets off.
        services->calls.clear();
        click("data_dir_previous");
        WAIT_TRUE(services->calls.contains(QStringLiteral("recover")));
        EXPECT_EQ(preferences.value(QStringLiteral("data_dir")).toString(), previous.path());
        // The two folders change places: the former one becomes the data directory, and the one
        // just left becomes the former one.
        EXPECT_EQ(preferences.value(QStringLiteral("data_dir_previous")).toString(), dataDir())
            << "and from there the way back leads here again";
        EXPECT_TRUE(QFile::exists(services->databasePath())) << "nothing was deleted";
    }
}

// An empty tarnwell.db was called "an encrypted database"; the page said "then restart" though its
// buttons decide again at once.
TEST_F(UnlockPagesTest, TheOrphanedPageSaysWhatWasFoundAndRetriesWithoutARestart) {
    // The text depends on the size of the file: 0 bytes are called empty, 5 bytes are counted out,
    // and 4096 bytes pass for an encrypted database. Just the beginning is compared, so the rest
    // of the wording stays free.
    const struct {
        QByteArray bytes;
        const char* found;
    } cases[] = {
        {QByteArray(), "The database file (tarnwell.db) in this folder is empty: it is no database"},
        {QByteArray("12345"), "The database file (tarnwell.db) in this folder holds only 5 bytes: it is no database"},
        {QByteArray(4096, 'e'), "An encrypted database was found, but the credentials file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        // The round before ended by putting the header back. Left in place, it would bring up the
        // unlock page instead of this one.
        QFile::remove(QDir(dataDir()).filePath(QStringLiteral("crypto_header.json")));
        services->writeDatabase(c.bytes);
        start();
        WAIT_EQ(pageName(), QStringLiteral("orphaned_database_page"));
        EXPECT_TRUE(find<QLabel>("orphaned_found")->text().startsWith(QString::fromUtf8(c.found)))
            << find<QLabel>("orphaned_found")->text().toStdString();
        ASSERT_NE(find<QLabel>("orphaned_recover_text"), nullptr);
        EXPECT_FALSE(find<QLabel>("orphaned_recover_text")->text().contains(QLatin1String("restart")));
        if (c.bytes.isEmpty()) screenshot(QStringLiteral("orphaned_database_page_empty_file"));
        // The header is put back: Retry finds it.
        writeHeader(QStringLiteral("correct horse"));
        click("data_dir_retry");
        WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    }
}

TEST_F(UnlockPagesTest, TheSplashShowsTheSlowActionsOnlyAfterItsTimer) {
    writeHeader(QStringLiteral("pw"));
    keychain.insert(QString::fromLatin1(kKeychainMasterKeyName), QStringLiteral("AAAA"));
    services->writeDatabase("encrypted");
    // The closed gate holds the decision inside its database step, so the splash stays up for as
    // long as the test needs it.
    services->gate.closed = true;
    // Header and key come from one call and replace the pair written above, so the cached key fits
    // the header and the decision gets as far as the closed gate.
    auto [key, header] = runTask(createKeyHeader(QStringLiteral("pw2"), std::nullopt));
    writeKeyHeaderAt(services->headerPath(), header);
    keychain.insert(QString::fromLatin1(kKeychainMasterKeyName), QString::fromLatin1(key->bytes().toBase64()));
    start();
    WAIT_TRUE(services->calls.contains(QStringLiteral("recover")));
    ASSERT_EQ(pageName(), QStringLiteral("splash_page"));
    auto* splash = qobject_cast<SplashPage*>(gate->currentPage());
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(splash->slowTimer().isActive());
    // In milliseconds: the slow actions are due after eight seconds.
    EXPECT_EQ(splash->slowTimer().interval(), 8000);
    EXPECT_FALSE(find<QWidget>("splash_slow")->isVisible());
    screenshot(QStringLiteral("splash_page"));

    // Time passes: the timer's own signal, as the event loop would deliver it.
    QMetaObject::invokeMethod(&splash->slowTimer(), [splash] { splash->slowTimer().setInterval(0); splash->slowTimer().start(); });
    // With the interval cut to 0 the timer fires on the next pass of the event loop, so the test
    // does not sit out the eight seconds.
    WAIT_TRUE(splash->slow());
    EXPECT_TRUE(find<QWidget>("splash_slow")->isVisible());
    EXPECT_NE(find<QPushButton>("data_dir_retry"), nullptr);
    screenshot(QStringLiteral("splash_page_slow"));
    services->gate.release();
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
}

// The program's own services: the legacy plaintext database is encrypted by set-up and opens
// with the passphrase after a restart.
TEST_F(UnlockPagesTest, RealFilesSetUpEncryptsTheLegacyDatabaseAndUnlockOpensIt) {
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kSqlCipher),
                                         [](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(QVariantMap{{QStringLiteral("cipherVersion"), QStringLiteral("4.5.5")}}));
                                         });
    {
        // No key is set, so this makes a plain SQLite file. The inner block closes the connection
        // before the set-up gets to work on that file.
        SqliteConnection legacy(services->databasePath());
        legacy.execute(QStringLiteral("CREATE TABLE notes (body TEXT)"));
        legacy.execute(QStringLiteral("INSERT INTO notes VALUES ('kept')"));
    }
    ProviderScope scope;
    // From here on the decision runs on the program's services instead of the fixture's. They take
    // their providers from the scope, which has to be declared first.
    activeServices = makeLocalUnlockServices(scope);
    setUpOnAFreshStart();
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    EXPECT_TRUE(readKeyHeaderAt(services->headerPath()).has_value());
    // A plain SQLite file begins with this text and an encrypted one does not, so its absence
    // shows that the file was really converted.
    EXPECT_FALSE(services->databaseBytes().startsWith("SQLite format 3"));

    clearSessionMasterKey();
    // The scope outlives the notifier, and with it the database that was opened under the old key.
    // A restart has to drop both this and the session key.
    scope.invalidate(mapDatabaseProvider);
    start();
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    type("unlock_passphrase", QStringLiteral("Granite-Harbor-42"));
    click("unlock_submit");
    WAIT_EQ(errorText(), QStringLiteral("Wrong passphrase. Try again."));
    type("unlock_passphrase", kSetUpPassphrase);
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    SqliteConnection reopened(services->databasePath());
    // The key must be set before the first query reads a page. The row then proves that the
    // session key opens the file and that the old data came through the encryption.
    keyDatabaseConnection(reopened, sessionMasterKey());
    const QList<SqlRow> rows = reopened.query(QStringLiteral("SELECT body FROM notes"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(describe(rows.first().value(QStringLiteral("body"))), QStringLiteral("kept"));
}

// A legacy settings.json nested 100,000 levels deep once overflowed the stack when set-up wrote
// it back; it is now unreadable like any broken file: reported, kept, never written over.
TEST_F(UnlockPagesTest, RealFilesSetUpAndUnlockKeepADeeplyNestedLegacySettingsFile) {
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kSqlCipher),
                                         [](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(QVariantMap{{QStringLiteral("cipherVersion"), QStringLiteral("4.5.5")}}));
                                         });
    const QString legacy = QDir(dataDir()).filePath(QStringLiteral("settings.json"));
    // Well-formed JSON that is merely too deep: 15 characters before the brackets, 100,000 opening
    // and 100,000 closing ones and the final brace make 200,016 bytes.
    const QByteArray deep = "{\"theme_mode\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    {
        QFile file(legacy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(deep);
    }
    // A file that cannot be opened gives empty bytes, which differ from the expected ones, so a
    // deleted or locked file fails the comparison.
    const auto legacyBytes = [&] {
        QFile file(legacy);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The log can hold such reports from before, so the test compares counts taken before and
    // after and does not merely look for a match.
    const auto reported = [] {
        return recentLogLines().filter(QStringLiteral("[settings] legacy settings.json unreadable")).size();
    };
    ProviderScope scope;
    activeServices = makeLocalUnlockServices(scope);
    const QString passphrase = QStringLiteral("Granite-Harbor-42-lantern!");

    auto before = reported();
    start();
    WAIT_EQ(pageName(), QStringLiteral("setup_page"));
    type("unlock_passphrase", passphrase);
    type("unlock_confirm", passphrase);
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    EXPECT_GT(reported(), before);
    EXPECT_EQ(legacyBytes(), deep);
    // Encrypted settings beside the unreadable file would mean that its contents had been passed
    // over and replaced by a new set.
    EXPECT_FALSE(QFile::exists(QDir(dataDir()).filePath(QStringLiteral("settings.enc"))));

    clearSessionMasterKey();
    scope.invalidate(mapDatabaseProvider);
    // Counted anew, so the report of the set-up cannot stand in for the one that the second start
    // has to make itself.
    before = reported();
    start();
    WAIT_EQ(pageName(), QStringLiteral("unlock_page"));
    type("unlock_passphrase", passphrase);
    click("unlock_submit");
    WAIT_EQ(pageName(), QStringLiteral("app_shell"));
    EXPECT_GT(reported(), before);
    EXPECT_EQ(legacyBytes(), deep);
}

}  // namespace
}  // namespace tarnwell
