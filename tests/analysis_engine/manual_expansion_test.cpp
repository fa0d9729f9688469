// Extend from code on a real encrypted database over an analysed copy of the shop project, with a
// played model: the refusals of a start, the proposal for review, the one undoable edit it becomes,
// and what a later revert of the analysis leaves of it.

#include "app/analysis/engine/analysis_progress.h"
#include "app/analysis/engine/expansion_request.h"
#include "app/analysis/engine/manual_expansion.h"
#include "app/analysis/engine/revert_command.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/engine/run_store.h"
#include "app/core/http/http_client.h"
#include "app/db/database_providers.h"
#include "app/db/map_rows.h"
#include "app/editor/undo_history.h"
#include "app/llm/failure_texts.h"
#include "app/model/reserved_attributes.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Gives the value of the first attribute with that key, or nullopt when there is none. A
// comparison with a missing attribute therefore fails as an ordinary expectation, while a caller
// that dereferences the result must know the attribute is there.
std::optional<QString> attributeOf(const MapNode& node, const QString& key) {
    for (const NodeAttribute& attribute : node.attributes)
        if (attribute.key == key) return attribute.value;
    return std::nullopt;
}

// Makes proposals as the model would hand them in, keyed from module.part1 up to the count and all
// citing the same existing file. modules(15) ends with module.part15. None of the keys is
// module.cart, so none is taken for a child the analysis already made.
QList<NodeProposal> modules(int count) {
    QList<NodeProposal> proposals;
    for (int i = 1; i <= count; ++i)
        proposals << NodeProposal{QStringLiteral("module.part%1").arg(i), QStringLiteral("module"),
                                  QStringLiteral("Part %1").arg(i), QStringLiteral("What it does."),
                                  {QStringLiteral("shop/cart.py")}};
    return proposals;
}

// Adds to the analysed shop the steps these tests share: start on a node, propose, apply, then
// wait for the database before reading back. The helpers use the fixture's current map and sheet
// members, so a test that changes those members redirects them.
class ManualExpansionTest : public test::AnalysedShopFixture {
protected:
    // Reads mapId_ and sheetId_ at the moment of the call, which lets the refusal table point it
    // at another sheet. The token is a fresh one, so cancellation plays no part here.
    ManualExpansionStart startOn(const QString& nodeId) {
        return runTask(ManualExpansion::start(scope_, CancelToken(), mapId_, nodeId, sheetId_));
    }
    // For tests that need a start to succeed. ADD_FAILURE does not end the test, so a refusal is
    // recorded with its message and null is returned; callers must assert the pointer before using
    // it.
    std::shared_ptr<ManualExpansion> readyOn(const QString& key) {
        const ManualExpansionStart started = startOn(idOf(key));
        if (const auto* refused = std::get_if<ManualExpansionRefused>(&started)) {
            ADD_FAILURE() << "refused: " << refused->message.toStdString();
            return nullptr;
        }
        return std::get<ManualExpansionReady>(started).expansion;
    }
    // Looks the node up as the expansion itself would, for tests that build a request by hand.
    // With an unexpected result the EXPECT records the failure first and std::get then throws, so
    // no half-valid node is returned.
    ManualExpansionNode locate(const QString& key) {
        const ManualNodeLookup found = runTask(ManualExpansion::locateNode(
            db(), lensInfoOf(AnalysisLens::architecture), mapId_, idOf(key), sheetId_));
        EXPECT_TRUE(std::holds_alternative<ManualExpansionNode>(found));
        return std::get<ManualExpansionNode>(found);
    }

    // Accepts a proposal and returns once the history's queued database work is done. Without that
    // wait, a test reading nodes or run events straight afterwards could still see the state
    // before the edit.
    ManualApplyResult apply(ManualExpansion& expansion, const ManualExpansionProposal& proposal) {
        const ManualApplyResult result =
            runTask(expansion.apply(proposal, std::make_shared<NodeSizeMeasurer>(), history()));
        settle();
        return result;
    }
    // Undo and redo are plain calls that return nothing to wait on, so tests call this after them
    // before looking at the database.
    void settle() { runTask(history()->dbWorkQueue()->settled()); }

    // Replays the run's events from the beginning into a journal. It is read afresh on each call,
    // so it reflects what has been written by then; call it after settling.
    RunJournal journal() { return readRunJournal(runTask(AnalysisRunStore(db()).eventsOf(runId_, 0))); }
};

