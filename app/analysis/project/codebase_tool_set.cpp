/*
 * Offers an agent the code-reading tools of a prepared project, plus map tools when a scan state
 * exists. The constructor gathers the request's values into one shared context, which the map
 * tools then work on. Callers run prepare first, because tools returns an empty list until the
 * project has a sandbox.
 */
#include "app/analysis/project/codebase_tool_set.h"

#include "app/analysis/project/code_tools.h"
#include "app/core/clock.h"

namespace tarnwell {

CodebaseToolSet::CodebaseToolSet(std::shared_ptr<CodebaseAnalysisConfig> config, NodeSpec node,
                                 std::shared_ptr<CodebaseScanState> state, QSet<QString> existingKeys,
                                 std::optional<ExpansionScope> scope, std::shared_ptr<const Clock> clock)
    : config_(std::move(config)), context_(std::make_shared<MapToolContext>()), clock_(std::move(clock)) {
    // Read through config_, since the parameter was already moved from in the initializer list.
    context_->lens = config_->lens;
    context_->allowedTools = config_->mapTools;
    context_->relationBudget = config_->relationBudget;
    context_->node = std::move(node);
    context_->state = std::move(state);
    context_->existingKeys = std::move(existingKeys);
    context_->scope = std::move(scope);
    // The caller's clock wins, then the project's, then the system's; the choice is made once, so
    // a clock set on the project later is not picked up.
    if (!clock_) clock_ = config_->project->clock ? config_->project->clock : std::make_shared<SystemClock>();
}

QCoro::Task<ToolSetPreparation> CodebaseToolSet::prepare(ToolSession session) {
    co_return co_await config_->prepared(session.cancelToken());
}

QCoro::Task<QList<AgentTool>> CodebaseToolSet::tools(ToolSession) {
    if (!config_->project->sandbox) co_return QList<AgentTool>{};
    QList<AgentTool> offered = codeTools(config_->project, clock_);
    if (context_->state) offered << mapTools(context_);
    co_return offered;
}

std::optional<ToolPermissions> CodebaseToolSet::permissions() const {
    ToolPermissions grants;
    grants.localFiles = true;
    // Follows the same pointer test that decides in tools whether map tools are offered, so the
    // two must change together.
    grants.mapWrite = context_->state != nullptr;
    return grants;
}

std::map<QString, std::shared_ptr<ToolSet>> toolSetsByLabel(std::shared_ptr<ToolSet> articles) {
    return {{QStringLiteral("articles"), std::move(articles)}, {QStringLiteral("codebase"), codebaseToolSetProvider()}};
}

std::shared_ptr<CodebaseToolSet> codebaseToolSetProvider() {
    auto config = CodebaseAnalysisConfig::initDefaults();
    const NodeSpec root = config->rootNodeSpec();
    return std::make_shared<CodebaseToolSet>(config, root, std::make_shared<CodebaseScanState>());
}

}  // namespace tarnwell
