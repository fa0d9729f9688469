/*
 * Takes an update offer through the whole install path: the checks before any request, the
 * download from a local server, the digest comparison, the start of the installer and the
 * program's exit. The fixture makes one offer that passes every check, and each test spoils a
 * single part of it, so a failure points to the check concerned. What happened is read from side
 * effects: requests seen by the server, folders left in the temporary directory, installers
 * started and exits asked for. The last two tests check closing the database before the exit and
 * the signature rule by itself.
 */
#include "app/core/cancel_token.h"
#include "app/core/crypto.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/update/installer_download.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/update/update_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// 25 bytes repeated 2000 times, 50,000 in all, so the body is much longer than a single line.
const QByteArray kInstaller = QByteArray("#!/bin/sh\necho installer\n").repeated(2000);

// Adds two download routes and a private temporary directory to the shared update fixture.
class InstallerDownloadTest : public ::testing::Test, public test::UpdateFixture {
protected:
    InstallerDownloadTest() : previousTemp_(qgetenv("TMPDIR")) {
        // Each test sees only the temporary folders it made itself.
        qputenv("TMPDIR", temp_.path().toLocal8Bit());
        // set_content knows the length of the body, so this reply carries a Content-Length and
        // progress can report a total.
        server.server().Get("/feed/tarnwell-linux-x86_64.AppImage", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(kInstaller.toStdString(), "application/octet-stream");
        });
        server.server().Get("/feed/unsized.AppImage", [](const httplib::Request&, httplib::Response& response) {
            // A chunked reply carries no Content-Length, so the client cannot know the size in
            // advance. The whole body goes out in one write, and done() marks its end.
            response.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                sink.write(kInstaller.constData(), size_t(kInstaller.size()));
                sink.done();
                return true;
            });
        });
    }
    ~InstallerDownloadTest() override { qputenv("TMPDIR", previousTemp_); }

    // An offer that passes as it stands. The signature covers the digest as lower-case hex text,
    // not its raw bytes. The parameter changes only the address, so a test can choose another
    // route while the asset name stays the expected one.
    UpdateCheckResult offered(const QString& file = QString::fromLatin1(test::kInstallerName)) const {
        const QString digest = QString::fromLatin1(crypto::sha256(kInstaller).toHex());
        UpdateCheckResult result;
        result.available = true;
        result.currentVersion = QStringLiteral("1.5.0");
        result.latestVersion = QStringLiteral("1.6.0");
        result.assetName = QString::fromLatin1(test::kInstallerName);
        result.assetUrl = feedUrl() + file;
        result.sha256 = digest;
        result.signature = QString::fromLatin1(signingKey.sign(digest.toLatin1()));
        return result;
    }
    // Finds the download folders by their prefix; an empty list means the updater cleaned up after
    // itself or never began.
    QStringList updateFolders() const {
        return QDir(temp_.path()).entryList({QString::fromLatin1(kUpdateTempPrefix) + QLatin1Char('*')}, QDir::Dirs);
    }
    // Counts whatever is not the manifest, so a request to an address without a route counts as
    // well. The comparison adds 1 or 0.
    qsizetype installerRequests() const {
        qsizetype count = 0;
        for (const auto& request : server.requests()) count += request.path != "/feed/latest.json";
        return count;
    }

    // Declared before previousTemp_, so the directory is made while TMPDIR still has its old
    // value. It is removed after the destructor has restored that value.
    QTemporaryDir temp_;
    QByteArray previousTemp_;
};

TEST_F(InstallerDownloadTest, AVerifiedInstallerIsOpenedAndTheProgramEndsAnUpperCaseDigestPassing) {
    UpdateCheckResult result = offered();
    const QString lower = *result.sha256;
    // The signature was made over the lower-case digest, so this passes only if case is ignored
    // both when the signature is verified and when the file is compared.
    result.sha256 = lower.toUpper();
    QList<std::pair<qint64, qint64>> progress;
    const UpdateOutcome outcome = runTask(downloadAndOpenInstaller(
        *checker, result, nullptr, [&](qint64 received, qint64 total) { progress.append({received, total}); }));

    EXPECT_TRUE(outcome.success);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(exits, 1);
    const QFileInfo installer(started[0]);
    EXPECT_EQ(installer.fileName(), QString::fromLatin1(test::kInstallerName));
    EXPECT_TRUE(installer.dir().dirName().startsWith(QString::fromLatin1(kUpdateTempPrefix)));
    QFile file(installer.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), kInstaller);
    ASSERT_FALSE(progress.isEmpty());
    // The last report must have both numbers at 50,000, the full size, so a progress bar ends at
    // its full length.
    EXPECT_EQ(progress.last(), std::make_pair(qint64(kInstaller.size()), qint64(kInstaller.size())));
}

