// The reason a failed write gives: a full disk in words, wherever the write found no room.

#include "app/db/write_failure.h"
#include "app/db/database_file_error.h"
#include "app/db/sqlite_connection.h"
#include "app/storage/file_operations.h"
#include "tests/db/map_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

namespace tarnwell {
namespace {

constexpr char kDiskFull[] = "The disk is full. Free some space, then try again.";

std::exception_ptr failureOf(const std::function<void()>& write) {
    try {
        write();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "the write succeeded";
    return {};
}

class WriteFailure : public test::MapFixture {};

TEST_F(WriteFailure, AFullDiskIsNamedWhereverTheWriteFoundNoRoom) {
    // The engine may not grow the file past its current size: the next new page finds no room.
    run(QStringLiteral("PRAGMA max_page_count = 1"));
    const std::exception_ptr engine = failureOf([this] {
        run(QStringLiteral("CREATE TABLE filler (bytes BLOB)"));
        run(QStringLiteral("INSERT INTO filler VALUES (zeroblob(1048576))"));
    });
    // An export into a database on a device that is always full: the engine reports the full disk
    // in the text of a plain error, from the nested statements of the export.
    const std::exception_ptr exported = failureOf([] {
        SqliteConnection connection(QStringLiteral(":memory:"));
        connection.execute(QStringLiteral("CREATE TABLE t (bytes BLOB)"));
        connection.execute(QStringLiteral("INSERT INTO t VALUES (zeroblob(100000))"));
        connection.execute(QStringLiteral("ATTACH DATABASE '/dev/full' AS enc KEY ''"));
        connection.query(QStringLiteral("SELECT sqlcipher_export('enc')"));
    });
    // A file write on a device that is always full.
    const std::exception_ptr file =
        failureOf([] { localFiles().writeDurably(QStringLiteral("/dev/full"), QByteArray(100000, 'x')); });
    for (const auto& [what, error] :
         {std::pair("engine", engine), std::pair("export", exported), std::pair("file", file)}) {
        EXPECT_TRUE(isDiskFull(error)) << what;
        EXPECT_EQ(writeFailureNotice(QStringLiteral("The map could not be created."), error),
                  QString(QStringLiteral("The map could not be created. ") + QString::fromLatin1(kDiskFull)))
            << what;
    }
}

// Each edit in a data folder renamed, removed or made read-only under the open database failed with
// the engine's words ("attempt to write a readonly database (code 1032)").
TEST_F(WriteFailure, ADataFolderGoneOrReadOnlyIsNamedAsSuch) {
    addMap(QStringLiteral("m1"));
    const QString folder = directory_.path();
    const QString away = folder + QStringLiteral(".away");
    ASSERT_TRUE(QDir().rename(folder, away));
    const std::exception_ptr renamed = failureOf([this] { addMap(QStringLiteral("m2")); });
    // Told while the folder is still away, as the notice is.
    const QString renamedReason = writeFailureReason(renamed);
    ASSERT_TRUE(QDir().rename(away, folder));
    EXPECT_EQ(renamedReason, QStringLiteral("The data folder ") + folder + QStringLiteral(" is no longer there."));
    // Swapped for a symbolic link to another folder: the engine refuses to write there as well
    // ("can no longer be written to" was said, though nothing had refused a write).
    QTemporaryDir other;
    ASSERT_TRUE(QDir().rename(folder, away));
    ASSERT_TRUE(QFile::link(other.path(), folder));
    const std::exception_ptr swapped = failureOf([this] { addMap(QStringLiteral("m3")); });
    const QString swappedReason = writeFailureReason(swapped);
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().rename(away, folder));
    EXPECT_EQ(swappedReason,
              QStringLiteral("The data folder ") + folder + QStringLiteral(" was replaced by another folder while it was in use."));
    EXPECT_TRUE(QDir(other.path()).isEmpty()) << "nothing was written to the other folder";
    // What the engine answers in a folder that refuses writes (a read-only mount): made here, since
    // the kernel lets some users write anyway.
    const std::exception_ptr readOnly = std::make_exception_ptr(DatabaseFileException(
        SQLITE_READONLY, QStringLiteral("attempt to write a readonly database"), QDir(folder).filePath(QStringLiteral("tarnwell.db"))));
    const std::exception_ptr cannotOpenHere = std::make_exception_ptr(DatabaseFileException(
        SQLITE_CANTOPEN, QStringLiteral("unable to open database file"), QDir(folder).filePath(QStringLiteral("tarnwell.db"))));
    using Case = std::tuple<const char*, std::exception_ptr, QString>;
    for (const auto& [what, error, text] :
         {Case("read-only", readOnly, QStringLiteral("The data folder can no longer be written to: ") + folder),
          Case("writable folder", cannotOpenHere, QStringLiteral("SqliteException: unable to open database file"))}) {
        EXPECT_EQ(writeFailureReason(error), text) << what;
    }
}

TEST_F(WriteFailure, AnyOtherFailureGivesItsOwnText) {
    failOn(QStringLiteral("INSERT"), QStringLiteral("maps"), QStringLiteral("1"));
    const std::exception_ptr refused = failureOf([this] { addMap(QStringLiteral("m1")); });
    // In a folder that is there and may be written: not the folder's fault.
    const QString inTheWay = QDir(directory_.path()).filePath(QStringLiteral("settings.enc"));
    ASSERT_TRUE(QDir().mkdir(inTheWay));
    const std::exception_ptr directoryInTheWay =
        failureOf([&inTheWay] { localFiles().writeDurably(inTheWay, QByteArray("x")); });
    const std::exception_ptr unread = failureOf(
        [] { localFiles().readAll(QStringLiteral("/nonexistent-folder/settings.enc")); });
    for (const auto& [what, error, text] :
         {std::tuple("refused", refused, QStringLiteral("SqliteException: injected failure (code 1811)")),
          std::tuple("directory in the way", directoryInTheWay,
                     QString(QStringLiteral("FileOperationException: Writing failed for ") + inTheWay +
                             QStringLiteral(": Is a directory"))),
          std::tuple("a read", unread,
                     QStringLiteral("FileOperationException: Reading failed for /nonexistent-folder/settings.enc: No "
                                    "such file or directory"))}) {
        EXPECT_FALSE(isDiskFull(error)) << what;
        EXPECT_EQ(writeFailureReason(error), text) << what;
    }
}

}  // namespace
}  // namespace tarnwell
