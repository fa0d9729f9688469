// The Extend-from-code review: its words and body choice, then the dialog itself over the
// application's scope on an encrypted database, with the real engine and a played model on
// 127.0.0.1 extending the analysed shop project.

#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/project/project_folder_of_map.h"
#include "app/analysis/ui/analysis_panel_host_widget.h"
#include "app/analysis/ui/analysis_panel_host.h"
#include "app/analysis/ui/extend_from_code_dialog.h"
#include "app/editor/ai_review.h"
#include "app/editor/undo_history.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/support/manual_clock.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// The node is fixed as "n1", "Cart", so the cases differ only in their fields and new title.
// Leaving newTitle out makes an update that names the title field yet carries no title.
ProposalUpdate updateOf(QList<ReconcileField> fields, std::optional<QString> newTitle = std::nullopt) {
    return ProposalUpdate{std::move(fields), std::move(newTitle), QStringLiteral("n1"), QStringLiteral("Cart")};
}

TEST(ExtendFromCodeTexts, PhrasesOfTheReviewLists) {
    // Only a count of exactly 1 takes the singular; 0 takes the plural like 3 does. The last
    // argument is appended as it stands, so it has to read well after both forms.
    EXPECT_EQ(countPhrase(1, "child", "children", "to add"), QStringLiteral("1 child to add"));
    EXPECT_EQ(countPhrase(0, "node", "nodes", "to update"), QStringLiteral("0 nodes to update"));
    EXPECT_EQ(countPhrase(3, "node", "nodes", "kept as you wrote them"), QStringLiteral("3 nodes kept as you wrote them"));

    struct UpdateCase {
        ProposalUpdate update;
        QString expected;
    };
    // A title field without a new title still yields its phrase, with nothing between the quotes.
    // In the third case the fields go in as stale, role, detail, title and come out as title,
    // description, look, stale mark, joined by " · ".
    const QList<UpdateCase> updates{
        {updateOf({ReconcileField::title}, QStringLiteral("Basket")), QStringLiteral("renamed to “Basket”")},
        {updateOf({ReconcileField::title}), QStringLiteral("renamed to “”")},
        // The order is fixed, whatever the order of the fields.
        {updateOf({ReconcileField::stale, ReconcileField::role, ReconcileField::detail, ReconcileField::title},
                  QStringLiteral("Basket")),
         QStringLiteral("renamed to “Basket” · a new description · a new look · found again: no longer marked stale")},
        {updateOf({ReconcileField::detail}), QStringLiteral("a new description")},
    };
    for (const UpdateCase& c : updates) EXPECT_EQ(changePhrases(c.update), c.expected);

    EXPECT_EQ(keptLine({{ReconcileField::title}, QStringLiteral("n1"), QStringLiteral("Cart")}),
              QStringLiteral("Your title stays."));
    // The kept fields have a fixed order too: role, title, detail go in, and title, description,
    // look come out.
    EXPECT_EQ(keptLine({{ReconcileField::role, ReconcileField::title, ReconcileField::detail}, QStringLiteral("n1"),
                        QStringLiteral("Cart")}),
              QStringLiteral("Your title and description and look stays."));

    EXPECT_EQ(toolCallLine(1, QStringLiteral("code_search")), QStringLiteral("1 tool call · code_search"));
    EXPECT_EQ(toolCallLine(2, QStringLiteral("code_read")), QStringLiteral("2 tool calls · code_read"));
}

