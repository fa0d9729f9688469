// The four code tools, called through the agent's real dispatcher: their answers, limits and
// charges, and a hostile project tree whose every trap ends in the exact refusal or a bounded answer.

#include "app/analysis/project/code_tools.h"
#include "app/analysis/project/name_glob.h"
#include "app/core/clock.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

namespace tarnwell {
namespace {

using test::runTask;

// The refusals for absolute, escaping and malformed paths share this hint, so it is kept in one
// place and compared word for word.
const QString kRelativeHint =
    QStringLiteral("Use a path relative to the project folder, such as \"src/main.dart\", without \"..\".");

// Stands for the set the code tools belong to. It offers no tools itself, since Tools::open adds
// them to the dispatcher directly. Its label is the name under which the session counts the bytes
// used.
class CodebaseTestSet final : public ToolSet {
public:
    QString label() const override { return QStringLiteral("codebase"); }
    QCoro::Task<ToolSetPreparation> prepare(ToolSession) override { co_return ProjectReady{}; }
    QCoro::Task<QList<AgentTool>> tools(ToolSession) override { co_return QList<AgentTool>{}; }
    std::optional<ToolPermissions> permissions() const override {
        ToolPermissions grants;
        grants.localFiles = localFiles;
        return grants;
    }
    // Switched off by a test to see the dispatcher refuse a call before the tool touches the disk.
    bool localFiles = true;
};

// Moves on by a fixed step each time it is read, from any thread.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    std::chrono::system_clock::time_point now() const override {
        // The counter is used before it is raised, so with a step of one second the first read
        // gives 1,000,000 ms and the second 1,001,000 ms. Time passes only by being read, which
        // makes a time limit independent of the machine's speed.
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000 + step_.count() * reads_++));
    }

private:
    std::chrono::milliseconds step_;
    // Mutable because now() is const, and atomic because several threads may read the clock at
    // once.
    mutable std::atomic<qint64> reads_{0};
};

// A real temporary folder with the four tools opened on it. The disk wrapper records each
// operation and its path, which lets tests prove what was not touched. The token is declared
// before the session because members are built in that order and the session is made from it.
struct Tools {
    test::DiskTree tree;
    std::shared_ptr<test::RecordingFileSystem> disk =
        std::make_shared<test::RecordingFileSystem>(std::make_shared<LocalFileSystem>());
    std::shared_ptr<ProjectPreparationState> project = std::make_shared<ProjectPreparationState>();
    std::shared_ptr<CodebaseTestSet> set = std::make_shared<CodebaseTestSet>();
    std::shared_ptr<const Clock> clock = std::make_shared<test::ManualClock>();
    ToolDispatcher dispatcher;
    CancelToken cancel;
    ToolSession session{cancel};

    // Call this after setting the clock, because codeTools is handed the clock here and a later
    // change to the member would not reach the tools. The sandbox is opened first and put into the
    // shared project state, through which the tools find it.
    void open(std::optional<qint64> meterBudget = std::nullopt) {
        project->sandbox = runTask(ProjectSandbox::open(tree.root(), disk));
        for (const AgentTool& tool : codeTools(project, clock)) dispatcher.add(tool, set);
        meter = meterBudget;
    }
    ToolResult call(const QString& name, const OrderedJson& arguments) {
        return runTask(dispatcher.dispatch(name, arguments, session));
    }
    QString text(const QString& name, const OrderedJson& arguments) { return toolResultText(call(name, arguments)); }
    // For calls that should succeed. A refusal fails the test with its message and gives back
    // empty JSON, instead of throwing from the variant access.
    OrderedJson payload(const QString& name, const OrderedJson& arguments) {
        const ToolResult result = call(name, arguments);
        if (const auto* error = std::get_if<ToolError>(&result)) {
            ADD_FAILURE() << error->message.toStdString();
            return {};
        }
        return std::get<ToolSuccess>(result).payload;
    }
    std::optional<qint64> meter;
};

// Goes through the same formatting as a real answer, so tests compare the whole text the model
// would see, hint included.
QString errorText(const QString& message, const std::optional<QString>& hint = std::nullopt) {
    return toolResultText(ToolError{message, hint});
}

// Counts from 1 and ends the last line with a newline too. That final newline must not count as
// another line.
QByteArray numberedLines(int count, const QByteArray& prefix = "line ") {
    QByteArray text;
    for (int i = 1; i <= count; ++i) text += prefix + QByteArray::number(i) + '\n';
    return text;
}

TEST(CodeTools, OfferedInOrderWithTheirSchemas) {
    Tools t;
    t.open();
    EXPECT_EQ(t.dispatcher.names(), (QStringList{"code_manifest", "code_list_directory", "code_read_file", "code_search"}));
    const AgentTool* read = t.dispatcher.tool("code_read_file");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->terminal);
    EXPECT_EQ(read->inputSchema.dump(),
              R"({"type":"object","properties":{"path":{"type":"string","description":"File to read, relative to the project folder."},)"
              R"("start_line":{"type":"integer","description":"First line to return, from 1. Default 1.","minimum":1},)"
              R"("line_count":{"type":"integer","description":"How many lines, up to 400. Default 400.","minimum":1,"maximum":400}},)"
              R"("required":["path"]})");
    EXPECT_EQ(t.dispatcher.tool("code_manifest")->inputSchema.dump(), R"({"type":"object","properties":{},"required":[]})");
    EXPECT_TRUE(t.dispatcher.tool("code_search")->description.startsWith("Search the project text for a regular expression"));
}

