/*
 * Follows an update check from the version rules and the manifest reader up to the checker, which
 * fetches from a local server, picks an installer and remembers the answer. The checker tests
 * steer it through the fixture: the served manifest, the install channel, a clock moved by hand
 * and stored settings. Counting manifest requests shows whether an answer came from the cache or
 * the network. check(true) stands for a manual check, which fetches regardless of the cache, and
 * check(false) for an automatic one.
 */
#include "app/update/update_checker.h"
#include "app/update/update_manifest.h"
#include "app/update/update_settings.h"
#include "app/update/update_version.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/update/update_test_support.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;
using std::chrono::hours;
using std::chrono::minutes;

// One manifest that holds the awkward cases together: blanks and a capital V around versions, a
// relative and an absolute address, two assets with the same name, an asset without a name, and
// channel entries that are empty or not text.
constexpr char kNewerFeed[] = R"({
  "version": " V1.6.0 ",
  "notes": "  Faster maps.  ",
  "assets": [
    {"name": "tarnwell-macos.dmg", "url": "https://cdn.example.invalid/tarnwell-macos.dmg", "sha256": "aa"},
    {"name": "tarnwell-linux-x86_64.AppImage", "url": "tarnwell-linux-x86_64.AppImage", "sha256": " AB12 ",
     "signature": "c2ln"},
    {"name": "tarnwell-linux-x86_64.AppImage", "url": "second.AppImage"},
    {"name": "", "url": "nameless.bin"}
  ],
  "channels": {" HomeBrew ": "V1.7.0", "snap": "", "flathub": 3}
})";

TEST(UpdateVersions, CompareRanksTestBuildsBelowTheirRelease) {
    // Numbers are compared as numbers, so 1.10.0 is above 1.9.9 and test.3 is below test.10. A
    // test build ranks below its own release but above earlier ones: 1.4.9 < 1.5.0-test.1 < 1.5.0.
    // What follows a + is ignored. "2.0" has only two parts and ranks even below 0.0.1.
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.5.0-test.3", "1.5.0", -1}, {"1.5.0", "1.5.0-test.3", 1},     {"1.5.0-test.3", "1.5.0-test.10", -1},
        {"2.0", "0.0.1", -1},          {"1.5.0+7", "1.5.0", 0},           {"1.4.9", "1.5.0-test.1", -1},
        {"1.10.0", "1.9.9", 1},        {" 1.5.0-test.4 ", "1.5.0-test.4", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(releaseVersionKey(QStringLiteral(" 1.5.0-test.3")), QStringLiteral("1.5.0"));
    // The prefix "v" is not accepted here and gives an empty key; it is the manifest reader that
    // strips it.
    EXPECT_EQ(releaseVersionKey(QStringLiteral("v1.5.0")), QString());
}

TEST(UpdateManifestReading, StripsPrefixesDropsIncompleteAssetsAndSkipsBadChannels) {
    const UpdateManifest manifest = UpdateManifest::fromJson(parseJson(kNewerFeed));
    EXPECT_EQ(manifest.version, QStringLiteral("1.6.0"));
    EXPECT_EQ(manifest.notes, QStringLiteral("Faster maps."));
    // Four entries are listed, and the one with an empty name is dropped. The two that share a
    // name both stay, since choosing between them is left to the checker.
    ASSERT_EQ(manifest.assets.size(), 3);
    EXPECT_EQ(manifest.assets[1].sha256, QStringLiteral("AB12"));
    // Channel keys are trimmed and lower-cased, so " HomeBrew " is found as homebrew, and its
    // "V1.7.0" loses the V.
    EXPECT_EQ(manifest.versionForChannel(QStringLiteral("homebrew")), QStringLiteral("1.7.0"));
    // An empty or non-text channel entry falls back to the top-level version.
    EXPECT_EQ(manifest.versionForChannel(QStringLiteral("snap")), QStringLiteral("1.6.0"));
    EXPECT_EQ(manifest.versionForChannel(QStringLiteral("flathub")), QStringLiteral("1.6.0"));

    // A wrong type in these fields is an error, unlike an empty name, which only drops its asset.
    // Channel entries are treated more mildly, as the flathub line shows.
    for (const char* wrong : {R"({"version": 2})", R"({"assets": {}})", R"({"assets": ["x"]})",
                              R"({"assets": [{"name": 1, "url": "a"}]})"})
        EXPECT_THROW(UpdateManifest::fromJson(parseJson(wrong)), UpdateManifestTypeError) << wrong;
}

// Has no state of its own. GoogleTest builds a new fixture for each test, so request counts start
// at zero.
class UpdateCheckTest : public ::testing::Test, public test::UpdateFixture {};

TEST_F(UpdateCheckTest, FetchesTheManifestWithItsUserAgentAndResolvesAssetsUnderTheFeed) {
    serveManifest(kNewerFeed);
    const UpdateCheckResult result = runTask(checker->check(true));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/feed/latest.json");
    const auto agent = requests[0].headers.find("User-Agent");
    ASSERT_NE(agent, requests[0].headers.end());
    EXPECT_EQ(agent->second, "tarnwell-updater");

    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.currentVersion, QStringLiteral("1.5.0"));
    EXPECT_EQ(result.latestVersion, QStringLiteral("1.6.0"));
    EXPECT_EQ(result.notesMarkdown, QStringLiteral("Faster maps."));
    // The first of two assets with the wanted name, its bare file name under the feed address.
    EXPECT_EQ(result.assetName, QString::fromLatin1(test::kInstallerName));
    EXPECT_EQ(result.assetUrl, feedUrl() + QStringLiteral("tarnwell-linux-x86_64.AppImage"));
    EXPECT_EQ(result.sha256, QStringLiteral("AB12"));
    EXPECT_EQ(result.signature, QStringLiteral("c2ln"));
    // Set on a fetched answer only; the cache test relies on its absence to recognise a cached
    // one.
    EXPECT_EQ(result.feedUrl, feedUrl());
    EXPECT_FALSE(lacksInstaller(result));
}

