// The session's writes on a real encrypted database: one engine outcome becomes map changes, journal
// entries and the run store's record in one transaction, so a failure anywhere leaves none of them.

#include "app/analysis/engine/expansion_writer.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/engine/run_store.h"
#include "app/analysis/engine/stale_pass.h"
#include "app/db/map_database.h"
#include "app/editor/commands/add_node_command.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/undo_history.h"
#include "tests/analysis_engine/analysis_db_fixture.h"
#include "tests/support/run_task.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// The fixture's own run. "run-1" stands for an earlier one throughout these tests.
const QString kRun = QStringLiteral("run-2");
const QString kTime = QStringLiteral("2026-01-02T03:04:05.678Z");

// A value that is not text, such as NULL, becomes an empty string instead of throwing.
QString text(const SqlValue& value) {
    return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
}

// Builds the engine's view of a node, which is separate from the map's. An empty title is replaced
// by one derived from the key, so runNode("layer.ui", ...) without a title is called "Title
// layer.ui".
AnalysisRunNode runNode(const QString& key, std::optional<QString> parent, int level, const QString& title = {},
                        const QString& detail = {}, QStringList evidence = {}) {
    AnalysisRunNode node;
    node.key = key;
    node.parentKey = std::move(parent);
    node.kind = QStringLiteral("layer");
    node.title = title.isEmpty() ? QStringLiteral("Title ") + key : title;
    node.detail = detail;
    node.evidence = std::move(evidence);
    node.level = level;
    return node;
}

// An absent attribute gives an empty optional, while one with an empty value gives an empty
// string. The tests for removed marks depend on that difference.
std::optional<QString> attributeOf(const MapNode& node, const QString& key) {
    for (const NodeAttribute& attribute : node.attributes)
        if (attribute.key == key) return attribute.value;
    return std::nullopt;
}

