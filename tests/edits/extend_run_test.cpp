// "Extend with AI" end to end: the run against a fake model server streaming scripted replies, the
// dialog state it fills, and Apply on a real encrypted database.

#include "app/db/database_providers.h"
#include "app/editor/ai_review.h"
#include "app/editor/undo_actions.h"
#include "app/editor/layout_engine.h"
#include "app/edits/extend_dialog_state.h"
#include "app/library/map_templates.h"
#include "tests/edits/ai_edits_fixture.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::fenced;
using test::replyInPieces;
using test::runTask;
using test::ScriptedModel;

// The second edit names "t1", the tempId handed out by the first, so the detail lands on a node
// that has no real id until the batch is applied. Applied in full, the four edits add one node,
// change "a" and "b", and record four contributions.
const std::string kEdits = fenced(
    R"({"mapEdits":[{"action":"addChild","parentId":"root","text":"Child","tempId":"t1"},)"
    R"({"action":"appendDetail","nodeId":"t1","text":"A definition."},)"
    R"({"action":"appendNote","nodeId":"a","text":"A note."},)"
    R"({"action":"setLink","nodeId":"b","url":"https://example.org/ref"}]})");
// Holds no JSON at all, so a run that receives it has to count the attempt as unusable and ask
// again.
const std::string kProse = "I would add a few nodes about this topic, such as history and uses.";

// NULL and numeric columns come back as an empty string, so a wrong column type shows up as a
// failed comparison instead of a variant exception.
QString text(const SqlValue& value) { return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString(); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A file that does
// not open is reported by name and read as an empty string, so the caller's comparison then fails
// as well.
QString golden(const char* name) {
    QFile file(QStringLiteral(TW_EDITS_FIXTURES "/prompts/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

// The text of every message of a request body, in order.
QStringList messageTexts(const OrderedJson& body) {
    QStringList texts;
    for (const auto& message : body["messages"])
        texts << QString::fromStdString(message["content"].get<std::string>());
    return texts;
}

// Builds dialogs over the fixture's services and reads the outcome back from the database. A test
// creates the scripted server first, since the settings are derived from it, then the dialog, then
// drives start() and, where needed, apply() to completion with runTask. Rows, undo history and
// providers are checked after settle().
class ExtendRun : public test::AiEditsFixture {
protected:
    // Without a target node the dialog extends the whole map. The papers argument is empty by
    // default, which leaves both the grounding lookup and the article tool runner unset, so such a
    // run goes straight to the chat endpoint.
    std::shared_ptr<ExtendDialogState> mapDialog(const AiSettings& settings, PaperServices papers = {}) {
        return std::make_shared<ExtendDialogState>(services(settings, std::move(papers)),
                                                   ExtendTarget{openDocument(), QStringLiteral("s1"), std::nullopt, {}});
    }
    // The document is opened once, so that the target node and the node list beside it come from
    // the same snapshot.
    std::shared_ptr<ExtendDialogState> nodeDialog(const AiSettings& settings, const QString& nodeId) {
        const MapDocument document = openDocument();
        return std::make_shared<ExtendDialogState>(services(settings),
                                                   ExtendTarget{document, QStringLiteral("s1"),
                                                                test::nodeOf(document, nodeId), document.nodes});
    }
    // What the user sees of the nodes; revision stamps and filled-in positions are left out.
    QList<SqlRow> nodeContent() {
        // Ordering by id makes two results comparable with a plain ==, whatever order the rows
        // were written in.
        return rows(QStringLiteral("SELECT id, parent_id, sheet_id, node_text, note_html, detail_html, link, collapsed "
                                   "FROM nodes ORDER BY id"));
    }
    // Reads the kinds in rowid order, which follows insertion here, so comparing the list also
    // checks that contributions are recorded in the order of the edits.
    QStringList contributionKinds() {
        QStringList kinds;
        for (const SqlRow& row : rows(QStringLiteral("SELECT contribution_type FROM ai_contributions ORDER BY rowid")))
            kinds << text(row.value(QStringLiteral("contribution_type")));
        return kinds;
    }
};

// Goes through the whole path once. The prose reply uses up attempt 1, the fenced reply is read on
// attempt 2, and apply() turns its four edits into a single undo command. Undoing that command has
// to bring back the node rows and also remove the contribution rows.
TEST_F(ExtendRun, AProseReplyThenAReasonedFencedReplyIsAppliedAndOneUndoRestoresEveryRow) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces(kProse, 5), replyInPieces(kEdits, 7, "Let me think about the map.")},
                         ScriptedModel::ModelList{{"other", "qwen-test"}});
    const auto dialog = mapDialog(settingsFor(server));
    const QList<SqlRow> nodesBefore = nodeContent();

    runTask(dialog->start());

    const ExtendDialogFields& s = dialog->state();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.errorMessage) << s.errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(s.attempt, 2);
    ASSERT_TRUE(s.edits);
    EXPECT_EQ(s.edits->size(), 4);
    // The reply field holds just the second answer: neither the prose of the first attempt nor the
    // streamed reasoning text may be left in it.
    EXPECT_EQ(s.reply.toStdString(), kEdits);
    EXPECT_TRUE(modelIsFree());
    ASSERT_EQ(server.bodies().size(), 2u);
    // Each attempt sends the same two messages.
    const QStringList sent = messageTexts(server.bodies()[1]);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_TRUE(sent[1].startsWith(QStringLiteral("Expand this mind map with comprehensive knowledge.")));
    EXPECT_EQ(messageTexts(server.bodies()[0]), sent);

    runTask(dialog->apply());
    settle();

    // A successful apply closes the dialog by itself; the failing cases further down check that it
    // stays open.
    EXPECT_FALSE(dialog->state().shown);
    EXPECT_FALSE(dialog->state().applying);
    EXPECT_EQ(contributionKinds(), (QStringList{"child_node", "detail", "note", "link"}));
    // Only addChild inserts a row. The detail goes onto that same new node, and the note and link
    // change existing ones, so four edits grow the table by one.
    EXPECT_EQ(count(QStringLiteral("nodes")), nodesBefore.size() + 1);
    // The edit carried the plain text "A note."; it is stored as an HTML paragraph because the
    // column holds HTML.
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT note_html FROM nodes WHERE id = 'a'"))), QStringLiteral("<p>A note.</p>"));
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT link FROM nodes WHERE id = 'b'"))), QStringLiteral("https://example.org/ref"));
    const auto history = this->history();
    ASSERT_EQ(history->undoStack().size(), 1);
    const QString title = openDocument().title;
    // The number in the label counts edits, not nodes: four changes here, although only three
    // nodes are touched.
    EXPECT_EQ(history->undoStack().last()->label(),
              QStringLiteral("Extend map \"") + title + QStringLiteral("\" with AI (4 changes)"));
    // The pending review has to refer to the very command on top of the undo stack, so that
    // reviewing and undoing act on the same batch.
    EXPECT_EQ(scope.read(pendingAiChange(QStringLiteral("m1")))->state(), history->undoStack().last());
    EXPECT_EQ(scope.read(newContributionIds(QStringLiteral("s1")))->state().size(), 4);
    EXPECT_FALSE(scope.read(aiTouchedNodeIds(QStringLiteral("s1")))->state().isEmpty());

    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(nodeContent(), nodesBefore);
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
}

// With a target node, the label quotes the node's text instead of the map title, a single edit
// reads "1 change", and the user message opens with the node wording of the prompt.
TEST_F(ExtendRun, ANodeExtendLabelsOneChangeInTheSingular) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces(fenced(R"({"mapEdits":[{"action":"addChild","parentId":"a","text":"Only"}]})"))});
    const auto dialog = nodeDialog(settingsFor(server), QStringLiteral("a"));
    runTask(dialog->start());
    ASSERT_TRUE(dialog->state().edits);
    runTask(dialog->apply());
    settle();
    ASSERT_EQ(history()->undoStack().size(), 1);
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Extend \"text a\" with AI (1 change)"));
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT parent_id FROM nodes WHERE node_text = 'Only'"))), QStringLiteral("a"));
    const QString sentUser = messageTexts(server.bodies()[0]).last();
    EXPECT_TRUE(sentUser.startsWith(QStringLiteral("Expand this node with comprehensive knowledge.")));
}

