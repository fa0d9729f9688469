#include "host/plugins/directories_plugin.h"

#include "bridge/channel_names.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarnwell::host {

namespace {

// The user's data home plus "tarnwell". AppDataLocation would add the organisation name as well
// (…/tarnwell/tarnwell on Linux).
bridge::MethodResult applicationSupportDirectory() {
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString path = dataHome.isEmpty() ? QString() : QDir(dataHome).filePath(QStringLiteral("tarnwell"));
    // The folder holds the user's data: made private to its owner; its parents are made as usual.
    if (!path.isEmpty() && !QFileInfo(path).isDir() && QDir().mkpath(QFileInfo(path).absolutePath()))
        QDir().mkdir(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return bridge::MethodResult::error(QStringLiteral("unavailable"),
                                           QStringLiteral("The application support directory cannot be created"));
    return bridge::MethodResult::success(path);
}

}  // namespace

void DirectoriesPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                          [](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                              if (method == QLatin1String("applicationSupport"))
                                                  return reply(applicationSupportDirectory());
                                              if (method == QLatin1String("temporary"))
                                                  return reply(bridge::MethodResult::success(QDir::tempPath()));
                                              reply(bridge::MethodResult::notImplemented());
                                          });
}

}  // namespace tarnwell::host
