/*
 * Tests how the program finds out which store or download it was installed from, and what it then
 * tells the user about updates. A stamp file near the executable is asked first, then the
 * environment, and the direct download channel is the last resort. The parsing and environment
 * tests are plain tables of inputs and results, while the fixture lays out real stamp files in a
 * temporary folder to check which source wins. The card tests at the end take a finished
 * InstallSource and follow it to the labels, the copy button and the snack bar.
 */
#include "app/update/install_source.h"

#include "app/update/install_source_view.h"
#include "app/ui/snack_bar_widget.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"

#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

TEST(InstallChannelTable, HasTheTwelveChannels) {
    QStringList ids;
    for (const InstallChannel& row : installChannelTable()) ids << QString::fromLatin1(row.id);
    // Lists are compared in order, so moving a row of the table fails here just as adding or
    // removing one does.
    EXPECT_EQ(ids, (QStringList{"cdn", "snap", "flathub", "appimage", "msstore", "winget", "choco", "homebrew", "scoop",
                                "aur", "play", "macappstore"}));
    EXPECT_EQ(InstallSource::forChannel(QStringLiteral("macappstore")).displayName(), QStringLiteral("the App Store"));
    EXPECT_EQ(InstallSource::forChannel(QStringLiteral("aur")).updateCommand, QStringLiteral("yay -Syu tarnwell-bin"));
    // A direct download has no command to run, which is what lets the card leave out its command
    // block.
    EXPECT_EQ(InstallSource::forChannel(QStringLiteral("cdn")).updateCommand, std::nullopt);
    EXPECT_TRUE(InstallSource::forChannel(QStringLiteral("cdn")).isDirectDownload());
    EXPECT_EQ(InstallSource::forChannel(QStringLiteral("snap")).toString(), QStringLiteral("InstallSource(snap)"));
}

// A name is trimmed before use, and one that is blank after trimming counts as absent: "   " gives
// the channel "x", while " Mine " gives "Mine".
TEST(InstallSource, DisplayNameFallsBackToTheChannel) {
    EXPECT_EQ((InstallSource{QStringLiteral("x"), QStringLiteral("   "), std::nullopt}).displayName(), QStringLiteral("x"));
    EXPECT_EQ((InstallSource{QStringLiteral("x"), QStringLiteral(" Mine "), std::nullopt}).displayName(), QStringLiteral("Mine"));
    EXPECT_EQ((InstallSource{QStringLiteral("x"), std::nullopt, std::nullopt}).displayName(), QStringLiteral("x"));
}