// The model list is consulted before any chat request. The provider offers "alpha" and "beta"
// while the settings name "qwen-test", so the run ends there. served() stays 0 because it does not
// count the request for the list.
TEST_F(ExtendRun, AModelMissingFromTheListFailsWithItsTextAndSendsNoChatRequest) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kEdits)},
                         ScriptedModel::ModelList{{"alpha", "beta"}});
    const auto dialog = mapDialog(settingsFor(server));
    runTask(dialog->start());
    EXPECT_EQ(dialog->state().errorMessage,
              QStringLiteral("Model \"qwen-test\" not found on provider. Available models: alpha, beta. Update "
                             "Settings -> Model and try again."));
    EXPECT_EQ(dialog->state().errorDetails, QString());
    EXPECT_FALSE(dialog->state().running);
    EXPECT_EQ(server.served(), 0u);
    EXPECT_TRUE(modelIsFree());
}

// One scripted reply answers all three requests, since the scripted server goes on repeating its
// last reply once the script has run out. Other tests with a single reply rely on this too.
TEST_F(ExtendRun, ThreeUnusableRepliesSayTriedThreeTimes) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kProse)});
    const auto dialog = mapDialog(settingsFor(server));
    runTask(dialog->start());
    ASSERT_TRUE(dialog->state().errorMessage);
    EXPECT_TRUE(dialog->state().errorMessage->contains(QStringLiteral("Tried 3 times")))
        << dialog->state().errorMessage->toStdString();
    EXPECT_EQ(server.served(), 3u);
    EXPECT_EQ(log_.linesWith(QStringLiteral("[edits] giving up, the reply stayed unusable")).size(), 1);
}

