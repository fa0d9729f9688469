/*
 * Runs the agent over the article tool set and turns the way the run ended into an answer, none or
 * an exception. runPaperResearch checks that the tools are usable, builds the request, forwards
 * events through EventSubscription while the run lasts and then sorts out the end state. None
 * means the caller should answer without the tools, while cancellation and failure are thrown.
 * collectToolPapers afterwards reads the cited papers back out of the tool results in the run's
 * messages.
 */
#include "app/papers/paper_research.h"

#include "app/core/http/http_client.h"
#include "app/llm/agent/tool_prompts.h"
#include "app/logging/logger.h"
#include "app/papers/paper_json.h"

namespace tarnwell {

namespace {

// Forwards the run's events to the caller until it ends, on every path out of the run.
class EventSubscription {
public:
    // The runner keeps the listener it is given, so the lambda owns the listener and its own share
    // of the flag and does not refer to this object. An empty listener registers nothing.
    EventSubscription(AgentRunner& runner, std::function<void(const AgentEvent&)> listener) {
        if (!listener) return;
        runner.listen([live = live_, listener = std::move(listener)](const AgentEvent& event) {
            if (*live) listener(event);
        });
    }
    ~EventSubscription() { end(); }
    // Copies would share one flag, and the first to be destroyed would silence the other.
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    // Clears the shared flag, which turns the registered lambda into a no-op. Calling it again
    // from the destructor does no harm.
    void end() { *live_ = false; }

private:
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

// Adds the papers found in one tool result. Tools without the arxiv_ prefix and text that is not a
// JSON object add nothing.
void addPapersOf(const QString& toolName, const QString& text, QSet<QString>& seen, QList<PaperSource>& papers) {
    if (!toolName.startsWith(QLatin1String("arxiv_"))) return;
    OrderedJson value;
    try {
        value = parseJson(toUtf8(text));
    } catch (const std::exception&) {
        return;
    }
    if (!value.is_object()) return;
    const OrderedJson* list = jsonList(jsonMember(value, "papers"));
    const auto take = [&](const OrderedJson& row) {
        const auto id = jsonText(jsonMember(row, "id"));
        // A row needs id, title and url as texts. The id is marked as seen after this check, so an
        // incomplete row does not block a complete one with the same id later.
        if (!id || !jsonText(jsonMember(row, "title")) || !jsonText(jsonMember(row, "url")) || seen.contains(*id))
            return;
        seen.insert(*id);
        papers << paperSourceFromJson(row);
    };
    // Without a "papers" list the whole object is tried as a single paper, and take drops it if it
    // lacks the three fields.
    if (!list) {
        take(value);
        return;
    }
    for (const OrderedJson& row : *list) take(row);
}

}  // namespace

AgentLimits paperResearchLimits() {
    AgentLimits limits;
    limits.maxTurns = 6;
    limits.deadline = std::chrono::seconds(600);
    limits.maxToolCalls = 8;
    limits.maxCallsPerTurn = std::nullopt;
    limits.reserveTokens = 8192;
    return limits;
}

QCoro::Task<std::optional<PaperToolAnswer>> runPaperResearch(PaperResearchContext context, PaperToolRequest request) {
    if (!context.articles) co_return std::nullopt;
    if (!articleToolsUsable(context.articles.get(), request.settings, context.catalogueLookup)) co_return std::nullopt;
    AgentRunner runner(context.client, request.settings, context.clock);
    runner.catalogueLookup = context.catalogueLookup;
    EventSubscription subscription(runner, std::move(request.onEvent));
    // Kept under a name here because its result ids are read for the answer after the run has
    // ended.
    const ToolSession toolState(request.cancel);
    AgentRequest agentRequest;
    agentRequest.systemPrompt = request.systemPrompt;
    agentRequest.messages = request.messages;
    agentRequest.toolSets = {context.articles};
    agentRequest.limits = paperResearchLimits();
    agentRequest.session = toolState;
    agentRequest.mustUseTools = request.requireGetPapers;
    agentRequest.finishWithTerminalTool = false;
    // Either one named tool is demanded, or the tools are asked for depending on what
    // mentionsPapers says of the answer.
    if (request.requireGetPapers) {
        agentRequest.requiredTool = QStringLiteral("arxiv_get_papers");
    } else {
        agentRequest.answerNeedsTools = mentionsPapers;
    }
    std::optional<AgentResult> result;
    try {
        auto running = runner.run(std::move(agentRequest));
        result = co_await std::move(running);
    } catch (const ModelIgnoresTools&) {
        logWarn(QStringLiteral("[agent] the model did not call a tool; answering without them"),
                {IdLogField(QStringLiteral("model"), request.settings.model)});
        co_return std::nullopt;
    }
    // The runner is still alive until this function returns, so forwarding is cut before the
    // result is examined.
    subscription.end();
    if (result->state == AgentRunState::cancelled) throw HttpFailure(HttpFailureKind::cancel, QStringLiteral("cancelled"));
    if (result->state == AgentRunState::failed) std::rethrow_exception(result->error);
    // With no tools left, a reason given for "articles" is returned with an empty text, so the
    // caller can tell it from none. A set that is "disabled" or not listed gives none. Stops for
    // other reasons fall through to the normal answer with the text they have.
    if (result->state == AgentRunState::stopped && result->reason == AgentEndReason::noTools) {
        for (const auto& [label, reason] : result->unavailableToolSets)
            if (label == QLatin1String("articles") && reason != QLatin1String("disabled"))
                co_return PaperToolAnswer{reason, QString(), {}, {}};
        co_return std::nullopt;
    }
    co_return PaperToolAnswer{std::nullopt, result->text, collectToolPapers(result->messages),
                             toolResultIdsView(toolState.resultIds())};
}

QList<PaperSource> collectToolPapers(const WireMessages& messages) {
    QList<PaperSource> papers;
    // Shared by all messages of the run, so a paper returned by two tools stays at the place where
    // it first appeared.
    QSet<QString> seen;
    for (const auto& message : messages) {
        if (const auto* result = dynamic_cast<const ToolResultMessage*>(message.get())) {
            if (!result->isError) addPapersOf(result->toolName, result->content, seen, papers);
        } else if (const auto* batch = dynamic_cast<const TextToolResultBatch*>(message.get())) {
            // The text protocol marks no errors; an error's object has no paper fields.
            for (const TextToolResult& entry : batch->results)
                addPapersOf(entry.toolName, entry.resultText, seen, papers);
        }
    }
    return papers;
}

}  // namespace tarnwell
