// The reason a failed write gives: a full disk in words, wherever the write found no room.

#include "app/db/write_failure.h"
#include "app/db/sqlite_connection.h"
#include "app/storage/file_operations.h"
#include "tests/db/map_fixture.h"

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

TEST_F(WriteFailure, AnyOtherFailureGivesItsOwnText) {
    failOn(QStringLiteral("INSERT"), QStringLiteral("maps"), QStringLiteral("1"));
    const std::exception_ptr refused = failureOf([this] { addMap(QStringLiteral("m1")); });
    const std::exception_ptr missing = failureOf(
        [] { localFiles().writeDurably(QStringLiteral("/nonexistent-folder/settings.enc"), QByteArray("x")); });
    for (const auto& [what, error, text] :
         {std::tuple("refused", refused, "SqliteException: injected failure (code 1811)"),
          std::tuple("no folder", missing,
                     "FileOperationException: Writing failed for /nonexistent-folder/settings.enc: No such file or "
                     "directory")}) {
        EXPECT_FALSE(isDiskFull(error)) << what;
        EXPECT_EQ(writeFailureReason(error), QString::fromUtf8(text)) << what;
    }
}

}  // namespace
}  // namespace tarnwell
