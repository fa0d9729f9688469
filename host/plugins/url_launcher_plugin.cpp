/*
 * Answers whether an address may be opened and opens it through the desktop. Both methods apply
 * isLaunchable, so launch refuses what canLaunch denies.
 */
#include "host/plugins/url_launcher_plugin.h"

#include "bridge/channel_names.h"

#include <QDesktopServices>
#include <QUrl>

namespace tarnwell::host {

namespace {

// Only these schemes reach the desktop: anything else could start an arbitrary handler.
bool isLaunchable(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) return !url.host().isEmpty();
    // The path of a mailto address holds the recipient, so a bare "mailto:" is refused.
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    if (scheme == QLatin1String("file")) return url.isLocalFile() && !url.toLocalFile().isEmpty();
    return false;
}

}  // namespace

void UrlLauncherPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(
        QString::fromLatin1(bridge::channels::kUrlLauncher),
        [](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
            // Strict parsing leaves a malformed address invalid instead of repairing it.
            const QUrl url(arguments.toString(), QUrl::StrictMode);
            if (method == QLatin1String("canLaunch")) return reply(bridge::MethodResult::success(isLaunchable(url)));
            // False covers both a refused address and a desktop that could not open it.
            if (method == QLatin1String("launch"))
                return reply(bridge::MethodResult::success(isLaunchable(url) && QDesktopServices::openUrl(url)));
            reply(bridge::MethodResult::notImplemented());
        });
}

}  // namespace tarnwell::host
