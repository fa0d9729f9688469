#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// Opens web, mail and file addresses with the desktop's handler; other schemes are refused.
class UrlLauncherPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
