#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// Window control: initialise, set title, hide, destroy, intercepted close requests and focus events.
class WindowPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