// One row per amount of time used up by the first attempt, with the number of chat requests and
// the outcome that should follow from it.
struct BudgetCase {
    std::chrono::seconds firstAttemptTakes;
    size_t requests;
    bool edits;
};

class ExtendBudget : public ExtendRun, public ::testing::WithParamInterface<BudgetCase> {};

// The test clock moves while the first reply streams.
TEST_P(ExtendBudget, OnlyGatesTheStartOfLaterAttempts) {
    const BudgetCase& c = GetParam();
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces(kProse), replyInPieces(kProse), replyInPieces(kEdits)});
    const auto dialog = mapDialog(settingsFor(server));
    bool moved = false;
    QObject::connect(dialog.get(), &NotifierBase::changed, dialog.get(), [&] {
        // The change signal fires repeatedly while a reply streams. Waiting for the first text
        // puts the time inside attempt 1 rather than before it, and the flag keeps later signals
        // from advancing the clock again.
        if (!moved && !dialog->state().reply.isEmpty()) {
            moved = true;
            clock_->advance(c.firstAttemptTakes);
        }
    });
    runTask(dialog->start());
    // Running over the budget does not cut off the attempt in progress; it only keeps the next one
    // from starting. After 95 s the count therefore stops at 1, while after 30 s the third reply,
    // the one with edits, is still reached.
    EXPECT_EQ(server.served(), c.requests);
    EXPECT_EQ(dialog->state().edits.has_value(), c.edits);
    if (!c.edits) {
        ASSERT_TRUE(dialog->state().errorMessage);
        // The message uses the singular "1 time" and goes on to speak of the budget, unlike the
        // "Tried 3 times" text of a run that used all its attempts.
        EXPECT_TRUE(dialog->state().errorMessage->contains(QStringLiteral("Tried 1 time over")))
            << dialog->state().errorMessage->toStdString();
        EXPECT_EQ(log_.linesWith(QStringLiteral("[edits] giving up, the budget is exhausted")).size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Elapsed, ExtendBudget,
                         ::testing::Values(BudgetCase{95s, 1, false}, BudgetCase{30s, 3, true}));

// Its id is the one citation the paper tests accept; 9999.99999 plays the part of an id that no
// lookup returned.
const PaperSource kPaper{QStringLiteral("2101.00001"), QStringLiteral("Lens study"),
                         QStringLiteral("https://arxiv.org/abs/2101.00001")};

// Supplies only the grounding lookup and leaves the article tool runner unset, so the found papers
// go into the prompt and the edits still come from the chat endpoint.
PaperServices groundedWith(QList<PaperSource> papers) {
    PaperServices services;
    // The lambda is a coroutine, so its captured list lives in the closure stored in the services,
    // not in the coroutine frame. It is captured by value because the parameter is gone once this
    // function returns.
    services.lookUpGrounding = [papers](QList<GroundingQuery>, std::optional<QuestionPair>)
        -> QCoro::Task<std::optional<GroundingResult>> {
        co_return GroundingResult{QStringLiteral("## Related papers\n- Lens study (arXiv:2101.00001)"), papers};
    };
    return services;
}

// Describes the model's answer to the follow-up request and the note text that should remain in
// the dialog afterwards.
struct ReaskCase {
    const char* name;
    std::string second;
    QString keptNote;
};

class ExtendPapersReask : public ExtendRun, public ::testing::WithParamInterface<ReaskCase> {};

// Papers were supplied but the first edits cite none of them, so the run asks once more. The
// answer replaces the first edits only if it can be read; otherwise the uncited edits are kept
// rather than lost.
TEST_P(ExtendPapersReask, CarriesTheFirstReplyAndReplacesTheEditsOnlyWhenReadable) {
    const ReaskCase& c = GetParam();
    const std::string first = fenced(R"({"mapEdits":[{"action":"appendNote","nodeId":"a","text":"No paper here."}]})");
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(first), replyInPieces(c.second)});
    const auto dialog = mapDialog(settingsFor(server), groundedWith({kPaper}));
    runTask(dialog->start());

    ASSERT_EQ(server.bodies().size(), 2u);
    const QStringList sent = messageTexts(server.bodies()[1]);
    // The follow-up extends the first conversation: system prompt, user prompt, the model's first
    // reply word for word, then the request to use the papers. The indices below depend on that
    // order.
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent[2].toStdString(), first);
    EXPECT_EQ(sent[3], golden("extend_papers_reask.txt"));
    EXPECT_TRUE(sent[0].contains(QStringLiteral("The only ids you may cite: 2101.00001.")));
    ASSERT_TRUE(dialog->state().edits);
    ASSERT_EQ(dialog->state().edits->size(), 1);
    EXPECT_EQ(dialog->state().edits->first().text, c.keptNote);
    EXPECT_EQ(dialog->state().papers, QList<PaperSource>{kPaper});
    // The follow-up belongs to the attempt that produced the edits and is not counted as a second
    // one.
    EXPECT_EQ(dialog->state().attempt, 1);
}

