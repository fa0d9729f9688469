/*
 * Exercises the update and About user interface, starting with plain functions for release notes,
 * bundled assets and links, then real widgets. The widget tests share UpdateWidgetsTest, which
 * points the provider scope at the fixture's feed and answers the platform channels itself, so
 * opened addresses land in launched. A dialog test starts the flow as a task, waits for the dialog
 * while the event loop runs, clicks a button, and then runs the task to its end before checking
 * results. State such as channel or versionKnown has to be set before the widget or check that
 * reads it.
 */
#include "app/core/crypto.h"
#include "app/core/providers.h"
#include "app/ui/page_stack.h"
#include "app/update/about_links.h"
#include "app/update/about_tab_widget.h"
#include "app/update/doc_page.h"
#include "app/update/release_notes.h"
#include "app/update/update_prompt_dialog.h"
#include "app/update/update_settings.h"
#include "bridge/channel_names.h"
#include "tests/support/run_task.h"
#include "tests/update/update_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwell {
namespace {

using test::runTask;

// Both lambdas hold their own copy of the map, so the bundle outlives the argument. A missing key
// gives nullopt, which differs from a file that is present but empty.
AssetBundle bundleOf(QMap<QString, QByteArray> files) {
    return AssetBundle{[files](const QString& key) -> std::optional<QByteArray> {
                           if (!files.contains(key)) return std::nullopt;
                           return files.value(key);
                       },
                       [files] { return files.keys(); }};
}

TEST(ReleaseNotesLookup, TheRunningReleaseElseTheNewestNotNewer) {
    const QByteArray notes140 = "Notes 1.4.0";
    // The three leading bytes are a UTF-8 byte order mark. The expected text below lacks them but
    // keeps the final newline.
    const QByteArray notes150 = QByteArray("\xEF\xBB\xBF") + "Notes 1.5.0\n";
    const AssetBundle both = bundleOf({{QStringLiteral("docs/releases/v1.4.0.md"), notes140},
                                       {QStringLiteral("docs/releases/v1.5.0.md"), notes150}});
    // The pre-release suffix is ignored when choosing a file: 1.5.0-test.3 finds v1.5.0.md, and
    // the reported version is the plain 1.5.0.
    EXPECT_EQ(loadLocalReleaseNotes(both, QStringLiteral("1.5.0-test.3")),
              (ReleaseNotes{QStringLiteral("1.5.0"), QStringLiteral("Notes 1.5.0\n")}));
    const AssetBundle around = bundleOf({{QStringLiteral("docs/releases/v1.6.0.md"), "Notes 1.6.0"},
                                         {QStringLiteral("docs/releases/v1.4.0.md"), notes140},
                                         {QStringLiteral("docs/releases/v1.3.9.md"), "Notes 1.3.9"}});
    // With no 1.5.0 file, 1.6.0 is ruled out as newer than the running copy, and of the remaining
    // 1.4.0 and 1.3.9 the higher one wins.
    EXPECT_EQ(loadLocalReleaseNotes(around, QStringLiteral("1.5.0-test.3"))->version, QStringLiteral("1.4.0"));
    // Notes made only of white space count as no notes at all.
    const AssetBundle blank = bundleOf({{QStringLiteral("docs/releases/v1.5.0.md"), " \n"}});
    EXPECT_FALSE(loadLocalReleaseNotes(blank, QStringLiteral("1.5.0")));
    // A version that is not a number sequence matches nothing, even though the bundle holds notes.
    EXPECT_FALSE(loadLocalReleaseNotes(both, QStringLiteral("dev")));
}

TEST(BundledAssets, TheProgramShipsItsDocumentsLicenceAndIcon) {
    const AssetBundle assets = bundledAssets();
    for (const char* key : {"docs/quick-start.md", "docs/user-guide.md", "LICENSE", "icons/AppIcon.png"})
        EXPECT_TRUE(assets.read(QString::fromLatin1(key)).has_value()) << key;
    EXPECT_TRUE(assets.keys().contains(QStringLiteral("docs/quick-start.md")));
    EXPECT_FALSE(assets.read(QStringLiteral("docs/missing.md")));
}

TEST(AboutLinks, PlatformsDownloadPageAndFeedbackAddress) {
    EXPECT_EQ(otherPlatformsLabel(AppPlatform::macOS), QStringLiteral("Also on Windows, Linux and Android"));
    EXPECT_EQ(otherPlatformsLabel(AppPlatform::linux), QStringLiteral("Also on Windows, macOS and Android"));
    // The channel sits in the query, ahead of the fragment, because a browser does not send the
    // fragment to the server.
    EXPECT_EQ(downloadPageUri(QStringLiteral("snap")).toString(),
              QString::fromLatin1(kWebsiteUrl) + QStringLiteral("?from=app-snap#download"));
    EXPECT_FALSE(hasDownloadPageLink(QStringLiteral("play")));
    EXPECT_TRUE(hasDownloadPageLink(QStringLiteral("cdn")));
    // The plus sign must become %2B, since some mail programs read a bare plus as a space. Spaces
    // become %20, while the parentheses stay as they are.
    EXPECT_EQ(feedbackMailto(feedbackSubject(QStringLiteral("1.5.0+7 (test)"))),
              QStringLiteral("mailto:feedback@tarnwell.app?subject=Tarnwell%20feedback%20(v1.5.0%2B7%20(test))"));
    // An empty version drops the whole bracketed part instead of leaving "(v)".
    EXPECT_EQ(feedbackSubject(QString()), QStringLiteral("Tarnwell feedback"));
}

TEST(DocPageLinks, OnlyAbsoluteWebAddressesOpen) {
    const struct {
        const char* target;
        bool opens;
    } cases[] = {{"https://tarnwell.app/guide", true}, {"HTTP://example.org", true}, {"user-guide.md", false},
                 {"#setup", false},                   {"mailto:a@b.c", false},    {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},      {"https://", false}};
    for (const auto& c : cases) EXPECT_EQ(DocPage::opensLink(QString::fromLatin1(c.target)), c.opens) << c.target;
}

// The update widgets on a window, with recorded launcher calls.
class UpdateWidgetsTest : public ::testing::Test, public test::UpdateFixture {
protected:
    UpdateWidgetsTest() {
        // The widgets look up their checker through the scope, not through the fixture's checker
        // member. Handing over the options gives that checker the same local feed, clock and
        // recording launcher.
        scope.read(updateCheckerProvider)->options() = checker->options();
        data.channels().setMethodHandler(
            QString::fromLatin1(bridge::channels::kUrlLauncher),
            [this](const QString&, const QVariant& arguments, bridge::ResultCallback reply) {
                // The address is recorded before the reply, so a launch reported as failed still
                // shows up in launched.
                launched.append(arguments.toString());
                reply(bridge::MethodResult::success(launchSucceeds));
            });
        data.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kVersionInfo),
                                         [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             if (!versionKnown) return;  // never answers: still loading
                                             reply(bridge::MethodResult::success(QVariantMap{
                                                 {QStringLiteral("version"), QStringLiteral("1.5.0-test.3")},
                                                 {QStringLiteral("buildNumber"), QStringLiteral("7")}}));
                                         });
    }

    // The texts of the labels on the window (notices included).
    QStringList windowTexts(QWidget* window) const {
        // isVisible is true only when the label and its ancestors are shown, so the window has to
        // be shown before its texts can be found.
        QStringList texts;
        for (const QLabel* label : window->findChildren<QLabel*>())
            if (label->isVisible()) texts.append(label->text());
        return texts;
    }
    // Matches a label's complete text, not a part of it.
    bool showsText(QWidget* window, const QString& text) const { return windowTexts(window).contains(text); }

    // Being a member of the derived class, the scope is destroyed before the UpdateFixture base
    // whose members its callbacks use.
    ProviderScope scope;
    QStringList launched;
    bool launchSucceeds = true;
    bool versionKnown = true;
};