TEST(ParseInstallChannelStamp, ReadsChannelNameAndCommand) {
    using Source = std::optional<InstallSource>;
    // Keys and channels are trimmed and lower-cased, so "  Channel = Snap \r\n" reads as snap, and
    // the table then supplies the name and command the stamp leaves out. A value given in the
    // stamp beats the table, as "My Brew" does. A lone \r ends a line too. Lines without a key,
    // without a value or starting with # are passed over, and a stamp that names no channel gives
    // no source even when other keys are present.
    const struct {
        const char* label;
        std::optional<QString> text;
        Source source;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"capital key, blanks around =", QStringLiteral("  Channel = Snap \r\n"),
         InstallSource{QStringLiteral("snap"), QStringLiteral("Snap Store"), QStringLiteral("sudo snap refresh tarnwell")}},
        {"own name, table command", QStringLiteral("channel=homebrew\nname=My Brew\n"),
         InstallSource{QStringLiteral("homebrew"), QStringLiteral("My Brew"), QStringLiteral("brew upgrade --cask tarnwell")}},
        {"unknown channel", QStringLiteral("channel=mystore"), InstallSource{QStringLiteral("mystore"), std::nullopt, std::nullopt}},
        {"own command for unknown channel", QStringLiteral("channel=mystore\rupdate_command=mystore up"),
         InstallSource{QStringLiteral("mystore"), std::nullopt, QStringLiteral("mystore up")}},
        {"empty value and leading =", QStringLiteral("channel=\n=snap\n# channel=aur\n"), std::nullopt},
        {"later channel wins", QStringLiteral("channel=snap\nchannel=AUR\n"),
         InstallSource{QStringLiteral("aur"), QStringLiteral("AUR"), QStringLiteral("yay -Syu tarnwell-bin")}},
        {"only other keys", QStringLiteral("name=x\nfoo=bar"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInstallChannelStamp(c.text), c.source) << c.label;
}

TEST(DetectInstallSourceFromEnvironment, SnapThenFlatpakThenAppImage) {
    const auto none = [](const QString&) { return false; };
    const auto flatpakInfo = [](const QString& path) { return path == QLatin1String("/.flatpak-info"); };
    using Env = QMap<QString, QString>;
    // Snap variables count only if the executable lies below $SNAP or below /snap/ plus SNAP_NAME,
    // because programs started from a snap inherit them. The directory itself is not below itself,
    // so "/snap/tarnwell/12" gives nothing. When the snap test fails, the search goes on, as the
    // row ending in appimage shows. Flatpak is asked before AppImage, and blank values count as
    // unset.
    const struct {
        const char* label;
        Env environment;
        QString executable;
        bool flatpakFile;
        std::optional<QString> channel;
    } cases[] = {
        {"nothing", {}, "/usr/bin/tarnwell", false, std::nullopt},
        {"inside $SNAP", {{"SNAP", "/snap/tarnwell/12"}, {"SNAP_NAME", "tarnwell"}}, "/snap/tarnwell/12/bin/tarnwell", false, "snap"},
        {"inside /snap/<name>", {{"SNAP", "/elsewhere"}, {"SNAP_NAME", "tarnwell"}}, "/snap/tarnwell/x/tarnwell", false, "snap"},
        {"the directory itself", {{"SNAP", "/snap/tarnwell/12"}, {"SNAP_NAME", "other"}}, "/snap/tarnwell/12", false, std::nullopt},
        {"snap vars elsewhere, then AppImage", {{"SNAP", "/a"}, {"SNAP_NAME", "b"}, {"APPIMAGE", "/x.AppImage"}}, "/usr/bin/t", false, "appimage"},
        {"SNAP_NAME missing", {{"SNAP", "/snap/t"}}, "/snap/t/bin", false, std::nullopt},
        {"flatpak and appimage", {{"FLATPAK_ID", "app.x"}, {"APPIMAGE", "/x"}}, "/app/bin/t", false, "flathub"},
        {"flatpak info file", {}, "/app/bin/t", true, "flathub"},
        {"blank values", {{"FLATPAK_ID", "  "}, {"APPIMAGE", " "}}, "/app/bin/t", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both lambdas are wrapped in FileExists because each has its own type, and the
        // conditional operator needs a common one.
        const auto source = detectInstallSourceFromEnvironment(c.environment, c.executable,
                                                               c.flatpakFile ? FileExists(flatpakInfo) : FileExists(none));
        // Reduced to the channel, so that the rows need not repeat the names and commands from the
        // table.
        EXPECT_EQ(source ? std::optional<QString>(source->channel) : std::nullopt, c.channel) << c.label;
    }
}

// Builds an install tree in a temporary folder: stamps go in "bin" beside the program or in
// "Resources" next to "bin". Each test gets a new tree, which is deleted when the test ends.
class InstallStampTest : public ::testing::Test {
protected:
    // Creates the parent folders first, since opening a file does not. The file is closed on
    // return, so the text is on disk before the caller looks for it. The ASSERT ends only this
    // helper, not the test that called it.
    void write(const QString& relative, const QByteArray& text) {
        const QString path = root.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // Only the path matters; the tests never create a program there.
    QString executable() const { return root.filePath(QStringLiteral("bin/tarnwell")); }
    QTemporaryDir root;
};

TEST_F(InstallStampTest, TheStampBesideTheProgramComesFirst) {
    // The stamps and the environment name three different channels, so the answer tells which of
    // them was used.
    write(QStringLiteral("bin/install_channel"), "channel=aur\n");
    write(QStringLiteral("Resources/install_channel"), "channel=snap\n");
    const InstallSource source = runTask(detectInstallSourceIn(executable(), {{"APPIMAGE", "/x"}}, fileExistsSync));
    EXPECT_EQ(source.channel, QStringLiteral("aur"));
}

TEST_F(InstallStampTest, TheResourcesStampIsReadWhenNoneIsBesideTheProgram) {
    write(QStringLiteral("Resources/install_channel"), "channel=scoop\n");
    // The raw text comes back with its line end; parsing is a separate step.
    EXPECT_EQ(runTask(readInstallChannelStamp(root.filePath(QStringLiteral("bin")))), QStringLiteral("channel=scoop\n"));
}

TEST_F(InstallStampTest, AStampWithoutChannelFallsToTheEnvironmentAndNotTheSecondStamp) {
    // The first stamp that can be read ends the search for stamps, even though it names no
    // channel. Trying the second one would give snap where appimage is expected.
    write(QStringLiteral("bin/install_channel"), "# nothing\nname=x\n");
    write(QStringLiteral("Resources/install_channel"), "channel=snap\n");
    const auto none = [](const QString&) { return false; };
    EXPECT_EQ(runTask(detectInstallSourceIn(executable(), {{"APPIMAGE", "/x"}}, none)).channel, QStringLiteral("appimage"));
    const InstallSource fallback = runTask(detectInstallSourceIn(executable(), {}, none));
    // The last resort carries no name or command, unlike forChannel("cdn"), so it shows as "cdn"
    // and not as "Direct download".
    EXPECT_EQ(fallback, (InstallSource{QStringLiteral("cdn"), std::nullopt, std::nullopt}));
    EXPECT_EQ(fallback.displayName(), QStringLiteral("cdn"));
}

TEST_F(InstallStampTest, AnUnreadableStampIsSkipped) {
    write(QStringLiteral("bin/install_channel"), "channel=aur\n");
    QFile::setPermissions(root.filePath(QStringLiteral("bin/install_channel")), QFileDevice::Permissions());
    write(QStringLiteral("Resources/install_channel"), "channel=choco\n");
    // Taking the permissions away does not stop a process with root rights from reading the file.
    // The test would then find the first stamp and fail for a reason that has nothing to do with
    // the code, so it is skipped.
    if (QFile(root.filePath(QStringLiteral("bin/install_channel"))).open(QIODevice::ReadOnly))
        GTEST_SKIP() << "running with rights that read any file";
    EXPECT_EQ(runTask(readInstallChannelStamp(root.filePath(QStringLiteral("bin")))), QStringLiteral("channel=choco\n"));
}

// The channel itself depends on the machine that runs the test, so only its being present and the
// same on both calls can be checked.
TEST(DetectInstallSource, IsDecidedOncePerProcess) {
    const InstallSource first = runTask(detectInstallSource());
    const InstallSource second = runTask(detectInstallSource());
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first.channel.isEmpty());
}

TEST(InstallSourceCard, ShowsWhoUpdatesAndCopiesTheCommand) {
    const InstallSourceCard direct(InstallSource::forChannel(QStringLiteral("cdn")));
    EXPECT_EQ(direct.findChild<QLabel*>(QStringLiteral("install_source_name"))->text(),
              QStringLiteral("Installed from Direct download"));
    EXPECT_EQ(direct.findChild<QLabel*>(QStringLiteral("install_source_text"))->text(),
              QStringLiteral("Direct download keeps this app up to date."));
    EXPECT_EQ(direct.findChild<InstallCommandBlock*>(), nullptr);

    // Set up before the click, so that the copy goes to the handler below and not to the real
    // clipboard.
    test::ScopedChannels channels;
    QStringList copied;
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kClipboard),
                                         [&](const QString& method, const QVariant& text, bridge::ResultCallback reply) {
                                             // Only setText is recorded, but any method gets a
                                             // success reply, so no caller is left waiting.
                                             if (method == QLatin1String("setText")) copied << text.toString();
                                             reply(bridge::MethodResult::success());
                                         });
    QWidget window;
    // The window owns the card, and it is also where the snack bar is looked for afterwards.
    auto* card = new InstallSourceCard(InstallSource::forChannel(QStringLiteral("flathub")), &window);
    window.show();
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("install_source_text"))->text(),
              QStringLiteral("Updates come from Flathub. To update now, run:"));
    auto* copy = card->findChild<QToolButton*>(QStringLiteral("install_command_copy"));
    EXPECT_EQ(copy->toolTip(), QStringLiteral("Copy command"));
    copy->click();
    // The message appears some time after the click, so the event loop has to run. The ASSERT also
    // protects the lines below, which use the found widgets without a null check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.findChild<AppSnackBar*>() != nullptr; }));
    EXPECT_EQ(copied, QStringList{QStringLiteral("flatpak update app.tarnwell.Tarnwell")});
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("snack_bar_message"))->text(), QStringLiteral("Command copied."));
    EXPECT_EQ(window.findChild<AppSnackBar*>()->timer().interval(), 4000);
}

}  // namespace
}  // namespace tarnwell
