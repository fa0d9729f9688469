// The project sandbox over a real folder: path normalisation, resolving with its refusals,
// listings, reads for counting, the walk and the read budget.

#include "app/analysis/project/project_sandbox.h"
#include "app/llm/agent/agent_tools.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Shared by the refusals of normalizeProjectPath and by those of links that lead out of the
// folder.
const QString kRelativeHint =
    QStringLiteral("Use a path relative to the project folder, such as \"src/main.dart\", without \"..\".");

// A test fills the tree first and then calls open(), which creates the sandbox; the helpers
// dereference it and must not run earlier. The recording wrapper passes calls on to the real disk
// and keeps them, so that tests can also check what was not asked.
struct Opened {
    test::DiskTree tree;
    std::shared_ptr<test::RecordingFileSystem> disk =
        std::make_shared<test::RecordingFileSystem>(std::make_shared<LocalFileSystem>());
    std::shared_ptr<ProjectSandbox> sandbox;

    void open() { sandbox = runTask(ProjectSandbox::open(tree.root(), disk)); }

    // The refusal of a resolve, or none when it resolves.
    std::optional<SandboxViolation> refusalOf(const QString& path) {
        // Only a SandboxViolation becomes a value. Any other exception leaves the helper and fails
        // the test.
        try {
            runTask(sandbox->resolve(path));
        } catch (const SandboxViolation& violation) {
            return violation;
        }
        return std::nullopt;
    }

    // Collects the walk's items in order. The default of -1 never equals a list size, so the walk
    // runs to its end; a positive value stops after that many items and destroys the walk half
    // way.
    QList<WalkItem> walkAll(const QString& start = QString(), qsizetype stopAfter = -1) {
        QList<WalkItem> items;
        // The lambda is a coroutine whose captures live in the closure object. The closure is a
        // temporary that lasts until this full statement ends, so runTask has to finish within the
        // same statement.
        runTask([&]() -> QCoro::Task<> {
            auto walk = sandbox->walk(start);
            for (auto it = co_await walk.begin(); it != walk.end(); co_await ++it) {
                items << *it;
                if (items.size() == stopAfter) break;
            }
        }());
        return items;
    }
};

