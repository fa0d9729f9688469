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

// The base class can be used by itself and acts as a disk with nothing on it. Only "/" exists, as
// an empty folder. resolve() returns its input unchanged, ".." included, and does not check that
// the path exists. Unknown times and lengths are empty optionals, while reading throws.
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

// list() reports a link as a link, whereas typeOf() follows it and answers for the target.
// "to-sub" is therefore a link in the listing and a directory when asked for by path.
TEST(LocalFileSystem, ReportsKindsWithoutFollowingLinksInListings) {
    test::DiskTree tree;
    tree.file("a.txt");
    tree.folder("sub");
    tree.link("to-sub", "sub");
    tree.link("dangling", "nowhere");
    // A named pipe is neither file, folder nor link. It keeps its place in the listing, but its
    // kind is "missing".
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree.path("pipe")).constData(), 0600), 0);
    LocalFileSystem disk;
    QList<DirectoryEntry> entries = runTask(disk.list(tree.root()));
    // Directory order is up to the file system, so the entries are sorted before they are
    // compared.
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
    // A link to nowhere has the kind "missing" but no real path, so resolve() has nothing to
    // return and throws.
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
    // The kind is that of the target, so "to-a" is a file and never a link. "sub/../to-sub/" mixes
    // a parent step, a link and a trailing slash, and still comes out as plain "sub".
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

// The disk answers in one hop; a wrapper that does not answer itself gets the port's composed answer.
TEST(LocalFileSystem, ResolvesAndListsOnlyAPlaceTheCheckAccepts) {
    test::DiskTree tree;
    tree.file("sub/a.txt");
    tree.link("to-sub", "sub");
    tree.file("b.txt");
    tree.link("dangling", "nowhere");
    const auto disk = std::make_shared<LocalFileSystem>();
    // Wraps the same disk and records the calls, so both ways of answering can be held to one
    // table and the listings counted afterwards.
    const auto composed = std::make_shared<test::RecordingFileSystem>(disk);
    const QString sub = tree.path("sub");
    // Accepts only the real folder, so a check shown the link's own path would list nothing.
    const ListingCheck onlySub = [sub](const QString& real, FsKind kind) { return real == sub && kind == FsKind::directory; };
    const ListingCheck refuseAll = [](const QString&, FsKind) { return false; };
    const ListingCheck acceptAll = [](const QString&, FsKind) { return true; };
    struct Case {
        const char* path;
        ListingCheck check;
        const char* real;
        FsKind kind;
        // No value means the folder was not listed, because the check refused it or listing
        // failed. That is different from an empty list, which would be a folder without entries.
        std::optional<QList<DirectoryEntry>> entries;
    };
    const Case cases[] = {
        {"to-sub", onlySub, "sub", FsKind::directory, QList<DirectoryEntry>{{"a.txt", FsKind::file}}},
        {"sub/", onlySub, "sub", FsKind::directory, QList<DirectoryEntry>{{"a.txt", FsKind::file}}},
        {"to-sub", refuseAll, "sub", FsKind::directory, std::nullopt},
        // Accepted, but a file cannot be listed.
        {"b.txt", acceptAll, "b.txt", FsKind::file, std::nullopt},
    };
    for (const std::shared_ptr<ProjectFileSystem>& fileSystem : {std::shared_ptr<ProjectFileSystem>(disk),
                                                                 std::shared_ptr<ProjectFileSystem>(composed)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            const ResolvedFolder folder = runTask(fileSystem->resolveAndList(tree.path(c.path), c.check));
            EXPECT_EQ(folder.realPath, tree.path(c.real));
            EXPECT_EQ(folder.kind, c.kind);
            EXPECT_EQ(folder.entries, c.entries);
        }
        // The path cannot be resolved, so this throws even though the check would accept anything.
        EXPECT_THROW(runTask(fileSystem->resolveAndList(tree.path("dangling"), acceptAll)), PathNotFoundException);
    }
    // Of the four cases, the refused one is absent, so the check runs before any listing. "b.txt"
    // is present: it was tried, and its failure became missing entries instead of an exception.
    // The paths are the resolved ones, not the links.
    EXPECT_EQ(composed->pathsOf("list"), (QStringList{sub, sub, tree.path("b.txt")}));
}

TEST(LocalFileSystem, ModificationTimeIsRoundedDown) {
    test::DiskTree tree;
    tree.file("a.txt");
    // The first entry is the access time, the second the modification time. 123,999,999 ns is just
    // short of 124 ms, so rounding to the nearest would give 124 where 123 is expected. The access
    // time lies under one millisecond, so mixing up the two would end in 000.
    const timespec times[2] = {{1'700'000'000, 999'999}, {1'700'000'000, 123'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(tree.path("a.txt")).constData(), times, 0), 0);
    LocalFileSystem disk;
    EXPECT_EQ(runTask(disk.modifiedMillis(tree.path("a.txt"))), 1'700'000'000'123);
}

// Reading one byte past the cap lets a caller tell a file that is too long from one that just
// fits. Of the ten bytes, a cap of 4 returns five and a cap of 0 returns one, while a cap of 10
// returns ten, which is not over.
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