// The cases run one after another on the same database and project folder, each undoing its own
// change. The two starts after the table check the model status and cancellation, which need the
// settings or the token changed instead of the map.
TEST_F(ManualExpansionTest, AStartIsRefusedWithASentenceThatSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    // A node the user added beside the analysis.
    MapNode plain;
    // This node gets no attributes at all, so it has no analysis key although it hangs under the
    // analysed root on the same sheet. That is what separates its refusal from the one for a node
    // that is gone.
    plain.id = QStringLiteral("plain");
    plain.mapId = mapId_;
    plain.sheetId = sheetId_;
    plain.parentId = idOf(QStringLiteral("root"));
    plain.text = QStringLiteral("My notes");
    runTask(db()->insertNode(nodesCompanionFromNode(plain)));
    // A map of its own that no analysis wrote.
    addMap(QStringLiteral("bare"));
    addSheet(QStringLiteral("bare-sheet"), QStringLiteral("bare"));

    const QString noAnalysis = QStringLiteral("This sheet has no analysis on this computer to extend it from.");
    // One refusal. nodeId is a function, not a value, because it is called after arrange and so
    // looks its node up in the arranged state. restore must undo arrange fully, or the next case
    // could be refused for the wrong reason.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<QString()> nodeId;
        QString expected;
        std::function<void()> restore;
    };
    const auto nothing = [] {};
    // The inner lambda keeps the bare character pointer and converts it later. That works because
    // the keys passed here are string literals, which live as long as the program.
    const auto keyed = [this](const char* key) { return [this, key] { return idOf(QString::fromLatin1(key)); }; };
    const QString projectPath = project_.path();
    const QList<Case> cases{
        {"a sheet without a run",
         [this] {
             mapId_ = QStringLiteral("bare");
             sheetId_ = QStringLiteral("bare-sheet");
         },
         [] { return QStringLiteral("anything"); }, noAnalysis,
         [this, analysedMap = mapId_, analysedSheet = sheetId_] {
             // The two captured copies were taken while the table was being built, before arrange
             // overwrote the members, so they still name the analysed map and sheet.
             mapId_ = analysedMap;
             sheetId_ = analysedSheet;
         }},
        {"a run of an unknown lens",
         [this] { run(QStringLiteral("UPDATE analysis_runs SET perspective = 'astrology'")); }, keyed("layer.web"), noAnalysis,
         [this] { run(QStringLiteral("UPDATE analysis_runs SET perspective = 'architecture'")); }},
        {"a node deleted meanwhile", nothing, [] { return QStringLiteral("gone"); },
         QStringLiteral("This node is no longer on the map, so there is nothing to extend."), nothing},
        {"a node without a key", nothing, [] { return QStringLiteral("plain"); },
         QStringLiteral("This node is not part of the analysis, so it cannot be extended from code."), nothing},
        {"a node at the lens's last level", nothing, keyed("unit.cart.total"),
         QStringLiteral("A unit is the last level of this lens: there is nothing beneath it to find."), nothing},
        {"a project folder that moved",
         [this] { run(QStringLiteral("UPDATE analysis_runs SET root_path = ?"), {project_.path() + QStringLiteral("-moved")}); },
         keyed("layer.web"),
         QStringLiteral("The project folder is not where it was, so it cannot be analysed again. The map stays as it is."),
         [this, projectPath] { run(QStringLiteral("UPDATE analysis_runs SET root_path = ?"), {projectPath}); }},
        {"a project folder that holds no source text",
         [this] {
             // Empties the folder but leaves it standing. Removing the folder itself would lead to
             // the refusal for a project that moved, not the one for a project without source
             // text.
             for (const QString& file : QDir(project_.path()).entryList(QDir::Files)) QFile::remove(project_.filePath(file));
             QDir(project_.filePath(QStringLiteral("shop"))).removeRecursively();
         },
         keyed("layer.web"), QStringLiteral("There is no source text to read in this folder."),
         [this] { test::copyShopProject(project_); }},
    };
    // The order within a case matters: arrange, look up the node, start, compare, restore. A
    // failed ASSERT leaves the test before restore runs, which misleads no later case because none
    // follows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const ManualExpansionStart started = startOn(c.nodeId());
        ASSERT_TRUE(std::holds_alternative<ManualExpansionRefused>(started));
        EXPECT_EQ(std::get<ManualExpansionRefused>(started).message, c.expected);
        c.restore();
    }

    // A hosted provider has no analysis model: the model status says what to do.
    settings_.providerId = QStringLiteral("anthropic");
    // These settings stay in place for the rest of the test, so the cancelled start below also
    // runs with the hosted provider and must still answer with the try-again text.
    settings_.model = QStringLiteral("claude");
    const ManualExpansionStart hosted = startOn(idOf(QStringLiteral("layer.web")));
    ASSERT_TRUE(std::holds_alternative<ManualExpansionRefused>(hosted));
    // Compares the opening sentence alone; whatever advice the model status adds after it is left
    // open by this test.
    EXPECT_TRUE(std::get<ManualExpansionRefused>(hosted).message.startsWith(
        QStringLiteral("Codebase analysis runs on a model you host yourself, not on a hosted service.")))
        << std::get<ManualExpansionRefused>(hosted).message.toStdString();

    // A start cancelled on the way gives the try-again text and no session.
    CancelToken cancel;
    // Cancelled before the start is even called, so the outcome does not depend on timing.
    cancel.cancel(QStringLiteral("user"));
    const ManualExpansionStart cancelled =
        runTask(ManualExpansion::start(scope_, cancel, mapId_, idOf(QStringLiteral("layer.web")), sheetId_));
    ASSERT_TRUE(std::holds_alternative<ManualExpansionRefused>(cancelled));
    EXPECT_EQ(std::get<ManualExpansionRefused>(cancelled).message,
              QStringLiteral("Extending from code could not be started. Try again."));
}