TEST(NormalizeProjectPath, AcceptsRelativePathsAndRefusesTheRest) {
    struct Accepted {
        const char* given;
        const char* normalized;
    };
    // Single dots and empty segments vanish, backslashes turn into slashes and outer blanks are
    // trimmed. Only a whole segment of two dots is special, so a..b/c stays, and a tilde followed
    // by a name is an ordinary name.
    const Accepted accepted[] = {{"", ""},           {".", ""},           {"./", ""},        {"a/./b//c", "a/b/c"},
                                 {"  src/x  ", "src/x"}, {"src\\lib\\app.c", "src/lib/app.c"}, {"~notes/x", "~notes/x"},
                                 {"a..b/c", "a..b/c"}};
    for (const Accepted& c : accepted) EXPECT_EQ(normalizeProjectPath(c.given), c.normalized) << c.given;

    struct Refused {
        // A QString because one row holds a zero character, at which a C string would end.
        QString given;
        SandboxRefusal kind;
        QString message;
    };
    // The path a/../b is refused although it would end up inside the folder, since parent segments
    // are not collapsed. Messages quote the path as given, with its blanks and backslashes, except
    // for the row with the zero character, whose text names no path.
    const Refused refused[] = {
        {"a/../b", SandboxRefusal::outsideRoot, "The path \"a/../b\" leaves the project folder."},
        {"../x", SandboxRefusal::outsideRoot, "The path \"../x\" leaves the project folder."},
        {"..\\..\\x", SandboxRefusal::outsideRoot, "The path \"..\\..\\x\" leaves the project folder."},
        {"/etc", SandboxRefusal::outsideRoot, "Paths are relative to the project folder; \"/etc\" is not."},
        {"~", SandboxRefusal::outsideRoot, "Paths are relative to the project folder; \"~\" is not."},
        {" ~/x", SandboxRefusal::outsideRoot, "Paths are relative to the project folder; \" ~/x\" is not."},
        {"C:x", SandboxRefusal::outsideRoot, "Paths are relative to the project folder; \"C:x\" is not."},
        {"C:\\x", SandboxRefusal::outsideRoot, "Paths are relative to the project folder; \"C:\\x\" is not."},
        {"\\\\server\\share\\x", SandboxRefusal::outsideRoot,
         "Paths are relative to the project folder; \"\\\\server\\share\\x\" is not."},
        {QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"), SandboxRefusal::missing, "That is not a valid path."},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.given.toStdString());
        try {
            normalizeProjectPath(c.given);
            ADD_FAILURE() << "accepted";
        } catch (const SandboxViolation& violation) {
            EXPECT_EQ(violation.kind(), c.kind);
            EXPECT_EQ(violation.message(), c.message);
            EXPECT_EQ(violation.hint(), kRelativeHint);
        }
    }
}

TEST(ProjectSandbox, OpensOnlyAReadableFolder) {
    test::DiskTree tree;
    tree.file("a.txt");
    auto disk = std::make_shared<LocalFileSystem>();
    // The added dot segment must disappear from root(), because later checks compare real paths
    // with it as a prefix.
    const auto sandbox = runTask(ProjectSandbox::open(tree.root() + "/./", disk));
    EXPECT_EQ(sandbox->root(), tree.root());
    EXPECT_EQ(sandbox->bytesRead(), 0);
    // The starting budget is 4 x 1024 x 1024 bytes.
    EXPECT_EQ(sandbox->readBudget(), 4'194'304);
    try {
        runTask(ProjectSandbox::open(tree.path("none"), disk));
        ADD_FAILURE();
    } catch (const SandboxViolation& v) {
        EXPECT_EQ(v.text(), "SandboxViolation(missing): The project folder cannot be read.");
        EXPECT_FALSE(v.hint());
    }
    try {
        runTask(ProjectSandbox::open(tree.path("a.txt"), disk));
        ADD_FAILURE();
    } catch (const SandboxViolation& v) {
        EXPECT_EQ(v.text(), "SandboxViolation(wrongKind): The project path is not a folder.");
    }
}

TEST(ProjectSandbox, ResolvesInsideAndRefusesWithTheModelsTexts) {
    Opened p;
    p.tree.file("src/lib/app.c");
    // A plain file may carry the name of a denied folder: build and tools/dist resolve below,
    // while the folder out is refused.
    p.tree.file("build", "#!/bin/sh\n");
    p.tree.file("tools/dist", "script\n");
    p.tree.file("node_modules/pkg/index.js");
    p.tree.file("out/gen.c");
    p.tree.folder("empty");
    // This link and the next have harmless names but lead into denied folders, so the refusal has
    // to look at the target as well as the name.
    p.tree.link("to-gen", "out");
    p.tree.link("to-pkg", "node_modules/pkg/index.js");
    p.tree.link("to-src", "src");
    p.tree.link("to-build-file", "build");
    // Two links that point at each other have no real path, and the refusal reports them like a
    // missing file.
    p.tree.link("loop-a", "loop-b");
    p.tree.link("loop-b", "loop-a");
    p.tree.link("dangling", "nowhere");
    p.tree.link("escape", "/etc/passwd");
    // The target is relative to the link's own folder, here the root, so it names the root's
    // parent.
    p.tree.link("escape-dir", "..");
    p.open();

    struct Resolved {
        const char* path;
        const char* relative;
        FsKind kind;
    };
    // The relative path keeps the link's name, as in to-src/lib, and loses a trailing slash, as in
    // empty/. The empty path stands for the project folder itself.
    const Resolved resolved[] = {
        {"src\\lib\\app.c", "src/lib/app.c", FsKind::file},
        {"", "", FsKind::directory},
        {"build", "build", FsKind::file},
        {"tools/dist", "tools/dist", FsKind::file},
        {"to-build-file", "to-build-file", FsKind::file},
        {"to-src/lib", "to-src/lib", FsKind::directory},
        {"empty/", "empty", FsKind::directory},
    };
    for (const Resolved& c : resolved) {
        SCOPED_TRACE(c.path);
        const ResolvedProjectPath r = runTask(p.sandbox->resolve(c.path));
        EXPECT_EQ(r.relativePath, c.relative);
        EXPECT_EQ(r.kind, c.kind);
        // The real path is the one with links resolved, and it has to lie below the root even when
        // the asked path goes through a link.
        EXPECT_TRUE(r.realPath.startsWith(p.tree.root()));
    }

    const QString denied = " is generated or tooling content and is not part of the analysis.";
    const QString missingHint = "List the parent folder with code_list_directory first.";
    struct Refused {
        QString path;
        SandboxRefusal kind;
        QString message;
        QString hint;
    };
    // Messages name the path that was asked and not the target of a link, so to-gen is refused
    // under its own name. A path that continues below a file, such as src/lib/app.c/x, counts as
    // missing.
    const Refused refused[] = {
        {"node_modules/x", SandboxRefusal::deniedPath, "\"node_modules/x\"" + denied,
         "Look at the project's own source folders instead."},
        {".GIT/config", SandboxRefusal::deniedPath, "\".GIT/config\"" + denied, "Look at the project's own source folders instead."},
        {"out", SandboxRefusal::deniedPath, "\"out\"" + denied, "Look at the project's own source folders instead."},
        {"to-gen", SandboxRefusal::deniedPath, "\"to-gen\"" + denied, "Look at the project's own source folders instead."},
        {"to-pkg", SandboxRefusal::deniedPath, "\"to-pkg\"" + denied, "Look at the project's own source folders instead."},
        {"nothing/here.c", SandboxRefusal::missing, "There is no \"nothing/here.c\" in the project folder.", missingHint},
        {"dangling", SandboxRefusal::missing, "There is no \"dangling\" in the project folder.", missingHint},
        {"loop-a", SandboxRefusal::missing, "There is no \"loop-a\" in the project folder.", missingHint},
        {"escape", SandboxRefusal::outsideRoot, "The path \"escape\" points outside the project folder.", kRelativeHint},
        {"escape-dir", SandboxRefusal::outsideRoot, "The path \"escape-dir\" points outside the project folder.",
         kRelativeHint},
        {"src/lib/app.c/x", SandboxRefusal::missing, "There is no \"src/lib/app.c/x\" in the project folder.",
         missingHint},
        {QString(255, u'n'), SandboxRefusal::missing, "There is no \"" + QString(255, u'n') + "\" in the project folder.",
         missingHint},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.path.toStdString());
        const auto violation = p.refusalOf(c.path);
        ASSERT_TRUE(violation);
        EXPECT_EQ(violation->kind(), c.kind);
        EXPECT_EQ(violation->message(), c.message);
        EXPECT_EQ(violation->hint(), c.hint);
    }
}

