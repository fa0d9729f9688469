// Carrying on a stopped run: the limits it resumes with, which map node a key stands for, and a
// whole stop-and-resume over the application's scope against the played model.

#include "app/analysis/engine/analysis_resume.h"
#include "app/analysis/engine/analysis_attributes.h"
#include "app/model/reserved_attributes.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Exercises picking up a stopped analysis, from single functions up to a whole session. The first
// tests hand plain values to the functions that choose limits, match keys to nodes and word a
// refusal; the next ones change rows in the fixture's database, and the last ones run sessions
// against a played model. Those session tests begin a run through the controller, bring it to its
// end and wait until the registry shows no activity before they edit rows by SQL and call resume.
// The order matters, because a run that is still going refuses to be resumed. Results are read
// back from the tables, the map document and the log.
QString text(const SqlValue& value) { return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString(); }

// The budget of a run stopped at its read limit becomes twice the larger of the stored budget and
// the bytes read. Every other stop reason, and no reason at all, hands the stored budget back as
// it was.
TEST(ResumeBasisTest, OnlyARunStoppedAtItsReadLimitResumesWithALargerReadBudget) {
    struct Case {
        std::optional<AnalysisStopReason> reason;
        // Empty means the stored limits carry no read budget, which has to survive the trip
        // through JSON as empty.
        std::optional<qint64> storedBudget;
        qint64 bytesRead;
        std::optional<qint64> expected;
    };
    // Worked through: 1000 stored and 1500 read gives 2 × 1500 = 3000; 4000 stored and 1500 read
    // gives 2 × 4000 = 8000; nothing stored and 700 read gives 2 × 700 = 1400. The time limit row
    // has no budget and must not gain one, even though 1500 bytes were read.
    const QList<Case> cases{
        {AnalysisStopReason::readLimit, 1000, 1500, 3000},
        {AnalysisStopReason::readLimit, 4000, 1500, 8000},
        {AnalysisStopReason::readLimit, std::nullopt, 700, 1400},
        {AnalysisStopReason::sizeLimit, 1000, 1500, 1000},
        {AnalysisStopReason::requestLimit, 1000, 1500, 1000},
        {AnalysisStopReason::timeLimit, std::nullopt, 1500, std::nullopt},
        {std::nullopt, 1000, 1500, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason ? name(*c.reason).toStdString() : "none");
        RunLimits stored = RunLimits::forDepth(AnalysisDepth::standard, AnalysisLens::features);
        stored.readBudgetBytes = c.storedBudget;
        ResumeBasis basis;
        // The run record holds maxLevel beside the limits JSON, so both are filled from the same
        // limits and agree.
        basis.run.maxLevel = stored.maxLevel;
        basis.run.limits = stored.toJson();
        basis.run.stopReason = c.reason;
        basis.run.bytesRead = c.bytesRead;
        const RunLimits resumed = basis.resumeLimits();
        EXPECT_EQ(resumed.readBudgetBytes, c.expected);
        // The read budget is blanked on both sides, so this comparison covers the remaining limits
        // and fails if resuming alters one of them.
        EXPECT_EQ(resumed.copyWith(std::nullopt, [] { return std::optional<qint64>(); }),
                  basis.storedLimits().copyWith(std::nullopt, [] { return std::optional<qint64>(); }))
            << "nothing else changes";
    }
}

// Builds a node on sheet s1 that carries the two attributes the lookup goes by: the analysis key
// and the id of the run that stamped it.
MapNode keyed(const QString& id, const QString& key, const QString& runId) {
    MapNode node;
    node.id = id;
    node.sheetId = QStringLiteral("s1");
    node.attributes = {{QStringLiteral("twl.analysisKey"), key}, {QStringLiteral("twl.analysisRunId"), runId}};
    return node;
}

// The run's stamp decides between nodes that share a key; a node stamped by another run is still
// taken when the sheet has no better one for that key.
TEST(ResumeBasisTest, OfTwoNodesWithOneKeyTheOneStampedWithTheRunIsTaken) {
    MapDocument document;
    // Node b, stamped r1, stands between a and c, both stamped r0, so neither "first wins" nor
    // "last wins" would give the right answer. Node e has the right stamp but an empty key, and
    // must not appear in the result.
    document.nodes = {keyed(QStringLiteral("a"), QStringLiteral("layer.web"), QStringLiteral("r0")),
                      keyed(QStringLiteral("b"), QStringLiteral("layer.web"), QStringLiteral("r1")),
                      keyed(QStringLiteral("c"), QStringLiteral("layer.web"), QStringLiteral("r0")),
                      keyed(QStringLiteral("d"), QStringLiteral("layer.db"), QStringLiteral("r0")),
                      keyed(QStringLiteral("e"), QString(), QStringLiteral("r1"))};
    // Node f would win layer.db by its stamp, but it lies on s2. The lookup for s1 has to pass it
    // over and settle for d.
    MapNode elsewhere = keyed(QStringLiteral("f"), QStringLiteral("layer.db"), QStringLiteral("r1"));
    elsewhere.sheetId = QStringLiteral("s2");
    document.nodes << elsewhere;
    const QHash<QString, QString> found = keyToNodeIdOfSheet(document, QStringLiteral("s1"), QStringLiteral("r1"));
    EXPECT_EQ(found, (QHash<QString, QString>{{QStringLiteral("layer.web"), QStringLiteral("b")},
                                              {QStringLiteral("layer.db"), QStringLiteral("d")}}));
}