// Follows one extension through its whole life: the proposal, the accepted edit with its marks and
// journal entry, undo and redo, and last a revert of the analysis. Later steps build on earlier
// ones; the redo, for instance, must put the basket back before the revert can be seen to keep it.
TEST_F(ManualExpansionTest, AnAcceptedProposalIsOneUndoableEditThatARevertOfTheAnalysisKeeps) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    // Asked again, the model finds the cart once more and a basket beside it.
    test::PlaybookModel model(project_.path(), {{"layer.shopping",
                                                 {{"module.cart", "Cart", {"shop/cart.py"}},
                                                  {"module.basket", "Basket", {"shop/cart.py"}}}}});
    useModel(model);
    // The link starts without a session: prepare has to succeed, shown by nullopt, before the
    // session it points to may be dereferenced. The expansion reference taken below belongs to the
    // link, so the link must outlive its use.
    ManualExpansionLink link = linkManualExpansion(scope_, mapId_, idOf(QStringLiteral("layer.shopping")), sheetId_);
    ASSERT_EQ(runTask(link.seam.prepare(CancelToken())), std::nullopt);
    ASSERT_TRUE(*link.session);
    ManualExpansion& expansion = **link.session;
    int toolCalls = 0;
    // The seam's answer is a std::any, so its type has to be checked before use. The callback
    // counts tool calls through a reference to a local, which is fine because runTask returns only
    // when the expansion has ended.
    const std::any answer = runTask(link.seam.expand(CancelToken(), [&toolCalls](const AgentEvent& event) {
        if (event.kind == AgentEventKind::toolCalled) ++toolCalls;
    }));
    EXPECT_EQ(toolCalls, 2) << "one read and one add";
    // The prompt has to name the child that is already there. The model's answer then offers the
    // same key again, which the proposal can recognise instead of treating the cart as new.
    EXPECT_NE(model.promptOf("layer.shopping").find("Already beneath it from an earlier analysis: module.cart"),
              std::string::npos)
        << model.promptOf("layer.shopping");

    // The pointer form of any_cast gives null for a wrong type where the reference form would
    // throw, and get_if does the same for the variant. Either mismatch ends up at the assertion
    // below as a plain failure.
    const auto* proposal = std::any_cast<ManualExpansionResult>(&answer)
                               ? std::get_if<ManualExpansionProposal>(std::any_cast<ManualExpansionResult>(&answer))
                               : nullptr;
    ASSERT_TRUE(proposal);
    // The project lies in a temporary folder with a changing name, and the root's title is made
    // from that name, so the expected title is built from the path.
    const QString project = QFileInfo(project_.path()).fileName();
    EXPECT_EQ(proposal->request.key, QStringLiteral("layer.shopping"));
    EXPECT_EQ(proposal->request.kind, QStringLiteral("layer"));
    EXPECT_EQ(proposal->request.level, 1);
    EXPECT_EQ(proposal->request.title, QStringLiteral("Shopping"));
    // A layer is at level 1, so the chain above it holds just the root.
    const QList<NodeAncestor> ancestors{
        {QStringLiteral("root"), QStringLiteral("system"), project + QStringLiteral(" — Architecture")}};
    EXPECT_EQ(proposal->request.ancestors, ancestors);
    // The other layers, oldest first and by id among nodes made at the same time.
    QList<MapNode> siblings = nodesWithKey(QStringLiteral("layer.web")) + nodesWithKey(QStringLiteral("layer.payment"));
    std::sort(siblings.begin(), siblings.end(), [](const MapNode& a, const MapNode& b) {
        return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
    EXPECT_EQ(proposal->request.siblingKeys, (QStringList{*analysisKeyOf(siblings[0]), *analysisKeyOf(siblings[1])}));
    EXPECT_EQ(proposal->request.places, QStringList{"shop/cart.py"});
    // The model offered two modules and the counts account for both: the basket is the one to add,
    // the cart is found again, and 1 + 1 = 2 leaves none left out.
    ASSERT_EQ(proposal->toAdd.size(), 1);
    EXPECT_EQ(proposal->toAdd.first().key, QStringLiteral("module.basket"));
    EXPECT_TRUE(proposal->toUpdate.isEmpty());
    EXPECT_EQ(proposal->foundAgain, 1);
    EXPECT_EQ(proposal->leftOut, 0);
    EXPECT_TRUE(proposal->hasChanges());

    // Read before applying, to show below that the new node takes over the run time already
    // stamped on the root and not the time of the extension.
    const QString rootRunAt = *attributeOf(*nodeById(idOf(QStringLiteral("root"))), QStringLiteral("twl.analysisRunAt"));
    const ManualApplyResult applied = apply(expansion, *proposal);
    ASSERT_TRUE(std::holds_alternative<ManualApplyDone>(applied));
    // Four changes make one entry on the stack, so a single undo takes the whole extension back.
    ASSERT_EQ(history()->undoStack().size(), 1);
    // The applied edits are counted: the new node, its detail, its evidence line and its role's style.
    EXPECT_EQ(history()->undoStack().first()->label(), QStringLiteral("Extend \"Shopping\" from code (4 changes)"));

    const QList<MapNode> baskets = nodesWithKey(QStringLiteral("module.basket"));
    ASSERT_EQ(baskets.size(), 1);
    const MapNode basket = baskets.first();
    EXPECT_EQ(basket.parentId, idOf(QStringLiteral("layer.shopping")));
    EXPECT_EQ(attributeOf(basket, QStringLiteral("twl.analysisManual")), QStringLiteral("1"));
    // The added node carries the id and time of the existing run, so it belongs to that analysis,
    // and the manual mark is what sets it apart from the nodes the run made itself.
    EXPECT_EQ(attributeOf(basket, QStringLiteral("twl.analysisRunId")), runId_);
    EXPECT_EQ(attributeOf(basket, QStringLiteral("twl.analysisRunAt")), rootRunAt);
    EXPECT_EQ(nodesWithKey(QStringLiteral("module.cart")).size(), 1) << "found again, not added twice";
    // The journal must list the node as owned by the undo stack. The counterpart is in the test of
    // a node that appeared meanwhile, where an update leaves the list without it.
    EXPECT_TRUE(journal().stackOwnedIds.contains(basket.id));
    const QList<AnalysisRunEvent> events = runTask(AnalysisRunStore(db()).eventsOf(runId_, 0));
    ASSERT_FALSE(events.isEmpty());
    const OrderedJson& entry = events.last().payload;
    // The extension is the newest event of the run. It names the parent by key and by id and lists
    // the basket alone; the cart, merely found again, is not recorded as added.
    EXPECT_EQ(events.last().kind, QStringLiteral("nodesAdded"));
    EXPECT_EQ(entry.at("parentKey"), "layer.shopping");
    EXPECT_EQ(entry.at("parentId"), idOf(QStringLiteral("layer.shopping")).toStdString());
    ASSERT_EQ(entry.at("nodes").size(), 1);
    EXPECT_EQ(entry.at("nodes").at(0).at("key"), "module.basket");

    // Settled after each step, since the checks read the database. Redo has to bring back the same
    // node id with its manual mark, because the revert below looks for the basket by that id.
    history()->undo();
    settle();
    EXPECT_FALSE(nodeById(basket.id));
    history()->redo();
    settle();
    ASSERT_TRUE(nodeById(basket.id));
    EXPECT_EQ(attributeOf(*nodeById(basket.id), QStringLiteral("twl.analysisManual")), QStringLiteral("1"));

    // Reverting the analysis takes its own nodes and keeps the extension with the ancestors that hold it.
    const std::optional<RevertPlan> plan =
        runTask(planRevert(db(), [] { return std::optional<LiveSessionState>(); }, mapId_, sheetId_));
    ASSERT_TRUE(plan);
    // Both session callbacks report that no analysis is live, and the remaining two do nothing, so
    // the revert works on the database and history alone.
    RevertServices services{db(), history(), [] { return std::optional<LiveSessionState>(); }, [](const QString&) {},
                            [] {}};
    ASSERT_TRUE(std::holds_alternative<RevertDone>(runTask(revertAnalysis(services, *plan, {}))));
    settle();
    const std::optional<MapNode> kept = nodeById(basket.id);
    ASSERT_TRUE(kept);
    // Surviving is not enough: the basket must still hang under the same parent, not be moved to
    // the root.
    EXPECT_EQ(kept->parentId, basket.parentId);
    EXPECT_TRUE(nodeById(*basket.parentId)) << "the ancestor that holds it stays";
    // idOf gives an empty string for a key that is no longer on the sheet. The web layer holds
    // nothing the user added, unlike the shopping layer, so it goes.
    EXPECT_TRUE(idOf(QStringLiteral("layer.web")).isEmpty()) << "the analysis's own nodes go";

    runTask(expansion.close());
}

// The cap here is 12: of 15 proposals the first 12 are kept in order and 15 - 12 = 3 are left out.
// The number left out is then written on the parent, so the map shows that the list is incomplete.
TEST_F(ManualExpansionTest, ChildrenBeyondTheCapAreLeftOutAndMarkTheNodeTruncated) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    // The playbook is empty because the proposals are made by hand; the model is there so that the
    // start is accepted.
    test::PlaybookModel model(project_.path(), {});
    useModel(model);
    const std::shared_ptr<ManualExpansion> expansion = readyOn(QStringLiteral("layer.shopping"));
    ASSERT_TRUE(expansion);
    const ManualExpansionNode located = locate(QStringLiteral("layer.shopping"));
    // Calls the steps of an expansion directly: locate the node, build its request, and compare
    // the given children with what is beneath it. All 12 kept children are new, so toAdd is as
    // long as children.
    const ManualExpansionProposal proposal = expansion->propose(located, expansion->buildRequest(located), modules(15));
    EXPECT_EQ(proposal.leftOut, 3);
    ASSERT_EQ(proposal.children.size(), 12);
    EXPECT_EQ(proposal.children.last().key, QStringLiteral("module.part12"));
    EXPECT_EQ(proposal.toAdd.size(), 12);

    ASSERT_TRUE(std::holds_alternative<ManualApplyDone>(apply(*expansion, proposal)));
    // Fetched again after applying, because the mark is set on the stored node. Its value is the
    // left-out count as text.
    const MapNode shopping = *nodeById(idOf(QStringLiteral("layer.shopping")));
    EXPECT_EQ(attributeOf(shopping, QStringLiteral("twl.analysisTruncated")), QStringLiteral("3"));
    EXPECT_EQ(nodesWithKey(QStringLiteral("module.part12")).size(), 1);
    EXPECT_TRUE(nodesWithKey(QStringLiteral("module.part13")).isEmpty());
    for (int i = 1; i <= 12; ++i) {
        const QList<MapNode> part = nodesWithKey(QStringLiteral("module.part%1").arg(i));
        ASSERT_EQ(part.size(), 1) << i;
        EXPECT_EQ(attributeOf(part.first(), QStringLiteral("twl.analysisManual")), QStringLiteral("1")) << i;
    }
    // Twelve nodes and the mark on their parent still make one undoable edit.
    EXPECT_EQ(history()->undoStack().size(), 1);
}

