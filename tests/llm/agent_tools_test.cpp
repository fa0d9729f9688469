// Tool dispatch: lookup, argument repair, schema checks with coercion and bounds, thrown errors
// turned into texts for the model; the session's budgets; preparing the tool sets.

#include "app/llm/agent/agent_tools.h"
#include "app/llm/agent/json_repairs.h"
#include "app/llm/agent/tool_argument_text.h"
#include "app/logging/logger.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Only "query" is required. "limit" has both bounds and "weight" just an upper one, so clamping
// can be seen from either side; "extra" has an empty schema, so a value such as [1] passes through
// it untouched.
const OrderedJson kSchema = {{"type", "object"},
                             {"properties",
                              {{"query", {{"type", "string"}}},
                               {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 400}}},
                               {"weight", {{"type", "number"}, {"maximum", 2.5}}},
                               {"exact", {{"type", "boolean"}}},
                               {"ids", {{"type", "array"}}},
                               {"extra", OrderedJson::object()}}},
                             {"required", {"query"}}};

// A tool set with canned answers. The public members are set by a test before the set is used and
// choose how prepare() ends: by throwing, by refusing with a reason, or ready.
class FixedSet final : public ToolSet {
public:
    FixedSet(QString label, QList<AgentTool> tools) : label_(std::move(label)), tools_(std::move(tools)) {}
    QString label() const override { return label_; }
    QCoro::Task<ToolSetPreparation> prepare(ToolSession) override {
        // Tested first, so it wins over a refusal. As prepare() is a coroutine, the exception is
        // kept in the task and reaches whoever awaits it, not the plain call.
        if (failPrepare) throw std::runtime_error("no project");
        if (refuse) co_return ProjectRefused{*refuse};
        co_return ProjectReady{};
    }
    QCoro::Task<QList<AgentTool>> tools(ToolSession) override { co_return tools_; }
    // Must stay below the 11 that echoTool charges for the query "read", or that call would no
    // longer run over the budget.
    std::optional<qint64> budget() const override { return 10; }
    bool enabled() const override { return on; }
    bool failPrepare = false;
    bool on = true;
    std::optional<QString> refuse;

private:
    QString label_;
    QList<AgentTool> tools_;
};

// Echoes the checked arguments; charges "cost" when given; throws what it is told to.
AgentTool echoTool(const char* name = "search") {
    AgentTool tool;
    tool.name = QString::fromLatin1(name);
    tool.inputSchema = kSchema;
    // Captures nothing and takes its parameters by value: the coroutine frame keeps copies of
    // parameters, while captures would live in the lambda object and could be gone after a
    // suspension.
    tool.handler = [](OrderedJson arguments, ToolSession session) -> QCoro::Task<ToolResult> {
        const std::string query = arguments.value("query", "");
        if (query == "boom") throw std::runtime_error("boom");
        if (query == "write") requireToolCapability(session.grants().mapWrite, QStringLiteral("mapWrite"));
        if (query == "read") session.charge(11);
        // Returning the arguments as they arrived makes the result text show exactly what the
        // dispatcher's conversion left. The fixed id lets a test see whether a success was
        // recorded in the session.
        co_return ToolSuccess{arguments, {QStringLiteral("2401.00001")}};
    };
    return tool;
}

// Runs one call to its end and gives back the text meant for the model. All calls on one object
// share its session, so charges and result ids add up from call to call; a test that needs a fresh
// budget needs a new object.
struct Dispatch {
    ToolSession session;
    ToolDispatcher dispatcher;
    // The tool is handed over directly, so the set's own tool list can stay empty.
    Dispatch() { dispatcher.add(echoTool(), std::make_shared<FixedSet>(QStringLiteral("articles"), QList<AgentTool>{})); }
    QString operator()(const QString& name, ToolArguments arguments) {
        return toolResultText(runTask(dispatcher.dispatch(name, std::move(arguments), session)));
    }
};

