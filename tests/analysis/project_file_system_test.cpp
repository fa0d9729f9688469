// The file-system port: the empty file system, and the disk's answers for kinds, listings, times
// and capped reads.

#include "app/analysis/project/project_file_system.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace tarnwell {
namespace {

using test::runTask;

TEST(EmptyProjectFileSystem, KnowsOnlyTheRoot) {
    ProjectFileSystem empty;
    EXPECT_EQ(runTask(empty.typeOf("/")), FsKind::directory);
    EXPECT_EQ(runTask(empty.typeOf("")), FsKind::missing);
    EXPECT_EQ(runTask(empty.typeOf("/etc")), FsKind::missing);
    EXPECT_TRUE(runTask(empty.list("/")).isEmpty());
    EXPECT_EQ(runTask(empty.resolve("/a/../b")), "/a/../b");
    EXPECT_EQ(runTask(empty.modifiedMillis("/")), std::nullopt);
    EXPECT_EQ(runTask(empty.length("/x")), std::nullopt);
    EXPECT_THROW(runTask(empty.readBytes("/x", 10)), FileSystemException);
}

TEST(LocalFileSystem, ReportsKindsWithoutFollowingLinksInListings) {
    test::DiskTree tree;
    tree.file("a.txt");
    tree.folder("sub");
    tree.link("to-sub", "sub");
    tree.link("dangling", "nowhere");
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree.path("pipe")).constData(), 0600), 0);
    LocalFileSystem disk;
    QList<DirectoryEntry> entries = runTask(disk.list(tree.root()));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(entries, (QList<DirectoryEntry>{{"a.txt", FsKind::file},
                                              {"dangling", FsKind::link},
                                              {"pipe", FsKind::missing},
                                              {"sub", FsKind::directory},
                                              {"to-sub", FsKind::link}}));
    EXPECT_EQ(runTask(disk.typeOf(tree.path("to-sub"))), FsKind::directory);
    EXPECT_EQ(runTask(disk.typeOf(tree.path("pipe"))), FsKind::missing);
    EXPECT_EQ(runTask(disk.typeOf(tree.path("dangling"))), FsKind::missing);
    EXPECT_EQ(runTask(disk.resolve(tree.path("to-sub"))), tree.path("sub"));
    EXPECT_THROW(runTask(disk.resolve(tree.path("dangling"))), PathNotFoundException);
    EXPECT_THROW(runTask(disk.list(tree.path("a.txt"))), FileSystemException);
}

TEST(LocalFileSystem, ResolvesWithKindInOneAnswer) {
    test::DiskTree tree;
    tree.file("a.txt");
    tree.folder("sub");
    tree.link("to-sub", "sub");
    tree.link("to-a", "a.txt");
    tree.link("dangling", "nowhere");
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree.path("pipe")).constData(), 0600), 0);
    LocalFileSystem disk;
    struct Case {
        const char* path;
        const char* real;
        FsKind kind;
    };
    const Case cases[] = {{"a.txt", "a.txt", FsKind::file},   {"to-a", "a.txt", FsKind::file},
                          {"to-sub", "sub", FsKind::directory}, {"sub/../to-sub/", "sub", FsKind::directory},
                          {"pipe", "pipe", FsKind::missing}};
    for (const Case& c : cases) {
        const auto [real, kind] = runTask(disk.resolveWithKind(tree.path(c.path)));
        EXPECT_EQ(real, tree.path(c.real)) << c.path;
        EXPECT_EQ(kind, c.kind) << c.path;
    }
    EXPECT_THROW(runTask(disk.resolveWithKind(tree.path("dangling"))), PathNotFoundException);
}

TEST(LocalFileSystem, ModificationTimeIsRoundedDown) {
    test::DiskTree tree;
    tree.file("a.txt");
    const timespec times[2] = {{1'700'000'000, 999'999}, {1'700'000'000, 123'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(tree.path("a.txt")).constData(), times, 0), 0);
    LocalFileSystem disk;
    EXPECT_EQ(runTask(disk.modifiedMillis(tree.path("a.txt"))), 1'700'000'000'123);
}

TEST(LocalFileSystem, ReadsAtMostOneByteOverTheCap) {
    test::DiskTree tree;
    tree.file("ten", "0123456789");
    LocalFileSystem disk;
    struct Case {
        qint64 cap;
        QByteArray bytes;
    };
    const Case cases[] = {{20, "0123456789"}, {10, "0123456789"}, {9, "0123456789"}, {4, "01234"}, {0, "0"}};
    for (const Case& c : cases) EXPECT_EQ(runTask(disk.readBytes(tree.path("ten"), c.cap)), c.bytes) << c.cap;
    EXPECT_EQ(runTask(disk.length(tree.path("ten"))), 10);
    EXPECT_THROW(runTask(disk.readBytes(tree.root(), 10)), FileSystemException);
}

}  // namespace
}  // namespace tarnwell
