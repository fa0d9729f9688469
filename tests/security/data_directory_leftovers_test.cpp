/*
 * Fills temporary directories with named dummy files, runs the removal of leftovers and compares
 * the names that remain, then tests the program lock that decides whether the removal at start may
 * act. removeLeftoversIn is told directly whether the program is alone, while removeLeftovers
 * finds that out through the lock. For the start path the fake channels must answer first: one
 * names the support folder with the lock file, the other the data directory. A lock taken by
 * holdProgramLock stays held after the call returns, so the tests that take it use a support
 * folder of their own.
 */
#include "app/security/data_directory_leftovers.h"

#include "app/security/database_files.h"
#include "app/storage/program_lock.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace tarnwell {
namespace {

using bridge::MethodResult;

class LeftoversTest : public ::testing::Test {
protected:
    // Each file gets the same bytes, so what is kept can depend only on its name and on the files
    // beside it. A failed ASSERT leaves this helper alone, and the calling test goes on.
    void put(const QStringList& names) {
        for (const QString& name : names) {
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("bytes");
        }
    }
    // Hidden files are listed too, so none can be left unnoticed. The list comes sorted by name,
    // which is why the expected lists are sorted before a comparison.
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    QTemporaryDir dir;
};

// The plaintext backup counts as the user's data: no case below lets it be removed.
const QStringList kData{"tarnwell.db", "crypto_header.json", "settings.enc", "tarnwell.db.plain.bak"};
const QStringList kOfAChange{"tarnwell.db.rekey.tmp", "tarnwell.db.rekey.tmp-journal", "crypto_header.json.tmp",
                             "settings.enc.77.3.tmp"};
// These go or stay with tarnwell.db.rot.bak: removed when it is absent, kept when it is there.
const QStringList kBackupsTheRollbackReads{"crypto_header.json.rot.bak", "settings.enc.rot.bak"};
const QStringList kEncryptionCopy{"tarnwell.db.enc.tmp", "tarnwell.db.enc.tmp-journal"};

// The rollback reads the rotation backups while its marker is there, and the encrypted copy of a
// legacy database may be the only database when the kill came between its two renames.
TEST_F(LeftoversTest, WhatKilledWorkLeftGoesButNothingARollbackOrTheUserNeeds) {
    // The first case has 12 files and keeps 4, so 8 removals must be logged. In the second the
    // marker saves itself and the two backups: 11 files, 7 kept, 4 removed. The last two cases
    // remove nothing.
    const struct {
        const char* situation;
        bool alone;
        QStringList present;
        QStringList kept;
    } cases[] = {
        {"after a completed or undone change", true, kData + kOfAChange + kBackupsTheRollbackReads + kEncryptionCopy,
         kData},
        {"a change still to roll back", true,
         kData + kOfAChange + kBackupsTheRollbackReads + QStringList{"tarnwell.db.rot.bak"},
         kData + kBackupsTheRollbackReads + QStringList{"tarnwell.db.rot.bak"}},
        {"no database beside the encrypted copy", true, QStringList{"tarnwell.db.plain.bak"} + kEncryptionCopy,
         QStringList{"tarnwell.db.plain.bak"} + kEncryptionCopy},
        {"another copy of the program runs", false, kData + kOfAChange + kBackupsTheRollbackReads,
         kData + kOfAChange + kBackupsTheRollbackReads},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        // The cases share one directory, so it is emptied first; a file kept by the case before
        // would otherwise spoil the comparison.
        for (const QString& name : files()) QFile::remove(dir.filePath(name));
        put(c.present);
        test::LogCapture log;
        removeLeftoversIn(dir.path(), c.alone, std::chrono::system_clock::now());
        QStringList kept = c.kept;
        kept.sort();
        EXPECT_EQ(files(), kept);
        // Ties the log to the disk: one line for each file gone, and none for a file that stayed.
        const qsizetype removed = c.present.size() - c.kept.size();
        EXPECT_EQ(log.linesWith(QStringLiteral("removed a")).size(), removed) << log.lines().join(u'\n').toStdString();
        for (const QString& line : log.linesWith(QStringLiteral("removed a")))
            EXPECT_TRUE(line.contains(QStringLiteral(" file="))) << "the line names the file: " << line.toStdString();
    }
}

// At start the program's lock decides: a copy of the program that holds it may be writing its files.
TEST_F(LeftoversTest, AtStartOnlyTheHolderOfTheProgramLockRemovesThem) {
    QTemporaryDir support;
    test::ScopedChannels channels;
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [&](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(MethodResult::success(support.path()));
                                         });
    // Answers every method and key with the data directory, which is enough for finding where to
    // clean.
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                                         [&](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(MethodResult::success(dir.path()));
                                         });
    put(kData + kOfAChange);
    // A descriptor of its own holds the kernel lock as another process would.
    auto other = std::make_unique<ProgramLock>(QDir(support.path()).filePath(QString::fromLatin1(kProgramLockFileName)));
    ASSERT_EQ(other->state(), ProgramLockState::held);
    // With the lock taken elsewhere the removal must end without touching a file and without
    // waiting for the lock.
    test::runTask(removeLeftovers());
    EXPECT_EQ(files().size(), (kData + kOfAChange).size()) << "another copy holds the lock";
    EXPECT_EQ(test::runTask(holdProgramLock()), ProgramLockState::heldElsewhere);

    // Destroying the object frees the lock, as the end of the other copy would.
    other.reset();
    test::runTask(removeLeftovers());
    QStringList data = kData;
    data.sort();
    EXPECT_EQ(files(), data);
    EXPECT_EQ(test::runTask(holdProgramLock()), ProgramLockState::held) << "held from then on";
    // A second opening of the same file conflicts even inside one process, so this shows that the
    // lock is still held after the call returned.
    EXPECT_EQ(ProgramLock(QDir(support.path()).filePath(QString::fromLatin1(kProgramLockFileName))).state(),
              ProgramLockState::heldElsewhere);
}

