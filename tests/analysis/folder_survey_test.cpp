// The counting walk and its summary, the preparation of a project and the folder survey.

#include "app/analysis/project/folder_survey.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// The default root is the folder under which the memory file system places its relative paths:
// "d1/f.txt" is found by listing /p/d1.
std::shared_ptr<ProjectSandbox> openSandbox(std::shared_ptr<ProjectFileSystem> fileSystem, const QString& root = "/p") {
    return runTask(ProjectSandbox::open(root, std::move(fileSystem)));
}

// Nothing advances the default clock, so the time limit plays no part unless a test passes a clock
// of its own and moves it.
ProjectSummary summarizeWith(std::shared_ptr<ProjectFileSystem> fileSystem, CancelToken cancel = {},
                             std::shared_ptr<const Clock> clock = std::make_shared<test::ManualClock>()) {
    return runTask(summarize(openSandbox(std::move(fileSystem)), cancel, clock));
}

// "\r\n" is one break, while "\n\r" is two, which is why it leaves an empty line between a and b.
// In "a\r\r\nb" the first "\r" stands alone and the rest is a pair, again two breaks. A break at
// the end closes the last line and opens no new one, so "a\n" is one line and the empty text has
// none.
TEST(TextLines, SplitAtEveryKindOfBreak) {
    struct Case {
        const char* text;
        QStringList lines;
    };
    const Case cases[] = {
        {"", {}},           {"a", {"a"}},          {"a\n", {"a"}},          {"a\r\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}}, {"\n\n", {"", ""}}, {"a\r\r\nb", {"a", "", "b"}}, {"a\n\rb", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        QStringList lines;
        for (QStringView line : splitTextLines(c.text)) lines << line.toString();
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

TEST(ProjectSummary, CountsFilesLinesLanguagesAndTheTopLevel) {
    auto fs = std::make_shared<test::MemoryFileSystem>();
    fs->file("a/b/c.txt", "1\n2\n3");
    fs->file("a/x.txt", "one\r\ntwo\r\n");
    fs->file("a/z.py", "p\rq\r");
    fs->file("main.py", "");
    fs->file("Makefile", "all:\n");
    fs->file("pkg/Cargo.toml", "[package]\n");
    fs->file("logo.png", "x");
    fs->file(".env", "K=1");
    fs->file("node_modules/x.js");
    // Padding to two digits makes name order equal to number order, d00 to d19; without it d10
    // would sort before d2 and the checks on the first and last child would not hold.
    for (int i = 0; i < 20; ++i) fs->file(QStringLiteral("wide/d%1/f.rs").arg(i, 2, 10, QChar(u'0')));
    const ProjectSummary summary = summarizeWith(fs);
    // Six of the named files plus the twenty in wide/ make 26. The image, the .env file and
    // node_modules are left out and show up only under skipped.
    EXPECT_EQ(summary.files, 26);
    // The terms follow the order in which the files were added: c.txt has 3 lines without a final
    // break, z.py has 2 split by lone "\r", the empty main.py has 0, and the files in wide/ have
    // one each from their default content.
    EXPECT_EQ(summary.lines, 3 + 2 + 2 + 0 + 1 + 1 + 20);
    EXPECT_EQ(summary.sourceFiles, 22);
    // More files come first. Text and Python both have 2 files, and Text leads with 5 lines (3 +
    // 2) against 2.
    EXPECT_EQ(summary.languages, (QList<LanguageCount>{{"Rust", 20, 20},
                                                       {"Text", 2, 5},
                                                       {"Python", 2, 2},
                                                       {"Other", 1, 1},
                                                       {"TOML", 1, 1}}));
    EXPECT_EQ(summary.manifests, (QStringList{"Makefile", "pkg/Cargo.toml"}));
    ASSERT_EQ(summary.topLevel.size(), 5);
    // The 3 includes c.txt deeper down in b/, but the children name only the direct entries,
    // folders before files.
    EXPECT_EQ(summary.topLevel[0], (TopLevelEntry{"a/", true, 3, {"b/", "x.txt", "z.py"}}));
    EXPECT_EQ(summary.topLevel[1], (TopLevelEntry{"pkg/", true, 1, {"Cargo.toml"}}));
    EXPECT_EQ(summary.topLevel[2].path, "wide/");
    EXPECT_EQ(summary.topLevel[2].files, 20);
    // The list of children stops at 15 while the file count beside it still covers all 20.
    EXPECT_EQ(summary.topLevel[2].children.size(), 15);
    EXPECT_EQ(summary.topLevel[2].children.first(), "d00/");
    EXPECT_EQ(summary.topLevel[2].children.last(), "d14/");
    // Files come after all folders, and their order is case-sensitive: "M" sorts before "m", so
    // Makefile precedes main.py.
    EXPECT_EQ(summary.topLevel[3], (TopLevelEntry{"Makefile", false, 0, {}}));
    EXPECT_EQ(summary.topLevel[4], (TopLevelEntry{"main.py", false, 0, {}}));
    // A denied folder counts once as a whole, because it is not entered.
    EXPECT_EQ(summary.skipped, (std::map<QString, qint64>{{"binary", 1}, {"denied", 1}, {"secret", 1}}));
    EXPECT_FALSE(summary.truncated);
    // The root folder is the empty string, and its one source file is main.py. Folder "a" has
    // z.py; the text files there do not count as source.
    EXPECT_EQ(summary.sourceFilesPerFolder.first(), (std::pair<QString, qint64>{"", 1}));
    EXPECT_TRUE(summary.sourceFilesPerFolder.contains(std::pair<QString, qint64>{"a", 1}));
}

// The limits apply only when the JSON is made: 20 languages become 15 and 45 manifests become 40,
// while the summary itself keeps them all. A folder has "files" even when it is 0, but "children"
// only when there are some, and a plain file has nothing but its path.
TEST(ProjectSummary, JsonFormKeepsItsKeyOrderAndLimits) {
    ProjectSummary summary;
    summary.files = 2;
    summary.lines = 5;
    summary.sourceFiles = 1;
    for (int i = 0; i < 20; ++i) summary.languages.append({QStringLiteral("L%1").arg(i), 1, 1});
    for (int i = 0; i < 45; ++i) summary.manifests << QStringLiteral("m%1").arg(i);
    summary.topLevel.append({"src/", true, 2, {"a.c"}});
    summary.topLevel.append({"empty/", true, 0, {}});
    summary.topLevel.append({"x.c", false, 0, {}});
    summary.skipped = {{"binary", 2}};
    const OrderedJson json = summary.toJson();
    QStringList keys;
    for (const auto& [key, value] : json.items()) keys << QString::fromStdString(key);
    EXPECT_EQ(keys, (QStringList{"files", "lines", "source_files", "languages", "manifest_files", "top_level", "skipped",
                                 "truncated"}));
    EXPECT_EQ(json["languages"].size(), 15u);
    EXPECT_EQ(json["manifest_files"].size(), 40u);
    EXPECT_EQ(json["top_level"].dump(),
              R"([{"path":"src/","files":2,"children":["a.c"]},{"path":"empty/","files":0},{"path":"x.c"}])");
    EXPECT_EQ(json["skipped"].dump(), R"({"binary":2})");
}

TEST(ProjectSummary, StopsAtTheCountedFileLimit) {
    auto fs = std::make_shared<test::MemoryFileSystem>();
    // Whole-number division puts 1,000 files in each of 25 folders, so the limit of 20,000 is
    // reached with folders still left to walk.
    for (int i = 0; i < 25'000; ++i) fs->file(QStringLiteral("d%1/f%2.txt").arg(i / 1000).arg(i));
    const ProjectSummary summary = summarizeWith(fs);
    EXPECT_EQ(summary.files, 20'000);
    EXPECT_TRUE(summary.truncated);
}

TEST(ProjectSummary, StopsAtTheTimeLimitAndOnCancel) {
    auto fs = std::make_shared<test::MemoryFileSystem>();
    for (int i = 0; i < 5; ++i) fs->file(QStringLiteral("d%1/f.txt").arg(i));
    auto recording = std::make_shared<test::RecordingFileSystem>(fs);
    auto clock = std::make_shared<test::ManualClock>();
    // The hook runs while the walk lists a folder, so the time runs out at a known point: the file
    // in d0 is already counted, d1 is listed but its file is not counted, and d2 is never listed.
    recording->onList = [&](const QString& folder) {
        if (folder == "/p/d1") clock->advance(std::chrono::seconds(60));
    };
    const ProjectSummary timed = summarizeWith(recording, {}, clock);
    EXPECT_TRUE(timed.truncated);
    EXPECT_EQ(timed.files, 1);
    EXPECT_EQ(recording->pathsOf("list"), (QStringList{"/p", "/p/d0", "/p/d1"}));

    CancelToken cancel;
    recording->calls.clear();
    // Replacing the hook also removes the one that moved the clock. The token is handed over by
    // value, so cancelling this one can stop the walk only because copies share their state. It
    // happens while d2 is listed, after the files in d0 and d1 were counted.
    recording->onList = [&](const QString& folder) {
        if (folder == "/p/d2") cancel.cancel();
    };
    const ProjectSummary cancelled = summarizeWith(recording, cancel);
    EXPECT_TRUE(cancelled.truncated);
    EXPECT_EQ(cancelled.files, 2);
}

TEST(ProjectSummary, ALargeProjectRaisesTheBudget) {
    for (const int sources : {2'000, 2'001}) {
        auto fs = std::make_shared<test::MemoryFileSystem>();
        for (int i = 0; i < sources; ++i) fs->file(QStringLiteral("src/f%1.c").arg(i));
        // The sandbox is kept here, instead of going through summarizeWith, because the walk
        // leaves its result on it: 2,000 source files keep the budget of 4 MiB, and one more
        // raises it to 16 MiB.
        const auto sandbox = openSandbox(fs);
        runTask(summarize(sandbox, {}, std::make_shared<test::ManualClock>()));
        EXPECT_EQ(sandbox->readBudget(), sources > 2'000 ? 16'777'216 : 4'194'304) << sources;
    }
}

// The state object carries the inputs in and the results out: sandbox and summary are filled when
// the project is ready, and the summary stays empty after a refusal. The pair 24,575 and 24,576
// marks the smallest reading size that is accepted.
TEST(ProjectPreparation, RefusesWithReasonsAndKeepsTheSandboxWhenReady) {
    struct Case {
        const char* name;
        bool readable;
        qint64 readBytes;
        bool cancelled;
        QString root;
        bool onlyImages;
        QString reason;
    };
    const Case cases[] = {
        {"unreadable platform", false, 100'000, false, "/p", false, "folder"},
        {"small window", true, 24'575, false, "/p", false, "window"},
        {"cancelled", true, 24'576, true, "/p", false, "cancelled"},
        {"missing folder", true, 24'576, false, "/elsewhere", false, "folder"},
        {"only images", true, 24'576, false, "/p", true, "empty"},
        {"ready", true, 24'576, false, "/p", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = std::make_shared<test::MemoryFileSystem>();
        // The image is there in each case but is never counted. Alone it leaves nothing to read,
        // which gives "empty"; next to src/a.c the summary still says 1 file.
        fs->file("a.png");
        if (!c.onlyImages) fs->file("src/a.c");
        auto state = std::make_shared<ProjectPreparationState>();
        state->rootPath = c.root;
        state->fileSystem = fs;
        state->folderReadable = c.readable;
        state->readBytes = c.readBytes;
        state->clock = std::make_shared<test::ManualClock>();
        CancelToken cancel;
        if (c.cancelled) cancel.cancel();
        test::LogCapture log;
        const ToolSetPreparation answer = runTask(prepareProject(state, cancel));
        if (c.reason.isEmpty()) {
            EXPECT_TRUE(std::holds_alternative<ProjectReady>(answer));
            ASSERT_TRUE(state->sandbox);
            ASSERT_TRUE(state->summary);
            EXPECT_EQ(state->summary->files, 1);
            EXPECT_EQ(log.linesWith("[analysis] project prepared").size(), 1);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ProjectRefused>(answer));
        EXPECT_EQ(std::get<ProjectRefused>(answer).reason, c.reason);
        EXPECT_FALSE(state->summary);
        // Being cancelled is not a fault of the project, so it has a log line of its own; the
        // other refusals share one.
        const QString line = c.reason == "cancelled" ? "[analysis] the first walk of the project was stopped"
                                                     : "[analysis] the project cannot be analysed";
        EXPECT_EQ(log.linesWith(line).size(), 1);
    }
}

TEST(FolderSurvey, FindsWorkspaceProjectsAndExamplesOfSkippedPaths) {
    test::DiskTree tree;
    tree.file("package.json", R"({"workspaces": ["apps/*"]})");
    tree.file("apps/web/package.json", "{}");
    tree.file("apps/web/src/main.ts", "x\n");
    tree.file("apps/api/package.json", "{}");
    tree.file("apps/api/index.js", "x\n");
    for (int i = 0; i < 14; ++i) tree.file(QStringLiteral("k%1/.env").arg(i, 2, 10, QChar(u'0')), "K=1");
    tree.file("apps/web/node_modules/x.js");
    tree.file("dist/out.js");
    // The recorder wraps the real disk, so the survey works on true files while the paths it opens
    // can be checked afterwards.
    auto disk = std::make_shared<test::RecordingFileSystem>(std::make_shared<LocalFileSystem>());
    const FolderScanOutcome outcome =
        runTask(surveyProjectFolder(tree.root(), {}, disk, std::make_shared<test::ManualClock>()));
    ASSERT_TRUE(std::holds_alternative<FolderScanned>(outcome));
    const FolderSurvey& survey = std::get<FolderScanned>(outcome).survey;
    EXPECT_EQ(survey.projects, (QList<WorkspaceProject>{{"apps/api", "package.json", 1}, {"apps/web", "package.json", 1}}));
    // The folder nearer the root comes first; by name, apps/web/node_modules would precede dist.
    EXPECT_EQ(survey.deniedExamples, (QStringList{"dist", "apps/web/node_modules"}));
    // There are 14 secret files, but the examples stop at 12.
    EXPECT_EQ(survey.secretExamples.size(), 12);
    EXPECT_EQ(survey.secretExamples.first(), "k00/.env");
    EXPECT_EQ(survey.policy.maxCountedFiles, 20'000);
    // The counting walk and the one root manifest; no secret or generated file is opened.
    for (const QString& read : disk->pathsOf("readBytes")) {
        EXPECT_FALSE(read.contains(".env")) << read.toStdString();
        EXPECT_FALSE(read.contains("node_modules")) << read.toStdString();
    }
}

TEST(FolderSurvey, FailsOrStopsWithoutASurvey) {
    test::DiskTree tree;
    tree.file("a.png", "x");
    tree.file("b.zip", "x");
    auto disk = std::make_shared<LocalFileSystem>();
    auto clock = std::make_shared<test::ManualClock>();
    // Turns the outcome into one word to compare. A survey that unexpectedly succeeds reads
    // "scanned" and fails the check. The returns must all be QString, since the lambda's return
    // type is deduced from them.
    const auto reasonOf = [](const FolderScanOutcome& outcome) {
        if (const auto* failed = std::get_if<FolderScanFailed>(&outcome)) return failed->reason;
        return std::holds_alternative<FolderScanCancelled>(outcome) ? QStringLiteral("cancelled") : QStringLiteral("scanned");
    };
    EXPECT_EQ(reasonOf(runTask(surveyProjectFolder(tree.root(), {}, disk, clock))), "empty");
    EXPECT_EQ(reasonOf(runTask(surveyProjectFolder(tree.path("none"), {}, disk, clock))), "folder");
    // A path that exists but is a file is refused in the same way as one that does not exist.
    EXPECT_EQ(reasonOf(runTask(surveyProjectFolder(tree.path("a.png"), {}, disk, clock))), "folder");
    EXPECT_EQ(reasonOf(runTask(surveyProjectFolder(tree.root(), {}, std::make_shared<ProjectFileSystem>(), clock))),
              "folder");
    CancelToken cancel;
    // The same folder gave "empty" above, so a cancelled token takes precedence. The text passed
    // here does not appear in the outcome.
    cancel.cancel(QStringLiteral("another folder was chosen"));
    EXPECT_EQ(reasonOf(runTask(surveyProjectFolder(tree.root(), cancel, disk, clock))), "cancelled");
}

// Only the text of the path is used; none of these folders has to exist. A ".." at the root is
// dropped, but in a relative path it is kept when nothing is left to remove: in a/../../b the
// first one cancels "a" and the second stays, giving ../b.
TEST(NormalizeFolderPath, IsLexical) {
    struct Case {
        const char* path;
        const char* normalized;
    };
    const Case cases[] = {
        {"/home/u/proj/", "/home/u/proj"}, {"/home//u/./proj", "/home/u/proj"}, {"/home/u/x/../proj", "/home/u/proj"},
        {"/..", "/"},                      {"/", "/"},                          {"a/../../b", "../b"},
        {"./a/", "a"},                     {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalizeFolderPath(c.path), c.normalized) << c.path;
}

}  // namespace
}  // namespace tarnwell
