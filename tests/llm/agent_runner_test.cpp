// The agent loop against local fake model servers that play scripted replies, one reply per
// request: Ollama's native tool calls, an OpenAI-compatible stream and the text protocol.

#include "app/llm/agent/agent_runner.h"
#include "app/llm/agent/tool_argument_text.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::contentsWithRole;
using test::ollamaCalls;
using test::ollamaLine;
using test::ollamaText;
using test::openAiText;
using test::ScriptedModel;
using test::sse;
using test::ManualClock;
using test::runTask;

// Drives AgentRunner through whole runs against a ScriptedModel, a local server that plays
// prepared replies and keeps the request bodies. The server comes first, since its address goes
// into the runner's settings. The runner then calls tools from a TestToolSet, and runAgent gathers
// result, exception and events into an Outcome. Assertions look at that Outcome and at later
// request bodies, which show what was sent back to the model. This helper passes the arguments as
// a string, as the OpenAI format does, so a test can send broken JSON.
ScriptedModel::Reply openAiCall(const std::string& id, const std::string& name, const std::string& arguments) {
    const OrderedJson call{{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
    return {{sse({{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}), "data: [DONE]\n\n"}};
}

// --- a tool set the test controls ------------------------------------------------------------

class TestToolSet final : public ToolSet {
public:
    // The label is what the runner reports for a tool set it could not use; the default "articles"
    // is expected back in unavailableToolSets further down.
    explicit TestToolSet(QList<AgentTool> tools, QString label = QStringLiteral("articles"))
        : tools_(std::move(tools)), label_(std::move(label)) {}
    QString label() const override { return label_; }
    // Reports ready at once, so a run goes straight on to listing the tools.
    QCoro::Task<ToolSetPreparation> prepare(ToolSession) override { co_return ProjectReady{}; }
    QCoro::Task<QList<AgentTool>> tools(ToolSession) override {
        // This is a coroutine, so the exception is kept in the task and comes out where the runner
        // awaits it, not at the call itself.
        if (throwOnTools) throw std::runtime_error("listing failed");
        co_return tools_;
    }
    bool throwOnTools = false;

private:
    QList<AgentTool> tools_;
    QString label_;
};

// The property is both the sole one and required. Its description reappears word for word in the
// text protocol's system prompt.
OrderedJson schemaOf(const char* property) {
    return {{"type", "object"},
            {"properties", {{property, {{"type", "string"}, {"description", "what to look up"}}}}},
            {"required", {property}}};
}

// A tool that records the arguments it was called with and answers {"found": <q>}.
AgentTool lookupTool(QList<OrderedJson>* seen, const char* name = "lookup") {
    AgentTool tool;
    tool.name = QString::fromLatin1(name);
    tool.description = QStringLiteral("Looks a thing up.");
    tool.inputSchema = schemaOf("q");
    // The handler keeps a bare pointer, so the caller's list must outlive the run; null turns
    // recording off. The body awaits nothing, so the capture is read while the closure still
    // exists.
    tool.handler = [seen](OrderedJson arguments, ToolSession) -> QCoro::Task<ToolResult> {
        if (seen) seen->append(arguments);
        // Arguments without "q" are answered with an empty "found" instead of a throw.
        co_return ToolSuccess{{{"found", arguments.value("q", "")}}, {}};
    };
    return tool;
}

// Runs until the shared flag is set; its result then arrives too late to matter.
QCoro::Task<ToolResult> hangUntil(std::shared_ptr<std::atomic<bool>> released) {
    while (!*released) co_await SystemClock().sleep(5ms);
    // Reached once the flag is set, at most about one 5 ms sleep later. The sleep uses the system
    // clock, so a test that steps a ManualClock does not wake it.
    co_return ToolSuccess{{{"late", true}}, {}};
}

// Starts from the defaults, so a run depends on these three values and otherwise on the standard
// settings.
AiSettings settingsFor(const char* provider, const QString& baseUrl, const char* model) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = baseUrl;
    settings.model = QString::fromLatin1(model);
    return settings;
}

// Wraps the tools in one set and asks one user question. Tests that need a different set or label
// replace toolSets afterwards.
AgentRequest requestWith(QList<AgentTool> tools, AgentLimits limits = {}) {
    AgentRequest request;
    request.systemPrompt = QStringLiteral("Be helpful.");
    request.messages = {ChatMessage::user(QStringLiteral("What is new?"))};
    request.toolSets = {std::make_shared<TestToolSet>(std::move(tools))};
    request.limits = limits;
    return request;
}

// After runAgent exactly one of result and error is set: a run that returns fills the first, a run
// that throws fills the second.
struct Outcome {
    std::optional<AgentResult> result;
    std::exception_ptr error;
    QList<AgentEvent> events;
    bool closed = false;
};

// Registers its listener before the run so that the first event is caught too. The listener writes
// into a local variable, so this relies on no event following the return.
Outcome runAgent(AgentRunner& runner, AgentRequest request) {
    Outcome outcome;
    runner.listen([&outcome](const AgentEvent& event) { outcome.events << event; });
    try {
        outcome.result = runTask(runner.run(std::move(request)));
    } catch (...) {
        // Keeping the exception instead of letting it escape allows the events of a failed run to
        // be checked as well.
        outcome.error = std::current_exception();
    }
    // Read after the run whether it returned or threw, because the event stream has to be closed
    // in both cases.
    outcome.closed = runner.eventsClosed();
    return outcome;
}

int countOf(const Outcome& outcome, AgentEventKind kind) {
    return int(std::count_if(outcome.events.begin(), outcome.events.end(),
                             [kind](const AgentEvent& event) { return event.kind == kind; }));
}

// The order of the conditions matters: a count of one proves the list is not empty before last()
// is called on it.
bool endedOnce(const Outcome& outcome) {
    return outcome.closed && countOf(outcome, AgentEventKind::runEnded) == 1 &&
           outcome.events.last().kind == AgentEventKind::runEnded;
}

// An exception_ptr reveals its type only by being rethrown. A null pointer and an exception of
// another type both give false; a class derived from E gives true.
template <class E>
bool errorIs(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Both names have to be in the model catalogue, since a model outside it is offered no tools and
// the run would stop before its first request.
constexpr const char* kOllamaModel = "qwen3.8:27b";
constexpr const char* kLmStudioModel = "qwen/qwen3.8-27b";

// --- the model asks for tools natively -----------------------------------------------------

TEST(AgentRunnerOllama, FiveCallsInOneTurnRunFourAndRefuseTheFifth) {
    OrderedJson five = OrderedJson::array();
    // A different q per call, item0 to item4, makes it visible which calls ran and in what order.
    for (int i = 0; i < 5; ++i) five.push_back({{"name", "lookup"}, {"arguments", {{"q", "item" + std::to_string(i)}}}});
    ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaCalls(five), ollamaText("All found.")});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel));
    QList<OrderedJson> seen;
    AgentLimits limits;
    // Turns and total calls are set far above what the script uses, so the limit of 4 per turn is
    // the one that takes effect.
    limits.maxTurns = 12;
    limits.maxToolCalls = 24;
    limits.maxCallsPerTurn = 4;

    const Outcome outcome = runAgent(runner, requestWith({lookupTool(&seen)}, limits));

    ASSERT_TRUE(outcome.result) << "run threw";
    EXPECT_EQ(outcome.result->state, AgentRunState::finished);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::answered);
    // The refused fifth call does not count towards the total.
    EXPECT_EQ(outcome.result->toolCalls, 4);
    EXPECT_EQ(outcome.result->text, QStringLiteral("All found."));
    ASSERT_EQ(seen.size(), 4);
    EXPECT_EQ(seen[3], (OrderedJson{{"q", "item3"}}));
    const auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["tools"][0]["function"]["name"], "lookup");
    const auto results = contentsWithRole(bodies[1], "tool");
    // Five results for four executed calls: a refused call is still answered, in its own place, so
    // the model finds a result for each thing it asked for.
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], R"({"found":"item0"})");
    EXPECT_EQ(results[4], R"({"error":"not run: at most 4 tool calls per turn",)"
                          R"("hint":"Read the results above, then call again if you still need it."})");
    // A refused call raises no toolCalled event, so listeners see four.
    EXPECT_EQ(countOf(outcome, AgentEventKind::toolCalled), 4);
    EXPECT_EQ(countOf(outcome, AgentEventKind::toolSucceeded), 4);
    EXPECT_TRUE(endedOnce(outcome));
}

