/*
 * Finds the directory for the program's data: the stored override when there is one, otherwise the
 * platform's application-support directory. The store is asked on each call, so the answer does
 * not depend on any state held in memory.
 */
#include "app/settings/data_directory.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QDir>
#include <QFileInfo>

namespace tarnwell {

QCoro::Task<QString> dataDirectory() {
    const Channel preferences(QString::fromLatin1(bridge::channels::kPreferences));
    const QString override =
        (co_await preferences.invoke(QStringLiteral("get"), QString::fromLatin1(kDataDirPreferenceKey))).toString();
    if (!override.isEmpty()) {
        // An unusable override throws instead of falling back to the default, so a caller never
        // gets another directory than the one chosen.
        if (!QDir().mkpath(override) || !QFileInfo(override).isDir())
            throw DataDirectoryException(QStringLiteral("The data directory could not be created: ") + override);
        co_return override;
    }
    const Channel directories(QString::fromLatin1(bridge::channels::kDirectories));
    const QString support = (co_await directories.invoke(QStringLiteral("applicationSupport"))).toString();
    if (support.isEmpty())
        throw DataDirectoryException(QStringLiteral("The application-support directory is unavailable"));
    co_return support;
}

}  // namespace tarnwell
