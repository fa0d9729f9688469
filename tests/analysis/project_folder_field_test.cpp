/*
 * Checks how a project folder is validated, chosen, remembered and restored, working on real
 * folders on disk. Most field tests build a Field, whose seams send validation to the local file
 * system, settings to an in-memory map and the dialog to a scripted answer, while a list and two
 * counters record what the field reports and saves. A test prepares the tree and the settings
 * first, then runs restoreLastFolder, acceptFolder or pickFolder, and compares the field's state
 * with those records. One test goes through the encrypted settings store instead, and one drives a
 * real Qt folder dialog.
 */
#include "app/analysis/project/project_folder_field.h"
#include "app/analysis/ui/system_seams_widget.h"

#include "app/core/async.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QFileDialog>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::runTask;

TEST(ValidateProjectFolder, MissingFileUnreadableOrFine) {
    test::DiskTree tree;
    tree.file("notes.txt");
    tree.folder("empty");
    tree.folder("locked");
    // With no permission bits left the folder still exists and is still a folder, so only the
    // attempt to read it can tell it apart from a good one.
    QFile::setPermissions(tree.path("locked"), QFileDevice::Permissions());
    auto disk = std::make_shared<LocalFileSystem>();
    EXPECT_EQ(runTask(validateProjectFolder(disk, tree.path("gone"))), RepoFolderProblem::missing);
    EXPECT_EQ(runTask(validateProjectFolder(disk, tree.path("notes.txt"))), RepoFolderProblem::notADirectory);
    EXPECT_EQ(runTask(validateProjectFolder(disk, tree.path("empty"))), std::nullopt);
    EXPECT_EQ(runTask(validateProjectFolder(disk, tree.root())), std::nullopt);
    // Root is not held back by permission bits, so the locked folder can only be expected to fail
    // for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(runTask(validateProjectFolder(disk, tree.path("locked"))), RepoFolderProblem::unreadable);
    }
    // Gives the owner access again, because an ordinary user cannot list or empty a folder without
    // these bits when the tree is removed.
    QFile::setPermissions(tree.path("locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(LastFolder, BlankOrOtherValuesCountAsNone) {
    test::MemorySettings settings;
    // Blanks, a number and a JSON null all have to read as no folder, so a value of the wrong type
    // must not end in an exception.
    for (const OrderedJson& value : {OrderedJson("   "), OrderedJson(5), OrderedJson(nullptr)}) {
        settings.map[kLastFolderKey] = value;
        EXPECT_EQ(runTask(readLastFolder(settings.access())), std::nullopt) << value.dump();
    }
    // Blanks only decide whether the value counts at all. One that holds more comes back
    // untrimmed, since a folder name may begin or end with a space.
    settings.map[kLastFolderKey] = " /work/shop ";
    EXPECT_EQ(runTask(readLastFolder(settings.access())), QStringLiteral(" /work/shop "));

    // These lambdas contain no co_await or co_return, so they are not coroutines and throw at the
    // call itself, before there is a task to await. The reader and the writer have to catch that
    // as well.
    SettingsAccess broken{[]() -> QCoro::Task<SettingsMap> { throw SettingsLockedException(QStringLiteral("locked")); },
                          [](std::function<void(SettingsMap&)>) -> QCoro::Task<SettingsMap> {
                              throw SettingsLockedException(QStringLiteral("locked"));
                          }};
    test::LogCapture log;
    EXPECT_EQ(runTask(readLastFolder(broken)), std::nullopt);
    // The failure has to end inside saveLastFolder as a log line; an exception coming out of
    // runTask would fail the test here.
    runTask(saveLastFolder("/x", broken));
    EXPECT_EQ(log.linesWith("[code-analysis] the last folder could not be read").size(), 1);
    EXPECT_EQ(log.linesWith("[code-analysis] the last folder could not be saved").size(), 1);
}

// The seams capture this, so a Field must stay where it was built. The field is declared last and
// therefore destroyed first, while the tree, settings and records its seams refer to still exist.
struct Field {
    test::DiskTree tree;
    test::MemorySettings settings;
    QStringList chosen;
    int cleared = 0;
    // Counts attempts to write the settings, raised before the change is passed on.
    int saves = 0;
    // Left empty, it stands for a dialog the user cancelled.
    std::optional<QString> dialogAnswer;
    bool dialogFails = false;
    // The start folder of the latest pick; it stays empty as long as the field has no folder to
    // offer.
    std::optional<QString> dialogStart;
    // The program's own folder dialog instead of the scripted answer.
    bool systemDialog = false;
    std::unique_ptr<ProjectFolderFieldState> field;

    Field() {
        ProjectFolderFieldSeams seams;
        auto disk = std::make_shared<LocalFileSystem>();
        seams.validate = [disk](QString folder) { return validateProjectFolder(disk, folder); };
        seams.settings = settings.access();
        // Takes the in-memory writer out before the wrapper replaces it, so that the wrapper can
        // count a save and still carry it out.
        const auto update = seams.settings.update;
        seams.settings.update = [this, update](std::function<void(SettingsMap&)> change) {
            ++saves;
            return update(std::move(change));
        };
        seams.chooseFolder = [this](const QString& folder) { chosen << folder; };
        seams.clearFolder = [this] { ++cleared; };
        // The start is recorded before the branches, so it is known even when the dialog fails.
        // Being a coroutine, this one delivers its exception when awaited, unlike a plain function
        // that throws at the call.
        seams.pickFolder = [this](std::optional<QString> start) -> QCoro::Task<std::optional<QString>> {
            dialogStart = start;
            if (systemDialog) co_return co_await chooseFolderWithDialog(nullptr, start);
            if (dialogFails) throw std::runtime_error("no portal");
            co_return dialogAnswer;
        };
        field = std::make_unique<ProjectFolderFieldState>(std::move(seams));
    }
};

TEST(ProjectFolderField, RestoresTheLastFolderOnceWithoutSavingIt) {
    Field f;
    f.tree.folder("shop");
    f.settings.map[kLastFolderKey] = toUtf8(f.tree.path("shop"));
    runTask(f.field->restoreLastFolder());
    EXPECT_EQ(f.field->folder, f.tree.path("shop"));
    EXPECT_EQ(f.field->problem, std::nullopt);
    // A list of exactly one entry also proves that the choice was reported once and not repeated.
    EXPECT_EQ(f.chosen, QStringList{f.tree.path("shop")});
    EXPECT_EQ(f.saves, 0);
}

TEST(ProjectFolderField, AStoredFolderThatWasDeletedIsShownRefusedAndStaysStored) {
    Field f;
    f.settings.map[kLastFolderKey] = toUtf8(f.tree.path("gone"));
    test::LogCapture log;
    runTask(f.field->restoreLastFolder());
    EXPECT_EQ(f.field->folder, f.tree.path("gone"));
    EXPECT_EQ(f.field->problem, RepoFolderProblem::missing);
    EXPECT_EQ(repoFolderProblemText(*f.field->problem), QStringLiteral("This folder no longer exists. Choose another one."));
    EXPECT_TRUE(f.chosen.isEmpty());
    // A refused folder is reported through clearFolder and not through chooseFolder, so the owner
    // does not go on with a folder that is gone.
    EXPECT_EQ(f.cleared, 1);
    // The refusal leaves the stored value alone, so a folder that reappears can still be restored
    // later.
    EXPECT_EQ(f.settings.map[kLastFolderKey], toUtf8(f.tree.path("gone")));
    const QStringList refused = log.linesWith("[code-analysis] a folder was refused");
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].contains("why=missing"));
    EXPECT_FALSE(refused[0].contains(f.tree.root())) << "the path is not logged";
}