TEST(AgentRunnerOllama, APlainFirstReplyIsNudgedOnceThenEndsAsIgnoringTools) {
    // The first reply earns the reminder and the second, again without a call, ends the run; a
    // third request would have no scripted answer of its own.
    ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaText("From memory: nothing."), ollamaText("Still no.")});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel));
    // Two tools with different names, listed in this order, show that the reminder names the first
    // one.
    AgentRequest request = requestWith({lookupTool(nullptr, "arxiv_search_papers"), lookupTool(nullptr)});
    request.mustUseTools = true;

    const Outcome outcome = runAgent(runner, request);

    EXPECT_TRUE(errorIs<ModelIgnoresTools>(outcome.error));
    EXPECT_EQ(errorText(outcome.error),
              QStringLiteral("The model qwen3.8:27b did not call a tool. Pick a model that supports tool calls."));
    EXPECT_TRUE(endedOnce(outcome));
    const auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const auto users = contentsWithRole(bodies[1], "user");
    EXPECT_EQ(users.back(),
              "Do not answer from memory. Call arxiv_search_papers first, then answer from what it returns.");
    // The reply that was nudged away is not kept.
    EXPECT_TRUE(contentsWithRole(bodies[1], "assistant").empty());
}

TEST(AgentRunnerOllama, WithoutMustUseToolsAPlainReplyEndsAtOnceUnlessItNeedsTools) {
    ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaText("Hello there.")});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel));
    AgentRequest request = requestWith({lookupTool(nullptr)});
    request.answerNeedsTools = [](const QString& text) { return text.contains(QStringLiteral("paper")); };

    const Outcome outcome = runAgent(runner, request);

    EXPECT_TRUE(errorIs<ModelIgnoresTools>(outcome.error));
    // A single request means no reminder was sent, unlike the run above with mustUseTools switched
    // on.
    EXPECT_EQ(model.bodies().size(), 1u);
    EXPECT_TRUE(endedOnce(outcome));
}

