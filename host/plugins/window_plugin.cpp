#include "host/plugins/window_plugin.h"

#include "bridge/channel_names.h"

#include <QMainWindow>

namespace tarnwell::host {

void WindowPlugin::registerWith(PluginRegistrar& registrar) {
    QMainWindow* window = registrar.window();
    registrar.channels().setMethodHandler(
        QString::fromLatin1(bridge::channels::kWindow),
        [window](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
            if (method == QLatin1String("initialize")) {
                window->show();
                reply(bridge::MethodResult::success());
            } else if (method == QLatin1String("setTitle")) {
                window->setWindowTitle(arguments.toString());
                reply(bridge::MethodResult::success());
            } else {
                reply(bridge::MethodResult::notImplemented());
            }
        });
}

}  // namespace tarnwell::host