// The first JSON needs the raw string delimiter j because it contains a closing parenthesis
// directly followed by a quote, in "00001)", which would end a plain R"( literal early.
INSTANTIATE_TEST_SUITE_P(
    SecondReply, ExtendPapersReask,
    ::testing::Values(
        ReaskCase{"readable",
                  fenced(R"j({"mapEdits":[{"action":"appendNote","nodeId":"a","text":"Lenses focus (arXiv:2101.00001)"}]})j"),
                  QStringLiteral("Lenses focus (arXiv:2101.00001)")},
        ReaskCase{"unreadable", "Sorry, I cannot.", QStringLiteral("No paper here.")}),
    [](const auto& info) { return std::string(info.param.name); });

// The edits cite nothing, just as in the case above that led to a second request. Here no papers
// were offered, so a single request is enough.
TEST_F(ExtendRun, WithoutPapersNoReaskIsMadeWhateverTheEditsCite) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces(fenced(R"({"mapEdits":[{"action":"appendNote","nodeId":"a","text":"x"}]})"))});
    const auto dialog = mapDialog(settingsFor(server));
    runTask(dialog->start());
    EXPECT_EQ(server.served(), 1u);
    EXPECT_TRUE(dialog->state().edits);
}

// With a tool runner present, the edits come from its answer and the chat endpoint is never
// called. Each edit is then checked against the ids the tools returned, and those citing another
// id are dropped and counted.
TEST_F(ExtendRun, ThePaperToolPathDropsEditsCitingPapersItsToolsDidNotReturn) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kProse)});
    std::optional<PaperToolRequest> seen;
    QStringList statusLines;
    PaperServices papers;
    // Reports a tool call first, then keeps the request for the checks below. Capturing by
    // reference works because the locals it touches outlive the runTask call that drives the run.
    papers.runArticleToolChat = [&](PaperToolRequest request) -> QCoro::Task<std::optional<PaperToolAnswer>> {
        request.onEvent(AgentEvent{AgentEventKind::toolCalled, QStringLiteral("arxiv_search_papers")});
        seen = request;
        PaperToolAnswer answer;
        // Three edits, one per case: the first cites the returned id 2101.00001 and stays, the
        // second cites 9999.99999 and goes, the third cites nothing and stays. That leaves two
        // edits and a dropped count of 1.
        answer.text = QString::fromStdString(fenced(
            R"j({"mapEdits":[{"action":"appendNote","nodeId":"a","text":"Found (arXiv:2101.00001)"},)j"
            R"j({"action":"appendNote","nodeId":"b","text":"Invented (arXiv:9999.99999)"},)j"
            R"({"action":"addChild","parentId":"root","text":"Plain"}]})"));
        answer.papers = {kPaper};
        answer.returnedIds = {QStringLiteral("2101.00001")};
        co_return answer;
    };
    const auto dialog = mapDialog(settingsFor(server), papers);
    // The status line is cleared again before the run ends, so it has to be collected from the
    // change signal while the tools are working.
    QObject::connect(dialog.get(), &NotifierBase::changed, dialog.get(), [&] {
        if (dialog->state().statusLine) statusLines << *dialog->state().statusLine;
    });
    runTask(dialog->start());

    EXPECT_EQ(server.served(), 0u);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->requireGetPapers);
    EXPECT_EQ(seen->systemPrompt, withPaperToolInstructions(dialog->extendSystemPrompt(std::nullopt)));
    // value(0) gives an empty string for an empty list, so a missing status line fails the
    // comparison instead of indexing out of range.
    EXPECT_EQ(statusLines.value(0), QStringLiteral("Reading arXiv: search papers…"));
    const ExtendDialogFields& s = dialog->state();
    EXPECT_FALSE(s.statusLine);
    EXPECT_FALSE(s.running);
    ASSERT_TRUE(s.edits);
    ASSERT_EQ(s.edits->size(), 2);
    EXPECT_EQ(s.edits->at(0).text, QStringLiteral("Found (arXiv:2101.00001)"));
    EXPECT_EQ(s.edits->at(1).text, QStringLiteral("Plain"));
    EXPECT_EQ(s.droppedCount, 1);
    EXPECT_TRUE(s.toolPathResult);
    EXPECT_EQ(s.papers, QList<PaperSource>{kPaper});
    EXPECT_TRUE(modelIsFree());
}

// Pairs what the tool runner and the grounding lookup do with the number of chat requests that
// should follow.
struct ToolOutcomeCase {
    const char* name;
    std::optional<QString> reason;  // the runner's refusal, when it refuses
    bool throws;
    // The lookup succeeds but returns a default result, with neither a text block nor papers.
    bool groundedWithoutBlock;
    size_t requests;
    // The expected flag telling the user that the edits were made without article data.
    bool withoutArticleData;
};

class ExtendToolOutcome : public ExtendRun, public ::testing::WithParamInterface<ToolOutcomeCase> {};