TEST_F(UpdateWidgetsTest, ManualChecksTellWhenNothingIsNewerOrTheFeedFails) {
    QWidget window;
    window.resize(600, 400);
    window.show();
    // The feed offers exactly the running version, 1.5.0, so nothing is newer.
    serveManifest(R"({"version": "1.5.0"})");
    runTask(checkForUpdatesAndPrompt(&window, &scope, true));
    EXPECT_TRUE(showsText(&window, QStringLiteral("You already have the latest version.")));

    // The version is a number where a string is expected, so the check fails although the JSON
    // itself parses.
    serveManifest(R"({"version": 1})");
    runTask(checkForUpdatesAndPrompt(&window, &scope, true));
    EXPECT_TRUE(showsText(&window, QStringLiteral("Unable to check updates right now.")));
}

TEST_F(UpdateWidgetsTest, InstallNowDownloadsVerifiesOpensTheInstallerAndEnds) {
    QTemporaryDir temp;
    const QByteArray previousTemp = qgetenv("TMPDIR");
    // Sends the download's temporary folder into temp, which was itself created while the old
    // setting still held.
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    const QByteArray installer(300000, 'i');
    server.server().Get("/feed/tarnwell-linux-x86_64.AppImage", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(installer.toStdString(), "application/octet-stream");
    });
    // The signature covers the lowercase hex text of the digest, while the manifest carries the
    // digest in uppercase. Installation therefore succeeds only if the checker lowers the case
    // before verifying. The asset's url is relative and resolves against the feed address to the
    // route registered above.
    const QByteArray digest = crypto::sha256(installer).toHex();
    serveManifest(R"({"version": "1.6.0", "notes": "**Faster** maps", "assets": [{"name": "tarnwell-linux-x86_64.AppImage",
        "url": "tarnwell-linux-x86_64.AppImage", "sha256": ")" + digest.toUpper().toStdString() + R"(", "signature": ")" +
                  signingKey.sign(digest).toStdString() + R"("}]})");
    QWidget window;
    window.show();
    // The task is kept in flow because it stays suspended while the dialog waits for an answer.
    // qWaitFor runs the event loop, which lets the check proceed until the dialog exists.
    auto flow = checkForUpdatesAndPrompt(&window, &scope, true);
    UpdateInstallDialog* offer = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (offer = window.findChild<UpdateInstallDialog*>()) != nullptr; }, 5000));
    EXPECT_TRUE(showsText(offer, QStringLiteral("Current version: 1.5.0")));
    offer->findChild<QPushButton*>(QStringLiteral("update_install_now"))->click();
    // Runs the rest of the flow, from download to exit request, so started and exits are final
    // when checked.
    runTask(std::move(flow));
    ASSERT_EQ(started.size(), 1);
    // The file can still be measured here because exitProgram only counts its calls. An equal size
    // of 300000 bytes shows the download was written in full.
    EXPECT_EQ(QFileInfo(started[0]).size(), installer.size());
    EXPECT_EQ(exits, 1);
    qputenv("TMPDIR", previousTemp);
}

