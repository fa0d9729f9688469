// The share dialog over a real encrypted database: its texts and keys, its checks, and sealing a map
// or branch into a file that opens with the password it shows, through a scripted save and clipboard.

#include "app/share/share_dialog.h"
#include "app/share/share_errors.h"
#include "tests/share/share_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Checks the share password generator and the scope and failure texts as plain functions, then
// drives a real ShareDialog by clicks and keys. The fixture hands the dialog a set of seams: a
// scripted save, a recorded clipboard and timers that fire when a test says so. Sealing and
// copying run as coroutines, so a test presses a button, waits for the state or the recorded calls
// to change and then reads the result. A saved file is checked by opening its captured bytes again
// with the password the dialog showed. The dialog can be deleted while a run goes on, and a token
// shared with the seams tells when that run has ended.
TEST(GenerateSharePassword, FiveGroupsOfFourFromTheAlphabet) {
    const QRegularExpression shape(QStringLiteral("^[a-hjkmnp-z2-9]{4}(-[a-hjkmnp-z2-9]{4}){4}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString password = generateSharePassword();
        EXPECT_EQ(password.size(), 24);
        EXPECT_TRUE(shape.match(password).hasMatch()) << password.toStdString();
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 200);
}

// 31 * 8 = 248, so the bytes 0 to 247 hit each character equally often. In the first draw 0xf8 and
// 0xff are dropped, 0x00 gives index 0 (a), 0x1e gives 30 (9), 0x1f is 31 and wraps to 0 (a), and
// 0xf7 is 247, which leaves 30 (9). That makes "a9a9". The length 6 is passed explicitly because
// the data contains a zero byte.
TEST(GenerateSharePassword, BytesFrom248UpAreDrawnAgainAndTheRestTakenModulo31) {
    // 248..255 would favour the first eight characters; they are skipped.
    QList<QByteArray> draws = {QByteArray("\xf8\xff\x00\x1e\x1f\xf7", 6), QByteArray(20, '\x01')};
    QList<qsizetype> asked;
    const QString password = generateSharePassword([&](qsizetype count) {
        asked << count;
        return draws.takeFirst();
    });
    EXPECT_EQ(password, QStringLiteral("a9a9-bbbb-bbbb-bbbb-bbbb"));
    // The generator first asks for the 20 characters it needs. Four of the six bytes it got were
    // usable, so the second request is for the remaining 16. The second draw returns 20 bytes all
    // the same, and the surplus must not lengthen the password.
    EXPECT_EQ(asked, (QList<qsizetype>{20, 16}));
}

TEST(ShareScopeSummary, CountsWithTheirSingularForms) {
    // An empty list of node ids stands for the whole map; the requests with an id describe a
    // branch.
    const ShareDialogRequest whole{QStringLiteral("m"), QStringLiteral("Garden"), {}, std::nullopt};
    const ShareDialogRequest branch{QStringLiteral("m"), QStringLiteral("Garden"), {QStringLiteral("n")},
                                    QStringLiteral("Ideas")};
    // Without a branch title the summary falls back to "the selected node".
    const ShareDialogRequest untitled{QStringLiteral("m"), QStringLiteral("Garden"), {QStringLiteral("n")}, std::nullopt};
    // Counts that are not known yet are nullopt and read "Preparing…", which differs from a known
    // count of zero parents, where the parents part is simply left out. One and two parents are
    // both listed because the verb and the pronoun change along with the noun.
    const struct {
        const ShareDialogRequest* request;
        std::optional<int> nodes, parents;
        QString summary, parentsLine;
    } cases[] = {
        {&whole, std::nullopt, std::nullopt, QStringLiteral("Preparing\u2026"), {}},
        {&whole, 1, 0, QStringLiteral("1 node \u2014 the whole of \"Garden\"."), {}},
        {&whole, 7, 0, QStringLiteral("7 nodes \u2014 the whole of \"Garden\"."), {}},
        {&branch, 1, 0, QStringLiteral("1 node under \"Ideas\"."), {}},
        {&branch, 4, 1, QStringLiteral("4 nodes under \"Ideas\", plus 1 parent node up to the root."),
         QStringLiteral("The 1 parent node above it travels in full, with its notes and chat.")},
        {&branch, 2, 2, QStringLiteral("2 nodes under \"Ideas\", plus 2 parent nodes up to the root."),
         QStringLiteral("The 2 parent nodes above it travel in full, with their notes and chat.")},
        {&untitled, 3, 0, QStringLiteral("3 nodes under \"the selected node\"."), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shareScopeSummary(*c.request, c.nodes, c.parents), c.summary);
        EXPECT_EQ(shareParentsLine(*c.request, c.parents), c.parentsLine) << c.summary.toStdString();
    }
}

// Answers the save dialog as told: a path under the test's folder (the bytes written there), none
// for a cancel, or an error; held until released when asked to.
struct ScriptedSave {
    // Single shot, so one start by the test releases a held save once and the timer does not go on
    // firing.
    ScriptedSave() { gate.setSingleShot(true); }
    enum class Answer { save, cancel, fail };
    Answer answer = Answer::save;
    bool hold = false;
    // A held save waits for this timer's timeout. Nothing in the save starts it; the test does, at
    // the moment it wants the answer to arrive.
    QTimer gate;
    int calls = 0;
    QString name;
    QString extension;
    QString folder;
    // The sealed bytes of the last successful answer, which openSaved reads. A cancel or a failure
    // leaves the earlier value in place.
    QByteArray written;
};

// Runs the dialog on the sample map "m1" from the share fixture. The seams capture this object, so
// whatever the dialog does to the clipboard or the save ends up in the members below.
class ShareDialogTest : public test::ShareFixture {
protected:
    void SetUp() override { addSampleMaps(); }
    // Deletes the dialog while the members its seams refer to still exist. If a test has already
    // deleted it, the QPointer is null and the delete does nothing.
    void TearDown() override {
        delete dialog_.data();
    }

    ShareDialogSeams seams() {
        ShareDialogSeams seams;
        seams.database = database_;
        // The token is captured by value, so each copy of this function holds a reference to it.
        // The dialog's copy goes with the dialog, while a sealing run keeps its own until it ends.
        seams.saveFile = [this, token = token_](QByteArray bytes, QString extension, QString name) -> QCoro::Task<std::optional<QString>> {
            // Counted before the wait, so a test can wait for calls to reach 1 and know that the
            // save is pending.
            ++save_.calls;
            save_.name = name;
            save_.extension = extension;
            if (save_.hold) co_await qCoro(&save_.gate, &QTimer::timeout);
            if (save_.answer == ScriptedSave::Answer::fail)
                throw FileSystemException(QStringLiteral("disk full"), QString());
            // The answer is read after the gate, so it is the value at release that counts. An
            // empty result means the user cancelled, which is not an error.
            if (save_.answer == ScriptedSave::Answer::cancel) co_return std::nullopt;
            save_.written = bytes;
            co_return files_.filePath(name + QLatin1Char('.') + extension);
        };
        // copied_ keeps the history of every write, including the empty text that clears the
        // clipboard, while clipboard_ is what it holds now. Tests can change clipboard_ alone to
        // act as another program copying something.
        seams.copyToClipboard = [this](QString text) -> QCoro::Task<> {
            copied_ << text;
            clipboard_ = text;
            co_return;
        };
        // A copy: QCoro moves from an lvalue given to co_return.
        seams.readClipboard = [this]() -> QCoro::Task<QString> { co_return QString(clipboard_); };
        seams.timer = timers_.timer();
        return seams;
    }
    // Opens on the whole map when no node ids are given. dialog_ is replaced without deleting the
    // dialog it held, so a test that opens a second one deletes the first beforehand.
    ShareDialog* open(QStringList nodeIds = {}, std::optional<QString> branchTitle = std::nullopt) {
        dialog_ = new ShareDialog(ShareDialogRequest{QStringLiteral("m1"), QStringLiteral("Garden"), std::move(nodeIds),
                                                     std::move(branchTitle)},
                                  seams());
        dialog_->show();
        return dialog_;
    }
    // Gives null once the dialog is gone or when it has no such child, so a test can also check
    // that a widget is absent.
    template <class T>
    T* find(const char* key) {
        return dialog_ ? dialog_->findChild<T*>(QLatin1String(key)) : nullptr;
    }
    QString text(const char* key) { return find<QLabel>(key)->text(); }
    // isVisibleTo asks whether the widget would show if the dialog did, so the result does not
    // depend on the dialog itself being on screen.
    bool shown(const char* key) { return find<QWidget>(key)->isVisibleTo(dialog_); }
    // The count arrives after the dialog has opened. Until then the summary reads "Preparing…", so
    // any other text means that counting has ended.
    bool waitCounted() {
        return QTest::qWaitFor([&] { return text("share_scope_summary") != QStringLiteral("Preparing\u2026"); }, 10000);
    }
    void typeOwn(const QString& password, const QString& confirmation) {
        find<QRadioButton>("share_mode_type")->click();
        QTest::keyClicks(find<QLineEdit>("share_pw_field"), password);
        QTest::keyClicks(find<QLineEdit>("share_pw_confirm_field"), confirmation);
    }
    // Presses the main button and waits until sealing has ended one way or another.
    void saveAndWait() {
        find<QPushButton>("share_save")->click();
        // A failed ASSERT leaves this helper but not the test that called it, so the checks after
        // the call still run. The 20 seconds leave room for deriving the key.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->state().busy(); }, 20000));
    }
    // Exceptions from opening come out of runTask, which lets a test expect ShareWrongCredentials
    // from this call.
    TransferPayload openSaved(const QString& password, std::optional<QByteArray> keyFile = std::nullopt) {
        return runTask(openSharePayload(save_.written, std::move(keyFile), password));
    }

    QTemporaryDir files_;
    ScriptedSave save_;
    QStringList copied_;
    QString clipboard_;
    test::ManualTimers timers_;
    // Becomes null by itself when the dialog is deleted, which find and TearDown rely on.
    QPointer<ShareDialog> dialog_;
    // Held by the seams, so a test sees when the last copy of them, in a sealing run, is gone.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

TEST_F(ShareDialogTest, TheScopeIsCountedWhenTheDialogOpens) {
    const struct {
        QStringList nodeIds;
        std::optional<QString> branchTitle;
        QString title, summary, parents;
    } cases[] = {
        {{}, std::nullopt, "Share map", "7 nodes \u2014 the whole of \"Garden\".", {}},
        {{"root"}, QStringLiteral("root"), "Share this branch", "5 nodes under \"root\".", {}},
        {{"b1"},
         QStringLiteral("Leaf"),
         "Share this branch",
         "1 node under \"Leaf\", plus 3 parent nodes up to the root.",
         "The 3 parent nodes above it travel in full, with their notes and chat."},
        {{"a"},
         QStringLiteral("Ideas"),
         "Share this branch",
         "3 nodes under \"Ideas\", plus 1 parent node up to the root.",
         "The 1 parent node above it travels in full, with its notes and chat."},
        {{"b"},
         QStringLiteral("Bee"),
         "Share this branch",
         "2 nodes under \"Bee\", plus 2 parent nodes up to the root.",
         "The 2 parent nodes above it travel in full, with their notes and chat."},
    };
    for (const auto& c : cases) {
        open(c.nodeIds, c.branchTitle);
        EXPECT_EQ(dialog_->objectName(), QStringLiteral("share_dialog"));
        EXPECT_EQ(text("share_title"), c.title);
        ASSERT_TRUE(waitCounted());
        EXPECT_EQ(text("share_scope_summary"), c.summary);
        // The line must be hidden, not just empty, when the branch has no parents, as for "root".
        EXPECT_EQ(shown("share_parents_line"), !c.parents.isEmpty());
        if (!c.parents.isEmpty()) {
            EXPECT_EQ(text("share_parents_line"), c.parents);
        }
        // open does not remove the previous dialog, so each case clears its own before the next
        // begins.
        delete dialog_.data();
    }
    // Counting marked the map shared, even though every dialog was cancelled.
    EXPECT_FALSE(std::holds_alternative<std::monostate>(scalar(QStringLiteral("SELECT shared_at FROM maps WHERE id = 'm1'"))));
}

TEST_F(ShareDialogTest, ChecksComeInOrderAndKeepTheFormUntilTheNextChange) {
    open();
    ShareDialogState& state = dialog_->state();
    const QString weak = QStringLiteral(
        "That password is too weak. Use a longer mix of letters, numbers and symbols \u2014 or add a key file.");
    // The rows fix the order of the checks. "abc" against "abd" with a key file still to be chosen
    // reports the mismatch, so that comes before the key file. "abc" twice is too weak without the
    // key file option, asks for the file when the option is on, and passes once one is chosen.
    const struct {
        bool typeOwn;
        QString password, confirmation;
        bool useKeyFile, keyFileChosen;
        std::optional<QString> message;
    } cases[] = {
        {false, {}, {}, false, false, std::nullopt},
        {false, {}, {}, true, false, QStringLiteral("Select your key file.")},
        {false, {}, {}, true, true, std::nullopt},
        {true, {}, {}, true, false, QStringLiteral("Enter a password.")},
        {true, "abc", "abd", true, false, QStringLiteral("Passwords do not match.")},
        {true, "abc", "abc", false, false, weak},
        {true, "abc", "abc", true, false, QStringLiteral("Select your key file.")},
        {true, "abc", "abc", true, true, std::nullopt},
        {true, "Tr0ub4dor&3 horse!", "Tr0ub4dor&3 horse!", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new state for each row, built without a dialog, so that no value or message carries
        // over from the row before.
        ShareDialogState fresh(state.request(), seams());
        fresh.setTypeOwn(c.typeOwn);
        fresh.setPassword(c.password);
        fresh.setConfirmation(c.confirmation);
        fresh.setUseKeyFile(c.useKeyFile);
        if (c.keyFileChosen) fresh.setKeyFile(KeyFileChoice{QStringLiteral("k.bin"), QByteArray("key")});
        EXPECT_EQ(fresh.validationError(), c.message) << c.password.toStdString() << " key file " << c.useKeyFile;
    }

    // A refused attempt shows the message and seals nothing; typing keeps it, a change of mode clears it.
    typeOwn(QStringLiteral("abc"), QStringLiteral("abc"));
    find<QPushButton>("share_save")->click();
    // Checked straight after the click without waiting: a refusal happens before any sealing
    // starts, which is also why the state is not busy.
    EXPECT_EQ(text("share_error"), weak);
    EXPECT_TRUE(shown("share_error"));
    EXPECT_FALSE(state.busy());
    QTest::keyClicks(find<QLineEdit>("share_pw_field"), QStringLiteral("d"));
    EXPECT_TRUE(shown("share_error"));
    EXPECT_GT(find<QProgressBar>("share_pw_strength")->value(), 0);
    find<QRadioButton>("share_mode_generate")->click();
    EXPECT_FALSE(shown("share_error"));
    EXPECT_FALSE(state.typeOwn());
    EXPECT_EQ(save_.calls, 0);
    EXPECT_TRUE(copied_.isEmpty());
}

TEST_F(ShareDialogTest, TheGeneratedPasswordSealsTheFileThatIsSavedAndCopied) {
    test::LogCapture log;
    // The colon and the slash are there for the file name check below, where each must turn into a
    // hyphen.
    open({QStringLiteral("a")}, QStringLiteral("Ideas: one/two"));
    ASSERT_TRUE(waitCounted());
    const QString password = text("share_generated_password");
    EXPECT_EQ(password.size(), 24);
    find<QPushButton>("share_pw_regenerate")->click();
    // Regenerating replaces the password, so from here on it is this second one that must be
    // copied, sealed with and shown.
    const QString offered = text("share_generated_password");
    EXPECT_NE(offered, password);
    find<QPushButton>("share_pw_copy")->click();
    // Copying is a coroutine, so its result may arrive after the click has returned.
    ASSERT_TRUE(QTest::qWaitFor([&] { return copied_ == QStringList{offered}; }));

    saveAndWait();
    EXPECT_EQ(save_.calls, 1);
    EXPECT_EQ(save_.extension, QStringLiteral("twshare"));
    EXPECT_EQ(save_.name, QStringLiteral("Ideas- one-two")) << "the branch title made safe for a file name";
    // The first entry is the press of the copy button, the second the copy made by the successful
    // save itself.
    EXPECT_EQ(copied_, (QStringList{offered, offered}));
    EXPECT_TRUE(dialog_->state().savedPath());
    EXPECT_FALSE(find<QPushButton>("share_save")->isVisibleTo(dialog_));
    EXPECT_TRUE(find<QPushButton>("share_done")->isVisibleTo(dialog_));
    EXPECT_EQ(text("share_saved_password"), offered);
    EXPECT_EQ(text("share_saved_copied"),
              QStringLiteral("Copied to the clipboard. There is no way to recover it from the file."));
    EXPECT_FALSE(shown("share_saved_key_file"));

    const TransferPayload payload = openSaved(offered);
    EXPECT_FALSE(payload.scope.whole);
    // Three is the size of the branch under "a". Its parent travels in the file as well but does
    // not count as a member.
    EXPECT_EQ(payload.scope.memberOriginIds.size(), 3);
    // The header is read without a password, so the scope kind can be told before the file is
    // opened.
    EXPECT_EQ(readShareHeader(save_.written).scopeKind, QStringLiteral("subtree"));

    find<QPushButton>("share_saved_copy")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return copied_.size() == 3; }));
    EXPECT_EQ(copied_.last(), offered);
    // The log is searched after sealing, saving and copying, so a password written by any of those
    // steps would be caught.
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(offered)) << line.toStdString();

    QPointer<ShareDialog> closing = dialog_;
    find<QPushButton>("share_done")->click();
    EXPECT_FALSE(closing->isVisible());
}