TEST(AgentRunnerOllama, AModelThatNeverStopsCallingEndsAtMaxTurnsWithTheClosingTurn) {
    const auto more = ollamaCalls({{{"name", "lookup"}, {"arguments", {{"q", "more"}}}}});
    // The closing reply still asks for a tool; only its text counts.
    ScriptedModel::Reply closing = ollamaText("Summary so far.");
    // Puts the tool call's chunk ahead of the text, so the closing reply contains both. The count
    // of 3 tool calls below shows that this last call is not run.
    closing.chunks.insert(closing.chunks.begin(), more.chunks.front());
    ScriptedModel model("/api/chat", "application/x-ndjson", {more, more, more, closing});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel));
    AgentLimits limits;
    // One call per turn makes 3 calls against a budget of 50, so running out of turns is what
    // brings on the closing turn.
    limits.maxTurns = 3;
    limits.maxToolCalls = 50;

    const Outcome outcome = runAgent(runner, requestWith({lookupTool(nullptr)}, limits));

    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->state, AgentRunState::finished);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::answered);
    EXPECT_EQ(outcome.result->text, QStringLiteral("Summary so far."));
    // The closing turn is not counted: four requests go out, but the result reports 3 turns and
    // three turnStarted events.
    EXPECT_EQ(outcome.result->turns, 3);
    EXPECT_EQ(outcome.result->toolCalls, 3);
    EXPECT_EQ(countOf(outcome, AgentEventKind::turnStarted), 3);
    const auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(contentsWithRole(bodies[3], "user").back(),
              "You have used up your tool calls. Answer now, from what the tools returned, without calling "
              "another tool.");
    // A local runtime is offered no tools in the closing turn.
    EXPECT_TRUE(bodies[2].contains("tools"));
    EXPECT_FALSE(bodies[3].contains("tools"));
    // Both fragments must stand on the same log line, so a closing turn logged with another
    // budgetTurns value would not match.
    bool closingLogged = false;
    for (const QString& line : recentLogLines())
        if (line.contains(QStringLiteral("[agent] closing turn")) && line.contains(QStringLiteral("budgetTurns=0")))
            closingLogged = true;
    EXPECT_TRUE(closingLogged);
    EXPECT_TRUE(endedOnce(outcome));
}

