// The "AI Research" panel on screen: its states reached through real requests to the fake model
// server, the model chip, the replace prompt's two arrangements and the early paper lookup.

#include "app/db/database_providers.h"
#include "app/chat/chat_prompt.h"
#include "app/edits/research_panel.h"
#include "app/ui/dismissible_dialog.h"
#include "tests/edits/ai_edit_screens_support.h"
#include "tests/support/icon_buttons.h"

#include <QPointer>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::replyInPieces;
using test::runTask;
using test::ScriptedModel;

// What the panel showed at one moment.
struct Seen {
    QString status;
    QString ask;
    bool askEnabled = false;
    QString footer;
    // This and the two flags below record whether the widget exists under the panel, not whether
    // it is visible.
    bool working = false;
    bool failure = false;
    bool replacePrompt = false;

    // Compares every field, so a search in seen_ matches only a moment at which the whole panel
    // looked as expected.
    bool operator==(const Seen&) const = default;
};

class ResearchPanelScreen : public test::AiEditScreensFixture {
protected:
    QPointer<ResearchPanel> openPanel(const AiSettings& settings, const QString& nodeId, PaperServices papers = {}) {
        const MapDocument document = openDocument();
        auto* panel = new ResearchPanel(screenServices(settings, std::move(papers)), test::nodeOf(document, nodeId),
                                        ReflowContext{document.nodes, QStringLiteral("root"), nullptr}, &window_);
        // Closing the panel deletes it, so callers get a QPointer, which turns null instead of
        // dangling.
        panel->setAttribute(Qt::WA_DeleteOnClose);
        // Opened before the connection below is made, so seen_ holds only changes that come after
        // opening. Qt calls slots in the order they were connected, which lets a redraw the panel
        // connected earlier run before look() reads the widgets.
        openDismissibleDialog(panel);
        // Every state the panel passes through, read right after it redrew.
        QObject::connect(panel->state().get(), &NotifierBase::changed, panel, [this, panel] { seen_ << look(panel); });
        return panel;
    }
    static Seen look(const ResearchPanel* panel) {
        Seen seen;
        seen.status = shownText(panel, QStringLiteral("node-research-status"));
        // Trimmed, so that spaces around the label don't count as a difference.
        seen.ask = button(panel, QStringLiteral("node-research-ask-button"))->text().trimmed();
        seen.askEnabled = button(panel, QStringLiteral("node-research-ask-button"))->isEnabled();
        seen.footer = shownText(panel, QStringLiteral("node-research-footer-text"));
        // A hidden waiting row, failure card or prompt would still be found here, so the panel has
        // to take them out of its object tree and not merely hide them.
        seen.working = panel->findChild<QWidget*>(QStringLiteral("ai-waiting-row")) != nullptr;
        seen.failure = panel->findChild<QWidget*>(QStringLiteral("ai-failure-card")) != nullptr;
        seen.replacePrompt = panel->findChild<QWidget*>(QStringLiteral("node-research-replace-prompt")) != nullptr;
        return seen;
    }
    // Adds a note row for node a in map m1. The seconds set its age, which decides the row that
    // names the model on the chip.
    void addNoteRow(const QString& id, const QString& model, qint64 seconds) {
        AiContributionsCompanion row;
        row.id = id;
        row.nodeId = QStringLiteral("a");
        row.mapId = QStringLiteral("m1");
        row.contributionType = QStringLiteral("note");
        row.modelName = model;
        row.addedAt = Timestamp::fromSecondsSinceEpoch(seconds);
        runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(row));
    }
    static QString chip(const ResearchPanel* panel) { return shownText(panel, QStringLiteral("node-research-model-chip")); }

    // One entry for each change signal, in order, so short-lived states can be checked after they
    // have passed.
    QList<Seen> seen_;
};

// Ask is disabled, the footer is empty and the waiting row is present. Tests look for this in
// seen_, because the request may be over by the time waitUntil returns.
const Seen kAsking{QStringLiteral("Generating reply from LLM…"), QStringLiteral("Asking…"), false, {}, true, false, false};