TEST(ToolDispatcher, ChecksAndConvertsArgumentsAgainstTheSchema) {
    struct Case {
        const char* arguments;
        const char* result;
    };
    // Numbers out of bounds are moved to the bound, not refused: limit 0 gives 1, and weight "7"
    // is first read as 7, then lowered to 2.5. Text with no exact reading is refused, such as
    // "12.5" for a whole number. Blank text counts as an empty object and null as a missing value,
    // so both complain about "query". Undeclared keys are dropped. The last two rows are malformed
    // JSON that has to be repaired before any check.
    const Case cases[] = {
        {R"({"query":"a","limit":"12","undeclared":1})", R"({"query":"a","limit":12})"},
        {R"({"query":"a","limit":3.0,"weight":"7","exact":"true"})",
         R"({"query":"a","limit":3,"weight":2.5,"exact":true})"},
        {R"({"query":"a","limit":0})", R"({"query":"a","limit":1})"},
        {R"({"query":"a","limit":1000,"extra":[1]})", R"({"query":"a","limit":400,"extra":[1]})"},
        {R"({"query":"a","limit":"12.5"})", R"({"error":"The argument \"limit\" must be a whole number."})"},
        {R"({"query":"a","weight":"inf"})", R"({"error":"The argument \"weight\" must be a number."})"},
        {R"({"query":"a","exact":"yes"})", R"({"error":"The argument \"exact\" must be true or false."})"},
        {R"({"query":"a","ids":"x"})", R"({"error":"The argument \"ids\" must be a list."})"},
        {R"({"query":5})", R"({"error":"The argument \"query\" must be text."})"},
        {R"({"query":null})",
         R"({"error":"The argument \"query\" is required.","hint":"Call again with \"query\" set."})"},
        {"  ", R"({"error":"The argument \"query\" is required.","hint":"Call again with \"query\" set."})"},
        {"[1]",
         R"({"error":"The arguments are not a JSON object.","hint":"Send the arguments as one flat JSON object."})"},
        {"{query: \"a\", // why\n limit\": 2}", R"({"query":"a","limit":2})"},
        {"{\"query\": \"a\"\n \"ids\": [1]}", R"({"query":"a","ids":[1]})"},
    };
    // One object can serve every row because no row uses a query that makes the tool charge or
    // throw.
    Dispatch dispatch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(dispatch(QStringLiteral("search"), QString::fromUtf8(c.arguments)), QString::fromUtf8(c.result));
    }
    // Arguments that arrive already parsed meet the same object check as the text "[1]" above.
    EXPECT_EQ(dispatch(QStringLiteral("search"), OrderedJson::array()),
              R"({"error":"The arguments are not a JSON object.","hint":"Send the arguments as one flat JSON object."})");
}

TEST(ToolDispatcher, UnknownNamesAndThrowingToolsBecomeTextsAndTheRunGoesOn) {
    Dispatch dispatch;
    // A tool may be added without a set. The error texts below list the names in the order they
    // were added.
    dispatch.dispatcher.add(echoTool("fetch"), nullptr);
    EXPECT_EQ(dispatch(QStringLiteral("nope"), OrderedJson::object()),
              R"({"error":"There is no tool named \"nope\". The tools are: search, fetch."})");
    // A runaway name does not come back whole.
    EXPECT_EQ(dispatch(QString(10000, u'n'), OrderedJson::object()),
              QStringLiteral(R"({"error":"There is no tool named \")") + QString(512, u'n') +
                  QStringLiteral(R"(…\" (10000 characters). The tools are: search, fetch."})"));
    // The exception's own message, "boom", must not show up in the reply; the model gets a general
    // text and a hint.
    EXPECT_EQ(dispatch(QStringLiteral("search"), QStringLiteral(R"({"query":"boom"})")),
              R"({"error":"The tool search failed.","hint":"Try different arguments, or answer without it."})");
    EXPECT_EQ(dispatch(QStringLiteral("search"), QStringLiteral(R"({"query":"write"})")),
              R"({"error":"The tool search is not allowed to do that."})");
    // A single charge of 11 against the set's budget of 10, so no earlier call is needed to use it
    // up.
    EXPECT_EQ(dispatch(QStringLiteral("search"), QStringLiteral(R"({"query":"read"})")),
              R"({"error":"This run has used up what it may read from this source.","hint":"Answer with what you have."})");
    // Reads the newest log line, so it has to follow the dispatch directly. That call ended in an
    // error, which shows that failed calls are logged too.
    EXPECT_TRUE(recentLogLines().last().contains(QStringLiteral("[tool] call name=search")));
    // Every call so far failed, and none may leave a result id behind.
    EXPECT_TRUE(dispatch.session.resultIds().isEmpty());
    dispatch(QStringLiteral("search"), QStringLiteral(R"({"query":"ok"})"));
    EXPECT_EQ(dispatch.session.resultIds(), (QSet<QString>{QStringLiteral("2401.00001")}));
}

