#include "host/plugins/directories_plugin.h"

#include "bridge/channel_names.h"

#include <QDir>
#include <QStandardPaths>

namespace tarnwell::host {

namespace {

// The user's data home plus "tarnwell". AppDataLocation would add the organisation name as well
// (…/tarnwell/tarnwell on Linux). Named, not made: it is the default data directory, and one that
// went away must not come back empty behind the user's back.
bridge::MethodResult applicationSupportDirectory() {
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty())
        return bridge::MethodResult::error(QStringLiteral("unavailable"),
                                           QStringLiteral("The application support directory is unknown"));
    return bridge::MethodResult::success(QDir(dataHome).filePath(QStringLiteral("tarnwell")));
}

// The user's state home (XDG_STATE_HOME, else ~/.local/state) plus "tarnwell": where logs go that
// cannot be written beside the data. Qt 6.4 has no standard location for it.
bridge::MethodResult stateDirectory() {
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    if (stateHome.isEmpty() || QDir::isRelativePath(stateHome))
        stateHome = QDir::home().filePath(QStringLiteral(".local/state"));
    return bridge::MethodResult::success(QDir(stateHome).filePath(QStringLiteral("tarnwell")));
}

}  // namespace

void DirectoriesPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                          [](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                              if (method == QLatin1String("applicationSupport"))
                                                  return reply(applicationSupportDirectory());
                                              if (method == QLatin1String("state")) return reply(stateDirectory());
                                              if (method == QLatin1String("temporary"))
                                                  return reply(bridge::MethodResult::success(QDir::tempPath()));
                                              reply(bridge::MethodResult::notImplemented());
                                          });
}

}  // namespace tarnwell::host
