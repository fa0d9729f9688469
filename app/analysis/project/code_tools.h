#pragma once
// The agent's four read-only tools over a prepared project: code_manifest, code_list_directory,
// code_read_file and code_search. Every answer is charged against the run's read budget.

#include "app/analysis/project/folder_survey.h"
#include "app/llm/agent/agent_tools.h"

#include <memory>

namespace tarnwell {

class Clock;

// In their offered order. The project must have been prepared (its sandbox set).
QList<AgentTool> codeTools(std::shared_ptr<ProjectPreparationState> project, std::shared_ptr<const Clock> clock);

// Case-sensitive when a capital letter remains after every backslash pair is removed.
bool isCaseSensitivePattern(const QString& pattern);

}  // namespace tarnwell