// The one module the model offers is already beneath the node with the same title and place, so
// there is nothing to add, update or clear. Accepting such a proposal must be refused and must not
// leave an empty entry on the undo stack.
TEST_F(ManualExpansionTest, FindingOnlyTheChildrenAlreadyThereProposesNothingToAccept) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    test::PlaybookModel model(project_.path(), {{"layer.shopping", {{"module.cart", "Cart", {"shop/cart.py"}}}}});
    useModel(model);
    const std::shared_ptr<ManualExpansion> expansion = readyOn(QStringLiteral("layer.shopping"));
    ASSERT_TRUE(expansion);
    const ManualExpansionResult result = runTask(expansion->expand(CancelToken()));
    const auto* proposal = std::get_if<ManualExpansionProposal>(&result);
    ASSERT_TRUE(proposal);
    EXPECT_TRUE(proposal->toAdd.isEmpty());
    EXPECT_TRUE(proposal->toUpdate.isEmpty());
    EXPECT_EQ(proposal->foundAgain, 1);
    EXPECT_FALSE(proposal->marksCleared);
    EXPECT_FALSE(proposal->hasChanges());

    // Accepted anyway, it pushes nothing.
    const ManualApplyResult applied = apply(*expansion, *proposal);
    ASSERT_TRUE(std::holds_alternative<ManualApplyRefused>(applied));
    EXPECT_EQ(std::get<ManualApplyRefused>(applied).message, QStringLiteral("There is nothing new to add here."));
    EXPECT_TRUE(history()->undoStack().isEmpty());
}

