// Research notes: the cleaning of a reply, the note HTML, and requests end to end against a fake
// model server on a real encrypted database.

#include "app/editor/undo_actions.h"
#include "app/edits/research_notes.h"
#include "tests/edits/ai_edits_fixture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::replyInPieces;
using test::runTask;
using test::ScriptedModel;

// Checks cleanNoteText and researchNoteHtml as plain functions, then drives whole requests through
// a ResearchPanelState. A request test scripts the server's replies, builds a panel for node a,
// runs askResearch and compares the panel's fields with the nodes and ai_contributions tables. A
// node without a note is saved by the request itself; with one, the reply waits in reviewReady
// until saveResearchNote or keepExistingNote is called. This helper turns any value that isn't
// text into a null QString, which compares equal to an empty one, so "no note" needs no case of
// its own.
QString text(const SqlValue& value) { return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString(); }

struct CleanCase {
    // Used as the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores, or gtest rejects the suite.
    const char* name;
    QString reply;
    QString cleaned;
};

class CleanNoteText : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanNoteText, KeepsTheProseAndFormulas) { EXPECT_EQ(cleanNoteText(GetParam().reply), GetParam().cleaned); }

// In the first case "<b$ and $c>" looks like one long tag, so formulas have to survive while <i>
// is taken out. Reasoning comes in three shapes: a closed pair goes, an opening without an end
// takes all that follows, and an end without an opening takes all that precedes it. At most six
// heading marks go, so seven leave "# seven". A fence line leaves an empty line behind, and five
// line breaks shrink to two.
INSTANTIATE_TEST_SUITE_P(
    Replies, CleanNoteText,
    ::testing::Values(
        CleanCase{"formulasAroundAngleBrackets", QStringLiteral("If $a<b$ and $c>d$ then <i>more</i>."),
                  QStringLiteral("If $a<b$ and $c>d$ then more.")},
        CleanCase{"displayedFormulaKeepsItsLines", QStringLiteral("Sum:\n$$\n x <y\n$$\nend"),
                  QStringLiteral("Sum:\n$$\n x <y\n$$\nend")},
        CleanCase{"reasoningOnly", QStringLiteral("<think>I should say <b>x</b></think>  "), QString()},
        CleanCase{"unclosedReasoning", QStringLiteral("Lenses bend light.<think>and then"),
                  QStringLiteral("Lenses bend light.")},
        CleanCase{"reasoningWithoutItsOpening", QStringLiteral("hidden</think>Shown."), QStringLiteral("Shown.")},
        CleanCase{"headingsAndListMarks",
                  QStringLiteral("## Lenses\n- convex\n* concave\n1. first\n2) second\n####### seven"),
                  QStringLiteral("Lenses\nconvex\nconcave\nfirst\nsecond\n# seven")},
        CleanCase{"fences", QStringLiteral("Code:\n```python\nx = 1\n  ```\nDone"),
                  QStringLiteral("Code:\n\nx = 1\n\nDone")},
        CleanCase{"blankRuns", QStringLiteral("One\n\n\n\n\nTwo"), QStringLiteral("One\n\nTwo")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResearchNoteHtml, ParagraphsAndSourcesAreEscaped) {
    // Special characters stand in each place a paper can bring them: the title, the quoted href
    // and, in the second paper, the id printed after the link.
    const QList<PaperSource> papers{
        {QStringLiteral("2101.00001"), QStringLiteral("Lens & <mirror>"), QStringLiteral("https://arxiv.org/abs/2101.00001?a=1&b=\"2\"")},
        {QStringLiteral("<script>1</script>"), QStringLiteral("Odd"), QStringLiteral("https://arxiv.org/abs/x")}};
    // The line holding a single space counts as blank, so the whole run between the two paragraphs
    // is one break and makes no empty <p>.
    EXPECT_EQ(researchNoteHtml(QStringLiteral("  If $a<b$ then.  \n\n\n \n\nSecond & last"), papers),
              QStringLiteral("<p>If $a&lt;b$ then.</p>\n<p>Second &amp; last</p>\n<p><b>Sources</b></p>\n"
                             "<p><a href=\"https://arxiv.org/abs/2101.00001?a=1&amp;b=&quot;2&quot;\">Lens &amp; "
                             "&lt;mirror&gt;</a> (arXiv:2101.00001)</p>\n"
                             "<p><a href=\"https://arxiv.org/abs/x\">Odd</a> (arXiv:&lt;script&gt;1&lt;/script&gt;)</p>"));
    // Without papers the Sources heading is left out too, not only the links.
    EXPECT_EQ(researchNoteHtml(QStringLiteral("Only"), {}), QStringLiteral("<p>Only</p>"));
}

class Research : public test::AiEditsFixture {
protected:
    // The node and the reflow context come from the same openDocument call, so they describe one
    // state of the map. A test that needs an existing note must write it before calling this, as
    // the panel takes its note from that node.
    std::shared_ptr<ResearchPanelState> panel(const AiSettings& settings, const QString& nodeId,
                                              PaperServices papers = {}) {
        const MapDocument document = openDocument();
        return std::make_shared<ResearchPanelState>(services(settings, std::move(papers)), test::nodeOf(document, nodeId),
                                                    ReflowContext{document.nodes, QStringLiteral("root"), nullptr});
    }
    // Reads the column and not the panel's copy, so a test can tell what was stored from what is
    // merely shown.
    QString note(const QString& nodeId) {
        return text(scalar(QStringLiteral("SELECT note_html FROM nodes WHERE id = ?"), {nodeId}));
    }
    QList<SqlRow> noteRows() {
        return rows(QStringLiteral("SELECT node_id, map_id, contribution_type, model_name, content_preview FROM "
                                   "ai_contributions ORDER BY rowid"));
    }
};

TEST_F(Research, ANodeWithoutANoteSavesAtOnceWithOneNoteRow) {
    // 19 characters and 100 more make 119, past the preview's limit of 100. The expected preview
    // is therefore the sentence, 81 of the x's and an ellipsis.
    const QString reply = QStringLiteral("Lenses bend light. ") + QString(100, u'x');
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(reply.toStdString())});
    const auto research = panel(settingsFor(server), QStringLiteral("a"));
    EXPECT_EQ(research->state().question, QStringLiteral("Tell me about \"text a\""));
    EXPECT_FALSE(research->state().showingExistingNote);

    runTask(research->askResearch());
    settle();

    const ResearchPanelFields& s = research->state();
    EXPECT_TRUE(s.saved);
    EXPECT_FALSE(s.asking);
    // There was no note to replace, so nothing is left to review.
    EXPECT_FALSE(s.reviewReady);
    EXPECT_FALSE(s.errorMessage);
    EXPECT_EQ(s.modelName, QStringLiteral("qwen-test"));
    EXPECT_EQ(note(QStringLiteral("a")), QStringLiteral("<p>") + reply + QStringLiteral("</p>"));
    // The panel takes over the note it has just saved. A second question from the same panel then
    // finds an existing note and goes to review.
    EXPECT_EQ(s.existingNote, note(QStringLiteral("a")));
    const QList<SqlRow> written = noteRows();
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(text(written[0].value(QStringLiteral("node_id"))), QStringLiteral("a"));
    EXPECT_EQ(text(written[0].value(QStringLiteral("map_id"))), QStringLiteral("m1"));
    EXPECT_EQ(text(written[0].value(QStringLiteral("contribution_type"))), QStringLiteral("note"));
    EXPECT_EQ(text(written[0].value(QStringLiteral("model_name"))), QStringLiteral("qwen-test"));
    EXPECT_EQ(text(written[0].value(QStringLiteral("content_preview"))), reply.left(100) + QChar(0x2026));
    EXPECT_TRUE(modelIsFree());
    // The system message and the plain user prompt.
    const auto body = server.bodies().at(0);
    // Stops the test here on a wrong size, because the next check indexes into the array.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_TRUE(QString::fromStdString(body["messages"][1]["content"].get<std::string>())
                    .endsWith(QStringLiteral("\n\nQuestion: Tell me about \"text a\"")));
}

