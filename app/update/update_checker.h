#pragma once
// Whether the update feed offers a version newer than the running one, with the installer for this
// platform; the answer is kept in the settings for six hours.

#include "app/core/clock.h"
#include "app/core/http/http_client.h"
#include "app/core/providers.h"
#include "app/settings/settings_store.h"
#include "app/update/install_source.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QPointer>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

struct UpdateCheckResult {
    bool available = false;
    std::optional<QString> currentVersion;
    std::optional<QString> latestVersion;
    std::optional<QString> notesMarkdown;
    std::optional<QString> assetName;
    std::optional<QString> assetUrl;
    std::optional<QString> sha256;
    std::optional<QString> signature;  // of the digest, from the feed
    std::optional<QString> feedUrl;  // absent for answers from the cache

    bool operator==(const UpdateCheckResult&) const = default;
};

// Opens a verified installer and ends the program.
struct InstallerLauncher {
    // Starts the installer detached; false when it could not be started.
    std::function<bool(const QString& installerPath)> start;
    // Ends the program with code 0 after the database is closed and the log flushed.
    std::function<QCoro::Task<>()> exitProgram;
};

struct UpdateCheckerOptions {
    QString builtInFeedUrl;
    // Base64 of the raw Ed25519 public key that signs the installers' digests.
    QString builtInPublicKey;
    std::function<QCoro::Task<QString>()> runningVersion;
    std::function<QCoro::Task<InstallSource>()> installSource;
    QStringList installerNames;
    std::shared_ptr<const Clock> clock;
    InstallerLauncher launcher;
};

// Before the program ends for the installer: the database is closed and the log written out.
QCoro::Task<> closeForInstallerExit(QPointer<ProviderScope> scope);

// The program's options: built-in feed and key, version channel, detected install source, the
// system clock, the platform's installer names and a launcher that ends the process.
UpdateCheckerOptions defaultUpdateCheckerOptions(ProviderScope* scope);

inline constexpr auto kUpdateCacheLifetime = std::chrono::hours(6);

class UpdateChecker {
public:
    explicit UpdateChecker(UpdateCheckerOptions options);

    const UpdateCheckerOptions& options() const { return options_; }
    UpdateCheckerOptions& options() { return options_; }
    HttpClient& http() { return http_; }
    bool busy() const { return busy_; }

    // While a check runs, answers at once with nothing available.
    QCoro::Task<UpdateCheckResult> check(bool manual);
    QCoro::Task<UpdateCheckResult> checkForUpdate(bool manual);

private:
    UpdateCheckerOptions options_;
    HttpClient http_;
    bool busy_ = false;
};

extern const Provider<UpdateChecker> updateCheckerProvider;

// A feed or installer address that is neither https nor http to the loopback host.
class UntrustedUpdateSource : public Error {
public:
    using Error::Error;
};

// The feed address with a final "/", or none.
std::optional<QUrl> resolveFeedUrl(const SettingsMap& settings, const QString& builtInFeedUrl);
// https, or http to the loopback host (local test servers).
bool isTrustedTransport(const QUrl& url);
std::optional<UpdateCheckResult> cachedUpdateResult(const SettingsMap& settings, const QString& currentVersion,
                                                    std::chrono::system_clock::time_point now);
// The first asset map (keys name, browser_download_url, sha256, signature) whose trimmed name equals a
// wanted name, wanted names in order.
std::optional<QVariantMap> findAssetByName(const QList<QVariantMap>& assets, const QStringList& wanted);
// The installer names wanted on this platform, by preference.
QStringList installerAssetNames();
struct CachedInstaller {
    std::optional<QString> name;
    std::optional<QString> url;
    std::optional<QString> sha256;
    std::optional<QString> signature;
};
void writeUpdateCache(SettingsMap& settings, const CachedInstaller& installer, const QString& version,
                      const QString& notes, std::chrono::system_clock::time_point now);
bool lacksInstaller(const UpdateCheckResult& result);

}  // namespace tarnwell
