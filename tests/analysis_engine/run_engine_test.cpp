// The run engine over a real run store, with scripted model requests and session hooks: the start
// (new, resumed, replaced), the order of events and their counters, budgets between nodes, the
// failure streak, reuse of earlier results, nodes gone from the map, cancels, errors, hostile
// answers, and the folders the map did not reach.

#include "app/analysis/engine/run_engine.h"
#include "app/db/map_database.h"
#include "tests/db/map_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;
using namespace std::chrono_literals;

const QString kRoot = QStringLiteral("root");

// The model's answers, by node key in the order asked; a key without one answers a leaf.
struct Script {
    // Taken from the front, one for each digest request; once empty, the digest is "A shop." with
    // empty stats.
    QList<DigestResult> digests;
    // A node's list is used up in order, so the second entry answers the retry. A test that
    // scripts one failure therefore gets a leaf on the second try.
    QHash<QString, QList<ExpansionResult>> results;
    // Holds one entry per request, so a node that is retried appears twice.
    QStringList asked;
    // Insert replaces, so after a retry only the keys of the latest request remain.
    QHash<QString, QStringList> takenKeys;
    int digestRequests = 0;
    // Runs after the request is noted and before its answer is taken, so it can change the clock,
    // the database or the token while the node is being asked about.
    std::function<void(const NodeSpec&)> during;
};

// The parameters are taken by value because a coroutine can outlive the call that made it; the
// shared pointer keeps the script alive even if makeEngine has since put a new one in the fixture.
QCoro::Task<ExpansionResult> scriptedExpansion(std::shared_ptr<Script> script, NodeSpec node, QStringList taken) {
    script->asked << node.key;
    script->takenKeys.insert(node.key, taken);
    if (script->during) script->during(node);
    QList<ExpansionResult>& answers = script->results[node.key];
    if (answers.isEmpty()) co_return ExpansionLeaf{QStringLiteral("nothing beneath"), {}};
    co_return answers.takeFirst();
}

QCoro::Task<DigestResult> scriptedDigest(std::shared_ptr<Script> script) {
    ++script->digestRequests;
    if (script->digests.isEmpty()) co_return DigestObtained{QStringLiteral("A shop."), {}};
    co_return script->digests.takeFirst();
}

// The budget and outcome tests look at the bytes; the single turn and tool call make these stats
// differ from an empty RequestStats even with zero bytes.
RequestStats readBytes(qint64 bytes) {
    RequestStats stats;
    stats.turns = 1;
    stats.toolCalls = 1;
    stats.bytes = bytes;
    return stats;
}

// The kind is "layer" whatever the key says, also for keys such as module.x. The title is never
// blank, so a test that wants a bad title has to overwrite it.
NodeProposal proposal(const QString& key, QStringList evidence = {}) {
    return {key, QStringLiteral("layer"), QStringLiteral("Title of ") + key, QString(), std::move(evidence)};
}

ExpansionResult expandedInto(const QStringList& keys, qint64 bytes = 0) {
    ExpansionExpanded expanded;
    for (const QString& key : keys) expanded.proposals << proposal(key);
    expanded.stats = readBytes(bytes);
    return expanded;
}

ExpansionResult failing(ExpansionFailure failure) { return ExpansionFailed{failure, nullptr, readBytes(0)}; }

// The names are picked by the variant's index, so their order must match the order of the
// alternatives in EngineEvent. An alternative added in the middle would shift the later names:
// "ended" is index 8 and must stay last in both.
QString kindOf(const EngineEvent& event) {
    static const QStringList names{QStringLiteral("started"),  QStringLiteral("digestStarted"),
                                   QStringLiteral("digestDone"), QStringLiteral("expansionStarted"),
                                   QStringLiteral("expanded"), QStringLiteral("carriedOver"),
                                   QStringLiteral("leaf"),     QStringLiteral("failed"),
                                   QStringLiteral("ended")};
    return names[qsizetype(event.index())];
}

// Compiles only while every kind of event has counters.
RunCounters countersOf(const EngineEvent& event) {
    return std::visit([](const auto& each) { return each.counters; }, event);
}

RunLimits limitsTo(int maxLevel) {
    RunLimits limits;
    limits.maxLevel = maxLevel;
    return limits;
}