// A runner that throws ends the run with an error and no chat request. A runner that merely gives
// a reason for refusing lets the ordinary JSON attempts take over, and those deliver the edits.
TEST_P(ExtendToolOutcome, DecidesWhetherTheJsonAttemptsFollow) {
    const ToolOutcomeCase& c = GetParam();
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kEdits)});
    PaperServices papers;
    papers.runArticleToolChat = [c](PaperToolRequest) -> QCoro::Task<std::optional<PaperToolAnswer>> {
        // Thrown inside a coroutine, so the error is stored in the task and reaches the dialog
        // when it awaits the result, not at the call itself.
        if (c.throws) throw Error(QStringLiteral("tool run broke"));
        PaperToolAnswer answer;
        answer.reason = c.reason;
        co_return answer;
    };
    if (c.groundedWithoutBlock)
        papers.lookUpGrounding = [](QList<GroundingQuery>, std::optional<QuestionPair>)
            -> QCoro::Task<std::optional<GroundingResult>> { co_return GroundingResult{}; };
    const auto dialog = mapDialog(settingsFor(server), papers);
    runTask(dialog->start());
    const ExtendDialogFields& s = dialog->state();
    EXPECT_EQ(server.served(), c.requests);
    EXPECT_EQ(s.answeredWithoutArticleData, c.withoutArticleData);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.statusLine);
    EXPECT_EQ(s.errorMessage.has_value(), c.throws);
    EXPECT_EQ(s.edits.has_value(), !c.throws);
    EXPECT_TRUE(modelIsFree());
}

// The flag depends on the reason: "noTools" sets it, "disabled" alone does not, as nothing was
// looked for. "disabled" together with a lookup that found nothing sets it again.
INSTANTIATE_TEST_SUITE_P(
    Runner, ExtendToolOutcome,
    ::testing::Values(ToolOutcomeCase{"fails", std::nullopt, true, false, 0, false},
                      ToolOutcomeCase{"unavailable", QStringLiteral("noTools"), false, false, 1, true},
                      ToolOutcomeCase{"disabled", QStringLiteral("disabled"), false, false, 1, false},
                      ToolOutcomeCase{"groundedWithoutPapers", QStringLiteral("disabled"), false, true, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The held reply never finishes, so stop() is the only thing that ends this run. Stopping is shown
// through the error message and must not lead to another attempt, even though the text so far
// holds no edits.
TEST_F(ExtendRun, StopMidStreamEndsTheRunAndFreesTheModel) {
    ScriptedModel::Reply held = test::openAiReply({}, {"Thinking about ", "the map"}, false, /*held=*/true);
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {held});
    const auto dialog = mapDialog(settingsFor(server));
    QObject::connect(dialog.get(), &NotifierBase::changed, dialog.get(), [&] {
        // Waits until both pieces, "Thinking about " and "the map", have arrived. The running
        // check keeps the handler from stopping a second time when the stop itself signals a
        // change.
        if (dialog->state().running && dialog->state().reply == QStringLiteral("Thinking about the map")) dialog->stop();
    });
    runTask(dialog->start());
    EXPECT_EQ(dialog->state().errorMessage, QStringLiteral("Stopped."));
    EXPECT_FALSE(dialog->state().running);
    EXPECT_FALSE(dialog->state().edits);
    EXPECT_EQ(server.served(), 1u);
    EXPECT_TRUE(modelIsFree());
}

// Closing during the stream discards the reply that is still coming in. The model has to be
// released all the same, or the next AI task would be refused.
TEST_F(ExtendRun, ADialogClosedMidRunKeepsNothingAndAppliesNothing) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kEdits)});
    const auto dialog = mapDialog(settingsFor(server));
    QObject::connect(dialog.get(), &NotifierBase::changed, dialog.get(), [&] {
        // The shown check makes this act once; without it, each further change signal would close
        // the dialog again.
        if (dialog->state().shown && !dialog->state().reply.isEmpty()) dialog->close();
    });
    const qint64 nodes = count(QStringLiteral("nodes"));
    runTask(dialog->start());
    EXPECT_FALSE(dialog->state().edits);
    EXPECT_TRUE(dialog->state().running);  // the closed dialog's state is left as it was
    // With no edits kept, apply() has nothing to write and the node count stays where it was.
    runTask(dialog->apply());
    EXPECT_EQ(count(QStringLiteral("nodes")), nodes);
    EXPECT_TRUE(modelIsFree());
}

// One reason per row why a start cannot go ahead. An error of nullopt means that the dialog shows
// no message at all.
struct StartCase {
    const char* name;
    bool loaded;
    bool usable;
    bool analysisRunning;
    std::optional<QString> error;
};