TEST(ExtendFromCodeTexts, NotesUnderTheLists) {
    ManualExpansionProposal proposal;
    // Twelve children are exactly the limit that the note names, and they bring no note by
    // themselves. The notes come from leftOut, marksCleared and foundAgain, which are still at
    // their defaults here.
    proposal.children = QList<NodeProposal>(12);
    EXPECT_TRUE(proposalNotes(proposal).isEmpty());

    proposal.leftOut = 1;
    proposal.marksCleared = true;
    proposal.foundAgain = 1;
    // The list is compared whole, so the order counts: what was left out, then the cleared mark,
    // then what was found again. The counts of 1 also check the singular wording.
    EXPECT_EQ(proposalNotes(proposal),
              (QStringList{"1 more child left out: a node of this analysis holds at most 12. The node is marked so.",
                           "The mark of the earlier attempt comes off this node.", "1 child already as found."}));
    proposal.leftOut = 4;
    // With the mark not cleared, its note drops out of the middle and the two others follow each
    // other directly.
    proposal.marksCleared = false;
    proposal.foundAgain = 2;
    EXPECT_EQ(proposalNotes(proposal),
              (QStringList{"4 more children left out: a node of this analysis holds at most 12. The node is marked so.",
                           "2 children already as found."}));
}

// Several fields of the state can be set at once, so the body depends on which is looked at first.
// The cases pin the overlaps: a busy notice wins over running and a failure, a stopped outcome
// wins over running, and a failure wins over a proposal.
TEST(ExtendFromCodeTexts, TheBodyShowsTheFirstMatchingCase) {
    const auto registry = std::make_shared<ModelActivityRegistry>();
    const auto clock = std::make_shared<test::ManualClock>();
    // std::any gives its value back only as the exact type that was stored, so the proposal is
    // wrapped in ManualExpansionResult before it goes in. The leading false says that the run was
    // not stopped; the stopped case below passes true and no result.
    const auto proposalOutcome = ExtendFromCodeOutcome{false, std::any(ManualExpansionResult(ManualExpansionProposal{}))};
    struct Case {
        const char* name;
        std::function<void(ExtendFromCodeState&)> arrange;
        ExtendFromCodeBody expected;
    };
    const QList<Case> cases{
        {"nothing yet", [](ExtendFromCodeState&) {}, ExtendFromCodeBody::preparing},
        {"busy beats all",
         [&](ExtendFromCodeState& s) {
             // All three are set together, so this case fails if running or the failure is looked
             // at before the notice.
             s.busyNotice = ModelBusyNotice{QStringLiteral("busy"), {}};
             s.running = true;
             s.failure = QStringLiteral("x");
         },
         ExtendFromCodeBody::busy},
        {"working", [](ExtendFromCodeState& s) { s.running = true; }, ExtendFromCodeBody::working},
        {"stopped while the work winds down",
         [](ExtendFromCodeState& s) {
             // The work still counts as running after a stop until its request has ended. If
             // running were looked at first, the dialog would go on showing the working body after
             // the user pressed Stop.
             s.running = true;
             s.outcome = ExtendFromCodeOutcome{true, {}};
         },
         ExtendFromCodeBody::stopped},
        {"a refusal before any result",
         [](ExtendFromCodeState& s) { s.failure = QStringLiteral("No folder.") ; }, ExtendFromCodeBody::refusal},
        {"a refusal beats a result",
         [&](ExtendFromCodeState& s) {
             // The earlier proposal stays in the state beside the refusal, so the refusal has to
             // be looked at first or its message would never be seen.
             s.failure = QStringLiteral("There is nothing new to add here.");
             s.outcome = proposalOutcome;
         },
         ExtendFromCodeBody::refusal},
        {"failed",
         [](ExtendFromCodeState& s) {
             s.outcome = ExtendFromCodeOutcome{false, std::any(ManualExpansionResult(ManualExpansionFailed{}))};
         },
         ExtendFromCodeBody::failed},
        {"empty",
         [](ExtendFromCodeState& s) {
             s.outcome = ExtendFromCodeOutcome{false, std::any(ManualExpansionResult(ManualExpansionEmpty{}))};
         },
         ExtendFromCodeBody::empty},
        {"proposal", [&](ExtendFromCodeState& s) { s.outcome = proposalOutcome; }, ExtendFromCodeBody::proposal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new state, since arrange sets only the fields it needs and
        // leftovers from the case before could decide the body.
        ExtendFromCodeState state(registry, clock, QStringLiteral("map"), QStringLiteral("node"), std::nullopt);
        c.arrange(state);
        EXPECT_EQ(extendFromCodeBodyOf(state), c.expected);
    }
}

// Opens the dialog in a real window over the scope of the analysed shop, with the consent question
// and the folder picker replaced by answers from the test. A test first calls analyse(), then sets
// up its played model, then calls openOn(); the helpers below read the dialog through the object
// names of its widgets.
class ExtendFromCodeDialogTest : public test::AnalysedShopFixture {
protected:
    void SetUp() override {
        AnalysedShopFixture::SetUp();
        AnalysisPanelSeams seams;
        // Agrees at once and counts the question, so no window waits for a click and a test can
        // check how often the user was asked.
        seams.confirmRemoteAiUse = [this](QPointer<QWidget>, ProviderScope&) -> QCoro::Task<bool> {
            ++remoteQuestions_;
            co_return true;
        };
        // pickedFolder_ is read when the dialog asks, not now, so a test can change the answer
        // between two clicks. While it is empty the picker answers like a cancelled choice.
        seams.pickFolder = [this](QWidget*) -> QCoro::Task<std::optional<QString>> { co_return pickedFolder_; };
        installAnalysisPanels(scope_, std::move(seams));
        window_.resize(1000, 700);
        window_.show();
    }
    void TearDown() override {
        // The dialog goes before the base fixture takes down what it works on. If the test has
        // already closed it, the QPointer is null and the delete does nothing.
        delete dialog_.data();
        AnalysedShopFixture::TearDown();
    }

    // The played model finds the cart again and a basket beside it under Shopping.
    std::unique_ptr<test::PlaybookModel> basketModel(const std::string& basketTitle = "Basket") {
        // Both children point to shop/cart.py, so the shop project needs no further file for the
        // basket. The caller keeps the returned model for the whole test, since it goes on
        // holding, releasing and counting answers on this same object after useModel().
        auto model = std::make_unique<test::PlaybookModel>(
            project_.path(), std::map<std::string, std::vector<test::PlayedChild>>{
                                 {"layer.shopping",
                                  {{"module.cart", "Cart", {"shop/cart.py"}}, {"module.basket", basketTitle, {"shop/cart.py"}}}}});
        useModel(*model);
        return model;
    }

    // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well. The dialog is found as a child of window_, which means that an
    // earlier one must be gone before this is called again.
    void openOn(const QString& key) {
        const std::optional<MapNode> node = nodeById(idOf(key));
        ASSERT_TRUE(node);
        runTask(openExtendFromCodeDialog(&window_, scope_, map(), sheetId_, *node));
        dialog_ = window_.findChild<ExtendFromCodeDialog*>();
        ASSERT_TRUE(dialog_);
    }

    bool shows(ExtendFromCodeBody body) const { return dialog_ && dialog_->shownBody() == body; }
    QString text(const char* key) const {
        const QLabel* label = dialog_ ? dialog_->findChild<QLabel*>(QLatin1String(key)) : nullptr;
        // A missing dialog or label yields a readable placeholder instead of a crash. It equals no
        // expected text, so a waitUntil on it simply keeps waiting, and the failure message then
        // names the missing label.
        return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(key));
    }
    QPushButton* button(const char* key) const {
        return dialog_ ? dialog_->findChild<QPushButton*>(QLatin1String(key)) : nullptr;
    }
    void click(const char* key) {
        QPushButton* found = button(key);
        // QPushButton::click() does nothing on a disabled button, and works on a hidden one.
        // Checking both first makes the test fail here, with the button's name, instead of at some
        // later wait.
        ASSERT_TRUE(found && found->isVisible() && found->isEnabled()) << key;
        found->click();
    }
    bool modelFree() { return registry()->current().kind == AiActivityKind::none; }
    // Counts requests, not runs: a complete run for a node makes two, one answered with a read of
    // the code and one with the children.
    int askedAbout(const test::PlaybookModel& model, const std::string& key) const {
        const std::vector<std::string> asked = model.asked();
        return int(std::count(asked.begin(), asked.end(), key));
    }

    QWidget window_;
    // Turns null by itself once the dialog is deleted, which is how the tests see that it has
    // closed.
    QPointer<ExtendFromCodeDialog> dialog_;
    int remoteQuestions_ = 0;
    std::optional<QString> pickedFolder_;
};