TEST_F(ShareDialogTest, ACancelledSaveKeepsTheFormAndItsPasswordAndCopiesNothing) {
    // The answer is set before the dialog opens but takes effect when the gate is released, so the
    // same save serves the busy checks first and the cancel afterwards.
    save_.answer = ScriptedSave::Answer::cancel;
    save_.hold = true;
    open();
    ASSERT_TRUE(waitCounted());
    const QString password = text("share_generated_password");
    find<QPushButton>("share_save")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return save_.calls == 1; }, 20000));
    // Busy while the save dialog is up: everything that changes the secret is disabled.
    EXPECT_TRUE(shown("share_busy"));
    for (const char* key : {"share_save", "share_cancel", "share_pw_regenerate", "share_pw_copy", "share_mode_type"})
        EXPECT_FALSE(find<QWidget>(key)->isEnabled()) << key;
    EXPECT_FALSE(find<QPushButton>("key_file_pick")->isEnabled());

    // Zero delay fires on the next pass of the event loop, which the wait below runs. The held
    // save then returns its empty answer.
    save_.gate.start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->state().busy(); }));
    EXPECT_TRUE(copied_.isEmpty());
    EXPECT_FALSE(dialog_->state().savedPath());
    EXPECT_FALSE(shown("share_busy"));
    EXPECT_TRUE(find<QPushButton>("share_save")->isEnabled());
    // The form has to offer the same password again, since the user may simply press save a second
    // time.
    EXPECT_EQ(text("share_generated_password"), password);
    EXPECT_TRUE(dialog_->isVisible());
}