class ExtendStart : public ExtendRun, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ExtendStart, EndsWithoutAModelCall) {
    const StartCase& c = GetParam();
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kEdits)});
    AiSettings settings = settingsFor(server);
    settings.loaded = c.loaded;
    if (!c.usable) settings.model.clear();
    const auto dialog = mapDialog(settings);
    // Only loaded settings matter at this point, not usable ones: with the model name cleared the
    // automatic start is still granted, so that start() can tell the user what is missing.
    EXPECT_EQ(dialog->takeAutomaticStart(), c.loaded);
    // Declared outside the if so that the claim is held until the test ends. Were it released with
    // the block, start() would find the model free and send a request.
    std::optional<ModelClaim> analysis;
    if (c.analysisRunning) {
        auto claimed = registry_->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("project"));
        analysis.emplace(std::move(std::get<ModelClaimGranted>(claimed).claim));
    }
    // Done before start() to check that a refused start leaves the expanded view as the user set
    // it.
    dialog->toggleExpanded();
    runTask(dialog->start());
    EXPECT_EQ(dialog->state().errorMessage, c.error);
    // A refused claim is no failure: the dialog waits to start again by itself.
    EXPECT_EQ(dialog->state().started, c.loaded && !c.analysisRunning);
    EXPECT_FALSE(dialog->state().running);
    EXPECT_TRUE(dialog->state().expanded);
    EXPECT_EQ(server.served(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ExtendStart,
    ::testing::Values(StartCase{"loading", false, true, false, QStringLiteral("Loading settings, please wait...")},
                      StartCase{"unconfigured", true, false, false, QStringLiteral("AI not configured — open Settings.")},
                      StartCase{"claimRefused", true, true, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// While the analysis holds the model, takeAutomaticStart() says no and leaves the dialog
// unstarted, so asking again later still works. Once the claim is gone it says yes exactly once,
// which keeps a repeated check from starting a second run.
TEST_F(ExtendRun, ADialogOpenedDuringAnAnalysisStartsOnceTheAnalysisEnds) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kEdits)});
    auto claimed = registry_->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("project"));
    // Moves the claim out of the registry's answer, so that resetting this optional is what frees
    // the model.
    std::optional<ModelClaim> analysis(std::move(std::get<ModelClaimGranted>(claimed).claim));
    const auto dialog = mapDialog(settingsFor(server));
    EXPECT_FALSE(dialog->takeAutomaticStart());
    EXPECT_FALSE(dialog->state().started);
    analysis.reset();
    ASSERT_TRUE(dialog->takeAutomaticStart());
    EXPECT_FALSE(dialog->takeAutomaticStart());
    runTask(dialog->start());
    EXPECT_TRUE(dialog->state().edits);
}

// Holds a factory rather than a finished reply, so the large body is built only when its case
// runs.
struct HostileCase {
    const char* name;
    std::function<ScriptedModel::Reply()> reply;
};

class ExtendHostileReply : public ExtendRun, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ExtendHostileReply, EndsInAFailureWithinTheClientsLimits) {
    // Has to be set before start(). It keeps the endless case short, as that reply would otherwise
    // hold the test for as long as the client is willing to wait.
    client_->replyTimeLimit = [](const AiSettings&) { return 400ms; };
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {GetParam().reply()});
    const auto dialog = mapDialog(settingsFor(server));
    runTask(dialog->start());
    EXPECT_FALSE(dialog->state().running);
    EXPECT_TRUE(dialog->state().errorMessage);
    EXPECT_FALSE(dialog->state().edits);
    EXPECT_TRUE(modelIsFree());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ExtendHostileReply,
    ::testing::Values(
        HostileCase{"fiveMegabytes",
                    [] {
                        // Five pieces of 1 << 20 = 1,048,576 characters each, 5,242,880 in total,
                        // with no JSON anywhere in them.
                        return test::openAiText(std::vector<std::string>(5, std::string(1 << 20, 'x')));
                    }},
        HostileCase{"endless", [] { return test::openAiReply({}, {"{\"mapEdits\":[", "{\"action\":"}, false, true); }},
        HostileCase{"invalidUtf8",
                    [] {
                        ScriptedModel::Reply reply;
                        // The event framing is well formed and ends with [DONE]; only the content
                        // is broken. 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte
                        // sequence that "(" cannot complete.
                        reply.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"\xff\xfe\xc3(\"}}]}\n\n",
                                        "data: [DONE]\n\n"};
                        return reply;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The edit reads without error, since the reader does not know which nodes exist. That "ghost"
// matches nothing only comes out in apply(), which shows a notice, writes no undo step and leaves
// the dialog open.
TEST_F(ExtendRun, EditsNamingNoNodeShowTheNoticeAndKeepTheDialogOpen) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces(fenced(R"({"mapEdits":[{"action":"appendNote","nodeId":"ghost","text":"x"}]})"))});
    const auto dialog = mapDialog(settingsFor(server));
    runTask(dialog->start());
    runTask(dialog->apply());
    EXPECT_EQ(notices_, QStringList{QStringLiteral("No matching nodes found — check node IDs")});
    EXPECT_TRUE(dialog->state().shown);
    EXPECT_FALSE(dialog->state().applying);
    EXPECT_FALSE(history()->canUndo());
}

