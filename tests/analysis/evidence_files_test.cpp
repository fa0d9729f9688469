/*
 * Checks real files and links on disk against a project root, shortens paths to a character
 * budget, and opens evidence files through fake system calls. The disk tests build temporary trees
 * and ask for one state per path, while the shortening tests are a plain table of inputs and
 * results. The opening tests put an EvidenceSectionState on top of an Opener, whose fields decide
 * what the fakes answer and record what was opened or copied. Coroutines go through runTask, so
 * each assertion sees the finished result.
 */
#include "app/analysis/project/evidence_files.h"

#include "tests/analysis/project_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

TEST(CheckEvidenceFile, PresentMissingAndOutsideThroughLinks) {
    // A second tree gives escape.txt a target that really exists but lies beyond the root, so the
    // expected answer is outside and not missing.
    test::DiskTree outside;
    outside.file("secret.txt");
    test::DiskTree tree;
    tree.file("lib/a.dart");
    tree.link("lib/escape.txt", outside.path("secret.txt"));
    tree.link("lib/inner.md", "a.dart");
    // The link itself exists but its target does not, and that has to count as missing just like a
    // path with no entry at all.
    tree.link("lib/broken.md", "nothing-here");
    // "li" is a text prefix of "lib", so comparing the root and path as bare strings would wrongly
    // place lib/a.dart inside this folder.
    tree.folder("li");
    auto disk = std::make_shared<LocalFileSystem>();
    struct Case {
        QString root;
        QString path;
        EvidenceFileState state;
    };
    const Case cases[] = {
        {tree.root(), tree.path("lib/a.dart"), EvidenceFileState::present},
        {tree.root() + u'/', tree.path("lib/a.dart"), EvidenceFileState::present},
        {tree.root(), tree.path("lib/inner.md"), EvidenceFileState::present},
        {tree.root(), tree.path("lib/escape.txt"), EvidenceFileState::outside},
        {tree.root(), tree.path("lib/gone.dart"), EvidenceFileState::missing},
        {tree.root(), tree.path("lib/broken.md"), EvidenceFileState::missing},
        // A sibling folder whose name starts with the root's name is not inside it.
        {tree.path("lib"), tree.path("lib/../lib/a.dart"), EvidenceFileState::present},
        {tree.path("li"), tree.path("lib/a.dart"), EvidenceFileState::outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(runTask(checkEvidenceFile(disk, c.root, c.path)), c.state);
    }
}

TEST(ShortenPath, HomeMiddlePartsAndMiddleEllipsis) {
    struct Case {
        QString path;
        QString home;
        qsizetype budget;
        QString shortened;
    };
    // With budget 20, "/…/dddd/eeeee/f.txt" takes 19 characters, and keeping "ccc/" as well would
    // make 23, so whole parts are dropped from the front. When the last part alone is still too
    // long, the middle is cut: "/…/dddddddddd" has 13 characters, and for budget 12 it keeps 5 in
    // front and 6 at the end around the ellipsis. The home folder becomes "~" only at a part
    // boundary, which is why "/Users/anna" stays.
    const Case cases[] = {
        {"/a/bb/ccc/dddd/eeeee/f.txt", "", 20, "/…/dddd/eeeee/f.txt"},
        {"abcdefghij", "", 7, "abc…hij"},
        {"/Users/ann/x", "/Users/ann", 100, "~/x"},
        {"/Users/ann/x", "/Users/ann/", 100, "~/x"},
        {"/Users/ann", "/Users/ann", 100, "~"},
        {"/Users/anna/x", "/Users/ann", 100, "/Users/anna/x"},
        {"/ab/x", "/ab", 100, "/ab/x"},  // a home of three characters stays
        {"/abc/x", "/abc", 100, "~/x"},
        {"/a/bb/ccc/dddd", "", 2, "/…/dddd"},
        {"abcdefghij", "", 2, "abcdefghij"},
        {"a/bcdefghij", "", 5, "a/…ij"},
        {"C:\\Users\\ann\\projects\\shop\\main.dart", "", 24, "C:\\…\\shop\\main.dart"},
        {"/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddddddddd", "", 12, "/…/dd…dddddd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortenPath(c.path, c.home, c.budget), c.shortened) << c.path.toStdString() << " " << c.budget;
        // Budgets under 3 are exempt because no middle cut is made there: "/a/bb/ccc/dddd" with
        // budget 2 still gives the seven characters of "/…/dddd".
        if (c.budget >= 3 && c.shortened != c.path) {
            EXPECT_LE(shortenPath(c.path, c.home, c.budget).size(), c.budget);
        }
    }
}

// Stands in for the system around one section. The fakes capture this and read the fields when
// they are called, so a test can change them after construction or between two opens, but an
// Opener must not be moved. The section is declared last and so is destroyed before the fields its
// fakes use.
struct Opener {
    EvidenceFileState state = EvidenceFileState::present;
    // Empty means that the path resolves to itself, as for a file that is not a link.
    QString realPath;
    bool opens = true;
    bool fails = false;
    QList<QUrl> opened;
    QStringList copied;
    std::unique_ptr<EvidenceSectionState> section;

    Opener() {
        EvidenceOpenSeams seams;
        seams.check = [this](QString, QString) -> QCoro::Task<EvidenceFileState> { co_return state; };
        seams.realPath = [this](QString path) -> QCoro::Task<QString> {
            co_return realPath.isEmpty() ? path : realPath;
        };
        seams.openUrl = [this](QUrl url) -> QCoro::Task<bool> {
            // The throw comes before the URL is recorded, so a failing open leaves opened empty,
            // whereas an open that returns false still leaves its URL there.
            if (fails) throw FileSystemException(QStringLiteral("no opener"), url.toLocalFile());
            opened << url;
            co_return opens;
        };
        seams.copyToClipboard = [this](const QString& text) { copied << text; };
        section = std::make_unique<EvidenceSectionState>(std::move(seams));
    }
    void open(const EvidenceFile& file) { runTask(section->open("lib/notes.md", "/p", file)); }
};

const EvidenceFile kNotes{"/p/lib/notes.md", "/p/lib", false};

TEST(OpenEvidenceFile, AFileNamedHarmlesslyThatLinksToAScriptShowsItsFolder) {
    Opener opener;
    // The shown name ends in .md, yet the resolved target decides. What opens is the folder
    // holding the link, /p/lib/, and not the target's folder /p/tools/. The trailing slash is part
    // of the expected URL, since QUrl compares the two spellings as different.
    opener.realPath = QStringLiteral("/p/tools/run.sh");
    opener.open(kNotes);
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl::fromLocalFile("/p/lib/")});

    Opener desktop;
    desktop.realPath = QStringLiteral("/p/share/app.desktop");
    desktop.open(kNotes);
    EXPECT_EQ(desktop.opened, QList<QUrl>{QUrl::fromLocalFile("/p/lib/")});

    Opener plain;
    plain.realPath = QStringLiteral("/p/docs/notes.md");
    plain.open(kNotes);
    EXPECT_EQ(plain.opened, QList<QUrl>{QUrl::fromLocalFile("/p/lib/notes.md")});

    Opener risky;
    risky.open({"/p/tools/run.sh", "/p/tools", true});
    EXPECT_EQ(risky.opened, QList<QUrl>{QUrl::fromLocalFile("/p/tools/")});
}

