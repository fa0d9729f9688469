/*
 * Works out which channel this copy came from by asking several sources in a fixed order, the
 * first answer winning: a stamp file, the environment, the channel set at build time, and at last
 * the direct download. Stamp files are read on a worker, and an unreadable one is logged and
 * passed over. Channel ids read from text are lower-cased and then looked up in the table, which
 * supplies name and command. detectInstallSource runs this once for the process and gives its
 * callers the same result.
 */
#include "app/update/install_source.h"

#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/worker.h"
#include "app/logging/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcessEnvironment>
#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace tarnwell {

#ifndef TARNWELL_INSTALL_CHANNEL
#define TARNWELL_INSTALL_CHANNEL ""
#endif

// Ids are matched exactly, so a new row needs a lower-case id. tableRow returns pointers into this
// static vector, so it must not change after it is built.
const std::vector<InstallChannel>& installChannelTable() {
    static const std::vector<InstallChannel> table = {
        {"cdn", "Direct download", nullptr},
        {"snap", "Snap Store", "sudo snap refresh tarnwell"},
        {"flathub", "Flathub", "flatpak update app.tarnwell.Tarnwell"},
        {"appimage", "AppImage", nullptr},
        {"msstore", "Microsoft Store", nullptr},
        {"winget", "winget", "winget upgrade quorvatel.Tarnwell"},
        {"choco", "Chocolatey", "choco upgrade tarnwell"},
        {"homebrew", "Homebrew", "brew upgrade --cask tarnwell"},
        {"scoop", "Scoop", "scoop update tarnwell"},
        {"aur", "AUR", "yay -Syu tarnwell-bin"},
        {"play", "Google Play", nullptr},
        {"macappstore", "the App Store", nullptr},
    };
    return table;
}

namespace {

const InstallChannel* tableRow(const QString& channel) {
    for (const InstallChannel& row : installChannelTable())
        if (channel == QLatin1String(row.id)) return &row;
    return nullptr;
}

// A null pointer has to become nullopt rather than an empty string, since callers test whether the
// optional is set.
std::optional<QString> optionalText(const char* text) {
    return text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

// Strictly inside: the directory itself does not count.
bool liesInside(const QString& path, const QString& directory) {
    if (directory.isEmpty()) return false;
    const QString cleanDirectory = QDir::cleanPath(directory);
    const QString cleanPath = QDir::cleanPath(path);
    // The closing slash keeps siblings apart: "/snap/foo" becomes "/snap/foo/", which matches
    // "/snap/foo/12/bin/x" but not "/snap/foobar/x". A root directory already ends in a slash and
    // gets no second one.
    const QString prefix = cleanDirectory.endsWith(QLatin1Char('/')) ? cleanDirectory : cleanDirectory + QLatin1Char('/');
    return cleanPath.startsWith(prefix) && cleanPath.size() > prefix.size();
}

}  // namespace

InstallSource InstallSource::forChannel(const QString& channel) {
    const InstallChannel* row = tableRow(channel);
    if (!row) return {channel, std::nullopt, std::nullopt};
    return {channel, optionalText(row->name), optionalText(row->updateCommand)};
}

QString InstallSource::displayName() const {
    if (name && !name->trimmed().isEmpty()) return name->trimmed();
    return channel;
}

// The lines "channel = Snap" and "name=My Store" give channel snap, the name My Store and the
// table's snap command, since explicit fields replace only their own table entry. A repeated key
// takes its last non-empty value; without a channel the whole stamp is ignored.
std::optional<InstallSource> parseInstallChannelStamp(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    QString channel;
    std::optional<QString> name;
    std::optional<QString> updateCommand;
    QString normalised = *text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QString& rawLine : normalised.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Below 1 covers both a line without "=" and one with nothing before it. Only the first
        // "=" splits, so a command may contain further ones.
        if (equals < 1) continue;
        const QString key = line.left(equals).trimmed().toLower();
        const QString value = line.mid(equals + 1).trimmed();
        if (value.isEmpty()) continue;
        if (key == QLatin1String("channel")) channel = value.toLower();
        else if (key == QLatin1String("name")) name = value;
        else if (key == QLatin1String("update_command")) updateCommand = value;
    }
    if (channel.isEmpty()) return std::nullopt;
    InstallSource source = InstallSource::forChannel(channel);
    if (name) source.name = name;
    if (updateCommand) source.updateCommand = updateCommand;
    return source;
}

bool fileExistsSync(const QString& path) { return QFileInfo::exists(path); }