TEST_F(ExtendFromCodeDialogTest, AProposalIsReviewedThenAcceptedAsOneUndoableEditUnderReview) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    // The title looks like markup on purpose: a label that interpreted it would show bold text and
    // a bare ampersand instead of what the model wrote.
    const auto model = basketModel("<b>Basket &amp; bag");
    // The first answer, the read, comes through; the one that adds the children waits.
    model->hold("layer.shopping", 1);
    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    EXPECT_EQ(remoteQuestions_, 1);
    EXPECT_EQ(text("extend-code-node"), QStringLiteral("Shopping"));
    EXPECT_LE(dialog_->width(), 600);
    // The window is 700 high, so the dialog may take at most 595.
    EXPECT_LE(dialog_->height(), int(700 * 0.85));

    // The second answer is held, so the dialog stays at one tool call and the checks below cannot
    // be overtaken by the proposal.
    ASSERT_TRUE(waitUntil([&] { return text("extend-code-tools").startsWith(QStringLiteral("1 tool call · ")); }))
        << text("extend-code-tools").toStdString();
    EXPECT_EQ(text("ai-waiting-label"),
              QStringLiteral("Reading the code of ") + QFileInfo(project_.path()).fileName() + QStringLiteral("…"));
    EXPECT_EQ(registry()->current().kind, AiActivityKind::analysis);
    EXPECT_FALSE(button("extend-code-accept")->isEnabled());
    EXPECT_EQ(button("extend-code-cancel")->text(), QStringLiteral("Cancel"));

    model->release();
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::proposal); }));
    // The claim on the model ends with the run, not with the dialog, so reading through a proposal
    // does not keep the chat waiting.
    EXPECT_TRUE(modelFree());
    EXPECT_TRUE(dialog_->findChild<QWidget*>(QStringLiteral("extend-code-add-module.basket")));
    EXPECT_FALSE(dialog_->findChild<QWidget*>(QStringLiteral("extend-code-add-module.cart"))) << "found again, not added";
    const QStringList shown = [&] {
        QStringList texts;
        for (const QLabel* label : dialog_->findChild<QWidget*>(QStringLiteral("extend-code-review"))->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }();
    EXPECT_TRUE(shown.contains(QStringLiteral("1 child to add"))) << shown.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("<b>Basket &amp; bag")));
    // text() returns the same string however the label draws it, so the title check above cannot
    // tell plain from rich text. The format has to be checked as well, on each label of the
    // dialog.
    for (const QLabel* label : dialog_->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("1 child already as found.")));
    EXPECT_EQ(button("extend-code-cancel")->text(), QStringLiteral("Discard"));
    EXPECT_TRUE(history()->undoStack().isEmpty()) << "nothing is written before Accept";

    click("extend-code-accept");
    ASSERT_TRUE(waitUntil([&] { return dialog_.isNull(); })) << "an accepted proposal closes the dialog";
    // The database work may still be queued when the dialog has gone, so the queue is settled
    // before the new node is looked up.
    runTask(history()->dbWorkQueue()->settled());
    ASSERT_EQ(history()->undoStack().size(), 1);
    // The change offered for review is the very entry on top of the undo stack, so both speak of
    // one edit. The size check before it also keeps last() from being called on an empty stack.
    EXPECT_EQ(scope_.read(pendingAiChange(mapId_))->state(), history()->undoStack().last());
    const QString basket = idOf(QStringLiteral("module.basket"));
    ASSERT_FALSE(basket.isEmpty());
    EXPECT_TRUE(scope_.read(aiTouchedNodeIds(sheetId_))->state().contains(basket));
}