// A proposal can grow old while the user reviews it. Here it says to add a basket, but one with
// that key exists by the time it is accepted, so applying must compare with the map again and turn
// the addition into an update.
TEST_F(ManualExpansionTest, TheWriteFollowsTheMapAsItIsWhenAccepted) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    test::PlaybookModel model(project_.path(), {{"layer.shopping", {{"module.basket", "Basket", {"shop/cart.py"}}}}});
    useModel(model);
    const std::shared_ptr<ManualExpansion> expansion = readyOn(QStringLiteral("layer.shopping"));
    ASSERT_TRUE(expansion);
    const ManualExpansionResult result = runTask(expansion->expand(CancelToken()));
    const auto* proposal = std::get_if<ManualExpansionProposal>(&result);
    ASSERT_TRUE(proposal);
    ASSERT_EQ(proposal->toAdd.size(), 1);

    // Meanwhile a node with the basket's key appeared under the node, as the analysis writes one.
    MapNode basket;
    // A fixed id of its own, so the checks below can tell this node from one the extension would
    // have created.
    basket.id = QStringLiteral("basket-meanwhile");
    basket.mapId = mapId_;
    basket.sheetId = sheetId_;
    basket.parentId = idOf(QStringLiteral("layer.shopping"));
    basket.text = QStringLiteral("Old basket");
    basket.createdAt = Timestamp::fromTimePoint(std::chrono::system_clock::now());
    basket.modifiedAt = basket.createdAt;
    // The right-hand side is evaluated before the assignment, so the hash is taken from the node
    // with its text set and its attributes still empty. Change the text after this and the stored
    // hash would no longer belong to it.
    basket.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("module.basket")},
                         {QStringLiteral("twl.analysisRunId"), runId_},
                         {QStringLiteral("twl.analysisHash"), nodeContentHash(basket).format()}};
    // Written straight to the database, past the undo history, so the proposal knows nothing of it
    // and the stack does not own it.
    runTask(db()->insertNode(nodesCompanionFromNode(basket)));

    const ManualApplyResult applied = apply(*expansion, *proposal);
    ASSERT_TRUE(std::holds_alternative<ManualApplyDone>(applied));
    EXPECT_TRUE(std::get<ManualApplyDone>(applied).batch.addedNodeIds.isEmpty());
    const QList<MapNode> baskets = nodesWithKey(QStringLiteral("module.basket"));
    ASSERT_EQ(baskets.size(), 1);
    // Same id and new title: the existing node was updated in place, from Old basket to Basket,
    // and no second one was put beside it.
    EXPECT_EQ(baskets.first().id, basket.id);
    EXPECT_EQ(baskets.first().text, QStringLiteral("Basket"));
    EXPECT_FALSE(journal().stackOwnedIds.contains(basket.id)) << "an update adds nothing the stack owns";
}

