#pragma once
// The small project under tests/fixtures/analysis/shop and an analysis of it against a fake Ollama
// on 127.0.0.1: the precheck's configuration, a run's agent session over the real agent loop, and
// the children a played model gives each node of the shop.

#include "app/analysis/engine/code_agent_session.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/project_file_system.h"
#include "app/llm/llm_client.h"
#include "tests/analysis_engine/playbook_model.h"
#include "tests/support/scripted_model_server.h"

#include <memory>

namespace tarnwell::test {

QString shopProjectRoot();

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

// Three layers of the shop, one module each, and one unit below the cart: eight nodes at depth deep.
inline std::map<std::string, std::vector<PlayedChild>> shopPlaybook() {
    return {
        {"root",
         {{"layer.web", "Web entry", {"app.py"}},
          {"layer.shopping", "Shopping", {"shop/cart.py"}},
          {"layer.payment", "Payments", {"shop/payment.py"}}}},
        {"layer.web", {{"module.routes", "Routes", {"app.py"}}}},
        {"layer.shopping", {{"module.cart", "Cart", {"shop/cart.py"}}}},
        {"layer.payment", {{"module.charge", "Charging", {"shop/payment.py"}}}},
        {"module.cart", {{"unit.cart.total", "Cart total", {"shop/cart.py"}}}},
    };
}

}  // namespace tarnwell::test
