#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// The rich clipboard bridge: plain text, HTML, PNG images and files.
class ClipboardPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
