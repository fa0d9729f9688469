// The request of one node: how an agent run's end becomes one answer, the counting of what the
// agent did, and requests through the real agent loop against a fake Ollama over a small project.

#include "app/analysis/engine/expansion_request.h"
#include "tests/analysis_engine/shop_project.h"
#include "tests/support/log_capture.h"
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

// The tools with which an agent gives its answer. Classification needs them to tell a refused
// answer from any other refused call.
const QStringList kAnswerTools{QStringLiteral("map_add_nodes"), QStringLiteral("map_declare_leaf")};

// The outcome of an agent run that came to an end: a result is present, nothing was thrown and
// nothing was cancelled. Tests set those fields afterwards where a case needs them.
AgentRequestOutcome endedAs(AgentRunState state, AgentEndReason reason = AgentEndReason::answered) {
    AgentRequestOutcome outcome;
    // The optional must hold a value before the two assignments through -> below.
    outcome.result = AgentResult{};
    outcome.result->state = state;
    outcome.result->reason = reason;
    return outcome;
}

// Expanded, leaf and cancelled results give an empty optional, so the table can compare the
// failure for every kind of result.
std::optional<ExpansionFailure> failureOf(const ExpansionResult& result) {
    if (const auto* failed = std::get_if<ExpansionFailed>(&result)) return failed->failure;
    return std::nullopt;
}

