// The run store on a real encrypted database: its statements, its refusals (which write nothing)
// and the invariants of node_count and positions.

#include "app/analysis/engine/run_store.h"
#include "app/db/map_database.h"
#include "tests/db/map_fixture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Builds the least a node needs. Kind is fixed and the title comes from the key, so "k0" gets
// "Title of k0". The level is taken as given and not matched to the parent's, which lets the
// resume test hang nodes of level 2 and 3 straight under a root of level 0. Stamps, attempts and
// the map node id stay at their defaults unless a test sets them.
AnalysisRunNode runNode(const QString& key, const std::optional<QString>& parent, int level,
                        AnalysisNodeStatus status = AnalysisNodeStatus::pending) {
    AnalysisRunNode node;
    node.key = key;
    node.parentKey = parent;
    node.kind = QStringLiteral("layer");
    node.title = QStringLiteral("Title of ") + key;
    node.level = level;
    node.status = status;
    return node;
}

// Gives each test a fresh map "m1" with one sheet "s1" and a clock that moves only when told to,
// so that stored times can be compared exactly.
class RunStoreTest : public test::MapFixture {
protected:
    RunStoreTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        // Later than the default start of 1'000 in runRecord, so a time taken from the clock can't
        // be mistaken for the run's own start.
        clock_->setMilliseconds(5'000);
    }

    // The start time decides which run counts as newest, so tests about order pass their own.
    // Passing no sheet leaves the choice to the store's default. Language and limits stay unset
    // here, which the test of the defaults relies on.
    AnalysisRun runRecord(const QString& id, qint64 startedMs = 1'000,
                          std::optional<QString> sheet = QStringLiteral("s1")) {
        AnalysisRun record;
        record.id = id;
        record.mapId = QStringLiteral("m1");
        record.sheetId = std::move(sheet);
        record.rootPath = QStringLiteral("/p");
        record.lens = QStringLiteral("architecture");
        record.modelId = QStringLiteral("model");
        record.maxLevel = 2;
        record.startedAt = Timestamp::fromMillisecondsSinceEpoch(startedMs, true);
        return record;
    }

    // A run goes in together with its root, so node_count is 1 from the start and the first child
    // recorded later takes position 1.
    void insert(const AnalysisRun& record) {
        runTask(store_.insertRun(record, runNode(QStringLiteral("root"), std::nullopt, 0)));
    }

    // Every row of the three tables.
    QList<QList<SqlRow>> tables() {
        // Taken before and after a refused call and compared whole. The node and event queries
        // name their order, so two snapshots differ only when the data does.
        return {dump(QStringLiteral("analysis_runs")),
                rows(QStringLiteral("SELECT * FROM analysis_run_nodes ORDER BY "
                                    "run_id, position")),
                rows(QStringLiteral("SELECT * FROM analysis_run_events ORDER BY seq"))};
    }

    // QList::value(0) gives a default-made row when no run matches, where indexing an empty list
    // would be out of range. nodeRow below does the same.
    SqlRow runRow(const QString& id) {
        return rows(QStringLiteral("SELECT * FROM analysis_runs WHERE id = ?"), {id}).value(0);
    }
    SqlRow nodeRow(const QString& runId, const QString& key) {
        return rows(QStringLiteral("SELECT * FROM analysis_run_nodes WHERE run_id = ? AND node_key = ?"), {runId, key})
            .value(0);
    }

    // Made with the database alone, so it brings no default sheet, language or limits. The test of
    // those defaults makes a second store on the same database.
    AnalysisRunStore store_{database_};
};