// A write refused inside the batch: the dialog keeps its edits to try again and leaves no review behind.
TEST_F(ExtendRun, AFailingApplyKeepsTheEditsAndLeavesNothingOfTheBatch) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kEdits)});
    const auto dialog = mapDialog(settingsFor(server));
    const QList<SqlRow> nodesBefore = nodeContent();
    runTask(dialog->start());
    ASSERT_TRUE(dialog->state().edits);
    // The trigger refuses only the link update, the last of the four edits, so the other three
    // have been written by then. RAISE(ABORT) takes back just the failing statement; that the
    // earlier edits vanish as well is due to the batch being rolled back as a whole. A TEMP
    // trigger exists only on the connection that created it.
    runTask(scope.read(mapDatabaseProvider)
                ->runStatement(QStringLiteral("CREATE TEMP TRIGGER refuse_link BEFORE UPDATE ON nodes WHEN NEW.link = "
                                              "'https://example.org/ref' BEGIN SELECT RAISE(ABORT, 'refused'); END")));

    runTask(dialog->apply());
    settle();

    const ExtendDialogFields& s = dialog->state();
    EXPECT_TRUE(s.shown);
    EXPECT_FALSE(s.applying);
    ASSERT_TRUE(s.edits);
    EXPECT_EQ(s.edits->size(), 4);
    ASSERT_EQ(notices_.size(), 1);
    EXPECT_TRUE(notices_[0].startsWith(QStringLiteral("The changes could not be applied: "))) << notices_[0].toStdString();
    EXPECT_EQ(nodeContent(), nodesBefore) << "the edits before the refused one must go with it";
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
    EXPECT_FALSE(history()->canUndo());
    EXPECT_FALSE(scope.read(pendingAiChange(QStringLiteral("m1")))->state());
    EXPECT_TRUE(scope.read(aiTouchedNodeIds(QStringLiteral("s1")))->state().isEmpty());
}

// The second batch writes no contribution row; undoing it must not take the first batch's rows.
TEST_F(ExtendRun, ANewBatchEndsThePreviousReviewAsKept) {
    // The replies are used up in order across both dialogs: the first gets the four edits, the
    // second a rename of "b".
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces(kEdits),
                          replyInPieces(fenced(R"({"mapEdits":[{"action":"renameNode","nodeId":"b","text":"B2"}]})"))});
    const auto first = mapDialog(settingsFor(server));
    runTask(first->start());
    runTask(first->apply());
    settle();
    ASSERT_EQ(count(QStringLiteral("ai_contributions")), 4);

    const auto second = mapDialog(settingsFor(server));
    runTask(second->start());
    runTask(second->apply());
    settle();
    ASSERT_EQ(history()->undoStack().size(), 2);

    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = 'b'"))), QStringLiteral("text b"));
    // Four rows, the same as after the first batch: undoing the rename restores "text b" and
    // leaves the earlier contributions and the note on "a" alone.
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 4);
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT note_html FROM nodes WHERE id = 'a'"))), QStringLiteral("<p>A note.</p>"));
}

