#pragma once
// The model client of the AI settings in force, rebuilt whenever those settings change.

#include "app/core/providers.h"
#include "app/llm/learned_limits.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_activity.h"
#include "app/settings/runtime_command_options.h"

#include <memory>

namespace tarnwell {

extern const Provider<LlmClient> llmClientProvider;

// The hooks that depend on the provider: Ollama shows its off-GPU runs among the model-memory
// activities; the cloud providers whose output ceilings are measured ("anthropic", "openai") read
// and forget them. The usage totals are attached by the provider.
void attachProviderHooks(LlmClient& client, const AiSettings& settings,
                         std::shared_ptr<ModelMemoryActivities> activities,
                         std::shared_ptr<OutputLimitsNotifier> outputLimits);
// A local runtime's context fitter: LM Studio reloads the model with a window that holds the prompt,
// Ollama is given its num_ctx. Other providers keep the runtime's own window.
void attachContextFitter(LlmClient& client, const AiSettings& settings, std::shared_ptr<ModelMemoryActivities> activities,
                         std::shared_ptr<ContextLimitsNotifier> limits, const RuntimeCommandOptions& options = {});

}  // namespace tarnwell