TEST(ExpansionRequest, ClassifyingTakesTheFirstRuleThatApplies) {
    const NodeProposal child{QStringLiteral("layer.a"), QStringLiteral("layer"), QStringLiteral("A"), {}, {}};
    CodebaseScanState none;
    CodebaseScanState added;
    added.children = {child};
    // Holds both kinds of answer at once, to show which one wins.
    CodebaseScanState leafAndAdded = added;
    leafAndAdded.leafReason = QStringLiteral("nothing beneath");

    // Carries a finished result, a failure and a cancellation together. Any rule applied before
    // the cancellation check would give another kind.
    AgentRequestOutcome cancelledAndThrown = endedAs(AgentRunState::finished);
    cancelledAndThrown.cancelled = true;
    cancelledAndThrown.failure = ExpansionFailure::timeout;
    // There is no result here at all, as after an exception. The failure has to be looked at
    // before the result is read.
    AgentRequestOutcome thrown;
    thrown.failure = ExpansionFailure::unsupportedModel;
    AgentRequestOutcome failedRun = endedAs(AgentRunState::failed, AgentEndReason::failed);
    AgentRequestOutcome noTools = endedAs(AgentRunState::stopped, AgentEndReason::noTools);
    noTools.result->unavailableToolSets = {{QStringLiteral("codebase"), QStringLiteral("folder")}};
    // The run was cut off and the last tool to fail was an answer tool. Its counterpart below
    // differs in that a read failed last.
    AgentRequestOutcome refusedAnswer = endedAs(AgentRunState::stopped, AgentEndReason::maxToolCalls);
    refusedAnswer.lastFailedTool = QStringLiteral("map_add_nodes");
    AgentRequestOutcome refusedRead = endedAs(AgentRunState::stopped, AgentEndReason::maxTurns);
    refusedRead.lastFailedTool = QStringLiteral("code_read_file");

    struct Case {
        const char* name;
        AgentRequestOutcome outcome;
        const CodebaseScanState* notes;
        size_t kind;
        std::optional<ExpansionFailure> failure;
    };
    // These are positions in the ExpansionResult variant, compared with index() below. Reordering
    // its alternatives means changing them too.
    const size_t expanded = 0, leaf = 1, failed = 2, cancelled = 3;
    // Roughly in order of precedence: a case further down is reached only when the conditions
    // above it do not hold. Several cases therefore carry notes that a weaker rule would have
    // accepted.
    const std::vector<Case> cases{
        {"cancelled wins over a throw", cancelledAndThrown, &added, cancelled, std::nullopt},
        {"a throw keeps its failure", thrown, &added, failed, ExpansionFailure::unsupportedModel},
        {"a failed run is an error even with notes", failedRun, &added, failed, ExpansionFailure::error},
        {"no tools offered", noTools, &added, failed, ExpansionFailure::unavailable},
        {"a leaf wins over added nodes", endedAs(AgentRunState::finished), &leafAndAdded, leaf, std::nullopt},
        {"added nodes", endedAs(AgentRunState::stopped, AgentEndReason::maxTurns), &added, expanded, std::nullopt},
        {"ended without an answer", endedAs(AgentRunState::finished), &none, failed, ExpansionFailure::undecided},
        {"stopped after a refused answer", refusedAnswer, &none, failed, ExpansionFailure::rejected},
        {"stopped after a refused read", refusedRead, &none, failed, ExpansionFailure::budget},
        {"stopped with nothing refused",
         endedAs(AgentRunState::stopped, AgentEndReason::contextFull), &none, failed, ExpansionFailure::budget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExpansionResult result = classifyExpansion(c.outcome, *c.notes, kAnswerTools);
        EXPECT_EQ(result.index(), c.kind);
        EXPECT_EQ(failureOf(result), c.failure);
    }

    // The failure also carries an exception, so that the caller can learn which tool sets were
    // missing and why. Rethrowing is the way to look inside an exception_ptr; an exception of
    // another type would escape the catch and fail the test.
    const ExpansionResult unavailable = classifyExpansion(noTools, none, kAnswerTools);
    try {
        std::rethrow_exception(std::get<ExpansionFailed>(unavailable).error);
    } catch (const ToolSetsUnavailable& error) {
        EXPECT_EQ(error.reasons(), noTools.result->unavailableToolSets);
    }
    EXPECT_EQ(std::get<ExpansionLeaf>(classifyExpansion(endedAs(AgentRunState::finished), leafAndAdded, kAnswerTools))
                  .reason,
              QStringLiteral("nothing beneath"));
}

// A digest is plain text, so there are no notes to consult. Cancellation and missing tools are
// decided first, then text that is left after trimming, then how the run ended.
TEST(ExpansionRequest, ClassifyingADigestNeedsTextThatIsNotBlank) {
    AgentRequestOutcome blank = endedAs(AgentRunState::finished);
    blank.result->text = QStringLiteral("  \n\t ");
    // The limit was reached, but usable text had already been written. That counts as obtained,
    // with the surrounding whitespace removed.
    AgentRequestOutcome text = endedAs(AgentRunState::stopped, AgentEndReason::maxToolCalls);
    text.result->text = QStringLiteral("\n A shop. \n");
    // No text and a limit reached gives budget, whereas the blank text of a finished run gives
    // undecided.
    AgentRequestOutcome stopped = endedAs(AgentRunState::stopped, AgentEndReason::maxTurns);
    AgentRequestOutcome noTools = endedAs(AgentRunState::stopped, AgentEndReason::noTools);
    // Text written without access to the project is not accepted, however complete it looks.
    noTools.result->text = QStringLiteral("From memory.");

    EXPECT_EQ(std::get<DigestFailed>(classifyDigest(blank)).failure, ExpansionFailure::undecided);
    EXPECT_EQ(std::get<DigestObtained>(classifyDigest(text)).text, QStringLiteral("A shop."));
    EXPECT_EQ(std::get<DigestFailed>(classifyDigest(stopped)).failure, ExpansionFailure::budget);
    EXPECT_EQ(std::get<DigestFailed>(classifyDigest(noTools)).failure, ExpansionFailure::unavailable);
    // A copy of the outcome that succeeds above; the flag alone turns it into a cancelled digest.
    AgentRequestOutcome cancelled = text;
    cancelled.cancelled = true;
    EXPECT_TRUE(std::holds_alternative<DigestCancelled>(classifyDigest(cancelled)));
}

TEST(ExpansionRequest, ANodeRequestRunsTheAgentOverTheProjectAndCountsWhatItDid) {
    // One reply is used per turn: a read that works, a read of a missing file and then the answer.
    ScriptedModel model(
        "/api/chat", "application/x-ndjson",
        {toolCall("code_read_file", {{"path", "shop/cart.py"}}),
         toolCall("code_read_file", {{"path", "shop/missing.py"}}),
         // The payment file was only hinted, never read: a hint may be cited.
         toolCall("map_add_nodes", {{"nodes", OrderedJson::array({layerNode("layer.shopping", "Shopping", {"shop/cart.py"}),
                                                                 layerNode("layer.payment", "Payment", {"shop/payment.py"})})}})});
    ShopAnalysis analysis(model);
    QList<AgentEventKind> passedOn;
    // The listener sits on the agent's own stream, so it shows whether the request forwards events
    // while also counting them.
    analysis.agent->events().listen([&](const AgentEvent& event) { passedOn << event.kind; });
    NodeSpec root = analysis.config->rootNodeSpec();
    // This hint is what allows the answer to cite payment.py without a read.
    root.places = {QStringLiteral("shop/payment.py")};
    test::LogCapture log;

    const ExpansionResult result =
        runTask(requestExpansion(analysis.agent, root, CancelToken(), QStringLiteral("A shop."), {}));

    ASSERT_TRUE(std::holds_alternative<ExpansionExpanded>(result)) << result.index();
    const auto& expanded = std::get<ExpansionExpanded>(result);
    ASSERT_EQ(expanded.proposals.size(), 2);
    EXPECT_EQ(expanded.proposals[0].key, QStringLiteral("layer.shopping"));
    EXPECT_EQ(expanded.proposals[1].evidence, QStringList{QStringLiteral("shop/payment.py")});
    // Three model turns with one tool call each. The missing file counts as a tool call and also
    // as a refusal.
    EXPECT_EQ(expanded.stats.turns, 3);
    EXPECT_EQ(expanded.stats.toolCalls, 3);
    EXPECT_EQ(expanded.stats.refusals, 1);
    // The exact size depends on how the tool formats its output, so the test asks only that
    // something was counted.
    EXPECT_GT(expanded.stats.bytes, 0);
    EXPECT_EQ(passedOn.count(AgentEventKind::turnStarted), 3);
    EXPECT_EQ(passedOn.count(AgentEventKind::toolFailed), 1);
    const QStringList ended = log.linesWith(QStringLiteral("[analysis] request ended"));
    ASSERT_EQ(ended.size(), 1);
    EXPECT_TRUE(ended[0].contains(QStringLiteral("level=0 decided=true turns=3 toolCalls=3 refusals=1 bytes=")))
        << ended[0].toStdString();
    // A decided request has no failure to report, so the field is left out of the line.
    EXPECT_FALSE(ended[0].contains(QStringLiteral("failure=")));

    // Once the session closed its stream, a later request passes nothing on.
    runTask(analysis.agent->close());
    // The first request filled this list, so it has to be emptied before the check that nothing
    // more arrives.
    passedOn.clear();
    runTask(requestExpansion(analysis.agent, root, CancelToken(), QStringLiteral("A shop."), {}));
    EXPECT_TRUE(passedOn.isEmpty());
}

TEST(ExpansionRequest, ACancelledTokenCostsNoModelCall) {
    ScriptedModel model("/api/chat", "application/x-ndjson", {ollamaText("never asked")});
    ShopAnalysis analysis(model);
    // Cancelled before either request starts, so both must notice it ahead of their first model
    // call.
    CancelToken cancel;
    cancel.cancel(QStringLiteral("stopped"));
    test::LogCapture log;

    const ExpansionResult result =
        runTask(requestExpansion(analysis.agent, analysis.config->rootNodeSpec(), cancel, QString(), {}));
    const DigestResult digest = runTask(requestDigest(analysis.agent, analysis.config->rootNodeSpec(), cancel));

    EXPECT_TRUE(std::holds_alternative<ExpansionCancelled>(result));
    // A cancelled result still carries statistics, all of them zero.
    EXPECT_EQ(statsOf(result), RequestStats{});
    EXPECT_TRUE(std::holds_alternative<DigestCancelled>(digest));
    EXPECT_EQ(model.served(), 0u);
    const QStringList ended = log.linesWith(QStringLiteral("[analysis] request ended"));
    // Each request logs its end even when it did no work, one line for the node and one for the
    // digest.
    ASSERT_EQ(ended.size(), 2);
    EXPECT_TRUE(ended[0].contains(
        QStringLiteral("level=0 decided=false turns=0 toolCalls=0 refusals=0 bytes=0 ms=0ms")))
        << ended[0].toStdString();
}

// With two turns the agent runs out of room; what it tried last decides the failure.
TEST(ExpansionRequest, AnAgentStoppedByItsLimitsIsRejectedOnlyWhenItsAnswerWasRefusedLast) {
    // The cited file was neither read nor hinted, so the tool refuses the answer.
    const auto refusedAnswer = toolCall(
        "map_add_nodes", {{"nodes", OrderedJson::array({layerNode("layer.shopping", "Shopping", {"shop/never_shown.py"})})}});
    struct Case {
        const char* name;
        std::vector<ScriptedModel::Reply> replies;
        ExpansionFailure failure;
    };
    const std::vector<Case> cases{
        {"answer refused every time", {refusedAnswer}, ExpansionFailure::rejected},
        {"a refused read after the refused answer",
         {refusedAnswer, toolCall("code_read_file", {{"path", "shop/missing.py"}})}, ExpansionFailure::budget},
        {"a search that worked after the refused answer",
         {refusedAnswer, toolCall("code_search", {{"regex", "class Cart"}})}, ExpansionFailure::budget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModel model("/api/chat", "application/x-ndjson", c.replies);
        AgentLimits limits;
        limits.maxTurns = 2;
        // Far above what two turns with one call each can use, so the turn limit is the one that
        // ends the run.
        limits.maxToolCalls = 24;
        ShopAnalysis analysis(model, limits);
        const ExpansionResult result =
            runTask(requestExpansion(analysis.agent, analysis.config->rootNodeSpec(), CancelToken(), QString(), {}));
        // The refused answer occurs in all three cases. It decides the failure only in the first,
        // where no other call came after it.
        EXPECT_EQ(failureOf(result), c.failure);
        // A lower bound, because the number differs: the case with the working search has one
        // refusal, the others have more.
        EXPECT_GE(statsOf(result).refusals, 1);
    }
}

}  // namespace
}  // namespace tarnwell