TEST_F(UpdateWidgetsTest, AStoreCopyIsToldWhereUpdatesComeFromAndCanSkip) {
    // The install source is asked for during the check, so changing the channel here is enough to
    // get UpdateInfoDialog in place of the install offer. The manifest needs no assets for that.
    channel = QStringLiteral("homebrew");
    serveManifest(R"({"version": "1.6.0"})");
    QWidget window;
    window.show();
    auto flow = checkForUpdatesAndPrompt(&window, &scope, true);
    UpdateInfoDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = window.findChild<UpdateInfoDialog*>()) != nullptr; }, 5000));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("update_info_text"))->text(),
              QStringLiteral("This copy was installed from Homebrew, which manages its updates."));
    EXPECT_NE(dialog->findChild<QPushButton*>(QStringLiteral("update_ok")), nullptr);
    dialog->findChild<QPushButton*>(QStringLiteral("update_skip"))->click();
    runTask(std::move(flow));
    // Skipping is persistent: the offered version is read back from the stored settings, not from
    // the dialog.
    EXPECT_EQ(updateSettingText(runTask(readSettings()), update_keys::kSkipVersion), QStringLiteral("1.6.0"));
}

TEST_F(UpdateWidgetsTest, CancellingTheDownloadClosesTheDialogAndRemovesTheFolder) {
    QTemporaryDir temp;
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    // Atomic because the test thread sets it while a server thread polls it.
    std::atomic<bool> release{false};
    server.server().Get("/feed/slow.AppImage", [&release](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [&release](size_t, httplib::DataSink& sink) {
            // Five bytes go out, then the response is held open until release is set or the client
            // disconnects. The download thus cannot finish on its own before the cancel click.
            sink.write("first", 5);
            while (!release && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sink.done();
            return true;
        });
    });
    // The signature is genuine for this text, so the download may begin. The digest need not match
    // the body, because the body never completes.
    const QString digest = QStringLiteral("00");
    UpdateCheckResult result;
    result.available = true;
    result.latestVersion = QStringLiteral("1.6.0");
    result.assetName = QString::fromLatin1(test::kInstallerName);
    // The result is built by hand without a check, so the address is given in full here instead of
    // relative to the feed.
    result.assetUrl = feedUrl() + QStringLiteral("slow.AppImage");
    result.sha256 = digest;
    result.signature = QString::fromLatin1(signingKey.sign(digest.toLatin1()));

    QWidget window;
    window.show();
    auto* dialog = new UpdateDownloadDialog(scope.read(updateCheckerProvider), result, &window);
    // open() returns at once, unlike exec(), so the test can go on to drive the dialog.
    dialog->open();
    auto* text = dialog->findChild<QLabel*>(QStringLiteral("update_download_text"));
    EXPECT_EQ(text->text(), QStringLiteral("Downloading update..."));
    // One folder under temp means the download has begun, so the cancel below interrupts real
    // work.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 1; }, 5000));
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("update_download_cancel"));
    cancel->click();
    // The text and the disabled button change within the click itself, before the download has
    // wound down, which rules out a second click.
    EXPECT_EQ(text->text(), QStringLiteral("Cancelling..."));
    EXPECT_FALSE(cancel->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->outcome().has_value(); }, 5000));
    // Set only after the outcome has arrived, which shows that cancelling does not wait for the
    // server to finish its response.
    release = true;
    EXPECT_EQ(dialog->outcome()->message, QStringLiteral("Update download cancelled."));
    EXPECT_FALSE(dialog->isVisible());
    // The folder is already gone once the outcome is set, with no further waiting.
    EXPECT_TRUE(QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(started.isEmpty());
    // Deleting a child also removes it from its parent, so window will not delete it a second
    // time.
    delete dialog;
    qputenv("TMPDIR", previousTemp);
}

