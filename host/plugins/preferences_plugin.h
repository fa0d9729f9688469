#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// The platform preferences store (QSettings of the application).
class PreferencesPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