TEST(ResumeBasisTest, ARunOfAnotherModelNamesTheRuntimeThatCarriesItOn) {
    // The display name is read from the catalogue, so a changed name there does not break the
    // test. The entry is dereferenced unchecked, so this model id has to stay in the lmstudio
    // catalogue.
    EXPECT_EQ(modelMismatchText(QStringLiteral("qwen/qwen3.8-27b")),
              QStringLiteral("This analysis was made with ") +
                  catalogueEntryFor(QStringLiteral("lmstudio"), QStringLiteral("qwen/qwen3.8-27b"))->displayName +
                  QStringLiteral(" on LM Studio. Choose LM Studio in Settings to carry it on, or analyse the project again."));
    // An id that gets no runtime named falls back to the advice to analyse again.
    EXPECT_EQ(modelMismatchText(QStringLiteral("gpt-4")),
              QStringLiteral("This analysis was made with a model that analysis no longer runs on. Analyse the project again."));
}

// Gives each test a small tree: root holds kept and top, and top holds below. Removing top
// therefore has to take below along, while kept stays to show what survives.
class RemoveUnrecordedTest : public test::AnalysisDbFixture {
protected:
    RemoveUnrecordedTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        // Parents are added before their children, so the parent id given here already names a
        // row.
        addNode(QStringLiteral("kept"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("top"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("below"), QStringLiteral("m1"), QStringLiteral("top"));
    }
    void addEdge(const QString& id, const QString& from, const QString& to) {
        run(QStringLiteral("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES (?, 'm1', 's1', ?, ?)"),
            {id, from, to});
    }
    // The members are passed as the JSON array text that the column stores, for example
    // ["kept","top"].
    void addBoundary(const QString& id, const QString& members) {
        run(QStringLiteral("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES (?, 'm1', 's1', ?)"),
            {id, members});
    }
    // The order is the one dump gives. The test expects kept before root although root was
    // inserted first, so it depends on that order.
    QStringList ids(const QString& table) {
        QStringList found;
        for (const SqlRow& row : dump(table)) found << text(row.value(QStringLiteral("id")));
        return found;
    }
};

// Nodes a run wrote but never recorded leave the map with everything that pointed at them.
TEST_F(RemoveUnrecordedTest, RemovedNodesTakeTheirRelationsAndBoundaryPlacesWithThem) {
    // One relation ends at a removed node, one starts at a removed node, and the third joins two
    // nodes that stay. Only the third may be left.
    addEdge(QStringLiteral("toBelow"), QStringLiteral("kept"), QStringLiteral("below"));
    addEdge(QStringLiteral("fromTop"), QStringLiteral("top"), QStringLiteral("kept"));
    addEdge(QStringLiteral("untouched"), QStringLiteral("kept"), QStringLiteral("root"));
    // The first boundary loses one of its two members and must live on with the other. The second
    // loses its sole member and must disappear as a whole.
    addBoundary(QStringLiteral("mixed"), QStringLiteral(R"(["kept","top"])"));
    addBoundary(QStringLiteral("onlyRemoved"), QStringLiteral(R"(["below"])"));

    // Both ids are passed although below lies under top. The call has to fold the child into its
    // parent's snapshot rather than remove it a second time.
    const QList<DeletedSubtreeSnapshot> removed =
        runTask(removeUnrecordedNodes(database_, {QStringLiteral("top"), QStringLiteral("below")}));

    ASSERT_EQ(removed.size(), 1) << "one snapshot for the top-most unrecorded node";
    // The two nodes are top and below, so the one snapshot holds the whole subtree.
    EXPECT_EQ(removed.first().nodes.size(), 2);
    EXPECT_EQ(ids(QStringLiteral("nodes")), (QStringList{QStringLiteral("kept"), QStringLiteral("root")}));
    EXPECT_EQ(ids(QStringLiteral("edges")), QStringList{QStringLiteral("untouched")});
    EXPECT_EQ(ids(QStringLiteral("boundaries")), QStringList{QStringLiteral("mixed")});
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT node_ids_json FROM boundaries WHERE id = 'mixed'"))),
              QStringLiteral(R"(["kept"])"));
}