// A test calls makeEngine, fills the new script, then calls runEngine. Engine, recorder, script
// and the event lists are renewed by makeEngine, while the database, the token, the hook
// functions, goneFromMap, folders and mapGoneCalls carry over until the test resets them.
class RunEngineTest : public test::MapFixture {
protected:
    RunEngineTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
    }

    // Run id, root, lens and sheet are the same in every digest, so the model is the one thing
    // that decides whether a second run resumes the stored one or replaces it.
    static AnalysisRunDigest digestFor(const QString& model = QStringLiteral("model")) {
        AnalysisRunDigest digest;
        digest.runId = QStringLiteral("r1");
        digest.rootPath = QStringLiteral("/p");
        digest.mapId = QStringLiteral("m1");
        digest.sheetId = QStringLiteral("s1");
        digest.lens = QStringLiteral("architecture");
        digest.model = model;
        digest.rootKey = kRoot;
        digest.rootKind = QStringLiteral("system");
        digest.rootTitle = QStringLiteral("p — Architecture");
        return digest;
    }

    // A new engine (and script) for each run; the store and the database stay.
    void makeEngine(const RunLimits& limits) {
        // The token is not renewed here. A test that has cancelled it must assign a new one, or
        // the next run ends before its digest.
        script = std::make_shared<Script>();
        events.clear();
        written.clear();
        RunRecorderHooks recorderHooks;
        // Asks the database instead of a flag, so a test makes the map disappear simply by
        // deleting its row.
        recorderHooks.mapAbsent = [this]() -> QCoro::Task<bool> {
            co_return rows(QStringLiteral("SELECT 1 FROM maps WHERE id = 'm1'")).isEmpty();
        };
        // Cancelling the fixture's token is what makes a run whose map is gone end as cancelled;
        // the counter shows that this is reported once.
        recorderHooks.mapGone = [this] {
            ++mapGoneCalls;
            cancel.cancel(QStringLiteral("analysis stopped"));
        };
        // Copied at this point, so a test has to set onRecorded before makeEngine. The same holds
        // for reuse further down.
        recorderHooks.onRecorded = onRecorded;
        recorder = std::make_shared<RunRecorder>(
            AnalysisRunStore(database_, QStringLiteral("s1"), std::nullopt, limits.toJson()), recorderHooks);
        RunEngineHooks hooks;
        // Like the session's writer, the record runs as part of the write.
        hooks.writeResult = [this](NodeEvent event, RecordStep record) -> QCoro::Task<> {
            // The event is noted before anything can throw, so written also holds results whose
            // record then fails.
            written << event;
            // Comes before the record: if onWrite throws, the record step is not started, and if
            // it cancels, the result in hand is still recorded.
            if (onWrite) onWrite(event);
            auto recording = record();
            co_await std::move(recording);
        };
        hooks.nodeStillOnMap = [this](NodeSpec target) -> QCoro::Task<bool> {
            // The key "throws" stands for a check that cannot give an answer, which differs from a
            // node known to be gone.
            if (target.key == QLatin1String("throws")) throw StateError(QStringLiteral("no map"));
            co_return !goneFromMap.contains(target.key);
        };
        // Reads the member when asked, so folders may still be filled in after makeEngine.
        hooks.folderSourceCounts = [this] { return folders; };
        hooks.unchangedChildren = reuse;
        // No agent is needed, because both requests are replaced below before anything runs.
        engine = std::make_unique<RunEngine>(nullptr, recorder, limits, hooks, clock_);
        const auto shared = script;
        // The token is ignored, so a scripted request does not notice a cancel by itself. A test
        // that wants a request cut short scripts an ExpansionCancelled answer.
        engine->requests.expansion = [shared](std::shared_ptr<CodeAgentSession>, NodeSpec node, CancelToken, QString,
                                              QStringList taken) {
            return scriptedExpansion(shared, std::move(node), std::move(taken));
        };
        engine->requests.digest = [shared](std::shared_ptr<CodeAgentSession>, NodeSpec, CancelToken) {
            return scriptedDigest(shared);
        };
        engine->events().listen([this](const EngineEvent& event) { events << event; });
    }

    RunOutcome runEngine(const QString& model = QStringLiteral("model")) {
        return runTask(engine->run(digestFor(model), cancel));
    }

    // Without this the next run in the same test would find r1 with the same root, lens and model
    // and resume it.
    void clearRuns() {
        for (const char* table : {"analysis_run_events", "analysis_run_nodes", "analysis_runs"})
            run(QStringLiteral("DELETE FROM ") + QLatin1String(table));
    }
    QStringList kinds() const {
        QStringList all;
        for (const EngineEvent& event : events) all << kindOf(event);
        return all;
    }
    SqlRow runRow() { return rows(QStringLiteral("SELECT * FROM analysis_runs WHERE id = 'r1'")).value(0); }
    SqlRow nodeRow(const QString& key) {
        return rows(QStringLiteral("SELECT * FROM analysis_run_nodes WHERE run_id = 'r1' AND node_key = ?"), {key})
            .value(0);
    }
    SqlValue runValue(const char* column) { return runRow().value(QString::fromLatin1(column)); }
    SqlValue nodeValue(const QString& key, const char* column) { return nodeRow(key).value(QString::fromLatin1(column)); }

    std::shared_ptr<Script> script;
    std::shared_ptr<RunRecorder> recorder;
    std::unique_ptr<RunEngine> engine;
    // Handed to the engine on each run and cancelled by mapGone or by the test itself. Once
    // cancelled it stays so.
    CancelToken cancel;
    QList<EngineEvent> events;
    QList<NodeEvent> written;
    // Looked up at each write, so it can be set after makeEngine, and it stays in force for later
    // engines of the same test.
    std::function<void(const NodeEvent&)> onWrite;
    std::function<QCoro::Task<>()> onRecorded;
    std::function<QCoro::Task<std::optional<UnchangedNode>>(NodeSpec)> reuse;
    // Looked up before each request; clear it between cases that share a fixture.
    QSet<QString> goneFromMap;
    FolderSourceCounts folders;
    int mapGoneCalls = 0;
};

