/*
 * Connects the native plugins to the channels. A constant table pairs each key with a static
 * registration function, and one loop walks it from top to bottom, so the table order is the
 * registration order. For each row the registry notes the key and hands out a registrar carrying
 * the shared channels and window.
 */
#include "host/plugin_registry.h"

#include "host/plugins/clipboard_plugin.h"
#include "host/plugins/directories_plugin.h"
#include "host/plugins/display_plugin.h"
#include "host/plugins/file_dialog_plugin.h"
#include "host/plugins/inference_plugin.h"
#include "host/plugins/keychain_plugin.h"
#include "host/plugins/preferences_plugin.h"
#include "host/plugins/sqlcipher_plugin.h"
#include "host/plugins/url_launcher_plugin.h"
#include "host/plugins/version_info_plugin.h"
#include "host/plugins/window_plugin.h"

namespace tarnwell::host {

namespace {

struct PluginEntry {
    const char* key;
    void (*registerWith)(PluginRegistrar&);
};

// The fixed registration order of the native plugins.
constexpr PluginEntry kPlugins[] = {
    {"FileDialogPlugin", &FileDialogPlugin::registerWith},   {"InferencePlugin", &InferencePlugin::registerWith},
    {"KeychainPlugin", &KeychainPlugin::registerWith},       {"VersionInfoPlugin", &VersionInfoPlugin::registerWith},
    {"DirectoriesPlugin", &DirectoriesPlugin::registerWith}, {"ClipboardPlugin", &ClipboardPlugin::registerWith},
    {"DisplayPlugin", &DisplayPlugin::registerWith},         {"PreferencesPlugin", &PreferencesPlugin::registerWith},
    {"SqlCipherPlugin", &SqlCipherPlugin::registerWith},     {"UrlLauncherPlugin", &UrlLauncherPlugin::registerWith},
    {"WindowPlugin", &WindowPlugin::registerWith},
};

}  // namespace

// The key is noted before the plugin has registered anything, and a repeated key is appended
// again. The registrar refers to the registry's channels and window without owning them, so both
// must outlive it.
PluginRegistrar PluginRegistry::registrarFor(const QString& pluginKey) {
    keys_.append(pluginKey);
    return PluginRegistrar(channels_, window_);
}

void registerGeneratedPlugins(PluginRegistry& registry) {
    for (const PluginEntry& plugin : kPlugins) {
        // A named variable because registerWith takes a non-const reference. It lives for one pass
        // only, so a plugin must not keep a reference to it.
        PluginRegistrar registrar = registry.registrarFor(QString::fromLatin1(plugin.key));
        plugin.registerWith(registrar);
    }
}

}  // namespace tarnwell::host
