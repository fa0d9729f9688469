#pragma once
// A short agent run that answers a chat turn or an AI edit through the paper tools, with the papers
// they returned and the texts they made citable; none when the model will not use the tools.

#include "app/core/clock.h"
#include "app/llm/agent/agent_runner.h"
#include "app/llm/llm_client.h"
#include "app/papers/paper_services.h"

#include <memory>
#include <optional>

namespace tarnwell {

struct PaperResearchContext {
    // The tool set labelled "articles"; none when there is no such set.
    std::shared_ptr<ToolSet> articles;
    std::shared_ptr<LlmClient> client;
    std::shared_ptr<const Clock> clock;
    CatalogueLookup catalogueLookup = catalogueEntryFor;
};

// 6 turns, 600 s, 8 tool calls, no cap per turn, 8192 output tokens reserved.
AgentLimits paperResearchLimits();

// Throws the HTTP client's cancel error ("cancelled") when the run was cancelled, and the run's
// error when it failed.
QCoro::Task<std::optional<PaperToolAnswer>> runPaperResearch(PaperResearchContext context, PaperToolRequest request);

// The papers of the successful arxiv_ tool results, each id once, first one kept.
QList<PaperSource> collectToolPapers(const WireMessages& messages);

}  // namespace tarnwell