TEST_F(RunEngineTest, AnOverviewMakesTheDigestAndOneRequestThenFinishes) {
    makeEngine(limitsTo(1));
    script->digests = {DigestObtained{QStringLiteral("A shop."), readBytes(100)}};
    script->results[kRoot] = {expandedInto({QStringLiteral("layer.a"), QStringLiteral("layer.b")}, 40)};
    test::LogCapture log;

    const RunOutcome outcome = runEngine();

    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.expandedKeys, QStringList{kRoot});
    EXPECT_EQ(outcome.bytesRead, 140);
    EXPECT_EQ(outcome.digest, QStringLiteral("A shop."));
    EXPECT_EQ(outcome.nodeKeys.size(), 3);
    EXPECT_EQ(kinds(), (QStringList{"started", "digestStarted", "digestDone", "expansionStarted", "expanded", "ended"}));
    EXPECT_EQ(std::get<ExpansionStartedEvent>(events[3]).attempt, 1);
    // The counters in the events leave out the digest request, so this is still 0 after the digest
    // and 1 after the root's answer. The row in the store counts both and ends at 2.
    EXPECT_EQ(countersOf(events[3]).requests, 0);
    const auto& expanded = std::get<NodeExpandedEvent>(events[4]);
    EXPECT_EQ(expanded.counters.requests, 1);
    EXPECT_EQ(expanded.counters.nodes, 3);
    EXPECT_EQ(expanded.node.status, AnalysisNodeStatus::expanded);
    ASSERT_EQ(expanded.children.size(), 2);
    // The root is level 0 and its children are level 1, which is the limit here, so they are
    // stored but not asked about.
    EXPECT_EQ(expanded.children[0].status, AnalysisNodeStatus::beyondDepth);
    EXPECT_EQ(expanded.stats.bytes, 40);
    // Only results of nodes go through the writer; the start, the digest and the end do not.
    ASSERT_EQ(written.size(), 1);
    EXPECT_TRUE(std::holds_alternative<NodeExpandedEvent>(written[0]));
    EXPECT_EQ(std::get<RunEndedEvent>(events.last()).outcome.state, AnalysisRunState::finished);

    EXPECT_EQ(runValue("state"), SqlValue(QStringLiteral("finished")));
    EXPECT_EQ(runValue("complete"), SqlValue(qint64(1)));
    EXPECT_EQ(runValue("digest"), SqlValue(QStringLiteral("A shop.")));
    EXPECT_EQ(runValue("requests"), SqlValue(qint64(2)));
    EXPECT_EQ(runValue("bytes_read"), SqlValue(qint64(140)));
    EXPECT_EQ(runValue("node_count"), SqlValue(qint64(3)));
    EXPECT_EQ(runValue("max_level"), SqlValue(qint64(1)));

    const QStringList started = log.linesWith(QStringLiteral("[analysis] run started"));
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started[0].contains(QStringLiteral("resumed=false maxLevel=1 nodes=1"))) << started[0].toStdString();
    const QStringList ended = log.linesWith(QStringLiteral("[analysis] run ended"));
    ASSERT_EQ(ended.size(), 1);
    EXPECT_TRUE(ended[0].contains(
        QStringLiteral("state=finished complete=true truncated=0 skipped=0 unexplored=0 requests=1 level=0 nodes=3 "
                       "expanded=1 incomplete=0 pending=0 bytes=140")))
        << ended[0].toStdString();
}

TEST_F(RunEngineTest, ARunOfTheSameRootLensAndModelResumesWithItsStoredDigest) {
    makeEngine(limitsTo(1));
    script->digests = {DigestObtained{QStringLiteral("A shop."), readBytes(100)}};
    script->results[kRoot] = {expandedInto({QStringLiteral("layer.a"), QStringLiteral("layer.b")}, 40)};
    runEngine();

    // The deeper limit is what gives the resumed run work: both layers were beyond the depth of
    // the first run and are now within it. The new script has no digest, so asking for one would
    // show in digestRequests.
    makeEngine(limitsTo(2));
    script->results[QStringLiteral("layer.a")] = {expandedInto({QStringLiteral("module.x")}, 10)};
    test::LogCapture log;
    const RunOutcome outcome = runEngine();

    EXPECT_EQ(script->digestRequests, 0);
    EXPECT_EQ(script->asked, (QStringList{"layer.a", "layer.b"}));
    EXPECT_TRUE(std::get<RunStartedEvent>(events.first()).resumed);
    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_EQ(outcome.digest, QStringLiteral("A shop."));
    // 140 bytes carried over from the first run plus 10 for layer.a; layer.b answers the default
    // leaf and adds none.
    EXPECT_EQ(outcome.bytesRead, 150);
    EXPECT_EQ(outcome.nodeKeys.size(), 4);
    // Digest and root from the first run, layer.a and layer.b from this one.
    EXPECT_EQ(runValue("requests"), SqlValue(qint64(4)));
    EXPECT_EQ(runValue("max_level"), SqlValue(qint64(2)));
    EXPECT_EQ(nodeValue(QStringLiteral("module.x"), "status"), SqlValue(QStringLiteral("beyondDepth")));
    const QStringList started = log.linesWith(QStringLiteral("[analysis] run started"));
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started[0].contains(QStringLiteral("resumed=true maxLevel=2 nodes=3"))) << started[0].toStdString();
}

TEST_F(RunEngineTest, AStoredRunOfAnotherModelIsReplacedByANewRun) {
    makeEngine(limitsTo(1));
    script->results[kRoot] = {expandedInto({QStringLiteral("layer.a"), QStringLiteral("layer.b")})};
    runEngine(QStringLiteral("old"));

    makeEngine(limitsTo(1));
    script->results[kRoot] = {expandedInto({QStringLiteral("layer.c")})};
    runEngine(QStringLiteral("new"));

    EXPECT_EQ(script->digestRequests, 1);
    EXPECT_FALSE(std::get<RunStartedEvent>(events.first()).resumed);
    EXPECT_EQ(runValue("model_id"), SqlValue(QStringLiteral("new")));
    // The inner query sorts first, so the keys are joined in position order. The two layers of the
    // old run must not appear.
    EXPECT_EQ(scalar(QStringLiteral("SELECT group_concat(node_key, ',') FROM (SELECT node_key FROM "
                                    "analysis_run_nodes WHERE run_id = 'r1' ORDER BY position)")),
              SqlValue(QStringLiteral("root,layer.c")));
}