// One open expansion is used three times, which also shows that an empty or stopped end does not
// use it up. The order matters: the node has to exist for the first two and is deleted for the
// last.
TEST_F(ManualExpansionTest, AnExpansionEndsEmptyStoppedOrFailedAsTheRequestDid) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    // No child played for the node: the model declares it a leaf.
    test::PlaybookModel model(project_.path(), {});
    useModel(model);
    const std::shared_ptr<ManualExpansion> expansion = readyOn(QStringLiteral("layer.web"));
    ASSERT_TRUE(expansion);

    const ManualExpansionResult leaf = runTask(expansion->expand(CancelToken()));
    ASSERT_TRUE(std::holds_alternative<ManualExpansionEmpty>(leaf));
    EXPECT_EQ(std::get<ManualExpansionEmpty>(leaf).reason, QStringLiteral("Nothing meaningful is beneath it."));

    CancelToken stop;
    // Given its own token, so that the expansion after it, with a fresh token, is not stopped as
    // well.
    stop.cancel(QStringLiteral("stopped"));
    EXPECT_TRUE(std::holds_alternative<ManualExpansionStopped>(runTask(expansion->expand(stop))));

    // The node went while the review was open.
    run(QStringLiteral("DELETE FROM nodes WHERE id = ?"), {idOf(QStringLiteral("layer.web"))});
    // The session was opened while the node existed, so this failure shows that expand looks the
    // node up again when it is called.
    const ManualExpansionResult gone = runTask(expansion->expand(CancelToken()));
    ASSERT_TRUE(std::holds_alternative<ManualExpansionFailed>(gone));
    EXPECT_EQ(std::get<ManualExpansionFailed>(gone).message,
              QStringLiteral("This node is no longer on the map, so there is nothing to extend."));
    EXPECT_EQ(std::get<ManualExpansionFailed>(gone).details, std::nullopt);
    // Just the first of the three expansions reached the model; the other two ended before a
    // request.
    EXPECT_EQ(model.asked().size(), 1) << "a stopped or refused expansion asks the model nothing";
}