TEST_F(ExtendFromCodeDialogTest, AnAnswerWithNothingNewCannotBeAccepted) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    // The cart is already in the map, so the answer adds nothing. It is still shown as a proposal,
    // but with a line that says so and with Accept disabled.
    test::PlaybookModel model(project_.path(), {{"layer.shopping", {{"module.cart", "Cart", {"shop/cart.py"}}}}});
    useModel(model);
    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::proposal); }));
    EXPECT_EQ(text("extend-code-nothing-new"), QStringLiteral("The code holds nothing new beneath this node."));
    EXPECT_FALSE(button("extend-code-accept")->isEnabled());
    EXPECT_EQ(button("extend-code-cancel")->text(), QStringLiteral("Discard"));
    click("extend-code-cancel");
    EXPECT_TRUE(waitUntil([&] { return dialog_.isNull(); }));
    EXPECT_TRUE(history()->undoStack().isEmpty());
}

TEST_F(ExtendFromCodeDialogTest, AStreamingChatHoldsTheDialogUntilItEnds) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    const auto model = basketModel();
    // The optional lets the test end the claim at a chosen moment: reset() destroys it, and that
    // frees the model. It is taken before the dialog opens, so the dialog finds the model held
    // from the start.
    std::optional<ModelClaim> chat;
    ModelClaimResult claimed = registry()->tryBegin(AiActivityKind::chat, mapId_, QString());
    chat.emplace(std::move(std::get<ModelClaimGranted>(claimed).claim));

    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::busy); }));
    EXPECT_EQ(text("ai-busy-message"),
              QStringLiteral("A chat reply is using the model. Wait for it to finish to extend from code."));
    // While the chat holds the model, not even the first request goes out.
    EXPECT_EQ(askedAbout(*model, "layer.shopping"), 0);

    chat.reset();
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::proposal); })) << "it starts by itself";
    EXPECT_GE(askedAbout(*model, "layer.shopping"), 1);
}

