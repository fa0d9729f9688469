#pragma once
// What every model request of one analysis run shares: the model client, the settings, the source
// of its prompts, the agent limits of code analysis, a clock, and the stream on which the agent
// events of its requests are passed on.

#include "app/analysis/engine/event_stream.h"
#include "app/analysis/project/analysis_prompts.h"
#include "app/core/providers.h"
#include "app/llm/agent/agent_runner.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tarnwell {

class LlmClient;

// The prompts of a run's requests: an expansion is given the notes its map tools fill, the digest
// text and the keys the run already uses.
struct AnalysisPromptSource {
    std::function<AnalysisPromptSpec(const NodeSpec& node, std::shared_ptr<CodebaseScanState> notes,
                                     const QString& digest, const QStringList& takenKeys)>
        expansionPrompt;
    std::function<AnalysisPromptSpec(const NodeSpec& root)> digestPrompt;
};

AnalysisPromptSource promptSourceOf(std::shared_ptr<CodebaseAnalysisConfig> config);
AnalysisPromptSource promptSourceOf(MapLanguagePrompts prompts);
// The configuration's prompts, asking for the map's language when it gives an instruction.
AnalysisPromptSource withMapLanguage(std::shared_ptr<CodebaseAnalysisConfig> config,
                                     const std::optional<QString>& language);

class CodeAgentSession {
public:
    CodeAgentSession(std::shared_ptr<LlmClient> client, AiSettings settings, AnalysisPromptSource prompts,
                     AgentLimits limits, std::shared_ptr<const Clock> clock);

    const std::shared_ptr<LlmClient>& client() const { return client_; }
    const AiSettings& settings() const { return settings_; }
    const AnalysisPromptSource& prompts() const { return prompts_; }
    const AgentLimits& limits() const { return limits_; }
    const std::shared_ptr<const Clock>& clock() const { return clock_; }
    EventStream<AgentEvent>& events() { return events_; }

    // Closes the event stream; later events of a request are dropped.
    QCoro::Task<> close();

private:
    std::shared_ptr<LlmClient> client_;
    AiSettings settings_;
    AnalysisPromptSource prompts_;
    AgentLimits limits_;
    std::shared_ptr<const Clock> clock_;
    EventStream<AgentEvent> events_;
};

struct OpenedCodeAgentSession {
    std::shared_ptr<CodeAgentSession> session;
    std::function<QCoro::Task<>()> close;
};

using CodeAgentSessionFactory = std::function<OpenedCodeAgentSession(
    std::shared_ptr<CodebaseAnalysisConfig> config, AiSettings settings, AnalysisPromptSource prompts)>;

// Opens a run's agent session over the scope's model client, with the limits of the configuration.
extern const Provider<CodeAgentSessionFactory> codeAgentSessionFactory;

}  // namespace tarnwell