// Map m1, sheet s1 with the analysis root "root" (key "root"); run-2 is on record with its root.
class ExpansionWriterTest : public test::AnalysisDbFixture {
protected:
    ExpansionWriterTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        // The key in the attributes is what ties a map node to a node of the analysis. Here the id
        // and the key are both "root", while later nodes have an id that differs from their key.
        setAttributes(QStringLiteral("root"), R"([{"key":"twl.analysisKey","value":"root"}])");
        AnalysisRun run;
        run.id = kRun;
        run.mapId = QStringLiteral("m1");
        run.sheetId = QStringLiteral("s1");
        run.rootPath = QStringLiteral("/p");
        run.lens = QStringLiteral("architecture");
        run.modelId = QStringLiteral("model");
        run.maxLevel = 3;
        // Stores the run together with its root node, which is why runNodeCount() starts at 1 and
        // not at 0.
        runTask(store_.insertRun(run, runNode(QStringLiteral("root"), std::nullopt, 0)));
    }

    // Replaces the whole attribute list directly in the database, past the writer. Tests use it
    // for changes the writer has not been told about.
    void setAttributes(const QString& nodeId, const char* json) {
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = ?"), {QString::fromUtf8(json), nodeId});
    }

    // Each call gives a writer with empty memory of its own over the same database, so a test can
    // play a later session on what an earlier one left.
    std::unique_ptr<ExpansionWriter> makeWriter(const std::function<void(ExpansionWriterSetup&)>& adjust = {}) {
        ExpansionWriterSetup setup;
        setup.database = database_;
        setup.mapId = QStringLiteral("m1");
        setup.sheetId = QStringLiteral("s1");
        setup.rootKey = QStringLiteral("root");
        setup.rootNodeId = QStringLiteral("root");
        setup.runId = kRun;
        setup.runTime = kTime;
        setup.projectName = QStringLiteral("Proj");
        setup.modelName = QStringLiteral("model");
        setup.levelNames = {"system", "layer", "module", "unit"};
        // Runs after the defaults are set, so a test can override any of them.
        if (adjust) adjust(setup);
        // The hooks hold a pointer to the fixture and read its fields when they are called, not
        // when the writer is made. A test can therefore change the answers while a writer is in
        // use.
        ExpansionWriterHooks hooks;
        // Loads the map from the database on each call. The tests that edit rows directly rely on
        // this.
        hooks.loadMapIfPresent = [this]() -> QCoro::Task<std::optional<MapDocument>> {
            co_return co_await database_->loadMapDocument(QStringLiteral("m1"));
        };
        hooks.appendEvents = [this](QList<AnalysisRunEvent> events) { return store_.appendEvents(kRun, events); };
        // No evidence is stamped here. Stamps that matter to a test are put into its earlier run
        // by hand.
        hooks.stampAll = [](QStringList) -> QCoro::Task<EvidenceStamps> { co_return EvidenceStamps{}; };
        hooks.unchangedSince = [this](EvidenceStamps, QStringList) -> QCoro::Task<bool> {
            co_return evidenceUnchanged_;
        };
        hooks.refreshMap = [this](int nodes) { refreshes_ << nodes; };
        // As long as nothing is reported there is no measurer to hand over. Once there is, the
        // hook builds one from the sizes known at that moment.
        hooks.nodeMeasurer = [this]() -> std::shared_ptr<NodeSizeMeasurer> {
            if (reported_.isEmpty()) return nullptr;
            return std::make_shared<NodeSizeMeasurer>(QSet<QString>(), reported_);
        };
        return std::make_unique<ExpansionWriter>(setup, hooks);
    }

    // One child has a detail and evidence and the other has neither, so one write covers
    // attributes that are present and ones that are absent.
    NodeOutcome expandedRoot() {
        NodeOutcome outcome;
        outcome.kind = NodeOutcomeKind::expanded;
        outcome.node = runNode(QStringLiteral("root"), std::nullopt, 0);
        outcome.node.status = AnalysisNodeStatus::expanded;
        outcome.children = {runNode("layer.store", "root", 1, "Store", "Keeps rows.", {"src/store.cpp"}),
                            runNode("layer.ui", "root", 1, "UI")};
        return outcome;
    }

    // Gives the writer a step that stores the run's own record, to be run inside its transaction.
    // The outcome is copied into the closure, so it does not depend on the caller's object. A
    // coroutine lambda reads its captures from the closure, which must live until the task is
    // done.
    RecordStep recordOf(const NodeOutcome& outcome) {
        return [this, outcome]() -> QCoro::Task<> {
            RunResultRecord record{outcome.node, outcome.children, 10, true};
            co_await store_.recordResult(kRun, std::move(record));
        };
    }

    // Removes the temporary triggers on the connection. Without this, a failure set up for one
    // case would still fire in the next.
    void dropTriggers() {
        for (const SqlRow& trigger : rows(QStringLiteral("SELECT name FROM sqlite_temp_master WHERE type = 'trigger'")))
            run(QStringLiteral("DROP TRIGGER ") + text(trigger.value(QStringLiteral("name"))));
    }

    MapDocument document() { return runTask(database_->loadMapDocument(QStringLiteral("m1"))); }
    QList<AnalysisRunEvent> journal() { return runTask(store_.eventsOf(kRun, -1)); }
    qint64 runNodeCount() {
        return std::get<qint64>(
            scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_run_nodes WHERE run_id = ?"), {kRun}));
    }
    // Loads the map anew and returns a copy of the first node with this key. A copy taken before a
    // write does not show its effect, so tests call this again afterwards.
    std::optional<MapNode> nodeWithKey(const QString& key) {
        for (const MapNode& node : document().nodes)
            if (attributeOf(node, QStringLiteral("twl.analysisKey")) == key) return node;
        return std::nullopt;
    }

    // A node as run-1 wrote it under `parent`, whose reference is `parentRef`.
    void addAnalysed(const QString& id, const QString& parent, const QString& key, const QString& parentRef) {
        addNode(id, QStringLiteral("m1"), parent);
        // Has to be the text that addNode gives the node, since the hash below describes it. For
        // id "c" that is "text c".
        const QString title = QStringLiteral("text ") + id;
        // Title first, reference of the parent last, with the two parts between them empty. The
        // parent's part is the hash of its key, not of its node id.
        const AnalysisHash hash{analysisHash8(title), analysisHash8(QString()), analysisHash8(QString()),
                                analysisHash8(parentRef)};
        const OrderedJson attributes{{{"key", "twl.analysisKey"}, {"value", toUtf8(key)}},
                                     {{"key", "twl.analysisRunId"}, {"value", "run-1"}},
                                     {{"key", "twl.analysisRunAt"}, {"value", "T1"}},
                                     {{"key", "twl.analysisHash"}, {"value", toUtf8(hash.format())}}};
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = ?"),
            {fromUtf8(compactJson(attributes)), id});
    }

    // Members are initialised after the base class, so database_ already exists here, and before
    // the constructor's body, which uses this store.
    AnalysisRunStore store_{database_};
    // One entry per refresh with the node count it was given. An empty list shows that the editor
    // was never asked to redraw.
    QList<int> refreshes_;
    // Read by the unchangedSince hook at each call, so setting it also affects writers that
    // already exist.
    bool evidenceUnchanged_ = true;
    // The sizes the editor reports through the session's measurer.
    QHash<QString, PresizedBox> reported_;
};