// Three hard failures in a row end the run. A soft one, here undecided, breaks the row, and a node
// that is skipped because it left the map neither adds to it nor breaks it.
TEST_F(RunEngineTest, OnlyHardFailuresInARowFailTheRun) {
    const QStringList children{"layer.k1", "layer.k2", "layer.k3", "layer.k4", "layer.k5"};
    const auto hard = ExpansionFailure::error;
    struct Case {
        const char* name;
        QList<std::optional<ExpansionFailure>> firstTries;  // none: the node has left the map
        AnalysisRunState state;
        QStringList asked;
    };
    // In the second case the row reaches two, is broken by k3 and reaches two again. The retries
    // come only after every child has had its first try, and they find no scripted answer left, so
    // each becomes a leaf. In the third case k3 is passed over and k4 is the third hard failure,
    // so k5 is never reached.
    const std::vector<Case> cases{
        {"three hard ones",
         {ExpansionFailure::unavailable, ExpansionFailure::timeout, hard},
         AnalysisRunState::failed,
         {"root", "layer.k1", "layer.k2", "layer.k3"}},
        {"hard, hard, soft, hard, hard",
         {hard, hard, ExpansionFailure::undecided, hard, hard},
         AnalysisRunState::finished,
         {"root", "layer.k1", "layer.k2", "layer.k3", "layer.k4", "layer.k5", "layer.k1", "layer.k2", "layer.k3",
          "layer.k4", "layer.k5"}},
        {"a node gone from the map leaves the streak as it was",
         {hard, hard, std::nullopt, hard},
         AnalysisRunState::failed,
         {"root", "layer.k1", "layer.k2", "layer.k4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRuns();
        // makeEngine leaves this set alone, so k3 would still be gone in a later case.
        goneFromMap.clear();
        makeEngine(limitsTo(2));
        script->results[kRoot] = {expandedInto(children)};
        for (qsizetype i = 0; i < c.firstTries.size(); ++i) {
            if (c.firstTries[i])
                script->results[children[i]] = {failing(*c.firstTries[i])};
            else
                goneFromMap.insert(children[i]);
        }

        const RunOutcome outcome = runEngine();

        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(script->asked, c.asked);
        EXPECT_EQ(runValue("state"), SqlValue(name(c.state)));
        if (c.state == AnalysisRunState::failed) {
            // The outcome names the failure that ended the row, not the first: the first case
            // began with unavailable and timeout.
            EXPECT_EQ(outcome.failure, hard);
            EXPECT_EQ(runValue("failure"), SqlValue(QStringLiteral("error")));
        } else {
            EXPECT_TRUE(outcome.complete);
        }
    }
}

// A budget is checked before the next node is asked about, so a request under way is finished and
// its result kept, even when it goes over.
TEST_F(RunEngineTest, BudgetsAreLookedAtOnlyBetweenNodes) {
    struct Case {
        const char* name;
        int maxLevel;
        std::optional<qint64> readBudget;
        std::optional<std::chrono::microseconds> runBudget;
        std::chrono::milliseconds rootTakes;
        AnalysisRunState state;
        std::optional<AnalysisStopReason> stop;
        QStringList asked;
        const char* rootStatus;
    };
    // The digest reads 100 bytes and the root another 100. A budget of 50 is gone before the root
    // is asked; one of 150 lets the root through and stops at 200, before layer.a. With maxLevel 1
    // no node is left after the root, so the same 200 bytes end in a finished run without a stop
    // reason.
    const std::vector<Case> cases{
        {"the digest read past the budget", 2, 50, std::nullopt, 0ms, AnalysisRunState::stopped,
         AnalysisStopReason::readLimit, {}, "pending"},
        {"the first node crosses the budget", 2, 150, std::nullopt, 0ms, AnalysisRunState::stopped,
         AnalysisStopReason::readLimit, {"root"}, "expanded"},
        {"the last node crosses the budget", 1, 150, std::nullopt, 0ms, AnalysisRunState::finished, std::nullopt,
         {"root"}, "expanded"},
        {"the first node takes longer than the run may", 2, std::nullopt, std::chrono::microseconds(60s), 61s,
         AnalysisRunState::stopped, AnalysisStopReason::timeLimit, {"root"}, "expanded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRuns();
        RunLimits limits = limitsTo(c.maxLevel);
        limits.readBudgetBytes = c.readBudget;
        limits.runBudget = c.runBudget;
        makeEngine(limits);
        script->digests = {DigestObtained{QStringLiteral("A shop."), readBytes(100)}};
        script->results[kRoot] = {expandedInto({QStringLiteral("layer.a")}, 100)};
        // Moves the test's clock while the root is being asked, so the 61 seconds pass without
        // waiting. The case is captured by copy.
        script->during = [this, c](const NodeSpec&) { clock_->advance(c.rootTakes); };
        test::LogCapture log;

        const RunOutcome outcome = runEngine();

        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(outcome.stopReason, c.stop);
        EXPECT_EQ(script->asked, c.asked);
        EXPECT_EQ(nodeValue(kRoot, "status"), SqlValue(QString::fromLatin1(c.rootStatus)));
        EXPECT_EQ(runValue("stop_reason"), c.stop ? SqlValue(name(*c.stop)) : SqlValue());
        if (c.stop) {
            const QStringList ended = log.linesWith(QStringLiteral("[analysis] run ended"));
            ASSERT_EQ(ended.size(), 1);
            EXPECT_TRUE(ended[0].contains(QStringLiteral("stoppedBy=") + name(*c.stop))) << ended[0].toStdString();
        }
    }
}

// A carried-over result costs no request and no bytes, so the run goes on filling in such nodes
// after the budget is used up and leaves only those that need the model.
TEST_F(RunEngineTest, WithAReuseTestResultsThatCarryOverAreFilledInPastTheBudget) {
    const EvidenceStamps stamps{{QStringLiteral("app.py"), EvidenceStamp{10, 20}}};
    // Has to be set before makeEngine, which copies it. A node with children carries over as
    // expanded, one with a reason and no children as a leaf, and no value sends the node to the
    // model.
    reuse = [stamps](NodeSpec target) -> QCoro::Task<std::optional<UnchangedNode>> {
        if (target.key == kRoot)
            co_return UnchangedNode{stamps, {proposal("layer.a"), proposal("layer.b"), proposal("layer.c")}, {}};
        if (target.key == QLatin1String("layer.b")) co_return UnchangedNode{stamps, {}, QStringLiteral("small")};
        co_return std::nullopt;
    };
    RunLimits limits = limitsTo(2);
    limits.readBudgetBytes = 150;
    makeEngine(limits);
    script->digests = {DigestObtained{QStringLiteral("A shop."), readBytes(100)}};
    script->results[QStringLiteral("layer.a")] = {ExpansionLeaf{QStringLiteral("tiny"), readBytes(100)}};

    const RunOutcome outcome = runEngine();

    // The root carries over before any digest is made; the digest is requested only when layer.a
    // needs the model. Digest and layer.a then bring the bytes to 200 of 150, layer.b still
    // carries over, and layer.c stays pending.
    EXPECT_EQ(kinds(), (QStringList{"started", "carriedOver", "digestStarted", "digestDone", "expansionStarted", "leaf",
                                    "carriedOver", "ended"}));
    EXPECT_EQ(script->asked, QStringList{"layer.a"});
    EXPECT_EQ(outcome.state, AnalysisRunState::stopped);
    EXPECT_EQ(outcome.stopReason, AnalysisStopReason::readLimit);
    EXPECT_EQ(outcome.carriedOverKeys, (QStringList{"root", "layer.b"}));
    EXPECT_EQ(std::get<NodeCarriedOverEvent>(events[1]).stats, RequestStats{});
    EXPECT_EQ(nodeValue(QStringLiteral("layer.b"), "status"), SqlValue(QStringLiteral("leaf")));
    EXPECT_EQ(nodeValue(QStringLiteral("layer.b"), "attempts"), SqlValue(qint64(0)));
    EXPECT_EQ(nodeValue(QStringLiteral("layer.c"), "status"), SqlValue(QStringLiteral("pending")));
    EXPECT_EQ(nodeValue(kRoot, "evidence_stamps_json"), SqlValue(QStringLiteral(R"({"app.py":{"size":10,"modifiedMs":20}})")));
    // The digest and layer.a; neither carried-over node counts.
    EXPECT_EQ(runValue("requests"), SqlValue(qint64(2)));
}

TEST_F(RunEngineTest, ANodeGoneFromTheMapBecomesALeafAndItsBranchIsNeverAsked) {
    makeEngine(limitsTo(3));
    goneFromMap = {QStringLiteral("layer.a")};
    script->results[kRoot] = {expandedInto({QStringLiteral("layer.a"), QStringLiteral("layer.b")})};
    // An answer that must stay unused: had layer.a been asked, module.never would turn up among
    // the nodes.
    script->results[QStringLiteral("layer.a")] = {expandedInto({QStringLiteral("module.never")})};
    script->results[QStringLiteral("layer.b")] = {expandedInto({QStringLiteral("module.x")})};
    test::LogCapture log;

    const RunOutcome outcome = runEngine();

    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_EQ(script->asked, (QStringList{"root", "layer.b", "module.x"}));
    EXPECT_FALSE(outcome.nodeKeys.contains(QStringLiteral("module.never")));
    for (const EngineEvent& event : events) {
        if (const auto* started = std::get_if<ExpansionStartedEvent>(&event)) {
            EXPECT_NE(started->target.key, QStringLiteral("layer.a"));
        }
    }
    EXPECT_EQ(nodeValue(QStringLiteral("layer.a"), "status"), SqlValue(QStringLiteral("leaf")));
    EXPECT_EQ(nodeValue(QStringLiteral("layer.a"), "leaf_reason"), SqlValue(QStringLiteral("deleted on the map")));
    // The node was settled without a request, so no attempt is charged to it.
    EXPECT_EQ(nodeValue(QStringLiteral("layer.a"), "attempts"), SqlValue(qint64(0)));
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] a node left the map before its request; its branch is "
                                           "dropped level=1"))
                  .size(),
              1);
    // The taken keys are every key of the run but the node's own children.
    EXPECT_EQ(script->takenKeys.value(QStringLiteral("layer.b")), (QStringList{"root", "layer.a", "layer.b"}));
}

