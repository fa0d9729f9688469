#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// SQLCipher set-up: confirms that the linked SQLite engine encrypts.
class SqlCipherPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