TEST_F(InstallerDownloadTest, WithoutAContentLengthTheTotalIsUnknown) {
    QList<qint64> totals;
    UpdateCheckResult result = offered(QStringLiteral("unsized.AppImage"));
    const UpdateOutcome outcome =
        runTask(downloadAndOpenInstaller(*checker, result, nullptr, [&](qint64, qint64 total) { totals.append(total); }));
    EXPECT_TRUE(outcome.success);
    ASSERT_FALSE(totals.isEmpty());
    // Unknown is reported as -1 in every call, never as 0 or as the count received so far.
    EXPECT_TRUE(std::all_of(totals.begin(), totals.end(), [](qint64 total) { return total == -1; }));
}

TEST_F(InstallerDownloadTest, AWrongDigestRemovesTheDownloadAndOpensNothing) {
    UpdateCheckResult result = offered();
    const QString wrong = QString::fromLatin1(crypto::sha256("another file").toHex());
    result.sha256 = wrong;
    // The wrong digest is properly signed, so the offer gets past the signature check. Only
    // comparing the downloaded bytes can then refuse it, which is why exactly one request is
    // expected.
    result.signature = QString::fromLatin1(signingKey.sign(wrong.toLatin1()));
    const UpdateOutcome outcome = runTask(downloadAndOpenInstaller(*checker, result, nullptr, {}));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, QStringLiteral("Downloaded installer failed integrity verification (SHA-256 mismatch)."));
    EXPECT_EQ(installerRequests(), 1);
    EXPECT_TRUE(updateFolders().isEmpty());
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(exits, 0);
}

TEST_F(InstallerDownloadTest, UnverifiableOrUnsafeOffersAreRefusedBeforeAnyDownload) {
    const test::SigningKey otherKey;
    // Each row damages one thing in a good offer and names the message the user must see. A blank
    // digest counts as a missing one and gives the same message as a missing signature. The name
    // with "../" in front ends in the expected file name and is still refused, so the whole name
    // is compared and not just its last part.
    const struct {
        const char* what;
        // The fixture is passed as well, because the store row changes the install channel, which
        // is not part of the offer.
        std::function<void(UpdateCheckResult&, test::UpdateFixture&)> change;
        QString message;
    } cases[] = {
        {"signature by another key",
         [&](UpdateCheckResult& r, test::UpdateFixture&) { r.signature = QString::fromLatin1(otherKey.sign(r.sha256->toLatin1())); },
         QStringLiteral("The installer's checksum is not signed by the maker's release key.")},
        {"signature of another digest",
         [](UpdateCheckResult& r, test::UpdateFixture& f) { r.signature = QString::fromLatin1(f.signingKey.sign("00")); },
         QStringLiteral("The installer's checksum is not signed by the maker's release key.")},
        {"no signature", [](UpdateCheckResult& r, test::UpdateFixture&) { r.signature.reset(); },
         QStringLiteral("The installer cannot be verified: the update feed gives no signed checksum for it.")},
        {"no digest", [](UpdateCheckResult& r, test::UpdateFixture&) { r.sha256 = QStringLiteral("  "); },
         QStringLiteral("The installer cannot be verified: the update feed gives no signed checksum for it.")},
        {"plain http", [](UpdateCheckResult& r, test::UpdateFixture&) { r.assetUrl = QStringLiteral("http://cdn.example.invalid/a"); },
         QStringLiteral("The installer's address is not a secure (https) address.")},
        {"dotted name",
         [](UpdateCheckResult& r, test::UpdateFixture&) { r.assetName = QStringLiteral("../") + QString::fromLatin1(test::kInstallerName); },
         QStringLiteral("The update feed names an installer this copy does not expect.")},
        {"unexpected name", [](UpdateCheckResult& r, test::UpdateFixture&) { r.assetName = QStringLiteral(".bashrc"); },
         QStringLiteral("The update feed names an installer this copy does not expect.")},
        {"no installer", [](UpdateCheckResult& r, test::UpdateFixture&) { r.assetUrl.reset(); },
         QStringLiteral("No installer is available for this platform in the latest release.")},
        {"store copy", [](UpdateCheckResult&, test::UpdateFixture& f) { f.channel = QStringLiteral("homebrew"); },
         QStringLiteral("This copy was installed from ") + *InstallSource::forChannel(QStringLiteral("homebrew")).name +
             QStringLiteral(". Update it with: ") + *InstallSource::forChannel(QStringLiteral("homebrew")).updateCommand},
    };
    for (const auto& c : cases) {
        // Put back on each pass, so a row that changes the channel cannot affect the rows after
        // it.
        channel = QStringLiteral("cdn");
        UpdateCheckResult result = offered();
        c.change(result, *this);
        const UpdateOutcome outcome = runTask(downloadAndOpenInstaller(*checker, result, nullptr, {}));
        EXPECT_FALSE(outcome.success) << c.what;
        EXPECT_EQ(outcome.message, c.message) << c.what;
    }
    // Checked once after the loop, so these totals cover all the rows: not one of them may have
    // reached the server or made a folder.
    EXPECT_EQ(installerRequests(), 0);
    EXPECT_TRUE(updateFolders().isEmpty());
    EXPECT_TRUE(started.isEmpty());
}