TEST_F(UpdateWidgetsTest, AboutTabShowsTheVersionOnceKnownAndSendsFeedbackWithIt) {
    // The first tab gets no version reply and each launch reports failure. The inner block
    // destroys that tab before the second one is built with the version available.
    versionKnown = false;
    launchSucceeds = false;
    {
        AboutTab tab(scope);
        tab.show();
        // A short run of the event loop gives a version reply the chance to arrive, so the hidden
        // label below means something.
        QTest::qWait(20);
        EXPECT_FALSE(tab.findChild<QLabel*>(QStringLiteral("about_version"))->isVisible());
        tab.findChild<QPushButton*>(QStringLiteral("about_feedback_button"))->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return launched.size() == 1; }, 2000));
        // Feedback does not wait for the version; the subject simply leaves it out.
        EXPECT_EQ(launched[0], QStringLiteral("mailto:feedback@tarnwell.app?subject=Tarnwell%20feedback"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return showsText(&tab, QStringLiteral("Could not open a mail app. Write to feedback@tarnwell.app")); },
            2000));
    }
    versionKnown = true;
    launched.clear();
    AboutTab tab(scope);
    tab.show();
    auto* version = tab.findChild<QLabel*>(QStringLiteral("about_version"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return version->isVisible(); }, 2000));
    // Built from version 1.5.0-test.3 and build number 7: the number after "test" is dropped and
    // the build follows the plus sign.
    EXPECT_EQ(version->text(), QStringLiteral("Version 1.5.0+7 (test)"));
    tab.findChild<QPushButton*>(QStringLiteral("about_feedback_button"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return launched.size() == 1; }, 2000));
    EXPECT_EQ(launched[0], QStringLiteral("mailto:feedback@tarnwell.app?subject=Tarnwell%20feedback%20(v1.5.0%2B7%20(test))"));

    // The direct download links to its download page; the Play store copy only names the platforms.
    auto* tile = tab.findChild<OtherPlatformsTile*>(QStringLiteral("about_other_platforms"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (tile = tab.findChild<OtherPlatformsTile*>()) != nullptr; }, 2000));
    QTest::mouseClick(tile, Qt::LeftButton);
    // The second entry is the tile's, since the feedback click already recorded the first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return launched.size() == 2; }, 2000));
    EXPECT_EQ(launched[1], downloadPageUri(QStringLiteral("cdn")).toString());
    // This tile is never shown, so the checks are for labels that do not exist, not for hidden
    // ones.
    const OtherPlatformsTile play(InstallSource::forChannel(QStringLiteral("play")));
    EXPECT_EQ(play.findChild<QLabel*>(QStringLiteral("link_subtitle")), nullptr);
    EXPECT_EQ(play.findChild<QLabel*>(QStringLiteral("link_trailing")), nullptr);
}