// The lock was a file naming a pid: where the system gives a killed copy's pid to the next start
// (containers start every program as the same pid), a lone start thought itself not alone and kept
// the leftovers of interrupted work.
TEST(ProgramLockTest, ALockFileNamingThisVeryProcessIsNoOtherCopy) {
    QTemporaryDir support;
    test::ScopedChannels channels;
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [&](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(MethodResult::success(support.path()));
                                         });
    const QString path = QDir(support.path()).filePath(QString::fromLatin1(kProgramLockFileName));
    QByteArray leftBehind;
    {
        // QLockFile writes the pid into its file and deletes the file when it is destroyed. The
        // bytes are therefore read inside this block and written back after it, as a killed copy
        // would have left them.
        QLockFile killedCopy(path);
        ASSERT_TRUE(killedCopy.tryLock(0));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        leftBehind = file.readAll();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(leftBehind);
    file.close();
    // Makes sure the file really names this process; otherwise the test would pass without trying
    // the case it is for.
    ASSERT_TRUE(leftBehind.startsWith(QByteArray(QByteArray::number(QCoreApplication::applicationPid()) + '\n')));

    EXPECT_EQ(test::runTask(holdProgramLock()), ProgramLockState::held);
}

// The lock file lives in the default folder. Removed with it and the folder made again (a new
// database started where the data went missing, say), the file a second copy made was free.
TEST(ProgramLockTest, ALockFileGoneWithItsFolderIsTakenAgainBeforeAnotherCopyCanTakeIt) {
    QTemporaryDir home;
    const QString support = home.filePath(QStringLiteral("support"));
    ASSERT_TRUE(QDir().mkpath(support));
    test::ScopedChannels channels;
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [&](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(MethodResult::success(support));
                                         });
    const QString path = QDir(support).filePath(QString::fromLatin1(kProgramLockFileName));
    // The new folder has the old path but no lock file. A descriptor opened before still locks the
    // deleted file, which nobody else can open by its path any more.
    const auto remakeFolder = [&] {
        ASSERT_TRUE(QDir(support).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(support));
    };
    ASSERT_EQ(test::runTask(holdProgramLock()), ProgramLockState::held);

    remakeFolder();
    // Asking again must notice that the locked file is no longer the one at the path, and lock a
    // new one there. The probe on the next line finds that new file taken.
    EXPECT_EQ(test::runTask(holdProgramLock()), ProgramLockState::held);
    EXPECT_EQ(ProgramLock(path).state(), ProgramLockState::heldElsewhere) << "a second copy is kept out";

    remakeFolder();
    // This time the other copy is first at the new path, so the old hold on a deleted file must
    // not be reported as held.
    ProgramLock secondCopy(path);
    ASSERT_EQ(secondCopy.state(), ProgramLockState::held);
    EXPECT_EQ(test::runTask(holdProgramLock()), ProgramLockState::heldElsewhere) << "the other copy is known";

    ASSERT_TRUE(QDir(support).removeRecursively());
    EXPECT_EQ(test::runTask(holdProgramLock()), ProgramLockState::unavailable)
        << "a lock in a folder gone keeps no one out";
}

TEST(ProgramLockTest, TheKernelFreesTheLockWhenItsHolderIsKilled) {
    QTemporaryDir support;
    const QString path = QDir(support.path()).filePath(QString::fromLatin1(kProgramLockFileName));
    // The child writes one byte once it has tried the lock. The parent's read blocks until then,
    // so it cannot probe too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child must never return into the test runner. It waits to be killed, and _exit would
    // skip the destructors, which would delete the parent's temporary folder.
    if (holder == 0) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0600);
        const char state = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)::write(ready[1], &state, 1);
        ::pause();
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'y');
    EXPECT_EQ(ProgramLock(path).state(), ProgramLockState::heldElsewhere) << "while its holder runs";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The parent has waited for the child's end, so the kernel has already closed its descriptor
    // and dropped the lock. Only the lock counts, not the presence of the file.
    EXPECT_TRUE(QFileInfo::exists(path)) << "the file stays, and says nothing";
    EXPECT_EQ(ProgramLock(path).state(), ProgramLockState::held);
}

}  // namespace
}  // namespace tarnwell