TEST_F(Research, ANoteIsReviewedThenReplacedAndOneUndoRestoresIt) {
    // Written by SQL and not through a command, so the replacement is the only step for the undo
    // below to take back.
    run(QStringLiteral("UPDATE nodes SET note_html = '<p>Old note</p>' WHERE id = 'a'"));
    // One scripted reply covers both requests: the note stored at the end is expected to be this
    // same text.
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces("A new note.")});
    const auto research = panel(settingsFor(server), QStringLiteral("a"));
    EXPECT_TRUE(research->state().showingExistingNote);
    EXPECT_EQ(research->state().text, QStringLiteral("Old note"));

    runTask(research->askResearch());
    EXPECT_TRUE(research->state().reviewReady);
    EXPECT_FALSE(research->state().saved);
    EXPECT_EQ(research->state().text, QStringLiteral("A new note."));
    // A reply under review lives in the panel only; the database keeps the old note until the user
    // accepts the new one.
    EXPECT_EQ(note(QStringLiteral("a")), QStringLiteral("<p>Old note</p>"));

    // This drops the reply, which is why the model has to be asked again before anything can be
    // saved.
    research->keepExistingNote();
    EXPECT_TRUE(research->state().showingExistingNote);
    EXPECT_EQ(research->state().text, QStringLiteral("Old note"));

    runTask(research->askResearch());
    ASSERT_TRUE(research->state().reviewReady);
    runTask(research->saveResearchNote());
    settle();
    EXPECT_TRUE(research->state().saved);
    EXPECT_EQ(note(QStringLiteral("a")), QStringLiteral("<p>A new note.</p>"));

    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(note(QStringLiteral("a")), QStringLiteral("<p>Old note</p>"));
    // Undoing the note keeps its contribution row.
    EXPECT_EQ(noteRows().size(), 1);
}