TEST_F(UpdateWidgetsTest, AboutTabLeadsToTheBundledLicenceAndHelpPages) {
    auto* tab = new AboutTab(scope);
    PageStack stack(tab);
    stack.resize(560, 1600);
    stack.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->findChild<QLabel*>(QStringLiteral("about_version"))->isVisible(); }, 2000));
    // A null pixmap would mean the icon could not be loaded from the bundle.
    EXPECT_FALSE(tab->findChild<QLabel*>(QStringLiteral("about_icon"))->pixmap().isNull());
    // The rows are searched for beneath this section, so a row placed elsewhere on the tab would
    // fail.
    auto* legal = tab->findChild<QWidget*>(QStringLiteral("license_section"));
    for (const char* key : {"about_license", "about_license_online", "about_icons_license", "about_oss_licenses"})
        EXPECT_NE(legal->findChild<AboutLinkRow*>(QString::fromLatin1(key)), nullptr) << key;
    // TARNWELL_SHOTS_DIR keeps a picture of the tab for review.
    if (const QString shots = qEnvironmentVariable("TARNWELL_SHOTS_DIR"); !shots.isEmpty()) {
        QTest::qWait(50);
        tab->grab().save(QDir(shots).filePath(QStringLiteral("about_tab.png")));
    }

    QTest::mouseClick(legal->findChild<AboutLinkRow*>(QStringLiteral("about_license")), Qt::LeftButton);
    // The tab itself is the first level and the opened document the second.
    ASSERT_EQ(stack.depth(), 2);
    EXPECT_EQ(stack.top()->findChild<QLabel*>(QStringLiteral("doc_page_title"))->text(), QStringLiteral("License"));
    // The scroll area's name ends in the asset key. It is waited for because the page is pushed
    // first and its content may come later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack.top()->findChild<QWidget*>(QStringLiteral("doc_page_scroll_LICENSE")); }, 2000));
    // Going back returns the stack to the tab alone, which is why the next click is again expected
    // to give a depth of 2.
    EXPECT_TRUE(stack.back());
    // The icon set's licence ships beside the icons and opens like the program's own.
    QTest::mouseClick(legal->findChild<AboutLinkRow*>(QStringLiteral("about_icons_license")), Qt::LeftButton);
    ASSERT_EQ(stack.depth(), 2);
    EXPECT_EQ(stack.top()->findChild<QLabel*>(QStringLiteral("doc_page_title"))->text(), QStringLiteral("Icons"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return stack.top()->findChild<QWidget*>(QStringLiteral("doc_page_scroll_icons/material/LICENSE")); },
        2000));
    EXPECT_TRUE(
        scope.read(assetBundleProvider)->read(QStringLiteral("icons/material/LICENSE"))->contains("Apache License"));
    EXPECT_TRUE(stack.back());
    // The website goes to the launcher instead of a page on the stack. launched is still empty at
    // this point, so the wait ends with this click.
    QTest::mouseClick(tab->findChild<AboutLinkRow*>(QStringLiteral("about_website")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launched.isEmpty(); }, 2000));
    EXPECT_EQ(launched.last(), QString::fromLatin1(kWebsiteUrl));
}

// Swapping the scope's bundle for an empty one before the page opens makes the lookup of its
// document return nullopt.
TEST_F(UpdateWidgetsTest, AMissingDocumentIsToldOnItsPage) {
    *scope.read(assetBundleProvider) = bundleOf({});
    auto* home = new QWidget;
    PageStack stack(home);
    stack.show();
    // The stack is not passed in; the page lands on the one that holds home.
    openDocPage(home, scope, QStringLiteral("User guide"), QStringLiteral("docs/user-guide.md"));
    // The page is pushed even though its document cannot be read, so the failure is told there and
    // not by a refusal to open.
    ASSERT_EQ(stack.depth(), 2);
    QLabel* error = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (error = stack.top()->findChild<QLabel*>(QStringLiteral("doc_page_error"))); }, 2000));
    // The message names the asset key, not the page title "User guide".
    EXPECT_EQ(error->text(), QStringLiteral("Could not load docs/user-guide.md."));
}

}  // namespace
}  // namespace tarnwell
