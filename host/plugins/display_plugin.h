#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// Display information: the screens and the text scale factor.
class DisplayPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