TEST(AgentRunnerOllama, TheToolBudgetRefusesLaterCallsAndClosesTheRun) {
    OrderedJson three = OrderedJson::array();
    for (int i = 0; i < 3; ++i) three.push_back({{"name", "lookup"}, {"arguments", {{"q", "x"}}}});
    ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaCalls(three), ollamaText("Here it is.")});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel));
    AgentLimits limits;
    // Three calls against a budget of 2: the first two run and the third is refused.
    limits.maxToolCalls = 2;

    const Outcome outcome = runAgent(runner, requestWith({lookupTool(nullptr)}, limits));

    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->state, AgentRunState::finished);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::answered);
    EXPECT_EQ(outcome.result->toolCalls, 2);
    const auto bodies = model.bodies();
    // With the budget spent, the next request is already the last one, and its text becomes the
    // answer.
    ASSERT_EQ(bodies.size(), 2u);
    const auto results = contentsWithRole(bodies[1], "tool");
    ASSERT_EQ(results.size(), 3u);
    // The wording differs from the per-turn refusal and carries no hint to call again, since no
    // further call would be run.
    EXPECT_EQ(results[2], R"({"error":"not run: the tool budget is used up"})");
}

TEST(AgentRunnerOllama, ATerminalToolEndsTheRunAndResultsCarryTheCallsLeft) {
    AgentTool finish = lookupTool(nullptr, "map_declare_leaf");
    finish.terminal = true;
    // The second reply asks for the terminal tool first and for another lookup after it. The run
    // must end at the first, so the lookup stays unexecuted and toolCalls is 2.
    ScriptedModel model(
        "/api/chat", "application/x-ndjson",
        {ollamaCalls({{{"name", "lookup"}, {"arguments", {{"q", "a"}}}}}),
         ollamaCalls({{{"name", "map_declare_leaf"}, {"arguments", {{"q", "done"}}}},
                      {{"name", "lookup"}, {"arguments", {{"q", "never"}}}}})});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel));
    AgentLimits limits;
    // With a budget of 4, one finished lookup leaves the 3 reported in calls_left.
    limits.maxToolCalls = 4;
    AgentRequest request = requestWith({lookupTool(nullptr), finish}, limits);
    // Replaces the set built by requestWith in order to give it another label; the tools stay the
    // same.
    request.toolSets = {std::make_shared<TestToolSet>(QList<AgentTool>{lookupTool(nullptr), finish},
                                                      QStringLiteral("codebase"))};
    request.finishWithTerminalTool = true;
    request.mustUseTools = true;

    const Outcome outcome = runAgent(runner, request);

    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::terminalTool);
    EXPECT_EQ(outcome.result->toolCalls, 2);
    const auto bodies = model.bodies();
    // No request follows the terminal tool, so the model is not asked to comment on its result.
    ASSERT_EQ(bodies.size(), 2u);
    // The tool's own answer stays at the front and the runner appends the remaining calls and a
    // note naming the terminal tool. In the plain runs above a result is sent back without these
    // fields.
    EXPECT_EQ(contentsWithRole(bodies[1], "tool").back(),
              R"({"found":"a","calls_left":3,"note":"Few calls left. Decide now: call map_declare_leaf."})");
}

// --- OpenAI-compatible stream: repairs, refusals, cancel ------------------------------------

