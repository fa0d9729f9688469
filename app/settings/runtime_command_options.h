#pragma once
// How the app runs LM Studio's `lms` tool and lets go of its models: the switches the LM Studio
// command line, model loader and `lms` services take, kept with the AI settings so that every
// part reads the same ones.

#include "app/core/providers.h"

namespace tarnwell {

struct RuntimeCommandOptions {
    // "--verbose" on every `lms` command, so the tool's own account of a failure reaches the log.
    bool verbose = false;
    // "-y" on `lms get`: a question of the tool never holds a download up.
    bool assumeYes = true;
    // "--gguf" on `lms get`: only GGUF builds of a model are fetched.
    bool ggufOnly = false;
    // Models are let go over LM Studio's socket only, never through `lms`.
    bool socketOnly = false;
    // "--quiet" on `lms` commands whose output is not read (unload).
    bool quiet = false;

    bool operator==(const RuntimeCommandOptions&) const = default;
};

// A new record with the defaults above.
extern const Provider<RuntimeCommandOptions> runtimeCommandOptionsProvider;

}  // namespace tarnwell
