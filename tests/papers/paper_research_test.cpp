// The paper research run end to end: a scripted model on 127.0.0.1 calls the paper tools, which read
// the builder's data set from another local server.

#include "app/papers/paper_research.h"

#include "app/papers/article_tools.h"
#include "tests/papers/paper_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_model_server.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

// A model name that the run accepts for tool calling. With another name it gives none before any
// request, as the last test shows.
constexpr const char* kProvenModel = "qwen3.8:27b";

// Builds one tool call in the shape the scripted replies take. Callers write the arguments as
// nested braces, where each inner pair becomes a name and its value.
OrderedJson callOf(const char* name, const OrderedJson& arguments) { return {{"name", name}, {"arguments", arguments}}; }

// Joins the two servers: the scripted model asks for tools, and the tool set answers from the
// store opened on the fixture's data server. Each test scripts the model's replies in order, one
// for each request the run makes.
class PaperResearchTest : public CorpusFixture {
protected:
    void SetUp() override {
        store = openStore();
        ArticleToolSetOptions options;
        // Hands out the fixture's store as it is at the time of the call, as a shared pointer, so
        // the tool set holds its own reference while it works.
        options.store = [this]() -> QCoro::Task<std::shared_ptr<CorpusStore>> {
            std::shared_ptr<CorpusStore> shared = store;
            co_return shared;
        };
        // Read on each call rather than copied, so a test can switch article data off and on after
        // SetUp.
        options.enabled = [this] { return enabled; };
        articles = std::make_shared<ArticleToolSet>(std::move(options));
    }

    // Runs one whole research request and waits for it. An empty optional means the run has
    // nothing to offer, while a cancelled run throws instead of returning.
    std::optional<PaperToolAnswer> research(ScriptedModel& model, bool requirePapers = false,
                                            const char* modelName = kProvenModel) {
        PaperToolRequest request;
        request.cancel = cancel;
        request.onEvent = [this](const AgentEvent& event) {
            events << event.kind;
            // Cancels from inside the event callback, at the moment a tool is called. This fixes
            // the point of the cancel without relying on timing. The token in the request acts
            // together with the fixture's, so cancelling here reaches the run.
            if (cancelOnToolCall && event.kind == AgentEventKind::toolCalled) cancel.cancel(QStringLiteral("stop"));
        };
        request.messages = {ChatMessage::user(QStringLiteral("What is new on graph neural networks?"))};
        request.settings = AiSettings::defaults();
        request.settings.providerId = QStringLiteral("ollama");
        request.settings.baseUrl = model.baseUrl();
        request.settings.model = QString::fromLatin1(modelName);
        request.systemPrompt = QStringLiteral("Be brief.");
        request.requireGetPapers = requirePapers;
        // The tool set is read from the member at this point, so a test that resets it runs the
        // research with none.
        return runTask(runPaperResearch({articles, std::make_shared<LlmClient>(), nullptr}, std::move(request)));
    }

    std::shared_ptr<CorpusStore> store;
    std::shared_ptr<ArticleToolSet> articles;
    CancelToken cancel;
    bool cancelOnToolCall = false;
    // Kinds in order of arrival. They add up over all runs in a test, so last() speaks for the
    // latest one.
    QList<AgentEventKind> events;
};

TEST_F(PaperResearchTest, SearchThenAnswerGivesTheSearchRowsAndWhatTheyMadeCitable) {
    ScriptedModel model("/api/chat", "application/x-ndjson",
                        {ollamaCalls(OrderedJson::array({callOf("arxiv_search_papers", {{"query", "graph neural"}, {"limit", 1}})})),
                         ollamaText("See 2401.01234.")});
    const auto answer = research(model);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->reason);
    EXPECT_EQ(answer->text, QStringLiteral("See 2401.01234."));
    EXPECT_EQ(answer->papers, (QList<PaperSource>{{"2401.01234", "Graph neural networks for molecules",
                                                   "https://arxiv.org/abs/2401.01234"}}));
    // The set holds the row's title and link as well as its id, so a lookup in it matches any of
    // the three strings.
    EXPECT_EQ(answer->returnedIds, (QSet<QString>{"2401.01234", "Graph neural networks for molecules",
                                                 "https://arxiv.org/abs/2401.01234"}));
    // One request brought the tool call and the second, carrying the tool's result, brought the
    // answer.
    EXPECT_EQ(model.served(), 2u);
    // The run's limits reach the request: the five tools are offered.
    EXPECT_EQ(model.bodies()[0].at("tools").size(), 5u);
    EXPECT_TRUE(events.contains(AgentEventKind::toolCalled));
    EXPECT_EQ(events.last(), AgentEventKind::runEnded);
}

