/*
 * Runs one agent request for a node, or for the digest of the root, and turns whatever happened
 * into a single typed result. The request functions build a prompt function, await
 * runAgentRequest, classify its outcome and log it. Exceptions from the prompt or the run are
 * folded into the outcome instead of reaching the caller. For an expansion, the answer is read
 * from notes shared with the prompt, so they may be judged only after the run has ended; a digest
 * is read from the final text.
 */
#include "app/analysis/engine/expansion_request.h"

#include "app/analysis/project/map_tools.h"
#include "app/llm/wire_message.h"

#include <any>

namespace tarnwell {

namespace {

// What the agent did, counted from its events; shared with the listener.
struct Tally {
    // Turns and tool calls stand in for the result's own numbers when the run throws; refusals are
    // counted only here.
    int turns = 0;
    int toolCalls = 0;
    int refusals = 0;
    // Cleared by the next tool that succeeds, so after the run it is set only if the last tool
    // outcome was a failure.
    std::optional<QString> lastFailedTool;
    // Switched off once the run is over, so late events are neither counted nor passed on.
    bool following = true;
};

// Rethrowing is how the type behind an exception_ptr is found. Anything not recognised, including
// an exception that is not derived from a standard class, becomes a plain error.
ExpansionFailure failureOfThrown(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ModelIgnoresTools&) {
        return ExpansionFailure::unsupportedModel;
    } catch (const AgentDeadlineExceeded&) {
        return ExpansionFailure::timeout;
    } catch (...) {
        return ExpansionFailure::error;
    }
}

// The pairs (a, x) and (b, y) give "No tools were available to the model (a: x; b: y)."
QString reasonsText(const QList<std::pair<QString, QString>>& reasons) {
    QStringList parts;
    for (const auto& [label, reason] : reasons) parts << label + QStringLiteral(": ") + reason;
    return QStringLiteral("No tools were available to the model (") + parts.join(QStringLiteral("; ")) +
           QStringLiteral(").");
}

bool stoppedWithoutTools(const AgentResult& result) { return result.reason == AgentEndReason::noTools; }

// Wraps the reasons as an exception without throwing it, so this failure carries an error like
// those that were thrown.
std::exception_ptr unavailableError(const AgentResult& result) {
    return std::make_exception_ptr(ToolSetsUnavailable(result.unavailableToolSets));
}

}  // namespace

// The base class is initialised first, so the message is built before the list is moved into the
// member.
ToolSetsUnavailable::ToolSetsUnavailable(QList<std::pair<QString, QString>> reasons)
    : Error(reasonsText(reasons)), reasons_(std::move(reasons)) {}

// The result must outlive the returned reference, which points into it. The lambda's explicit
// return type is needed too: a deduced one would copy the stats and leave a reference to a
// temporary.
const RequestStats& statsOf(const ExpansionResult& result) {
    return std::visit([](const auto& kind) -> const RequestStats& { return kind.stats; }, result);
}

const RequestStats& statsOf(const DigestResult& result) {
    return std::visit([](const auto& kind) -> const RequestStats& { return kind.stats; }, result);
}

