#pragma once
// The model client of the AI settings in force, rebuilt whenever those settings change.

#include "app/core/providers.h"
#include "app/llm/llm_client.h"

namespace tarnwell {

extern const Provider<LlmClient> llmClientProvider;

}  // namespace tarnwell