std::optional<InstallSource> detectInstallSourceFromEnvironment(const QMap<QString, QString>& environment,
                                                                const QString& executablePath,
                                                                const FileExists& fileExists) {
    const auto variable = [&environment](const char* key) { return environment.value(QString::fromLatin1(key)).trimmed(); };
    const QString snap = variable("SNAP");
    const QString snapName = variable("SNAP_NAME");
    // Child processes inherit these variables, so a program merely started from some snap can have
    // them too; the executable's own path must confirm it.
    if (!snap.isEmpty() && !snapName.isEmpty() &&
        (liesInside(executablePath, snap) || liesInside(executablePath, QStringLiteral("/snap/") + snapName)))
        return InstallSource::forChannel(QStringLiteral("snap"));
    if (!variable("FLATPAK_ID").isEmpty() || fileExists(QStringLiteral("/.flatpak-info")))
        return InstallSource::forChannel(QStringLiteral("flathub"));
    if (!variable("APPIMAGE").isEmpty()) return InstallSource::forChannel(QStringLiteral("appimage"));
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> readInstallChannelStamp(QString executableDirectory) {
    const QDir directory(executableDirectory);
    // For "/opt/app/bin" the places are "/opt/app/bin/install_channel" and
    // "/opt/app/Resources/install_channel"; the second fits a macOS bundle, where the executable's
    // folder and Resources are neighbours.
    const QStringList candidates = {
        directory.filePath(QString::fromLatin1(kInstallChannelStampName)),
        QDir(QDir::cleanPath(directory.filePath(QStringLiteral("..")))).filePath(QStringLiteral("Resources/") +
                                                                                  QString::fromLatin1(kInstallChannelStampName)),
    };
    // The first stamp that can be read ends the search, even if it is empty or names no channel. A
    // missing or failing one moves on to the next.
    for (const QString& candidate : candidates) {
        try {
            auto read = runOnWorker([candidate]() -> std::optional<QString> {
                if (!QFileInfo::exists(candidate)) return std::nullopt;
                QFile file(candidate);
                if (!file.open(QIODevice::ReadOnly))
                    throw FileSystemException(QStringLiteral("Cannot open the stamp file"), candidate, std::nullopt);
                return QString::fromUtf8(file.readAll());
            });
            if (auto text = co_await std::move(read)) co_return text;
        } catch (...) {
            logDebug(QStringLiteral("[channel] stamp unreadable"),
                     {LogPathField(QStringLiteral("at"), candidate), ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    co_return std::nullopt;
}

QString buildInstallChannel() { return QStringLiteral(TARNWELL_INSTALL_CHANNEL).trimmed().toLower(); }

QCoro::Task<InstallSource> detectInstallSourceIn(QString executablePath, QMap<QString, QString> environment,
                                                 FileExists fileExists) {
    auto read = readInstallChannelStamp(QFileInfo(executablePath).absolutePath());
    if (auto stamped = parseInstallChannelStamp(co_await std::move(read))) co_return *stamped;
    if (auto detected = detectInstallSourceFromEnvironment(environment, executablePath, fileExists)) co_return *detected;
    if (const QString built = buildInstallChannel(); !built.isEmpty()) co_return InstallSource::forChannel(built);
    // This fallback carries no name, so it is not equal to forChannel("cdn"), which has one;
    // isDirectDownload compares just the channel and accepts both.
    co_return InstallSource{QString::fromLatin1(kDirectDownloadChannel), std::nullopt, std::nullopt};
}

namespace {

QMap<QString, QString> processEnvironment() {
    QMap<QString, QString> environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys()) environment.insert(key, system.value(key));
    return environment;
}

QCoro::Task<> fulfil(std::shared_ptr<QPromise<InstallSource>> promise) {
    // Resolving symlinks first matters for the steps after it: the stamp is looked for beside the
    // real file, and the snap test gets the real path.
    const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    auto detection = detectInstallSourceIn(executable, processEnvironment(), fileExistsSync);
    promise->addResult(co_await std::move(detection));
    promise->finish();
}

}  // namespace

QCoro::Task<InstallSource> detectInstallSource() {
    // The static initialiser runs at the first call only, even with several threads. The future is
    // taken before the detection starts, and the coroutine's shared pointer keeps the promise
    // alive until finish().
    static const QFuture<InstallSource> detection = [] {
        auto promise = std::make_shared<QPromise<InstallSource>>();
        promise->start();
        QFuture<InstallSource> future = promise->future();
        // Nothing in the detection throws: every step falls back to the next.
        detach(fulfil(promise));
        return future;
    }();
    QFuture<InstallSource> shared = detection;
    co_return co_await shared;
}

}  // namespace tarnwell
