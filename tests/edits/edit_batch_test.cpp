/*
 * Runs batches of AI map edits against a database and follows them to the end: edits are compiled
 * into commands, the commands run, contribution rows are written, and the whole is filed as one
 * undo entry. Most tests hand a request to applyMapEditBatch; those that need to slip in a failing
 * command or inspect the layout steps call compileMapEdits and applyCompiledBatch themselves. When
 * the apply task has finished, its writes can be read at once. Undo and redo queue theirs, so
 * settle() comes before the rows are read. Map, rows and history are checked together, because
 * they must change or stay put as one.
 */
#include "app/editor/ai_contributions.h"
#include "app/editor/commands/realign_children_command.h"
#include "app/editor/commands/reflow_nodes_command.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/editor/layout_engine.h"
#include "app/edits/edit_batch.h"
#include "tests/db/map_fixture.h"
#include "tests/editor/command_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwell {
namespace {

using test::runTask;

// NULL, like any value that is not text, reads as an empty string, so comparing a column with
// QString() also covers a column that was never filled.
QString text(const SqlValue& value) { return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString(); }

// Receives the number of edits applied, not the number of commands, so reserved attributes on
// their own give "AI: 0 changes".
QString labelFor(int applied) { return QStringLiteral("AI: %1 changes").arg(applied); }

// Map m1, sheet s1: root → a (→ a1), b. a carries the analysis key "svc/a".
class EditBatch : public test::MapFixture {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        addNode(QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("a1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("b"), QStringLiteral("m1"), QStringLiteral("root"));
        // The stored attributes start with the reserved key and an ordinary one, so the tests can
        // tell a replaced value from a protected one.
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'a'"),
            {QStringLiteral(R"([{"key":"twl.analysisKey","value":"svc/a"},{"key":"owner","value":"Bo"}])")});
    }

    // Loads the document anew from the database, so the edits are compiled against what is stored
    // when the request is made. A null history is allowed and means the batch is not filed
    // anywhere.
    EditBatchRequest request(QList<MapEdit> edits, std::shared_ptr<UndoHistory> history) {
        return {.database = database_,
                .labelFor = labelFor,
                .edits = std::move(edits),
                .document = runTask(database_->loadMapDocument(QStringLiteral("m1"))),
                .modelName = QStringLiteral("model-x"),
                .sheetId = QStringLiteral("s1"),
                .undoHistory = std::move(history)};
    }

    // Follows the order of insertion, which lets the list be compared directly with the row ids
    // the batch reports.
    QStringList contributionIds() {
        QStringList ids;
        for (const SqlRow& row : rows(QStringLiteral("SELECT id FROM ai_contributions ORDER BY rowid"))) ids.append(text(row.value(QStringLiteral("id"))));
        return ids;
    }
    // A column name cannot be bound as an SQL parameter, so it is put into the text; pass literals
    // here. The node id is bound.
    QString column(const QString& nodeId, const QString& name) {
        return text(scalar(QStringLiteral("SELECT %1 FROM nodes WHERE id = ?").arg(name), {nodeId}));
    }
    // Waits for the history's queue, where undo and redo place their writes.
    void settle() { runTask(history_->dbWorkQueue()->settled()); }