TEST_F(RunEngineTest, ACancelEndsTheRunAndLeavesTheNodeInHandUntried) {
    makeEngine(limitsTo(2));
    // The token is cancelled before the run starts. The run still goes on record and is announced,
    // but not even the digest is asked for.
    cancel.cancel(QStringLiteral("stopped"));
    EXPECT_EQ(runEngine().state, AnalysisRunState::cancelled);
    EXPECT_EQ(kinds(), (QStringList{"started", "ended"}));
    EXPECT_EQ(script->digestRequests, 0);
    EXPECT_EQ(runValue("state"), SqlValue(QStringLiteral("cancelled")));

    clearRuns();
    cancel = CancelToken();
    makeEngine(limitsTo(2));
    // The request itself comes back cancelled after reading 30 bytes. The bytes count for the run,
    // but nothing is written and no attempt is charged, so a resumed run can ask about the root
    // afresh.
    script->results[kRoot] = {ExpansionCancelled{readBytes(30)}};
    const RunOutcome cancelled = runEngine();
    EXPECT_EQ(cancelled.state, AnalysisRunState::cancelled);
    EXPECT_EQ(cancelled.bytesRead, 30);
    EXPECT_TRUE(written.isEmpty());
    EXPECT_EQ(nodeValue(kRoot, "status"), SqlValue(QStringLiteral("pending")));
    EXPECT_EQ(nodeValue(kRoot, "attempts"), SqlValue(qint64(0)));

    // A stop while a result is written: the result is kept, the next node is not asked.
    clearRuns();
    cancel = CancelToken();
    makeEngine(limitsTo(2));
    script->results[kRoot] = {expandedInto({QStringLiteral("layer.a")})};
    // onWrite runs before the record step, so the token is already cancelled when the root's
    // result is stored.
    onWrite = [this](const NodeEvent&) { cancel.cancel(QStringLiteral("stopped")); };
    EXPECT_EQ(runEngine().state, AnalysisRunState::cancelled);
    EXPECT_EQ(script->asked, QStringList{"root"});
    EXPECT_EQ(nodeValue(kRoot, "status"), SqlValue(QStringLiteral("expanded")));
    EXPECT_EQ(kinds().mid(kinds().size() - 2), (QStringList{"expanded", "ended"}));
}