// The real settings store: the folder is written encrypted and read back after the key is dropped
// and given again, as a restart and unlock do.
TEST(ProjectFolderField, TheChosenFolderIsRestoredAfterARestartFromTheEncryptedSettings) {
    test::DiskTree tree;
    tree.folder("shop");
    QTemporaryDir dataDirectory;
    test::ScopedChannels channels;
    // Both directory channels answer with the same temporary directory, which is where
    // settings.enc is looked for below.
    for (const char* channel : {bridge::channels::kPreferences, bridge::channels::kDirectories}) {
        channels.registry().setMethodHandler(QString::fromLatin1(channel),
                                             [&](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 reply(bridge::MethodResult::success(dataDirectory.path()));
                                             });
    }
    // Every call builds a new key object from the same bytes, so the second session can read the
    // file because the bytes match and not because an object was kept.
    const auto key = [] { return std::make_shared<MasterKey>(QByteArray(MasterKey::kLength, 'k')); };
    // The settings seam is left unset here, which leaves the field with its default access to the
    // store.
    const auto fieldOf = [&tree](QStringList& chosen) {
        ProjectFolderFieldSeams seams;
        seams.validate = [](QString folder) { return validateProjectFolder(std::make_shared<LocalFileSystem>(), folder); };
        seams.chooseFolder = [&chosen](const QString& folder) { chosen << folder; };
        seams.clearFolder = [] {};
        return std::make_unique<ProjectFolderFieldState>(std::move(seams));
    };

    setSessionMasterKey(key());
    QStringList firstChoices;
    // The field is a temporary that dies with this statement, so the folder can only come back
    // through the settings file. The true asks for the choice to be saved.
    runTask(fieldOf(firstChoices)->acceptFolder(tree.path("shop"), true));
    clearSessionMasterKey();
    QFile stored(QDir(dataDirectory.path()).filePath(QStringLiteral("settings.enc")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_FALSE(stored.readAll().contains(tree.path("shop").toUtf8())) << "the folder is not stored in the clear";

    setSessionMasterKey(key());
    QStringList restored;
    auto field = fieldOf(restored);
    runTask(field->restoreLastFolder());
    clearSessionMasterKey();
    EXPECT_EQ(field->folder, tree.path("shop"));
    EXPECT_EQ(restored, QStringList{tree.path("shop")});
}

// The system folder dialog, answered as a user does: its choice reaches the field, and cancelling
// it ends the pick with nothing chosen.
TEST(ProjectFolderField, TheFolderDialogsAnswerEndsThePick) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "chosen" : "cancelled");
        Field f;
        f.tree.folder("shop");
        f.systemDialog = true;
        // The pick stays suspended until the dialog is answered, so it is detached; waiting for it
        // here would never reach the lines that answer it.
        detach(f.field->pickFolder());
        QFileDialog* dialog = nullptr;
        // The dialog shows up only while events are processed, which qWaitFor does between its
        // checks. Returning at the first match leaves dialog pointing at the visible one.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if ((dialog = qobject_cast<QFileDialog*>(window)) && window->isVisible()) return true;
            return false;
        }));
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Choose folder"));
        dialog->selectFile(f.tree.path("shop"));
        // Called by name through the meta-object, because accept is a protected slot of
        // QFileDialog.
        QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !f.field->picking; })) << "the pick ends";
        EXPECT_EQ(f.chosen, accept ? QStringList{f.tree.path("shop")} : QStringList());
        EXPECT_EQ(f.field->folder, accept ? std::optional(f.tree.path("shop")) : std::nullopt);
    }
}