TEST(OpenEvidenceFile, ProblemsPerOutcome) {
    struct Case {
        EvidenceFileState state;
        bool opens;
        bool fails;
        QString problem;
        bool copied;
    };
    // A false return and an exception give the user the same text and the same copied path.
    // Missing and outside stop earlier: nothing is opened and nothing is copied, even though opens
    // is true in those rows.
    const Case cases[] = {
        {EvidenceFileState::missing, true, false, "This file is no longer in the project folder.", false},
        {EvidenceFileState::outside, true, false, "This file leads outside the project folder, so it is not opened.",
         false},
        {EvidenceFileState::present, false, false, "Nothing on this system opened the file. Its path was copied instead.",
         true},
        {EvidenceFileState::present, true, true, "Nothing on this system opened the file. Its path was copied instead.",
         true},
        {EvidenceFileState::present, true, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem.toStdString());
        Opener opener;
        opener.state = c.state;
        opener.opens = c.opens;
        opener.fails = c.fails;
        test::LogCapture log;
        opener.open(kNotes);
        EXPECT_EQ(opener.section->problem("lib/notes.md"), c.problem);
        EXPECT_EQ(opener.copied, c.copied ? QStringList{"/p/lib/notes.md"} : QStringList{});
        if (c.state != EvidenceFileState::present) {
            EXPECT_TRUE(opener.opened.isEmpty());
        }
        const QStringList warnings = log.linesWith("[code-analysis] an evidence file could not be opened");
        EXPECT_EQ(warnings.size(), c.fails ? 1 : 0);
        // The exception thrown by the fake carries the full local path, so this catches a warning
        // that passes the file's name on to the log.
        for (const QString& line : warnings) EXPECT_FALSE(line.contains("notes.md")) << line.toStdString();
    }
}

TEST(OpenEvidenceFile, ASuccessClearsTheProblemAndAHiddenSectionKeepsIt) {
    Opener opener;
    opener.state = EvidenceFileState::missing;
    opener.open(kNotes);
    opener.state = EvidenceFileState::present;
    opener.open(kNotes);
    EXPECT_EQ(opener.section->problem("lib/notes.md"), QString());

    Opener hidden;
    // Once hidden, the section records no problem for a missing file, although the same state
    // gives a text while it is shown.
    hidden.section->hide();
    hidden.state = EvidenceFileState::missing;
    hidden.open(kNotes);
    EXPECT_EQ(hidden.section->problem("lib/notes.md"), QString());
    EXPECT_TRUE(hidden.opened.isEmpty());
}

}  // namespace
}  // namespace tarnwell