TEST_F(RunEngineTest, AThrowingRequestIsAFailedAttemptButAFailingWriteFailsTheRun) {
    makeEngine(limitsTo(1));
    // Replaces the scripted request after makeEngine has installed it.
    engine->requests.expansion = [](std::shared_ptr<CodeAgentSession>, NodeSpec, CancelToken, QString,
                                    QStringList) -> QCoro::Task<ExpansionResult> {
        // With no co_await or co_return in its body this lambda is a plain function, so the error
        // leaves the call itself and not an awaited task. The engine has to catch both.
        throw Error(QStringLiteral("the request broke"));
    };
    const RunOutcome retried = runEngine();
    EXPECT_EQ(retried.state, AnalysisRunState::finished);
    EXPECT_FALSE(retried.complete);
    EXPECT_EQ(retried.incompleteKeys, QStringList{kRoot});
    ASSERT_EQ(kinds().count(QStringLiteral("failed")), 2);
    // Events 0 to 3 are started, digestStarted, digestDone and expansionStarted, so the first
    // failure is event 4. The retry's start is event 5 and its failure event 6.
    const auto& first = std::get<NodeFailedEvent>(events[4]);
    EXPECT_EQ(first.failure, ExpansionFailure::error);
    EXPECT_TRUE(first.willRetry);
    EXPECT_TRUE(first.error);
    EXPECT_EQ(first.stats, RequestStats{});
    EXPECT_FALSE(std::get<NodeFailedEvent>(events[6]).willRetry);

    clearRuns();
    makeEngine(limitsTo(2));
    // A result that cannot be written is not a fault of the model, so there is no retry: the first
    // such error ends the run.
    onWrite = [](const NodeEvent&) { throw StateError(QStringLiteral("the map could not be written")); };
    test::LogCapture log;
    const RunOutcome failed = runEngine();
    EXPECT_EQ(failed.state, AnalysisRunState::failed);
    EXPECT_EQ(failed.failure, ExpansionFailure::error);
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(runValue("state"), SqlValue(QStringLiteral("failed")));
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] the run could not go on")).size(), 1);
    EXPECT_EQ(kinds().last(), QStringLiteral("ended"));
}

TEST_F(RunEngineTest, ARunThatFailsBeforeItIsOnRecordStoresNothingButIsAnnounced) {
    // The condition 1 holds for every row, so each insert of a run is refused.
    failOn(QStringLiteral("INSERT"), QStringLiteral("analysis_runs"), QStringLiteral("1"));
    makeEngine(limitsTo(2));
    test::LogCapture log;
    const RunOutcome outcome = runEngine();
    EXPECT_EQ(outcome.state, AnalysisRunState::failed);
    // Not even "started" is announced, because the run never got its row. For the same reason no
    // attempt to store its end may be logged.
    EXPECT_EQ(kinds(), QStringList{"ended"});
    EXPECT_EQ(count(QStringLiteral("analysis_runs")), 0);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[analysis] the end of the run was not stored")).isEmpty());
}

