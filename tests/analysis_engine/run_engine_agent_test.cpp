// Whole runs through the real agent loop: the engine's requests go to a fake Ollama on 127.0.0.1
// that plays the model, over the small project in tests/fixtures/analysis/shop. A well-behaved
// model builds the map; a hostile one cannot make the run crash or go past its limits.

#include "app/analysis/engine/run_engine.h"
#include "app/db/map_database.h"
#include "tests/analysis_engine/shop_project.h"
#include "tests/db/map_fixture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::layerNode;
using test::ollamaText;
using test::runTask;
using test::ScriptedModel;
using test::ShopAnalysis;
using test::toolCall;

// The constructor stores the map and sheet that analyse() names in its digest. Each test then
// scripts the model's replies, calls analyse() once per scripted model, and checks the returned
// outcome, the collected events and the stored rows against each other.
class RunEngineAgentTest : public test::MapFixture {
protected:
    RunEngineAgentTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
    }

    // Runs one engine to its end before returning. The engine is a local here, so whatever a test
    // wants to look at afterwards must be in the outcome, in the events copied to the fixture or
    // in the database. With maxLevel 1 only the root is asked about; with 2 its children would be
    // as well.
    RunOutcome analyse(const ShopAnalysis& analysis, int maxLevel) {
        RunLimits limits;
        limits.maxLevel = maxLevel;
        auto recorder = std::make_shared<RunRecorder>(AnalysisRunStore(database_, QStringLiteral("s1")), RunRecorderHooks{});
        RunEngineHooks hooks;
        // This hook returns without calling the record step, yet the first test expects the
        // child's row in the store, so storing a result must not depend on the hook running that
        // step.
        hooks.writeResult = [](NodeEvent, RecordStep) -> QCoro::Task<> { co_return; };
        RunEngine engine(analysis.agent, recorder, limits, hooks);
        engine.events().listen([this](const EngineEvent& event) { events << event; });
        const NodeSpec root = analysis.config->rootNodeSpec();
        AnalysisRunDigest digest;
        digest.runId = QStringLiteral("r1");
        digest.rootPath = test::shopProjectRoot();
        digest.mapId = QStringLiteral("m1");
        digest.sheetId = QStringLiteral("s1");
        digest.lens = QStringLiteral("architecture");
        digest.model = analysis.settings.model;
        digest.rootKey = root.key;
        digest.rootKind = root.kind;
        digest.rootTitle = root.title;
        return runTask(engine.run(digest, CancelToken()));
    }

    // A row that is not there gives a default value instead of an access past the end, so a
    // missing node shows up as a failed comparison.
    SqlValue nodeValue(const QString& key, const char* column) {
        return rows(QStringLiteral("SELECT * FROM analysis_run_nodes WHERE run_id = 'r1' AND node_key = ?"), {key})
            .value(0)
            .value(QString::fromLatin1(column));
    }

    QList<EngineEvent> events;
};

// The digest costs two replies: one that calls a tool, then plain text that ends the request and
// becomes the digest. Every script has to start with these two, because the digest is asked for
// before the root.
const auto kDigestTurns = std::vector<ScriptedModel::Reply>{toolCall("code_manifest", OrderedJson::object()),
                                                            ollamaText("A small web shop in Python.")};

