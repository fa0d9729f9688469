/*
 * Gives revert tests a database in a known state and short helpers to shape it. The constructor
 * builds the map, sheet, root node and run in that order. A test then builds nodes with `plain` or
 * `analysed`, stores them with `put`, and passes entries such as those from `added` to `journal`.
 * Because node builders only return values, a test can journal a node as the run wrote it and
 * store a changed copy.
 */
#pragma once
// A map with one analysed sheet and a run whose journal the test writes, on a real encrypted
// database: map m1, sheet s1 with root "root", run r1 started at 100.5 s.

#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/engine/run_store.h"
#include "app/db/map_rows.h"
#include "app/model/stored_json.h"
#include "tests/analysis_engine/analysis_db_fixture.h"
#include "tests/support/run_task.h"

namespace tarnwell::test {

inline const QString kRevertRun = QStringLiteral("r1");

class RevertFixture : public AnalysisDbFixture {
protected:
    RevertFixture() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        put(plain(QStringLiteral("root"), std::nullopt));
        addRun(kRevertRun, QStringLiteral("s1"), AnalysisRunState::finished, 100'500);
    }

    // The run is inserted as running, takes any `recorded` results, and is then set to the
    // requested state with a direct update, so a test can have a finished or cancelled run that
    // still holds results.
    void addRun(const QString& id, const QString& sheetId, AnalysisRunState state, qint64 startedMs,
                QList<AnalysisRunNode> recorded = {}) {
        AnalysisRun run;
        run.id = id;
        run.mapId = QStringLiteral("m1");
        run.sheetId = sheetId;
        run.rootPath = QStringLiteral("/home/me/projects/shop/");
        run.lens = QStringLiteral("architecture");
        run.modelId = QStringLiteral("model");
        run.maxLevel = 3;
        // Results are recorded only while the run is running.
        run.state = AnalysisRunState::running;
        run.startedAt = Timestamp::fromMillisecondsSinceEpoch(startedMs);
        AnalysisRunNode root;
        root.key = QStringLiteral("root");
        root.status = AnalysisNodeStatus::expanded;
        runTask(store_.insertRun(run, root));
        if (!recorded.isEmpty()) {
            RunResultRecord record{root, recorded, 0, false};
            runTask(store_.recordResult(id, record));
        }
        // `this->` is needed because the local variable `run` hides the inherited method of the
        // same name.
        this->run(QStringLiteral("UPDATE analysis_runs SET state = ? WHERE id = ?"), {name(state), id});
    }

    // A node nobody analysed, created at 101 s.
    static MapNode plain(const QString& id, std::optional<QString> parent) {
        // Creation at 101,000 ms falls after the fixture run's start at 100,500 ms, so by its time
        // alone the node could have been written by that run.
        MapNode node;
        node.id = id;
        node.mapId = QStringLiteral("m1");
        node.sheetId = QStringLiteral("s1");
        node.parentId = std::move(parent);
        node.text = QStringLiteral("Title ") + id;
        node.createdAt = Timestamp::fromMillisecondsSinceEpoch(101'000);
        node.modifiedAt = node.createdAt;
        return node;
    }

    // A node as the run wrote it: its key, run id and the hash of its content as written.
    static MapNode analysed(const QString& id, const QString& parent, const QString& key = {}) {
        // The hash is computed while the list is being built, before the assignment, so it covers
        // a node that has no attributes yet. Tests rely on the order: index 0 is the key, 1 the
        // run id, 2 the hash.
        MapNode node = plain(id, parent);
        node.attributes = {{"twl.analysisKey", key.isEmpty() ? QStringLiteral("unit.") + id : key},
                           {"twl.analysisRunId", kRevertRun},
                           {"twl.analysisHash", hashOf(node)}};
        return node;
    }

    static QString hashOf(const MapNode& node) { return nodeContentHash(node).format(); }

    void put(const MapNode& node) { runTask(database_->insertNode(nodesCompanionFromNode(node))); }

    void journal(const QList<AnalysisRunEvent>& entries, const QString& runId = kRevertRun) {
        runTask(store_.appendEvents(runId, entries));
    }

    // The journal entry of nodes the run added under the root, with their hashes.
    static AnalysisRunEvent added(const QList<MapNode>& nodes, bool stackOwned = false) {
        QList<AddedNodeRecord> records;
        for (const MapNode& node : nodes) {
            // The hash comes from the node's own attribute and is not recomputed, so a node
            // without one is journalled without one.
            const std::optional<QString> hash = attributeValue(node, u"twl.analysisHash");
            const QString key = attributeValue(node, u"twl.analysisKey").value_or(QString());
            records << AddedNodeRecord{hash, node.id, key.isEmpty() ? QStringLiteral("manual.") + node.id : key};
        }
        return nodesAddedEntry({}, {}, records, QStringLiteral("root"), QStringLiteral("root"), stackOwned);
    }

    void addChatMessage(const QString& nodeId) {
        run(QStringLiteral("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) "
                           "VALUES (?, 'm1', ?, 'user', 'hello', 0)"),
            {QStringLiteral("chat-") + nodeId, nodeId});
    }

    void addContribution(const QString& id, const QString& nodeId) {
        run(QStringLiteral("INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at, "
                           "content_preview) VALUES (?, ?, 'm1', 'child_node', 'model', 0, 'x')"),
            {id, nodeId});
    }

    MapDocument document() { return runTask(database_->loadMapDocument(QStringLiteral("m1"))); }
    std::optional<MapNode> nodeOf(const QString& id) {
        // Binding to `.nodes` of the returned document keeps that whole temporary alive for the
        // loop.
        for (const MapNode& node : document().nodes)
            if (node.id == id) return node;
        return std::nullopt;
    }

    // Built after the base class, so `database_` is ready, and before the constructor body, which
    // already uses the store through `addRun`.
    AnalysisRunStore store_{database_};
};

}  // namespace tarnwell::test