TEST_F(PaperResearchTest, RequiringPapersNudgesOnceTowardsGetPapers) {
    ScriptedModel model("/api/chat", "application/x-ndjson",
                        {ollamaCalls(OrderedJson::array({callOf("arxiv_search_papers", {{"query", "graph neural"}})})),
                         ollamaText("Early answer."), ollamaText("Still without records.")});
    // The first reply searches, the second answers too early and draws the nudge, and the third is
    // accepted although the records were still not fetched. The run therefore ends after three
    // requests rather than nudging without end.
    const auto answer = research(model, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, QStringLiteral("Still without records."));
    const auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    const std::string nudge = "You have not called arxiv_get_papers yet. Call it now for what you will use, then write "
                              "your answer again from what it returns.";
    // Each request repeats the conversation so far, so the third body is enough to show that the
    // nudge came last and only once.
    const auto users = contentsWithRole(bodies[2], "user");
    EXPECT_EQ(users.back(), nudge);
    EXPECT_EQ(std::count(users.begin(), users.end(), nudge), 1);
}

TEST_F(PaperResearchTest, APlainAnswerGivesNoneAndAMemoryCitationIsNudgedFirst) {
    {
        ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaText("Hello, how can I help?")});
        LogCapture log;
        // With no tool call and nothing that looks like a citation, one request is enough: the run
        // gives none and leaves the plain answer to the caller.
        EXPECT_FALSE(research(model));
        EXPECT_EQ(model.served(), 1u);
        const QStringList lines = log.linesWith(QStringLiteral("[agent] the model did not call a tool; answering without them"));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(QStringLiteral("model=qwen3.8:27b")));
    }
    {
        ScriptedModel model("/api/chat", "application/x-ndjson",
                            {ollamaText("Vaswani et al. wrote the paper."), ollamaText("Still from memory.")});
        // "Vaswani et al." reads as a citation although no tool was called, so the model is told
        // once to search. It answers from memory again, and that text is dropped: the result is
        // none, after two requests.
        EXPECT_FALSE(research(model));
        const auto bodies = model.bodies();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(contentsWithRole(bodies[1], "user").back(),
                  "Do not answer from memory. Call arxiv_search_papers first, then answer from what it returns.");
    }
}

TEST_F(PaperResearchTest, APaperListedTwiceAppearsOnceAndErrorResultsAddNone) {
    // One reply holds four calls. The first two can both return 2401.01234, the third lacks its
    // ids, and the last names an id that must not become a source merely because the model asked
    // for it.
    ScriptedModel model("/api/chat", "application/x-ndjson",
                        {ollamaCalls(OrderedJson::array({callOf("arxiv_get_papers", {{"ids", {"2401.01234"}}}),
                                      callOf("arxiv_search_papers", {{"query", "graph neural"}, {"limit", 2}}),
                                      callOf("arxiv_get_papers", OrderedJson::object()),
                                      callOf("arxiv_novelty_claims", {{"paper_id", "2499.99999"}})})),
                         ollamaText("Done.")});
    const auto answer = research(model);
    ASSERT_TRUE(answer);
    QStringList ids;
    for (const PaperSource& paper : answer->papers) ids << paper.arxivId;
    // The paper fetched by the first call leads the list, and the search that returns it again
    // neither moves nor repeats it.
    EXPECT_EQ(ids.first(), QStringLiteral("2401.01234"));
    EXPECT_EQ(ids.count(QStringLiteral("2401.01234")), 1);
    EXPECT_FALSE(ids.contains(QStringLiteral("2499.99999")));
}