    // Given the database as a map's history is, so each run writes in one transaction.
    std::shared_ptr<UndoHistory> history_ = std::make_shared<UndoHistory>(UndoHistory::Callback(), database_);
};

TEST_F(EditBatch, OneUndoTakesTheWholeBatchAndItsRowsAndRedoBringsThemBack) {
    // The edits lean on one another. "svc/a" finds node a by its analysis key, and "[t1]" names
    // the child that the first edit is still to create. The paper is mentioned twice in two
    // spellings but must give one link. "rocket" and the new value for the reserved key are to be
    // left out without the edits that carry them counting as skipped.
    const QList<MapEdit> edits{
        MapEdit{.action = MapEditAction::addChild, .parentId = QStringLiteral("svc/a"),
                .text = QStringLiteral("Study arXiv:2101.00001, again arXiv: 2101.00001"), .tempId = QStringLiteral("t1")},
        MapEdit{.action = MapEditAction::appendDetail, .nodeId = QStringLiteral("[t1]"), .text = QStringLiteral("a <b>")},
        MapEdit{.action = MapEditAction::setIcons, .nodeId = QStringLiteral("b"),
                .icons = QStringList{QStringLiteral("PRIORITY_2"), QStringLiteral("rocket")}},
        MapEdit{.action = MapEditAction::setAttributes, .nodeId = QStringLiteral("a"),
                .attributes = EditAttributes{{QStringLiteral("owner"), QStringLiteral("Ana")},
                                             {QStringLiteral("twl.analysisKey"), QStringLiteral("stolen")},
                                             {QStringLiteral("team"), QStringLiteral("core")}}},
        MapEdit{.action = MapEditAction::renameNode, .nodeId = QStringLiteral("b"), .text = QStringLiteral("B renamed")},
        MapEdit{.action = MapEditAction::deleteNode, .nodeId = QStringLiteral("a1")},
    };
    const EditBatchResult result = runTask(applyMapEditBatch(request(edits, history_)));

    ASSERT_TRUE(result.undoEntry);
    EXPECT_TRUE(result.skipped.isEmpty());
    EXPECT_EQ(result.undoEntry->label(), QStringLiteral("AI: 6 changes"));
    ASSERT_EQ(history_->undoStack().size(), 1);
    // The history holds the very object the result returns, so a caller can recognise the entry by
    // pointer.
    EXPECT_EQ(history_->undoStack().first(), result.undoEntry);
    ASSERT_EQ(result.addedNodeIds.size(), 1);
    const QString added = result.addedNodeIds.first();
    // Just the new node counts as content: it got text and a detail, while the edits to b and a
    // changed icons, a name and attributes.
    EXPECT_EQ(result.contentNodeIds, QStringList{added});
    // Nodes appear in the order they were first touched. b is listed once although two edits
    // change it, and the deleted a1 is absent.
    EXPECT_EQ(result.changedNodeIds, (QStringList{added, QStringLiteral("b"), QStringLiteral("a")}));

    EXPECT_EQ(column(added, QStringLiteral("parent_id")), QStringLiteral("a"));
    EXPECT_EQ(column(added, QStringLiteral("link")), QStringLiteral("https://arxiv.org/abs/2101.00001"));
    // Plain text is escaped and wrapped in a paragraph, so "<b>" stays visible text instead of
    // becoming markup.
    EXPECT_EQ(column(added, QStringLiteral("detail_html")), QStringLiteral("<p>a &lt;b&gt;</p>"));
    // The icon name is stored in lower case and "rocket" is gone.
    EXPECT_EQ(column(QStringLiteral("b"), QStringLiteral("icons_json")), QStringLiteral(R"(["priority_2"])"));
    EXPECT_EQ(column(QStringLiteral("b"), QStringLiteral("node_text")), QStringLiteral("B renamed"));
    // "owner" is replaced and "team" added, while the reserved key keeps its stored value despite
    // the "stolen" sent for it.
    EXPECT_EQ(column(QStringLiteral("a"), QStringLiteral("attributes_json")),
              QStringLiteral(R"([{"key":"owner","value":"Ana"},{"key":"team","value":"core"},{"key":"twl.analysisKey","value":"svc/a"}])"));
    EXPECT_TRUE(rows(QStringLiteral("SELECT 1 FROM nodes WHERE id = 'a1'")).isEmpty());

    const QStringList written = contributionIds();
    EXPECT_EQ(written, result.contributionRowIds);
    const QList<SqlRow> kinds = rows(QStringLiteral("SELECT contribution_type, node_id FROM ai_contributions ORDER BY rowid"));
    // Six edits give two rows, one for the added child and one for its detail; icons, attributes,
    // rename and delete leave none.
    ASSERT_EQ(kinds.size(), 2);
    EXPECT_EQ(text(kinds[0].value(QStringLiteral("contribution_type"))), QStringLiteral("child_node"));
    EXPECT_EQ(text(kinds[1].value(QStringLiteral("contribution_type"))), QStringLiteral("detail"));
    EXPECT_EQ(text(kinds[1].value(QStringLiteral("node_id"))), added);

    // One step takes back all six edits: the child and the rows are gone, a1 exists again, and b
    // has its first text.
    history_->undo();
    settle();
    EXPECT_TRUE(contributionIds().isEmpty());
    EXPECT_TRUE(rows(QStringLiteral("SELECT 1 FROM nodes WHERE id = ?"), {added}).isEmpty());
    EXPECT_FALSE(rows(QStringLiteral("SELECT 1 FROM nodes WHERE id = 'a1'")).isEmpty());
    EXPECT_EQ(column(QStringLiteral("b"), QStringLiteral("node_text")), QStringLiteral("text b"));
    // Checked piece by piece, so the test does not depend on the order in which the attributes
    // come back.
    const QString restored = column(QStringLiteral("a"), QStringLiteral("attributes_json"));
    EXPECT_TRUE(restored.contains(QStringLiteral(R"({"key":"owner","value":"Bo"})"))) << restored.toStdString();
    EXPECT_FALSE(restored.contains(QStringLiteral("team"))) << restored.toStdString();

    // Redo writes the rows under their old ids, and the child returns under the same id too, so
    // ids held elsewhere stay valid.
    history_->redo();
    settle();
    EXPECT_EQ(contributionIds(), written);
    EXPECT_EQ(column(added, QStringLiteral("detail_html")), QStringLiteral("<p>a &lt;b&gt;</p>"));
    EXPECT_TRUE(rows(QStringLiteral("SELECT 1 FROM nodes WHERE id = 'a1'")).isEmpty());
}

TEST_F(EditBatch, ABatchWithNothingToApplyTouchesNothing) {
    test::LogCapture log;
    // One edit names a node that does not exist and the other tries to delete the root. Both are
    // skipped, reported by their positions 0 and 1 in the list.
    const EditBatchResult result = runTask(applyMapEditBatch(request(
        {MapEdit{.action = MapEditAction::renameNode, .nodeId = QStringLiteral("ghost"), .text = QStringLiteral("x")},
         MapEdit{.action = MapEditAction::deleteNode, .nodeId = QStringLiteral("root")}},
        history_)));
    EXPECT_FALSE(result.undoEntry);
    EXPECT_EQ(result.skipped, (QList<SkippedEdit>{{0}, {1}}));
    EXPECT_TRUE(result.changedNodeIds.isEmpty() && result.contributionRowIds.isEmpty());
    EXPECT_FALSE(history_->canUndo());
    // Still root, a, a1 and b.
    EXPECT_EQ(count(QStringLiteral("nodes")), 4);
    EXPECT_EQ(log.linesWith(QStringLiteral("[apply] batch had nothing to apply")).size(), 1);
}

TEST_F(EditBatch, WithoutAHistoryTheBatchRunsButIsNotOffered) {
    // Without a history the caller still gets the entry, and the note and its contribution row are
    // written as usual. Only the filing is left out.
    const EditBatchResult result = runTask(applyMapEditBatch(request(
        {MapEdit{.action = MapEditAction::appendNote, .nodeId = QStringLiteral("b"), .text = QStringLiteral("note")}},
        nullptr)));
    ASSERT_TRUE(result.undoEntry);
    EXPECT_FALSE(history_->canUndo());
    EXPECT_EQ(column(QStringLiteral("b"), QStringLiteral("note_html")), QStringLiteral("<p>note</p>"));
    EXPECT_EQ(contributionIds(), result.contributionRowIds);
    EXPECT_EQ(result.contributionRowIds.size(), 1);
}

TEST_F(EditBatch, ReservedAttributesAloneMakeAnEntryWithoutRows) {
    EditBatchRequest onlyAttributes = request({}, history_);
    // Reserved keys travel in this separate field, since an ordinary attribute edit cannot change
    // them. With no edits beside them they still make up a batch of one command per node.
    onlyAttributes.reservedAttributes = {{QStringLiteral("a"), {{QStringLiteral("twl.analysisRunId"), QStringLiteral("r1")}}},
                                         {QStringLiteral("b"), {{QStringLiteral("twl.analysisStale"), QStringLiteral("1")}}}};
    const EditBatchResult result = runTask(applyMapEditBatch(onlyAttributes));
    ASSERT_TRUE(result.undoEntry);
    EXPECT_EQ(result.undoEntry->label(), QStringLiteral("AI: 0 changes"));
    ASSERT_EQ(result.undoEntry->commands().size(), 2);
    // Checks the kind of step, so that no layout or other command slips into a batch that changes
    // attributes alone.
    for (const auto& step : result.undoEntry->commands()) EXPECT_NE(dynamic_cast<SetAttributesCommand*>(step.get()), nullptr);
    EXPECT_EQ(result.attributeNodeIds, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(contributionIds().isEmpty());
}

// A step that throws while the batch runs: what ran is taken back, no row is written, nothing is
// filed, and the caller gets the error.
TEST_F(EditBatch, AFailureHalfWayLeavesNothingApplied) {
    auto document = runTask(database_->loadMapDocument(QStringLiteral("m1")));
    // Compiled by hand so that a command can be inserted before the batch runs.
    CompiledEditBatch batch = compileMapEdits(
        database_, *history_,
        {MapEdit{.action = MapEditAction::addChild, .parentId = QStringLiteral("b"), .text = QStringLiteral("new")},
         MapEdit{.action = MapEditAction::renameNode, .nodeId = QStringLiteral("a"), .text = QStringLiteral("renamed")}},
        std::nullopt, document, nullptr, QStringLiteral("model-x"), QStringLiteral("s1"));
    // The added child accounts for the one row; the rename produces none.
    ASSERT_EQ(batch.contributionRows.size(), 1);
    auto trace = std::make_shared<QStringList>();
    auto failing = std::make_shared<test::TracingCommand>(QStringLiteral("failing"), trace);
    failing->failExecute = true;
    // Goes in behind the first compiled command, so at least one step has already run when this
    // one throws.
    batch.commands.insert(1, failing);

    // The error reaches the caller, and the four nodes and a's old text show that the finished
    // steps were reversed.
    EXPECT_THROW(runTask(applyCompiledBatch(database_, history_, batch, labelFor, true)), std::runtime_error);
    settle();
    EXPECT_FALSE(history_->canUndo());
    EXPECT_TRUE(contributionIds().isEmpty());
    EXPECT_EQ(count(QStringLiteral("nodes")), 4);
    EXPECT_EQ(column(QStringLiteral("a"), QStringLiteral("node_text")), QStringLiteral("text a"));
    // The failing command was executed but not undone, since it never completed.
    EXPECT_EQ(*trace, (QStringList{QStringLiteral("failing.execute")}));
}

// An undo that fails part-way is taken back whole, rows included, so retrying it is safe.
TEST_F(EditBatch, ARetriedUndoKeepsTheRowsInStepWithTheMap) {
    auto document = runTask(database_->loadMapDocument(QStringLiteral("m1")));
    CompiledEditBatch batch = compileMapEdits(
        database_, *history_,
        {MapEdit{.action = MapEditAction::appendNote, .nodeId = QStringLiteral("b"), .text = QStringLiteral("n")}},
        std::nullopt, document, nullptr, QStringLiteral("model-x"), QStringLiteral("s1"));
    auto trace = std::make_shared<QStringList>();
    auto fragile = std::make_shared<test::TracingCommand>(QStringLiteral("fragile"), trace);
    // Made part of the batch so that undoing the entry can be made to fail on demand; its execute
    // and redo do no harm to the map.
    batch.commands.prepend(fragile);
    const EditBatchResult result = runTask(applyCompiledBatch(database_, history_, batch, labelFor, true));
    ASSERT_EQ(contributionIds().size(), 1);

    // After the failed undo the note and its contribution row must both still be there, and the
    // entry must remain on the undo stack. If the rows went first, the map would keep a change
    // that no row accounts for.
    fragile->failUndo = true;
    EXPECT_THROW(history_->undo(), std::runtime_error);
    settle();
    EXPECT_EQ(contributionIds(), result.contributionRowIds);
    EXPECT_EQ(column(QStringLiteral("b"), QStringLiteral("note_html")), QStringLiteral("<p>n</p>"));
    ASSERT_TRUE(history_->canUndo());

    // The retry uses the same entry and now completes, taking the note and the row together. The
    // redo then brings back the row under its old id.
    fragile->failUndo = false;
    history_->undo();
    settle();
    EXPECT_TRUE(contributionIds().isEmpty());
    EXPECT_EQ(column(QStringLiteral("b"), QStringLiteral("note_html")), QString());
    history_->redo();
    settle();
    EXPECT_EQ(contributionIds(), result.contributionRowIds);
}

TEST_F(EditBatch, AFailedRowWriteIsTheCallsError) {
    // Makes the insert of the contribution row fail. The edit itself is valid, so the exception
    // can be put down to the rows, and the batch must not be filed without them.
    failOn(QStringLiteral("INSERT"), QStringLiteral("ai_contributions"), QStringLiteral("1"));
    EXPECT_THROW(runTask(applyMapEditBatch(request(
                     {MapEdit{.action = MapEditAction::appendNote, .nodeId = QStringLiteral("b"), .text = QStringLiteral("n")}},
                     history_))),
                 SqliteException);
    EXPECT_FALSE(history_->canUndo());
    EXPECT_TRUE(contributionIds().isEmpty());
}

// Grown nodes push their stored siblings, and parents one inside the other gain children, so the
// layout steps place some rows more than once: each row still ends where the last step that places
// it puts it, undo puts every stored position back, and redo brings the batch's positions again.
TEST_F(EditBatch, RowsPlacedBySeveralLayoutStepsEndWhereTheLastPutsThem) {
    // Extra siblings, so that a node that grows has neighbours to push aside.
    addNode(QStringLiteral("a2"), QStringLiteral("m1"), QStringLiteral("a"));
    addNode(QStringLiteral("c"), QStringLiteral("m1"), QStringLiteral("root"));
    NodeSizeMeasurer storing;
    // Lays out the map once and stores the result, so the batch starts from real positions. The
    // same document is later given to the compiler, so it agrees with the rows.
    const MapDocument stored =
        autoPositionMapDocument(runTask(database_->loadMapDocument(QStringLiteral("m1"))), storing);
    // The optional positions are read without a check, which relies on the layout having placed
    // every node.
    for (const MapNode& node : stored.nodes)
        run(QStringLiteral("UPDATE nodes SET position_x = ?, position_y = ? WHERE id = ?"),
            {*node.positionX, *node.positionY, node.id});
    using Positions = QHash<QString, std::pair<std::optional<double>, std::optional<double>>>;
    // Keeps the coordinates as optionals, so a position that is unset is compared as such instead
    // of as zero.
    const auto positions = [&] {
        Positions byId;
        for (const MapNode& node : runTask(database_->loadMapDocument(QStringLiteral("m1"))).nodes)
            byId.insert(node.id, {node.positionX, node.positionY});
        return byId;
    };
    const QString longText =
        QStringLiteral("A title long enough to wrap over several lines of its card, and then some more");
    // The long name makes a grow. Both a and a1 gain a child, and a1 lies inside a, so the layout
    // steps for the two parents overlap.
    const QList<MapEdit> edits{
        MapEdit{.action = MapEditAction::renameNode, .nodeId = QStringLiteral("a"), .text = longText},
        MapEdit{.action = MapEditAction::appendNote, .nodeId = QStringLiteral("b"), .text = QStringLiteral("note")},
        MapEdit{.action = MapEditAction::addChild, .parentId = QStringLiteral("a"), .text = QStringLiteral("under a")},
        MapEdit{.action = MapEditAction::addChild, .parentId = QStringLiteral("a1"), .text = longText},
    };
    // Tries both layout scopes on the same edits. Each pass ends with an undo, so the next one
    // starts from the positions that the stored document describes.
    for (const AiReflow scope : {AiReflow::subtree, AiReflow::sheet}) {
        SCOPED_TRACE(scope == AiReflow::subtree ? "branches" : "sheet");
        const Positions before = positions();
        const CompiledEditBatch batch =
            compileMapEdits(database_, *history_, edits, std::nullopt, stored, nullptr, QStringLiteral("model-x"),
                            QStringLiteral("s1"), {.layoutScope = scope});
        // Where each layout step puts its rows, in the order the steps run.
        Positions planned;
        QHash<QString, int> placings;
        // Inserting again under the same id replaces the earlier position, so planned ends with
        // the last placing while the counter remembers how often a row was placed.
        const auto place = [&](const MapNode& node) {
            planned.insert(node.id, {node.positionX, node.positionY});
            ++placings[node.id];
        };
        // Layout steps come in two kinds. A reflow lists its nodes with their new positions; a
        // realign lists its targets, and nodeAfter gives the node as it will be afterwards. Other
        // commands are passed over.
        for (const auto& step : batch.commands) {
            if (const auto* reflow = dynamic_cast<const ReflowNodesCommand*>(step.get()))
                for (const MapNode& node : reflow->movedNodes()) place(node);
            if (const auto* realign = dynamic_cast<const RealignChildrenCommand*>(step.get()))
                for (const MapNode& target : realign->targets()) place(realign->nodeAfter(target));
        }
        // Guards the test itself: unless some row is placed at least twice, the checks below would
        // not show that the last placing wins.
        ASSERT_TRUE(std::any_of(placings.cbegin(), placings.cend(), [](int times) { return times > 1; }));

        runTask(applyCompiledBatch(database_, history_, batch, labelFor, true));
        // Read without settle(), because the apply task has finished its writes when runTask
        // returns. The undo and redo below need it.
        const Positions applied = positions();
        // Compares the rows the layout steps planned; the undo and redo checks further down
        // compare the whole map.
        for (auto it = planned.cbegin(); it != planned.cend(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            EXPECT_EQ(applied.value(it.key()), *it);
        }
        history_->undo();
        settle();
        EXPECT_EQ(positions(), before);
        history_->redo();
        settle();
        EXPECT_EQ(positions(), applied);
        // Puts the stored positions back for the next scope.
        history_->undo();
        settle();
    }
}

TEST_F(EditBatch, ContributionReadersListTheNewestFirst) {
    // Written with the older row first, so a list with the newest first cannot come from the order
    // of insertion.
    for (const auto& [id, seconds] : {std::pair{"older", 36000}, std::pair{"newer", 39600}, std::pair{"elsewhere", 40000}}) {
        AiContributionsCompanion row;
        row.id = QString::fromLatin1(id);
        // The row on node a has the latest time of the three. It would head the list for b if the
        // reader did not filter by node, and it gives the check for a below something to find.
        row.nodeId = QString::fromLatin1(id) == u"elsewhere" ? QStringLiteral("a") : QStringLiteral("b");
        row.mapId = QStringLiteral("m1");
        row.contributionType = QStringLiteral("note");
        row.modelName = QStringLiteral("m");
        row.addedAt = Timestamp::fromSecondsSinceEpoch(seconds);
        runTask(database_->upsertAiContribution(row));
    }
    const QList<DbAiContribution> rowsOfB = runTask(contributionsOfNode(database_, QStringLiteral("b")));
    ASSERT_EQ(rowsOfB.size(), 2);
    EXPECT_EQ(rowsOfB[0].id, QStringLiteral("newer"));
    EXPECT_EQ(rowsOfB[1].id, QStringLiteral("older"));
    EXPECT_TRUE(runTask(hasAiContributions(database_, QStringLiteral("a"))));
    // The root has no row of its own; rows on the nodes beneath it do not count for it.
    EXPECT_FALSE(runTask(hasAiContributions(database_, QStringLiteral("root"))));
}

}  // namespace
}  // namespace tarnwell
