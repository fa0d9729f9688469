/*
 * Serves get, set, remove and all on the application's QSettings. Reads answer directly, while set
 * and remove fall through to a common ending that writes the store out and reports whether that
 * worked. Each call is answered before the handler returns.
 */
#include "host/plugins/preferences_plugin.h"

#include "bridge/channel_names.h"

#include <QSettings>
#include <QVariantMap>

namespace tarnwell::host {

namespace {

// The store of the running application (organisation and application names set by the program).
bridge::MethodResult handle(const QString& method, const QVariant& arguments) {
    // Opened anew for each call, which QSettings is made for: instances in one process share their
    // data.
    QSettings settings;
    if (method == QLatin1String("get")) {
        const QString key = arguments.toString();
        // A missing key is not an error but a null value.
        return bridge::MethodResult::success(settings.contains(key) ? settings.value(key) : QVariant());
    }
    if (method == QLatin1String("set")) {
        const QVariantMap map = arguments.toMap();
        const QString key = map.value(QStringLiteral("key")).toString();
        if (key.isEmpty())
            return bridge::MethodResult::error(QStringLiteral("invalid_arguments"), QStringLiteral("No key given"));
        settings.setValue(key, map.value(QStringLiteral("value")));
    } else if (method == QLatin1String("remove")) {
        // QSettings::remove with an empty key would clear the whole store.
        const QString key = arguments.toString();
        if (key.isEmpty())
            return bridge::MethodResult::error(QStringLiteral("invalid_arguments"), QStringLiteral("No key given"));
        settings.remove(key);
    } else if (method == QLatin1String("all")) {
        QVariantMap all;
        // allKeys also lists keys inside groups, by their full "group/key" names.
        for (const QString& key : settings.allKeys()) all.insert(key, settings.value(key));
        return bridge::MethodResult::success(all);
    } else {
        return bridge::MethodResult::notImplemented();
    }
    // Only set and remove arrive here. QSettings normally writes later, so sync forces the write
    // now and status can tell the caller of a failure.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return bridge::MethodResult::error(QStringLiteral("write_failed"),
                                           QStringLiteral("The preferences could not be written"));
    return bridge::MethodResult::success();
}

}  // namespace

void PreferencesPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                                          [](const QString& method, const QVariant& arguments,
                                             bridge::ResultCallback reply) { reply(handle(method, arguments)); });
}

}  // namespace tarnwell::host