// Adds nothing to the scope fixture; it gives the tests below their own suite name.
class ResumeTest : public test::AnalysisScopeFixture {};

// The run is held at the payment layer, stopped there, robbed of that layer's map node and then
// resumed. The resumed session must keep the run id, skip finished work and respect the deletion.
TEST_F(ResumeTest, AStoppedRunCarriesOnUnderItsIdAndLeavesOutTheNodeTheUserDeleted) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    // The answer for this key is held back until release, which keeps the run going long enough to
    // be refused a resume and then stopped.
    model.hold("layer.payment");
    useModel(model);
    const ActionOutcome begun = runTask(controller()->begin(
        preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture), settings_));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(begun));
    const std::shared_ptr<AnalysisSession> first = std::get<ActionStarted>(begun).session;
    const QString mapId = first->mapId();
    const QString sheetId = first->digest().sheetId;
    const QString runId = first->digest().runId;
    ASSERT_TRUE(waitUntil([&] {
        // The list is copied into a local so that begin and end belong to the same vector.
        const std::vector<std::string> asked = model.asked();
        return std::find(asked.begin(), asked.end(), "layer.payment") != asked.end();
    }));
    // Refused while it runs, by the pending check of the standing.
    EXPECT_EQ(std::get<ActionRefused>(runTask(actions()->resume(mapId, sheetId))).message,
              QStringLiteral("The analysis is still going."));
    // The stop comes before the release. The other way round, the held answer could arrive first
    // and let the run carry on past this point.
    first->progress()->stop();
    model.release();
    ASSERT_TRUE(waitForEnd(first));
    ASSERT_EQ(first->outcome()->state, AnalysisRunState::cancelled);
    // Resuming needs the model free again, so the test waits for the registry as well as for the
    // session's end.
    ASSERT_TRUE(waitUntil([this] { return registry()->current().kind == AiActivityKind::none; }));

    // The user deletes the queued payment layer from the map.
    const QString payment = std::get<QString>(scalar(
        QStringLiteral("SELECT map_node_id FROM analysis_run_nodes WHERE run_id = ? AND node_key = 'layer.payment'"),
        {runId}));
    // The statement removes the map node alone. The run's record of the key has to outlive it,
    // since its leaf_reason is read further down.
    run(QStringLiteral("DELETE FROM nodes WHERE id = ?"), {payment});
    // The model keeps one list over both sessions; this count marks where the questions of the
    // resumed one begin.
    const std::size_t askedBefore = model.asked().size();
    test::LogCapture log;

    const ActionOutcome resumed = runTask(actions()->resume(mapId, sheetId));
    // The text after the assertion is evaluated only when it fails, so std::get does not throw on
    // a resume that started.
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(resumed)) << std::get<ActionRefused>(resumed).message.toStdString();
    const std::shared_ptr<AnalysisSession> second = std::get<ActionStarted>(resumed).session;
    EXPECT_EQ(second->digest().runId, runId);
    ASSERT_TRUE(waitForEnd(second));
    EXPECT_EQ(second->outcome()->state, AnalysisRunState::finished);

    const std::vector<std::string> asked = model.asked();
    const std::vector<std::string> afterResume(asked.begin() + qsizetype(askedBefore), asked.end());
    // A deleted node counts as the user's choice: it is neither asked about nor built again.
    EXPECT_EQ(std::count(afterResume.begin(), afterResume.end(), "layer.payment"), 0);
    EXPECT_EQ(std::count(afterResume.begin(), afterResume.end(), "layer.web"), 0) << "done before the stop";
    EXPECT_EQ(text(scalar(QStringLiteral("SELECT leaf_reason FROM analysis_run_nodes WHERE run_id = ? AND node_key = "
                                         "'layer.payment'"),
                          {runId})),
              QStringLiteral("deleted from the map"));
    EXPECT_EQ(count(QStringLiteral("analysis_runs")), 1);
    EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_run_events WHERE run_id = ? AND kind = "
                                                     "'resumed'"),
                                      {runId})),
              1);
    // Every key the run kept is on the sheet exactly once.
    QHash<QString, int> keys;
    // QHash starts a missing key at 0, so a key found on two nodes would show as 2 in the
    // comparison below. Nodes without an analysis key are skipped.
    for (const MapNode& node : nodesOfSheet(runTask(database_->loadMapDocument(mapId)), sheetId))
        if (const std::optional<QString> key = analysisKeyOf(node)) ++keys[*key];
    EXPECT_EQ(keys, (QHash<QString, int>{{QStringLiteral("root"), 1},
                                         {QStringLiteral("layer.web"), 1},
                                         {QStringLiteral("layer.shopping"), 1},
                                         {QStringLiteral("module.routes"), 1},
                                         {QStringLiteral("module.cart"), 1},
                                         {QStringLiteral("unit.cart.total"), 1}}));
    const QStringList line = log.linesWith(QStringLiteral("[analysis] run carried on"));
    ASSERT_EQ(line.size(), 1);
    // The one node gone is the payment layer deleted above.
    EXPECT_TRUE(line[0].contains(QStringLiteral("gone=1"))) << line[0].toStdString();
}