TEST_F(RunEngineTest, ErrorsOfTheReuseTestAndTheOnMapCheckAskTheModel) {
    reuse = [](NodeSpec) -> QCoro::Task<std::optional<UnchangedNode>> {
        // Thrown from the call itself, as this lambda is no coroutine either.
        throw StateError(QStringLiteral("no earlier run"));
    };
    makeEngine(limitsTo(1));
    const auto digest = digestFor();
    AnalysisRunDigest throwing = digest;
    // This key makes the fixture's on-map check throw too, so both checks fail for the same node.
    // Neither error may cost the node its request.
    throwing.rootKey = QStringLiteral("throws");
    test::LogCapture log;
    const RunOutcome outcome = runTask(engine->run(throwing, cancel));
    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_EQ(script->asked, QStringList{"throws"});
    EXPECT_EQ(
        log.linesWith(QStringLiteral("[analysis] whether a node changed could not be said; it is asked about")).size(),
        1);
    EXPECT_EQ(log.linesWith(QStringLiteral(
                                "[analysis] whether a node is still on the map could not be said; it is asked about"))
                  .size(),
              1);
}

TEST_F(RunEngineTest, ASecondRunWhileOneGoesIsRefused) {
    makeEngine(limitsTo(1));
    engine->requests.digest = [this](std::shared_ptr<CodeAgentSession>, NodeSpec,
                                     CancelToken) -> QCoro::Task<DigestResult> {
        // Suspends the first run inside its digest, so it is still under way when the second is
        // tried.
        co_await clock_->sleep(20ms);
        co_return DigestObtained{QStringLiteral("A shop."), {}};
    };
    // The task starts running when it is created, so isRunning() is already true before anything
    // awaits it. It must be kept and awaited further down.
    auto first = engine->run(digestFor(), cancel);
    EXPECT_TRUE(engine->isRunning());
    try {
        runTask(engine->run(digestFor(), cancel));
        ADD_FAILURE() << "a second run started";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("An analysis run is already in progress."));
    }
    EXPECT_EQ(runTask(std::move(first)).state, AnalysisRunState::finished);
    EXPECT_FALSE(engine->isRunning());
    // The refused call must not have upset the engine: the same one can run again.
    EXPECT_EQ(runEngine().state, AnalysisRunState::finished);
}

TEST_F(RunEngineTest, WhenTheMapIsDeletedTheWritesAreSkippedAndTheRunEndsCancelled) {
    makeEngine(limitsTo(3));
    script->results[kRoot] = {expandedInto({QStringLiteral("layer.a")})};
    // The map is deleted while the root is being asked about, so the first write after it is the
    // one that finds no map.
    script->during = [this](const NodeSpec&) { run(QStringLiteral("DELETE FROM maps WHERE id = 'm1'")); };
    test::LogCapture log;

    const RunOutcome outcome = runEngine();

    EXPECT_EQ(outcome.state, AnalysisRunState::cancelled);
    EXPECT_EQ(mapGoneCalls, 1);
    EXPECT_TRUE(recorder->isMapGone());
    EXPECT_EQ(script->asked, QStringList{"root"});
    // A deleted map is a normal end, so no write is tried and logged as failed, and the run ends
    // cancelled instead of failed.
    EXPECT_TRUE(log.linesWith(QStringLiteral("was not stored")).isEmpty());
    EXPECT_TRUE(log.linesWith(QStringLiteral("could not go on")).isEmpty());
}

TEST_F(RunEngineTest, AStoreRefusalWhileTheMapIsThereFailsTheRunButTheOnRecordStepDoesNot) {
    int recordedSteps = 0;
    // Set before makeEngine, which copies it. Its error is logged and the run goes on to ask about
    // the root.
    onRecorded = [&recordedSteps]() -> QCoro::Task<> {
        ++recordedSteps;
        throw StateError(QStringLiteral("the root could not be marked"));
    };
    makeEngine(limitsTo(2));
    // The run row is ended by someone else while the root is being asked about.
    script->during = [this](const NodeSpec&) {
        run(QStringLiteral("UPDATE analysis_runs SET state = 'cancelled' WHERE id = 'r1'"));
    };
    test::LogCapture log;

    const RunOutcome outcome = runEngine();

    EXPECT_EQ(recordedSteps, 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] what a run writes once it is on record failed")).size(), 1);
    EXPECT_EQ(outcome.state, AnalysisRunState::failed);
    EXPECT_EQ(outcome.failure, ExpansionFailure::error);
    EXPECT_EQ(mapGoneCalls, 0);
    EXPECT_FALSE(recorder->isMapGone());
    EXPECT_EQ(script->asked, QStringList{"root"});
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] the run could not go on")).size(), 1);
    // The end of the run overwrites the state that was put in the row meanwhile.
    EXPECT_EQ(runValue("state"), SqlValue(QStringLiteral("failed")));
}

TEST_F(RunEngineTest, ErrorsWhileStoringTheEndAreLoggedAndLeaveTheOutcome) {
    // Only updates that set a stop reason or an end time are refused, so the run can store its
    // start and its digest and fails only in its two closing writes.
    failOn(QStringLiteral("UPDATE"), QStringLiteral("analysis_runs"),
           QStringLiteral("NEW.stop_reason IS NOT NULL OR NEW.ended_at_ms IS NOT NULL"));
    RunLimits limits = limitsTo(2);
    // The digest reads 100 bytes against a budget of 10, so the run stops before the root.
    limits.readBudgetBytes = 10;
    makeEngine(limits);
    script->digests = {DigestObtained{QStringLiteral("A shop."), readBytes(100)}};
    test::LogCapture log;

    const RunOutcome outcome = runEngine();

    EXPECT_EQ(outcome.state, AnalysisRunState::stopped);
    EXPECT_EQ(outcome.stopReason, AnalysisStopReason::readLimit);
    // Each closing write is logged on its own: the failure of the first does not keep the second
    // from being tried.
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] why the run stopped was not stored")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[analysis] the end of the run was not stored")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[analysis] the run could not go on")).isEmpty());
    EXPECT_EQ(std::get<RunEndedEvent>(events.last()).outcome.state, AnalysisRunState::stopped);
    // The row keeps its last stored state, while the caller and the listeners still get the true
    // outcome.
    EXPECT_EQ(runValue("state"), SqlValue(QStringLiteral("running")));
}

