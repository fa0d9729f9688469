/*
 * Asks the update feed whether a newer version exists and remembers an offer in the settings.
 * UpdateChecker::check guards checkForUpdate, which for automatic checks first tries
 * cachedUpdateResult, then fetches latest.json, picks the version for the install channel and the
 * asset for this platform, and stores both through writeUpdateCache. The settings are the shared
 * state: what writeUpdateCache stores, a later cachedUpdateResult reads back. Version, install
 * source, clock and launcher come in through the options, so a caller can supply others than
 * defaultUpdateCheckerOptions does.
 */
#include "app/update/update_checker.h"

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/logging/logger.h"
#include "app/update/app_version.h"
#include "app/update/update_manifest.h"
#include "app/update/update_settings.h"
#include "app/update/update_version.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSysInfo>

#include <cstdlib>

namespace tarnwell {

namespace {

// The release signing key; the matching private key signs each installer's digest.
constexpr char kBuiltInUpdatePublicKey[] = "lIo88NACCM6hZAvBWu69x0t1yG6yS5M1LKexaiQ6xRI=";

// Used when the feed gives no usable version: latestVersion stays empty, whereas an up-to-date
// answer has it set.
UpdateCheckResult currentOnly(const QString& current) {
    UpdateCheckResult result;
    result.currentVersion = current;
    return result;
}

std::optional<QString> nonEmpty(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Makes missing and blank settings one case, so callers need only test for a value.
std::optional<QString> trimmedSetting(const SettingsMap& settings, const char* key) {
    const auto text = updateSettingText(settings, key);
    return text ? nonEmpty(text->trimmed()) : std::nullopt;
}

// An AppImage is the installer: it is made executable and started.
bool startInstaller(const QString& path) {
#if defined(Q_OS_MACOS)
    // The disk image is handed to the system's open command, so true means that open was started,
    // not that anything was installed.
    return QProcess::startDetached(QStringLiteral("open"), {path});
#else
    QFile file(path);
    // A newly written file has no execute bit on Linux and could not be started. The owner's bits
    // are added to the present permissions, which keeps the others.
    if (!file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser)) return false;
    return QProcess::startDetached(path, {});
#endif
}

}  // namespace

// The QPointer turns null if the scope is destroyed first, and isCreated avoids creating the
// database provider just to close it. The log is flushed last, so entries written during the close
// are included.
QCoro::Task<> closeForInstallerExit(QPointer<ProviderScope> scope) {
    if (scope && scope->isCreated(mapDatabaseProvider)) scope->read(mapDatabaseProvider)->close();
    co_await flushLog();
}

UpdateCheckerOptions defaultUpdateCheckerOptions(ProviderScope* scope) {
    UpdateCheckerOptions options;
    options.builtInFeedUrl = QString::fromLatin1(kBuiltInUpdateFeedUrl);
    options.builtInPublicKey = QString::fromLatin1(kBuiltInUpdatePublicKey);
    options.runningVersion = []() -> QCoro::Task<QString> { co_return (co_await readAppVersionInfo()).version; };
    options.installSource = detectInstallSource;
    options.installerNames = installerAssetNames();
    options.clock = std::make_shared<SystemClock>();
    QPointer<ProviderScope> guarded(scope);
    options.launcher.start = startInstaller;
    // Holds the guarded pointer and not the raw scope, because the launcher may be called long
    // after these options were built.
    options.launcher.exitProgram = [guarded]() -> QCoro::Task<> {
        auto close = closeForInstallerExit(guarded);
        co_await std::move(close);
        // _Exit runs no destructors and no atexit handlers, so whatever must reach the disk has to
        // be finished in closeForInstallerExit.
        std::_Exit(0);
    };
    return options;
}

UpdateChecker::UpdateChecker(UpdateCheckerOptions options)
    : options_(std::move(options)),
      http_(HttpClientOptions{{},
                              std::chrono::seconds(8),
                              std::chrono::seconds(30),
                              std::chrono::seconds(12),
                              {{"User-Agent", "tarnwell-updater"}}}) {}

const Provider<UpdateChecker> updateCheckerProvider(QStringLiteral("updateCheckerProvider"), [](ProviderRef& ref) {
    return std::make_shared<UpdateChecker>(defaultUpdateCheckerOptions(&ref.scope()));
});

QCoro::Task<UpdateCheckResult> UpdateChecker::check(bool manual) {
    // This answer lacks even currentVersion. busy_ is a plain bool, so checks are expected to come
    // from one thread.
    if (busy_) co_return UpdateCheckResult{};
    busy_ = true;
    // Clearing the flag in a destructor also covers a checkForUpdate that throws, such as with
    // UntrustedUpdateSource; otherwise later checks would all be turned away as busy. The checker
    // must outlive the running check, since the flag is held by reference.
    struct ClearBusy {
        bool& flag;
        ~ClearBusy() { flag = false; }
    } clear{busy_};
    co_return co_await checkForUpdate(manual);
}

bool isTrustedTransport(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // An address without a host, such as a file path, is refused whatever its scheme.
    if (url.host().isEmpty()) return false;
    if (scheme == u"https") return true;
    if (scheme != u"http") return false;
    const QHostAddress host(url.host());
    return url.host().compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || host.isLoopback();
}

std::optional<QUrl> resolveFeedUrl(const SettingsMap& settings, const QString& builtInFeedUrl) {
    QString text = updateSettingText(settings, update_keys::kFeedUrl).value_or(QString()).trimmed();
    if (text.isEmpty()) text = builtInFeedUrl.trimmed();
    if (text.isEmpty()) return std::nullopt;
    // Resolving a relative name replaces whatever follows the last slash: from "/app" latest.json
    // becomes "/latest.json", from "/app/" it becomes "/app/latest.json".
    if (!text.endsWith(QLatin1Char('/'))) text += QLatin1Char('/');
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

// None means that the feed has to be asked. A stored version that is skipped or no longer newer
// still gives an answer, with available false, so no request is made for it.
std::optional<UpdateCheckResult> cachedUpdateResult(const SettingsMap& settings, const QString& currentVersion,
                                                    std::chrono::system_clock::time_point now) {
    const auto checkedText = trimmedSetting(settings, update_keys::kLastCheckedAt);
    if (!checkedText) return std::nullopt;
    const auto checkedAt = Timestamp::tryParseIso8601(*checkedText);
    if (!checkedAt) return std::nullopt;
    // An answer stored at 08:00 still counts at exactly 14:00 and no longer after that.
    if (now - checkedAt->toTimePoint() > kUpdateCacheLifetime) return std::nullopt;
    const auto cached = trimmedSetting(settings, update_keys::kCachedLatestVersion);
    if (!cached) return std::nullopt;

    UpdateCheckResult result;
    result.currentVersion = currentVersion;
    result.latestVersion = *cached;
    // The skipped and running versions are compared on each read, so skipping a version or
    // updating the program takes effect without a new request.
    const QString skipped = trimmedSetting(settings, update_keys::kSkipVersion).value_or(QString());
    if (compareVersions(currentVersion, *cached) < 0 && *cached != skipped) {
        result.assetUrl = trimmedSetting(settings, update_keys::kCachedAssetUrl);
        result.assetName = trimmedSetting(settings, update_keys::kCachedAssetName);
        // An offer stored without an installer is not reused. This also covers a version stored
        // while it was skipped, whose asset fields are null: once the skip is lifted, the feed is
        // asked again.
        if (!result.assetUrl || !result.assetName) return std::nullopt;
        result.available = true;
        // The stored notes may belong to an earlier release, because writeUpdateCache leaves them
        // in place when the new ones are blank.
        if (trimmedSetting(settings, update_keys::kCachedNotesVersion) == cached)
            result.notesMarkdown = updateSettingText(settings, update_keys::kCachedNotesMarkdown);
        result.sha256 = trimmedSetting(settings, update_keys::kCachedSha256);
        result.signature = trimmedSetting(settings, update_keys::kCachedSignature);
    }
    return result;
}

std::optional<QVariantMap> findAssetByName(const QList<QVariantMap>& assets, const QStringList& wanted) {
    // The wanted names form the outer loop, so their order decides and not the feed's: wanted a, b
    // with assets b, a gives a.
    for (const QString& name : wanted)
        for (const QVariantMap& asset : assets)
            if (asset.value(QStringLiteral("name")).toString().trimmed() == name) return asset;
    return std::nullopt;
}

QStringList installerAssetNames() {
#if defined(Q_OS_MACOS)
    return {QStringLiteral("tarnwell-macos.dmg")};
#elif defined(Q_OS_WIN)
    return {QStringLiteral("tarnwell-windows-x64-setup.exe")};
#else
    const QString cpu = QSysInfo::currentCpuArchitecture();
    if (cpu == u"arm64") return {QStringLiteral("tarnwell-linux-aarch64.AppImage")};
    return {QStringLiteral("tarnwell-linux-x86_64.AppImage")};
#endif
}

void writeUpdateCache(SettingsMap& settings, const CachedInstaller& installer, const QString& version,
                      const QString& notes, std::chrono::system_clock::time_point now) {
    // Absent fields are written as null and not left out, so an address, digest or signature from
    // an earlier release cannot stay beside the new version.
    auto orNull = [](const std::optional<QString>& text) {
        return text ? OrderedJson(toUtf8(*text)) : OrderedJson(nullptr);
    };
    settings[update_keys::kLastCheckedAt] = toUtf8(Timestamp::fromTimePoint(now, true).toIso8601());
    settings[update_keys::kCachedLatestVersion] = toUtf8(version);
    settings[update_keys::kCachedAssetName] = orNull(installer.name);
    settings[update_keys::kCachedAssetUrl] = orNull(installer.url);
    settings[update_keys::kCachedSha256] = orNull(installer.sha256);
    settings[update_keys::kCachedSignature] = orNull(installer.signature);
    // Version and text are written together, so the stored version names the release that the
    // stored notes belong to.
    if (!notes.trimmed().isEmpty()) {
        settings[update_keys::kCachedNotesVersion] = toUtf8(version);
        settings[update_keys::kCachedNotesMarkdown] = toUtf8(notes);
    }
}

// An offer can be available without an installer, because checkForUpdate sets available even when
// no asset name matched.
bool lacksInstaller(const UpdateCheckResult& result) {
    auto blank = [](const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); };
    return result.available && (blank(result.assetUrl) || blank(result.assetName));
}

QCoro::Task<UpdateCheckResult> UpdateChecker::checkForUpdate(bool manual) {
    const QString current = (co_await options_.runningVersion()).trimmed();
    const SettingsMap settings = co_await readSettings();
    if (!manual) {
        // A manual check passes over the stored answer, though an offer it finds is stored for
        // later automatic checks.
        if (auto cached = cachedUpdateResult(settings, current, options_.clock->now())) co_return *cached;
    }
    const auto feed = resolveFeedUrl(settings, options_.builtInFeedUrl);
    if (!feed) co_return currentOnly(current);
    // Thrown before any request is made, so the caller can tell a refused feed from one that
    // offers nothing.
    if (!isTrustedTransport(*feed)) throw UntrustedUpdateSource(QStringLiteral("the update feed is not https"));

    const QUrl manifestUrl = feed->resolved(QUrl(QStringLiteral("latest.json")));
    auto fetch = http_.get(manifestUrl.toString());
    const HttpResponse response = co_await std::move(fetch);
    OrderedJson json;
    try {
        json = parseJson(response.body.toStdString(), kUpdateManifestMaxDepth);
    } catch (const FormatException&) {
        logError(QStringLiteral("[update] the manifest is not JSON"), std::current_exception(), {},
                 {LogUrlField(QStringLiteral("at"), manifestUrl.toString())});
        // A body that does not parse counts as no offer, and the stored answer is left as it was.
        co_return currentOnly(current);
    }
    if (!json.is_object()) co_return currentOnly(current);

    const UpdateManifest manifest = UpdateManifest::fromJson(json);
    const InstallSource source = co_await options_.installSource();
    const QString offered = manifest.versionForChannel(source.channel);
    if (offered.isEmpty()) co_return currentOnly(current);

    UpdateCheckResult result = currentOnly(current);
    result.latestVersion = offered;
    if (compareVersions(current, offered) >= 0) co_return result;

    const std::chrono::system_clock::time_point now = options_.clock->now();
    // The version and time are stored with an empty installer, so automatic checks within the
    // cache lifetime get "not available" without a request. offered is not empty here, so an unset
    // skip version cannot match.
    if (offered == trimmedSetting(settings, update_keys::kSkipVersion).value_or(QString())) {
        auto save = updateSettings([&](SettingsMap& map) { writeUpdateCache(map, {}, offered, {}, now); });
        co_await std::move(save);
        co_return result;
    }

    QList<QVariantMap> assets;
    QStringList offeredNames;
    for (const UpdateAsset& asset : manifest.assets) {
        // Resolving against the feed lets the manifest give asset addresses relative to it; an
        // absolute address stays as it is.
        assets.append({{QStringLiteral("name"), asset.name},
                       {QStringLiteral("browser_download_url"), feed->resolved(QUrl(asset.url)).toString()},
                       {QStringLiteral("sha256"), asset.sha256},
                       {QStringLiteral("signature"), asset.signature}});
        offeredNames.append(asset.name);
    }
    const auto picked = findAssetByName(assets, options_.installerNames);
    if (!picked)
        logWarn(QStringLiteral("[update] no installer for this platform in the feed"),
                {IdLogField(QStringLiteral("version"), offered),
                 LogIdListField(QStringLiteral("wanted"), options_.installerNames),
                 LogIdListField(QStringLiteral("offered"), offeredNames)});

    CachedInstaller installer;
    if (picked) {
        installer.name = picked->value(QStringLiteral("name")).toString();
        installer.url = picked->value(QStringLiteral("browser_download_url")).toString();
        // A blank digest or signature becomes absent; the offer still stands, but
        // downloadAndOpenInstaller refuses it for lack of a signed checksum.
        installer.sha256 = nonEmpty(picked->value(QStringLiteral("sha256")).toString().trimmed());
        installer.signature = nonEmpty(picked->value(QStringLiteral("signature")).toString().trimmed());
    }
    // The manifest's notes describe manifest.version, so a channel that is offered another version
    // gets none.
    const QString notes = offered == manifest.version ? manifest.notes : QString();
    // The lambda refers to locals of this coroutine, which stay alive because the save is awaited
    // before they go out of scope.
    auto save = updateSettings([&](SettingsMap& map) { writeUpdateCache(map, installer, offered, notes, now); });
    co_await std::move(save);

    // Set even when picked is empty, so the user can learn of the version; lacksInstaller tells
    // such an offer apart.
    result.available = true;
    result.notesMarkdown = notes;
    result.assetName = installer.name;
    result.assetUrl = installer.url;
    result.sha256 = installer.sha256;
    result.signature = installer.signature;
    result.feedUrl = feed->toString();
    co_return result;
}

}  // namespace tarnwell