TEST_F(UpdateCheckTest, AChannelWithItsOwnVersionGetsNoNotesOfAnotherVersion) {
    channel = QStringLiteral("homebrew");
    serveManifest(kNewerFeed);
    const UpdateCheckResult result = runTask(checker->check(true));
    EXPECT_EQ(result.latestVersion, QStringLiteral("1.7.0"));
    // The notes in the manifest belong to 1.6.0, while this channel is at 1.7.0, so they are left
    // out and not shown for the wrong version.
    EXPECT_EQ(result.notesMarkdown, QString());
}

TEST_F(UpdateCheckTest, TheCacheAnswersAutomaticChecksForSixHoursAndManualChecksFetch) {
    serveManifest(kNewerFeed);
    runTask(checker->check(false));
    ASSERT_EQ(manifestRequests(), 1);

    // One minute short of the six-hour limit, so the stored answer must still serve.
    clock->advance(hours(5) + minutes(59));
    const UpdateCheckResult cached = runTask(checker->check(false));
    EXPECT_EQ(manifestRequests(), 1);
    EXPECT_TRUE(cached.available);
    EXPECT_EQ(cached.latestVersion, QStringLiteral("1.6.0"));
    EXPECT_EQ(cached.assetUrl, feedUrl() + QStringLiteral("tarnwell-linux-x86_64.AppImage"));
    EXPECT_EQ(cached.sha256, QStringLiteral("AB12"));
    EXPECT_EQ(cached.signature, QStringLiteral("c2ln"));
    EXPECT_EQ(cached.notesMarkdown, QStringLiteral("Faster maps."));
    EXPECT_FALSE(cached.feedUrl);

    runTask(checker->check(true));
    EXPECT_EQ(manifestRequests(), 2);

    // The manual check renewed the cache; past six hours an automatic check fetches again.
    clock->advance(hours(6) + minutes(1));
    runTask(checker->check(false));
    EXPECT_EQ(manifestRequests(), 3);
}

TEST_F(UpdateCheckTest, ACachedVersionWithoutAnInstallerIsFetchedAgain) {
    serveManifest(R"({"version": "1.6.0", "assets": []})");
    EXPECT_TRUE(lacksInstaller(runTask(checker->check(false))));
    runTask(checker->check(false));
    // Two requests although the clock has not moved: a stored version that has no installer is not
    // reused, so an installer published later is found at the next check.
    EXPECT_EQ(manifestRequests(), 2);
}