TEST(AgentRunnerOpenAi, MalformedArgumentsAreRepairedOrAnsweredWithTheDispatcherError) {
    // Three kinds of bad call: c1 has an unquoted key and a comment, which can be repaired to
    // {"q":"cats"}; c2 is valid JSON but an array; c3 names a tool that does not exist.
    ScriptedModel model("/v1/chat/completions", "text/event-stream",
                        {openAiCall("c1", "lookup", "{q: \"cats\" // the topic\n}"),
                         openAiCall("c2", "lookup", "[1, 2]"), openAiCall("c3", "nope", "{}"),
                         openAiText({"Cats it is."})});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("lmstudio", model.baseUrl(), kLmStudioModel));
    QList<OrderedJson> seen;

    const Outcome outcome = runAgent(runner, requestWith({lookupTool(&seen)}));

    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::answered);
    // Just the repaired call reaches the handler; the other two are answered without running it.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0], (OrderedJson{{"q", "cats"}}));
    const auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 4u);
    // The last request repeats the conversation so far, so all three results can be read from it
    // in call order.
    const auto results = contentsWithRole(bodies[3], "tool");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], R"({"found":"cats"})");
    EXPECT_EQ(results[1], R"({"error":"The arguments are not a JSON object.",)"
                          R"("hint":"Send the arguments as one flat JSON object."})");
    EXPECT_EQ(results[2], R"({"error":"There is no tool named \"nope\". The tools are: lookup."})");
    // The array arguments and the unknown tool count as failures, while the repaired call does
    // not.
    EXPECT_EQ(countOf(outcome, AgentEventKind::toolFailed), 2);
}

TEST(AgentRunnerOpenAi, ACancelMidTurnEndsTheRunWithItsEndedEvent) {
    // One piece of text arrives and then the stream neither ends nor continues, so the run could
    // finish only through the cancel.
    ScriptedModel::Reply held = openAiText({"Thinking"});
    held.chunks.pop_back();  // no [DONE]: the stream stays open
    held.held = true;
    ScriptedModel model("/v1/chat/completions", "text/event-stream", {held});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("lmstudio", model.baseUrl(), kLmStudioModel));
    AgentRequest request = requestWith({lookupTool(nullptr)});
    // Taken before the request is copied into runAgent, so the test relies on copies of a token
    // sharing one cancel state.
    CancelToken cancel = request.session.cancelToken();
    // Cancels from within the first text event, while the reply is still streaming. This listener
    // works alongside the one runAgent adds; neither replaces the other.
    runner.listen([cancel](const AgentEvent& event) mutable {
        if (event.kind == AgentEventKind::textStreamed) cancel.cancel();
    });

    const Outcome outcome = runAgent(runner, request);

    ASSERT_TRUE(outcome.result) << "a cancelled run does not throw";
    EXPECT_EQ(outcome.result->state, AgentRunState::cancelled);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::cancelled);
    EXPECT_TRUE(endedOnce(outcome));
}

// --- the text protocol -----------------------------------------------------------------------

TEST(AgentRunnerTextProtocol, ABlockInTheReplyBecomesAResultUserMessage) {
    // Static because entry keeps a pointer to it and the lookup below hands out the address of
    // entry.
    static const ModelProfile textProfile{QStringLiteral("TextProfile"), ExtraBodyPreset::defaultEffortExtras,
                                          BudgetTable::base, AgentProtocol::textProtocol};
    // Works on a copy of the catalogue entry, so switching the profile leaves the shared catalogue
    // untouched for other tests.
    static CatalogueModel entry = *catalogueEntryFor(QStringLiteral("lmstudio"), QString::fromLatin1(kLmStudioModel));
    entry.profile = &textProfile;
    // The opening tag is split between two chunks, "<tool" and "_call>", so a parser that looked
    // at chunks one by one would miss it.
    ScriptedModel model("/v1/chat/completions", "text/event-stream",
                        {openAiText({"Let me look.\n<tool", "_call>{\"name\": \"lookup\", \"arguments\": "
                                                           "{\"q\": \"owls\"}}</tool_call>"}),
                         openAiText({"Owls are birds."})});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("lmstudio", model.baseUrl(), kLmStudioModel));
    // Overrides the lookup whatever provider and model are asked for. The lambda needs no capture
    // because entry is static.
    runner.catalogueLookup = [](const QString&, const QString&) { return &entry; };
    QList<OrderedJson> seen;

    const Outcome outcome = runAgent(runner, requestWith({lookupTool(&seen)}));

    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::answered);
    EXPECT_EQ(outcome.result->text, QStringLiteral("Owls are birds."));
    ASSERT_EQ(seen.size(), 1);
    const auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // In this protocol the tools are described in the system prompt, so the request has no tools
    // field.
    EXPECT_FALSE(bodies[0].contains("tools"));
    const std::string system = contentsWithRole(bodies[0], "system").front();
    // Searching backwards from position 0 can match only at the start, which makes this a "begins
    // with" check.
    EXPECT_EQ(system.rfind("Be helpful.\n\nYou can call tools.", 0), 0u);
    EXPECT_NE(system.find("- lookup(q: string, required - what to look up): Looks a thing up."), std::string::npos);
    // The call is written anew from its parsed form, not copied: the spaces after the colons and
    // commas are gone, while the text before it is kept.
    EXPECT_EQ(contentsWithRole(bodies[1], "assistant").back(),
              "Let me look.\n<tool_call>{\"name\":\"lookup\",\"arguments\":{\"q\":\"owls\"}}</tool_call>");
    // The result comes back as a user message that names the tool, not under the tool role that
    // the native dialects use.
    EXPECT_EQ(contentsWithRole(bodies[1], "user").back(), "Result of lookup:\n{\"found\":\"owls\"}");
}