// Needs no analysed map: failureResult turns a failure into text from the settings alone, so a
// Setup with nothing but the model settings will do.
TEST_F(ManualExpansionTest, EachFailureOfTheRequestHasItsOwnText) {
    ManualExpansion::Setup setup;
    setup.aiSettings = test::ollamaSettings(QStringLiteral("http://127.0.0.1:9"));
    const ManualExpansion expansion(setup);
    const QString unsettled = QStringLiteral("The model did not settle on what is beneath this node. Try again.");
    const QString stopped = QStringLiteral("The model or its server stopped answering.");
    // Wraps a value of any type as a stored exception without a throw at the call site. That
    // includes a bare QString, which is not a std::exception and must still get a readable text.
    const auto thrown = [](auto error) { return std::make_exception_ptr(error); };
    const std::exception_ptr refused = thrown(HttpFailure(HttpFailureKind::connectionError, QStringLiteral("Connection refused")));
    // The expected text comes from the same function with the same address and provider, so the
    // table follows its wording. The check for an empty text keeps that row from passing on two
    // empty strings.
    const FailureTexts described = describeAiError(refused, setup.aiSettings.baseUrl, setup.aiSettings.providerId);
    ASSERT_FALSE(described.text.isEmpty());
    struct Case {
        ExpansionFailure failure;
        std::exception_ptr error;
        QString message;
        std::optional<QString> details;
    };
    // The failure kind alone does not settle the text. For unavailable the reason inside the error
    // chooses between window and folder, with a general sentence when there is no error; for error
    // a described HTTP failure gets its own text, while a null or unknown one falls back to the
    // stopped sentence.
    const QList<Case> cases{
        {ExpansionFailure::unsupportedModel, nullptr,
         QStringLiteral("Qwen 3.8 (27B) did not use the tools this needs. Check that your runtime supports tool calling."),
         std::nullopt},
        {ExpansionFailure::unavailable,
         thrown(ToolSetsUnavailable({{QStringLiteral("code"), QStringLiteral("window")}})),
         QStringLiteral("The context window this model gets on this computer is too small to analyse a codebase."),
         std::nullopt},
        {ExpansionFailure::unavailable, thrown(ToolSetsUnavailable({{QStringLiteral("code"), QStringLiteral("folder")}})),
         QStringLiteral("The project folder cannot be read. Check that it still exists."), std::nullopt},
        {ExpansionFailure::unavailable, nullptr, QStringLiteral("Codebase analysis is not available."), std::nullopt},
        {ExpansionFailure::timeout, nullptr, QStringLiteral("The model took too long to answer. Try again."), std::nullopt},
        {ExpansionFailure::error, nullptr, stopped, std::nullopt},
        {ExpansionFailure::error, thrown(QStringLiteral("socket closed")), stopped, std::nullopt},
        {ExpansionFailure::error, refused, described.text,
         described.details.isEmpty() ? std::nullopt : std::optional(described.details)},
        {ExpansionFailure::undecided, nullptr, unsettled, std::nullopt},
        {ExpansionFailure::rejected, nullptr, unsettled, std::nullopt},
        {ExpansionFailure::budget, nullptr, unsettled, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name(c.failure).toStdString());
        const ManualExpansionFailed failed = expansion.failureResult(ExpansionFailed{c.failure, c.error, RequestStats()});
        EXPECT_EQ(failed.message, c.message);
        EXPECT_EQ(failed.details, c.details);
    }
}