TEST_F(ExpansionWriterTest, AnExpansionWritesNodesAttributesJournalAndRecordTogether) {
    auto writer = makeWriter();
    const NodeOutcome outcome = expandedRoot();
    // The record step is passed along with the outcome, so map, journal and run record are
    // committed together.
    runTask(writer->writeResult(outcome, recordOf(outcome)));

    const std::optional<MapNode> store = nodeWithKey(QStringLiteral("layer.store"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->parentId, QStringLiteral("root"));
    EXPECT_EQ(attributeOf(*store, "twl.analysisRunId"), kRun);
    EXPECT_EQ(attributeOf(*store, "twl.analysisRunAt"), kTime);
    EXPECT_EQ(attributeOf(*store, "twl.analysisEvidence"), QStringLiteral("[\"src/store.cpp\"]"));
    // The detail the applier wrote reads back to what the hash was made of.
    const AnalysisHash hash = AnalysisHash::parse(attributeOf(*store, "twl.analysisHash"));
    // The parent part is left out of the comparison because nodeContentHash covers the node's
    // content alone. The next line checks the parent separately.
    EXPECT_EQ(AnalysisHash({hash.t, hash.d, hash.n, std::nullopt}), nodeContentHash(*store));
    EXPECT_EQ(hash.p, analysisHash8("root"));
    ASSERT_TRUE(nodeWithKey(QStringLiteral("layer.ui")));

    EXPECT_EQ(writer->keyMap().value("layer.store"), store->id);
    EXPECT_EQ(writer->seenKeys(), (QSet<QString>{"layer.store", "layer.ui"}));
    // The root plus the two new children. The single refresh below is given the same number.
    EXPECT_EQ(writer->nodeCount(), 3);
    EXPECT_EQ(refreshes_, QList<int>{3});
    ASSERT_EQ(writer->batches().size(), 1);
    EXPECT_EQ(writer->batches()[0].result.undoEntry->label(), QStringLiteral("Analysis of Proj (4 changes)"));

    const QList<AnalysisRunEvent> events = journal();
    // Both children share one journal entry under their parent instead of having one each.
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, QStringLiteral("nodesAdded"));
    const OrderedJson& added = events[0].payload;
    EXPECT_EQ(added["parentKey"], "root");
    ASSERT_EQ(added["nodes"].size(), 2u);
    EXPECT_EQ(added["nodes"][0]["key"], "layer.store");
    EXPECT_EQ(added["nodes"][0]["id"], toUtf8(store->id));
    // The journal holds the content hash without the parent, as parentKey above already says where
    // the nodes were put.
    EXPECT_EQ(added["nodes"][0]["hash"], toUtf8(nodeContentHash(*store).format()));
    // The record step ran too: the root from the constructor and the two children.
    EXPECT_EQ(runNodeCount(), 3);
}