TEST(ProjectFolderField, AFolderChosenWhileTheRestoreIsReadWins) {
    Field f;
    f.tree.folder("old");
    f.tree.folder("new");
    f.settings.map[kLastFolderKey] = toUtf8(f.tree.path("old"));
    f.settings.holdReads = true;
    // The held read keeps the restore waiting while the new folder is accepted and saved.
    // Releasing it then delivers the outdated value, which must change neither the field nor the
    // settings.
    detach(f.field->restoreLastFolder());
    runTask(f.field->acceptFolder(f.tree.path("new"), true));
    f.settings.release();
    EXPECT_EQ(f.field->folder, f.tree.path("new"));
    EXPECT_EQ(f.chosen, QStringList{f.tree.path("new")});
    EXPECT_EQ(f.settings.map[kLastFolderKey], toUtf8(f.tree.path("new")));
}

TEST(ProjectFolderField, ADialogChoiceIsSavedAndAFailingDialogSaysSo) {
    Field f;
    f.tree.folder("shop");
    f.dialogAnswer = f.tree.path("shop");
    runTask(f.field->pickFolder());
    EXPECT_EQ(f.field->folder, f.tree.path("shop"));
    EXPECT_EQ(f.settings.map[kLastFolderKey], toUtf8(f.tree.path("shop")));
    EXPECT_FALSE(f.field->picking);
    EXPECT_EQ(f.dialogStart, std::nullopt);

    // An empty answer now means a cancelled dialog, and the folder picked before has to be offered
    // as its start.
    f.dialogAnswer.reset();
    runTask(f.field->pickFolder());
    EXPECT_EQ(f.dialogStart, f.tree.path("shop"));
    EXPECT_EQ(f.field->folder, f.tree.path("shop")) << "a cancelled dialog changes nothing";

    f.dialogFails = true;
    test::LogCapture log;
    runTask(f.field->pickFolder());
    EXPECT_TRUE(f.field->pickerFailed);
    EXPECT_FALSE(f.field->picking);
    EXPECT_EQ(log.linesWith("[code-analysis] the folder dialog failed").size(), 1);
    f.dialogFails = false;
    // The answer is still empty, so this attempt is cancelled, and even that resets the failure
    // flag.
    runTask(f.field->pickFolder());
    EXPECT_FALSE(f.field->pickerFailed) << "the next attempt clears it";

    f.tree.file("file.txt");
    f.dialogAnswer = f.tree.path("file.txt");
    // Remembers the count so far, because the first pick in this test has already saved once.
    const int saves = f.saves;
    runTask(f.field->pickFolder());
    EXPECT_EQ(f.field->problem, RepoFolderProblem::notADirectory);
    EXPECT_EQ(f.saves, saves) << "a refused folder is never saved";
}

}  // namespace
}  // namespace tarnwell
