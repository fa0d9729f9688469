/*
 * Runs real commands through `runProcessLogged` and compares what the caller receives with what
 * the log receives. A non-zero exit comes back as an ordinary result with the full output; only a
 * tool that cannot be started throws. The log holds names, counts and lengths, and none of the
 * tool's own text.
 */
#include "app/runtimes/process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::LogCapture;
using test::runTask;

TEST(ProcessRunner, ANonZeroExitIsReturnedWithAWarningThatHoldsOnlyTheLengthOfStandardError) {
    LogCapture log;
    // The script counts as one argument, so with `-c` the log says "args=2". "secret detail" is 13
    // characters long, which is the "13c" expected in the warning.
    const ProcessResult result = runTask(runProcessLogged(
        QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf out; printf 'secret detail' >&2; exit 1")}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardOutput, QStringLiteral("out"));
    EXPECT_EQ(result.standardError, QStringLiteral("secret detail"));

    const QStringList finished = log.linesWith(QStringLiteral("[proc] finished"));
    ASSERT_EQ(finished.size(), 1);
    for (const char* field : {"exe=sh", "args=2", "exit=1", "tookMs="})
        EXPECT_TRUE(finished[0].contains(QString::fromUtf8(field))) << finished[0].toStdString();
    const QStringList warned = log.linesWith(QStringLiteral("[proc] the tool exited with an error"));
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned[0].contains(QStringLiteral("code=1 stderr=<text:13c>"))) << warned[0].toStdString();
    EXPECT_FALSE(log.lines().join('\n').contains(QStringLiteral("secret"))) << "the tool's output stays out of the log";
}

TEST(ProcessRunner, ASuccessfulRunLeavesNoWarning) {
    LogCapture log;
    EXPECT_EQ(runTask(runProcessLogged(QStringLiteral("true"), {})).exitCode, 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("[proc] finished")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[proc] the tool exited")).isEmpty());
}

TEST(ProcessRunner, AMissingExecutableFailsAfterAnErrorLineNamingIt) {
    LogCapture log;
    const QString missing = QStringLiteral("tarnwell-no-such-tool");
    // The exception is caught by hand because the test reads `executable()` from it. `FAIL`
    // returns from the test, so the log checks below run only after a throw.
    try {
        runTask(runProcessLogged(missing, {QStringLiteral("--version")}));
        FAIL() << "a tool that cannot start must fail";
    } catch (const ProcessStartException& error) {
        EXPECT_EQ(error.executable(), missing);
    }
    const QStringList spawn = log.linesWith(QStringLiteral("[proc] spawn failed"));
    ASSERT_EQ(spawn.size(), 1);
    EXPECT_TRUE(spawn[0].contains(QStringLiteral("exe=tarnwell-no-such-tool args=1")));
    const QStringList error = log.linesWith(QStringLiteral("[proc] could not run the tool"));
    ASSERT_EQ(error.size(), 1);
    EXPECT_TRUE(error[0].contains(QStringLiteral("ERROR"))) << error[0].toStdString();
    EXPECT_TRUE(error[0].contains(QStringLiteral("exe=tarnwell-no-such-tool")));
    // The kind of exception is logged, but its message is held back in the same way as the output
    // of a tool.
    EXPECT_TRUE(error[0].contains(QStringLiteral("err=ProcessException (<message withheld:"))) << error[0].toStdString();
    // The process never ran, so there is no line about its end.
    EXPECT_TRUE(log.linesWith(QStringLiteral("[proc] finished")).isEmpty());
}

}  // namespace
}  // namespace tarnwell