// The first reply saves at once and the second goes through review. The undo steps must be Second,
// First, then no note. If the panel still held the empty note it was opened with, the first undo
// would skip "First." and clear the node.
TEST_F(Research, ASecondSaveFromOnePanelUndoesToTheFirstSavedNote) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces("First."), replyInPieces("Second.")});
    const auto research = panel(settingsFor(server), QStringLiteral("a"));
    runTask(research->askResearch());
    settle();
    ASSERT_TRUE(research->state().saved);
    runTask(research->askResearch());
    ASSERT_TRUE(research->state().reviewReady);
    runTask(research->saveResearchNote());
    settle();
    EXPECT_EQ(note(QStringLiteral("a")), QStringLiteral("<p>Second.</p>"));

    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(note(QStringLiteral("a")), QStringLiteral("<p>First.</p>"));
    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(note(QStringLiteral("a")), QString());
}

TEST_F(Research, AReplyOfOnlyReasoningIsNothingUsable) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces("<think>Let me think about lenses.</think>")});
    const auto research = panel(settingsFor(server), QStringLiteral("a"));
    runTask(research->askResearch());
    EXPECT_EQ(research->state().errorMessage,
              QStringLiteral("The model produced nothing usable for a note. Ask again, or choose another model in "
                             "Settings."));
    EXPECT_FALSE(research->state().saved);
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
    // A failed request must not leave an undo step that changes nothing.
    EXPECT_FALSE(history()->canUndo());
}