TEST_F(ShareDialogTest, AKeyFileJoinsTheSecretOnlyWhileItsOptionIsOn) {
    const KeyFileChoice keyFile{QStringLiteral("door.key"), QByteArray("secret key file bytes")};
    // Generated password, option on, nothing chosen: refused.
    open();
    ASSERT_TRUE(waitCounted());
    find<QCheckBox>("key_file_toggle")->click();
    EXPECT_TRUE(shown("share_note_key_file"));
    find<QPushButton>("share_save")->click();
    EXPECT_EQ(text("share_error"), QStringLiteral("Select your key file."));
    EXPECT_EQ(save_.calls, 0);

    // A weak typed password is enough with a key file; the file then needs both.
    delete dialog_.data();
    open();
    typeOwn(QStringLiteral("abc"), QStringLiteral("abc"));
    find<QCheckBox>("key_file_toggle")->click();
    // Sets the choice on the state directly, so that no file picker has to open. The tooltip check
    // that follows shows that the widgets follow the state.
    dialog_->state().setKeyFile(keyFile);
    EXPECT_EQ(find<QLabel>("key_file_name")->toolTip(), QStringLiteral("door.key"));
    saveAndWait();
    ASSERT_TRUE(dialog_->state().savedPath());
    // A single entry: the refused attempt before it copied nothing.
    EXPECT_EQ(copied_, QStringList{"abc"});
    EXPECT_EQ(text("share_saved_key_file"), QStringLiteral("Needs the key file \"door.key\" as well."));
    EXPECT_TRUE(shown("share_saved_key_file"));
    EXPECT_TRUE(readShareHeader(save_.written).usesKeyFile);
    // The right password alone must fail, which proves that the key file went into the secret and
    // was not merely noted in the header.
    EXPECT_THROW(openSaved(QStringLiteral("abc")), ShareWrongCredentials);
    EXPECT_EQ(openSaved(QStringLiteral("abc"), keyFile.bytes).scope.whole, true);

    // Chosen, then switched off: the file needs only the password and the saved view says nothing of it.
    delete dialog_.data();
    open();
    const QString password = text("share_generated_password");
    find<QCheckBox>("key_file_toggle")->click();
    dialog_->state().setKeyFile(keyFile);
    // The option is switched off while the chosen file stays in the state, so sealing has to go by
    // the option and not by whether a file is present.
    find<QCheckBox>("key_file_toggle")->click();
    EXPECT_FALSE(shown("share_note_key_file"));
    saveAndWait();
    ASSERT_TRUE(dialog_->state().savedPath());
    EXPECT_FALSE(readShareHeader(save_.written).usesKeyFile);
    EXPECT_EQ(openSaved(password).scope.whole, true);
    EXPECT_FALSE(shown("share_saved_key_file"));
}

