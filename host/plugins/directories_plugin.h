#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// Standard directories: application support (created when missing) and temporary.
class DirectoriesPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