TEST_F(ExpansionWriterTest, AFailureAnywhereInAResultsWriteLeavesNothingOfIt) {
    struct Case {
        const char* name;
        QString event;
        QString table;
        QString condition;
    };
    // Each case makes a different part of the same write fail. Two of the conditions name
    // layer.ui, one of the two children, so the statement for the other child is allowed through
    // and would remain without a rollback.
    const QList<Case> cases{
        {"the analysis attributes of the new nodes", "UPDATE", "nodes", "NEW.attributes_json LIKE '%layer.ui%'"},
        {"the journal", "INSERT", "analysis_run_events", "1"},
        {"the run store's record", "INSERT", "analysis_run_nodes", "NEW.node_key = 'layer.ui'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropTriggers();
        failOn(c.event, c.table, c.condition);
        // A new writer for each case, because the error and the key bindings checked below are
        // held in the writer.
        auto writer = makeWriter();
        const NodeOutcome outcome = expandedRoot();
        EXPECT_ANY_THROW(runTask(writer->writeResult(outcome, recordOf(outcome))));

        // The counts are those from before the write: one map node, no contribution, and one run
        // node, the root.
        EXPECT_EQ(count(QStringLiteral("nodes")), 1);
        EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
        EXPECT_TRUE(journal().isEmpty());
        EXPECT_EQ(runNodeCount(), 1);
        // The exception reaches the caller and the writer remembers it as well.
        EXPECT_TRUE(writer->writeError());
        // The ids given to the new nodes vanished with the rollback. If they stayed bound, later
        // children would be put under nodes that do not exist.
        EXPECT_FALSE(writer->keyMap().contains(QStringLiteral("layer.store")));
        EXPECT_TRUE(writer->seenKeys().isEmpty());
        EXPECT_TRUE(writer->batches().isEmpty());
        // The editor is told about new nodes only after a write has held.
        EXPECT_TRUE(refreshes_.isEmpty());
    }
}

// The user renames the root in the editor while an expansion is written that then fails: the
// expansion leaves nothing, the rename stays (the write never waits inside its transaction, so the
// user's edit cannot land in it).
TEST_F(ExpansionWriterTest, AUserEditMadeWhileAWriteRollsBackSurvivesIt) {
    // The failure comes at the journal, when the write has work of its own that must be undone.
    failOn(QStringLiteral("INSERT"), QStringLiteral("analysis_run_events"), QStringLiteral("1"));
    // A separate history on the same database, as the editor would have beside the analysis.
    const auto userHistory = std::make_shared<UndoHistory>(UndoHistory::Callback(), database_);
    const MapNode root = *nodeWithKey(QStringLiteral("root"));
    // Due at the first turn of the event loop, which is where a write that waited would let it in.
    bool edited = false;
    // The callback refers to locals of this test, so the test must not return before it has run.
    // The wait further down sees to that.
    QTimer::singleShot(0, [&] {
        userHistory->push(std::make_shared<RenameNodeCommand>(database_, *userHistory, root, QStringLiteral("Mine")));
        edited = true;
    });
    auto writer = makeWriter();
    const NodeOutcome outcome = expandedRoot();

    EXPECT_ANY_THROW(runTask(writer->writeResult(outcome, recordOf(outcome))));
    // The write may be over before the event loop has run the timer, so the edit has to be waited
    // for explicitly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return edited; }));
    // The rename goes through the history's own queue. Its row can be checked only once that queue
    // has settled.
    runTask(userHistory->dbWorkQueue()->settled());
    EXPECT_EQ(count(QStringLiteral("nodes")), 1);
    EXPECT_EQ(runNodeCount(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = 'root'")), SqlValue(QStringLiteral("Mine")));
}

TEST_F(ExpansionWriterTest, IncompleteAndTruncatedMarksFollowTheOutcomes) {
    auto writer = makeWriter();
    // Called without a record step, so only the map and the journal are written here.
    runTask(writer->writeResult(expandedRoot()));
    const QString store = writer->keyMap().value(QStringLiteral("layer.store"));

    NodeOutcome retried;
    retried.kind = NodeOutcomeKind::failed;
    retried.node = runNode(QStringLiteral("layer.store"), QStringLiteral("root"), 1);
    retried.failure = ExpansionFailure::timeout;
    // Another attempt will follow, so the map is left as it is and nothing is journalled.
    retried.willRetry = true;
    runTask(writer->writeResult(retried));
    EXPECT_FALSE(attributeOf(*nodeWithKey("layer.store"), "twl.analysisIncomplete"));

    NodeOutcome givenUp = retried;
    // The same failure as a final one: now the reason is written on the node and the key is
    // remembered as incomplete.
    givenUp.willRetry = false;
    runTask(writer->writeResult(givenUp));
    EXPECT_EQ(attributeOf(*nodeWithKey("layer.store"), "twl.analysisIncomplete"), QStringLiteral("timeout"));
    EXPECT_TRUE(writer->incompleteKeys().contains(QStringLiteral("layer.store")));

    NodeOutcome expanded;
    expanded.kind = NodeOutcomeKind::expanded;
    expanded.node = runNode(QStringLiteral("layer.store"), QStringLiteral("root"), 1);
    expanded.children = {runNode("module.rows", "layer.store", 2, "Rows")};
    // A later expansion succeeds with three children cut. In one write it has to remove the old
    // mark, add the child and set the new mark.
    expanded.cut = 3;
    runTask(writer->writeResult(expanded));
    const MapNode marked = *nodeWithKey("layer.store");
    EXPECT_FALSE(attributeOf(marked, "twl.analysisIncomplete"));
    EXPECT_EQ(attributeOf(marked, "twl.analysisTruncated"), QStringLiteral("3"));
    EXPECT_FALSE(writer->incompleteKeys().contains(QStringLiteral("layer.store")));

    QStringList kinds;
    QList<AnalysisRunEvent> events = journal();
    for (const AnalysisRunEvent& event : events) kinds << event.kind;
    // Expanding the root adds nodes, the retried failure writes nothing and the final one sets a
    // mark. The last expansion then gives three entries: the old mark removed, a node added, the
    // truncation set.
    EXPECT_EQ(kinds, (QStringList{"nodesAdded", "marked", "marked", "nodesAdded", "marked"}));
    // In a mark entry null stands for an absent attribute. A null under "set" therefore means
    // removal, and "before" keeps the value needed to put it back.
    EXPECT_EQ(fromUtf8(compactJson(events[2].payload)),
              QStringLiteral(R"({"key":"layer.store","nodeId":"%1","set":{"twl.analysisIncomplete":null},)"
                             R"("before":{"twl.analysisIncomplete":"timeout"}})")
                  .arg(store));
    // Attribute values are text, so the cut of 3 is stored as "3".
    EXPECT_EQ(events[4].payload["set"]["twl.analysisTruncated"], "3");
}

TEST_F(ExpansionWriterTest, ANodeFoundAgainByItsKeyIsBoundAgain) {
    auto writer = makeWriter();
    // The root is bound by the setup, so it is known before anything has been written.
    EXPECT_TRUE(runTask(writer->nodeStillOnMap(QStringLiteral("root"))));
    runTask(writer->writeResult(expandedRoot()));
    EXPECT_TRUE(runTask(writer->nodeStillOnMap(QStringLiteral("layer.store"))));

    // The bound node is gone; two others carry its key, the second one written by this run.
    run(QStringLiteral("DELETE FROM nodes WHERE id = ?"), {writer->keyMap().value(QStringLiteral("layer.store"))});
    // Carries the right key but belongs to the earlier run. It is added first, so picking the
    // first match would bind this one.
    addNode(QStringLiteral("earlier"), QStringLiteral("m1"), QStringLiteral("root"));
    setAttributes(QStringLiteral("earlier"),
                  R"([{"key":"twl.analysisKey","value":"layer.store"},{"key":"twl.analysisRunId","value":"run-1"}])");
    addNode(QStringLiteral("thisRun"), QStringLiteral("m1"), QStringLiteral("root"));
    setAttributes(QStringLiteral("thisRun"),
                  R"([{"key":"twl.analysisKey","value":"layer.store"},{"key":"twl.analysisRunId","value":"run-2"}])");
    EXPECT_TRUE(runTask(writer->nodeStillOnMap(QStringLiteral("layer.store"))));
    // Of two nodes with the same key, the one written by this run is preferred. The new binding
    // replaces the id of the deleted node.
    EXPECT_EQ(writer->keyMap().value(QStringLiteral("layer.store")), QStringLiteral("thisRun"));

    run(QStringLiteral("DELETE FROM nodes WHERE id IN ('earlier', 'thisRun')"));
    // The key is still bound in the writer, but no node on the map carries it any more, so being
    // bound is not enough.
    EXPECT_FALSE(runTask(writer->nodeStillOnMap(QStringLiteral("layer.store"))));
    // A key this session never bound is not asked about.
    EXPECT_FALSE(runTask(writer->nodeStillOnMap(QStringLiteral("layer.never"))));
}

TEST_F(ExpansionWriterTest, TheStalePassWritesItsMarksOnlyWithTheirJournal) {
    addNode(QStringLiteral("old"), QStringLiteral("m1"), QStringLiteral("root"));
    setAttributes(QStringLiteral("old"),
                  R"([{"key":"twl.analysisKey","value":"layer.old"},{"key":"twl.analysisRunId","value":"run-1"}])");
    // The run was completed, and it expanded the root without meeting layer.old. That makes the
    // node below the root stale.
    const StalePassInput input{
        .complete = true, .nodeKeys = {"root"}, .expandedKeys = {"root"}, .rootKey = QStringLiteral("root")};
    QList<QSet<QString>> shown;
    // Collects the sets of ids the pass asks to show, one entry per call.
    const auto show = [&shown](const QSet<QString>& ids) { shown << ids; };

    failOn(QStringLiteral("INSERT"), QStringLiteral("analysis_run_events"), QStringLiteral("1"));
    auto failing = makeWriter();
    // A write that fails here ends in an empty result, where writeResult throws.
    EXPECT_FALSE(runTask(runStalePass(*failing, input, show)));
    EXPECT_FALSE(attributeOf(*nodeWithKey("layer.old"), "twl.analysisStale"));
    EXPECT_TRUE(failing->batches().isEmpty());

    dropTriggers();
    auto writer = makeWriter();
    const std::optional<StalePassResult> result = runTask(runStalePass(*writer, input, show));
    ASSERT_TRUE(result);
    // The result lists ids of map nodes, so it says "old" and not the key "layer.old".
    EXPECT_EQ(result->marked, QStringList{"old"});
    // The mark's value is the time of the run that no longer found the node.
    EXPECT_EQ(attributeOf(*nodeWithKey("layer.old"), "twl.analysisStale"), kTime);
    const QList<AnalysisRunEvent> events = journal();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(fromUtf8(compactJson(events[0].payload)),
              QStringLiteral(R"({"key":"layer.old","nodeId":"old","set":{"twl.analysisStale":"%1"},)"
                             R"("before":{"twl.analysisStale":null}})")
                  .arg(kTime));
    ASSERT_EQ(writer->batches().size(), 1);
    // The label has no number of changes when there is just one, unlike the expansion's "(4
    // changes)".
    EXPECT_EQ(writer->batches()[0].result.undoEntry->label(), QStringLiteral("Analysis of Proj"));
    // One call in all, so the pass that failed showed nothing.
    EXPECT_EQ(shown, (QList<QSet<QString>>{{"old"}}));
}

TEST_F(ExpansionWriterTest, ANodeTheAnalysisPlacedElsewhereMovesBackWithItsBranch) {
    // The map starts with api and ui under the root, x under ui and below under x. Each hash
    // agrees with the node's text and parent, so the placement is the one the analysis made.
    addAnalysed(QStringLiteral("api"), QStringLiteral("root"), QStringLiteral("layer.api"), QStringLiteral("root"));
    addAnalysed(QStringLiteral("ui"), QStringLiteral("root"), QStringLiteral("layer.ui"), QStringLiteral("root"));
    addAnalysed(QStringLiteral("x"), QStringLiteral("ui"), QStringLiteral("unit.x"), QStringLiteral("layer.ui"));
    addAnalysed(QStringLiteral("below"), QStringLiteral("x"), QStringLiteral("module.below"), QStringLiteral("unit.x"));
    // The outcome below expands layer.api, so the writer must know which map node that is. In a
    // full run an earlier write would have bound it.
    auto writer = makeWriter([](ExpansionWriterSetup& setup) { setup.keyMap = {{"layer.api", "api"}}; });
    NodeOutcome outcome;
    outcome.kind = NodeOutcomeKind::expanded;
    outcome.node = runNode(QStringLiteral("layer.api"), QStringLiteral("root"), 1);
    // The key is already on the map under ui. Finding it again beneath layer.api means a move, not
    // a second node.
    outcome.children = {runNode("unit.x", "layer.api", 2, "text x")};
    runTask(writer->writeResult(outcome));

    const MapDocument moved = document();
    QHash<QString, MapNode> byId;
    for (const MapNode& node : moved.nodes) byId.insert(node.id, node);
    EXPECT_EQ(byId.value("x").parentId, QStringLiteral("api"));
    // below keeps its parent and travels along, so only the top of the branch is changed.
    EXPECT_EQ(byId.value("below").parentId, QStringLiteral("x"));
    // The parent part of the hash has to follow the move. Left at layer.ui, the node would look as
    // if someone else had moved it.
    EXPECT_EQ(AnalysisHash::parse(attributeOf(byId.value("x"), "twl.analysisHash")).p, analysisHash8("layer.api"));
    EXPECT_EQ(attributeOf(byId.value("x"), "twl.analysisRunId"), kRun);
    EXPECT_EQ(writer->keyMap().value("unit.x"), QStringLiteral("x"));

    const QList<AnalysisRunEvent> events = journal();
    ASSERT_EQ(events.size(), 2);
    // The move is journalled with the node ids of both parents, which is enough to reverse it.
    EXPECT_EQ(fromUtf8(compactJson(events[0].payload)),
              QStringLiteral(R"({"key":"unit.x","nodeId":"x","from":"ui","to":"api"})"));
    EXPECT_EQ(events[1].kind, QStringLiteral("marked"));
    EXPECT_EQ(events[1].payload["before"]["twl.analysisRunId"], "run-1");
    // The mark entry after the move changes the run id from run-1 to this run, since this run has
    // now placed the node.
    EXPECT_EQ(events[1].payload["set"]["twl.analysisRunId"], toUtf8(kRun));
}

TEST_F(ExpansionWriterTest, AnAnalysisRunAgainRecordsItsBasisAndGivesTheRootItsRun) {
    // Only the id matters here, because the journal records which runs the new one is based on.
    StoredRun earlier;
    earlier.run.id = QStringLiteral("run-1");
    // The reference to `earlier` is used while makeWriter runs, not later, so the local only has
    // to outlive this call.
    auto writer = makeWriter([&earlier](ExpansionWriterSetup& setup) {
        setup.reanalysis = true;
        setup.everything = true;
        setup.earlierRuns = {earlier};
    });
    runTask(writer->afterRunRecorded());
    const QList<AnalysisRunEvent> events = journal();
    // Two entries: the basis of the run, and the root being marked with this run's id and time.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(fromUtf8(compactJson(events[0].payload)), QStringLiteral(R"({"basedOn":["run-1"],"everything":true})"));
    EXPECT_EQ(events[1].kind, QStringLiteral("marked"));
    const MapNode root = *nodeWithKey(QStringLiteral("root"));
    EXPECT_EQ(attributeOf(root, "twl.analysisRunId"), kRun);
    EXPECT_EQ(attributeOf(root, "twl.analysisRunAt"), kTime);

    // A resumed session continues a run whose basis is already in the journal. Writing it again
    // would record it twice.
    auto resumed = makeWriter([&earlier](ExpansionWriterSetup& setup) {
        setup.reanalysis = true;
        setup.resumed = true;
        setup.earlierRuns = {earlier};
    });
    runTask(resumed->afterRunRecorded());
    // Still the two entries from the first writer.
    EXPECT_EQ(journal().size(), 2);
}

TEST_F(ExpansionWriterTest, ANodeWhoseEvidenceIsUnchangedReusesWhatTheEarlierRunFound) {
    // The three children differ in what is known of them: a is on the map and in the earlier run's
    // record, b is in both but marked stale, and c is on the map alone.
    addAnalysed(QStringLiteral("a"), QStringLiteral("root"), QStringLiteral("layer.a"), QStringLiteral("root"));
    addAnalysed(QStringLiteral("b"), QStringLiteral("root"), QStringLiteral("layer.b"), QStringLiteral("root"));
    // The path '$[#]' addresses the position after the last element, so the mark is appended and
    // the existing attributes stay.
    run(
        QStringLiteral("UPDATE nodes SET attributes_json = json_insert(attributes_json, '$[#]', "
                       "json_object('key', 'twl.analysisStale', 'value', 'T1')) WHERE id = 'b'"));
    addAnalysed(QStringLiteral("c"), QStringLiteral("root"), QStringLiteral("layer.c"), QStringLiteral("root"));
    StoredRun earlier;
    earlier.run.id = QStringLiteral("run-1");
    AnalysisRunNode root = runNode(QStringLiteral("root"), std::nullopt, 0);
    root.status = AnalysisNodeStatus::expanded;
    // The stamps belong to the expanded node, not to its children. They are what is tested before
    // its answer is used again.
    root.evidenceStamps = {{"src/a.cpp", EvidenceStamp{10, 20}}};
    earlier.runNodes = {root, runNode("layer.a", "root", 1, "Stored A", "Stored detail.", {"src/a.cpp"}),
                        runNode("layer.b", "root", 1, "Stored B")};
    const auto withEarlier = [&earlier](ExpansionWriterSetup& setup) { setup.earlierRuns = {earlier}; };

    auto writer = makeWriter(withEarlier);
    const std::optional<UnchangedNode> reused = runTask(writer->unchangedChildren(QStringLiteral("root")));
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->evidenceStamps, root.evidenceStamps);
    // Of the three children b is left out because of its stale mark, although the earlier run
    // recorded it.
    ASSERT_EQ(reused->children.size(), 2);
    // For a recorded child the title, detail and evidence come from the earlier run, so it reads
    // "Stored A" and not "text a" as on the map.
    EXPECT_EQ(reused->children[0],
              (NodeProposal{"layer.a", "layer", "Stored A", "Stored detail.", QStringList{"src/a.cpp"}}));
    // No record exists for c, so its title is taken from the map node and its detail and evidence
    // are empty.
    EXPECT_EQ(reused->children[1], (NodeProposal{"layer.c", "layer", "text c", "", {}}));
    // Reusing children also binds their keys to the existing nodes, so a later expansion of
    // layer.a finds the right parent.
    EXPECT_EQ(writer->keyMap().value("layer.a"), QStringLiteral("a"));
    EXPECT_EQ(writer->keyMap().value("layer.c"), QStringLiteral("c"));
    EXPECT_FALSE(writer->keyMap().contains("layer.b"));

    evidenceUnchanged_ = false;
    // The temporary writer lives until the end of the full expression, so it is still there while
    // runTask waits for its coroutine.
    EXPECT_FALSE(runTask(makeWriter(withEarlier)->unchangedChildren(QStringLiteral("root"))));
    // Set back so that the truncation alone decides the last check.
    evidenceUnchanged_ = true;
    // An answer that was cut does not show all the children, so it is not reused even though the
    // evidence is the same.
    run(
        QStringLiteral("UPDATE nodes SET attributes_json = json_insert(attributes_json, '$[#]', "
                       "json_object('key', 'twl.analysisTruncated', 'value', '2')) WHERE id = 'root'"));
    EXPECT_FALSE(runTask(makeWriter(withEarlier)->unchangedChildren(QStringLiteral("root"))));
}

// The user may change the map between two steps of a run; a write must act on the map as it is then.
TEST_F(ExpansionWriterTest, AWriteReadsTheMapAsItIsNotAsAnEarlierStepReadIt) {
    StoredRun earlier;
    earlier.run.id = QStringLiteral("run-1");
    AnalysisRunNode root = runNode(QStringLiteral("root"), std::nullopt, 0);
    // A leaf in the earlier run lets the reuse test come to an answer, and gives the writer a
    // reason to have read the map.
    root.status = AnalysisNodeStatus::leaf;
    earlier.runNodes = {root};
    // Writing this outcome to a root without marks changes nothing. With a truncation mark it has
    // one to remove.
    NodeOutcome leaf;
    leaf.kind = NodeOutcomeKind::leaf;
    leaf.node = runNode(QStringLiteral("root"), std::nullopt, 0);

    struct Case {
        const char* name;
        std::function<void(ExpansionWriter&)> earlierStep;
    };
    // Both of the later cases make the writer read the map before the change is made, once through
    // the reuse test and once through a write.
    const QList<Case> cases{
        {"no earlier step", [](ExpansionWriter&) {}},
        {"a reuse test", [](ExpansionWriter& writer) { runTask(writer.unchangedChildren(QStringLiteral("root"))); }},
        {"a write that changed nothing", [&leaf](ExpansionWriter& writer) { runTask(writer.writeResult(leaf)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its own attributes, so the root is put back to its bare key.
        setAttributes(QStringLiteral("root"), R"([{"key":"twl.analysisKey","value":"root"}])");
        auto writer = makeWriter([&earlier](ExpansionWriterSetup& setup) { setup.earlierRuns = {earlier}; });
        c.earlierStep(*writer);
        // Changes the row directly between the two steps, as an edit from outside would. The
        // writer gets no notice of it.
        setAttributes(QStringLiteral("root"), R"([{"key":"twl.analysisKey","value":"root"},)"
                                              R"({"key":"twl.analysisTruncated","value":"4"}])");

        runTask(writer->writeResult(leaf));
        // Working from the map as it was read earlier, the writer would see no mark and leave this
        // one in place.
        EXPECT_FALSE(attributeOf(*nodeWithKey(QStringLiteral("root")), "twl.analysisTruncated"));
        ASSERT_FALSE(journal().isEmpty());
        // The journal grows over the cases, so the last entry is the one from this write. Its
        // "before" holds 4, a value that exists only since the change above.
        EXPECT_EQ(journal().last().payload["before"]["twl.analysisTruncated"], "4");
    }
}

// A writer keeps its measurer from batch to batch: a size the editor reports after the first batch
// still reaches the next, and holds only while its signature is the node's.
TEST_F(ExpansionWriterTest, ASizeTheEditorReportsLaterHoldsWhileItsNodeIsUnchanged) {
    struct Case {
        const char* name;
        // Reported before the second batch; none when empty.
        std::function<QHash<QString, PresizedBox>(const MapNode& tall)> report;
        bool taken;
    };
    // A box 900 high for node x, with a signature saying which state of the node was measured.
    const auto tallBox = [](QString signature) {
        return QHash<QString, PresizedBox>{{QStringLiteral("x"), PresizedBox{std::move(signature), QSizeF(120, 900)}}};
    };
    // The first case has to stay first, because its position is the baseline for the other two.
    const QList<Case> cases{
        {"nothing reported", [](const MapNode&) { return QHash<QString, PresizedBox>(); }, false},
        {"reported for the node as it is",
         [&](const MapNode& tall) { return tallBox(sizeSignature(tall, false, false)); }, true},
        {"reported for the node as it was before a change",
         [&](const MapNode& tall) {
             // The same node with another text gives another signature. A size measured for that
             // text must not be used for the present one.
             return tallBox(sizeSignature(tall.copyWith({.text = QStringLiteral("old")}), false, false));
         },
         false},
    };
    std::optional<NodePosition> untaken;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case added so that every layout starts from the same map.
        run(QStringLiteral("DELETE FROM nodes WHERE id NOT IN ('root')"));
        addNode(QStringLiteral("x"), QStringLiteral("m1"), QStringLiteral("root"));
        // x has no analysis attributes and stands where the new nodes need space. Its final height
        // shows how large the writer took it to be.
        run(QStringLiteral("UPDATE nodes SET position_x = 250, position_y = 60 WHERE id = 'x'"));
        // Emptied before the writer is made, so the first batch runs without reported sizes in all
        // cases.
        reported_.clear();
        auto writer = makeWriter();
        NodeOutcome first;
        first.kind = NodeOutcomeKind::expanded;
        first.node = runNode(QStringLiteral("root"), std::nullopt, 0);
        first.children = {runNode("layer.a", "root", 1, "A")};
        runTask(writer->writeResult(first));

        // Read again after the first batch, as that batch may have changed the node and the
        // signature must match what the second one finds.
        MapNode tall;
        for (const MapNode& node : document().nodes)
            if (node.id == QLatin1String("x")) tall = node;
        // The report comes between two batches of the same writer, which is the situation under
        // test.
        reported_ = c.report(tall);
        NodeOutcome second;
        second.kind = NodeOutcomeKind::expanded;
        second.node = runNode(QStringLiteral("layer.a"), QStringLiteral("root"), 1, "A");
        // Two children beneath layer.a need more room than one node, so the layout has to deal
        // with x again.
        second.children = {runNode("unit.b", "layer.a", 2, "B"), runNode("unit.c", "layer.a", 2, "C")};
        runTask(writer->writeResult(second));

        std::optional<NodePosition> x;
        for (const MapNode& node : document().nodes)
            if (node.id == QLatin1String("x")) x = NodePosition{node.positionX, node.positionY};
        // Both the node and its vertical position must be present, since y is dereferenced below.
        ASSERT_TRUE(x && x->y);
        // Set by the first case alone and kept for the comparisons that follow.
        if (!untaken) untaken = x;
        // Only equality with the baseline is tested, not a coordinate, so the test does not depend
        // on the spacing the layout uses.
        if (c.taken)
            EXPECT_NE(x->y, untaken->y) << "the tall box moved the node further";
        else
            EXPECT_EQ(x->y, untaken->y);
    }
}

// The temporary id carries the analysis key, which is how a new node can later be matched to the
// key it stands for.
MapEdit addChild(const QString& tempId) {
    MapEdit edit;
    edit.action = MapEditAction::addChild;
    edit.parentId = QStringLiteral("p");
    edit.text = tempId;
    edit.tempId = tempId;
    return edit;
}

TEST(BindNewNodes, PairsTheAppliedAddChildEditsWithTheAddedNodesOrFails) {
    UndoHistory history{UndoHistory::Callback()};
    const auto added = [&history](const QString& id) {
        MapNode node;
        node.id = id;
        // The database is null because the pairing reads the node from the command and does not
        // need the command to be run.
        return std::make_shared<AddNodeCommand>(nullptr, history, node);
    };
    const QList<MapEdit> edits{addChild("unit.a"), addChild("unit.skipped"), addChild("unit.b")};
    EditBatchResult batch;
    // Skipped edits are named by their position, counted from zero, so 1 is unit.skipped.
    batch.skipped = {SkippedEdit{1}};
    batch.undoEntry = std::make_shared<CompoundCommand>(CompoundCommand::Steps{added("n1"), added("n2")}, "label");
    // Without the skipped edit, unit.a and unit.b remain and are matched in order with n1 and n2.
    // Ignoring the skip would give n2 to unit.skipped.
    EXPECT_EQ(bindNewNodes(edits, batch), (QList<std::pair<QString, QString>>{{"unit.a", "n1"}, {"unit.b", "n2"}}));

    // Now all three edits count as applied, but the batch still holds two added nodes.
    batch.skipped.clear();
    try {
        bindNewNodes(edits, batch);
        ADD_FAILURE() << "a count that does not match was accepted";
    } catch (const StateError& error) {
        // An unequal count is refused as a whole. Pairing as far as possible would bind keys to
        // the wrong nodes.
        EXPECT_STREQ(error.what(), "The applier added 2 nodes for 3 children.");
    }
}

}  // namespace
}  // namespace tarnwell