TEST_F(ShareDialogTest, AFailedSaveIsLoggedAndShownInTheForm) {
    test::LogCapture log;
    save_.answer = ScriptedSave::Answer::fail;
    open();
    saveAndWait();
    EXPECT_EQ(text("share_error"), QStringLiteral("Couldn't create the file: FileSystemException: disk full"));
    EXPECT_TRUE(find<QPushButton>("share_save")->isEnabled());
    EXPECT_TRUE(copied_.isEmpty());
    // One line exactly, so the failure is neither lost nor logged again by another layer on its
    // way to the form.
    EXPECT_EQ(log.linesWith(QStringLiteral("[share] sealing the transfer failed")).size(), 1);
}

TEST(ShareSealFailureText, SizeLimitsReadAsASentenceOtherFailuresByKind) {
    // Takes the error by its own type. make_exception_ptr stores the static type of its argument,
    // so a parameter of a common base type would cut the error down and the texts by kind could
    // not be told apart.
    const auto failure = [](auto error) { return std::make_exception_ptr(error); };
    const struct {
        std::exception_ptr failure;
        bool branch;
        QString text;
    } cases[] = {
        {failure(ShareTooLarge(QStringLiteral("file is larger than 32 MB"))), false,
         QStringLiteral(
             "this map is too large to share (file is larger than 32 MB). Try sharing one of its branches.")},
        {failure(ShareTooLarge(QStringLiteral("file is larger than 32 MB"))), true,
         QStringLiteral("this branch is too large to share (file is larger than 32 MB). Try a smaller branch.")},
        {failure(FileSystemException(QStringLiteral("disk full"), QString())), false,
         QStringLiteral("FileSystemException: disk full")},
    };
    for (const auto& c : cases) EXPECT_EQ(shareSealFailureText(c.failure, c.branch), c.text);
}

