// The share password prompt driven offscreen by its keys.

#include "app/share/share_password_dialog.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

ShareHeader header(bool usesKeyFile, const QString& scopeKind = QStringLiteral("map")) {
    ShareHeader header;
    header.usesKeyFile = usesKeyFile;
    header.scopeKind = scopeKind;
    return header;
}

// Keeps the event loop turning for up to two seconds until the window has a visible descendant of
// that name. The wait's own result is dropped and the condition is tested again at the end, so a
// dialog that exists but was never shown gives null, just as a missing one does.
QDialog* waitForPrompt(QWidget& window) {
    QDialog* dialog = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            return (dialog = window.findChild<QDialog*>(QStringLiteral("share_import_password_dialog"))) &&
                   dialog->isVisible();
        },
        2000);
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

// A missing label, a hidden label and an empty text all read as the empty string, so a test can
// compare with an empty expected error. isVisibleTo leaves aside whether the dialog itself is on
// screen.
QString errorShown(QWidget* dialog) {
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("share_import_error"));
    return label && label->isVisibleTo(dialog) ? label->text() : QString();
}

QLineEdit* passwordField(QWidget* dialog) {
    return dialog->findChild<QLineEdit*>(QStringLiteral("share_import_password_field"));
}

// Builds the prompt directly, with no parent window and no task, so what is checked follows from
// the header and the error text alone.
TEST(SharePasswordPrompt, ShowsTheScopeTheGivenErrorAndTheKeyFileRowOnlyWhenTheFileNeedsIt) {
    struct Case {
        const char* name;
        ShareHeader header;
        QString error;
        QString scopeText;
        bool keyFileRow;
    };
    // The scope kind picks the sentence: "map", the helper's default, reads as a whole map and
    // "subtree" as a branch of one.
    const Case cases[] = {
        {"first try, whole map", header(false), {}, "This file contains a whole map.", false},
        {"after a wrong password, branch", header(false, "subtree"),
         "That password did not open this file, or the file is damaged.", "This file contains a branch of a map.", false},
        {"with its key file", header(true), {}, "This file contains a whole map.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharePasswordPrompt prompt(c.header, c.error);
        prompt.show();
        EXPECT_EQ(prompt.findChild<QLabel*>(QStringLiteral("share_import_scope"))->text(), c.scopeText);
        EXPECT_EQ(errorShown(&prompt), c.error);
        EXPECT_EQ(passwordField(&prompt)->text(), QString());
        EXPECT_EQ(passwordField(&prompt)->echoMode(), QLineEdit::Password);
        auto* keyFile = prompt.findChild<QWidget*>(QStringLiteral("key_file_field"));
        // The row must not exist at all when the header needs no key file; a row that is merely
        // hidden would still be found and fail here.
        EXPECT_EQ(keyFile != nullptr, c.keyFileRow);
        if (keyFile) {
            // Checked but disabled: the header demands the key file, so the user can see that it
            // is needed and cannot switch it off.
            EXPECT_TRUE(keyFile->findChild<QAbstractButton*>(QStringLiteral("key_file_toggle"))->isChecked());
            EXPECT_FALSE(keyFile->findChild<QAbstractButton*>(QStringLiteral("key_file_toggle"))->isEnabled());
        }
    }
}

TEST(SharePasswordPrompt, SubmittingRefusesWhatIsMissingAndAnswersThePassword) {
    struct Case {
        const char* name;
        bool usesKeyFile;
        QString typed;
        bool byEnter;
        QString error;  // empty: the prompt answers
    };
    const Case cases[] = {
        {"Open with an empty password", false, "", false, "Enter the password."},
        {"Enter in an empty field", false, "", true, "Enter the password."},
        {"Open without the required key file", true, "secret", false, "Select your key file."},
        {"Open with a password", false, "secret", false, ""},
        {"Enter with a password", false, "secret", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(800, 600);
        window.show();
        // The task is kept, not waited for, while the test plays the user on the open prompt;
        // runTask collects the answer afterwards.
        auto task = askSharePassword(&window, header(c.usesKeyFile), QString());
        QDialog* dialog = waitForPrompt(window);
        ASSERT_TRUE(dialog);
        // An empty string sends no keys, so the first two cases submit an untouched field.
        QTest::keyClicks(passwordField(dialog), c.typed);
        if (c.byEnter)
            QTest::keyClick(passwordField(dialog), Qt::Key_Return);
        else
            dialog->findChild<QPushButton*>(QStringLiteral("share_import_confirm"))->click();
        // A refused submit leaves the prompt open and the task without an answer. Cancel gives it
        // one, which lets runTask finish and must yield nullopt although a submit was tried
        // before.
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(errorShown(dialog), c.error);
            dialog->findChild<QPushButton*>(QStringLiteral("share_import_cancel"))->click();
            EXPECT_EQ(runTask(std::move(task)), std::nullopt);
            continue;
        }
        const std::optional<ShareSecret> secret = runTask(std::move(task));
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->password, c.typed);
        // With no key file asked for, the bytes stay unset.
        EXPECT_FALSE(secret->keyFileBytes);
    }
}