TEST(ProjectSandbox, RefusesGeneratedFolderPathsWithoutAskingTheFileSystem) {
    Opened p;
    p.open();
    // Opening the sandbox already asks the disk about the root, so those calls are dropped before
    // the check.
    p.disk->calls.clear();
    // The names match in any letter case and at any depth, as a/Build/b shows. None of these paths
    // exists, so a lookup on disk would have led to another refusal kind.
    for (const char* path : {"node_modules/x", ".GIT/config", "a/Build/b", "x/.ssh/id"}) {
        const auto violation = p.refusalOf(path);
        ASSERT_TRUE(violation) << path;
        EXPECT_EQ(violation->kind(), SandboxRefusal::deniedPath) << path;
    }
    EXPECT_TRUE(p.disk->calls.isEmpty()) << p.disk->calls.join(", ").toStdString();
}

TEST(ProjectSandbox, ListsFoldersFirstAndSkipsWithReasons) {
    Opened p;
    p.tree.file("b.c");
    p.tree.file("A.c");
    p.tree.file("build", "script\n");
    p.tree.file(".env", "KEY=1\n");
    p.tree.file("logo.png", "png");
    p.tree.folder("Zeta");
    p.tree.folder("alpha");
    p.tree.folder("node_modules");
    p.tree.folder("dist");
    p.tree.file("src/main.c");
    p.tree.link("to-src", "src");
    p.tree.link("to-main", "src/main.c");
    p.tree.link("out-link", "/etc/passwd");
    p.tree.link("dangling", "nowhere");
    p.tree.link("to-key", ".env");
    // A pipe is neither file nor folder. It has to be absent from both lists below, and opening
    // one for reading would block until a writer appears.
    ASSERT_EQ(::mkfifo(QFile::encodeName(p.tree.path("pipe")).constData(), 0600), 0);
    p.open();
    const FolderListing listing = runTask(p.sandbox->listFolder(""));
    // Folders come before files, and each group is sorted without regard to case: alpha, src,
    // to-src, Zeta, then A.c, b.c, build. A link takes its place by what it points to, so to-src
    // stands among the folders.
    EXPECT_EQ(listing.entries, (QList<FolderEntry>{{"alpha", "alpha", true, false},
                                                   {"src", "src", true, false},
                                                   {"to-src", "to-src", true, true},
                                                   {"Zeta", "Zeta", true, false},
                                                   {"A.c", "A.c", false, false},
                                                   {"b.c", "b.c", false, false},
                                                   {"build", "build", false, false},
                                                   {"to-main", "to-main", false, true}}));
    // A link is also judged by its target, so to-key is skipped as a secret because it leads to
    // .env.
    EXPECT_EQ(listing.skipped, (QList<SkippedPath>{{".env", "secret"},
                                                   {"dangling", "broken_link"},
                                                   {"dist", "denied"},
                                                   {"logo.png", "binary"},
                                                   {"node_modules", "denied"},
                                                   {"out-link", "outside_root"},
                                                   {"to-key", "secret"}}));
    // The binary reason for logo.png comes without reading it; its content here is plain text.
    EXPECT_TRUE(p.disk->pathsOf("readBytes").isEmpty());
    EXPECT_FALSE(p.disk->calls.join(u'\n').contains("/pipe"));

    // Reached through a link, the real folder still marks the credentials file.
    p.tree.file(".docker/config.json", "{}");
    p.tree.file(".docker/other.json", "{}");
    p.tree.link("dock", ".docker");
    const FolderListing docker = runTask(p.sandbox->listFolder("dock"));
    // Entries keep the link's name dock in their paths. Only config.json is held back, so the
    // folder as a whole is not denied.
    EXPECT_EQ(docker.entries, (QList<FolderEntry>{{"other.json", "dock/other.json", false, false}}));
    EXPECT_EQ(docker.skipped, (QList<SkippedPath>{{"dock/config.json", "secret"}}));

    const FolderListing sub = runTask(p.sandbox->listFolder("src"));
    EXPECT_EQ(sub.entries, (QList<FolderEntry>{{"main.c", "src/main.c", false, false}}));
    try {
        runTask(p.sandbox->listFolder("b.c"));
        ADD_FAILURE();
    } catch (const SandboxViolation& v) {
        EXPECT_EQ(v.kind(), SandboxRefusal::wrongKind);
        EXPECT_EQ(v.message(), "\"b.c\" is a file, not a folder.");
        EXPECT_EQ(v.hint(), "Use code_read_file for a file.");
    }
}

