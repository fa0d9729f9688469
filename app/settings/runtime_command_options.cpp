/*
 * Provides a newly built set of runtime command switches, each at its default.
 */
#include "app/settings/runtime_command_options.h"

namespace tarnwell {

const Provider<RuntimeCommandOptions> runtimeCommandOptionsProvider(
    QStringLiteral("runtimeCommandOptionsProvider"), [](ProviderRef&) { return std::make_shared<RuntimeCommandOptions>(); });

}  // namespace tarnwell
