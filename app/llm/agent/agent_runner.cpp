/*
 * Runs a language model in a loop in which it can call tools, until it answers, calls a terminal
 * tool, hits a limit, fails or is cancelled. AgentRunner is the outer shell: it holds the client,
 * settings and listeners and starts one AgentRun, which holds the growing conversation and the
 * counters. Each turn sends that conversation, collects the streamed reply and passes it to
 * handleCalls or handleReply, which add to the conversation and either let the loop go on or
 * return an Ending. When turns, calls or context run out, wrapUp asks for a last answer. Every
 * outcome passes through finish and close before the caller sees it.
 */
#include "app/llm/agent/agent_runner.h"

#include "app/core/http/http_client.h"
#include "app/core/time_limit.h"
#include "app/llm/agent/tool_argument_text.h"
#include "app/llm/agent/tool_protocols.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/token_estimate.h"
#include "app/llm/wire_requests.h"
#include "app/logging/logger.h"
#include "app/settings/provider_presets.h"

#include <variant>

namespace tarnwell {

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

// How a run ended. The error is null unless the run failed. With thrown set, run() rethrows the
// error; otherwise the caller finds it in the result.
struct Ending {
    AgentRunState state;
    AgentEndReason reason;
    std::exception_ptr error;
    // The deadline and a model that ignores tools are thrown once the run has ended.
    bool thrown = false;
};

Ending ended(AgentRunState state, AgentEndReason reason) { return {state, reason, nullptr, false}; }
Ending cancelledEnding() { return ended(AgentRunState::cancelled, AgentEndReason::cancelled); }

// One complete model reply, in the same form for both protocols, so the code after modelTurn need
// not care how the calls were written.
struct TurnReply {
    QList<ToolCall> calls;
    QString text;
    QList<ThinkingBlock> thinking;
};

// Gives the model a short JSON object, such as {"error":"not run: the tool budget is used up"},
// with a "hint" key only when there is a hint.
QString errorJson(const char* error, const char* hint = nullptr) {
    OrderedJson object{{"error", error}};
    if (hint) object["hint"] = hint;
    return fromUtf8(compactJson(object));
}

// The call's id ties the result to the request it answers. Refused calls get such a message too,
// with isError set.
ToolResultMessage resultMessage(const ToolCall& call, const QString& content, bool isError) {
    ToolResultMessage message;
    message.callId = call.id;
    message.toolName = echoedToolName(call.name);
    message.content = content;
    message.isError = isError;
    return message;
}

// Ends when the call is over, the run is cancelled or its deadline has passed.
QCoro::Task<> watchCall(std::shared_ptr<const Clock> clock, CancelToken cancel, TimePoint end, milliseconds every,
                        std::shared_ptr<const bool> callOver) {
    while (!*callOver && !cancel.isCanceled() && clock->now() <= end) co_await clock->sleep(every);
}

// Rethrows the stored exception to learn its type. Both an HTTP failure of the cancel kind and a
// Canceled count as the user's stop and not as an error.
bool isHttpCancel(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        return failure.kind() == HttpFailureKind::cancel;
    } catch (const Canceled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

QString name(AgentRunState state) {
    switch (state) {
    case AgentRunState::finished: return QStringLiteral("finished");
    case AgentRunState::stopped: return QStringLiteral("stopped");
    case AgentRunState::failed: return QStringLiteral("failed");
    case AgentRunState::cancelled: return QStringLiteral("cancelled");
    }
    // Reached only by a value outside the enumerators, as the switch covers them all.
    return {};
}

QString name(AgentEndReason reason) {
    switch (reason) {
    case AgentEndReason::answered: return QStringLiteral("answered");
    case AgentEndReason::terminalTool: return QStringLiteral("terminalTool");
    case AgentEndReason::noTools: return QStringLiteral("noTools");
    case AgentEndReason::maxTurns: return QStringLiteral("maxTurns");
    case AgentEndReason::maxToolCalls: return QStringLiteral("maxToolCalls");
    case AgentEndReason::contextFull: return QStringLiteral("contextFull");
    case AgentEndReason::failed: return QStringLiteral("failed");
    case AgentEndReason::cancelled: return QStringLiteral("cancelled");
    }
    return {};
}

// The message counts whole minutes, rounded down: a deadline of 90 seconds reads as 1. The exact
// value is kept in deadline_.
AgentDeadlineExceeded::AgentDeadlineExceeded(std::chrono::milliseconds deadline)
    : Error(QStringLiteral("The run took longer than %1 minutes and was stopped.")
                .arg(std::chrono::duration_cast<std::chrono::minutes>(deadline).count())),
      deadline_(deadline) {}

ModelIgnoresTools::ModelIgnoresTools(QString model)
    : Error(QStringLiteral("The model ") + model +
            QStringLiteral(" did not call a tool. Pick a model that supports tool calls.")),
      model_(std::move(model)) {}

// The state of a single run. It keeps a reference to the runner, which therefore has to stay alive
// until the run is over.
class AgentRun {
public:
    AgentRun(AgentRunner& runner, AgentRequest request)
        : runner_(runner), request_(std::move(request)), cancel_(request_.session.cancelToken()) {}

    QCoro::Task<Ending> drive();
    AgentResult finish(const Ending& ending) const;

private:
    const Clock& clock() const { return *runner_.clock_; }
    const AiSettings& settings() const { return runner_.settings_; }
    milliseconds since(TimePoint from) const { return std::chrono::duration_cast<milliseconds>(clock().now() - from); }

    QCoro::Task<std::variant<TurnReply, Ending>> modelTurn(std::optional<OrderedJson> schemas, bool closing);
    QCoro::Task<std::optional<Ending>> handleCalls(const TurnReply& reply);
    std::optional<Ending> handleReply(const TurnReply& reply);
    QCoro::Task<std::pair<ToolResultMessage, bool>> runCall(const ToolCall& call);
    QCoro::Task<Ending> wrapUp(AgentEndReason reason);
    bool hasRoom(const QList<ToolResultMessage>& results) const;
    bool requiredToolAnswered() const;
    QString terminalNamesJoined() const { return terminalNames_.join(QStringLiteral(" or ")); }
    void addResults(const QList<ToolResultMessage>& results) {
        conversation_ << resultMessagesFor(protocol_, results);
    }
    Ending failWith(std::exception_ptr error, bool thrown) {
        return {AgentRunState::failed, AgentEndReason::failed, std::move(error), thrown};
    }

    AgentRunner& runner_;
    // Has to stay declared before cancel_, which the constructor reads from it; members are
    // initialised in the order of declaration.
    AgentRequest request_;
    CancelToken cancel_;
    // Start of the whole run. The deadline counts from here, both between turns and inside tool
    // calls.
    TimePoint start_;
    PreparedTools prepared_;
    AgentProtocol protocol_ = AgentProtocol::toolCalls;
    WireDialect dialect_ = WireDialect::openAiChat;
    WireMessages conversation_;
    OrderedJson schemas_ = OrderedJson::array();
    // Filled only when the run has to finish with a terminal tool. Elsewhere an empty list means
    // that plain text is an accepted ending.
    QStringList terminalNames_;
    qint64 outputBudget_ = 0;
    qint64 schemaTokens_ = 0;
    ContextFit fit_;
    int turns_ = 0;
    int toolCalls_ = 0;
    QString lastText_;
    // Each of the three reminders is given at most once, so a model that ignores them cannot keep
    // the run going by itself.
    bool nudgedTerminal_ = false;
    bool nudgedRequiredTool_ = false;
    bool nudgedFromMemory_ = false;
};

// Sets up the run and then loops over turns. The clock starts before the tools are prepared, so a
// slow preparation uses up part of the deadline.
QCoro::Task<Ending> AgentRun::drive() {
    start_ = clock().now();
    const CatalogueModel* entry = runner_.catalogueLookup(settings().providerId, settings().model);
    // The entry is null for a model the catalogue does not know, so a tool set's supports() has to
    // cope with null.
    const auto offered = [entry](const ToolSet& set) { return set.supports(entry); };
    prepared_ = co_await prepareTools(request_.toolSets, request_.session, offered);
    const ModelProfile& profile = entry && entry->profile ? *entry->profile : baseModelProfile();
    // The text protocol, where calls are written inside the reply text, is used only if there are
    // tools and the model's profile asks for it.
    protocol_ = !prepared_.tools.isEmpty() && profile.agentProtocol == AgentProtocol::textProtocol
                    ? AgentProtocol::textProtocol
                    : AgentProtocol::toolCalls;
    ChatMessage system;
    system.id = QStringLiteral("agent-system");
    system.role = MessageRole::system;
    system.createdAt = Timestamp::fromTimePoint(start_);
    system.text = request_.systemPrompt;
    if (protocol_ == AgentProtocol::textProtocol)
        system.text += QStringLiteral("\n\n") + textProtocolInstructions(prepared_.tools);
    conversation_ << wire(system);
    for (const ChatMessage& message : request_.messages) conversation_ << wire(message);
    // Checked after the conversation is built, so the result still holds the system prompt and the
    // messages. The code below can rely on at least one tool.
    if (prepared_.tools.isEmpty()) co_return ended(AgentRunState::stopped, AgentEndReason::noTools);

    dialect_ = wireDialectFor(settings());
    // With the text protocol schemas_ stays an empty array: the tools are already described in the
    // system prompt, and the turns offer no schemas.
    if (protocol_ == AgentProtocol::toolCalls)
        for (const AgentTool& tool : prepared_.tools) schemas_.push_back(toolSchemaFor(tool, dialect_));
    if (request_.finishWithTerminalTool)
        for (const AgentTool& tool : prepared_.tools)
            if (tool.terminal) terminalNames_ << tool.name;
    outputBudget_ = profile.outputBudget(AiFeature::agent);
    schemaTokens_ = estimateTokens(fromUtf8(compactJson(schemas_)));
    // The fitter is optional. The need it is given covers the conversation, the schemas, the reply
    // and the caller's reserve. Without it fit_ stays as default-constructed.
    if (runner_.client_->contextFitter) {
        const qint64 needed =
            estimateRequestTokens(conversation_, schemaTokens_ + outputBudget_ + request_.limits.reserveTokens);
        fit_ = co_await runner_.client_->contextFitter(needed, settings());
    }

    while (true) {
        // The order matters: a cancelled run ends as cancelled even if a limit is reached too, and
        // running out of turns leads to a closing answer, while a missed deadline ends the run at
        // once. With maxTurns = 3 the fourth pass goes to wrapUp, whose closing turns are not
        // counted in turns_.
        if (cancel_.isCanceled()) co_return cancelledEnding();
        if (turns_ >= request_.limits.maxTurns) co_return co_await wrapUp(AgentEndReason::maxTurns);
        if (since(start_) > request_.limits.deadline)
            co_return failWith(std::make_exception_ptr(AgentDeadlineExceeded(request_.limits.deadline)), true);
        ++turns_;
        runner_.send({AgentEventKind::turnStarted, {}});
        std::optional<OrderedJson> offer;
        if (!schemas_.empty()) offer = schemas_;
        auto turn = co_await modelTurn(std::move(offer), false);
        if (auto* ending = std::get_if<Ending>(&turn)) co_return *ending;
        const auto& reply = std::get<TurnReply>(turn);
        // Kept for finish, which returns the last reply's text whatever way the run ends.
        lastText_ = reply.text;
        std::optional<Ending> ending;
        if (reply.calls.isEmpty()) {
            ending = handleReply(reply);
        } else {
            ending = co_await handleCalls(reply);
        }
        // No ending means the conversation has new messages and the model gets another turn.
        if (ending) co_return *ending;
    }
}

// Sends the conversation as it stands and collects one reply without adding it; the caller decides
// what to keep. Returns an Ending only for a cancelled or failed request. The closing flag changes
// nothing but the log line.
QCoro::Task<std::variant<TurnReply, Ending>> AgentRun::modelTurn(std::optional<OrderedJson> schemas, bool closing) {
    const TimePoint turnStart = clock().now();
    ToolCallAccumulator accumulator;
    ToolCallTextFilter filter;
    QString buffer;
    const bool textProtocol = protocol_ == AgentProtocol::textProtocol;
    std::exception_ptr failure;
    try {
        auto stream = runner_.client_->stream(cancel_, AiFeature::agent, conversation_, settings(),
                                              StreamOptions{std::move(schemas), fit_});
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            const StreamPiece& piece = *it;
            if (!piece.text.isEmpty()) {
                // The buffer keeps the raw text, call markup included, because parseTextToolCalls
                // reads the calls from it once the stream has ended. The filter only decides
                // whether listeners hear of new text, and their event does not carry that text.
                buffer += piece.text;
                const QString shown = textProtocol ? filter.filter(piece.text) : piece.text;
                if (!shown.isEmpty()) runner_.send({AgentEventKind::textStreamed, {}});
            }
            for (const ToolCallDelta& delta : piece.deltas) accumulator.add(delta);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancelling can break the stream with some other error, so the token is asked as well;
        // otherwise the user's own stop would be reported as a failure.
        if (isHttpCancel(failure) || cancel_.isCanceled()) co_return cancelledEnding();
        co_return failWith(failure, false);
    }
    // A stream may also end without an error after a cancel. What arrived by then may be
    // incomplete and must not be taken for an answer.
    if (cancel_.isCanceled()) co_return cancelledEnding();
    TurnReply reply;
    if (textProtocol) {
        // Text the filter still held back at the end counts as streamed too.
        if (!filter.flush().isEmpty()) runner_.send({AgentEventKind::textStreamed, {}});
        auto parsed = parseTextToolCalls(buffer);
        reply.calls = std::move(parsed.calls);
        reply.text = std::move(parsed.visibleText);
    } else {
        reply.calls = accumulator.calls();
        reply.text = buffer;
    }
    reply.thinking = accumulator.thinkingBlocks();
    logDebug(closing ? QStringLiteral("[agent] closing turn") : QStringLiteral("[agent] turn"),
             {IntLogField(QStringLiteral("turn"), turns_), EnumLogField(QStringLiteral("dialect"), dialect_),
              IntLogField(QStringLiteral("calls"), reply.calls.size()),
              CharCountLogField(QStringLiteral("said"), reply.text),
              IntLogField(QStringLiteral("budgetTurns"), request_.limits.maxTurns - turns_),
              DurationLogField(QStringLiteral("ms"), since(turnStart))});
    co_return reply;
}

// Looks through the conversation itself, since results are stored in one of two forms: single
// messages, or a batch for the text protocol. Only the name is compared, so a failed call counts
// as well. The caller has to make sure requiredTool is set.
bool AgentRun::requiredToolAnswered() const {
    for (const auto& message : conversation_) {
        if (const auto* result = dynamic_cast<const ToolResultMessage*>(message.get())) {
            if (result->toolName == *request_.requiredTool) return true;
        } else if (const auto* batch = dynamic_cast<const TextToolResultBatch*>(message.get())) {
            for (const auto& entry : batch->results)
                if (entry.toolName == *request_.requiredTool) return true;
        }
    }
    return false;
}

// Handles a reply without tool calls. Once a tool has run, the text is the answer unless a
// reminder is still due: first for the terminal tool, then for the required one. Before any tool
// has run, the text is no answer; the model gets one reminder or the run fails.
std::optional<Ending> AgentRun::handleReply(const TurnReply& reply) {
    const auto keep = [&] {
        // Blank text is left out, so the reminder does not follow an empty assistant message.
        if (!reply.text.trimmed().isEmpty()) conversation_ << wire(ChatMessage::assistant(reply.text, &clock()));
    };
    const auto nudge = [&](const QString& text) { conversation_ << wire(ChatMessage::user(text, std::nullopt, &clock())); };
    if (toolCalls_ > 0) {
        if (!terminalNames_.isEmpty() && !nudgedTerminal_) {
            keep();
            nudge(QStringLiteral("Do not answer in plain text. Put what you found into a call to ") +
                  terminalNamesJoined() + u'.');
            nudgedTerminal_ = true;
            return std::nullopt;
        }
        // The dispatcher is asked first, because the required tool may not be among those prepared
        // for this run; a reminder would then ask for something the model cannot call.
        if (request_.requiredTool && !nudgedRequiredTool_ && prepared_.dispatcher->tool(*request_.requiredTool) &&
            !requiredToolAnswered()) {
            keep();
            nudge(QStringLiteral("You have not called arxiv_get_papers yet. Call it now for what you will use, then "
                                 "write your answer again from what it returns."));
            nudgedRequiredTool_ = true;
            return std::nullopt;
        }
        conversation_ << wire(ChatMessage::assistant(reply.text, &clock()));
        return ended(AgentRunState::finished, AgentEndReason::answered);
    }
    // The callback judges this very text, so a run that does not always demand tools can still
    // refuse a given answer from memory.
    const bool needsTools = request_.answerNeedsTools && request_.answerNeedsTools(reply.text);
    // One more try is given only if tools are needed, by mustUseTools or by the callback, and only
    // once. In the other cases the run fails, and run() throws ModelIgnoresTools to its caller.
    if ((!request_.mustUseTools && !needsTools) || nudgedFromMemory_)
        return failWith(std::make_exception_ptr(ModelIgnoresTools(settings().model)), true);
    // The answer from memory is not added to the conversation, so the model does not get its own
    // unsupported text back. Taking the first tool is fine, as drive has already ended a run
    // without tools.
    nudge(QStringLiteral("Do not answer from memory. Call ") + prepared_.tools.first().name +
          QStringLiteral(" first, then answer from what it returns."));
    nudgedFromMemory_ = true;
    return std::nullopt;
}

// Runs one call and returns its message, along with whether it ends the run. The call is counted
// before it starts, so failed and timed-out calls use up the budget too.
QCoro::Task<std::pair<ToolResultMessage, bool>> AgentRun::runCall(const ToolCall& call) {
    ++toolCalls_;
    runner_.send({AgentEventKind::toolCalled, call.name});
    // Arguments kept in raw form take precedence over the parsed ones.
    ToolArguments arguments = call.rawArguments ? ToolArguments(*call.rawArguments) : ToolArguments(call.arguments);
    // A tool that never returns is bounded by the run's cancel and deadline; its late result is dropped.
    auto shared = runner_.clock_;
    // A fixed point in time, not a span for each call: with a deadline of 10 minutes, a tool
    // started in minute 9 has about one minute left.
    const TimePoint end = start_ + request_.limits.deadline;
    const milliseconds every = runner_.toolWatchInterval;
    // Shared, because the watcher may still be asleep when this function has returned. It wakes,
    // finds the flag set and ends.
    auto callOver = std::make_shared<bool>(false);
    // The time limit is really this watcher: it ignores the span it is given and ends on a cancel
    // or at the run's deadline. It polls, so either is noticed with a delay of up to one interval.
    Timer watch = [shared, cancel = cancel_, end, every, callOver](milliseconds) {
        return watchCall(shared, cancel, end, every, callOver);
    };
    auto finished = co_await withinTimeLimit(prepared_.dispatcher->dispatch(call.name, arguments, request_.session),
                                             watch, request_.limits.deadline);
    *callOver = true;
    // Empty when the watcher ended first. The model is given an ordinary tool error, and the
    // callers check for a cancel straight afterwards.
    if (!finished) {
        logWarn(QStringLiteral("[tool] failed"),
                {IdLogField(QStringLiteral("name"), call.name),
                 IdLogField(QStringLiteral("kind"),
                            cancel_.isCanceled() ? QStringLiteral("cancelled") : QStringLiteral("deadline"))});
        finished = ToolError{QStringLiteral("The tool %1 failed.").arg(echoedToolName(call.name)),
                             QStringLiteral("Try different arguments, or answer without it.")};
    }
    const ToolResult& result = *finished;
    const bool success = std::holds_alternative<ToolSuccess>(result);
    // The event names the tool only when it failed; on success the name is empty.
    runner_.send({success ? AgentEventKind::toolSucceeded : AgentEventKind::toolFailed, success ? QString() : call.name});
    QString content = toolResultText(result);
    // When the run must end in a terminal tool, each JSON object result also tells the model how
    // many calls remain. This call is already counted: with a maximum of 12, the ninth result says
    // 3 left and is the first to carry the note.
    if (!terminalNames_.isEmpty()) {
        OrderedJson object;
        // Results that are not JSON are normal here: object stays null, fails the test below, and
        // the content goes out unchanged.
        try {
            object = parseJson(toUtf8(content));
        } catch (const std::exception&) {
        }
        if (object.is_object()) {
            const int left = request_.limits.maxToolCalls - toolCalls_;
            object["calls_left"] = left;
            if (left <= 3)
                object["note"] = toUtf8(QStringLiteral("Few calls left. Decide now: call ") + terminalNamesJoined() + u'.');
            content = fromUtf8(compactJson(object));
        }
    }
    const AgentTool* tool = prepared_.dispatcher->tool(call.name);
    // A terminal tool ends the run only if it succeeded; after an error the model can try again.
    // The tool's own flag decides, so this holds even when terminalNames_ is empty.
    const bool endsRun = success && tool && tool->terminal;
    co_return std::pair{resultMessage(call, content, !success), endsRun};
}

// Estimates the next request as if the results were already in the conversation, working on a copy
// because handleCalls adds them later in one go. Without a known window there is nothing to
// compare with, and the answer is yes.
bool AgentRun::hasRoom(const QList<ToolResultMessage>& results) const {
    if (!fit_.window) return true;
    WireMessages all = conversation_;
    for (const auto& result : results) all << wire(result);
    return estimateRequestTokens(all, schemaTokens_ + outputBudget_ + 256) <= *fit_.window;
}

// Runs the calls of one reply in order. Whenever the model is to be asked again, each call has a
// result, be it real or a refusal, since model APIs commonly reject a request with unanswered
// calls. Results are gathered first and added together, so every path that leaves the loop has to
// call addResults once.
QCoro::Task<std::optional<Ending>> AgentRun::handleCalls(const TurnReply& reply) {
    conversation_ << assistantCallMessage(protocol_, reply.text, reply.calls, reply.thinking, &clock());
    QList<ToolResultMessage> results;
    const auto refuseFrom = [&](qsizetype from, const QString& content) {
        for (qsizetype j = from; j < reply.calls.size(); ++j)
            results << resultMessage(reply.calls[j], content, true);
    };
    for (qsizetype i = 0; i < reply.calls.size(); ++i) {
        const ToolCall& call = reply.calls[i];
        // Going over the limit per turn is not the end of the run: with a limit of 4 and six
        // calls, numbers 0 to 3 run, 4 and 5 are refused, and the model may ask again next turn.
        if (request_.limits.maxCallsPerTurn && i >= *request_.limits.maxCallsPerTurn) {
            const std::string error =
                "not run: at most " + std::to_string(*request_.limits.maxCallsPerTurn) + " tool calls per turn";
            refuseFrom(i, errorJson(error.c_str(), "Read the results above, then call again if you still need it."));
            break;
        }
        const bool isTerminal = terminalNames_.contains(call.name);
        // A terminal call may still run when the budget is used up, as it is the way to finish.
        // Once another call is refused here, though, the rest of the reply is refused with it.
        if (toolCalls_ >= request_.limits.maxToolCalls && !isTerminal) {
            refuseFrom(i, errorJson("not run: the tool budget is used up"));
            addResults(results);
            co_return co_await wrapUp(AgentEndReason::maxToolCalls);
        }
        auto [message, endsRun] = co_await runCall(call);
        results << message;
        // The estimate is skipped when the run is about to end anyway, since nothing more will be
        // sent.
        const bool room = endsRun || cancel_.isCanceled() || hasRoom(results);
        if (!room) {
            // The result that did not fit is replaced by a short error; otherwise the closing
            // request in wrapUp would carry the very text that overflows the window.
            results.last().isError = true;
            results.last().content =
                errorJson("not shown: this run has no room left to read more", "Finish with what you have.");
        }
        if (cancel_.isCanceled()) {
            addResults(results);
            co_return cancelledEnding();
        }
        if (endsRun) {
            addResults(results);
            co_return ended(AgentRunState::finished, AgentEndReason::terminalTool);
        }
        if (!room) {
            // Starts at i + 1, because call i already has its replaced result.
            refuseFrom(i + 1, errorJson("not run: this run has no room left to read more"));
            addResults(results);
            co_return co_await wrapUp(AgentEndReason::contextFull);
        }
    }
    addResults(results);
    co_return std::nullopt;
}

// Asks for a closing answer after a limit was reached. The reason is used only if no answer comes;
// if one does, the run counts as finished.
QCoro::Task<Ending> AgentRun::wrapUp(AgentEndReason reason) {
    const bool local = isLocalProvider(settings().providerId);
    const auto ask = [&](const QString& text) { conversation_ << wire(ChatMessage::user(text, std::nullopt, &clock())); };
    if (!terminalNames_.isEmpty()) {
        ask(QStringLiteral("You have used up your calls for looking. Finish now: call ") + terminalNamesJoined() +
            QStringLiteral(" with what you found. Do not answer in plain text."));
        OrderedJson offer = schemas_;
        // A local provider is offered just the terminal tools; others get the same schemas as
        // before, and the check on the reply sorts out other calls. With the text protocol the
        // offer is empty in both cases.
        if (protocol_ == AgentProtocol::toolCalls && local) {
            offer = OrderedJson::array();
            for (const AgentTool& tool : prepared_.tools)
                if (terminalNames_.contains(tool.name)) offer.push_back(toolSchemaFor(tool, dialect_));
        }
        // The second try is for a terminal call that returned an error: the model sees the error
        // and can correct its arguments.
        for (int closing = 0; closing < 2; ++closing) {
            std::optional<OrderedJson> offered;
            if (!offer.empty()) offered = offer;
            auto turn = co_await modelTurn(std::move(offered), true);
            if (auto* ending = std::get_if<Ending>(&turn)) co_return *ending;
            const auto& reply = std::get<TurnReply>(turn);
            lastText_ = reply.text;
            const auto terminal = std::find_if(reply.calls.begin(), reply.calls.end(),
                                               [&](const ToolCall& call) { return terminalNames_.contains(call.name); });
            if (terminal == reply.calls.end()) {
                // Calls to other tools or a blank reply give up at once and end the run as
                // stopped. Plain text alone is accepted as the answer here, although the prompt
                // asked for a call.
                if (!reply.calls.isEmpty() || reply.text.trimmed().isEmpty()) break;
                conversation_ << wire(ChatMessage::assistant(reply.text, &clock()));
                co_return ended(AgentRunState::finished, AgentEndReason::answered);
            }
            // Only the chosen call is recorded. Further calls in the same reply will not run, and
            // listing them would leave them without results.
            conversation_ << assistantCallMessage(protocol_, reply.text, {*terminal}, reply.thinking, &clock());
            auto [message, endsRun] = co_await runCall(*terminal);
            addResults({message});
            if (cancel_.isCanceled()) co_return cancelledEnding();
            if (!message.isError) co_return ended(AgentRunState::finished, AgentEndReason::terminalTool);
        }
        co_return ended(AgentRunState::stopped, reason);
    }
    ask(QStringLiteral("You have used up your tool calls. Answer now, from what the tools returned, without calling "
                       "another tool."));
    std::optional<OrderedJson> offer;
    // A local provider gets no schemas at all for the final answer, while others keep them.
    if (!local && !schemas_.empty()) offer = schemas_;
    auto turn = co_await modelTurn(std::move(offer), true);
    if (auto* ending = std::get_if<Ending>(&turn)) co_return *ending;
    const auto& reply = std::get<TurnReply>(turn);
    lastText_ = reply.text;
    // Only the text counts here; calls in this reply are neither run nor recorded. Without text
    // the run stops with the reason it came in with.
    if (reply.text.trimmed().isEmpty()) co_return ended(AgentRunState::stopped, reason);
    conversation_ << wire(ChatMessage::assistant(reply.text, &clock()));
    co_return ended(AgentRunState::finished, AgentEndReason::answered);
}

// Turns the ending and the counters into the result and writes the closing log line. It neither
// sends events nor throws, which is left to run().
AgentResult AgentRun::finish(const Ending& ending) const {
    AgentResult result;
    result.state = ending.state;
    result.reason = ending.reason;
    result.turns = turns_;
    result.toolCalls = toolCalls_;
    result.messages = conversation_;
    result.text = lastText_;
    result.error = ending.error;
    result.unavailableToolSets = prepared_.unavailable;
    QStringList sources;
    for (const auto& set : request_.toolSets)
        sources << (set->label() == QLatin1String("codebase") ? QStringLiteral("codebase") : QStringLiteral("articles"));
    LogFields fields{IdLogField(QStringLiteral("model"), settings().model),
                     IdLogField(QStringLiteral("provider"), settings().providerId),
                     LogIdListField(QStringLiteral("tools"), sources), IntLogField(QStringLiteral("turns"), turns_),
                     IntLogField(QStringLiteral("toolCalls"), toolCalls_),
                     EnumLogField(QStringLiteral("outcome"), ending.state),
                     EnumLogField(QStringLiteral("reason"), ending.reason)};
    if (ending.error) fields.push_back(TypeLogField(QStringLiteral("error"), ending.error));
    fields.push_back(DurationLogField(QStringLiteral("ms"), since(start_)));
    logDebug(QStringLiteral("[agent] run ended"), fields);
    return result;
}

AgentRunner::AgentRunner(std::shared_ptr<LlmClient> client, AiSettings settings, std::shared_ptr<const Clock> clock)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

void AgentRunner::listen(std::function<void(const AgentEvent&)> listener) { listeners_ << std::move(listener); }

// Calls the listeners directly, in the order they were added, so a slow one holds up the run.
// After close() events are dropped.
void AgentRunner::send(const AgentEvent& event) {
    if (closed_) return;
    for (const auto& listener : listeners_) listener(event);
}

void AgentRunner::close() {
    if (closed_) return;
    // Has to come before closed_ is set, or send would drop this last event. A second close() does
    // nothing, so listeners hear of the end once.
    send({AgentEventKind::runEnded, {}});
    closed_ = true;
    listeners_.clear();
}

QCoro::Task<AgentResult> AgentRunner::run(AgentRequest request) {
    // A runner cannot be used again, as its listeners are gone and it is closed after the first
    // run. The flag is set by the first call, even if that run fails.
    if (std::exchange(used_, true)) throw std::logic_error("an AgentRunner serves one run");
    AgentRun run(*this, std::move(request));
    std::optional<Ending> ending;
    // The exception is stored and handled below, so finish and close run outside the catch block.
    std::exception_ptr escaped;
    try {
        ending = co_await run.drive();
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) {
        // Whatever escapes before or between turns still ends the run for the listeners.
        run.finish(Ending{AgentRunState::failed, AgentEndReason::failed, escaped, true});
        close();
        std::rethrow_exception(escaped);
    }
    AgentResult result = run.finish(*ending);
    close();
    // Thrown only after close(), so listeners have already been told of the end. Failures of the
    // model request are not thrown; they come back in result.error.
    if (ending->thrown) std::rethrow_exception(ending->error);
    co_return result;
}

}  // namespace tarnwell