// --- what goes back to the model --------------------------------------------------------------

// A call of an unknown tool with a runaway name: the name is cut short in the tool result and
// everywhere else the next turn sends it back (the assistant's call and the result's name), for
// every dialect and the text protocol.
TEST(AgentRunnerEcho, AnOverLongUnknownToolNameGoesBackCutShortInEveryDialect) {
    static const ModelProfile textProfile{QStringLiteral("TextProfile"), ExtraBodyPreset::defaultEffortExtras,
                                          BudgetTable::base, AgentProtocol::textProtocol};
    static CatalogueModel textEntry = *catalogueEntryFor(QStringLiteral("lmstudio"), QString::fromLatin1(kLmStudioModel));
    textEntry.profile = &textProfile;
    // Far longer than the limit, so a single place that sent the name back uncut would exceed the
    // size check below.
    const std::string runaway(100000, 'x');
    // The expected remainder: the first kQuotedArgumentChars characters followed by an ellipsis.
    const std::string kept = std::string(kQuotedArgumentChars, 'x') + "\u2026";
    // One row per dialect: where the server listens, how it streams, the reply with the runaway
    // name and the plain answer that ends the run.
    struct Case {
        const char* what;
        const char* path;
        const char* type;
        const char* provider;
        const char* model;
        ScriptedModel::Reply call;
        ScriptedModel::Reply answer;
        // Selects the catalogue override; the other rows use the model's own profile.
        bool textProtocol;
    };
    const QList<Case> cases{
        {"ollama", "/api/chat", "application/x-ndjson", "ollama", kOllamaModel,
         ollamaCalls({{{"name", runaway}, {"arguments", OrderedJson::object()}}}), ollamaText("Done."), false},
        {"openai-compatible", "/v1/chat/completions", "text/event-stream", "lmstudio", kLmStudioModel,
         openAiCall("c1", runaway, "{}"), openAiText({"Done."}), false},
        {"text protocol", "/v1/chat/completions", "text/event-stream", "lmstudio", kLmStudioModel,
         openAiText({"<tool_call>{\"name\": \"" + runaway + "\", \"arguments\": {}}</tool_call>"}),
         openAiText({"Done."}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedModel model(c.path, c.type, {c.call, c.answer});
        AgentRunner runner(std::make_shared<LlmClient>(),
                           settingsFor(c.provider, model.baseUrl(), c.model));
        if (c.textProtocol) runner.catalogueLookup = [](const QString&, const QString&) { return &textEntry; };

        const Outcome outcome = runAgent(runner, requestWith({lookupTool(nullptr)}));

        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->reason, AgentEndReason::answered);
        const auto bodies = model.bodies();
        ASSERT_EQ(bodies.size(), 2u);
        const std::string next = bodies[1].dump();
        // One character more than the limit is the shortest name that was not cut, and a longer
        // run of x would contain it too.
        EXPECT_EQ(next.find(std::string(kQuotedArgumentChars + 1, 'x')), std::string::npos)
            << "the name never goes back whole";
        EXPECT_NE(next.find(kept), std::string::npos);
        // Bounds the whole request: with a name of 100,000 characters, one uncut copy in the call,
        // the result or its name would break it.
        EXPECT_LT(next.size(), 8000u);
        EXPECT_NE(next.find("There is no tool named"), std::string::npos);
    }
}

// --- the run always ends -----------------------------------------------------------------------

TEST(AgentRunnerEnds, AThrowWhileListingToolsStillEndsTheRun) {
    ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaText("unused")});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel));
    AgentRequest request = requestWith({lookupTool(nullptr)});
    // The set is built here, not by requestWith, because the test needs a handle on it to switch
    // on the throw.
    auto set = std::make_shared<TestToolSet>(QList<AgentTool>{lookupTool(nullptr)});
    set->throwOnTools = true;
    request.toolSets = {set};

    const Outcome outcome = runAgent(runner, request);

    EXPECT_TRUE(errorIs<std::runtime_error>(outcome.error));
    EXPECT_TRUE(endedOnce(outcome));
    // The tools are listed before the first request, so the model is not contacted at all.
    EXPECT_TRUE(model.bodies().empty());
}