TEST_F(ResearchPanelScreen, ANodeWithoutANoteGoesFromThePlaceholderThroughAskingToSaved) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces("Lenses bend light.")});
    // Empty until the lookup is called, which lets the test tell "not called yet" from a call with
    // an empty list.
    std::optional<std::pair<QList<GroundingQuery>, QuestionPair>> early;
    PaperServices papers;
    papers.startEarlyPaperLookup = [&](const AiSettings&, QList<GroundingQuery> queries, QuestionPair question) {
        early.emplace(std::move(queries), std::move(question));
    };
    const QPointer<ResearchPanel> panel = openPanel(settingsFor(server), QStringLiteral("a"), papers);

    EXPECT_EQ(look(panel), (Seen{QStringLiteral("AI note"), QStringLiteral("Ask"), true, {}, false, false, false}));
    EXPECT_EQ(shownText(panel, QStringLiteral("node-research-placeholder")),
              QStringLiteral("Ask a question to generate a note\nfor this node."));
    // isVisibleTo asks whether the footer would show along with the panel, so the answer doesn't
    // depend on the window being on screen.
    EXPECT_FALSE(panel->findChild<QWidget*>(QStringLiteral("node-research-footer"))->isVisibleTo(panel));
    // The lookup for the opening question starts after the first frame.
    ASSERT_TRUE(waitUntil([&] { return early.has_value(); }));
    EXPECT_EQ(early->second.question, QStringLiteral("Tell me about \"text a\""));
    // The expected queries are worked out from the same node and map by pathSearchQueries, so this
    // checks what is handed over and not how queries are built.
    EXPECT_EQ(early->first, pathSearchQueries(test::nodeOf(openDocument(), QStringLiteral("a")), openDocument().nodes));

    button(panel, QStringLiteral("node-research-ask-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return panel->state()->state().saved; }));
    EXPECT_TRUE(seen_.contains(kAsking));
    const Seen saved{QStringLiteral("Saved as note"), QStringLiteral("Ask"), true, QStringLiteral("Saved as note"),
                     false, false, false};
    EXPECT_EQ(look(panel), saved);
    EXPECT_EQ(emojiTexts(panel), QStringList()) << "the status row and footer draw line icons";
    EXPECT_EQ(chip(panel), QStringLiteral("qwen-test"));
    EXPECT_TRUE(button(panel, QStringLiteral("node-research-copy-button"))->isEnabled());
    settle();
}

TEST_F(ResearchPanelScreen, ANoteIsShownWithItsModelThenReviewedKeptAndReplaced) {
    run(QStringLiteral("UPDATE nodes SET note_html = '<p>Old note</p>' WHERE id = 'a'"));
    addNoteRow(QStringLiteral("older"), QStringLiteral("older-model"), 1000);
    addNoteRow(QStringLiteral("newer"), QStringLiteral("newer-model"), 2000);
    // The newest row has a name of two spaces and must be passed over. Going back from 3000, the
    // row at 2000 is the first with a real name, so the chip reads newer-model and not
    // older-model.
    addNoteRow(QStringLiteral("newest"), QStringLiteral("  "), 3000);
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces("A new note.")});
    const QPointer<ResearchPanel> panel = openPanel(settingsFor(server), QStringLiteral("a"));

    const Seen existing{QStringLiteral("Existing note"), QStringLiteral("Ask"), true,
                        QStringLiteral("Showing existing note — Ask to replace"), false, false, false};
    EXPECT_EQ(look(panel), existing);
    EXPECT_EQ(emojiTexts(panel), QStringList());
    // The newest note row that names a model.
    ASSERT_TRUE(waitUntil([&] { return !chip(panel).isEmpty(); }));
    EXPECT_EQ(chip(panel), QStringLiteral("newer-model"));

    button(panel, QStringLiteral("node-research-ask-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return panel->state()->state().reviewReady; }));
    EXPECT_TRUE(seen_.contains(kAsking));
    EXPECT_EQ(look(panel), (Seen{QStringLiteral("Reply ready — review or replace the existing note."),
                                 QStringLiteral("Ask"), true, {}, false, false, true}));
    // While a reply is under review the chip names the model that wrote it, not the one behind the
    // stored note.
    EXPECT_EQ(chip(panel), QStringLiteral("qwen-test"));

    button(panel, QStringLiteral("node-research-keep-existing-button"))->click();
    // click() runs its slot before returning, so no wait is needed, and the panel must look
    // exactly as it did when it opened.
    EXPECT_EQ(look(panel), existing);

    button(panel, QStringLiteral("node-research-ask-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return panel->state()->state().reviewReady; }));
    button(panel, QStringLiteral("node-research-replace-note-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return panel->state()->state().saved; }));
    EXPECT_EQ(look(panel).status, QStringLiteral("Saved as note"));
    // The panel can report the save before the database is read, so the pending work is settled
    // first.
    settle();
    EXPECT_EQ(std::get<QString>(scalar(QStringLiteral("SELECT note_html FROM nodes WHERE id = 'a'"))),
              QStringLiteral("<p>A new note.</p>"));
}

TEST_F(ResearchPanelScreen, ANoteWithoutANamedModelShowsNoChip) {
    run(QStringLiteral("UPDATE nodes SET note_html = '<p>Mine</p>' WHERE id = 'a'"));
    addNoteRow(QStringLiteral("blank"), QStringLiteral(""), 1000);
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces("x")});
    const QPointer<ResearchPanel> panel = openPanel(settingsFor(server), QStringLiteral("a"));
    // No event marks a chip that never comes. Twenty rounds of the event loop give a wrong one
    // time to appear before the check.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(chip(panel), QString());
    EXPECT_EQ(look(panel).status, QStringLiteral("Existing note"));
}

TEST_F(ResearchPanelScreen, StopShowsTheFailureCardAndRetryAsksAgain) {
    // The first reply is held open after "Partial", so there is a running request to stop; the
    // second answers the retry.
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {test::openAiReply({}, {"Partial"}, false, /*held=*/true), replyInPieces("Lenses.")});
    const QPointer<ResearchPanel> panel = openPanel(settingsFor(server), QStringLiteral("a"));
    button(panel, QStringLiteral("node-research-ask-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return panel->state()->state().text == QStringLiteral("Partial"); }));

    button(panel, QStringLiteral("ai-stop-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return look(panel).failure; }));
    EXPECT_EQ(look(panel), (Seen{QStringLiteral("AI error"), QStringLiteral("Ask"), true, {}, false, true, false}));
    EXPECT_EQ(shownText(panel, QStringLiteral("ai-failure-message")), QStringLiteral("Stopped."));
    // A stopped request names no model, even though part of its reply had arrived.
    EXPECT_EQ(chip(panel), QString());
    // The failure card can show before the model is given back, and a retry made in between would
    // find it busy.
    ASSERT_TRUE(waitUntil([&] { return modelIsFree(); }));

    button(panel, QStringLiteral("ai-error-retry-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return panel->state()->state().saved; }));
    settle();
}

TEST_F(ResearchPanelScreen, AskWaitsWhileAnAnalysisHoldsTheModel) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces("x")});
    // Takes the model straight from the registry, so it is busy without a real analysis or any
    // request to the server.
    auto claimed = registry_->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("project"));
    // Held in an optional so that reset() can end the claim in the middle of the test. If the
    // registry had refused, std::get would throw and fail the test here.
    std::optional<ModelClaim> analysis(std::move(std::get<ModelClaimGranted>(claimed).claim));
    const QPointer<ResearchPanel> panel = openPanel(settingsFor(server), QStringLiteral("a"));
    EXPECT_FALSE(button(panel, QStringLiteral("node-research-ask-button"))->isEnabled());
    // Only the ending is compared, which leaves the name of the activity at the front open.
    EXPECT_TRUE(shownText(panel, QStringLiteral("ai-busy-message"))
                    .endsWith(QStringLiteral(" is using the model. Stop it to ask.")));
    analysis.reset();
    // Checked without waiting: the panel has to follow the release of the claim at once.
    EXPECT_TRUE(button(panel, QStringLiteral("node-research-ask-button"))->isEnabled());
    EXPECT_EQ(shownText(panel, QStringLiteral("ai-busy-message")), QString());
}

TEST(ReplaceNotePrompt, StandsInOneRowFrom420Pixels) {
    // The callbacks are empty because only the layout is under test.
    ReplaceNotePrompt prompt([] {}, [] {});
    prompt.resize(420, 80);
    prompt.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompt.isOneRow());
    auto* question = prompt.findChild<QWidget*>(QStringLiteral("node-research-replace-question"));
    auto* keep = prompt.findChild<QWidget*>(QStringLiteral("node-research-keep-existing-button"));
    auto* replace = prompt.findChild<QWidget*>(QStringLiteral("node-research-replace-note-button"));
    // In one row the centers line up; two pixels of slack allow for rounding and different
    // heights.
    EXPECT_NEAR(question->geometry().center().y(), keep->geometry().center().y(), 2);

    // One pixel below the limit must already give two rows. The greater height leaves room for the
    // buttons under the question.
    prompt.resize(419, 120);
    QCoreApplication::processEvents();
    EXPECT_FALSE(prompt.isOneRow());
    EXPECT_LT(question->geometry().bottom(), keep->geometry().top());
    // Half of 419 is 209 in whole pixels, so neither button may take more than its half of the
    // row.
    EXPECT_LE(keep->width(), 419 / 2);
    EXPECT_LE(replace->width(), 419 / 2);
    EXPECT_LT(keep->geometry().right(), replace->geometry().left());
    // The right edge must lie beyond 399, which puts the last button within about 20 pixels of the
    // prompt's end.
    EXPECT_GT(replace->geometry().right(), 419 - 20) << "the buttons stand at the end";
}

}  // namespace
}  // namespace tarnwell
