#pragma once
// One model request about one node of a run: the agent with the code and map tools under the run's
// limits, what it did counted, and its end reduced to one answer the caller acts on. The project
// digest is the same kind of request about the root, answered in plain text.

#include "app/analysis/engine/code_agent_session.h"
#include "app/analysis/engine/run_records.h"
#include "app/core/cancel_token.h"
#include "app/core/errors.h"
#include "app/logging/logger.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <variant>

namespace tarnwell {

struct RequestStats {
    int turns = 0;
    int toolCalls = 0;
    int refusals = 0;
    qint64 bytes = 0;
    std::chrono::milliseconds elapsed{0};

    bool operator==(const RequestStats&) const = default;
};

// The error of a request the model could not be offered tools for: why each offered set was not
// available.
class ToolSetsUnavailable : public Error {
public:
    explicit ToolSetsUnavailable(QList<std::pair<QString, QString>> reasons);
    const QList<std::pair<QString, QString>>& reasons() const { return reasons_; }

private:
    QList<std::pair<QString, QString>> reasons_;
};

struct AgentRequestOutcome {
    bool cancelled = false;
    std::exception_ptr error;
    std::optional<AgentResult> result;
    std::optional<QString> lastFailedTool;
    RequestStats stats;
    // Set when the run threw.
    std::optional<ExpansionFailure> failure;
};

struct ExpansionExpanded {
    QList<NodeProposal> proposals;
    RequestStats stats;
};
struct ExpansionLeaf {
    QString reason;
    RequestStats stats;
};
struct ExpansionFailed {
    ExpansionFailure failure = ExpansionFailure::error;
    std::exception_ptr error;
    RequestStats stats;
};
struct ExpansionCancelled {
    RequestStats stats;
};
using ExpansionResult = std::variant<ExpansionExpanded, ExpansionLeaf, ExpansionFailed, ExpansionCancelled>;
const RequestStats& statsOf(const ExpansionResult& result);

struct DigestObtained {
    QString text;
    RequestStats stats;
};
struct DigestFailed {
    ExpansionFailure failure = ExpansionFailure::error;
    std::exception_ptr error;
    RequestStats stats;
};
struct DigestCancelled {
    RequestStats stats;
};
using DigestResult = std::variant<DigestObtained, DigestFailed, DigestCancelled>;
const RequestStats& statsOf(const DigestResult& result);

using PromptFunction = std::function<AnalysisPromptSpec()>;

// Never throws for a model or tool problem: those become the outcome's failure.
QCoro::Task<AgentRequestOutcome> runAgentRequest(std::shared_ptr<CodeAgentSession> agent, NodeSpec node,
                                                 PromptFunction prompt, CancelToken cancel, bool answerToolRequired);

ExpansionResult classifyExpansion(const AgentRequestOutcome& outcome, const CodebaseScanState& notes,
                                  const QStringList& answerTools);
DigestResult classifyDigest(const AgentRequestOutcome& outcome);

QCoro::Task<ExpansionResult> requestExpansion(std::shared_ptr<CodeAgentSession> agent, NodeSpec node,
                                              CancelToken cancel, QString digest, QStringList takenKeys);
QCoro::Task<DigestResult> requestDigest(std::shared_ptr<CodeAgentSession> agent, NodeSpec root, CancelToken cancel);

void logRequestEnded(int level, bool decided, std::optional<ExpansionFailure> failure, const RequestStats& stats);

}  // namespace tarnwell