TEST_F(RunEngineAgentTest, TheModelReadsTheProjectAndItsAnswerBecomesTheRootsChildren) {
    std::vector<ScriptedModel::Reply> replies = kDigestTurns;
    // Both reads travel in one reply, so they take a single turn.
    replies.push_back(test::ollamaCalls(OrderedJson::array(
        {{{"name", "code_read_file"}, {"arguments", {{"path", "shop/cart.py"}}}},
         {{"name", "code_read_file"}, {"arguments", {{"path", "app.py"}}}}})));
    replies.push_back(toolCall(
        "map_add_nodes", {{"nodes", OrderedJson::array({layerNode("layer.shopping", "Shopping", {"shop/cart.py"}),
                                                         layerNode("layer.entry", "Checkout", {"app.py"})})}}));
    ScriptedModel model("/api/chat", "application/x-ndjson", replies);
    ShopAnalysis analysis(model);

    const RunOutcome outcome = analyse(analysis, 1);

    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.digest, QStringLiteral("A small web shop in Python."));
    EXPECT_EQ(outcome.expandedKeys, QStringList{QStringLiteral("root")});
    EXPECT_GT(outcome.bytesRead, 0);
    // Two replies for the digest, one with the reads and one with the nodes make four.
    EXPECT_EQ(model.served(), 4u);
    const auto expanded = std::find_if(events.begin(), events.end(), [](const EngineEvent& event) {
        return std::holds_alternative<NodeExpandedEvent>(event);
    });
    // Must be an ASSERT: the lines below dereference the iterator.
    ASSERT_NE(expanded, events.end());
    const auto& children = std::get<NodeExpandedEvent>(*expanded).children;
    ASSERT_EQ(children.size(), 2);
    EXPECT_EQ(children[0].key, QStringLiteral("layer.shopping"));
    EXPECT_EQ(children[1].evidence, QStringList{QStringLiteral("app.py")});
    EXPECT_GT(std::get<NodeExpandedEvent>(*expanded).stats.bytes, 0);
    EXPECT_EQ(nodeValue(QStringLiteral("layer.entry"), "title"), SqlValue(QStringLiteral("Checkout")));
    // The row counts requests of the engine, not turns of the model: one digest and one root
    // expansion, although four replies were served.
    EXPECT_EQ(scalar(QStringLiteral("SELECT requests FROM analysis_runs WHERE id = 'r1'")), SqlValue(qint64(2)));
}

// Each answer of the root request is repeated for as long as the agent asks.
TEST_F(RunEngineAgentTest, AHostileModelCannotCrashTheRunNorPassItsLimits) {
    // Index 0 takes the root's key, the other multiples of 3 share one key, and the rest are
    // unique; multiples of 5 get a blank title. So 7 gives a proper node, 10 a unique key with a
    // blank title, and 15 a repeated key with a blank title.
    OrderedJson thousand = OrderedJson::array();
    for (int i = 0; i < 1000; ++i) {
        const std::string key = i == 0 ? "root" : i % 3 == 0 ? "layer.same" : "layer.n" + std::to_string(i);
        thousand.push_back(layerNode(key.c_str(), i % 5 == 0 ? "   " : "Part", {"shop/cart.py"}));
    }
    // The JSON around the title is well formed; only the title's bytes are not. 0xFF and 0xFE
    // never occur in UTF-8, and 0xC3 announces a second byte but is followed by the closing quote.
    const std::string brokenBytes =
        std::string(R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"map_add_nodes",)") +
        R"("arguments":{"nodes":[{"key":"layer.x","title":"Bad )" + std::string("\xff\xfe\xc3") +
        R"(","evidence":["app.py"]}]}}}]},"done":false})" + "\n";
    struct Case {
        const char* name;
        ScriptedModel::Reply reply;
    };
    const std::vector<Case> cases{
        {"a thousand children with the root's key, repeats and blank titles",
         toolCall("map_add_nodes", {{"nodes", thousand}})},
        {"invalid UTF-8 in the stream", ScriptedModel::Reply{{brokenBytes}}},
        {"no answer, only text", ollamaText("I would rather not use tools.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use run id r1 with the same root, lens and model, so a row left by the case
        // before would be resumed instead of starting a new run.
        for (const char* table : {"analysis_run_events", "analysis_run_nodes", "analysis_runs"})
            run(QStringLiteral("DELETE FROM ") + QLatin1String(table));
        events.clear();
        std::vector<ScriptedModel::Reply> replies = kDigestTurns;
        replies.push_back(c.reply);
        ScriptedModel model("/api/chat", "application/x-ndjson", replies);
        ShopAnalysis analysis(model);
        const AgentLimits limits = analysis.agent->limits();

        const RunOutcome outcome = analyse(analysis, 2);

        EXPECT_EQ(outcome.state, AnalysisRunState::finished);
        EXPECT_FALSE(outcome.complete);
        EXPECT_EQ(outcome.incompleteKeys, QStringList{QStringLiteral("root")});
        // Only the root is left, so not even the proper nodes among the thousand were taken. The
        // level limit of 2 would have let children be asked about.
        EXPECT_EQ(outcome.nodeKeys.size(), 1);
        EXPECT_EQ(nodeValue(QStringLiteral("root"), "attempts"), SqlValue(qint64(2)));
        // Two attempts, each at most its turns and two closing turns, after the two of the digest.
        EXPECT_LE(model.served(), size_t(2 + 2 * (limits.maxTurns + 2)));
        EXPECT_TRUE(std::holds_alternative<RunEndedEvent>(events.last()));
    }
}

}  // namespace
}  // namespace tarnwell
