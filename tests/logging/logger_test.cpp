/*
 * Drives Logger and its helpers with a clock that stands still, so whole log lines can be compared
 * as literal text. What was logged is observed in three places: the recent lines held in memory, a
 * recording sink that shows the order of lines around flushes, and real files in temporary
 * folders. A test that opens a log file first answers the directories channel through the fixture,
 * then runs initLogFile to its end with test::runTask. The ErrorHooks tests have no Logger of
 * their own: they go through the hooks and read recentLogLines, which can already hold earlier
 * entries.
 */
#include "app/logging/logger.h"

#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/logging/error_hooks.h"
#include "bridge/channel_names.h"
#include "bridge/event_error_hook.h"
#include "tests/support/fake_channels.h"
#include "tests/support/file_mode.h"
#include "tests/support/run_task.h"

#include <QDeadlineTimer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include <ctime>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test assigns it, so the lines of one test share one stamp. The default is
// the epoch; the fixture sets kStart before each test body.
class FixedClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return time; }
    std::chrono::system_clock::time_point time;
};

// 2026-03-14 07:05:07.123456 UTC, which is 09:05:07.123456 in the tests' zone (UTC+2).
constexpr std::chrono::system_clock::time_point kStart{std::chrono::microseconds(1773471907123456)};

// Records what reaches the file; a flush waits for the gate (a zero timer) when one is asked for.
class RecordingSink final : public LogSink {
public:
    // The prefix is 12 characters of time, a blank, a label padded to 5 and a blank, 19 in all:
    // "09:05:07.123 INFO  [t] info" is recorded as "[t] info". Only the last character is chopped,
    // so line feeds inside an entry, as in a stack, stay visible.
    void write(const QByteArray& line) override {
        // Without the "HH:MM:SS.mmm LABEL " prefix and the line feed.
        events.append(QString::fromUtf8(line).mid(19).chopped(1));
    }
    // The two markers show where a flush begins and ends among the written lines. A failing flush
    // throws after its end marker, so it leaves the same two events as one that succeeds.
    QCoro::Task<> flush() override {
        events.append(QStringLiteral("<flush>"));
        // Without the gate there is no suspension, and the whole flush is over before the call
        // returns. With it, the coroutine stays here until the event loop delivers a timeout.
        if (gated) co_await qCoro(&gate, &QTimer::timeout);
        events.append(QStringLiteral("</flush>"));
        if (failFlush) throw FileSystemException(QStringLiteral("disk gone"), QString());
    }

    QStringList events;
    bool gated = false;
    bool failFlush = false;
    // Not single-shot: once started it keeps firing until stopped, so a second flush that begins
    // later is released as well.
    QTimer gate;
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In a POSIX zone string the offset counts westwards, so "XYZ-2" lies two hours east of
        // UTC; the three letters are an arbitrary name. No summer-time rule follows, so the offset
        // holds on every date, and tzset makes the C library read the new value.
        qputenv("TZ", "XYZ-2");
        ::tzset();
        clock.time = kStart;
    }

    // Answers the directories channel with the given folder, or with a platform error when empty;
    // the state folder only when one is given.
    void serveApplicationSupport(const QString& folder, const QString& stateFolder = {}) {
        // The handler is called later, while a Logger opens its file, so it holds its own copies
        // of both folder names.
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kDirectories),
            [folder, stateFolder](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                // With no state folder this condition fails, and "state" falls through to the next
                // check, which answers not implemented. The fallback then has no folder to go to.
                if (method == QLatin1String("state") && !stateFolder.isEmpty())
                    return reply(bridge::MethodResult::success(stateFolder));
                if (method != QLatin1String("applicationSupport")) return reply(bridge::MethodResult::notImplemented());
                reply(folder.isEmpty() ? bridge::MethodResult::error(QStringLiteral("unavailable"))
                                       : bridge::MethodResult::success(folder));
            });
    }

    // The name holds the start time and the process id: start "2026-03-14T09-05-07" in process
    // 4321 gives "tarnwell-2026-03-14T09-05-07-4321.log". Tests must build it here because the id
    // differs on each run.
    static QString fileName(const QString& start) {
        return QStringLiteral("tarnwell-") + start + QLatin1Char('-') + QString::number(QCoreApplication::applicationPid()) +
               QStringLiteral(".log");
    }

    FixedClock clock;
    test::ScopedChannels channels;
};