TEST_F(ExtendFromCodeDialogTest, StopShowsStoppedAtOnceAndTryAgainAsksAgain) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    const auto model = basketModel();
    // Without a count, even the first answer is held back, so the run stays at one request and in
    // the working body until Stop is pressed.
    model->hold("layer.shopping");
    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    ASSERT_TRUE(waitUntil([&] { return askedAbout(*model, "layer.shopping") == 1; }));
    ASSERT_TRUE(shows(ExtendFromCodeBody::working));

    click("ai-stop-button");
    // Checked without waiting: the body has to change within the click itself.
    EXPECT_TRUE(shows(ExtendFromCodeBody::stopped)) << "at once, while the request winds down";
    EXPECT_EQ(text("ai-failure-message"), QStringLiteral("Stopped."));
    // The stopped run has to let go of the model before a retry can claim it. The body is then
    // checked again, since it must not change when running turns false.
    ASSERT_TRUE(waitUntil([&] { return modelFree() && !dialog_->state().running; }));
    EXPECT_TRUE(shows(ExtendFromCodeBody::stopped));

    model->release();
    click("ai-error-retry-button");
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::proposal); }));
    // One request from the stopped run and two from the full one make three.
    EXPECT_EQ(askedAbout(*model, "layer.shopping"), 3) << "asked again: a read, then the children";
}

TEST_F(ExtendFromCodeDialogTest, ClosingWhileReadingFreesTheModelAndLeavesTheMap) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    const auto model = basketModel();
    model->hold("layer.shopping");
    const qsizetype nodesBefore = map().nodes.size();
    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    ASSERT_TRUE(waitUntil([&] { return askedAbout(*model, "layer.shopping") == 1; }));

    dialog_->reject();
    ASSERT_TRUE(waitUntil([&] { return dialog_.isNull() && modelFree(); }));
    model->release();
    // The request ends cancelled: nothing follows it.
    QTest::qWait(200);
    EXPECT_EQ(askedAbout(*model, "layer.shopping"), 1);
    EXPECT_EQ(map().nodes.size(), nodesBefore);
    EXPECT_TRUE(history()->undoStack().isEmpty());

    // The window goes with the dialog in it, mid-read: the dialog is destroyed without closing first.
    model->hold("layer.shopping");
    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    ASSERT_TRUE(waitUntil([&] { return askedAbout(*model, "layer.shopping") == 2; }));
    // Unlike reject() above, this skips closing, so the destruction alone has to cancel the run
    // and free the model. The count went from 1 to 2 with the second opening and has to stay
    // there.
    delete dialog_.data();
    EXPECT_TRUE(waitUntil([&] { return modelFree(); }));
    model->release();
    QTest::qWait(200);
    EXPECT_EQ(askedAbout(*model, "layer.shopping"), 2);
    EXPECT_EQ(map().nodes.size(), nodesBefore);
}

