// Starts the built program headless and watches its log file for the start-up lines.

#include "app/update/app_version.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Gives the text of the first matching log by name, or an empty string while no log exists or it
// can't be opened, which the polling loop below takes as not ready yet.
QString logText(const QDir& logs) {
    const QStringList files = logs.entryList({QStringLiteral("tarnwell-*.log")}, QDir::Files);
    if (files.isEmpty()) return {};
    QFile file(logs.filePath(files.first()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The temporary home is declared before the process, so it is removed only after the process
// object is gone.
TEST(ProgramSmoke, StartsAndLogsItsStartUp) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform plugin lets the program start on a machine without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    // The program's application-support folder: the user's data home plus "tarnwell".
    const QDir logs(home.filePath(QStringLiteral("data/tarnwell/logs")));

    QProcess program;
    program.setProcessEnvironment(environment);
    // Standard error joins standard output, so the failure messages at the end show both.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(TARNWELL_PROGRAM_PATH), {});
    ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();

    // The expected version goes through displayVersion with the build's own macros, so a new
    // version needs no edit here.
    const QString version = displayVersion(
        AppVersionInfo{{}, {}, QStringLiteral(TARNWELL_VERSION_TEXT), QStringLiteral(TARNWELL_BUILD_NUMBER)});
    const QStringList wanted{QStringLiteral("INFO  === Tarnwell startup "),
                             QStringLiteral("INFO  platform : linux "), QStringLiteral("INFO  loglevel : "),
                             QStringLiteral("INFO  version app=") + version,
                             QStringLiteral("INFO  runApp   : starting")};
    auto allLogged = [&](const QString& text) {
        return std::all_of(wanted.begin(), wanted.end(), [&](const QString& line) { return text.contains(line); });
    };

    QString text;
    QDeadlineTimer deadline(30000);
    // Ends when every wanted line is logged, the program has exited or 30 seconds have passed. The
    // condition also keeps the last text read for the checks below, and qWait runs the event loop,
    // through which QProcess notices an exit.
    while (!allLogged(text = logText(logs)) && program.state() == QProcess::Running && !deadline.hasExpired())
        QTest::qWait(50);
    // Taken before terminate(), after which a stopped program would say nothing about an early
    // end.
    const bool stillRunning = program.state() == QProcess::Running;

    program.terminate();
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    const std::string output = program.readAll().toStdString();
    EXPECT_TRUE(stillRunning) << "the program ended early:\n" << output;
    EXPECT_TRUE(allLogged(text)) << "log:\n" << text.toStdString() << "\noutput:\n" << output;
}

}  // namespace
}  // namespace tarnwell
