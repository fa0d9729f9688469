// Version information, standard directories, preferences, display information, SQLCipher set-up and
// opening URLs.

#include "bridge/channel_names.h"
#include "tests/host/host_fixture.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace tarnwell::host {
namespace {

using namespace bridge::channels;

using DesktopServicesTest = HostPluginsTest;

// The expected version and build number come from macros, so there is no second copy here to
// update with a release.
TEST_F(DesktopServicesTest, VersionInfoCarriesTheBuildIdentity) {
    const QVariantMap info = call(kVersionInfo, QStringLiteral("get")).toMap();
    EXPECT_EQ(info.value(QStringLiteral("appName")).toString(), QStringLiteral("Tarnwell"));
    EXPECT_EQ(info.value(QStringLiteral("packageName")).toString(), QStringLiteral("com.tarnwell.tarnwell"));
    EXPECT_EQ(info.value(QStringLiteral("version")).toString(), QStringLiteral(TARNWELL_VERSION_TEXT));
    EXPECT_EQ(info.value(QStringLiteral("buildNumber")).toString(), QStringLiteral(TARNWELL_BUILD_NUMBER));
}

TEST_F(DesktopServicesTest, ApplicationSupportIsNamedUnderTheUserDataHomeAndNotMade) {
    const QString dataHome = QString::fromUtf8(qgetenv("XDG_DATA_HOME"));
    // The fixture names this directory inside its scratch home without creating it. If registering
    // the plugins had already made it, the check after the call would prove nothing, so the test
    // stops here.
    ASSERT_FALSE(QFileInfo::exists(dataHome));
    const QString path = call(kDirectories, QStringLiteral("applicationSupport")).toString();
    EXPECT_EQ(path, dataHome + QStringLiteral("/tarnwell"));
    EXPECT_FALSE(QFileInfo::exists(dataHome)) << "a data directory that went away is not made again by asking for it";
    EXPECT_EQ(call(kDirectories, QStringLiteral("temporary")).toString(), QDir::tempPath());
}

TEST_F(DesktopServicesTest, StateFolderFollowsTheUserStateHome) {
    // The fixture redirects the config, data and cache homes but not the state home, so the test
    // sets it itself. The plugin is already registered by now, which means the variable has to be
    // read on each call: the same plugin answers differently once it is unset and then falls back
    // to .local/state under the home directory.
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(call(kDirectories, QStringLiteral("state")).toString(), QStringLiteral("/somewhere/state/tarnwell"));
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(call(kDirectories, QStringLiteral("state")).toString(), QDir::homePath() + QStringLiteral("/.local/state/tarnwell"));
}

TEST_F(DesktopServicesTest, PreferencesRoundTripAndAnEmptyKeyClearsNothing) {
    const QString key = QStringLiteral("data_dir");
    // The scratch home is new for each test, so the key starts out unset and reads as null.
    EXPECT_TRUE(call(kPreferences, QStringLiteral("get"), key).isNull());
    call(kPreferences, QStringLiteral("set"),
         QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("value"), QStringLiteral("/data/maps")}});
    EXPECT_EQ(call(kPreferences, QStringLiteral("get"), key).toString(), QStringLiteral("/data/maps"));
    EXPECT_EQ(call(kPreferences, QStringLiteral("all")).toMap().value(key).toString(), QStringLiteral("/data/maps"));

    // In QSettings, removing an empty key clears the whole current group. The call therefore has
    // to fail before anything is removed, and the read that follows confirms that the stored value
    // survived.
    EXPECT_EQ(errorCode(kPreferences, QStringLiteral("remove"), QString()), QStringLiteral("invalid_arguments"));
    EXPECT_EQ(call(kPreferences, QStringLiteral("get"), key).toString(), QStringLiteral("/data/maps"));

    call(kPreferences, QStringLiteral("remove"), key);
    EXPECT_TRUE(call(kPreferences, QStringLiteral("get"), key).isNull());
}

TEST_F(DesktopServicesTest, DisplayInfoListsTheScreensWithOnePrimary) {
    const QVariantList screens = call(kDisplay, QStringLiteral("screens")).toList();
    ASSERT_FALSE(screens.isEmpty());
    // Primaries are counted over the whole list, so both a list without a primary screen and one
    // with two of them fail the check after the loop.
    int primaries = 0;
    for (const QVariant& entry : screens) {
        const QVariantMap screen = entry.toMap();
        EXPECT_GT(screen.value(QStringLiteral("width")).toInt(), 0);
        EXPECT_GT(screen.value(QStringLiteral("height")).toInt(), 0);
        EXPECT_GT(screen.value(QStringLiteral("devicePixelRatio")).toDouble(), 0.0);
        primaries += screen.value(QStringLiteral("primary")).toBool() ? 1 : 0;
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_GT(call(kDisplay, QStringLiteral("textScaleFactor")).toDouble(), 0.0);
}

TEST_F(DesktopServicesTest, SqlCipherSetUpAnswersTheCipherVersion) {
    const QString version =
        call(kSqlCipher, QStringLiteral("setup")).toMap().value(QStringLiteral("cipherVersion")).toString();
    // The dot is part of the prefix: 4.6.1 passes, while 3.4 and 40.1 do not.
    EXPECT_TRUE(version.startsWith(QStringLiteral("4."))) << version.toStdString();
}

TEST_F(DesktopServicesTest, OnlyWebMailAndFileAddressesCanBeLaunched) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/docs", true},
        {"HTTP://example.com", true},
        {"mailto:someone@example.com", true},
        {"file:///tmp", true},
        {"https://", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"data:text/html,<b>x</b>", false},
        {"smb://server/share", false},
        {"", false},
    };
    for (const auto& [url, launchable] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(call(kUrlLauncher, QStringLiteral("canLaunch"), QString::fromLatin1(url)).toBool(), launchable);
    }
}

// Stands in for the desktop's handlers of a scheme.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they arrived; it stays empty as long as nothing was opened.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices finds this method by the name "open" through the meta-object. It therefore
    // has to remain a slot that takes one QUrl, and the class needs Q_OBJECT and the moc include
    // at the end of the file.
    void open(const QUrl& url) { opened.append(url); }
};

TEST_F(DesktopServicesTest, LaunchOpensAllowedAddressesAndRefusesOthersWithoutOpening) {
    UrlRecorder recorder;
    // The refused schemes get a handler as well. A launch that slipped through would then show up
    // in the recorder instead of reaching the real desktop.
    for (const char* scheme : {"https", "ftp", "javascript"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");

    EXPECT_FALSE(call(kUrlLauncher, QStringLiteral("launch"), QStringLiteral("ftp://example.com/file")).toBool());
    EXPECT_FALSE(call(kUrlLauncher, QStringLiteral("launch"), QStringLiteral("javascript:alert(1)")).toBool());
    EXPECT_TRUE(recorder.opened.isEmpty());
    EXPECT_TRUE(call(kUrlLauncher, QStringLiteral("launch"), QStringLiteral("https://example.com/a")).toBool());
    // Comparing the whole list also proves that the address was opened exactly once and arrived
    // unchanged.
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/a"))});

    // Handlers are process-wide while the recorder is a local, so they have to go before it does.
    // The checks above are EXPECTs, which do not leave the test early and so do not skip this
    // step.
    for (const char* scheme : {"https", "ftp", "javascript"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

}  // namespace
}  // namespace tarnwell::host

#include "desktop_services_test.moc"