// The study template as a new map stores it, extended on "Key concepts" with a few sub-concepts
// and their definitions, then kept.
TEST_F(ExtendRun, NewNodesOfAStudyMapBranchCoverNoCardAndStaySoAfterKeep) {
    NodeSizeMeasurer newMapMeasurer;
    // Positions the template with a measurer that knows of no AI nodes, giving the layout the map
    // has before it is extended.
    const MapDocument study = autoPositionMapDocument(mapTemplates().first().build(*clock_), newMapMeasurer);
    runTask(database_->saveMapDocument(study));
    const MapNode* keyConcepts = nullptr;
    for (const MapNode& node : study.nodes)
        if (node.text == QStringLiteral("Key concepts")) keyConcepts = &node;
    ASSERT_TRUE(keyConcepts);
    std::string edits = R"({"mapEdits":[)";
    // The edits name the parent by the first eight characters of its id. The five nodes counted
    // further down show that such a prefix is resolved to the full id.
    const QString parent = keyConcepts->id.left(8);
    const char* concepts[] = {"Chunking", "Decomposition", "Abstraction", "Pattern recognition", "Spaced repetition"};
    // Each round appends two edits, an addChild with its own tempId and a detail addressed to that
    // tempId, giving ten in all. The comma is written before every round except the first, which
    // keeps the array valid JSON.
    for (int i = 0; i < 5; ++i) {
        const std::string temp = "t" + std::to_string(i);
        edits += std::string(i ? "," : "") + R"({"action":"addChild","parentId":")" + parent.toStdString() +
                 R"(","text":")" + concepts[i] + R"(","tempId":")" + temp + R"("},)" +
                 R"({"action":"appendDetail","nodeId":")" + temp +
                 R"(","text":"A short definition of the idea, one sentence long."})";
    }
    edits += "]}";
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(fenced(edits))});
    // Built by hand because nodeDialog() always opens the fixture's own document and sheet "s1",
    // while this target is the study map just saved.
    const auto dialog = std::make_shared<ExtendDialogState>(
        services(settingsFor(server)), ExtendTarget{study, study.sheets.first().id, *keyConcepts, study.nodes});
    runTask(dialog->start());
    ASSERT_TRUE(dialog->state().edits);
    runTask(dialog->apply());
    settle();

    // Loads the saved map afresh, lays it out and checks the new nodes' boxes. A failed ASSERT
    // leaves only this lambda, not the test, so the check after the review still runs.
    const auto expectClear = [&](const char* when) {
        const MapDocument after = runTask(database_->loadMapDocument(study.id));
        QSet<QString> aiIds;
        // Read again on each call, so the boxes are measured with whatever contribution rows exist
        // at that moment.
        for (const SqlRow& row : rows(QStringLiteral("SELECT node_id FROM ai_contributions")))
            aiIds.insert(text(row.value(QStringLiteral("node_id"))));
        NodeSizeMeasurer measurer(aiIds);
        const QString rootId = after.sheets.first().rootNodeId;
        const LayoutResult layout = computeSheetLayout(after.nodes, rootId, &measurer);
        QHash<QString, QRectF> boxes;
        for (const MapNode& node : after.nodes) {
            const QSizeF size = measurer.measure(node, node.id == rootId);
            // Layout positions are centres, so half the size is taken off to get the top left
            // corner: a 60 by 20 node at (100, 40) covers x 70 to 130 and y 30 to 50.
            boxes.insert(node.id, QRectF(layout.positions.value(node.id) - QPointF(size.width(), size.height()) / 2, size));
        }
        QSet<QString> existing;
        for (const MapNode& node : study.nodes) existing.insert(node.id);
        ASSERT_EQ(after.nodes.size(), study.nodes.size() + 5) << when;
        for (const MapNode& added : after.nodes) {
            if (existing.contains(added.id)) continue;
            // value() above gives the origin for a node without a position, which could pass as a
            // clear spot; this check rules that out for the added nodes.
            ASSERT_TRUE(layout.positions.contains(added.id)) << when;
            for (const MapNode& other : after.nodes) {
                if (other.id != added.id) {
                    // Each added node is compared with every other node, the other added ones
                    // included. Boxes that merely share an edge do not count as intersecting.
                    EXPECT_FALSE(boxes[added.id].intersects(boxes[other.id]))
                        << when << ": " << added.text.toStdString() << " covers " << other.text.toStdString();
                }
            }
        }
    };
    expectClear("applied");
    runTask(dismissAiReview(scope, study.id, false));
    settle();
    expectClear("kept");
}

// Covers three ways of treating citations: stripping removes the unknown ones from the text,
// splitting rejects whole edits that contain one, and the last check asks whether any supplied
// paper is cited at all.
TEST(EditCitations, UnreturnedCitationsAreStrippedAndEditsLeftEmptyDropped) {
    const QSet<QString> allowed{QStringLiteral("2101.00001")};
    const MapEdit link{.action = MapEditAction::setLink, .nodeId = QStringLiteral("a"),
                       .url = QStringLiteral("https://arxiv.org/abs/9999.99999")};
    const MapEdit onlyCitation{.action = MapEditAction::appendNote, .nodeId = QStringLiteral("a"),
                               .text = QStringLiteral("(arXiv:9999.99999)")};
    const MapEdit mixed{.action = MapEditAction::addChild, .parentId = QStringLiteral("root"),
                        .text = QStringLiteral("Lenses (arXiv:2101.00001) and more (arXiv:9999.99999)"),
                        .tempId = QStringLiteral("t1")};
    // onlyCitation is left without text and disappears. The mixed text loses its second citation
    // and the space before it, while its tempId and parentId stay. The link keeps its address,
    // since only text is stripped.
    const QList<MapEdit> kept = stripEditCitations({link, onlyCitation, mixed}, allowed);
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].toJson(), link.toJson());
    EXPECT_EQ(kept[1].text, QStringLiteral("Lenses (arXiv:2101.00001) and more"));
    EXPECT_EQ(kept[1].tempId, QStringLiteral("t1"));
    EXPECT_EQ(kept[1].parentId, QStringLiteral("root"));

    // Splitting is stricter. The link now goes too because of the id in its address, and the mixed
    // edit goes although one of its two citations is allowed. Only the stripped version passes,
    // hence three dropped and one kept.
    const SplitEdits split = splitEditsByReturnedPapers({link, onlyCitation, mixed, kept[1]}, allowed);
    EXPECT_EQ(split.dropped.size(), 3);
    ASSERT_EQ(split.kept.size(), 1);
    EXPECT_EQ(split.kept[0].text, kept[1].text);

    const QList<PaperSource> papers{{QStringLiteral("2101.00001"), QStringLiteral("t"), QStringLiteral("u")}};
    EXPECT_TRUE(editsIgnorePapers({onlyCitation, link}, papers));
    // One citation of a supplied paper is enough for the papers to count as used, even with an
    // unknown id next to it.
    EXPECT_FALSE(editsIgnorePapers({mixed}, papers));
}

}  // namespace
}  // namespace tarnwell
