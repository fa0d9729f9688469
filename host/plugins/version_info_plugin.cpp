/*
 * Answers get on the version channel with fixed texts and build-time values, and every other
 * method with notImplemented.
 */
#include "host/plugins/version_info_plugin.h"

#include "bridge/channel_names.h"

#include <QVariantMap>

namespace tarnwell::host {

void VersionInfoPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(
        QString::fromLatin1(bridge::channels::kVersionInfo),
        [](const QString& method, const QVariant&, bridge::ResultCallback reply) {
            if (method != QLatin1String("get")) return reply(bridge::MethodResult::notImplemented());
            // The two macros must expand to string literals, quotes included, as QStringLiteral
            // accepts nothing else; a bare number for the build would not compile.
            reply(bridge::MethodResult::success(QVariantMap{
                {QStringLiteral("appName"), QStringLiteral("Tarnwell")},
                {QStringLiteral("packageName"), QStringLiteral("com.tarnwell.tarnwell")},
                {QStringLiteral("version"), QStringLiteral(TARNWELL_VERSION_TEXT)},
                {QStringLiteral("buildNumber"), QStringLiteral(TARNWELL_BUILD_NUMBER)},
            }));
        });
}

}  // namespace tarnwell::host
