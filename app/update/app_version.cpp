/*
 * Fetches the version details over a channel and shortens them to one line for display; a key
 * missing from the reply becomes an empty string.
 */
#include "app/update/app_version.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QVariantMap>

namespace tarnwell {

QCoro::Task<AppVersionInfo> readAppVersionInfo() {
    const Channel versionInfo(QString::fromLatin1(bridge::channels::kVersionInfo));
    const QVariantMap reply = (co_await versionInfo.invoke(QStringLiteral("get"))).toMap();
    co_return AppVersionInfo{
        reply.value(QStringLiteral("appName")).toString(),
        reply.value(QStringLiteral("packageName")).toString(),
        reply.value(QStringLiteral("version")).toString(),
        reply.value(QStringLiteral("buildNumber")).toString(),
    };
}

QString displayVersion(const AppVersionInfo& info) {
    // Everything from the first hyphen goes: "2.0.0-beta.1" with build " 5 " gives "2.0.0+5",
    // without a mark, because only "-test." adds one.
    QString shown = info.version.section(QLatin1Char('-'), 0, 0);
    if (const QString build = info.buildNumber.trimmed(); !build.isEmpty()) shown += QLatin1Char('+') + build;
    if (info.version.contains(QLatin1String("-test."))) shown += QStringLiteral(" (test)");
    return shown;
}

}  // namespace tarnwell
