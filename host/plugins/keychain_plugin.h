#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// The keychain store over the desktop's secret service; nothing is kept anywhere else.
class KeychainPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