TEST(AgentRunnerEnds, AModelOutsideTheCatalogueIsOfferedNoTools) {
    // No scripted server stands behind this address, as the run is expected to stop before it
    // sends a request.
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", QStringLiteral("http://127.0.0.1:9"),
                                                                  "unknown-model"));

    const Outcome outcome = runAgent(runner, requestWith({lookupTool(nullptr)}));

    ASSERT_TRUE(outcome.result);
    // Having no usable tools is a regular end with a result, not an exception.
    EXPECT_EQ(outcome.result->state, AgentRunState::stopped);
    EXPECT_EQ(outcome.result->reason, AgentEndReason::noTools);
    // Pairs the label of the tool set with the reason; "model" says that the model, not the set,
    // is why the tools were withheld.
    EXPECT_EQ(outcome.result->unavailableToolSets,
              (QList<std::pair<QString, QString>>{{QStringLiteral("articles"), QStringLiteral("model")}}));
    EXPECT_TRUE(endedOnce(outcome));
}

struct HangCase {
    // Also becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores and must be unique.
    const char* name;
    bool byCancel;  // else the deadline passes
};

class AgentRunnerHangingTool : public ::testing::TestWithParam<HangCase> {};

// Starts a tool that does not return by itself, ends the run by cancel or by deadline, and only
// then lets the tool finish. Neither way may wait for the tool or use its result.
TEST_P(AgentRunnerHangingTool, IsBoundedAndItsLateResultIsDropped) {
    ScriptedModel model("/api/chat", "application/x-ndjson",
                        {ollamaCalls({{{"name", "hang"}, {"arguments", OrderedJson::object()}}}),
                         ollamaText("unused")});
    // The runner and the listener share this clock, so the deadline can pass in a single step
    // without a minute of real waiting.
    auto clock = std::make_shared<ManualClock>();
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("ollama", model.baseUrl(), kOllamaModel), clock);
    runner.toolWatchInterval = 1ms;
    // Shared between the test and the tool's coroutine, which may still be polling it after the
    // run has ended.
    auto released = std::make_shared<std::atomic<bool>>(false);
    AgentTool hang;
    hang.name = QStringLiteral("hang");
    // Not a coroutine itself: it passes a copy of the pointer into hangUntil, whose frame then
    // owns it and does not depend on this closure.
    hang.handler = [released](OrderedJson, ToolSession) { return hangUntil(released); };
    AgentRequest request = requestWith({hang});
    // The clock is stepped by 61 seconds, just past this limit; the same 60 seconds appear as "1
    // minutes" in the error text.
    request.limits.deadline = 60s;
    CancelToken cancel = request.session.cancelToken();
    const bool byCancel = GetParam().byCancel;
    // Captures copies, and has to be mutable because cancelling needs a non-const token.
    runner.listen([=](const AgentEvent& event) mutable {
        if (event.kind != AgentEventKind::toolCalled) return;
        // The timer fires from the event loop 5 ms later, so the cancel or clock step lands while
        // the tool is pending and not inside the event callback.
        if (byCancel)
            QTimer::singleShot(5, [cancel]() mutable { cancel.cancel(); });
        else
            QTimer::singleShot(5, [clock] { clock->advance(61s); });
    });

    const Outcome outcome = runAgent(runner, request);
    // Must come after the run has ended; released earlier, the tool would deliver an ordinary
    // result in time.
    released->store(true);
    // Pumping the event loop for 50 ms gives the polling coroutine time to wake and finish, so the
    // checks below run after its late result has arrived.
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    // The two ends differ in form: a cancelled run returns a result, while a passed deadline
    // throws.
    if (byCancel) {
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->state, AgentRunState::cancelled);
    } else {
        EXPECT_TRUE(errorIs<AgentDeadlineExceeded>(outcome.error));
        EXPECT_EQ(errorText(outcome.error), QStringLiteral("The run took longer than 1 minutes and was stopped."));
    }
    // The late result must not start another turn, so the second scripted reply is not requested.
    EXPECT_EQ(model.bodies().size(), 1u);
    // The abandoned call is reported as failed once, so a listener that saw it start also sees it
    // end.
    EXPECT_EQ(countOf(outcome, AgentEventKind::toolFailed), 1);
    EXPECT_TRUE(endedOnce(outcome));
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentRunnerHangingTool,
                         ::testing::Values(HangCase{"cancel", true}, HangCase{"deadline", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a hostile model ---------------------------------------------------------------------------

ScriptedModel::Reply hugeAndUnknownCalls() {
    // 1 << 20 gives 1,048,576 characters for a single argument value.
    const std::string huge(1 << 20, 'a');
    // Two calls in one reply: a known tool with valid but huge arguments, and an unknown tool
    // whose arguments stop after the opening brace.
    const OrderedJson calls = {
        {{"index", 0}, {"id", "h1"}, {"function", {{"name", "lookup"}, {"arguments", "{\"q\":\"" + huge + "\"}"}}}},
        {{"index", 1}, {"id", "h2"}, {"function", {{"name", "ghost"}, {"arguments", "{"}}}}};
    return {{sse({{"choices", {{{"delta", {{"tool_calls", calls}}}}}}}), "data: [DONE]\n\n"}};
}

ScriptedModel::Reply invalidUtf8Call() {
    // Written out by hand because the bytes 0xff and 0xfe cannot occur in UTF-8, and a strict JSON
    // writer refuses to emit them. The backslash after \xfe also ends the hex escape, which would
    // otherwise swallow following hex digits.
    return {{"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"h3\",\"function\":"
             "{\"name\":\"lookup\",\"arguments\":\"{\\\"q\\\":\\\"\xff\xfe\\\"}\"}}]}}]}\n\n",
             "data: [DONE]\n\n"}};
}

struct HostileCase {
    const char* name;
    // A function instead of a ready reply, so the megabyte string is built when the test runs and
    // not when the cases are registered.
    ScriptedModel::Reply (*reply)();
    // For the endless case 4 is the three allowed turns plus the closing one; the invalid bytes
    // must end the run on the first reply.
    int maxRequests;
};

class AgentRunnerHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(AgentRunnerHostile, EndsWithinItsLimits) {
    ScriptedModel model("/v1/chat/completions", "text/event-stream", {GetParam().reply()});
    AgentRunner runner(std::make_shared<LlmClient>(), settingsFor("lmstudio", model.baseUrl(), kLmStudioModel));
    AgentLimits limits;
    // Two calls per reply over three turns would make 6, so the budget of 4 can run out before the
    // turns do.
    limits.maxTurns = 3;
    limits.maxToolCalls = 4;

    const Outcome outcome = runAgent(runner, requestWith({lookupTool(nullptr)}, limits));

    ASSERT_TRUE(outcome.result) << "a hostile reply is a failed run, not an escaped error";
    // Which unfinished state is reached is left open; what counts is that the run returns a result
    // and does not claim success.
    EXPECT_NE(outcome.result->state, AgentRunState::finished);
    EXPECT_LE(outcome.result->turns, 3);
    EXPECT_LE(outcome.result->toolCalls, 4);
    EXPECT_LE(model.bodies().size(), size_t(GetParam().maxRequests));
    EXPECT_TRUE(endedOnce(outcome));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentRunnerHostile,
    ::testing::Values(HostileCase{"endlessHugeAndUnknownCalls", hugeAndUnknownCalls, 4},
                      HostileCase{"invalidUtf8", invalidUtf8Call, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell
