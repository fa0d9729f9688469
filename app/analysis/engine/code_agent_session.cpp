/*
 * Gathers what the model requests of a run draw on and opens it as one session. The prompt sources
 * wrap either the configuration itself or its language variant in a pair of closures, so callers
 * use both the same way. The factory joins such a source with the scope's client and the limits
 * computed from the configuration, and hands back a close function beside the session.
 */
#include "app/analysis/engine/code_agent_session.h"

#include "app/analysis/project/analysis_config.h"
#include "app/core/errors.h"
#include "app/runtimes/llm_client_provider.h"

#include <QPointer>

namespace tarnwell {

AnalysisPromptSource promptSourceOf(std::shared_ptr<CodebaseAnalysisConfig> config) {
    return {[config](const NodeSpec& node, std::shared_ptr<CodebaseScanState> notes, const QString& digest,
                     const QStringList& takenKeys) {
                return config->expandPrompt(node, std::move(notes), digest, takenKeys);
            },
            [config](const NodeSpec& root) { return config->digestPrompt(root); }};
}

AnalysisPromptSource promptSourceOf(MapLanguagePrompts prompts) {
    return {[prompts](const NodeSpec& node, std::shared_ptr<CodebaseScanState> notes, const QString& digest,
                      const QStringList& takenKeys) {
                return prompts.expandPrompt(node, std::move(notes), digest, takenKeys);
            },
            [prompts](const NodeSpec& root) { return prompts.digestPrompt(root); }};
}

AnalysisPromptSource withMapLanguage(std::shared_ptr<CodebaseAnalysisConfig> config,
                                     const std::optional<QString>& language) {
    // The language is dereferenced only past this test, so mapLanguageInstruction has to give
    // nothing for an absent one.
    if (!mapLanguageInstruction(language)) return promptSourceOf(std::move(config));
    return promptSourceOf(MapLanguagePrompts(std::move(config), *language));
}

// A null clock is replaced by the system clock, so clock() has one to hand out either way.
CodeAgentSession::CodeAgentSession(std::shared_ptr<LlmClient> client, AiSettings settings,
                                   AnalysisPromptSource prompts, AgentLimits limits,
                                   std::shared_ptr<const Clock> clock)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      prompts_(std::move(prompts)),
      limits_(std::move(limits)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

QCoro::Task<> CodeAgentSession::close() {
    events_.close();
    co_return;
}

const Provider<CodeAgentSessionFactory> codeAgentSessionFactory(
    QStringLiteral("codeAgentSessionFactory"), [](ProviderRef& ref) {
        // The factory may outlive the scope, so it holds the scope weakly and tests it on each
        // call; the client is read then too, not when the provider is built.
        QPointer<ProviderScope> scope(&ref.scope());
        return std::make_shared<CodeAgentSessionFactory>(
            [scope](std::shared_ptr<CodebaseAnalysisConfig> config, AiSettings settings,
                    AnalysisPromptSource prompts) {
                if (!scope) throw StateError(QStringLiteral("the application scope is gone"));
                auto session = std::make_shared<CodeAgentSession>(scope->read(llmClientProvider), std::move(settings),
                                                                  std::move(prompts), agentLimitsForCodebase(*config),
                                                                  std::make_shared<SystemClock>());
                // The close function shares ownership, so the session lives at least as long as
                // that function is kept.
                return OpenedCodeAgentSession{session, [session] { return session->close(); }};
            });
    });

}  // namespace tarnwell
