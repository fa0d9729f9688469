#pragma once

#include "host/plugin_registry.h"

namespace tarnwell::host {

// The inference bridge over ONNX Runtime: one environment, and sessions and values kept in tables under
// generated ids. Loading a model and running a session happen on worker threads.
class InferencePlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

}  // namespace tarnwell::host
