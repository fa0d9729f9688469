// One analysis expansion end to end: the precheck's configuration, its prompt and tool set, the
// real agent loop and the code and map tools over a small project on disk, against a fake Ollama
// on 127.0.0.1 that plays the model's turns.

#include "app/analysis/project/analysis_prompts.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_model_server.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::ollamaCalls;
using test::ollamaText;
using test::runTask;
using test::ScriptedModel;

// Builds the tool_calls list for one model turn. The outer braces make the array's single element
// and the inner name/value pairs make it an object, so a level of braces less would change the
// JSON shape.
OrderedJson call(const char* name, OrderedJson arguments) {
    return OrderedJson::array({{{"name", name}, {"arguments", std::move(arguments)}}});
}

// Only the evidence varies, so the refused and the accepted map_add_nodes turns differ in nothing
// else. No kind is sent.
OrderedJson cartNode(const char* evidence) {
    return OrderedJson::array({{{"key", "layer.shopping"},
                                {"title", "Shopping"},
                                {"detail", "Carts and their lines."},
                                {"evidence", OrderedJson::array({evidence})}}});
}

// The tool answers the loop sent back, in order.
std::vector<std::string> toolAnswers(const OrderedJson& body) {
    // Works on a single request body, because each later request of a run repeats the conversation
    // so far. The last body of a run therefore holds the earlier answers too.
    std::vector<std::string> answers;
    for (const auto& message : body.at("messages"))
        if (message.value("role", "") == "tool") answers.push_back(message.value("content", ""));
    return answers;
}

// payment.dart really exists on disk, so its refusal as evidence can't come from a missing file.
// "class Cart" occurs only in cart.dart, which is three lines long and so fits the cited range
// 1-3.
struct Project {
    test::DiskTree tree;
    Project() {
        tree.file("pubspec.yaml", "name: shop\n");
        tree.file("README.md", "# Shop\nA small shop.\n");
        tree.file("lib/main.dart", "void main() => runApp(Shop());\n");
        tree.file("lib/cart/cart.dart", "class Cart {\n  final lines = <Line>[];\n}\n");
        tree.file("lib/pay/payment.dart", "class Payment {}\n");
    }
};

std::shared_ptr<CodebaseAnalysisConfig> acceptedConfig(const QString& root, const AiSettings& settings) {
    const AnalysisPrecheck precheck =
        precheckAnalysis(std::make_shared<LocalFileSystem>(), std::nullopt, AnalysisLens::architecture, root, settings);
    // Checked before std::get, which would throw on a refused precheck. The caller sees nullptr
    // and asserts on it.
    if (!std::holds_alternative<AnalysisPrecheckAccepted>(precheck)) return nullptr;
    return std::get<AnalysisPrecheckAccepted>(precheck).config;
}

AgentRequest requestFor(const AnalysisPromptSpec& prompt, const CodebaseAnalysisConfig& config) {
    AgentRequest request;
    request.systemPrompt = prompt.systemText;
    request.messages = {ChatMessage::user(prompt.userText)};
    request.toolSets = {prompt.toolSet};
    request.limits = agentLimitsForCodebase(config);
    // Lets an accepted map tool call end the run without a closing text turn. A run that should
    // end in plain text has to clear this flag.
    request.finishWithTerminalTool = true;
    return request;
}