TEST_F(ManualExpansionTest, ClosingTwiceClosesTheAgentSessionOnce) {
    ASSERT_NO_FATAL_FAILURE(analyse());
    test::PlaybookModel model(project_.path(), {});
    useModel(model);
    // The provider holds the factory behind a shared pointer, so replacing what it points to
    // affects later starts in this scope. The wrapper copies the original first, since calling
    // through the pointer would call itself, and it must be in place before the expansion is
    // started.
    const std::shared_ptr<CodeAgentSessionFactory> factory = scope_.read(codeAgentSessionFactory);
    int closes = 0;
    *factory = [open = *factory, &closes](std::shared_ptr<CodebaseAnalysisConfig> config, AiSettings settings,
                                         AnalysisPromptSource prompts) {
        OpenedCodeAgentSession opened = open(std::move(config), std::move(settings), std::move(prompts));
        // The original close is copied into the new one before being replaced. This lambda is a
        // coroutine whose captures live in the function object and not in the coroutine's frame,
        // so that object has to stay alive until closing has finished.
        opened.close = [close = opened.close, &closes]() -> QCoro::Task<> {
            ++closes;
            co_await close();
        };
        return opened;
    };
    const std::shared_ptr<ManualExpansion> expansion = readyOn(QStringLiteral("layer.web"));
    ASSERT_TRUE(expansion);
    runTask(expansion->close());
    runTask(expansion->close());
    // The count is taken at the agent session, beneath the expansion, so it shows that the second
    // close never reached it. The tool event stream must be closed too, or a listener would wait
    // for events that no longer come.
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(expansion->isClosed());
    EXPECT_TRUE(expansion->toolEvents().isClosed());
}

// A plain test without a fixture, because the offer is worked out from its four arguments: an
// opener, the node, the project folder and what the model is doing.
TEST(ExtendFromCodeOfferTest, TheNodeMenuOffersTheEntryOnlyForAnAnalysedNodeOfAKnownProject) {
    MapNode analysed;
    analysed.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("layer.web")}};
    const MapNode plain;
    const std::optional<QString> folder = QStringLiteral("/home/me/shop");
    const ModelActivity idle;
    ModelActivity chatting;
    // The chat belongs to another map, yet the entry must still be busy: what counts is that the
    // model is in use, not where.
    chatting.kind = AiActivityKind::chat;
    chatting.mapId = QStringLiteral("other");
    chatting.subject = QStringLiteral("Notes");
    // Built with the same activity and wording the offer is expected to use, so the case checks
    // that the offer passes this text on. The check for an empty text keeps the comparison
    // meaningful.
    const QString busyText = modelBusyText(chatting, AiActivityKind::analysis, QStringLiteral("extend from code"))->message;
    ASSERT_FALSE(busyText.isEmpty());
    // Node and activity are pointers to the locals above, which therefore have to outlive the
    // table.
    struct Case {
        const char* name;
        bool opener;
        const MapNode* node;
        std::optional<QString> folder;
        const ModelActivity* activity;
        ExtendFromCodePhase phase;
        QString message;
    };
    // Each of the first four rows spoils one condition of the last, where everything is in place.
    // A missing opener, key or folder hides the entry without a message; a busy model keeps it
    // visible and explains why.
    const QList<Case> cases{
        {"no opener registered", false, &analysed, folder, &idle, ExtendFromCodePhase::hidden, {}},
        {"a node without a key", true, &plain, folder, &idle, ExtendFromCodePhase::hidden, {}},
        {"an unknown project folder", true, &analysed, std::nullopt, &idle, ExtendFromCodePhase::hidden, {}},
        {"the model busy with a chat", true, &analysed, folder, &chatting, ExtendFromCodePhase::busy, busyText},
        {"everything in place", true, &analysed, folder, &idle, ExtendFromCodePhase::ready, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExtendFromCodeEntryState offer = extendFromCodeOffer(c.opener, *c.node, c.folder, *c.activity);
        EXPECT_EQ(offer.phase, c.phase);
        EXPECT_EQ(offer.busyMessage, c.message);
    }
}

}  // namespace
}  // namespace tarnwell