// One finished run serves for all refusals: its row is rewritten for each case, so no case needs a
// run of its own.
TEST_F(ResumeTest, RefusalsComeInTheirOrderWithTheirTexts) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const ActionOutcome begun = runTask(controller()->begin(
        preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture), settings_));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(begun));
    const std::shared_ptr<AnalysisSession> session = std::get<ActionStarted>(begun).session;
    ASSERT_TRUE(waitForEnd(session));
    ASSERT_TRUE(waitUntil([this] { return registry()->current().kind == AiActivityKind::none; }));
    const QString mapId = session->mapId();
    const QString sheetId = session->digest().sheetId;
    const QString runId = session->digest().runId;
    // The stored path is read back and reused, so the cases with a good folder hold exactly what
    // the run wrote.
    const QString root = text(scalar(QStringLiteral("SELECT root_path FROM analysis_runs WHERE id = ?"), {runId}));
    const QString moved = project_.filePath(QStringLiteral("gone"));

    const QString failure = QStringLiteral("The analysis could not be carried on. Try again.");
    struct Case {
        const char* name;
        const char* state;
        QString rootPath;
        // Goes into the perspective column of the run's row.
        const char* lens;
        const char* model;
        QString expected;
    };
    // Some rows carry two faults to pin the order of the checks. The reverted run also has a moved
    // folder and must report the revert; the unknown lens also has a moved folder and must give
    // the general failure. The last row says "running" with no session behind it, and still gets
    // as far as the model check.
    const QList<Case> cases{
        {"finished", "finished", root, "architecture", "qwen3.8:27b",
         QStringLiteral("The analysis finished: there is nothing to carry on.")},
        {"failed", "failed", root, "architecture", "qwen3.8:27b",
         QStringLiteral("The analysis failed and cannot be carried on. Analyse the project again.")},
        {"reverted, before its moved folder", "reverted", moved, "architecture", "qwen3.8:27b",
         QStringLiteral("This analysis was reverted.")},
        {"unknown lens", "cancelled", moved, "colours", "qwen3.8:27b", failure},
        {"moved folder", "stopped", moved, "architecture", "qwen3.8:27b",
         QStringLiteral("The project folder is not where it was, so the analysis cannot be carried on. The map stays as "
                        "it is.")},
        {"made on LM Studio", "running", root, "architecture", "qwen/qwen3.8-27b",
         modelMismatchText(QStringLiteral("qwen/qwen3.8-27b"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four columns are written each time, so nothing of the previous case carries over.
        run(QStringLiteral("UPDATE analysis_runs SET state = ?, root_path = ?, perspective = ?, model_id = ? WHERE id = ?"),
            {QString::fromLatin1(c.state), c.rootPath, QString::fromLatin1(c.lens), QString::fromLatin1(c.model), runId});
        const ActionOutcome outcome = runTask(actions()->resume(mapId, sheetId));
        ASSERT_TRUE(std::holds_alternative<ActionRefused>(outcome));
        EXPECT_EQ(std::get<ActionRefused>(outcome).message, c.expected);
        // Checked in every round, because a claim left behind would get in the way of the next
        // resume.
        EXPECT_EQ(registry()->current().kind, AiActivityKind::none) << "no claim is left held";
    }

    EXPECT_EQ(std::get<ActionRefused>(runTask(actions()->resume(QStringLiteral("no-such-map"), sheetId))).message, failure);
    // The sheet the run was building is gone, its map row stays.
    run(QStringLiteral("UPDATE analysis_runs SET state = 'cancelled', root_path = ?, perspective = 'architecture', "
                       "model_id = 'qwen3.8:27b' WHERE id = ?"),
        {root, runId});
    // The update above made the row resumable again in state, folder, lens and model, so the
    // missing sheet is the one reason left to refuse.
    run(QStringLiteral("DELETE FROM sheets WHERE id = ?"), {sheetId});
    const ActionOutcome sheetGone = runTask(actions()->resume(mapId, sheetId));
    ASSERT_TRUE(std::holds_alternative<ActionRefused>(sheetGone));
    EXPECT_EQ(std::get<ActionRefused>(sheetGone).message,
              QStringLiteral("The sheet this analysis was building is gone, so there is nothing to carry on."));
    EXPECT_EQ(registry()->current().kind, AiActivityKind::none) << "the claim is released";
    EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM analysis_run_events WHERE run_id = ? AND "
                                                     "kind = 'resumed'"),
                                      {runId})),
              0)
        << "a refused resume writes no event";
}

}  // namespace
}  // namespace tarnwell
