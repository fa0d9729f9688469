#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// Application version information: name, package name, version text and build number.
class VersionInfoPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