TEST_F(UpdateCheckTest, ASkippedVersionIsCachedAsNotAvailableUntilTheSkipIsReset) {
    serveManifest(kNewerFeed);
    // The skip is stored before the first check, so that check already writes its answer to the
    // cache as not available.
    runTask(setSkipVersion(QStringLiteral("1.6.0")));
    EXPECT_FALSE(runTask(checker->check(false)).available);
    const UpdateCheckResult again = runTask(checker->check(false));
    EXPECT_FALSE(again.available);
    EXPECT_EQ(again.latestVersion, QStringLiteral("1.6.0"));
    // Still one request: the skipped version is remembered like any other answer and is not
    // fetched at each automatic check.
    EXPECT_EQ(manifestRequests(), 1);

    runTask(clearSkipVersion());
    EXPECT_TRUE(runTask(checker->check(false)).available);
    // Clearing the skip must cause a new fetch. The stored answer says not available, and reusing
    // it would hide the version for the rest of the six hours.
    EXPECT_EQ(manifestRequests(), 2);
}

TEST_F(UpdateCheckTest, NothingNewerOrNoVersionAnswersNotAvailableAndWritesNoCache) {
    // In turn: the same version, a test build of it (which ranks lower), no version at all, and
    // valid JSON that is not an object. None of them is an error.
    for (const char* feed : {R"({"version": "1.5.0"})", R"({"version": "1.5.0-test.9"})", R"({"notes": "x"})", "[1]"}) {
        serveManifest(feed);
        const UpdateCheckResult result = runTask(checker->check(false));
        EXPECT_FALSE(result.available) << feed;
        EXPECT_EQ(result.currentVersion, QStringLiteral("1.5.0"));
    }
    // Four automatic checks made four requests, which shows that no answer was stored in between.
    EXPECT_EQ(manifestRequests(), 4);
    EXPECT_FALSE(runTask(lastUpdateCheckTime()));
}

TEST_F(UpdateCheckTest, ABodyThatIsNotJsonIsLoggedAndAWronglyTypedOneFails) {
    test::LogCapture log;
    // A maintenance page in place of the manifest is an ordinary event: it is logged and answered
    // as no update. JSON with a wrongly typed field is thrown to the caller instead.
    serveManifest("<html>maintenance</html>");
    EXPECT_FALSE(runTask(checker->check(true)).available);
    EXPECT_EQ(log.linesWith(QStringLiteral("[update] the manifest is not JSON")).size(), 1);

    serveManifest(R"({"version": "1.6.0", "assets": "none"})");
    EXPECT_THROW(runTask(checker->check(true)), UpdateManifestTypeError);
    // The busy flag was cleared by the failure.
    EXPECT_FALSE(checker->busy());
}

TEST_F(UpdateCheckTest, APlainHttpFeedIsRefusedBeforeAnyRequest) {
    runTask(saveFeedUrlOverride(QStringLiteral("http://updates.example.invalid/feed")));
    EXPECT_THROW(runTask(checker->check(true)), UntrustedUpdateSource);
    EXPECT_TRUE(server.requests().empty());
    // The address is refused when it is used, not when it is saved, so the setting still reads
    // back unchanged.
    EXPECT_EQ(runTask(effectiveFeedUrl()), QStringLiteral("http://updates.example.invalid/feed"));
    runTask(saveFeedUrlOverride(QStringLiteral("   ")));
    // A blank override counts as none and reads back as empty text.
    EXPECT_EQ(runTask(readFeedUrlOverride()), QString());
}

TEST_F(UpdateCheckTest, ASecondCheckWhileOneRunsAnswersAtOnceWithNothing) {
    serveManifest(kNewerFeed);
    // Started but not waited for. The check is already marked busy when this call returns, so the
    // second one finds the flag set whatever the speed of the server.
    auto first = checker->check(true);
    EXPECT_TRUE(checker->busy());
    const UpdateCheckResult second = runTask(checker->check(true));
    // A default result, without even the current version, differs from a real "nothing newer"
    // answer, which fills that field in.
    EXPECT_EQ(second, UpdateCheckResult{});
    // The first check must still finish with its own answer, unharmed by the second. The task is
    // moved because runTask takes it over.
    EXPECT_TRUE(runTask(std::move(first)).available);
}

TEST_F(UpdateCheckTest, AutoCheckIsOnUnlessStoredOff) {
    // Nothing has been stored yet, so this reads the default.
    EXPECT_TRUE(runTask(readAutoCheck()));
    runTask(writeAutoCheck(false));
    EXPECT_FALSE(runTask(readAutoCheck()));
}

}  // namespace
}  // namespace tarnwell
