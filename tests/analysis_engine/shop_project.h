#pragma once
// The small project under tests/fixtures/analysis/shop and an analysis of it against a fake Ollama
// on 127.0.0.1: the precheck's configuration and a run's agent session over the real agent loop.

#include "app/analysis/engine/code_agent_session.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/project_file_system.h"
#include "app/llm/llm_client.h"
#include "tests/support/scripted_model_server.h"

#include <memory>

namespace tarnwell::test {

inline QString shopProjectRoot() { return QStringLiteral(TW_ANALYSIS_FIXTURES "/shop"); }

inline AiSettings ollamaSettings(const QString& baseUrl) {
    AiSettings settings = AiSettings::defaults();
    settings.loaded = true;
    settings.providerId = QStringLiteral("ollama");
    settings.baseUrl = baseUrl;
    settings.model = QStringLiteral("qwen3.8:27b");
    return settings;
}

struct ShopAnalysis {
    AiSettings settings;
    std::shared_ptr<CodebaseAnalysisConfig> config;
    std::shared_ptr<CodeAgentSession> agent;

    explicit ShopAnalysis(const ScriptedModel& model, std::optional<AgentLimits> limits = std::nullopt)
        : settings(ollamaSettings(model.baseUrl())) {
        const AnalysisPrecheck precheck = precheckAnalysis(std::make_shared<LocalFileSystem>(), std::nullopt,
                                                           AnalysisLens::architecture, shopProjectRoot(), settings);
        config = std::get<AnalysisPrecheckAccepted>(precheck).config;
        agent = std::make_shared<CodeAgentSession>(std::make_shared<LlmClient>(), settings, promptSourceOf(config),
                                                   limits.value_or(agentLimitsForCodebase(*config)), nullptr);
    }
};

// One model turn that calls a tool natively.
inline ScriptedModel::Reply toolCall(const char* name, OrderedJson arguments) {
    return ollamaCalls(OrderedJson::array({{{"name", name}, {"arguments", std::move(arguments)}}}));
}

inline OrderedJson layerNode(const char* key, const char* title, std::vector<std::string> evidence) {
    return {{"key", key}, {"kind", "layer"}, {"title", title}, {"detail", "What it does."}, {"evidence", evidence}};
}

}  // namespace tarnwell::test
