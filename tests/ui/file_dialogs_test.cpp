/*
 * Checks where file dialogs open and which folder they remember. Each check runs against a
 * temporary home directory, set through environment variables before the test body and put back
 * afterwards. One helper drives a real dialog through chosenPaths: it waits for the dialog to
 * show, compares its folder, accepts or rejects it, then waits for the result and for the dialog's
 * deletion. The test is one chain, in which each step starts from the folder the step before left
 * remembered.
 */
#include "app/ui/file_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// A home of its own, without a user-dirs file, so that the documents folder is home's "Documents".
class FileDialogHome : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home_.filePath(QStringLiteral("config")).toUtf8());
    }
    void TearDown() override {
        restore("HOME", savedHome_);
        restore("XDG_CONFIG_HOME", savedConfig_);
    }
    static void restore(const char* name, const QByteArray& value) {
        // A null array means the variable was not set at all, so it is removed again rather than
        // set to an empty value.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QString folder(const QString& name) const {
        QDir(home_.path()).mkpath(name);
        return home_.filePath(name);
    }

    // Opens a dialog through chosenPaths, checks where it opened, and answers it with `pick`
    // (accepted) or cancels it (no pick).
    static QStringList answer(QFileDialog::FileMode mode, const QString& expectedFolder,
                              const std::optional<QString>& pick, std::optional<QString> startFolder = std::nullopt) {
        // The QPointer turns null when the dialog is deleted, which lets the waits below notice a
        // deletion without touching a dead object.
        QPointer<QFileDialog> dialog = new QFileDialog;
        dialog->setFileMode(mode);
        std::optional<QStringList> result;
        detachForTest(chosenPaths(dialog, std::move(startFolder)), result);
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog && dialog->isVisible(); }));
        if (!dialog) return {};
        // Canonical paths resolve symbolic links, so a temporary directory reached through a link
        // still compares equal.
        EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(expectedFolder).canonicalPath());
        if (pick) dialog->selectFile(*pick);
        // QFileDialog::accept is protected, so the slot is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, pick ? "accept" : "reject");
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }));
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); })) << "the dialog is deleted";
        return result.value_or(QStringList());
    }
    static void detachForTest(QCoro::Task<QStringList> task, std::optional<QStringList>& into) {
        // The lambda captures nothing on purpose: its parameters live in the coroutine frame,
        // while captures would vanish with the temporary closure at the first suspension. The
        // referenced result must outlive the task.
        [](QCoro::Task<QStringList> running, std::optional<QStringList>& out) -> QCoro::Task<> {
            out = co_await std::move(running);
        }(std::move(task), into);
    }

    QTemporaryDir home_;
    // Read at construction, hence before SetUp overwrites the variables.
    QByteArray savedHome_ = qgetenv("HOME");
    QByteArray savedConfig_ = qgetenv("XDG_CONFIG_HOME");
};

TEST_F(FileDialogHome, DialogsOpenWhereTheUserLastChoseElseInDocumentsElseHome) {
    // A folder remembered by an earlier test is gone with its temporary home.
    EXPECT_EQ(QDir(fileDialogStartFolder()).canonicalPath(), QDir(home_.path()).canonicalPath());
    // Made only now, because the check above needs a home without this folder.
    const QString documents = folder(QStringLiteral("Documents"));
    EXPECT_EQ(fileDialogStartFolder(), documents);

    const QString maps = folder(QStringLiteral("maps"));
    const QString plan = maps + QStringLiteral("/plan.mm");
    // ExistingFile mode accepts only a file that exists, so an empty one is created first.
    QFile(plan).open(QIODevice::WriteOnly);
    EXPECT_EQ(answer(QFileDialog::ExistingFile, documents, plan), QStringList{plan});
    EXPECT_EQ(fileDialogStartFolder(), maps) << "a chosen file's folder";

    EXPECT_EQ(answer(QFileDialog::ExistingFile, maps, std::nullopt), QStringList()) << "cancelled";
    EXPECT_EQ(fileDialogStartFolder(), maps) << "a cancelled dialog leaves the last choice";

    const QString projects = folder(QStringLiteral("projects"));
    EXPECT_EQ(answer(QFileDialog::Directory, maps, projects), QStringList{projects});
    EXPECT_EQ(fileDialogStartFolder(), projects) << "a chosen folder is itself the place";

    // The remembered folder is still projects, so opening in maps shows that the caller's folder
    // wins; cancelling then leaves projects remembered.
    EXPECT_EQ(answer(QFileDialog::Directory, maps, std::nullopt, maps), QStringList()) << "a folder the caller names";
    EXPECT_EQ(fileDialogStartFolder(), projects);

    ASSERT_TRUE(QDir(projects).removeRecursively());
    EXPECT_EQ(fileDialogStartFolder(), documents) << "a remembered folder that is gone";
}

}  // namespace
}  // namespace tarnwell