TEST_F(ShareDialogTest, AMapOverTheLimitsIsRefusedWithASentenceBeforeAnythingIsSaved) {
    // In SQLite's printf the precision of %c repeats the character, so this title is 1048577
    // characters long, one more than the limit of 1048576 that the message names.
    run("UPDATE nodes SET node_text = printf('%.*c', 1048577, 'x') WHERE id = 'b1'");
    test::LogCapture log;
    open();
    saveAndWait();
    EXPECT_EQ(text("share_error"), QStringLiteral("Couldn't create the file: this map is too large to share (a single "
                                                  "field is 1048577 characters; the limit is 1048576). Try sharing one "
                                                  "of its branches."));
    // The limit is checked before the save is asked for, so the user is not made to pick a place
    // for a file that cannot be made.
    EXPECT_EQ(save_.calls, 0);
    EXPECT_TRUE(copied_.isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("[share] sealing the transfer failed")).size(), 1);
}

TEST_F(ShareDialogTest, ACopiedPasswordLeavesTheClipboardAfterItsTimeUnlessSomethingElseWasCopied) {
    open();
    ASSERT_TRUE(waitCounted());
    const QString password = text("share_generated_password");
    EXPECT_FALSE(shown("share_pw_copied"));
    find<QPushButton>("share_pw_copy")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("share_pw_copied"); }));
    EXPECT_EQ(text("share_pw_copied"), QStringLiteral("Copied. It is removed from the clipboard after 45 seconds."));
    // The clipboard still holds the old password at this point, so a "copied" note beside the new
    // one would be wrong.
    find<QPushButton>("share_pw_regenerate")->click();
    EXPECT_FALSE(shown("share_pw_copied")) << "the new password is not on the clipboard";
    const QString offered = text("share_generated_password");

    saveAndWait();
    ASSERT_EQ(copied_, (QStringList{password, offered}));
    EXPECT_EQ(text("share_saved_clipboard_note"), QStringLiteral("It is removed from the clipboard after 45 seconds."));
    find<QPushButton>("share_saved_copy")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return copied_.size() == 3; }));
    delete dialog_.data();  // the wait outlives the dialog

    // One wait for each copy: the button in the form, the save itself and the button in the saved
    // view.
    EXPECT_EQ(timers_.pending(kSharePasswordClipboardTime), 3);
    // Firing for another duration reaches none of the waits, so the password is still on the
    // clipboard afterwards.
    EXPECT_EQ(timers_.fire(std::chrono::seconds(44)), 0);
    EXPECT_EQ(clipboard_, offered);
    EXPECT_EQ(timers_.fire(kSharePasswordClipboardTime), 3);
    // All three waits end, yet there is one clearing write, the empty text at the end. If every
    // copy cleared for itself, copied_ would hold more than four entries.
    EXPECT_EQ(copied_, (QStringList{password, offered, offered, QString()})) << "cleared once, by the latest copy";
    EXPECT_TRUE(clipboard_.isEmpty());

    // Something else copied meanwhile stays.
    open();
    find<QPushButton>("share_pw_copy")->click();
    // Four entries are left from the first part, so this copy is the fifth.
    ASSERT_TRUE(QTest::qWaitFor([&] { return copied_.size() == 5; }));
    // Changes the clipboard without going through the seam, as another program would, so copied_
    // stays at five. When the wait ends, the text no longer matches the password and has to be
    // left alone.
    clipboard_ = QStringLiteral("the user's own text");
    EXPECT_EQ(timers_.fire(kSharePasswordClipboardTime), 1);
    EXPECT_EQ(clipboard_, QStringLiteral("the user's own text"));
    EXPECT_EQ(copied_.size(), 5);
}

