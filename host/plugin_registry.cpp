#include "host/plugin_registry.h"

#include "host/plugins/window_plugin.h"

namespace tarnwell::host {

PluginRegistrar PluginRegistry::registrarFor(const QString& pluginKey) {
    keys_.append(pluginKey);
    return PluginRegistrar(channels_, window_);
}

void registerGeneratedPlugins(PluginRegistry& registry) {
    auto windowRegistrar = registry.registrarFor(QStringLiteral("WindowPlugin"));
    WindowPlugin::registerWith(windowRegistrar);
}

}  // namespace tarnwell::host