// The parameters are taken by value because the coroutine frame must own them across its
// suspension; references could outlive what the caller passed.
QCoro::Task<AgentRequestOutcome> runAgentRequest(std::shared_ptr<CodeAgentSession> agent, NodeSpec node,
                                                 PromptFunction prompt, CancelToken cancel, bool answerToolRequired) {
    const auto start = agent->clock()->now();
    AgentRequestOutcome outcome;
    // A request cancelled before it starts builds no prompt and runs no agent, and its stats keep
    // their defaults.
    if (cancel.isCanceled()) {
        outcome.cancelled = true;
        co_return outcome;
    }
    const ToolSession tools(cancel, std::any(node));
    // Hinted files may be cited without being read again.
    tools.addResultIds(QSet<QString>(node.places.begin(), node.places.end()));

    const auto tally = std::make_shared<Tally>();
    AgentRunner runner(agent->client(), agent->settings(), agent->clock());
    // The listener owns its tally and agent through shared pointers, so it does not depend on this
    // frame's locals.
    runner.listen([tally, agent](const AgentEvent& event) {
        if (!tally->following) return;
        switch (event.kind) {
            case AgentEventKind::turnStarted: ++tally->turns; break;
            case AgentEventKind::toolCalled: ++tally->toolCalls; break;
            case AgentEventKind::toolFailed:
                ++tally->refusals;
                tally->lastFailedTool = event.toolName;
                break;
            case AgentEventKind::toolSucceeded: tally->lastFailedTool.reset(); break;
            case AgentEventKind::textStreamed:
            case AgentEventKind::runEnded: break;
        }
        agent->events().send(event);
    });

    std::exception_ptr thrown;
    try {
        // Called inside the try block, so a prompt that cannot be built ends as a failed outcome
        // as well.
        const AnalysisPromptSpec texts = prompt();
        AgentRequest request;
        request.systemPrompt = texts.systemText;
        request.messages = {ChatMessage::user(texts.userText)};
        request.toolSets = {texts.toolSet};
        request.limits = agent->limits();
        request.session = tools;
        request.mustUseTools = true;
        // Set for expansions, which must end in an answer tool, and unset for digests, whose
        // answer is plain text.
        request.finishWithTerminalTool = answerToolRequired;
        auto running = runner.run(std::move(request));
        outcome.result = co_await std::move(running);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        outcome.failure = failureOfThrown(thrown);
        outcome.error = thrown;
    }
    tally->following = false;

    // Checked even after an exception or a finished run, so a request whose token was cancelled is
    // reported as cancelled and not as a failure or an answer.
    outcome.cancelled =
        cancel.isCanceled() || (outcome.result && outcome.result->state == AgentRunState::cancelled);
    outcome.lastFailedTool = tally->lastFailedTool;
    // If the run throws in its third turn after two tool calls, there is no result and the tally
    // supplies 3 and 2.
    outcome.stats.turns = outcome.result ? outcome.result->turns : tally->turns;
    outcome.stats.toolCalls = outcome.result ? outcome.result->toolCalls : tally->toolCalls;
    outcome.stats.refusals = tally->refusals;
    outcome.stats.bytes = tools.usage().value(QStringLiteral("codebase"), 0);
    outcome.stats.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(agent->clock()->now() - start);
    co_return outcome;
}

// The order of the checks decides the outcome: cancellation first, then thrown errors, a failed
// run and missing tools, and only then the notes. Notes come before the stop state, so an answer
// recorded before a limit was hit still counts.
ExpansionResult classifyExpansion(const AgentRequestOutcome& outcome, const CodebaseScanState& notes,
                                  const QStringList& answerTools) {
    const RequestStats& stats = outcome.stats;
    if (outcome.cancelled) return ExpansionCancelled{stats};
    if (outcome.failure) return ExpansionFailed{*outcome.failure, outcome.error, stats};
    if (!outcome.result) return ExpansionFailed{ExpansionFailure::error, outcome.error, stats};
    const AgentResult& result = *outcome.result;
    if (result.state == AgentRunState::failed) return ExpansionFailed{ExpansionFailure::error, result.error, stats};
    if (stoppedWithoutTools(result)) return ExpansionFailed{ExpansionFailure::unavailable, unavailableError(result), stats};
    // A leaf reason wins over children if the notes hold both.
    if (notes.leafReason) return ExpansionLeaf{*notes.leafReason, stats};
    if (!notes.children.isEmpty()) return ExpansionExpanded{notes.children, stats};
    // The run ended by itself, within its limits, but recorded neither a leaf nor children.
    if (result.state != AgentRunState::stopped) return ExpansionFailed{ExpansionFailure::undecided, nullptr, stats};
    // Stopped by a limit: an answer refused last had no room left to be corrected.
    const bool answerRefused = outcome.lastFailedTool && answerTools.contains(*outcome.lastFailedTool);
    // If the last tool outcome was a refused answer tool, the failure is rejected. If another tool
    // failed last, or a later call succeeded, it is budget.
    return ExpansionFailed{answerRefused ? ExpansionFailure::rejected : ExpansionFailure::budget, nullptr, stats};
}

