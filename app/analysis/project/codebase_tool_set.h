#pragma once
// The tool set of one analysis request: the four code tools over the prepared project, then the
// map tools when the request has a scan state to leave its notes in.

#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/map_tools.h"
#include "app/llm/agent/agent_tools.h"

#include <map>
#include <memory>
#include <optional>

namespace tarnwell {

class Clock;

class CodebaseToolSet final : public ToolSet {
public:
    CodebaseToolSet(std::shared_ptr<CodebaseAnalysisConfig> config, NodeSpec node,
                    std::shared_ptr<CodebaseScanState> state = nullptr, QSet<QString> existingKeys = {},
                    std::optional<ExpansionScope> scope = std::nullopt, std::shared_ptr<const Clock> clock = nullptr);

    QString label() const override { return QStringLiteral("codebase"); }
    // The configuration's one preparation, started with the first caller's cancel token.
    QCoro::Task<ToolSetPreparation> prepare(ToolSession session) override;
    // None before the project is prepared.
    QCoro::Task<QList<AgentTool>> tools(ToolSession session) override;
    std::optional<ToolPermissions> permissions() const override;
    bool supports(const CatalogueModel* entry) const override { return isRecommendedLocalModel(entry); }

    const std::shared_ptr<CodebaseAnalysisConfig>& config() const { return config_; }
    const NodeSpec& node() const { return context_->node; }
    const std::shared_ptr<CodebaseScanState>& scanState() const { return context_->state; }
    const QSet<QString>& existingKeys() const { return context_->existingKeys; }
    const std::optional<ExpansionScope>& scope() const { return context_->scope; }

private:
    std::shared_ptr<CodebaseAnalysisConfig> config_;
    std::shared_ptr<MapToolContext> context_;
    std::shared_ptr<const Clock> clock_;
};

// Label to tool set; "articles" comes from the paper search, "codebase" is the set of the default
// configuration.
std::map<QString, std::shared_ptr<ToolSet>> toolSetsByLabel(std::shared_ptr<ToolSet> articles);
// A set over the default configuration, its root, a fresh scan state and no taken keys.
std::shared_ptr<CodebaseToolSet> codebaseToolSetProvider();

}  // namespace tarnwell
