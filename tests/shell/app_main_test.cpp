/*
 * Checks the texts the start-up shows and logs for the version and the install channel, then runs
 * the whole start against fake native channels. The fixture answers the directory, version and
 * window channels, and a test replaces one of these handlers when it needs a failure or another
 * folder. Handlers have to be in place before appMain is called. runTask returns when the start
 * has finished or thrown, after which the tests look at the main window, the recorded window calls
 * and the log file on disk.
 */
#include "app/shell/app_main.h"

#include "app/security/unlock/unlock_services.h"
#include "app/update/install_source.h"
#include "tests/shell/empty_directory_services.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"
#include "app/update/app_version.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// "1.5.0-test.3" with build "7" is cut at the hyphen to "1.5.0", gains "+7", and gets " (test)"
// because the part cut off names a test. "2.0.0-beta" is cut too but not marked. "2.0.0-rc-test.1"
// shows that the cut is at the first hyphen while "test" may stand later in the suffix. A build of
// blanks counts as none, and " 9 " is trimmed to "9".
TEST(DisplayVersion, CutsThePreReleaseAddsTheBuildAndMarksTestBuilds) {
    const struct {
        const char* version;
        const char* build;
        const char* shown;
    } cases[] = {
        {"1.4.0", "12", "1.4.0+12"},
        {"1.5.0-test.3", "7", "1.5.0+7 (test)"},
        {"1.4.0", "", "1.4.0"},
        {"1.4.0", "  ", "1.4.0"},
        {"1.4.0", " 9 ", "1.4.0+9"},
        {"2.0.0-beta", "3", "2.0.0+3"},
        {"2.0.0-test.1", "3", "2.0.0+3 (test)"},
        {"2.0.0-rc-test.1", "", "2.0.0 (test)"},
    };
    // The first two fields play no part in the shown text and stay empty; the streamed pair names
    // the row that failed.
    for (const auto& c : cases)
        EXPECT_EQ(displayVersion(AppVersionInfo{{}, {}, QString::fromUtf8(c.version), QString::fromUtf8(c.build)}),
                  QString::fromUtf8(c.shown))
            << c.version << " / " << c.build;
}

// The factory ignores the scope it is given and makes a new services object on each call.
UnlockServicesFactory emptyDirectory() {
    return [](ProviderScope&) { return std::make_shared<test::EmptyDirectoryServices>(); };
}

TEST(ChannelLogLine, NamesTheManagerUnlessDirectDownload) {
    EXPECT_EQ(channelLogLine(InstallSource::forChannel(QStringLiteral("cdn"))), QStringLiteral("channel  : cdn"));
    EXPECT_EQ(channelLogLine(InstallSource::forChannel(QStringLiteral("snap"))),
              QStringLiteral("channel  : snap (updates managed by Snap Store)"));
    // A source without a display name falls back to its channel id, so the line still says who
    // manages the updates.
    EXPECT_EQ(channelLogLine(InstallSource{QStringLiteral("mystore"), std::nullopt, std::nullopt}),
              QStringLiteral("channel  : mystore (updates managed by mystore)"));
}