TEST_F(Research, APlainReplyCitingNoGivenPaperIsAskedForOnceMore) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {replyInPieces("Lenses bend light."), replyInPieces("Still no citation.")});
    PaperServices papers;
    papers.lookUpGrounding = [](QList<GroundingQuery>, std::optional<QuestionPair> pair)
        -> QCoro::Task<std::optional<GroundingResult>> {
        EXPECT_EQ(pair->question, QStringLiteral("Tell me about \"text a\""));
        // The two parts go separate ways: the text is placed in the prompt before the question,
        // and the list becomes the Sources paragraphs of the saved note.
        co_return GroundingResult{QStringLiteral("## Related papers\n- Lens study (arXiv:2101.00001)"),
                                  {{QStringLiteral("2101.00001"), QStringLiteral("Lens study"),
                                    QStringLiteral("https://arxiv.org/abs/2101.00001")}}};
    };
    const auto research = panel(settingsFor(server), QStringLiteral("a"), papers);
    runTask(research->askResearch());
    settle();

    // Exactly two requests: the second reply cites nothing either, yet it is accepted and no third
    // request follows.
    ASSERT_EQ(server.bodies().size(), 2u);
    const auto bodies = server.bodies();
    const auto& retry = bodies[1]["messages"];
    // The system message, the user prompt, the model's first reply and the turn asking for
    // citations, so the model sees what it is asked to correct.
    ASSERT_EQ(retry.size(), 4u);
    EXPECT_EQ(retry[2]["content"], "Lenses bend light.");
    EXPECT_EQ(QString::fromStdString(retry[3]["content"].get<std::string>()), researchCitationRetryTurn());
    EXPECT_TRUE(QString::fromStdString(retry[1]["content"].get<std::string>())
                    .contains(QStringLiteral("\n\n## Related papers\n- Lens study (arXiv:2101.00001)\n\nQuestion: ")));
    EXPECT_EQ(log_.linesWith(QStringLiteral("[research] the note cited none of the given papers; asking once more")).size(), 1);
    // The sources are listed although neither reply cites them, since they come from the lookup
    // and not from the model's text.
    EXPECT_EQ(note(QStringLiteral("a")),
              QStringLiteral("<p>Still no citation.</p>\n<p><b>Sources</b></p>\n<p><a "
                             "href=\"https://arxiv.org/abs/2101.00001\">Lens study</a> (arXiv:2101.00001)</p>"));
}

TEST_F(Research, AReplyArrivingAfterThePanelClosedIsDropped) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces("Lenses bend light.", 3)});
    const auto research = panel(settingsFor(server), QStringLiteral("a"));
    // Closes the panel from inside its own change signal, as soon as some text has arrived.
    // Testing shown keeps a later change from calling close() a second time.
    QObject::connect(research.get(), &NotifierBase::changed, research.get(), [&] {
        if (research->state().shown && !research->state().text.isEmpty()) research->close();
    });
    runTask(research->askResearch());
    settle();
    EXPECT_FALSE(research->state().saved);
    EXPECT_EQ(note(QStringLiteral("a")), QString());
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
    // Dropping the reply must still give the model back, or later requests would find it busy.
    EXPECT_TRUE(modelIsFree());
}

TEST_F(Research, StopEndsTheRequestAsStopped) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {test::openAiReply({}, {"Partial"}, false, /*held=*/true)});
    const auto research = panel(settingsFor(server), QStringLiteral("a"));
    // runTask returns only when the request has ended, so the stop has to come from a change
    // signal while "Partial" is on show. Testing asking keeps it from stopping a request that is
    // already over.
    QObject::connect(research.get(), &NotifierBase::changed, research.get(), [&] {
        if (research->state().asking && research->state().text == QStringLiteral("Partial")) research->stopResearch();
    });
    runTask(research->askResearch());
    EXPECT_EQ(research->state().errorMessage, QStringLiteral("Stopped."));
    EXPECT_FALSE(research->state().asking);
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
    EXPECT_TRUE(modelIsFree());
}

}  // namespace
}  // namespace tarnwell