TEST_F(ExtendFromCodeDialogTest, AMovedProjectFolderOffersToChooseTheNewLocation) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    const auto model = basketModel();
    const QString movedFrom = project_.path() + QStringLiteral("-old");
    // The old path goes into both the stored run and the folder already known for the map;
    // changing only one would leave the real folder in the other.
    run(QStringLiteral("UPDATE analysis_runs SET root_path = ?"), {movedFrom});
    scope_.read(projectFolderOfMap(mapId_))->set(movedFrom);

    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::refusal); }));
    EXPECT_EQ(text("extend-code-error"), kFolderMovedCannotAnalyseAgain);
    ASSERT_TRUE(button("extend-code-retry"));

    // A cancelled choice changes nothing.
    click("extend-code-relocate");
    QTest::qWait(100);
    EXPECT_TRUE(shows(ExtendFromCodeBody::refusal));
    EXPECT_EQ(text("extend-code-error"), kFolderMovedCannotAnalyseAgain);

    pickedFolder_ = project_.path();
    // Holding the answer keeps the dialog in its reading state long enough to check which folder
    // the label names.
    model->hold("layer.shopping");
    click("extend-code-relocate");
    ASSERT_TRUE(waitUntil([&] { return askedAbout(*model, "layer.shopping") == 1; })) << "it starts again by itself";
    EXPECT_EQ(text("ai-waiting-label"),
              QStringLiteral("Reading the code of ") + QFileInfo(project_.path()).fileName() + QStringLiteral("…"))
        << "the folder it reads now";
    model->release();
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::proposal); }));
    EXPECT_TRUE(dialog_->findChild<QWidget*>(QStringLiteral("extend-code-add-module.basket")));
}

TEST_F(ExtendFromCodeDialogTest, ClosingWhileTheAcceptedChangeIsWrittenStillOffersItForReview) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    const auto model = basketModel();
    ASSERT_NO_FATAL_FAILURE(openOn(QStringLiteral("layer.shopping")));
    ASSERT_TRUE(waitUntil([&] { return shows(ExtendFromCodeBody::proposal); }));

    // The user closes the dialog the moment the change lands on the undo stack, before the write ends.
    bool applyingWhenClosed = false;
    // The listener runs inside the change to the history, which is the only moment when the entry
    // exists and the dialog is still applying it. Once reject() has hidden the dialog, later calls
    // return at the first line, so the recorded value is not overwritten.
    const UndoHistory::ListenerId listener = history()->addListener([&] {
        if (!dialog_ || !dialog_->isVisible()) return;
        applyingWhenClosed = dialog_->applying() && !button("extend-code-accept")->isEnabled();
        dialog_->reject();
    });
    click("extend-code-accept");
    ASSERT_TRUE(waitUntil([&] { return history()->undoStack().size() == 1 && scope_.read(pendingAiChange(mapId_))->state(); }));
    // The listener refers to a local variable of this test, so it is removed before that variable
    // goes out of scope.
    history()->removeListener(listener);
    EXPECT_TRUE(applyingWhenClosed);
    EXPECT_TRUE(waitUntil([&] { return dialog_.isNull(); }));
    runTask(history()->dbWorkQueue()->settled());
    const QString basket = idOf(QStringLiteral("module.basket"));
    ASSERT_FALSE(basket.isEmpty());
    // The node is written and marked for review although the dialog that started the edit was
    // closed in between, so neither step may depend on the dialog still being there.
    EXPECT_TRUE(scope_.read(aiTouchedNodeIds(sheetId_))->state().contains(basket));
}

}  // namespace
}  // namespace tarnwell