TEST_F(RunEngineTest, AHostileAnswerIsCutToTheCapAndTheRunEnds) {
    // Ancestor and repeated keys, blank titles and broken text, a thousand in all.
    ExpansionExpanded hostile;
    hostile.proposals << proposal(kRoot) << proposal(QStringLiteral("layer.same")) << proposal(QStringLiteral("layer.same"));
    NodeProposal blank = proposal(QStringLiteral("layer.blank"));
    blank.title = QStringLiteral("  ");
    hostile.proposals << blank;
    NodeProposal broken = proposal(QStringLiteral("layer.broken"));
    // A high surrogate without its partner, followed by two bytes that are not UTF-8, which Qt
    // turns into replacement characters.
    broken.title = QString(QChar(0xD800)) + QString::fromUtf8("\xff\xfe");
    hostile.proposals << broken;
    // Five proposals are in place, so the filler keys run from layer.n5 to layer.n999.
    while (hostile.proposals.size() < 1000)
        hostile.proposals << proposal(QStringLiteral("layer.n") + QString::number(hostile.proposals.size()));
    makeEngine(limitsTo(2));
    script->results[kRoot] = {hostile};

    const RunOutcome outcome = runEngine();

    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.truncatedKeys, QStringList{kRoot});
    // The root and the twelve children that the cap lets through.
    EXPECT_EQ(outcome.nodeKeys.size(), 13);
    // Each kept child is asked about once and answers a leaf. The run is incomplete only because
    // the root's list was cut.
    EXPECT_EQ(script->asked.size(), 13);
    // 986: of the thousand, twelve are kept and two are left out without being counted as dropped.
    EXPECT_EQ(nodeValue(kRoot, "dropped_children"), SqlValue(qint64(1000 - 2 - 12)));
    EXPECT_EQ(runValue("node_count"), SqlValue(qint64(13)));
}

TEST_F(RunEngineTest, AFinishedRunListsTheHighestFoldersNoEvidenceReached) {
    // Each count is for the folder's own files, without its subfolders. The evidence reaches src,
    // and src/sub has only 2 files; docs has 4, below the least of five; lib adds up to 7 + 6 = 13
    // and stands for lib/deep as well.
    folders = {{QStringLiteral(""), 9}, {QStringLiteral("src"), 3}, {QStringLiteral("src/sub"), 2},
               {QStringLiteral("lib"), 7}, {QStringLiteral("lib/deep"), 6}, {QStringLiteral("docs"), 4}};
    makeEngine(limitsTo(2));
    ExpansionExpanded expanded;
    expanded.proposals << proposal(QStringLiteral("layer.a"), {QStringLiteral("src/a.c")});
    script->results[kRoot] = {expanded};
    // Two failures use up both tries, so layer.a ends incomplete. Its evidence came with the
    // root's answer and still marks src as reached.
    script->results[QStringLiteral("layer.a")] = {failing(ExpansionFailure::undecided),
                                                  failing(ExpansionFailure::undecided)};

    const RunOutcome outcome = runEngine();

    EXPECT_EQ(outcome.state, AnalysisRunState::finished);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.incompleteKeys, QStringList{"layer.a"});
    EXPECT_EQ(outcome.unexplored, (QList<UnexploredFolder>{{QStringLiteral("lib"), 13}}));
    EXPECT_EQ(runValue("complete"), SqlValue(qint64(0)));
}

TEST(UnexploredFolders, OnlyTheHighestFoldersWithFiveOrMoreSourceFilesAreListed) {
    const FolderSourceCounts tree{{QStringLiteral("top"), 3}, {QStringLiteral("top/sub"), 2}};
    struct Case {
        const char* name;
        FolderSourceCounts counts;
        QStringList evidence;
        QList<UnexploredFolder> unexplored;
    };
    // In the fourth case the evidence reaches app but none of its subfolders. app/big comes first
    // with 9 + 9 = 18 and hides app/big/inner, and the two folders with 5 follow by path. In the
    // fifth, src/./core/../other.c resolves to src/other.c, which reaches src but not src/core,
    // while the back-slashed path reaches src/ui.
    const std::vector<Case> cases{
        {"nothing reached lists the top folder with its subtree", tree, {}, {{"top", 5}}},
        {"evidence in the top folder leaves a subfolder below five", tree, {"top/main.c"}, {}},
        {"four is not enough", {{"a", 4}}, {}, {}},
        {"below a reached folder, by total then path",
         {{"app", 1}, {"app/x", 5}, {"app/w", 5}, {"app/big", 9}, {"app/big/inner", 9}},
         {"./app/readme.md"},
         {{"app/big", 18}, {"app/w", 5}, {"app/x", 5}}},
        {"back slashes and dots split like slashes",
         {{"src\\ui", 6}, {"src/core", 6}},
         {"src\\ui\\view.cpp", "src/./core/../other.c"},
         {{"src/core", 6}}},
        {"a folder that climbs out counts for nothing", {{"../outside", 50}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the result is compared too: larger totals first, then by path.
        EXPECT_EQ(unexploredFolders(c.counts, c.evidence), c.unexplored);
    }
}

}  // namespace
}  // namespace tarnwell