// Characters are code points, so a face outside the BMP counts once and is never cut in two.
TEST(QuotedArgument, ShortTextStaysWholeAndLongTextIsCutByCharacters) {
    // One code point but two UTF-16 units, so 511 letters and a face have a QString size of 513
    // and still count as 512 characters, which is the longest text kept whole.
    const QString face = QStringLiteral("\U0001F600");
    struct Case {
        QString given;
        QString expected;
    };
    const Case cases[] = {
        {QString(512, u'x'), u'"' + QString(512, u'x') + u'"'},
        {QString(513, u'x'), u'"' + QString(512, u'x') + "\u2026\" (513 characters)"},
        {QString(511, u'x') + face, u'"' + QString(511, u'x') + face + u'"'},
        {QString(511, u'x') + face + face, u'"' + QString(511, u'x') + face + "\u2026\" (513 characters)"},
        {face.repeated(600), u'"' + face.repeated(512) + "\u2026\" (600 characters)"},
    };
    // The size printed on failure counts UTF-16 units: the row of 600 faces shows up as 1200.
    for (const Case& c : cases) EXPECT_EQ(quotedArgument(c.given), c.expected) << c.given.size();
}

TEST(ToolSession, ChargeMayReachTheBudgetButNotPassIt) {
    const ToolSession run;
    // The call's session books its charges under "codebase" in the usage it shares with the run,
    // which is why they can be read back through run.
    const ToolSession call = ToolSession::forCall(run, ToolPermissions::none(), 10, QStringLiteral("codebase"));
    call.charge(4);
    call.charge(6);
    EXPECT_EQ(run.usage().value(QStringLiteral("codebase")), 10);
    EXPECT_THROW(call.charge(1), ToolBudgetExceeded);
    // The refused charge is not booked: usage stays at 10 instead of going to 11.
    EXPECT_EQ(run.usage().value(QStringLiteral("codebase")), 10);
    EXPECT_THROW(run.charge(1), ToolBudgetExceeded);  // outside a call there is no source
}

TEST(PrepareTools, WithholdsSetsTheModelMayNotUseOrThatRefuseOrFail) {
    auto offered = std::make_shared<FixedSet>(QStringLiteral("articles"), QList<AgentTool>{echoTool("a")});
    auto refused = std::make_shared<FixedSet>(QStringLiteral("refuser"), QList<AgentTool>{echoTool("b")});
    refused->refuse = QStringLiteral("disabled");
    auto failing = std::make_shared<FixedSet>(QStringLiteral("failing"), QList<AgentTool>{echoTool("c")});
    failing->failPrepare = true;
    // Offers the same tool name as the first set, yet the dispatcher's list must hold "a" once.
    auto later = std::make_shared<FixedSet>(QStringLiteral("codebase"), QList<AgentTool>{echoTool("a")});
    auto hidden = std::make_shared<FixedSet>(QStringLiteral("hidden"), QList<AgentTool>{echoTool("d")});

    // The filter stands for what the model may use. A set it turns down is still reported, with
    // the reason "model"; a refusal keeps its own words, and a throw becomes "failed" without the
    // exception's message.
    const PreparedTools prepared = runTask(prepareTools({offered, refused, failing, later, hidden}, ToolSession(),
                                                        [](const ToolSet& set) { return set.label() != "hidden"; }));

    ASSERT_EQ(prepared.tools.size(), 2);
    EXPECT_EQ(prepared.dispatcher->names(), QStringList{QStringLiteral("a")});
    EXPECT_EQ(prepared.unavailable, (QList<std::pair<QString, QString>>{{QStringLiteral("refuser"), QStringLiteral("disabled")},
                                                                         {QStringLiteral("failing"), QStringLiteral("failed")},
                                                                         {QStringLiteral("hidden"), QStringLiteral("model")}}));
}