// The other tests reach the disk through a recording wrapper, which answers a listing with the
// port's separate steps; the disk itself resolves, checks and lists in one hop and must agree.
TEST(ProjectSandbox, TheDisksOneHopListingRefusesAndWalksAlike) {
    Opened p;
    p.tree.file("src/main.c");
    p.tree.file("src/.env", "KEY=1\n");
    p.tree.file("src/deep/x.c");
    p.tree.file("out/gen.c");
    p.tree.file("b.c");
    p.tree.folder("empty");
    p.tree.link("to-src", "src");
    p.tree.link("to-out", "out");
    p.tree.link("escape-dir", "..");
    p.tree.link("escape-tmp", "/tmp");
    p.tree.link("dangling", "nowhere");
    // Seen from src, one step up is the root and two steps up is its parent, so this link leaves
    // the project from inside a subfolder.
    p.tree.link("src/up", "../..");
    ASSERT_EQ(::mkfifo(QFile::encodeName(p.tree.path("src/pipe")).constData(), 0600), 0);
    p.open();
    auto direct = runTask(ProjectSandbox::open(p.tree.root(), std::make_shared<LocalFileSystem>()));

    // A listing as "entries | skipped", or a refusal as "kind: message".
    const auto outcome = [](const std::shared_ptr<ProjectSandbox>& sandbox, const QString& path) -> QString {
        try {
            const FolderListing listing = runTask(sandbox->listFolder(path));
            QStringList entries;
            // A slash marks a folder and an at sign a link, so a linked folder reads as to-src/@.
            for (const FolderEntry& e : listing.entries)
                entries << e.relativePath + (e.isFolder ? "/" : "") + (e.isLink ? "@" : "");
            QStringList skipped;
            for (const SkippedPath& s : listing.skipped) skipped << s.path + "=" + s.reason;
            return entries.join(u' ') + " | " + skipped.join(u' ');
        } catch (const SandboxViolation& v) {
            return v.text() + " / " + v.hint().value_or(QString());
        }
    };
    struct Case {
        const char* path;
        QString expected;
    };
    const Case cases[] = {
        {"", "empty/ src/ to-src/@ b.c | dangling=broken_link escape-dir=outside_root escape-tmp=outside_root "
             "out=denied to-out=denied"},
        {"to-src", "to-src/deep/ to-src/main.c | to-src/.env=secret to-src/up=outside_root"},
        {"src/deep", "src/deep/x.c | "},
        {"empty", " | "},
        {"to-out", "SandboxViolation(deniedPath): \"to-out\" is generated or tooling content and is not part of the "
                   "analysis. / Look at the project's own source folders instead."},
        {"escape-dir", "SandboxViolation(outsideRoot): The path \"escape-dir\" points outside the project folder. / " + kRelativeHint},
        {"src/up", "SandboxViolation(outsideRoot): The path \"src/up\" points outside the project folder. / " + kRelativeHint},
        {"dangling", "SandboxViolation(missing): There is no \"dangling\" in the project folder. / List the parent "
                     "folder with code_list_directory first."},
        {"src/pipe", "SandboxViolation(missing): There is no \"src/pipe\" in the project folder. / List the parent "
                     "folder with code_list_directory first."},
        {"b.c", "SandboxViolation(wrongKind): \"b.c\" is a file, not a folder. / Use code_read_file for a file."},
    };
    // Both sandboxes must give the same text for each path. Only four of the ten cases end in a
    // listing, and to-src is listed under its real folder src, which explains the four recorded
    // calls below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(outcome(direct, c.path), c.expected);
        EXPECT_EQ(outcome(p.sandbox, c.path), c.expected);
    }
    // A refused place is never listed, not even to be thrown away.
    EXPECT_EQ(p.disk->pathsOf("list"),
              (QStringList{p.tree.root(), p.tree.path("src"), p.tree.path("src/deep"), p.tree.path("empty")}));
    // Within a folder the walk gives the skipped paths first, then the files, and then enters the
    // subfolders. So b.c comes before everything under src, and the linked folder to-src is
    // neither entered nor reported.
    const QList<WalkItem> walked = {{"dangling", "broken_link"}, {"escape-dir", "outside_root"},
                                    {"escape-tmp", "outside_root"}, {"out", "denied"},
                                    {"to-out", "denied"}, {"b.c", std::nullopt},
                                    {"src/.env", "secret"}, {"src/up", "outside_root"},
                                    {"src/main.c", std::nullopt}, {"src/deep/x.c", std::nullopt}};
    EXPECT_EQ(p.walkAll(), walked);
    // walkAll reads p.sandbox, so the swap repeats the same walk on the sandbox without the
    // recorder.
    std::swap(p.sandbox, direct);
    EXPECT_EQ(p.walkAll(), walked);
}