TEST_F(RunStoreTest, InsertWritesTheRunWithItsRootAndTheStoresDefaults) {
    // The record passed in has no sheet, language or limits, so the three values read back can
    // only have come from this store.
    const AnalysisRunStore withDefaults(database_, QStringLiteral("s-default"), QStringLiteral("French"),
                                        OrderedJson{{"maxAttempts", 5}});
    runTask(withDefaults.insertRun(runRecord(QStringLiteral("r1"), 1'000, std::nullopt),
                                   runNode(QStringLiteral("root"), std::nullopt, 0)));
    const SqlRow row = runRow(QStringLiteral("r1"));
    EXPECT_EQ(row.value(QStringLiteral("sheet_id")), SqlValue(QStringLiteral("s-default")));
    EXPECT_EQ(row.value(QStringLiteral("language")), SqlValue(QStringLiteral("French")));
    // Compared as text, so the compact form without spaces is part of what is checked.
    EXPECT_EQ(row.value(QStringLiteral("limits_json")), SqlValue(QStringLiteral(R"({"maxAttempts":5})")));
    EXPECT_EQ(row.value(QStringLiteral("node_count")), SqlValue(qint64(1)));
    // From the clock, not from the record's start of 1'000.
    EXPECT_EQ(row.value(QStringLiteral("updated_at_ms")), SqlValue(qint64(5'000)));
    EXPECT_TRUE(isNull(row.value(QStringLiteral("ended_at_ms"))));

    // Without defaults, no limits store NULL rather than an empty object, and no stamps likewise.
    insert(runRecord(QStringLiteral("r2")));
    EXPECT_TRUE(isNull(runRow(QStringLiteral("r2")).value(QStringLiteral("limits_json"))));
    const SqlRow root = nodeRow(QStringLiteral("r2"), QStringLiteral("root"));
    EXPECT_EQ(root.value(QStringLiteral("position")), SqlValue(qint64(0)));
    // Absent stamps and absent evidence are stored differently: NULL for the stamps, an empty JSON
    // array for the evidence.
    EXPECT_TRUE(isNull(root.value(QStringLiteral("evidence_stamps_json"))));
    EXPECT_EQ(root.value(QStringLiteral("evidence_json")), SqlValue(QStringLiteral("[]")));

    const auto stored = runTask(store_.loadRun(QStringLiteral("r1")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->run.sheetId, QStringLiteral("s-default"));
    EXPECT_EQ(stored->runNodes.size(), 1);
    // Reading an unknown run answers with nothing, whereas recording a result or appending events
    // for one throws.
    EXPECT_FALSE(runTask(store_.loadRun(QStringLiteral("nope"))));
}

// Runs each refusal against the same three runs: "live" accepts results, "ended" has finished, and
// "orphan" has lost its map. Since a refused call must change nothing, the cases can share this
// data without affecting one another.
TEST_F(RunStoreTest, RefusalsWriteNothing) {
    insert(runRecord(QStringLiteral("live")));
    insert(runRecord(QStringLiteral("ended")));
    runTask(store_.endRun(QStringLiteral("ended"), AnalysisRunState::finished, true, std::nullopt));
    addMap(QStringLiteral("m2"));
    AnalysisRun orphan = runRecord(QStringLiteral("orphan"));
    orphan.mapId = QStringLiteral("m2");
    insert(orphan);
    // Removes the map row but not the run's. The orphan cases below depend on that, as they expect
    // the message about a missing map and not the one about a missing run.
    run(QStringLiteral("DELETE FROM maps WHERE id = 'm2'"));

    // Builds a result for the node "key" with the given children. Each child names that node as
    // its parent, except "foreign.x", which names "other" and so sets off the parent check.
    const auto result = [](std::optional<QString> parent, QStringList childKeys, QString key = QStringLiteral("root")) {
        RunResultRecord record;
        record.node = runNode(key, parent, 0, AnalysisNodeStatus::expanded);
        for (const QString& child : childKeys)
            record.children << runNode(child, child == QStringLiteral("foreign.x") ? QStringLiteral("other") : key, 1);
        // Bytes and the request flag are set so that counters written ahead of a refusal would
        // show up in the comparison of the tables.
        record.bytesRead = 10;
        record.countsAsRequest = true;
        return record;
    };
    const QString noMapText = QStringLiteral("The map of the analysis run \"orphan\" is gone.");
    // The call is kept as a function so that it starts only after its own snapshot has been taken.
    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> call;
        QString message;
        // Whether the error must be a RunMapGone, the kind of StateError that tells a lost map
        // from other refusals. False means it must not be one.
        bool mapGone = false;
    };
    const Case cases[] = {
        {"run id taken", [&] { return store_.insertRun(runRecord(QStringLiteral("live")), runNode("root", {}, 0)); },
         QStringLiteral("The analysis run \"live\" already exists.")},
        {"insert on a missing map",
         [&] {
             // A fresh id together with a map that was not added, so the refusal comes from the
             // map and not from a taken id.
             AnalysisRun gone = runRecord(QStringLiteral("new"));
             gone.mapId = QStringLiteral("m9");
             return store_.insertRun(gone, runNode("root", {}, 0));
         },
         QStringLiteral("The map of the analysis run \"new\" is gone."), true},
        {"record on a missing run",
         [&] { return store_.recordResult(QStringLiteral("nope"), result(std::nullopt, {})); },
         QStringLiteral("There is no analysis run \"nope\".")},
        {"record when the map is gone",
         [&] { return store_.recordResult(QStringLiteral("orphan"), result(std::nullopt, {})); }, noMapText, true},
        {"record on an ended run",
         [&] { return store_.recordResult(QStringLiteral("ended"), result(std::nullopt, {QStringLiteral("a")})); },
         QStringLiteral("The analysis run \"ended\" has ended.")},
        {"record of an unknown node",
         [&] { return store_.recordResult(QStringLiteral("live"), result({}, {}, QStringLiteral("ghost"))); },
         QStringLiteral("The analysis run \"live\" has no node \"ghost\".")},
        {"a child of another parent",
         [&] {
             // "a" is a valid child and stands before the bad one, so a store that wrote children
             // as it checked them would leave "a" behind.
             return store_.recordResult(QStringLiteral("live"), result({}, {"a", "foreign.x"}));
         },
         QStringLiteral("The node \"foreign.x\" is not a child of \"root\".")},
        {"a child key already stored",
         [&] {
             // This child names "root" as its parent too, so it passes the parent check and is
             // refused for its key alone.
             return store_.recordResult(QStringLiteral("live"), result({}, {"a", "root"}));
         },
         QStringLiteral("The analysis run \"live\" already has a node \"root\".")},
        {"a child key repeated",
         [&] {
             // Neither "a" is stored yet, so comparing with the stored keys is not enough: the
             // keys within the list have to be compared with each other as well.
             return store_.recordResult(QStringLiteral("live"), result({}, {"a", "b", "a"}));
         },
         QStringLiteral("The analysis run \"live\" already has a node \"a\".")},
        {"empty events on a missing run", [&] { return store_.appendEvents(QStringLiteral("nope"), {}); },
         QStringLiteral("There is no analysis run \"nope\".")},
        {"events when the map is gone",
         [&] {
             return store_.appendEvents(QStringLiteral("orphan"), {AnalysisRunEvent{0, "resumed", {}, {}}});
         },
         noMapText, true},
        {"end when the map is gone",
         [&] { return store_.endRun(QStringLiteral("orphan"), AnalysisRunState::cancelled, false, {}); }, noMapText,
         true},
        {"resume of a missing run", [&] { return store_.resumeRun(QStringLiteral("nope"), 3); },
         QStringLiteral("There is no analysis run \"nope\".")},
        {"revert when the map is gone", [&] { return store_.markAnalysisRunReverted(QStringLiteral("orphan")); },
         noMapText, true},
    };
    // The rows so far carry 5'000. With the clock moved on, a refused call that still touched
    // updated_at_ms would change a row; at the old time it would write the same value and go
    // unnoticed.
    clock_->setMilliseconds(9'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = tables();
        try {
            runTask(c.call());
            // Not fatal, so the tables are still compared and the remaining cases still run.
            ADD_FAILURE() << "no refusal";
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), c.message);
            // The error is caught by reference, which keeps its real type for this cast. A copy
            // caught as StateError would make the cast fail for every case.
            EXPECT_EQ(dynamic_cast<const RunMapGone*>(&error) != nullptr, c.mapGone);
        }
        EXPECT_EQ(tables(), before);
    }
}

TEST_F(RunStoreTest, RecordingAResultUpdatesTheNodeAndAddsChildrenAtTheNextPositions) {
    insert(runRecord(QStringLiteral("r")));
    AnalysisRunNode root = runNode(QStringLiteral("root"), std::nullopt, 0, AnalysisNodeStatus::expanded);
    root.attempts = 1;
    root.evidenceStamps = {{QStringLiteral("a.cpp"), EvidenceStamp{3, 4}}};
    root.mapNodeId = QStringLiteral("n-root");
    // In order: the node, its children, the bytes read and whether it counts as a request. The
    // three children take positions 1 to 3 after the root's 0, and node_count goes from 1 to 4.
    RunResultRecord first{root, {runNode("a", "root", 1), runNode("b", "root", 1), runNode("c", "root", 1)}, 100, true};
    clock_->setMilliseconds(6'000);
    runTask(store_.recordResult(QStringLiteral("r"), first));

    // A later result without stamps or map node id keeps the stored ones and adds its bytes.
    AnalysisRunNode again = runNode(QStringLiteral("root"), std::nullopt, 0, AnalysisNodeStatus::leaf);
    // Adds 5 bytes to the 100 already there. With the last flag false the request count stays at
    // 1, and with no children node_count stays at 4.
    runTask(store_.recordResult(QStringLiteral("r"), RunResultRecord{again, {}, 5, false}));

    const SqlRow row = runRow(QStringLiteral("r"));
    EXPECT_EQ(row.value(QStringLiteral("node_count")), SqlValue(qint64(4)));
    EXPECT_EQ(row.value(QStringLiteral("bytes_read")), SqlValue(qint64(105)));
    EXPECT_EQ(row.value(QStringLiteral("requests")), SqlValue(qint64(1)));
    EXPECT_EQ(row.value(QStringLiteral("updated_at_ms")), SqlValue(qint64(6'000)));

    const auto stored = runTask(store_.loadRun(QStringLiteral("r")));
    ASSERT_EQ(stored->runNodes.size(), 4);
    QStringList order;
    for (const AnalysisRunNode& node : stored->runNodes) order << node.key;
    // Position order. Sorting by key would put "root" last.
    EXPECT_EQ(order, (QStringList{"root", "a", "b", "c"}));
    const AnalysisRunNode& storedRoot = stored->runNodes.first();
    // The status is replaced by the later result, while the stamps and the map node id, which that
    // result lacks, are kept.
    EXPECT_EQ(storedRoot.status, AnalysisNodeStatus::leaf);
    EXPECT_EQ(storedRoot.evidenceStamps, root.evidenceStamps);
    EXPECT_EQ(storedRoot.mapNodeId, QStringLiteral("n-root"));
    // Bytes are summed on the node as well as on the run. Both totals are 105 here because both
    // results were for the root.
    EXPECT_EQ(storedRoot.bytesRead, 105);
    EXPECT_EQ(nodeRow(QStringLiteral("r"), QStringLiteral("c")).value(QStringLiteral("position")), SqlValue(qint64(3)));
}

TEST_F(RunStoreTest, LongListsAreWrittenAndCheckedAcrossStatementGroups) {
    insert(runRecord(QStringLiteral("r")));
    RunResultRecord wide{runNode(QStringLiteral("root"), std::nullopt, 0, AnalysisNodeStatus::expanded), {}, 0, true};
    // Keys k0 to k449 take positions 1 to 450, so with the root the run has 451 nodes and k449
    // sits at 450.
    for (int i = 0; i < 450; ++i) wide.children << runNode(QStringLiteral("k%1").arg(i), QStringLiteral("root"), 1);
    runTask(store_.recordResult(QStringLiteral("r"), wide));
    EXPECT_EQ(runRow(QStringLiteral("r")).value(QStringLiteral("node_count")), SqlValue(qint64(451)));
    EXPECT_EQ(nodeRow(QStringLiteral("r"), QStringLiteral("k449")).value(QStringLiteral("position")),
              SqlValue(qint64(450)));

    // The stored key sits in the second group of keys read back, so only reading every group finds it.
    RunResultRecord clash{
        runNode(QStringLiteral("k0"), QStringLiteral("root"), 1, AnalysisNodeStatus::expanded), {}, 0, true};
    // 420 new keys come first and the clash is added last. Its parent and level fit k0, so only
    // the key, already stored under the root, can cause the refusal.
    for (int i = 0; i < 420; ++i) clash.children << runNode(QStringLiteral("new%1").arg(i), QStringLiteral("k0"), 2);
    clash.children << runNode(QStringLiteral("k300"), QStringLiteral("k0"), 2);
    const auto before = tables();
    EXPECT_THROW(runTask(store_.recordResult(QStringLiteral("r"), clash)), StateError);
    EXPECT_EQ(tables(), before);

    QSet<QString> deleted;
    // k0 is among these. The refused result would have made it expanded, and an expanded node is
    // not turned into a leaf; since nothing of that result was written, k0 is still pending and
    // the count below reaches 450, not 449.
    for (int i = 0; i < 450; ++i) deleted.insert(QStringLiteral("k%1").arg(i));
    runTask(store_.markNodesDeleted(QStringLiteral("r"), deleted));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_run_nodes WHERE status = 'leaf'")),
              SqlValue(qint64(450)));
}

// A run made with a maximum level of 2 is resumed with 3. Nodes that are pending or beyond depth
// are sorted anew by the new limit, and the other statuses are left as they were.
TEST_F(RunStoreTest, ResumeResplitsOnlyPendingAndBeyondDepthByLevel) {
    insert(runRecord(QStringLiteral("r")));
    RunResultRecord result{runNode(QStringLiteral("root"), std::nullopt, 0, AnalysisNodeStatus::expanded), {}, 0, true};
    // p2 and p3 start with the status opposite to the one they should end with, so both directions
    // of the change are covered. f1 and i3 must stay as they are, on whichever side of the limit
    // they lie.
    result.children = {runNode("p2", "root", 2, AnalysisNodeStatus::beyondDepth),
                       runNode("p3", "root", 3, AnalysisNodeStatus::pending),
                       runNode("f1", "root", 1, AnalysisNodeStatus::failed),
                       runNode("i3", "root", 3, AnalysisNodeStatus::incomplete)};
    runTask(store_.recordResult(QStringLiteral("r"), result));
    // A stop reason, a failure and an end time are all stored first, so that the checks at the end
    // show resuming clears them.
    runTask(store_.setStopReason(QStringLiteral("r"), AnalysisStopReason::timeLimit));
    runTask(store_.endRun(QStringLiteral("r"), AnalysisRunState::stopped, false, ExpansionFailure::timeout));
    runTask(store_.resumeRun(QStringLiteral("r"), 3));

    const auto status = [&](const char* key) {
        return nodeRow(QStringLiteral("r"), QString::fromLatin1(key)).value(QStringLiteral("status"));
    };
    // Level 2 is below the new limit of 3, so the node may be expanded again.
    EXPECT_EQ(status("p2"), SqlValue(QStringLiteral("pending")));
    // Level 3 is the limit itself, and a node there is not expanded any further.
    EXPECT_EQ(status("p3"), SqlValue(QStringLiteral("beyondDepth")));
    EXPECT_EQ(status("f1"), SqlValue(QStringLiteral("failed")));
    EXPECT_EQ(status("i3"), SqlValue(QStringLiteral("incomplete")));
    EXPECT_EQ(status("root"), SqlValue(QStringLiteral("expanded")));
    const AnalysisRun resumed = *runTask(store_.runById(QStringLiteral("r")));
    EXPECT_EQ(resumed.state, AnalysisRunState::running);
    EXPECT_EQ(resumed.maxLevel, 3);
    EXPECT_FALSE(resumed.stopReason);
    EXPECT_FALSE(resumed.failure);
    EXPECT_FALSE(resumed.endedAt);
}

TEST_F(RunStoreTest, StopReasonSurvivesTheEndOnlyWhenStopped) {
    // Both runs get the same stop reason before they end, so the state they end in is the only
    // difference. The state's name serves as the run id.
    for (const AnalysisRunState state : {AnalysisRunState::stopped, AnalysisRunState::cancelled}) {
        const QString id = name(state);
        insert(runRecord(id));
        runTask(store_.setStopReason(id, AnalysisStopReason::readLimit));
        runTask(store_.endRun(id, state, false, std::nullopt));
        const AnalysisRun ended = *runTask(store_.runById(id));
        EXPECT_EQ(ended.stopReason.has_value(), state == AnalysisRunState::stopped) << id.toStdString();
        EXPECT_EQ(ended.endedAt->millisecondsSinceEpoch(), 5'000);
    }
}

TEST_F(RunStoreTest, LimitsOfNothingStoreNull) {
    insert(runRecord(QStringLiteral("r")));
    runTask(store_.setLimits(QStringLiteral("r"), OrderedJson{{"maxAttempts", 3}}));
    EXPECT_EQ(runRow(QStringLiteral("r")).value(QStringLiteral("limits_json")),
              SqlValue(QStringLiteral(R"({"maxAttempts":3})")));
    // An empty object clears the limits stored just before, and the column goes back to NULL
    // instead of holding "{}".
    runTask(store_.setLimits(QStringLiteral("r"), OrderedJson::object()));
    EXPECT_TRUE(isNull(runRow(QStringLiteral("r")).value(QStringLiteral("limits_json"))));
}

TEST_F(RunStoreTest, DeletingRunsOfASheetKeepsTheNewestThreeAndRunningOnes) {
    // Starts run from 1'000 to 1'005, so r3, r4 and r5 are the newest three.
    for (int i = 0; i < 6; ++i) insert(runRecord(QStringLiteral("r%1").arg(i), 1'000 + i));
    // Gives r0 an event, so that the later count of 0 shows a run's events go with it.
    runTask(store_.appendEvents(QStringLiteral("r0"), {AnalysisRunEvent{0, "resumed", OrderedJson::object(), {}}}));
    // r1 is older than the newest three but still running; every other old run has ended.
    for (const char* id : {"r0", "r2"})
        runTask(store_.endRun(QString::fromLatin1(id), AnalysisRunState::finished, true, {}));

    // Only r0 and r2 go. Running runs take up places among the newest three: if ended runs alone
    // were counted, r0 and r2 would fill two of those places and stay.
    EXPECT_EQ(runTask(store_.deleteRunsOfSheet(QStringLiteral("s1"))), 2);
    QStringList left;
    for (const SqlRow& row : dump(QStringLiteral("analysis_runs"))) left << storedText(row.value(QStringLiteral("id")));
    EXPECT_EQ(left, (QStringList{"r1", "r3", "r4", "r5"}));
    EXPECT_EQ(count(QStringLiteral("analysis_run_events")), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_run_nodes WHERE run_id IN ('r0', 'r2')")),
              SqlValue(qint64(0)));
    // A second call finds nothing more to delete, as r1 is still running.
    EXPECT_EQ(runTask(store_.deleteRunsOfSheet(QStringLiteral("s1"))), 0);
}

TEST_F(RunStoreTest, ListsAreNewestFirstWithTheLaterInsertFirstOnATie) {
    addSheet(QStringLiteral("s2"), QStringLiteral("m1"));
    insert(runRecord(QStringLiteral("old"), 1'000));
    insert(runRecord(QStringLiteral("tie-first"), 2'000));
    // Starts at the same time as "tie-first" but on another sheet, so it serves both the tie and
    // the choice by sheet.
    insert(runRecord(QStringLiteral("tie-second"), 2'000, QStringLiteral("s2")));
    QStringList ids;
    for (const AnalysisRun& listed : runTask(store_.runsOfMap(QStringLiteral("m1")))) ids << listed.id;
    EXPECT_EQ(ids, (QStringList{"tie-second", "tie-first", "old"}));
    // "tie-second" comes first in the map's list but lies on s2, so for s1 the answer is the next
    // one.
    EXPECT_EQ(runTask(store_.latestRunFor(QStringLiteral("m1"), QStringLiteral("s1")))->id,
              QStringLiteral("tie-first"));
    // A sheet without runs answers the newest run of the map.
    EXPECT_EQ(runTask(store_.latestRunFor(QStringLiteral("m1"), QStringLiteral("s9")))->id,
              QStringLiteral("tie-second"));
    EXPECT_EQ(runTask(store_.latestRunFor(QStringLiteral("m1"), std::nullopt))->id, QStringLiteral("tie-second"));
}

TEST_F(RunStoreTest, RevertIsWrittenOnceAndUndoneToTheRecordedState) {
    insert(runRecord(QStringLiteral("r")));
    runTask(store_.endRun(QStringLiteral("r"), AnalysisRunState::stopped, false, {}));
    runTask(store_.markAnalysisRunReverted(QStringLiteral("r")));
    // Must add no second event. That event would record "reverted" as the state to go back to, and
    // undoing would then lead nowhere.
    runTask(store_.markAnalysisRunReverted(QStringLiteral("r")));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_run_events WHERE kind = 'reverted'")),
              SqlValue(qint64(1)));
    EXPECT_EQ(runTask(store_.runById(QStringLiteral("r")))->state, AnalysisRunState::reverted);
    runTask(store_.undoRevert(QStringLiteral("r")));
    EXPECT_EQ(runTask(store_.runById(QStringLiteral("r")))->state, AnalysisRunState::stopped);
    // Not reverted any more: a second undo changes nothing.
    runTask(store_.undoRevert(QStringLiteral("r")));
    // The number is the sequence after which to read, so -1 gives every event.
    QStringList kinds;
    for (const AnalysisRunEvent& event : runTask(store_.eventsOf(QStringLiteral("r"), -1))) kinds << event.kind;
    EXPECT_EQ(kinds, (QStringList{"reverted", "revertUndone"}));

    // A reverted event without a state undoes to cancelled.
    insert(runRecord(QStringLiteral("bare")));
    // Set by hand, because markAnalysisRunReverted would add its own event, with the state this
    // case needs to be absent.
    run(QStringLiteral("UPDATE analysis_runs SET state = 'reverted' WHERE id = 'bare'"));
    runTask(store_.appendEvents(QStringLiteral("bare"), {AnalysisRunEvent{0, "reverted", OrderedJson::object(), {}}}));
    runTask(store_.undoRevert(QStringLiteral("bare")));
    EXPECT_EQ(runTask(store_.runById(QStringLiteral("bare")))->state, AnalysisRunState::cancelled);
}

TEST_F(RunStoreTest, NodesFoundDeletedBecomeLeavesUnlessAlreadyDone) {
    insert(runRecord(QStringLiteral("r")));
    RunResultRecord result{runNode(QStringLiteral("root"), std::nullopt, 0, AnalysisNodeStatus::expanded), {}, 0, true};
    result.children = {runNode("p", "root", 1, AnalysisNodeStatus::pending),
                       runNode("f", "root", 1, AnalysisNodeStatus::failed),
                       runNode("e", "root", 1, AnalysisNodeStatus::expanded)};
    runTask(store_.recordResult(QStringLiteral("r"), result));
    const SqlValue updatedBefore = runRow(QStringLiteral("r")).value(QStringLiteral("updated_at_ms"));
    // Moved on so that a changed updated_at_ms would show. Marking nodes as deleted is expected to
    // leave the run's time alone.
    clock_->setMilliseconds(8'000);
    runTask(store_.markNodesDeleted(QStringLiteral("r"), {"p", "f", "e"}));
    const auto stored = runTask(store_.loadRun(QStringLiteral("r")));
    // loadRun returns the root first, and it was not among the deleted keys, so it is skipped.
    for (const AnalysisRunNode& node : stored->runNodes.mid(1)) {
        SCOPED_TRACE(node.key.toStdString());
        // An expanded node already has its result and keeps it. Pending and failed ones become
        // leaves, so there is nothing left to expand in them.
        const bool turned = node.key != QStringLiteral("e");
        EXPECT_EQ(node.status, turned ? AnalysisNodeStatus::leaf : AnalysisNodeStatus::expanded);
        EXPECT_EQ(node.leafReason, turned ? QStringLiteral("deleted from the map") : QString());
    }
    EXPECT_EQ(runRow(QStringLiteral("r")).value(QStringLiteral("updated_at_ms")), updatedBefore);
}

TEST_F(RunStoreTest, EventsKeepTheirOrderAndTakeTheAppendTimeWhenTheyHaveNone) {
    insert(runRecord(QStringLiteral("r")));
    clock_->setMilliseconds(7'000);
    QList<AnalysisRunEvent> events;
    // Only e0 brings its own time, 42. The other 59 have none and get the clock's 7'000.
    for (int i = 0; i < 60; ++i)
        events << AnalysisRunEvent{0, QStringLiteral("e%1").arg(i), OrderedJson{{"i", i}},
                                   i == 0 ? std::optional(Timestamp::fromMillisecondsSinceEpoch(42)) : std::nullopt};
    runTask(store_.appendEvents(QStringLiteral("r"), events));
    const QList<AnalysisRunEvent> stored = runTask(store_.eventsOf(QStringLiteral("r"), -1));
    ASSERT_EQ(stored.size(), 60);
    EXPECT_EQ(stored[0].at->millisecondsSinceEpoch(), 42);
    EXPECT_EQ(stored[59].at->millisecondsSinceEpoch(), 7'000);
    EXPECT_EQ(stored[59].kind, QStringLiteral("e59"));
    EXPECT_EQ(stored[59].payload, (OrderedJson{{"i", 59}}));
    // The given sequence itself is left out: after the event at index 57 come those at 58 and 59.
    EXPECT_EQ(runTask(store_.eventsOf(QStringLiteral("r"), stored[57].seq)).size(), 2);
    EXPECT_EQ(runRow(QStringLiteral("r")).value(QStringLiteral("updated_at_ms")), SqlValue(qint64(7'000)));
    // The latest event of any of the given kinds, and e7 was appended after e3.
    EXPECT_EQ(runTask(store_.latestEventOf(QStringLiteral("r"), {"e3", "e7"}))->kind, QStringLiteral("e7"));

    // No kinds: answered without a statement, so even a closed database does not fail it.
    database_->close();
    EXPECT_FALSE(runTask(store_.latestEventOf(QStringLiteral("r"), {})));
}

TEST_F(RunStoreTest, UnexploredFoldersSkipMalformedEntries) {
    insert(runRecord(QStringLiteral("r")));
    // A run without an "unexplored" event gives an empty list, not an error.
    EXPECT_TRUE(runTask(store_.unexploredFolders(QStringLiteral("r"))).isEmpty());
    // A well-formed entry that must not come back: only the latest event counts, and the lists of
    // several are not merged.
    const OrderedJson older{{"folders", OrderedJson::array({OrderedJson{{"path", "old"}, {"sourceFiles", 1}}})}};
    // Five entries, three of them malformed: "b" has no count, the path 3 is not a string, and
    // "text" is not an object. Each is skipped by itself, so src/c after them is still read.
    const OrderedJson newer = parseJson(R"({"folders":[{"path":"src/a","sourceFiles":9},{"path":"b"},
        {"path":3,"sourceFiles":1},"text",{"path":"src/c","sourceFiles":5}]})");
    // Neither event has a time, so both take the same one from the clock and the order of
    // appending decides which is the latest.
    runTask(store_.appendEvents(QStringLiteral("r"), {AnalysisRunEvent{0, "unexplored", older, {}},
                                                      AnalysisRunEvent{0, "unexplored", newer, {}}}));
    EXPECT_EQ(runTask(store_.unexploredFolders(QStringLiteral("r"))),
              (QList<UnexploredFolder>{{"src/a", 9}, {"src/c", 5}}));
}

}  // namespace
}  // namespace tarnwell