TEST(AnalysisExpansion, RefusedEvidenceIsCorrectedAndTheChildrenReachTheScanState) {
    Project project;
    // One script serves both runs in order: the first run uses four turns and the second the
    // remaining two. Adding a turn to the first run shifts the body indexes used below.
    ScriptedModel model(
        "/api/chat", "application/x-ndjson",
        {ollamaCalls(call("code_manifest", OrderedJson::object())),
         ollamaCalls(call("code_search", {{"regex", "class Cart"}})),
         ollamaCalls(call("map_add_nodes", {{"nodes", cartNode("lib/pay/payment.dart")}})),
         ollamaCalls(call("map_add_nodes", {{"nodes", cartNode("./lib/cart/cart.dart:1-3")}})),
         // The second request of the run.
         ollamaCalls(call("code_read_file", {{"path", "lib/main.dart"}})),
         ollamaText("A shop app in Dart.")});
    AiSettings settings = AiSettings::defaults();
    settings.loaded = true;
    settings.providerId = QStringLiteral("ollama");
    settings.baseUrl = model.baseUrl();
    settings.model = QStringLiteral("qwen3.8:27b");
    const auto config = acceptedConfig(project.tree.root(), settings);
    ASSERT_NE(config, nullptr);

    const auto state = std::make_shared<CodebaseScanState>();
    const AnalysisPromptSpec prompt = config->expandPrompt(config->rootNodeSpec(), state, QStringLiteral("A shop."), {});
    AgentRunner runner(std::make_shared<LlmClient>(), settings);
    const AgentResult result = runTask(runner.run(requestFor(prompt, *config)));

    EXPECT_EQ(result.reason, AgentEndReason::terminalTool);
    // The refused map_add_nodes counts as a call but doesn't end the run: manifest, search,
    // refused add, accepted add.
    EXPECT_EQ(result.toolCalls, 4);
    ASSERT_EQ(state->children.size(), 1);
    // "./lib/cart/cart.dart:1-3" is stored as "lib/cart/cart.dart", without the leading "./" and
    // the line range. The kind "layer" is filled in although the model sent none.
    EXPECT_EQ(state->children.first(),
              (NodeProposal{"layer.shopping", "layer", "Shopping", "Carts and their lines.", {"lib/cart/cart.dart"}}));

    const std::vector<OrderedJson> bodies = model.bodies();
    // Fatal on a mismatch, because bodies[0] and bodies[3] are indexed next.
    ASSERT_EQ(bodies.size(), 4u);
    std::vector<std::string> offered;
    for (const auto& tool : bodies[0].at("tools")) offered.push_back(tool.at("function").at("name"));
    EXPECT_EQ(offered, (std::vector<std::string>{"code_manifest", "code_list_directory", "code_read_file",
                                                 "code_search", "map_add_nodes", "map_declare_leaf"}));
    // The fourth request carries the answers to the first three calls. The fourth call ends the
    // run, so its answer is never sent back.
    const std::vector<std::string> answers = toolAnswers(bodies[3]);
    ASSERT_EQ(answers.size(), 3u);
    const OrderedJson refusal = OrderedJson::parse(answers[2]);
    EXPECT_EQ(refusal.value("error", ""),
              "The nodes were not accepted:\n- unknownEvidence: node 1 cites \"lib/pay/payment.dart\", which no tool "
              "has shown you. Cite only files you listed, searched or read.");
    // The suggestions cover what the manifest and the search have shown, so payment.dart is absent
    // from them.
    EXPECT_EQ(refusal.value("hint", ""),
              "Fix these and call map_add_nodes again with all the nodes. Paths you may cite include: README.md, lib, "
              "lib/cart/cart.dart, pubspec.yaml.");

    // The digest request of the same run reads through the same sandbox and budget.
    const qint64 readInFirst = config->project->sandbox->bytesRead();
    EXPECT_GT(readInFirst, 0);
    const AnalysisPromptSpec digest = config->digestPrompt(config->rootNodeSpec());
    AgentRunner second(std::make_shared<LlmClient>(), settings);
    AgentRequest request = requestFor(digest, *config);
    // The digest is answered in text and has no map tool that could end it.
    request.finishWithTerminalTool = false;
    const AgentResult digestResult = runTask(second.run(std::move(request)));
    EXPECT_EQ(digestResult.text, QStringLiteral("A shop app in Dart."));
    // Reading main.dart adds to the count left by the first run, which holds only if both runs
    // share one sandbox.
    EXPECT_GT(config->project->sandbox->bytesRead(), readInFirst);
    // 4'194'304 bytes is 4 * 1024 * 1024, or 4 MiB, and it stays the same after both runs.
    EXPECT_EQ(config->project->sandbox->readBudget(), 4'194'304);
    // Fetched again because the earlier vector is a copy taken when only four requests had
    // arrived.
    const std::vector<OrderedJson> allBodies = model.bodies();
    ASSERT_EQ(allBodies.size(), 6u);
    std::vector<std::string> digestTools;
    // Index 4 is the first request of the second run. It offers the code tools without the map
    // tools.
    for (const auto& tool : allBodies[4].at("tools")) digestTools.push_back(tool.at("function").at("name"));
    EXPECT_EQ(digestTools, (std::vector<std::string>{"code_manifest", "code_list_directory", "code_read_file",
                                                     "code_search"}));
}

}  // namespace
}  // namespace tarnwell