TEST_F(PaperResearchTest, CollectingTakesSuccessfulArxivResultsOnly) {
    // Makes a tool result in the form in which it stands in the conversation, so the collector can
    // be tested without a model or a server.
    const auto result = [](const char* tool, const char* content, bool isError = false) {
        ToolResultMessage message;
        message.toolName = QString::fromLatin1(tool);
        message.content = QString::fromUtf8(content);
        message.isError = isError;
        return wire(message);
    };
    const WireMessages messages{
        result("arxiv_novelty_claims", R"({"id":"1","title":"One","url":"u1","scored":false})"),
        result("arxiv_get_papers", R"({"papers":[{"id":"2","title":"Two","url":"u2"},{"id":"1","title":"Again","url":"x"},)"
                                   R"({"id":"3","title":"No link"},"text"]})"),
        result("arxiv_get_papers", R"({"papers":[{"id":"4","title":"Four","url":"u4"}]})", true),
        result("lookup", R"({"papers":[{"id":"5","title":"Five","url":"u5"}]})"),
        result("arxiv_search_papers", "not json"),
        result("arxiv_search_papers", R"([{"id":"6","title":"Six","url":"u6"}])"),
    };
    // Paper 1 comes from a single object and keeps its first title when "Again" repeats the id.
    // Paper 2 comes from a list. Paper 3 has no link, 4 is in an error result, 5 belongs to a tool
    // of another name and 6 sits in a bare array, so all four are left out. Text that is not JSON
    // is passed over without an error.
    EXPECT_EQ(collectToolPapers(messages), (QList<PaperSource>{{"1", "One", "u1"}, {"2", "Two", "u2"}}));
}

TEST_F(PaperResearchTest, ACancelMidRunThrowsTheHttpCancelError) {
    cancelOnToolCall = true;
    ScriptedModel model("/api/chat", "application/x-ndjson",
                        {ollamaCalls(OrderedJson::array({callOf("arxiv_search_papers", {{"query", "graph"}})})),
                         ollamaText("Never.")});
    // Caught by hand because both the kind and the message are checked. FAIL covers a run that
    // returns normally.
    try {
        research(model);
        FAIL() << "no error";
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.kind(), HttpFailureKind::cancel);
        EXPECT_EQ(failure.message(), QStringLiteral("cancelled"));
    }
    // The second scripted reply is never fetched: the cancel takes effect before the next model
    // request. The closing event still arrives, so a listener can rely on it after a cancel too.
    EXPECT_EQ(model.served(), 1u);
    EXPECT_EQ(events.last(), AgentEventKind::runEnded);
}

TEST_F(PaperResearchTest, UnusableToolsOrDataGiveNoneOrTheReasonWithoutAModelCall) {
    // The reply is there only so that a wrong request would be answered and counted. The check for
    // 0 at the end covers all four runs.
    ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaText("Should not be asked.")});
    // The data host is down: the tools are withheld for a reason the caller shows.
    server.failWith("dataset.json", PaperSetServer::Failure::serverError);
    const auto offline = research(model);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->reason, QStringLiteral("offline"));
    EXPECT_TRUE(offline->text.isEmpty());
    EXPECT_TRUE(offline->papers.isEmpty());
    // Article data off, a model whose tool calling is not proven, no article tool set: none.
    enabled = false;
    // The data server is still failing here, yet the result is none and not "offline": being
    // switched off is decided before the data is tried. The same holds for the unproven model
    // below.
    EXPECT_FALSE(research(model));
    enabled = true;
    EXPECT_FALSE(research(model, false, "qwen3.6:35b-a3b"));
    // Must come last, since SetUp builds the tool set only once for the test.
    articles.reset();
    EXPECT_FALSE(research(model));
    EXPECT_EQ(model.served(), 0u);
}

}  // namespace
}  // namespace tarnwell::test