// Checks in the same order as classifyExpansion, but the answer is the final text. Text left by a
// run that hit a limit is still accepted, while text of only whitespace counts as none.
DigestResult classifyDigest(const AgentRequestOutcome& outcome) {
    const RequestStats& stats = outcome.stats;
    if (outcome.cancelled) return DigestCancelled{stats};
    if (outcome.failure) return DigestFailed{*outcome.failure, outcome.error, stats};
    if (!outcome.result) return DigestFailed{ExpansionFailure::error, outcome.error, stats};
    const AgentResult& result = *outcome.result;
    if (result.state == AgentRunState::failed) return DigestFailed{ExpansionFailure::error, result.error, stats};
    if (stoppedWithoutTools(result)) return DigestFailed{ExpansionFailure::unavailable, unavailableError(result), stats};
    const QString text = result.text.trimmed();
    if (!text.isEmpty()) return DigestObtained{text, stats};
    if (result.state == AgentRunState::stopped) return DigestFailed{ExpansionFailure::budget, nullptr, stats};
    return DigestFailed{ExpansionFailure::undecided, nullptr, stats};
}

QCoro::Task<ExpansionResult> requestExpansion(std::shared_ptr<CodeAgentSession> agent, NodeSpec node,
                                              CancelToken cancel, QString digest, QStringList takenKeys) {
    // Shared by this frame and the prompt function, so what is written to the notes during the run
    // can be read here afterwards.
    const auto notes = std::make_shared<CodebaseScanState>();
    // The answer tools are those of the prompt that was built.
    const auto answerTools = std::make_shared<QStringList>();
    PromptFunction prompt = [agent, node, notes, digest, takenKeys, answerTools] {
        AnalysisPromptSpec texts = agent->prompts().expansionPrompt(node, notes, digest, takenKeys);
        *answerTools = texts.mapToolNames;
        return texts;
    };
    // The prompt function runs inside this call, so the answer tools are filled in only once it
    // has been awaited. They stay empty if the request was cancelled before it started.
    auto running = runAgentRequest(agent, node, std::move(prompt), std::move(cancel), true);
    const AgentRequestOutcome outcome = co_await std::move(running);
    ExpansionResult result = classifyExpansion(outcome, *notes, *answerTools);
    const auto* failed = std::get_if<ExpansionFailed>(&result);
    const bool decided = std::holds_alternative<ExpansionExpanded>(result) || std::holds_alternative<ExpansionLeaf>(result);
    // A cancelled request is logged as not decided and without a failure, which tells it apart
    // from a failed one.
    logRequestEnded(node.level, decided, failed ? std::optional(failed->failure) : std::nullopt, outcome.stats);
    co_return result;
}

QCoro::Task<DigestResult> requestDigest(std::shared_ptr<CodeAgentSession> agent, NodeSpec root, CancelToken cancel) {
    PromptFunction prompt = [agent, root] { return agent->prompts().digestPrompt(root); };
    auto running = runAgentRequest(agent, root, std::move(prompt), std::move(cancel), false);
    const AgentRequestOutcome outcome = co_await std::move(running);
    DigestResult result = classifyDigest(outcome);
    const auto* failed = std::get_if<DigestFailed>(&result);
    logRequestEnded(0, std::holds_alternative<DigestObtained>(result),
                    failed ? std::optional(failed->failure) : std::nullopt, outcome.stats);
    co_return result;
}

// Logs only numbers, a flag and the failure kind, not the node's key or title or the text of an
// error.
void logRequestEnded(int level, bool decided, std::optional<ExpansionFailure> failure, const RequestStats& stats) {
    LogFields fields{IntLogField(QStringLiteral("level"), level), BoolLogField(QStringLiteral("decided"), decided)};
    if (failure) fields.push_back(EnumLogField(QStringLiteral("failure"), *failure));
    fields.push_back(IntLogField(QStringLiteral("turns"), stats.turns));
    fields.push_back(IntLogField(QStringLiteral("toolCalls"), stats.toolCalls));
    fields.push_back(IntLogField(QStringLiteral("refusals"), stats.refusals));
    fields.push_back(IntLogField(QStringLiteral("bytes"), stats.bytes));
    fields.push_back(DurationLogField(QStringLiteral("ms"), stats.elapsed));
    logDebug(QStringLiteral("[analysis] request ended"), fields);
}

}  // namespace tarnwell