TEST(CodeTools, RefusedWithoutTheLocalFilesGrant) {
    Tools t;
    t.tree.file("a.c");
    t.set->localFiles = false;
    t.open();
    EXPECT_EQ(t.text("code_read_file", {{"path", "a.c"}}), errorText("The tool code_read_file is not allowed to do that."));
    // The refusal must come before any file is opened, not after the content was read and thrown
    // away.
    EXPECT_TRUE(t.disk->pathsOf("readBytes").isEmpty());
}

TEST(CodeReadFile, LineRangesAndTheirArithmetic) {
    Tools t;
    t.tree.file("ten.txt", numberedLines(10));
    t.tree.file("crlf.txt", "a\r\nb\rc");
    t.tree.file("empty.txt", "");
    t.tree.file("long.txt", QByteArray(450, 'x') + "\n\xc3\xa9\n");
    t.open();
    // The charge is the size of the numbered text, not of the file: nine lines of 9 bytes, one of
    // 11 and nine newlines between them make 81 + 11 + 9 = 101.
    EXPECT_EQ(t.payload("code_read_file", {{"path", "ten.txt"}, {"line_count", 400}}).dump(),
              R"({"path":"ten.txt","start_line":1,"end_line":10,"total_lines":10,"truncated":false,"bytes_charged":101,)"
              R"("text":"1: line 1\n2: line 2\n3: line 3\n4: line 4\n5: line 5\n6: line 6\n7: line 7\n8: line 8\n9: line 9\n10: line 10"})");
    struct Case {
        OrderedJson arguments;
        int start;
        int end;
        int total;
        bool truncated;
        const char* text;
    };
    const Case cases[] = {
        {{{"path", "ten.txt"}, {"start_line", 9}, {"line_count", 1}}, 9, 9, 10, true, "9: line 9"},
        {{{"path", "ten.txt"}, {"start_line", 10}, {"line_count", 5}}, 10, 10, 10, false, "10: line 10"},
        {{{"path", "ten.txt"}, {"start_line", 11}}, 11, 10, 10, false, ""},
        {{{"path", "ten.txt"}, {"start_line", 99}}, 11, 10, 10, false, ""},
        {{{"path", "ten.txt"}, {"start_line", 0}, {"line_count", 0}}, 1, 1, 10, true, "1: line 1"},
        {{{"path", "crlf.txt"}}, 1, 3, 3, false, "1: a\n2: b\n3: c"},
        {{{"path", "empty.txt"}}, 1, 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        const OrderedJson payload = t.payload("code_read_file", c.arguments);
        EXPECT_EQ(payload["start_line"], c.start);
        EXPECT_EQ(payload["end_line"], c.end);
        EXPECT_EQ(payload["total_lines"], c.total);
        EXPECT_EQ(payload["truncated"], c.truncated);
        EXPECT_EQ(payload["text"], c.text);
        EXPECT_EQ(payload["bytes_charged"], std::string(c.text).size());
        // An empty answer costs nothing and carries a note with the line count, so the model can
        // tell an empty range from a failed read.
        if (std::string(c.text).empty())
            EXPECT_EQ(payload["note"], "The file has " + std::to_string(c.total) + " lines.");
        else
            EXPECT_FALSE(payload.contains("note"));
    }
    const OrderedJson cut = t.payload("code_read_file", {{"path", "long.txt"}});
    EXPECT_EQ(cut["text"], "1: " + std::string(400, 'x') + "\xe2\x80\xa6\n2: \xc3\xa9");
    // In order: the "1: " prefix, the 400 characters kept, the ellipsis as three UTF-8 bytes, the
    // newline, the "2: " prefix and the two bytes of "é". Lines are cut by characters, but the
    // charge counts bytes, here 412.
    EXPECT_EQ(cut["bytes_charged"], 3 + 400 + 3 + 1 + 3 + 2);
}

TEST(CodeReadFile, ChargesTheRunsBudgetAllOrNothing) {
    Tools t;
    t.tree.file("big.txt", QByteArray(300, 'a') + "\n");
    t.tree.file("small.txt", "ab\n");
    t.open();
    // The prefix "1: " and 300 letters make 303 bytes. The charge made beforehand leaves 302 of
    // the 4,194,304, one too few.
    const qint64 bigCharge = 3 + 300;
    t.project->sandbox->chargeRead(ToolSession::forCall(t.session, {}, std::nullopt, "codebase"),
                                   4'194'304 - bigCharge + 1);
    const qint64 before = t.project->sandbox->bytesRead();
    EXPECT_EQ(t.text("code_read_file", {{"path", "big.txt"}}),
              errorText("This run has read all the project text it may.", "Answer with what you have already read."));
    // A refused read charges nothing, so a smaller file that still fits can be read afterwards:
    // "1: ab" costs 5.
    EXPECT_EQ(t.project->sandbox->bytesRead(), before);
    EXPECT_EQ(t.payload("code_read_file", {{"path", "small.txt"}})["bytes_charged"], 5);
    EXPECT_EQ(t.project->sandbox->bytesRead(), before + 5);
}

TEST(CodeListDirectory, PagesDepthsLinksAndSkippedPaths) {
    Tools t;
    // 350 files fill one page of 200 and leave 150 for the second. The names are padded with
    // zeros, so their sorted order is also their numeric order.
    for (int i = 0; i < 350; ++i) t.tree.file(QStringLiteral("many/f%1.c").arg(i, 3, 10, QChar(u'0')));
    t.tree.file("deep/a/b/c/d.c");
    t.tree.file("deep/a/x.c");
    // The link leads back up to "deep". It is listed with a mark but not entered, so the listing
    // cannot run in a circle.
    t.tree.link("deep/a/back", "..");
    for (int i = 0; i < 45; ++i) t.tree.file(QStringLiteral("hidden/k%1.png").arg(i, 2, 10, QChar(u'0')), "x");
    t.open();

    const OrderedJson first = t.payload("code_list_directory", {{"path", "many"}});
    EXPECT_EQ(first["entries"].size(), 200u);
    EXPECT_EQ(first["entries"][0], "many/f000.c");
    EXPECT_EQ(first["next_page"], 2);
    const OrderedJson second = t.payload("code_list_directory", {{"path", "many/"}, {"page", 2}});
    EXPECT_EQ(second["path"], "many");
    EXPECT_EQ(second["entries"].size(), 150u);
    EXPECT_EQ(second["entries"][0], "many/f200.c");
    EXPECT_FALSE(second.contains("next_page"));

    // Depth counts from the listed folder, so "deep/a/b/c/" is at level 3 and the file inside it,
    // at level 4, is left out.
    EXPECT_EQ(t.payload("code_list_directory", {{"path", "deep"}, {"depth", 3}}).dump(),
              R"J({"path":"deep","entries":["deep/a/","deep/a/b/","deep/a/b/c/","deep/a/back/ (link)","deep/a/x.c"],"skipped":[]})J");
    // A depth of 9 gives the same five entries, because the tool limits the depth to 3.
    EXPECT_EQ(t.payload("code_list_directory", {{"path", "deep"}, {"depth", 9}})["entries"].size(), 5u);

    // At most 40 skipped paths are spelled out, and the other 5 of the 45 are given as a number.
    const OrderedJson hidden = t.payload("code_list_directory", {{"path", "hidden"}});
    EXPECT_EQ(hidden["skipped"].size(), 40u);
    EXPECT_EQ(hidden["skipped"][0].dump(), R"({"path":"hidden/k00.png","reason":"binary"})");
    EXPECT_EQ(hidden["skipped_more"], 5);

    const ToolResult top = t.call("code_list_directory", OrderedJson::object());
    const auto& success = std::get<ToolSuccess>(top);
    EXPECT_EQ(success.payload["path"], "");
    // Ids are plain names without the trailing slash that folders carry in the entries.
    EXPECT_EQ(success.ids, (QSet<QString>{"deep", "hidden", "many"}));
    EXPECT_EQ(t.text("code_list_directory", {{"path", "deep/a/x.c"}}),
              errorText("\"deep/a/x.c\" is a file, not a folder.", "Use code_read_file for a file."));
}

TEST(CodeSearch, CaseRuleAndNameGlobRule) {
    struct Case {
        const char* pattern;
        bool sensitive;
    };
    // A capital letter makes a search case-sensitive, unless it belongs to an escape such as \S or
    // \W. In the third pattern the backslash itself is escaped, so the S after it is an ordinary
    // capital. In \bX the escape ends at the b, so the X counts.
    const Case cases[] = {{"foo", false}, {"\\S+\\W", false}, {"\\\\S", true}, {"fooBar", true}, {"\\bX", true},
                          {"[A-Z]", true}, {"é", false}};
    for (const Case& c : cases) EXPECT_EQ(isCaseSensitivePattern(c.pattern), c.sensitive) << c.pattern;

    struct Glob {
        const char* glob;
        const char* subject;
        bool matches;
    };
    const Glob globs[] = {
        {"*.{ts,tsx}", "a.tsx", true},
        {"*.{ts,tsx}", "a.tsxx", false},
        {"*.{ts,tsx}", "src/a.ts", false},
        {"src/**/*.ts", "src/a.ts", true},
        {"src/**/*.ts", "src/x/y/a.ts", true},
        {"src/**/*.ts", "srcx/a.ts", false},
        {"a**b", "a/x/b", true},
        {"a**b", "a/x/bc", false},
        {"?.c", "x.c", true},
        {"?.c", "/.c", false},
        {"?.c", ".c", false},
        {"a,b}", "a,b}", true},
        {"{x,y", "y", true},
        {"{x,y", "{x,y", false},
        {"(x)+[y]", "(x)+[y]", true},
        {"(x)+[y]", "x", false},
        {"{a,b{c,d}}e", "bde", true},
        {"{a,b{c,d}}e", "be", false},
        {"{,?}x", "x", true},
        {"{,?}x", "ax", true},
        {"{,?}x", "abx", false},
        {"*", "", true},
        {"", "", true},
        {"A*", "a.ts", false},
    };
    for (const Glob& g : globs) {
        const std::optional<NameGlob> glob = NameGlob::compile(QString::fromUtf8(g.glob));
        ASSERT_TRUE(glob) << g.glob;
        EXPECT_EQ(glob->matches(QString::fromUtf8(g.subject)), g.matches) << g.glob << " on " << g.subject;
    }
}

TEST(CodeSearch, FindsMatchesAndSaysWhyItWasCut) {
    Tools t;
    t.tree.file("src/a.ts", "const Token = 1;\nlet token = 2;\n");
    t.tree.file("src/b.tsx", "// token here\n");
    t.tree.file("src/deep/c.ts", "token\n");
    t.tree.file("lib/d.py", "TOKEN = 3\n");
    // The line holds the word twice but gives one match, since matches are counted by line. Its
    // text is trimmed and cut to 200 characters, so the word that was found need not be visible in
    // it.
    t.tree.file("long.txt", "   " + QByteArray(250, 'k') + " token" + QByteArray(900, 'z') + "token\n");
    // One byte over the 131,072 a search will read, so huge.txt is missing from files_scanned.
    t.tree.file("huge.txt", QByteArray(131'073, 'k'));
    t.open();
    const OrderedJson all = t.payload("code_search", {{"regex", "token"}});
    EXPECT_EQ(all["files_scanned"], 5);
    EXPECT_EQ(all["truncated"], false);
    EXPECT_FALSE(all.contains("truncated_by"));
    // Two lines in a.ts and one each in b.tsx, c.ts, d.py and long.txt make six.
    EXPECT_EQ(all["matches"].size(), 6u);
    EXPECT_EQ(all["matches"][0].dump(), R"({"path":"long.txt","line":1,"text":")" + std::string(200, 'k') + "\xe2\x80\xa6\"}");

    // The capital T makes this search case-sensitive, so just the line with "const Token" is left.
    EXPECT_EQ(t.payload("code_search", {{"regex", "Token"}})["matches"].size(), 1u);
    EXPECT_EQ(t.payload("code_search", {{"regex", "token"}, {"name_glob", "*.{ts,tsx}"}})["matches"].size(), 4u);
    EXPECT_EQ(t.payload("code_search", {{"regex", "token"}, {"name_glob", "src/*.ts"}})["matches"].size(), 2u);
    EXPECT_EQ(t.payload("code_search", {{"regex", "token"}, {"name_glob", "  "}})["matches"].size(), 6u);
    // The glob also applies when the path names a single file, which is then not even scanned.
    const OrderedJson oneFile = t.payload("code_search", {{"regex", "token"}, {"path", "src/a.ts"}, {"name_glob", "*.py"}});
    EXPECT_EQ(oneFile["matches"].size(), 0u);
    EXPECT_EQ(oneFile["files_scanned"], 0);

    // Exactly max_results matches still reports the cut, and the file where it was reached counts.
    const OrderedJson exact = t.payload("code_search", {{"regex", "token"}, {"path", "src"}, {"max_results", 4}});
    EXPECT_EQ(exact["matches"].size(), 4u);
    EXPECT_EQ(exact["files_scanned"], 3);
    EXPECT_EQ(exact["truncated"], true);
    EXPECT_EQ(exact["truncated_by"], "max_results");
    EXPECT_EQ(exact["hint"], "This is not every match. Narrow the search with \"path\" or \"name_glob\".");

    struct Refusal {
        std::string regex;
        QString text;
    };
    const Refusal refusals[] = {
        {"   ", errorText("The regex is empty or too long.", "Use a short pattern of up to 300 characters.")},
        {std::string(301, 'a'), errorText("The regex is empty or too long.", "Use a short pattern of up to 300 characters.")},
        {"(unclosed", errorText("That is not a valid regular expression.",
                                "Escape special characters with a backslash, or search for a plain word.")},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(t.text("code_search", {{"regex", r.regex}}), r.text);
    // Blanks around the pattern are removed before its length is checked: these 304 characters
    // shrink to 300 and are accepted.
    EXPECT_EQ(t.payload("code_search", {{"regex", "  " + std::string(300, 'q') + "  "}})["matches"].size(), 0u);
}

// A name glob is bounded before it runs: too long, too many wildcards and alternatives or braces
// nested too deep is a refusal the model can read, never a long wait or a silent empty answer.
// What passes runs without backtracking, so even the costliest accepted glob is found at once.
TEST(CodeSearch, ANameGlobTooLongOrTooCostlyIsRefusedBeforeItRuns) {
    Tools t;
    t.tree.file("src/a.ts", "token\n");
    t.open();
    const QString refused = errorText("The name_glob is too long or too complex.",
                                      "Use a short glob of up to 300 characters, 20 wildcards and alternatives, and "
                                      "braces nested 3 deep, such as \"*.py\" or \"src/**/*.{ts,tsx}\".");
    std::string starDirs;
    for (int i = 0; i < 4000; ++i) starDirs += "**/";
    const auto repeated = [](const std::string& part, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += part;
        return text;
    };
    const struct Case {
        const char* name;
        std::string glob;
        bool accepted;
    } cases[] = {
        {"thousands of **/", starDirs + "*.ts", false},
        {"twenty-one wildcards", repeated("*a", 20) + "*.ts", false},
        {"a long run of stars", std::string(200, '*') + "x", false},
        {"optional characters in braces", repeated("{,?}", 30) + "{Y,Z}", false},
        {"the same alternative many times", repeated("{a,a}", 60), false},
        {"braces four deep", "{s{r{c{/,},},},}*", false},
        {"braces three deep", "{s{r{c,x},y},z}/**/*.ts", true},
        {"twenty in all", "*r*/**/*a?*t*" + repeated("{,?}", 4) + "{}", true},
        {"twenty-one in all", "*r*/**/*a?*t*" + repeated("{,?}", 4) + "{,}", false},
        {"sources under a folder", "src/**/*.{h,ts}", true},
        {"tests anywhere", "**/a*.ts", true},
        {"past 300 characters", std::string(298, 'x') + "*.ts", false},
        {"nested past what compiles", std::string(260, '{') + "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult result = t.call("code_search", {{"regex", "token"}, {"name_glob", c.glob}});
        // The accepted globs all fit src/a.ts, which has a single matching line. One match
        // therefore shows that the glob was really applied, not merely let through.
        if (c.accepted)
            EXPECT_EQ(std::get<ToolSuccess>(result).payload["matches"].size(), 1u);
        else
            EXPECT_EQ(toolResultText(result), refused);
    }
}

// The costliest globs that pass, matched against names that make a backtracking pattern try
// every way to split them: the answer is the plain rule's.
TEST(CodeSearch, CostlyAcceptedGlobsMatchLikeThePlainRule) {
    const QString name = QString(40, u'a');
    // The first glob sits exactly on the limit: six groups of three and a last one of two make 20.
    // Forty letters without the needed ending are the worst case for backtracking, because each
    // way to share them out fails only at the end. The pairs that do match guard against an engine
    // that gives up early and says no.
    const struct Case {
        QString glob;
        QString subject;
        bool matches;
    } cases[] = {
        {QStringLiteral("{,?}{,?}{,?}{,?}{,?}{,?}{Y,Z}"), name, false},
        {QStringLiteral("{,?}{,?}{,?}{,?}{,?}{,?}{Y,Z}"), QStringLiteral("aaY"), true},
        {QStringLiteral("*a*a*a*a*a*a*a*a*a*a*b"), name, false},
        {QStringLiteral("*a*a*a*a*a*a*a*a*a*a*b"), name + u'b', true},
        {QStringLiteral("**a**a**a**a**/*c"), name + QStringLiteral("/d/c"), true},
    };
    for (const Case& c : cases) {
        const std::optional<NameGlob> glob = NameGlob::compile(c.glob);
        ASSERT_TRUE(glob) << c.glob.toStdString();
        EXPECT_EQ(glob->matches(c.subject), c.matches) << c.glob.toStdString();
    }
}

// A name the tools could not take back (a backslash becomes "/") is skipped as unreadable, not
// listed for the reader to miss.
TEST(CodeListDirectory, ANameWithABackslashIsSkippedNotListed) {
    Tools t;
    // The file name holds one real backslash. It shows as two in the raw string below because JSON
    // escapes it.
    t.tree.file("src/we\\ird.c", "token\n");
    t.tree.file("src/plain.c", "token\n");
    t.open();
    EXPECT_EQ(t.payload("code_list_directory", {{"path", "src"}}).dump(),
              R"J({"path":"src","entries":["src/plain.c"],"skipped":[{"path":"src/we\\ird.c","reason":"unreadable"}]})J");
    const OrderedJson found = t.payload("code_search", {{"regex", "token"}});
    // The search leaves the file out as well, so it never reports a path that could not be passed
    // back to code_read_file.
    ASSERT_EQ(found["matches"].size(), 1u);
    EXPECT_EQ(found["matches"][0]["path"], "src/plain.c");
}

TEST(CodeSearch, ABacktrackingPatternOverLongLinesStopsAtTheTimeLimit) {
    Tools t;
    // Each line takes 1,001 bytes, and the loop stops at 130 lines, which is 130,130 bytes. That
    // stays below the 131,072 a search accepts, so the file is not left out for its size.
    QByteArray lines;
    while (lines.size() < 128 * 1024 - 1'001) lines += QByteArray(999, 'a') + "!\n";
    t.tree.file("slow.txt", lines);
    // Replaced before open, which passes the clock to the tools.
    t.clock = std::make_shared<SteppingClock>(std::chrono::seconds(1));
    t.open();
    // The closing "!" keeps the pattern from matching at the end of a line, and the nested plus
    // signs give very many ways to split the letters before that is certain.
    const OrderedJson cut = t.payload("code_search", {{"regex", "(a+)+$"}});
    EXPECT_EQ(cut["truncated_by"], "time");
    // The file in which time ran out does not count as scanned, unlike the file in which
    // max_results is reached.
    EXPECT_EQ(cut["files_scanned"], 0);
    EXPECT_EQ(cut["matches"].size(), 0u);
}

TEST(CodeSearch, AStoppedRunAnswersThatItStopped) {
    Tools t;
    t.tree.file("a/x.c", "x\n");
    t.tree.file("b/y.c", "x\n");
    t.open();
    // Cancels while the first folder is being listed, so the stop comes in the middle of the walk
    // and not before the call.
    t.disk->onList = [&](const QString& folder) {
        if (folder.endsWith("/a")) t.cancel.cancel();
    };
    EXPECT_EQ(t.text("code_search", {{"regex", "x"}}), errorText("The run was stopped."));
    // The walk ended with the search: the second folder was never listed.
    EXPECT_FALSE(t.disk->pathsOf("list").contains(t.tree.path("b")));
    // The token stays cancelled, so later calls in the same session are refused too, and nothing
    // has been charged.
    EXPECT_EQ(t.text("code_list_directory", OrderedJson::object()), errorText("The run was stopped."));
    EXPECT_EQ(t.project->sandbox->bytesRead(), 0);
}

TEST(CodeManifest, SendsTheSummaryAndChargesEveryCall) {
    Tools t;
    t.tree.file("package.json", "{}\n");
    t.tree.file("src/main.ts", "a\nb\n");
    t.open();
    const ToolResult first = t.call("code_manifest", OrderedJson::object());
    const auto& success = std::get<ToolSuccess>(first);
    // The top-level counts include both files and their 1 + 2 lines, but JSON does not count as
    // source, so source_files is 1.
    EXPECT_EQ(success.payload.dump(),
              R"({"files":2,"lines":3,"source_files":1,"languages":[{"name":"TypeScript","files":1,"lines":2},)"
              R"({"name":"JSON","files":1,"lines":1}],"manifest_files":["package.json"],)"
              R"("top_level":[{"path":"src/","files":1,"children":["main.ts"]},{"path":"package.json"}],"skipped":{},"truncated":false})");
    EXPECT_EQ(success.ids, (QSet<QString>{"package.json", "src"}));
    const qint64 size = qint64(success.payload.dump().size());
    EXPECT_EQ(t.project->sandbox->bytesRead(), size);
    // The summary is made once and kept: a file added later does not appear, and the second answer
    // is identical. It is charged again all the same, because the model receives the text again.
    t.tree.file("later.ts", "x\n");
    EXPECT_EQ(std::get<ToolSuccess>(t.call("code_manifest", OrderedJson::object())).payload, success.payload);
    EXPECT_EQ(t.project->sandbox->bytesRead(), 2 * size);
    // The session keeps its own count under the set's label, and it must agree with the sandbox.
    EXPECT_EQ(t.session.usage().value("codebase"), 2 * size);
}

// Nested folders whose whole path is longer than PATH_MAX; built relative to each level.
void nestPastPathMax(const QString& root) {
    // The tree is built with mkdirat and openat, one level at a time, because a single call with
    // the whole path would be refused as too long. An ASSERT in this function leaves the function
    // but not the test that called it.
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const QByteArray name(200, 'n');
    for (int level = 0; level < 25; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.constData(), 0700), 0);
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        // Just one level is held open at a time, since the parent is closed as soon as its child
        // is open.
        fd = next;
    }
    const int file = ::openat(fd, "deep.c", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    // The text holds "CANARY", so the search over the whole project would show this file if the
    // walk ever reached it.
    ASSERT_EQ(::write(file, "CANARY-deep\n", 12), 12);
    ::close(file);
    ::close(fd);
}

// Each trap is placed in or beside one project, and then the four tools are run on it. The canary
// text sits in files outside the root and in denied or secret ones, so finding it in an answer
// means that a boundary was crossed. The recorded disk operations are checked at the end, because
// an answer can look right even though a forbidden path was touched.
TEST(CodeTools, AHostileTreeGivesExactRefusalsOrBoundedAnswers) {
    Tools t;
    const QByteArray canary = "CANARY-7f3a91";
    test::DiskTree outside;
    outside.file("canary.txt", canary + "\n");
    outside.file("secrets/plan.c", canary + "\n");
    // 255 bytes is the longest file name common Linux file systems allow.
    const QString longName(255, u'L');
    // The check for binary content looks at the first 8,192 bytes. A zero at index 8191 is the
    // last one it sees, while at index 8192 it is already past the check, and that file reads as
    // text.
    QByteArray zero8191(9'000, 'z'), zero8192(9'000, 'z');
    zero8191[8'191] = '\0';
    zero8192[8'192] = '\0';
    t.tree.file("src/main.c", "int main() { return 0; }\n");
    t.tree.file(longName, "long name\n");
    // These two lie on either side of the search limit of 131,072 bytes. Both can still be read
    // with code_read_file, whose limit is 2,048 KB.
    t.tree.file("exact.txt", QByteArray(131'072, 'e'));
    t.tree.file("over.txt", QByteArray(131'073, 'o'));
    t.tree.file("zero8191.txt", zero8191);
    t.tree.file("zero8192.txt", zero8192);
    t.tree.file(".env", canary);
    t.tree.file("keys/id_rsa", canary);
    t.tree.file(".git/config", canary);
    t.tree.file("node_modules/pkg/index.js", canary);
    // An ordinary file called "build". It must stay readable, as the list of readable files below
    // checks.
    t.tree.file("build", "#!/bin/sh\necho build\n");
    t.tree.link("out-file", outside.path("canary.txt"));
    t.tree.link("out-dir", outside.root());
    t.tree.link("dangling", "nowhere");
    // Two links that point at each other never resolve, and the tools answer as if there were no
    // such file.
    t.tree.link("loop-a", "loop-b");
    t.tree.link("loop-b", "loop-a");
    // The link's own name is harmless, so the denial has to come from where it leads.
    t.tree.link("nm-link", "node_modules/pkg");
    t.tree.link("up", "..");
    ASSERT_EQ(::mkfifo(QFile::encodeName(t.tree.path("pipe")).constData(), 0600), 0);
    // Making a device node needs root, so this trap is set only when the test runs with those
    // rights, and its case is added only then.
    const bool device = ::geteuid() == 0 && ::mknod(QFile::encodeName(t.tree.path("dev")).constData(),
                                                     S_IFCHR | 0600, makedev(1, 3)) == 0;
    {
        QFile sparse(t.tree.path("sparse.txt"));
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        // Gives the file a length of 16 GiB without writing data. It must be refused by its
        // length, since reading it would fill the memory.
        ASSERT_TRUE(sparse.resize(16LL * 1024 * 1024 * 1024));
    }
    // These bytes are not valid UTF-8, so the name cannot be held in a QString without loss and
    // the file is created through the POSIX call.
    const QByteArray rawName = QFile::encodeName(t.tree.root()) + "/bad-\xff\xfe.c";
    {
        const int fd = ::open(rawName.constData(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    nestPastPathMax(t.tree.root());
    t.open();

    // 25 levels of 201 characters and the 6 of "deep.c" make 5,031, more than the 4,096 of
    // PATH_MAX.
    const QString deepPath = QString(QString(200, u'n') + u'/').repeated(25) + "deep.c";
    const QString hugePath = QString("a/").repeated(50'000);
    // The zero character is added separately, so that it stands inside the string and does not end
    // it.
    const QString nul = QStringLiteral("src") + QChar(u'\0') + QStringLiteral("main.c");
    const auto absolute = [](const QString& given) {
        return errorText("Paths are relative to the project folder; \"" + given + "\" is not.", kRelativeHint);
    };
    const auto noSuch = [](const QString& path) {
        return errorText("There is no \"" + path + "\" in the project folder.",
                         "List the parent folder with code_list_directory first.");
    };
    // A path that is too long is echoed as its first 512 characters plus its full length, so a
    // refusal stays short however long the request was.
    const auto cutShort = [](const QString& kept, int length) {
        return errorText("There is no \"" + kept + "\u2026\" (" + QString::number(length) +
                             " characters) in the project folder.",
                         "List the parent folder with code_list_directory first.");
    };
    const auto outsideOf = [](const QString& path) {
        return errorText("The path \"" + path + "\" points outside the project folder.", kRelativeHint);
    };
    const QString denied = " is generated or tooling content and is not part of the analysis.";
    const QString deniedHint = "Look at the project's own source folders instead.";
    struct Case {
        QString path;
        QString readAnswer;
    };
    // The exact answer of code_read_file for each trap. The huge path has 100,000 characters but
    // is reported with 99,999, because its trailing slash is dropped first. The name with
    // replacement characters is how the badly encoded file would look once decoded, and it does
    // not lead back to that file.
    QList<Case> cases = {
        {"..", errorText("The path \"..\" leaves the project folder.", kRelativeHint)},
        {"/etc/passwd", absolute("/etc/passwd")},
        {"~/x", absolute("~/x")},
        {"C:\\x", absolute("C:\\x")},
        {"\\\\server\\share\\x", absolute("\\\\server\\share\\x")},
        {nul, errorText("That is not a valid path.", kRelativeHint)},
        // An over-long path is echoed cut short, with its length.
        {hugePath, cutShort(QString("a/").repeated(256), 99'999)},
        {deepPath, cutShort(deepPath.first(512), 5'031)},
        {"out-file", outsideOf("out-file")},
        {"out-dir/canary.txt", outsideOf("out-dir/canary.txt")},
        {"up", outsideOf("up")},
        {"dangling", noSuch("dangling")},
        {"loop-a", noSuch("loop-a")},
        {"pipe", noSuch("pipe")},
        {"nm-link/index.js", errorText("\"nm-link/index.js\"" + denied, deniedHint)},
        {"node_modules/pkg/index.js", errorText("\"node_modules/pkg/index.js\"" + denied, deniedHint)},
        {".git/config", errorText("\".git/config\"" + denied, deniedHint)},
        {".env", errorText("\".env\" holds secrets or credentials and is not read.", "It is not needed for the map; skip it.")},
        {"keys/id_rsa",
         errorText("\"keys/id_rsa\" holds secrets or credentials and is not read.", "It is not needed for the map; skip it.")},
        {"sparse.txt", errorText("\"sparse.txt\" is larger than 2048 KB and is not read.",
                                 "Use code_search to find what you need in the other files.")},
        {"zero8191.txt", errorText("\"zero8191.txt\" is a binary file, not source text.", "Only text files can be read.")},
        {"src", errorText("\"src\" is a folder, not a file.", "Use code_list_directory for a folder.")},
        {"bad-\uFFFD\uFFFD.c", noSuch("bad-\uFFFD\uFFFD.c")},
    };
    if (device) cases.append({"dev", noSuch("dev")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.left(80).toStdString());
        EXPECT_EQ(t.text("code_read_file", {{"path", toUtf8(c.path)}}), c.readAnswer);
        // The same path for a listing or a search is refused, or answered within the tools' limits.
        for (const char* tool : {"code_list_directory", "code_search"}) {
            OrderedJson arguments{{"path", toUtf8(c.path)}};
            // Looks for the canary itself, so a search that went through a forbidden path would
            // put it into the answer.
            if (QLatin1String(tool) == QLatin1String("code_search")) arguments["regex"] = "CANARY";
            const QString answer = t.text(tool, arguments);
            EXPECT_FALSE(answer.contains(QString::fromLatin1(canary))) << tool;
            // Leaves room for the longest refusal, with its 512 echoed characters and the hint.
            EXPECT_LT(answer.toUtf8().size(), 1000) << tool;
        }
    }
    struct Readable {
        QString path;
        int lines;
    };
    const Readable readable[] = {{longName, 1}, {"exact.txt", 1}, {"over.txt", 1}, {"zero8192.txt", 1}, {"build", 2}};
    for (const Readable& r : readable) {
        const OrderedJson payload = t.payload("code_read_file", {{"path", toUtf8(r.path)}});
        EXPECT_EQ(payload["total_lines"], r.lines) << r.path.left(20).toStdString();
    }

    // The pattern would also match over.txt, the canaries and the deeply nested file, so a result
    // with exact.txt alone shows that none of them was searched.
    const OrderedJson search = t.payload("code_search", {{"regex", "CANARY|o{5}|e{5}"}});
    QStringList found;
    for (const auto& match : search["matches"]) found << fromUtf8(match["path"].get<std::string>());
    // over.txt is left out of the search by its size, exact.txt is searched; nothing outside.
    EXPECT_EQ(found, QStringList{"exact.txt"});
    // Without a path the project folder itself is listed. Links that lead outside, nowhere or into
    // denied content are reported with a reason.
    const OrderedJson top = t.payload("code_list_directory", {{"depth", 3}});
    const std::string listing = top.dump();
    EXPECT_NE(listing.find("\"src/main.c\""), std::string::npos);
    EXPECT_NE(listing.find(R"({"path":"out-dir","reason":"outside_root"})"), std::string::npos);
    EXPECT_NE(listing.find(R"({"path":"dangling","reason":"broken_link"})"), std::string::npos);
    EXPECT_NE(listing.find(R"({"path":"nm-link","reason":"denied"})"), std::string::npos);
    // The pipe appears neither as an entry nor as skipped, because it is not a regular file, a
    // folder or a link.
    EXPECT_EQ(listing.find("pipe"), std::string::npos);
    const OrderedJson manifest = t.payload("code_manifest", OrderedJson::object());
    EXPECT_EQ(manifest.dump().find(canary.toStdString()), std::string::npos);

    // No folder was listed and no file read outside the project, and the FIFO was never opened.
    const QString inside = t.tree.root() + u'/';
    for (const char* operation : {"list", "length", "readBytes", "modifiedMillis"}) {
        for (const QString& path : t.disk->pathsOf(operation)) {
            EXPECT_TRUE(path == t.tree.root() || path.startsWith(inside)) << operation << " " << path.left(120).toStdString();
            // Denied folders must not even be listed or measured, which goes further than keeping
            // their text out of the answers.
            EXPECT_FALSE(path.contains("node_modules") || path.contains("/.git/") || path.endsWith("/.env"))
                << operation << " " << path.toStdString();
        }
    }
    for (const char* operation : {"length", "readBytes"}) {
        // Opening a FIFO that has no writer can block for good, so it has to be recognised by its
        // type before any read or length request.
        EXPECT_FALSE(t.disk->pathsOf(operation).contains(t.tree.path("pipe"))) << operation;
        EXPECT_FALSE(t.disk->pathsOf(operation).contains(t.tree.path("dev"))) << operation;
        EXPECT_FALSE(t.disk->pathsOf("readBytes").contains(t.tree.path("sparse.txt")));
    }
}

}  // namespace
}  // namespace tarnwell