TEST_F(InstallerDownloadTest, TransferFailuresRemoveThePartialDownload) {
    test::LogCapture log;
    CancelToken cancelled;
    // Cancelled before the download begins, so the result does not depend on how fast the local
    // server answers.
    cancelled.cancel(QStringLiteral("user_cancelled"));
    EXPECT_EQ(runTask(downloadAndOpenInstaller(*checker, offered(), &cancelled, {})).message,
              QStringLiteral("Update download cancelled."));
    EXPECT_EQ(log.linesWith(QStringLiteral("[update] download cancelled by user")).size(), 1);

    // No route serves this file, so the server answers 404. The digest and signature are still
    // good, which lets the offer get as far as the request.
    EXPECT_EQ(runTask(downloadAndOpenInstaller(*checker, offered(QStringLiteral("missing.AppImage")), nullptr, {})).message,
              QStringLiteral("Update download failed: the server answered 404."));
    EXPECT_TRUE(updateFolders().isEmpty());
    EXPECT_TRUE(started.isEmpty());
}

TEST_F(InstallerDownloadTest, AnInstallerThatCannotStartIsRemovedAndTheProgramStays) {
    // The download and its verification succeed here; only the launch fails. The exit must depend
    // on the launch, or the user would be left with neither program running.
    startSucceeds = false;
    const UpdateOutcome outcome = runTask(downloadAndOpenInstaller(*checker, offered(), nullptr, {}));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, QStringLiteral("The installer could not be started."));
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(updateFolders().isEmpty());
}

TEST_F(InstallerDownloadTest, BeforeExitingToTheInstallerTheDatabaseIsClosed) {
    ProviderScope scope;
    const auto database = scope.read(mapDatabaseProvider);
    // Running a statement makes sure the database is really open; otherwise the check after the
    // close would prove nothing.
    runTask(database->runStatement(QStringLiteral("CREATE TABLE IF NOT EXISTS t (x)")));
    ASSERT_TRUE(database->isOpen());
    runTask(closeForInstallerExit(&scope));
    EXPECT_TRUE(database->isClosed());
}

TEST(UpdateSignature, OnlyTheReleaseKeysSignatureOfTheLowerCaseDigestVerifies) {
    const test::SigningKey key;
    const QString publicKey = QString::fromLatin1(key.publicKey().toBase64());
    const QString digest = QStringLiteral("ab12");
    const QString signature = QString::fromLatin1(key.sign("ab12"));
    // The digest is lower-cased before verification: the key signed "ab12", and "AB12" still
    // passes.
    EXPECT_TRUE(verifyDigestSignature(publicKey, QStringLiteral("AB12"), signature));
    EXPECT_FALSE(verifyDigestSignature(publicKey, QStringLiteral("ab13"), signature));
    // Malformed input answers false and does not throw, so callers need only the one test.
    EXPECT_FALSE(verifyDigestSignature(publicKey, digest, QStringLiteral("not base64!")));
    EXPECT_FALSE(verifyDigestSignature(QStringLiteral("c2hvcnQ="), digest, signature));
}

}  // namespace
}  // namespace tarnwell