TEST_F(ShareDialogTest, ClosingTheDialogWhileItSealsOrSavesCopiesNothing) {
    // Closed while the key is derived: nothing is offered for saving.
    open();
    find<QPushButton>("share_save")->click();
    // Busy must be set by the click itself, or deleting the dialog below might happen before any
    // run had started.
    ASSERT_TRUE(dialog_->state().busy());
    // Takes the fixture's own reference out, so the old token lives on in the seams alone and the
    // weak pointer expires when the last copy of them is gone. The new token is for the dialog
    // opened next.
    std::weak_ptr<int> run = std::exchange(token_, std::make_shared<int>(0));
    delete dialog_.data();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.expired(); }, 20000)) << "the sealing run ended";
    EXPECT_EQ(save_.calls, 0);

    // Closed while the save dialog is up: the late answer is dropped.
    save_.hold = true;
    open();
    find<QPushButton>("share_save")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return save_.calls == 1; }, 20000));
    run = std::exchange(token_, std::make_shared<int>(0));
    delete dialog_.data();
    // The scripted answer is a successful save, so the run does get a path. With the dialog
    // already gone it must end without copying the password.
    save_.gate.start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.expired(); }, 20000));
    EXPECT_TRUE(copied_.isEmpty());
}

}  // namespace
}  // namespace tarnwell