// Fake native services: a data folder, a version, and a window that records its calls.
class AppMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(support.isValid());
        auto& registry = channels.registry();
        // Only the application support folder is offered. The start has to get by with "not
        // implemented" for any other directory, and its logs then land in "logs" below this
        // folder.
        registry.setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                  [this](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                      if (method != QLatin1String("applicationSupport"))
                                          return reply(bridge::MethodResult::notImplemented());
                                      reply(bridge::MethodResult::success(support.path()));
                                  });
        // Version "1.4.0" and build "12" are what the tests later find as "1.4.0+12" in the title
        // and in the log.
        registry.setMethodHandler(QString::fromLatin1(bridge::channels::kVersionInfo),
                                  [](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                      if (method != QLatin1String("get"))
                                          return reply(bridge::MethodResult::notImplemented());
                                      reply(bridge::MethodResult::success(QVariantMap{
                                          {QStringLiteral("appName"), QStringLiteral("Tarnwell")},
                                          {QStringLiteral("packageName"), QStringLiteral("com.tarnwell.tarnwell")},
                                          {QStringLiteral("version"), QStringLiteral("1.4.0")},
                                          {QStringLiteral("buildNumber"), QStringLiteral("12")},
                                      }));
                                  });
        registry.setMethodHandler(
            QString::fromLatin1(bridge::channels::kWindow),
            [this](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
                // The space is added even when there is no argument, which is why the expected
                // list holds "initialize " with a trailing blank.
                windowCalls.append(method + QLatin1Char(' ') + arguments.toString());
                reply(bridge::MethodResult::success());
            });
    }

    // Gives the empty string for no log file and also for more than one, so a start that opened a
    // second log fails the checks like a start that wrote none.
    QString logFileText() const {
        const QDir logs(support.filePath(QStringLiteral("logs")));
        const QStringList files = logs.entryList({QStringLiteral("tarnwell-*.log")}, QDir::Files);
        if (files.size() != 1) return {};
        QFile file(logs.filePath(files.first()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared before the channels, so the folder is removed only after the handlers that give out
    // its path are gone.
    QTemporaryDir support;
    test::ScopedChannels channels;
    QStringList windowCalls;
};

TEST_F(AppMainTest, TitlesTheWindowLogsTheVersionAndMountsTheRoot) {
    QMainWindow window;
    test::runTask(appMain(&window, emptyDirectory()));

    // The whole list is compared: initialize comes before the title, and no other window call is
    // allowed.
    EXPECT_EQ(windowCalls, (QStringList{QStringLiteral("initialize "), QStringLiteral("setTitle Tarnwell 1.4.0+12")}));
    ASSERT_NE(window.centralWidget(), nullptr);
    EXPECT_EQ(window.centralWidget()->objectName(), QStringLiteral("tarnwell_app"));

    const QString log = logFileText();
    // indexOf gives -1 for a missing line. The first check asks for at least 0 and each later one
    // for more than the line before, so together they prove that all four lines are there and in
    // this order.
    const qsizetype banner = log.indexOf(QLatin1String("INFO  === Tarnwell startup "));
    const qsizetype version = log.indexOf(QLatin1String("INFO  version app=1.4.0+12\n"));
    const qsizetype channel = log.indexOf(QLatin1String("INFO  channel  : cdn\n"));
    const qsizetype starting = log.indexOf(QLatin1String("INFO  runApp   : starting\n"));
    EXPECT_GE(banner, 0) << log.toStdString();
    EXPECT_GT(version, banner) << log.toStdString();
    EXPECT_GT(channel, version) << log.toStdString();
    EXPECT_GT(starting, channel) << log.toStdString();
}

TEST_F(AppMainTest, AFailingStepStopsTheStartUpAfterTheLogIsOpen) {
    // Replaces the handler from SetUp, so every window call now fails, whichever comes first.
    channels.registry().setMethodHandler(
        QString::fromLatin1(bridge::channels::kWindow),
        [](const QString&, const QVariant&, bridge::ResultCallback reply) {
            reply(bridge::MethodResult::error(QStringLiteral("no_window"), QStringLiteral("no window")));
        });
    QMainWindow window;
    EXPECT_THROW(test::runTask(appMain(&window, emptyDirectory())), PlatformException);
    // The root was never mounted, so the error ended the start before that step.
    EXPECT_EQ(window.centralWidget(), nullptr);
    // This line can only be in the file if the log was opened and written before the window call
    // failed.
    EXPECT_TRUE(logFileText().contains(QLatin1String("loglevel : "))) << logFileText().toStdString();
}

// The logs folder made the default data folder again, empty, so that the start took it for a first
// start; and the program lock followed it there.
TEST_F(AppMainTest, ADefaultDataFolderThatWentMissingIsNotMadeAgainByTheStart) {
    const QString gone = support.filePath(QStringLiteral("tarnwell"));
    const QString state = support.filePath(QStringLiteral("state"));
    // Every method but "state" answers with the folder that does not exist, so the start has just
    // one other place to write to.
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [gone, state](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(
                                                 method == QLatin1String("state") ? state : gone));
                                         });
    // Just this one key has a value, the path of the missing folder; all other requests succeed
    // with an empty value.
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                                         [gone](const QString& method, const QVariant& key, bridge::ResultCallback reply) {
                                             const bool held = method == QLatin1String("get") &&
                                                               key.toString() == QLatin1String("data_dir_held");
                                             reply(bridge::MethodResult::success(held ? QVariant(gone) : QVariant()));
                                         });
    QMainWindow window;
    test::runTask(appMain(&window, emptyDirectory()));

    // The test never creates this folder, so if it exists now the start made it.
    EXPECT_FALSE(QFileInfo::exists(gone));
    const QStringList logs = QDir(QDir(state).filePath(QStringLiteral("logs"))).entryList({QStringLiteral("tarnwell-*.log")});
    // The log must still be written, below the state folder instead.
    EXPECT_EQ(logs.size(), 1);
}

}  // namespace
}  // namespace tarnwell