TEST(ArticleToolsUsable, NeedsTheSetItsSwitchAndAProvenCatalogueModel) {
    FixedSet articles(QStringLiteral("articles"), {});
    AiSettings settings = AiSettings::defaults();
    struct Case {
        const char* provider;
        const char* model;
        bool usable;
    };
    // The provider alone does not decide: "ollama" appears with both outcomes, depending on the
    // model.
    const Case cases[] = {
        {"ollama", "qwen3.8:27b", true},
        {"lmstudio", "qwen/qwen2.5-7b", true},
        {"ollama", "qwen3.6:35b-a3b", false},  // unproven
        {"ollama", "unknown-model:1b", false},
        {"anthropic", "claude-sonnet-5", false},
        {"openai", "gpt-5", false},
    };
    for (const Case& c : cases) {
        settings.providerId = QString::fromLatin1(c.provider);
        settings.model = QString::fromLatin1(c.model);
        EXPECT_EQ(articleToolsUsable(&articles, settings), c.usable) << c.model;
    }
    // Goes back to a pair that was usable above, so the refusals below can come only from the
    // switch and from the missing set.
    settings.providerId = QStringLiteral("ollama");
    settings.model = QStringLiteral("qwen3.8:27b");
    articles.on = false;
    EXPECT_FALSE(articleToolsUsable(&articles, settings));
    EXPECT_FALSE(articleToolsUsable(nullptr, settings));
}

TEST(ToolSession, BindingsLiveWithTheRunsSessionAndItsCopies) {
    auto value = std::make_shared<int>(7);
    // Watches the value without keeping it alive.
    std::weak_ptr<int> watched = value;
    // Its address is the key; bind() and bound() have to be given the same one.
    const int key = 0;
    {
        ToolSession run;
        // The test gives up its own pointer here. If it kept a copy, the value would outlive the
        // sessions and the last check would fail.
        run.bind(&key, std::move(value));
        const ToolSession call = ToolSession::forCall(run, {}, std::nullopt, QStringLiteral("articles"));
        EXPECT_EQ(*std::static_pointer_cast<int>(call.bound(&key)), 7);
        // An unrelated session sees nothing under the same key, so bindings are not global.
        EXPECT_FALSE(ToolSession().bound(&key));
    }
    EXPECT_TRUE(watched.expired());
}

TEST(JsonRepairs, CommentsKeyQuotesAndSplitLines) {
    // Slashes inside a string are kept, a line comment ends before its line break, and a block
    // comment that is never closed runs to the end of the text.
    EXPECT_EQ(stripJsonComments(QStringLiteral("{\"a\": \"//x\" // c\n, /* b */ \"b\": 1 /* open")),
              QStringLiteral("{\"a\": \"//x\" \n,  \"b\": 1 "));
    // Only the listed names are mended, whether they lack both quotes or just the opening one;
    // "other" stays bare.
    EXPECT_EQ(repairJsonKeyQuotes(QStringLiteral("{path: 1, line\": 2, other: 3}"),
                                  {QStringLiteral("path"), QStringLiteral("line")}),
              QStringLiteral("{\"path\": 1, \"line\": 2, other: 3}"));
    // The missing comma goes right after the closing quote, ahead of the trailing space and the
    // line break.
    EXPECT_EQ(joinSplitStringLines(QStringLiteral("{\"a\": \"x\" \n  \"b\": \"y\"}")),
              QStringLiteral("{\"a\": \"x\", \n  \"b\": \"y\"}"));
}

}  // namespace
}  // namespace tarnwell