TEST(ProjectSandbox, ReadsTextForCountingWithinItsLimits) {
    Opened p;
    // Index 8191 is the last of the first 8192 bytes and makes the file binary; a zero one place
    // later is no longer looked at.
    QByteArray zeroAt8191(9'000, 'a');
    zeroAt8191[8'191] = '\0';
    QByteArray zeroAt8192(9'000, 'a');
    zeroAt8192[8'192] = '\0';
    // The limit of 131072 bytes, 128 x 1024, is inclusive: this file is read and the one with a
    // byte more is too_large.
    p.tree.file("exact", QByteArray(131'072, 'a'));
    p.tree.file("over", QByteArray(131'073, 'a'));
    p.tree.file("zero8191", zeroAt8191);
    p.tree.file("zero8192", zeroAt8192);
    p.tree.file("latin", "caf\xe9\n");
    p.tree.file("id_rsa", "key");
    p.tree.file("node_modules/x.js");
    p.tree.link("escape", "/etc/passwd");
    p.tree.folder("folder");
    ASSERT_EQ(::mkfifo(QFile::encodeName(p.tree.path("pipe")).constData(), 0600), 0);
    p.open();
    struct Case {
        const char* path;
        std::optional<QString> reason;
    };
    // Refusals come back as a reason instead of an exception, even for ../x. A folder, a pipe and
    // a missing file share the reason unreadable.
    const Case cases[] = {
        {"exact", std::nullopt},           {"over", QStringLiteral("too_large")},
        {"zero8191", QStringLiteral("binary")}, {"zero8192", std::nullopt},
        {"latin", std::nullopt},           {"id_rsa", QStringLiteral("secret")},
        {"node_modules/x.js", QStringLiteral("denied")}, {"escape", QStringLiteral("outside_root")},
        {"folder", QStringLiteral("unreadable")}, {"none", QStringLiteral("unreadable")},
        {"pipe", QStringLiteral("unreadable")}, {"../x", QStringLiteral("outside_root")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const TextForSearch read = runTask(p.sandbox->readTextForSearch(c.path));
        EXPECT_EQ(read.reason, c.reason);
        // Exactly one of reason and text is set, so a caller can decide by either.
        EXPECT_NE(read.reason.has_value(), read.text.has_value());
    }
    // The byte 0xE9 followed by a line break is not valid UTF-8, so it is replaced by U+FFFD and
    // the file still counts as text.
    EXPECT_EQ(runTask(p.sandbox->readTextForSearch("latin")).text, QStringLiteral("caf\uFFFD\n"));
    // Sizes are asked first: files over the limit are never opened.
    EXPECT_FALSE(p.disk->pathsOf("readBytes").contains(p.tree.path("over")));
    // Reading the pipe would hang the test, so its kind has to be found out before any read.
    EXPECT_FALSE(p.disk->calls.join(u'\n').contains("readBytes " + p.tree.path("pipe")));
    // Reading for counting leaves the budget alone; it is charged through chargeRead.
    EXPECT_EQ(p.sandbox->bytesRead(), 0);
}

TEST(ProjectSandbox, WalksDepthFirstWithoutEnteringLinkedFolders) {
    Opened p;
    p.tree.file("z.c");
    p.tree.file("a/a1.c");
    p.tree.file("a/b/b1.c");
    p.tree.file("a/c/c1.c");
    p.tree.file("a/secret.env", "X=1");
    p.tree.file("d/d1.c");
    p.tree.file("node_modules/m.js");
    // The link leads from a back to the root, so a walk that entered it would come round to a/loop
    // again and again.
    p.tree.link("a/loop", "..");
    p.tree.link("a/up", "../d");
    p.tree.link("a/f", "../z.c");
    p.open();
    const QList<WalkItem> items = p.walkAll();
    // The linked file a/f appears although z.c was already given, whereas the linked folders loop
    // and up leave no trace. So d/d1.c appears once, under its own path.
    EXPECT_EQ(items, (QList<WalkItem>{{"node_modules", "denied"},
                                      {"z.c", std::nullopt},
                                      {"a/secret.env", "secret"},
                                      {"a/a1.c", std::nullopt},
                                      {"a/f", std::nullopt},
                                      {"a/b/b1.c", std::nullopt},
                                      {"a/c/c1.c", std::nullopt},
                                      {"d/d1.c", std::nullopt}}));
    // A walk that starts lower down still gives paths relative to the project folder, not to its
    // start.
    EXPECT_EQ(p.walkAll("a/b"), (QList<WalkItem>{{"a/b/b1.c", std::nullopt}}));
}

TEST(ProjectSandbox, AStoppedWalkListsNothingMore) {
    Opened p;
    p.tree.file("top.c");
    p.tree.file("a/a1.c");
    p.tree.file("b/b1.c");
    p.open();
    // Drops the calls made by open(), so that the recorded listings belong to the walk alone.
    p.disk->calls.clear();
    EXPECT_EQ(p.walkAll(QString(), 1), (QList<WalkItem>{{"top.c", std::nullopt}}));
    // The walk lists a folder only when its consumer asks for more. The first item came from the
    // root, so neither a nor b was listed.
    EXPECT_EQ(p.disk->pathsOf("list"), QStringList{p.tree.root()});
}

TEST(ProjectSandbox, AWalkThroughAFolderOfManyEntriesRunsOnAShallowStack) {
    auto memory = std::make_shared<test::MemoryFileSystem>();
    // If each item left a frame on the stack, this many files in one folder would exhaust it, and
    // the test would crash instead of failing a check.
    for (int i = 0; i < 100'000; ++i) memory->file(QStringLiteral("many/f%1.c").arg(i));
    const auto sandbox = runTask(ProjectSandbox::open("/p", memory));
    const qint64 files = runTask([&]() -> QCoro::Task<qint64> {
        qint64 count = 0;
        auto walk = sandbox->walk();
        // Counts only real files, so a skipped path would make the total fall short.
        for (auto it = co_await walk.begin(); it != walk.end(); co_await ++it) count += (*it).isFile() ? 1 : 0;
        co_return count;
    }());
    EXPECT_EQ(files, 100'000);
}

TEST(ProjectSandbox, AWalkFromARefusedStartEndsWithTheRefusal) {
    Opened p;
    p.open();
    // The refusal passes out of the walk and through runTask to the caller, instead of showing up
    // as a skipped item or an empty list.
    EXPECT_THROW(p.walkAll("node_modules"), SandboxViolation);
    EXPECT_THROW(p.walkAll("../x"), SandboxViolation);
}

TEST(ProjectSandbox, BudgetIsRaisedOnceForLargeProjectsAndChargesAllOrNothing) {
    Opened p;
    p.open();
    // The value 2000 still leaves the budget as it was and 2001 is the first to raise it, to four
    // times the size.
    p.sandbox->raiseBudgetForLargeProject(2'000);
    EXPECT_EQ(p.sandbox->readBudget(), 4'194'304);
    p.sandbox->raiseBudgetForLargeProject(2'001);
    EXPECT_EQ(p.sandbox->readBudget(), 16'777'216);

    ToolSession run;
    // The session may charge 10 bytes less than the sandbox allows, so that each of the two limits
    // can be the first to refuse.
    const ToolSession call = ToolSession::forCall(run, {}, 16'777'216 - 10, QStringLiteral("codebase"));
    // Leaves 20 bytes in the sandbox's budget and 10 in the session's.
    p.sandbox->chargeRead(call, 16'777'216 - 20);
    try {
        // 21 bytes exceed both limits, and the SandboxViolation shows that the sandbox's own
        // budget is checked before the session's.
        p.sandbox->chargeRead(call, 21);
        ADD_FAILURE();
    } catch (const SandboxViolation& v) {
        EXPECT_EQ(v.kind(), SandboxRefusal::budgetExhausted);
        EXPECT_EQ(v.message(), "This run has read all the project text it may.");
        EXPECT_EQ(v.hint(), "Answer with what you have already read.");
    }
    // A refused charge counts nothing, not even the part that would have fitted.
    EXPECT_EQ(p.sandbox->bytesRead(), 16'777'216 - 20);
    // The session's own meter refuses first here; the sandbox charges nothing either.
    EXPECT_THROW(p.sandbox->chargeRead(call, 15), ToolBudgetExceeded);
    EXPECT_EQ(p.sandbox->bytesRead(), 16'777'216 - 20);
    // Ten bytes use up the session's limit exactly and are accepted, which also shows that the two
    // refused charges left nothing behind in either count.
    p.sandbox->chargeRead(call, 10);
    EXPECT_EQ(p.sandbox->bytesRead(), 16'777'216 - 10);
    EXPECT_EQ(call.usage().value("codebase"), 16'777'216 - 10);
}

TEST(ProjectSandbox, ReachingTheBudgetExactlyIsAllowed) {
    Opened p;
    p.open();
    // Without a limit of its own the session cannot refuse, so the exception below can only come
    // from the sandbox.
    const ToolSession call = ToolSession::forCall(ToolSession(), {}, std::nullopt, QStringLiteral("codebase"));
    p.sandbox->chargeRead(call, 4'194'304);
    EXPECT_EQ(p.sandbox->bytesRead(), 4'194'304);
    // The total may equal the budget but not pass it: after 4194304 bytes a single one more is
    // refused.
    EXPECT_THROW(p.sandbox->chargeRead(call, 1), SandboxViolation);
}

TEST(ProjectSandbox, BinaryContentLooksAtTheFirst8192Bytes) {
    // Empty content counts as text.
    EXPECT_FALSE(isBinaryContent(QByteArray()));
    EXPECT_TRUE(isBinaryContent(QByteArray(1, '\0')));
    QByteArray late(10'000, 'a');
    late[8'192] = '\0';
    EXPECT_FALSE(isBinaryContent(late));
    // The zero at index 8192 is still there; the one now set at 8191 falls inside the checked
    // range and changes the answer.
    late[8'191] = '\0';
    EXPECT_TRUE(isBinaryContent(late));
}

}  // namespace
}  // namespace tarnwell