// Counts physical lines, so a two-line entry counts twice. The empty part after the last line feed
// is skipped, and a file that cannot be opened gives an empty list, just as an empty file does.
QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The rows after the separator cases set the limits. Matching respects case, a dot in the home
// matches only a dot, an empty home changes nothing although an empty search text would match
// everywhere, and a home with blanks around it does not match the bare path. A trailing separator
// on the home does not swallow the one in the line: the result is "~/maps", not "~maps".
TEST(HomeRedactor, ReplacesHomeWhicheverSeparatorTheLineUses) {
    const struct {
        const char* home;
        const char* line;
        const char* redacted;
    } cases[] = {
        {"/Users/demo", "open /Users/demo/maps now", "open ~/maps now"},
        {"/Users/demo", "open \\Users\\demo", "open ~"},
        {"/Users/demo", "a=/Users/demo/x b=/Users/demo/y", "a=~/x b=~/y"},
        {"/Users/demo/", "open /Users/demo/maps", "open ~/maps"},
        {"C:\\Users\\demo", "at C:/Users/demo/maps", "at ~/maps"},
        {"/Users/demo", "open /users/demo/maps", "open /users/demo/maps"},
        {"/home/a.b", "open /home/axb/maps", "open /home/axb/maps"},
        {"", "open /Users/demo/maps", "open /Users/demo/maps"},
        {" /ab ", "open /ab/maps", "open /ab/maps"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HomeRedactor(QString::fromUtf8(c.home)).apply(QString::fromUtf8(c.line)),
                  QString::fromUtf8(c.redacted))
            << c.home << " | " << c.line;
}

// Names must match exactly: "Warn" is as unknown as "verbose" and gives info. A build name that is
// empty or misspelt thus neither silences the log nor opens it to debug lines.
TEST(LogLevels, MinimumComesFromTheBuildNameElseInfo) {
    const struct {
        const char* name;
        LogLevel level;
    } cases[] = {{"debug", LogLevel::debug}, {"info", LogLevel::info}, {"warn", LogLevel::warn},
                 {"error", LogLevel::error}, {"", LogLevel::info},     {"verbose", LogLevel::info},
                 {"Warn", LogLevel::info}};
    for (const auto& c : cases)
        EXPECT_EQ(name(minimumLogLevelFromName(QString::fromUtf8(c.name))), name(c.level)) << c.name;
}

// Redaction covers field values as well as the message: the path in the text becomes "~/x.db" and
// the field that equals the home becomes "~". Microseconds are cut, .123456 to .123, and WARN is
// padded to five characters, hence the two blanks after it.
TEST_F(LoggerTest, LineHoldsLocalTimeLabelMessageAndFieldsWithHomeRedacted) {
    Logger logger(clock, QStringLiteral("/home/demo"), LogLevel::info);
    logger.logEvent(
        QStringLiteral("[db] opened /home/demo/x.db"), LogLevel::warn,
        {IntLogField(QStringLiteral("maps"), 3), IdLogField(QStringLiteral("at"), QStringLiteral("/home/demo"))});
    EXPECT_EQ(logger.recentLines(), QStringList{QStringLiteral("09:05:07.123 WARN  [db] opened ~/x.db maps=3 at=~")});
}

TEST_F(LoggerTest, LinesBelowTheMinimumAreDropped) {
    Logger logger(clock, QString(), LogLevel::info);
    auto sink = std::make_shared<RecordingSink>();
    logger.attachSink(sink);
    logger.logEvent(QStringLiteral("[t] debug"), LogLevel::debug);
    // An event logged without a level passes a minimum of info.
    logger.logEvent(QStringLiteral("[t] info"));
    logger.logEvent(QStringLiteral("[t] warn"), LogLevel::warn);
    logger.logEvent(QStringLiteral("[t] error"), LogLevel::error);
    EXPECT_EQ(sink->events,
              (QStringList{QStringLiteral("[t] info"), QStringLiteral("[t] warn"), QStringLiteral("[t] error")}));

    // No sink is attached here: memory alone receives the line, and the debug line passes because
    // the minimum itself is let through.
    Logger verbose(clock, QString(), LogLevel::debug);
    verbose.logEvent(QStringLiteral("[t] debug"), LogLevel::debug);
    EXPECT_EQ(verbose.recentLines(), QStringList{QStringLiteral("09:05:07.123 DEBUG [t] debug")});
}

TEST_F(LoggerTest, KeepsTheLast500LinesInMemory) {
    Logger logger(clock, QString(), LogLevel::info);
    for (int i = 0; i < 501; ++i) logger.logEvent(QStringLiteral("[t] line %1").arg(i));
    const QStringList lines = logger.recentLines();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_TRUE(lines.first().endsWith(QLatin1String("[t] line 1")));
    EXPECT_TRUE(lines.last().endsWith(QLatin1String("[t] line 500")));
}

// The message of the error is replaced by its length: "gone" has four characters, hence 4c. The
// caller's own fields come before err, and the stack is indented by four blanks on each of its
// lines while time and label appear once.
TEST_F(LoggerTest, LogErrorWritesTheErrorFieldThenTheIndentedStackAsASecondLine) {
    Logger logger(clock, QString(), LogLevel::info);
    auto sink = std::make_shared<RecordingSink>();
    logger.attachSink(sink);
    logger.logError(QStringLiteral("[map] loading failed"), std::make_exception_ptr(StateError(QStringLiteral("gone"))),
                    QStringLiteral("#0 loadMap\n#1 main"), {IdLogField(QStringLiteral("map"), QStringLiteral("m1"))});
    EXPECT_EQ(logger.recentLines(),
              (QStringList{QStringLiteral("09:05:07.123 ERROR [map] loading failed map=m1 err=StateError "
                                          "(<message withheld: 4c>)"),
                           QStringLiteral("09:05:07.123 ERROR     #0 loadMap\n    #1 main")}));
    // The stack is one entry; the file shows it on two physical lines, and a flush follows.
    EXPECT_EQ(sink->events,
              (QStringList{QStringLiteral("[map] loading failed map=m1 err=StateError (<message withheld: 4c>)"),
                           QStringLiteral("    #0 loadMap\n    #1 main"), QStringLiteral("<flush>"),
                           QStringLiteral("</flush>")}));
}

// While one flush is under way, new lines and further flushes must wait behind it. Writing them
// straight to the sink would put them between the two markers.
TEST_F(LoggerTest, LinesLoggedDuringAFlushFollowItInOrder) {
    Logger logger(clock, QString(), LogLevel::info);
    auto sink = std::make_shared<RecordingSink>();
    sink->gated = true;
    logger.attachSink(sink);

    logger.logEvent(QStringLiteral("[t] a"));
    // A QCoro task starts running when it is created, so the sink's flush has already begun and is
    // suspended at the gate before anything awaits it.
    auto first = logger.flush();
    logger.logEvent(QStringLiteral("[t] b"));
    auto second = logger.flush();
    logger.logEvent(QStringLiteral("[t] c"));
    // Line b, line c and the second flush are all held back at this point; only what came before
    // the gate has reached the sink.
    EXPECT_EQ(sink->events, (QStringList{QStringLiteral("[t] a"), QStringLiteral("<flush>")}));

    sink->gate.start(0);
    // The later flush is awaited first on purpose of order: it can finish only after the first
    // one, so the next call finds its task already done. Line c was logged after the second flush
    // was requested and still goes out before it.
    test::runTask(std::move(second));
    test::runTask(std::move(first));
    sink->gate.stop();
    // With no flush pending, this line goes directly to the sink again.
    logger.logEvent(QStringLiteral("[t] d"));

    // The second flush starts only when the first is over, after the held lines.
    EXPECT_EQ(sink->events, (QStringList{QStringLiteral("[t] a"), QStringLiteral("<flush>"), QStringLiteral("</flush>"),
                                         QStringLiteral("[t] b"), QStringLiteral("[t] c"), QStringLiteral("<flush>"),
                                         QStringLiteral("</flush>"), QStringLiteral("[t] d")}));
}

// The exception from the sink ends inside Logger::flush and does not reach the awaiting caller.
// The held line must still be released, otherwise one disk error would stop the log for the rest
// of the run.
TEST_F(LoggerTest, AFailedFlushIsIgnoredAndTheHeldLinesStillFollow) {
    Logger logger(clock, QString(), LogLevel::info);
    auto sink = std::make_shared<RecordingSink>();
    sink->gated = true;
    sink->failFlush = true;
    logger.attachSink(sink);

    auto flushing = logger.flush();
    logger.logEvent(QStringLiteral("[t] held"));
    sink->gate.start(0);
    EXPECT_NO_THROW(test::runTask(std::move(flushing)));
    EXPECT_EQ(sink->events,
              (QStringList{QStringLiteral("<flush>"), QStringLiteral("</flush>"), QStringLiteral("[t] held")}));
}

// With no sink attached there is nothing to suspend on, so the task is ready without a turn of the
// event loop.
TEST_F(LoggerTest, FlushWithoutAFileCompletesAtOnce) {
    Logger logger(clock, QString(), LogLevel::info);
    auto flushing = logger.flush();
    EXPECT_TRUE(flushing.isReady());
}

TEST_F(LoggerTest, InitLogFileKeepsThe19NewestOldFilesAndWritesTheBanner) {
    QTemporaryDir support;
    ASSERT_TRUE(support.isValid());
    const QDir logs(support.filePath(QStringLiteral("logs")));
    ASSERT_TRUE(logs.mkpath(QStringLiteral(".")));
    auto touch = [&](const QString& name) {
        QFile file(logs.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    // The number is padded to two digits, so sorting by name is sorting by age. Of files 00 to 24
    // the newest 19 are 06 to 24, and 00 to 05 must go; with the new log that makes 20 files.
    for (int i = 0; i < 25; ++i) touch(QStringLiteral("tarnwell-2026-01-01T00-00-%1.log").arg(i, 2, 10, QLatin1Char('0')));
    touch(QStringLiteral("notes.txt"));
    // Neither this folder, which has the log prefix but is no file, nor notes.txt may be deleted
    // or counted among the 19.
    ASSERT_TRUE(logs.mkpath(QStringLiteral("tarnwell-folder")));
    serveApplicationSupport(support.path());

    Logger logger(clock, QString(), LogLevel::info);
    const std::optional<QString> path = test::runTask(logger.initLogFile());

    ASSERT_TRUE(path.has_value());
    // The time in the name is local, 09 and not 07, and uses hyphens where the banner has colons.
    EXPECT_EQ(*path, logs.filePath(fileName(QStringLiteral("2026-03-14T09-05-07"))));
    EXPECT_EQ(test::fileMode(*path), 0600u) << "logs are readable by their owner only";
    QStringList expected{QStringLiteral("tarnwell-folder"), fileName(QStringLiteral("2026-03-14T09-05-07")),
                         QStringLiteral("notes.txt")};
    for (int i = 6; i < 25; ++i)
        expected.append(QStringLiteral("tarnwell-2026-01-01T00-00-%1.log").arg(i, 2, 10, QLatin1Char('0')));
    expected.sort();
    // The full listing is compared, so a file too many fails as surely as one too few. Both sides
    // are sorted by name.
    EXPECT_EQ(logs.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), expected);

    const QStringList lines = fileLines(*path);
    // A fresh log holds exactly three banner lines; the counts of 4 and 5 in later tests build on
    // this number.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("09:05:07.123 INFO  === Tarnwell startup 2026-03-14T09:05:07.123456 ==="));
    EXPECT_TRUE(lines[1].startsWith(QLatin1String("09:05:07.123 INFO  platform : linux "))) << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("09:05:07.123 INFO  loglevel : info"));

    logger.logEvent(QStringLiteral("[t] after start"));
    // The file is read without a flush, so the line must be readable in it as soon as logEvent
    // returns.
    EXPECT_EQ(fileLines(*path).size(), 4);
}

// Two copies started in the same second wrote one file together.
TEST_F(LoggerTest, EveryStartWritesAFileOfItsOwnEvenInTheSameSecond) {
    QTemporaryDir support;
    serveApplicationSupport(support.path());
    Logger first(clock, QString(), LogLevel::info);
    Logger second(clock, QString(), LogLevel::info);
    const std::optional<QString> firstPath = test::runTask(first.initLogFile());
    const std::optional<QString> secondPath = test::runTask(second.initLogFile());
    ASSERT_TRUE(firstPath && secondPath);
    EXPECT_NE(*firstPath, *secondPath);
    first.logEvent(QStringLiteral("[t] from the first"));
    // Three banner lines and one event in the first file, the banner alone in the second: neither
    // logger writes to the other's file.
    EXPECT_EQ(fileLines(*firstPath).size(), 4);
    EXPECT_EQ(fileLines(*secondPath).size(), 3);
    // Both loggers share clock and process id, so the plain name is taken the second time.
    // Chopping ".log" leaves the common stem, and whatever makes the second name unique must come
    // after it.
    EXPECT_TRUE(QFileInfo(*secondPath).fileName().startsWith(fileName(QStringLiteral("2026-03-14T09-05-07")).chopped(4)));
}

// A read-only data folder had no log at all, only "log init failed" on the console; a default data
// folder that went missing would have been made again for its logs folder.
TEST_F(LoggerTest, ALogThatCannotBeWrittenWhereItShouldGoesToTheStateFolderAndSaysSoOnce) {
    const struct {
        const char* situation;
        bool supportMissing;
    } cases[] = {
        {"the logs folder cannot be made", false},
        {"the application-support folder went missing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        QTemporaryDir root;
        const QString support = root.filePath(QStringLiteral("support"));
        const QString state = root.filePath(QStringLiteral("state"));
        if (!c.supportMissing) {
            ASSERT_TRUE(QDir().mkpath(support));
            // A regular file named logs stands where the folder should be, so creating the folder
            // fails whatever rights the user running the test has.
            QFile blocker(QDir(support).filePath(QStringLiteral("logs")));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        serveApplicationSupport(support, state);
        Logger logger(clock, QString(), LogLevel::info);

        ::testing::internal::CaptureStdout();
        // The argument is false only in the missing-folder case; there the support folder must not
        // be created, and the log goes to the state folder instead.
        const std::optional<QString> path = test::runTask(logger.initLogFile(!c.supportMissing));
        const QString printed = QString::fromLocal8Bit(::testing::internal::GetCapturedStdout());

        ASSERT_TRUE(path.has_value());
        // The test never creates the state folder, so the logger has to make both it and the logs
        // folder inside it.
        EXPECT_EQ(QFileInfo(*path).path(), QDir(state).filePath(QStringLiteral("logs")));
        EXPECT_EQ(test::fileMode(QDir(state).filePath(QStringLiteral("logs"))), 0700u);
        // The notice on the console must appear exactly once and also name the file that is used
        // instead.
        EXPECT_EQ(printed.count(QLatin1String("tarnwell: the log cannot be written in ")), 1) << printed.toStdString();
        EXPECT_TRUE(printed.contains(*path)) << printed.toStdString();
        const QStringList lines = fileLines(*path);
        // The three banner lines come first and the warning follows as the fourth, so the log
        // itself tells why it lies in the state folder.
        ASSERT_EQ(lines.size(), 4);
        EXPECT_TRUE(lines[3].startsWith(QLatin1String(
            "09:05:07.123 WARN  [log] the logs folder cannot be written: this log is in the state folder instead err=")))
            << lines[3].toStdString();
        logger.logEvent(QStringLiteral("[t] later"));
        EXPECT_EQ(fileLines(*path).size(), 5) << "later lines follow without another word";
        EXPECT_EQ(QFileInfo::exists(support), !c.supportMissing) << "a missing data folder is not made again";
    }
}

TEST_F(LoggerTest, TheLogsFolderIsItsOwnersAlone) {
    // A folder an earlier version made open to others is closed as well.
    for (const bool existedOpen : {false, true}) {
        QTemporaryDir support;
        const QString logs = QDir(support.path()).filePath(QStringLiteral("logs"));
        if (existedOpen) {
            ASSERT_TRUE(QDir().mkdir(logs));
            // These flags make mode 0755. The check below expects 0700, so an existing folder has
            // to be narrowed and not just accepted.
            ASSERT_TRUE(QFile::setPermissions(logs, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                        QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                        QFileDevice::ExeGroup));
        }
        serveApplicationSupport(support.path());
        Logger logger(clock, QString(), LogLevel::info);
        ASSERT_TRUE(test::runTask(logger.initLogFile()).has_value());
        EXPECT_EQ(test::fileMode(logs), 0700u) << (existedOpen ? "existing folder" : "new folder");
    }
}

TEST_F(LoggerTest, AnOldFileThatCannotBeDeletedIsNotedAndLoggingGoesOn) {
    QTemporaryDir support;
    const QDir logs(support.filePath(QStringLiteral("logs")));
    ASSERT_TRUE(logs.mkpath(QStringLiteral(".")));
    // Of 21 old files the 19 newest stay, so exactly 00 and 01 are due for deletion: one that
    // fails and one that shows the clean-up goes on after the failure.
    for (int i = 0; i < 21; ++i) {
        QFile file(logs.filePath(QStringLiteral("tarnwell-2026-01-01T00-00-%1.log").arg(i, 2, 10, QLatin1Char('0'))));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    serveApplicationSupport(support.path());
    const QString stuck = logs.filePath(QStringLiteral("tarnwell-2026-01-01T00-00-00.log"));
    auto removeExceptStuck = [stuck](const QString& path) {
        // EACCES is 13 on Linux, which gives the os=13 expected in the log, and the error is
        // reported there as a PathAccessException.
        if (path == stuck) throwFileSystemError(QStringLiteral("Cannot delete"), path, EACCES);
        removeFileOrThrow(path);
    };

    Logger logger(clock, QString(), LogLevel::info, removeExceptStuck);
    const std::optional<QString> path = test::runTask(logger.initLogFile());

    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(QFile::exists(stuck));
    EXPECT_FALSE(QFile::exists(logs.filePath(QStringLiteral("tarnwell-2026-01-01T00-00-01.log"))));
    const QStringList lines = fileLines(*path);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[3].startsWith(
        QLatin1String("09:05:07.123 WARN  [log] old log file not deleted err=PathAccessException os=13 ")))
        << lines[3].toStdString();
}

// No state folder is served here, so the fallback fails too and initLogFile returns no path. The
// console line names only the type of the error and is compared as the whole output.
TEST_F(LoggerTest, InitLogFileFailureIsPrintedAndLeavesNoFileOpen) {
    const struct {
        const char* situation;
        bool logsIsAFile;
        const char* printed;
    } cases[] = {
        {"no application-support directory", false, "tarnwell: log init failed: PlatformException\n"},
        {"logs folder cannot be created", true, "tarnwell: log init failed: FileSystemException\n"},
    };
    for (const auto& c : cases) {
        QTemporaryDir support;
        if (c.logsIsAFile) {
            QFile blocker(support.filePath(QStringLiteral("logs")));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        // An empty folder makes the channel answer with an error, which surfaces as a
        // PlatformException; in the other case the folder is known but blocked by a file.
        serveApplicationSupport(c.logsIsAFile ? support.path() : QString());
        Logger logger(clock, QString(), LogLevel::info);

        ::testing::internal::CaptureStdout();
        const std::optional<QString> path = test::runTask(logger.initLogFile());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.situation;
        EXPECT_FALSE(path.has_value()) << c.situation;

        // Lines still reach memory, and a flush has nothing to wait for.
        logger.logEvent(QStringLiteral("[t] after"));
        // Exactly one line: the failed start has left neither a banner nor an error entry in
        // memory.
        EXPECT_EQ(logger.recentLines().size(), 1) << c.situation;
        EXPECT_TRUE(logger.flush().isReady()) << c.situation;
    }
}

TEST(ErrorHooks, AnUnhandledAsyncErrorIsLoggedOnceAndTheProgramGoesOn) {
    installErrorHooks();
    const QString expected =
        QStringLiteral("ERROR [uncaught] unhandled asynchronous error err=StateError (<message withheld: 7c>)");
    // The log is shared by the whole process and may already hold such a line, so the test
    // compares the count before and after. The 7c is the length of "boom!!!".
    auto countLogged = [&] {
        const QStringList lines = recentLogLines();
        return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.endsWith(expected); });
    };
    const auto before = countLogged();

    bool reached = false;
    // The flag is passed as a parameter, not captured: the lambda object dies at the end of this
    // statement while the coroutine is still suspended, but parameters live on in the coroutine's
    // frame.
    detach([](bool& reached) -> QCoro::Task<> {
        QTimer tick;
        tick.start(0);
        // Suspending here makes the throw happen later, from the event loop, when no caller is
        // left to catch it.
        co_await qCoro(&tick, &QTimer::timeout);
        reached = true;
        throw StateError(QStringLiteral("boom!!!"));
    }(reached));
    QDeadlineTimer deadline(5s);
    while (!reached && !deadline.hasExpired()) QTest::qWait(5);
    // The flag is set just before the throw, so one more round of events lets any work queued by
    // the error finish before counting.
    QCoreApplication::processEvents();

    EXPECT_TRUE(reached);
    EXPECT_EQ(countLogged(), before + 1);
}

TEST(ErrorHooks, AnErrorInAnEventHandlerIsLoggedAndTheProgramGoesOn) {
    installErrorHooks();
    const bridge::EventErrorHandler handler = bridge::eventErrorHandler(QCoreApplication::instance());
    ASSERT_NE(handler, nullptr);
    QTimer receiver;
    QEvent event(QEvent::MouseButtonPress);
    // The handler is called directly with an error and a description, so no real widget or failing
    // event is needed.
    handler(std::make_exception_ptr(std::runtime_error("boom")), bridge::describeEvent(&receiver, &event));
    // Calling last() needs a list that is not empty, which holds only because the handler has
    // logged its line by the time it returns.
    const QString last = recentLogLines().last();
    EXPECT_TRUE(last.contains(QLatin1String("[toolkit] framework error reported"))) << last.toStdString();
    EXPECT_TRUE(last.contains(QLatin1String("while="))) << last.toStdString();
    EXPECT_FALSE(last.contains(QLatin1String("QTimer"))) << "the description reaches the log only as its length";
}

}  // namespace
}  // namespace tarnwell
