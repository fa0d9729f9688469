/*
 * Finds the data directory by asking the host over channels, the stored override first and the
 * application-support directory as the fallback, and offers helpers that compare, join and check
 * paths. The helpers work on the local file system and create nothing.
 */
#include "app/storage/data_directory.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QDir>
#include <QFileInfo>

namespace tarnwell {

QCoro::Task<QString> dataDirectory() {
    // g++ 12 destroys temporaries of a co_await expression twice: calls are built in locals.
    const Channel preferences(QString::fromLatin1(bridge::channels::kPreferences));
    // A preference that was never set converts to an empty string, so it takes the same way to the
    // default as one stored empty.
    auto readOverride = preferences.invoke(QStringLiteral("get"), QString::fromLatin1(kDataDirPreferenceKey));
    const QString override = (co_await std::move(readOverride)).toString();
    if (!override.isEmpty()) co_return override;
    auto locating = applicationSupportDirectory();
    co_return co_await std::move(locating);
}

QCoro::Task<QString> applicationSupportDirectory() {
    const Channel directories(QString::fromLatin1(bridge::channels::kDirectories));
    auto readSupport = directories.invoke(QStringLiteral("applicationSupport"));
    const QString support = (co_await std::move(readSupport)).toString();
    if (support.isEmpty())
        throw DataDirectoryException(QStringLiteral("The application-support directory is unavailable"));
    co_return support;
}

namespace {

QString canonicalDirectory(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // Qt returns an empty canonical path for a file that does not exist. Such paths are compared
    // by their text instead: "/data/x/../y/" and "/data/y" both become "/data/y".
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

}  // namespace

bool isSameDirectory(const QString& a, const QString& b) { return canonicalDirectory(a) == canonicalDirectory(b); }

QString pathIn(const QString& directory, const QString& name) { return QDir(directory).filePath(name); }

std::optional<QString> typedDataDirectory(const QString& text) {
    QString path = text.trimmed();
    // Just the user's own home is expanded: "~/maps" becomes a full path, while "~other/maps"
    // stays as typed and is refused below as relative.
    if (path == u'~' || path.startsWith(QLatin1String("~/"))) path.replace(0, 1, QDir::homePath());
    if (path.isEmpty() || QDir::isRelativePath(path)) return std::nullopt;
    return QDir::cleanPath(path);
}

}  // namespace tarnwell