TEST(SharePasswordPrompt, APickedKeyFileClearsTheErrorAndTravelsWithThePassword) {
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("door.key"));
    QFile keyFile(path);
    ASSERT_TRUE(keyFile.open(QIODevice::WriteOnly));
    keyFile.write("key bytes");
    keyFile.close();
    test::ScopedChannels channels;
    // The handler below holds this by reference, so assigning a new path changes what the next
    // pick returns without registering the handler again.
    QString answer = path;
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kFileDialogs),
                                         [&answer](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(QStringList{answer}));
                                         });

    QWidget window;
    window.resize(800, 600);
    window.show();
    auto task = askSharePassword(&window, header(true), QString());
    QDialog* dialog = waitForPrompt(window);
    ASSERT_TRUE(dialog);
    QTest::keyClicks(passwordField(dialog), QStringLiteral("secret"));
    dialog->findChild<QPushButton*>(QStringLiteral("share_import_confirm"))->click();
    // The typed password passes, yet the prompt stays open because the header asks for a key file
    // as well.
    EXPECT_EQ(errorShown(dialog), QStringLiteral("Select your key file."));

    // An unreadable choice shows the field's message and leaves the key file unset.
    answer = files.filePath(QStringLiteral("missing.key"));
    dialog->findChild<QPushButton*>(QStringLiteral("key_file_pick"))->click();
    // The message comes after the click has returned, hence the wait. Only its beginning is
    // compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return errorShown(dialog).startsWith("Could not read the selected key file"); }, 10000));

    answer = path;
    dialog->findChild<QPushButton*>(QStringLiteral("key_file_pick"))->click();
    // A readable choice must clear the message by itself, before Open is pressed again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return errorShown(dialog).isEmpty(); }, 10000));
    dialog->findChild<QPushButton*>(QStringLiteral("share_import_confirm"))->click();
    const std::optional<ShareSecret> secret = runTask(std::move(task));
    ASSERT_TRUE(secret);
    // The password was typed once, before both refusals, so it must have stayed in the field all
    // along.
    EXPECT_EQ(secret->password, QStringLiteral("secret"));
    // The answer carries the content of the file, not its path.
    EXPECT_EQ(secret->keyFileBytes, QByteArray("key bytes"));
}

TEST(SharePasswordPrompt, CancelEscapeOrAVanishedWindowAnswerNone) {
    const std::function<void(QDialog*)> closes[] = {
        [](QDialog* d) { d->findChild<QPushButton*>(QStringLiteral("share_import_cancel"))->click(); },
        [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); },
    };
    // Both ways out start from a filled field, to show that typed text never becomes an answer
    // unless it is submitted.
    for (const auto& close : closes) {
        QWidget window;
        window.show();
        auto task = askSharePassword(&window, header(false), QString());
        QDialog* dialog = waitForPrompt(window);
        ASSERT_TRUE(dialog);
        QTest::keyClicks(passwordField(dialog), QStringLiteral("typed but not sent"));
        close(dialog);
        EXPECT_EQ(runTask(std::move(task)), std::nullopt);
    }
    // Held by pointer so that the window can be destroyed while its prompt is still open.
    auto window = std::make_unique<QWidget>();
    window->show();
    auto task = askSharePassword(window.get(), header(false), QString());
    ASSERT_TRUE(waitForPrompt(*window));
    // The prompt is a descendant of the window and is deleted with it. The pending task must still
    // end, with no answer, instead of waiting for a dialog that is gone.
    window.reset();
    EXPECT_EQ(runTask(std::move(task)), std::nullopt);
}

}  // namespace
}  // namespace tarnwell
