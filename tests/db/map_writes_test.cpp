// Stamped writes, tombstoned deletes, position writes and the change notices of typed writes.

#include "app/db/db_errors.h"
#include "app/db/map_rows.h"
#include "app/db/statement_group.h"
#include "tests/db/map_fixture.h"
#include "tests/support/run_task.h"

#include <QSignalSpy>

namespace tarnwell {
namespace {

using test::runTask;

// Builds a complete row for a node on sheet s1, whether or not the test has created that sheet.
// The row leaves origin_id and embedding absent, which the tests on kept columns depend on: absent
// means "leave what is stored", unlike a present null.
NodesCompanion nodeRow(const QString& id, const QString& mapId, const QString& text = QStringLiteral("t")) {
    MapNode node;
    node.id = id;
    node.mapId = mapId;
    node.sheetId = QStringLiteral("s1");
    node.text = text;
    return nodesCompanionFromNode(node);
}

// Gives each test two maps, so that a write to one can be checked for leaving the other alone.
// Both start with a null participant_id and a null rev_counter_next; the first stamped write fills
// them in, so a null there later proves that no stamp ran.
class MapWrites : public test::MapFixture {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addMap(QStringLiteral("m2"));
    }
    // The column name becomes part of the SQL text because SQLite cannot bind an identifier, hence
    // the quoting; the id is bound as usual. It also reads rowid, which the row notices below are
    // matched against.
    SqlValue nodeColumn(const QString& id, const QString& column) {
        return scalar(QStringLiteral("SELECT ") + quoted(column) + QStringLiteral(" FROM nodes WHERE id = ?"), {id});
    }
    SqlValue mapColumn(const QString& id, const QString& column) {
        return scalar(QStringLiteral("SELECT ") + quoted(column) + QStringLiteral(" FROM maps WHERE id = ?"), {id});
    }
    // Reads the entry that the map's own participant holds in the version vector. The participant
    // is looked up in the same statement, so a test need not know the generated id. While
    // participant_id is null the comparison matches no row.
    SqlValue vectorEntry(const QString& mapId) {
        return scalar(QStringLiteral("SELECT max_counter FROM map_version_vectors WHERE map_id = ? AND participant_id = "
                                     "(SELECT participant_id FROM maps WHERE id = ?)"),
                      {mapId, mapId});
    }
};

// A stamp belongs to the call, not to the row: the insert of a and b takes 1 for both, and the
// update of both takes 2.
TEST_F(MapWrites, EveryStampedCallTakesOneCounterValueForAllItsRows) {
    runTask(database_->insertNodes({nodeRow("a", "m1"), nodeRow("b", "m1")}));
    const SqlValue participant = mapColumn("m1", "participant_id");
    // std::get throws on a null column, so this also shows that the first stamped insert created
    // the participant.
    ASSERT_EQ(std::get<QString>(participant).size(), 36);
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(nodeColumn(id, "rev_counter"), SqlValue(qint64(1))) << id;
        EXPECT_EQ(nodeColumn(id, "rev_author"), participant);
        // The rows carried no origin, so each takes its own id as origin_id.
        EXPECT_EQ(nodeColumn(id, "origin_id"), SqlValue(QString::fromLatin1(id)));
    }
    // The two updates change different columns, so they cannot be the same statement repeated, and
    // yet both rows must end with the same counter value.
    NodeUpdates updates{{"a", {}}, {"b", {}}};
    updates[0].second.nodeText = QStringLiteral("renamed");
    updates[1].second.collapsed = true;
    runTask(database_->updateNodes("m1", updates));
    EXPECT_EQ(nodeColumn("a", "rev_counter"), SqlValue(qint64(2)));
    EXPECT_EQ(nodeColumn("b", "rev_counter"), SqlValue(qint64(2)));
    EXPECT_EQ(nodeColumn("a", "node_text"), SqlValue(QStringLiteral("renamed")));
    // rev_counter_next holds the next free value and the version vector the last one used. After
    // two stamped calls that is 3 against 2.
    EXPECT_EQ(mapColumn("m1", "rev_counter_next"), SqlValue(qint64(3)));
    EXPECT_EQ(vectorEntry("m1"), SqlValue(qint64(2)));
    EXPECT_EQ(mapColumn("m1", "participant_id"), participant) << "the participant never changes";
}

TEST_F(MapWrites, EachSyncedWriteStampsItsTable) {
    // These fixture helpers take no counter value, which is why the first typed write below can
    // expect 1. The last case needs n1 to exist, since it updates that row instead of inserting
    // it.
    addSheet("s1", "m1");
    addNode("n1", "m1");
    // Both ends name n1, so a single node is enough for a valid edge row.
    const auto edge = [] {
        EdgesCompanion row;
        row.id = QStringLiteral("e1");
        row.mapId = QStringLiteral("m1");
        row.sheetId = QStringLiteral("s1");
        row.sourceId = QStringLiteral("n1");
        row.targetId = QStringLiteral("n1");
        return row;
    }();
    AiContributionsCompanion contribution;
    contribution.id = QStringLiteral("c1");
    contribution.nodeId = QStringLiteral("n1");
    contribution.mapId = QStringLiteral("m1");
    contribution.contributionType = QStringLiteral("expand");
    contribution.modelName = QStringLiteral("model");
    contribution.addedAt = Timestamp::fromSecondsSinceEpoch(5);
    NodeChatMessagesCompanion nodeChat;
    nodeChat.id = QStringLiteral("nc1");
    nodeChat.mapId = QStringLiteral("m1");
    nodeChat.nodeId = QStringLiteral("n1");
    nodeChat.role = QStringLiteral("user");
    nodeChat.content = QStringLiteral("hi");
    nodeChat.createdAt = Timestamp::fromSecondsSinceEpoch(5);
    MapChatMessagesCompanion mapChat;
    mapChat.id = QStringLiteral("mc1");
    mapChat.mapId = QStringLiteral("m1");
    mapChat.role = QStringLiteral("user");
    mapChat.content = QStringLiteral("hi");
    mapChat.createdAt = Timestamp::fromSecondsSinceEpoch(5);

    // The order of the cases matters: each write takes the next counter value of m1, and the check
    // after the loop relies on ai_contributions being second. The lambdas delay each write until
    // the loop calls it.
    const struct {
        const char* table;
        const char* id;
        std::function<QCoro::Task<>()> write;
    } cases[] = {
        {"edges", "e1", [&] { return database_->upsertEdge(edge); }},
        {"ai_contributions", "c1", [&] { return database_->upsertAiContribution(contribution); }},
        {"node_chat_messages", "nc1", [&] { return database_->upsertNodeChatMessage(nodeChat); }},
        {"map_chat_messages", "mc1", [&] { return database_->upsertMapChatMessage(mapChat); }},
        {"nodes", "n1", [&] { return database_->applyNodeUpdates("m1", {{"n1", nodeRow("n1", "m1", "x")}}); }},
    };
    // Runs through 1 for edges, 2 for ai_contributions, 3 and 4 for the chat tables and 5 for
    // nodes, so it leaves the loop as 6, the value that rev_counter_next must then hold.
    qint64 expected = 1;
    for (const auto& entry : cases) {
        runTask(entry.write());
        EXPECT_EQ(scalar(QStringLiteral("SELECT rev_counter FROM ") + quoted(entry.table) + " WHERE id = ?", {QString(entry.id)}),
                  SqlValue(expected))
            << entry.table;
        // The vector has to move with every stamp, whichever table was written, because all tables
        // of a map share one counter.
        EXPECT_EQ(vectorEntry("m1"), SqlValue(expected)) << entry.table;
        ++expected;
    }
    // Skipping the stamp keeps the row's old stamp and the counter.
    runTask(database_->upsertAiContribution(contribution, /*skipStamp=*/true));
    // The contribution was the second write of the loop, so 2 is its old stamp. A stamped upsert
    // would have given it 6 and moved the counter to 7.
    EXPECT_EQ(scalar("SELECT rev_counter FROM ai_contributions WHERE id = 'c1'"), SqlValue(qint64(2)));
    EXPECT_EQ(mapColumn("m1", "rev_counter_next"), SqlValue(expected));
}

// An empty list must return before the stamp. Otherwise the call would use up a counter value, or
// create a participant, for a write that touched nothing. This differs from a list naming an id
// without a row, which does take a value.
TEST_F(MapWrites, EmptyCallsRunNothing) {
    runTask(database_->insertNodes({}));
    runTask(database_->writeBoundaryRows({}));
    runTask(database_->applyNodeUpdates("m1", {}));
    runTask(database_->updateNodes("m1", {}));
    runTask(database_->updateNodePositions({}));
    runTask(database_->setPositionManual({}));
    runTask(database_->stampRevision({}, "m1", TableId::nodes));
    EXPECT_TRUE(isNull(mapColumn("m1", "participant_id")));
    EXPECT_TRUE(isNull(mapColumn("m1", "rev_counter_next")));
}

// The map is taken from the first row and used for the stamp of the whole batch. Row b belongs to
// m2 but gets the author and counter of m1, and m2 never advances. A caller that needs the counter
// of each map to move has to send one batch per map.
TEST_F(MapWrites, MixedMapBatchIsStampedAgainstTheFirstRowsMap) {
    runTask(database_->insertNodes({nodeRow("a", "m1"), nodeRow("b", "m2")}));
    EXPECT_EQ(nodeColumn("b", "rev_author"), mapColumn("m1", "participant_id"));
    EXPECT_EQ(nodeColumn("b", "rev_counter"), SqlValue(qint64(1)));
    EXPECT_TRUE(isNull(mapColumn("m2", "rev_counter_next")));
}

// The insert takes counter value 1. The three position calls after it must leave rev_counter at 1,
// modified_at as it was and the next value at 2, so moving a node on screen never counts as a
// synced edit.
TEST_F(MapWrites, PositionWritesAreNotStamped) {
    runTask(database_->insertNode(nodeRow("a", "m1")));
    const SqlValue modified = nodeColumn("a", "modified_at");
    // An unset coordinate is stored as NULL, so a node may have an x without a y.
    runTask(database_->updateNodePositions({{"a", NodePosition{12.5, std::nullopt}}}));
    runTask(database_->setPositionManual({{"a", true}}));
    EXPECT_EQ(nodeColumn("a", "position_x"), SqlValue(12.5));
    EXPECT_TRUE(isNull(nodeColumn("a", "position_y")));
    EXPECT_EQ(nodeColumn("a", "position_manual"), SqlValue(qint64(1)));
    // The node still has no y at this point, and the batch supplies it.
    runTask(database_->writeNodePositionsBatch({{"a", {1.0, 2.0}}}));
    EXPECT_EQ(nodeColumn("a", "position_y"), SqlValue(2.0));
    EXPECT_EQ(nodeColumn("a", "rev_counter"), SqlValue(qint64(1)));
    EXPECT_EQ(nodeColumn("a", "modified_at"), modified);
    EXPECT_EQ(mapColumn("m1", "rev_counter_next"), SqlValue(qint64(2)));
}

// A watcher of node rows may read only the position again after a position write, and must read
// the whole row after any other write.
TEST_F(MapWrites, OnlyPositionWritesAreToldAsPositionWrites) {
    // The rows are inserted before the watcher is connected, so the notices of this insert do not
    // reach the sets below.
    runTask(database_->insertNodes({nodeRow("a", "m1"), nodeRow("b", "m1")}));
    // Sets, not lists: a stamped write may touch a row more than once, and the test fixes which
    // rows are told, not how often. A write that sent both kinds of flag would leave two entries
    // in flags and fail.
    QSet<qint64> rows;
    QSet<bool> flags;
    // The lambda holds references to the two local sets and the connection has no context object,
    // so it has to be cut by hand before the sets go out of scope.
    const QMetaObject::Connection watch =
        QObject::connect(&database_->tableWatch(), &TableWatch::nodeRowWritten, [&](qint64 rowid, bool positionOnly) {
            rows.insert(rowid);
            flags.insert(positionOnly);
        });
    struct Case {
        const char* name;
        std::function<void()> write;
        QStringList written;
        bool positionOnly;
    };
    // The cases run in order on the same rows. Only updateNodePositions is told as a position
    // write; the other paths report false even where they change nothing but a position. That
    // costs a watcher a full read of the row but never leaves it with stale columns.
    const QList<Case> cases{
        {"positions",
         [this] {
             runTask(database_->updateNodePositions(
                 {{"b", NodePosition{1.0, 2.0}}, {"a", NodePosition{std::nullopt, std::nullopt}}}));
         },
         {"a", "b"},
         true},
        {"a position of no row",
         [this] {
             // No row matches, so no notice is expected and the flag of this case is not compared.
             runTask(database_->updateNodePositions({{"gone", NodePosition{1.0, 2.0}}}));
         },
         {},
         true},
        {"a stamped update",
         [this] {
             // The change set is empty, but the call still writes the stamp and modified_at to the
             // row, so a watcher has to read the whole row again.
             runTask(database_->updateNodes("m1", {{"a", {}}}));
         },
         {"a"},
         false},
        {"the manual flag",
         [this] {
             // The flag is a column of its own, not a coordinate, so a watcher that read only the
             // position again would miss it.
             runTask(database_->setPositionManual({{"b", true}}));
         },
         {"b"},
         false},
        {"positions of unplaced nodes",
         [this] {
             // Depends on the first case, which left both coordinates of a unset.
             runTask(database_->writeNodePositionsBatch({{"a", {1.0, 2.0}}}));
         },
         {"a"},
         false},
        {"a raw position update",
         [this] { run(QStringLiteral("UPDATE nodes SET position_x = 3 WHERE id = 'b'")); },
         {"b"},
         false},
        {"a stamped insert", [this] { runTask(database_->insertNode(nodeRow("c", "m1"))); }, {"c"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each write, so notices from an earlier case cannot satisfy a later one.
        rows.clear();
        flags.clear();
        c.write();
        QSet<qint64> expected;
        // The row ids are looked up after the write, because the row of the last case does not
        // exist before it.
        for (const QString& id : c.written) expected.insert(std::get<qint64>(nodeColumn(id, "rowid")));
        EXPECT_EQ(rows, expected);
        // Without a written row there is no flag to compare, and flags is rightly empty.
        if (!expected.isEmpty()) {
            EXPECT_EQ(flags, QSet<bool>{c.positionOnly});
        }
    }
    QObject::disconnect(watch);
}

// The time comes from the clock, and the modifiedAt of 3 seconds that the caller passes is
// overridden. The column holds whole seconds, rounded down: 1'800'000'123'999 ms is stored as
// 1'800'000'123.
TEST_F(MapWrites, UpdateNodesStoresOneClockReadingAsModifiedAt) {
    runTask(database_->insertNode(nodeRow("a", "m1")));
    clock_->setMilliseconds(1'800'000'123'999);
    NodesCompanion changes;
    changes.modifiedAt = Timestamp::fromSecondsSinceEpoch(3);
    runTask(database_->updateNodes("m1", {{"a", changes}}));
    EXPECT_EQ(nodeColumn("a", "modified_at"), SqlValue(qint64(1'800'000'123)));
}

// Inserting an id that is already stored updates the row in place. Columns present in the new row
// are overwritten, absent ones keep their value, and the call is stamped like any other, so the
// counter goes from 1 to 2.
TEST_F(MapWrites, InsertKeepsAbsentColumnsAndRestamps) {
    runTask(database_->insertNode(nodeRow("a", "m1")));
    // A raw statement takes no stamp, so the next typed insert still gets 2. It sets the two
    // columns that nodeRow leaves absent.
    run("UPDATE nodes SET origin_id = 'from-peer', embedding = x'01' WHERE id = 'a'");
    runTask(database_->insertNode(nodeRow("a", "m1", "again")));
    EXPECT_EQ(nodeColumn("a", "origin_id"), SqlValue(QStringLiteral("from-peer")));
    EXPECT_EQ(nodeColumn("a", "embedding"), SqlValue(QByteArray("\x01", 1)));
    EXPECT_EQ(nodeColumn("a", "node_text"), SqlValue(QStringLiteral("again")));
    EXPECT_EQ(nodeColumn("a", "rev_counter"), SqlValue(qint64(2)));
}

// The value is taken for the call before it is known whether any row matches. Here 1 is used
// although no row carries it, so a reader of the counters must accept gaps.
TEST_F(MapWrites, StampOfAnIdWithoutARowStillAdvancesTheCounter) {
    runTask(database_->applyNodeUpdates("m1", {{"ghost", nodeRow("ghost", "m1")}}));
    EXPECT_EQ(count("nodes"), 0);
    EXPECT_EQ(mapColumn("m1", "rev_counter_next"), SqlValue(qint64(2)));
    EXPECT_EQ(vectorEntry("m1"), SqlValue(qint64(1)));
}

// All rows are checked before the first one is written. In the batches the faulty row stands once
// last and once first, and the good row b is not stored in either case.
TEST_F(MapWrites, RowWithoutIdOrMapIdFailsBeforeAnyStatement) {
    NodesCompanion noId = nodeRow("a", "m1");
    noId.id = Value<QString>::absent();
    NodesCompanion noMap = nodeRow("a", "m1");
    noMap.mapId = Value<QString>::absent();
    EXPECT_THROW(runTask(database_->insertNode(noId)), InvalidDataException);
    EXPECT_THROW(runTask(database_->insertNode(noMap)), InvalidDataException);
    EXPECT_THROW(runTask(database_->insertNodes({nodeRow("b", "m1"), noId})), InvalidDataException);
    EXPECT_THROW(runTask(database_->insertNodes({noMap, nodeRow("b", "m1")})), InvalidDataException);
    // This edge has an id but no map id, so the same check must cover edges too.
    EdgesCompanion edge;
    edge.id = QStringLiteral("e");
    EXPECT_THROW(runTask(database_->upsertEdge(edge)), InvalidDataException);
    EXPECT_EQ(count("nodes"), 0);
    EXPECT_TRUE(isNull(mapColumn("m1", "rev_counter_next"))) << "no stamp ran";
}

// applyNodeUpdates runs each update on its own, goes on after a failure, stamps all the ids and
// only then throws. The insert takes 1 and this call 2, and b gets the new stamp although its text
// stayed the same.
TEST_F(MapWrites, FailingWriteStillStampsAndEveryUpdateRuns) {
    runTask(database_->insertNodes({nodeRow("a", "m1"), nodeRow("b", "m1"), nodeRow("c", "m1")}));
    // The condition on node_text lets the stamp through. The failed update leaves b with the text
    // "t", so the later UPDATE that only writes the stamp does not match the trigger.
    failOn("UPDATE", "nodes", "OLD.id = 'b' AND NEW.node_text = 'new'");
    NodeUpdates updates;
    for (const char* id : {"a", "b", "c"}) updates.append({id, nodeRow(id, "m1", "new")});
    EXPECT_THROW(runTask(database_->applyNodeUpdates("m1", updates)), SqliteException);
    EXPECT_EQ(nodeColumn("a", "node_text"), SqlValue(QStringLiteral("new")));
    EXPECT_EQ(nodeColumn("b", "node_text"), SqlValue(QStringLiteral("t")));
    EXPECT_EQ(nodeColumn("c", "node_text"), SqlValue(QStringLiteral("new"))) << "the update after the failure ran";
    EXPECT_EQ(nodeColumn("b", "rev_counter"), SqlValue(qint64(2))) << "the stamp ran after the failed write";
    EXPECT_EQ(mapColumn("m1", "rev_counter_next"), SqlValue(qint64(3)));
    // Whatever failed, the map still loads.
    addSheet("s1", "m1");
    EXPECT_EQ(runTask(database_->loadMapDocument("m1")).nodes.size(), 3);
}

// Covers the four ways a batch can settle an origin: a keeps the stored one, b already has its own
// id, c brings one along, and e brings a null, which is replaced by its id.
TEST_F(MapWrites, BatchKeepsStoredOriginsAndAFailedBatchStillStampsItsStoredRows) {
    runTask(database_->insertNodes({nodeRow("a", "m1"), nodeRow("b", "m1")}));
    run("UPDATE nodes SET origin_id = 'from-peer' WHERE id = 'a'");
    NodesCompanion carried = nodeRow("c", "m1");
    carried.originId = std::optional<QString>(QStringLiteral("own"));
    NodesCompanion carriedNone = nodeRow("e", "m1");
    // A present value that holds null, not an absent one. It must not end up as a null origin_id.
    carriedNone.originId = std::optional<QString>();
    runTask(database_->insertNodes({nodeRow("a", "m1", "again"), nodeRow("b", "m1", "again"), carried, carriedNone}));
    const std::pair<const char*, const char*> origins[] = {{"a", "from-peer"}, {"b", "b"}, {"c", "own"}, {"e", "e"}};
    for (const auto& [id, origin] : origins) {
        EXPECT_EQ(nodeColumn(id, "origin_id"), SqlValue(QString::fromLatin1(origin))) << id;
        EXPECT_EQ(nodeColumn(id, "rev_counter"), SqlValue(qint64(2))) << id;
        EXPECT_EQ(nodeColumn(id, "rev_author"), mapColumn("m1", "participant_id")) << id;
    }
    EXPECT_EQ(nodeColumn("a", "node_text"), SqlValue(QStringLiteral("again")));

    // The failed batch is undone as a whole, and its stored rows are stamped all the same.
    failOn("INSERT", "nodes", "NEW.id = 'd'");
    // Row d is refused, so the batch is rolled back and a keeps the text "again". The stamp runs
    // outside that rollback: a gets 3 and the next value becomes 4, while b was not in this batch
    // and stays at 2.
    EXPECT_THROW(runTask(database_->insertNodes({nodeRow("a", "m1", "third"), nodeRow("d", "m1")})), SqliteException);
    EXPECT_EQ(nodeColumn("a", "node_text"), SqlValue(QStringLiteral("again")));
    EXPECT_EQ(count("nodes"), 4);
    EXPECT_EQ(nodeColumn("a", "rev_counter"), SqlValue(qint64(3)));
    EXPECT_EQ(nodeColumn("b", "rev_counter"), SqlValue(qint64(2)));
    EXPECT_EQ(mapColumn("m1", "rev_counter_next"), SqlValue(qint64(4)));
    EXPECT_EQ(vectorEntry("m1"), SqlValue(qint64(3)));
}

// SQLite allows 32'766 bound parameters in one statement by default, so 33'000 ids cannot be bound
// one by one. However the stamp gets round that, it must not take a second counter value for the
// rest of the rows.
TEST_F(MapWrites, StampOfMoreIdsThanTheParameterLimitUsesOneValue) {
    constexpr int kRows = 33'000;
    QList<NodesCompanion> rows;
    for (int i = 0; i < kRows; ++i) rows << nodeRow(QStringLiteral("n%1").arg(i), "m1");
    runTask(database_->insertNodes(rows));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE rev_counter = 1"), SqlValue(qint64(kRows)));
    EXPECT_EQ(mapColumn("m1", "rev_counter_next"), SqlValue(qint64(2)));
}

// Messages of the same second are ordered by role and then by id. In second 100 the user message
// comes first, then system, then assistant. By id alone "system" would come after "reply-a" and
// "reply-b", so the role has to be ranked before the id is compared.
TEST_F(MapWrites, ConversationsReadByTimeThenQuestionBeforeReplyThenId) {
    struct Message {
        const char* id;
        const char* map;
        const char* node;
        const char* role;
        qint64 createdAt;
    };
    // Stored out of order; one second holds a whole turn.
    const Message messages[] = {
        {"reply-b", "m1", "n1", "assistant", 100}, {"next", "m1", "n1", "user", 101},
        {"question", "m1", "n1", "user", 100},     {"reply-a", "m1", "n1", "assistant", 100},
        {"system", "m1", "n1", "system", 100},     {"earlier", "m1", "n1", "assistant", 99},
        {"other-map", "m2", "n1", "user", 100},    {"other-node", "m1", "n2", "user", 100},
    };
    // Raw inserts in scrambled order, so a query that returned rows as they were stored would
    // fail.
    for (const Message& m : messages) {
        run("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) VALUES (?, ?, ?, ?, 'x', ?)",
            {QString::fromLatin1(m.id), QString::fromLatin1(m.map), QString::fromLatin1(m.node),
             QString::fromLatin1(m.role), m.createdAt});
    }
    const auto idsOf = [](const QList<DbNodeChatMessage>& rows) {
        QStringList ids;
        for (const DbNodeChatMessage& row : rows) ids << row.id;
        return ids;
    };
    EXPECT_EQ(idsOf(runTask(database_->nodeChatMessages("m1", "n1"))),
              (QStringList{"earlier", "question", "system", "reply-a", "reply-b", "next"}));
    // Map m2 also has a message for n1, so the query has to filter on the map as well as on the
    // node.
    EXPECT_EQ(idsOf(runTask(database_->nodeChatMessages("m2", "n1"))), QStringList{"other-map"});
    EXPECT_TRUE(runTask(database_->nodeChatMessages("m2", "n2")).isEmpty()) << "a node of another map has none here";

    // The map's own conversation: the same order, whatever node a message was about.
    for (const Message& m : messages) {
        run("INSERT INTO map_chat_messages (id, map_id, role, content, created_at) VALUES (?, ?, ?, 'x', ?)",
            {QString::fromLatin1(m.id), QString::fromLatin1(m.map), QString::fromLatin1(m.role), m.createdAt});
    }
    QStringList mapIds;
    for (const DbMapChatMessage& row : runTask(database_->mapChatMessages("m1"))) mapIds << row.id;
    // Here other-node and question are both user messages of second 100, so the id decides between
    // them.
    EXPECT_EQ(mapIds, (QStringList{"earlier", "other-node", "question", "system", "reply-a", "reply-b", "next"}));
}

class Tombstones : public MapWrites {
protected:
    // Inserted with a raw statement, so no counter value is used and the first delete of a map
    // takes 1. The origin differs from the id ("o-c1" for c1), which lets a test tell which of the
    // two a tombstone recorded.
    void addContribution(const QString& id, const QString& mapId) {
        run("INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at, origin_id) "
            "VALUES (?, 'n', ?, 'expand', 'model', 0, ?)",
            {id, mapId, id == "c0" ? SqlValue() : SqlValue(QStringLiteral("o-") + id)});
    }
};

// Compares three kinds of map in one call. The unshared m1 gets neither tombstones nor a counter
// value; shared, which has a participant, gets both; anon is shared without a participant and gets
// only the counter value.
TEST_F(Tombstones, SharedMapsKeepTombstonesUnsharedOnesDoNot) {
    addMap("shared", /*shared=*/true);
    addMap("anon", /*shared=*/true, /*withParticipant=*/false);
    for (const char* map : {"m1", "shared", "anon"}) {
        addContribution(QStringLiteral("c0-") + map, map);
        addContribution(QStringLiteral("c1-") + map, map);
    }
    clock_->setMilliseconds(1'750'000'000'999);
    // One call spans three maps and each is stamped for itself. Both rows of shared get counter
    // value 1, so its next value is 2, not 3. The id c1-anon is left out to show that only listed
    // rows go.
    runTask(database_->deleteAiContributions({"c0-m1", "c1-m1", "c0-shared", "c1-shared", "c0-anon"}));
    EXPECT_EQ(count("ai_contributions"), 1) << "only c1-anon stays";

    const QList<SqlRow> tombstones = dump("deletions");
    ASSERT_EQ(tombstones.size(), 2) << "only the shared map with a participant leaves tombstones";
    for (const SqlRow& tombstone : tombstones) {
        const QString id = std::get<QString>(tombstone.value("id"));
        EXPECT_EQ(id.size(), 32);
        EXPECT_EQ(id, id.toLower());
        EXPECT_EQ(tombstone.value("map_id"), SqlValue(QStringLiteral("shared")));
        EXPECT_EQ(tombstone.value("table_name"), SqlValue(QStringLiteral("ai_contributions")));
        EXPECT_EQ(tombstone.value("rev_author"), SqlValue(QStringLiteral("me-shared")));
        EXPECT_EQ(tombstone.value("rev_counter"), SqlValue(qint64(1)));
        // The clock stands at 1'750'000'000'999 ms, and the stored seconds are rounded down.
        EXPECT_EQ(tombstone.value("deleted_at"), SqlValue(qint64(1'750'000'000)));
    }
    EXPECT_EQ(mapColumn("shared", "rev_counter_next"), SqlValue(qint64(2)));
    EXPECT_EQ(vectorEntry("shared"), SqlValue(qint64(1)));
    EXPECT_EQ(mapColumn("anon", "rev_counter_next"), SqlValue(qint64(2))) << "shared without participant: counter only";
    EXPECT_TRUE(isNull(mapColumn("m1", "rev_counter_next")));
    // A vector row is keyed by participant, so anon cannot have one even though its counter moved.
    EXPECT_EQ(count("map_version_vectors"), 1);
}

// The row comes back under the same id and origin and is deleted again. The second tombstone
// replaces the first instead of joining it, and its counter value of 2 shows that the later delete
// won.
TEST_F(Tombstones, SameOriginDeletedTwiceKeepsTheLaterTombstone) {
    addMap("shared", true);
    addContribution("c1", "shared");
    runTask(database_->deleteAiContributions({"c1"}));
    addContribution("c1", "shared");
    runTask(database_->deleteAiContributions({"c1"}));
    const QList<SqlRow> tombstones = dump("deletions");
    ASSERT_EQ(tombstones.size(), 1);
    EXPECT_EQ(tombstones.first().value("rev_counter"), SqlValue(qint64(2)));
    EXPECT_EQ(tombstones.first().value("origin_id"), SqlValue(QStringLiteral("o-c1")));
}

// More ids than SQLite can bind in one statement by default. The delete, the tombstones and the
// stamp must all cover the full list and still use a single counter value. The rows have no
// origin_id, and yet each must leave a tombstone of its own.
TEST_F(Tombstones, ContributionDeleteBeyondTheParameterLimitUsesOneValue) {
    addMap("shared", true);
    QStringList ids;
    // Makes the rows c0 to c33999 in one statement, matching the 34'000 ids built below.
    run("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 33999) "
        "INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at) "
        "SELECT 'c' || i, 'n', 'shared', 't', 'm', 0 FROM k");
    for (int i = 0; i < 34'000; ++i) ids << QStringLiteral("c%1").arg(i);
    runTask(database_->deleteAiContributions(ids));
    EXPECT_EQ(count("ai_contributions"), 0);
    EXPECT_EQ(count("deletions"), 34'000);
    EXPECT_EQ(mapColumn("shared", "rev_counter_next"), SqlValue(qint64(2)));
}

// After the engine's own rollback, the rest of the delete would run outside any transaction and
// stay: it is skipped, and the engine's error is the one reported.
TEST_F(Tombstones, EngineRollbackStopsTheDeleteAndIsTheErrorReported) {
    addMap("shared", true);
    addContribution("c1", "shared");
    // RAISE(ROLLBACK) ends the whole transaction inside the engine, unlike ABORT, which undoes
    // only the current statement. It fires when the tombstone is written, part of the way through
    // the delete.
    run("CREATE TEMP TRIGGER refuse BEFORE INSERT ON deletions BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    struct Case {
        const char* name;
        bool inTransaction;
    };
    // The second case checks that an enclosing transaction is lost as well and that its wrapper
    // copes. Trying to roll back again would make SQLite complain that no transaction is active,
    // and that must not hide the first error. Both cases use the same row, so the first must leave
    // everything as it was.
    for (const Case c : {Case{"alone", false}, Case{"inside a transaction", true}}) {
        SCOPED_TRACE(c.name);
        auto remove = [&] { return database_->deleteAiContributions({QStringLiteral("c1")}); };
        try {
            if (c.inTransaction)
                runTask(database_->inTransaction([&]() -> QCoro::Task<> { co_await remove(); }));
            else
                runTask(remove());
            FAIL() << "the delete ignored the engine's rollback";
        } catch (const SqliteException& error) {
            // The extended code: SQLITE_CONSTRAINT is 19 and the trigger variant adds 7 * 256,
            // which gives 1811. The plain code would be only 19.
            EXPECT_EQ(error.resultCode(), 1811 /* SQLITE_CONSTRAINT_TRIGGER */);
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("refused"))) << error.message().toStdString();
        }
        EXPECT_EQ(count("ai_contributions"), 1);
        EXPECT_EQ(count("deletions"), 0);
        EXPECT_EQ(count("map_version_vectors"), 0);
        EXPECT_TRUE(isNull(mapColumn("shared", "rev_counter_next")));
    }
}

// Deleting tombstones is housekeeping on this side, so it takes no counter value. An id without a
// tombstone is ignored, and an empty list must not be read as "all".
TEST_F(Tombstones, PruningDropsListedTombstonesAndOnlyRaisesTheHorizon) {
    addMap("shared", true);
    for (const char* id : {"c1", "c2", "c3"}) addContribution(id, "shared");
    runTask(database_->deleteAiContributions({"c1", "c2", "c3"}));
    QStringList ids;
    for (const SqlRow& tombstone : dump("deletions")) ids << std::get<QString>(tombstone.value("id"));
    ASSERT_EQ(ids.size(), 3);
    const SqlValue counterBefore = mapColumn("shared", "rev_counter_next");

    runTask(database_->deleteTombstones({}));
    EXPECT_EQ(count("deletions"), 3) << "an empty list drops nothing";
    runTask(database_->deleteTombstones({ids[0], ids[1], QStringLiteral("missing")}));
    EXPECT_EQ(count("deletions"), 1);

    // The steps build on each other: the second offers an earlier time than the one stored and
    // must change nothing, and the third is later and replaces it.
    const struct {
        qint64 offered;
        qint64 stored;
    } steps[] = {{1'700'000'000, 1'700'000'000}, {1'600'000'000, 1'700'000'000}, {1'800'000'000, 1'800'000'000}};
    for (const auto& step : steps) {
        runTask(database_->raiseTombstoneHorizon(QStringLiteral("shared"), Timestamp::fromSecondsSinceEpoch(step.offered)));
        EXPECT_EQ(mapColumn("shared", "tombstone_horizon"), SqlValue(step.stored)) << step.offered;
    }
    EXPECT_EQ(mapColumn("shared", "rev_counter_next"), counterBefore) << "pruning is not stamped";
}

// Short lists bind each id. One id over kMaxIdsPerStatement, the whole list travels as a single
// argument, so its length no longer counts against the parameter limit.
TEST(IdLists, ShortListsBindOnePlaceholderPerId) {
    const SqlFilter filter = columnInIds("id", {"a", "b", "c"});
    EXPECT_EQ(filter.sql, "id IN (?, ?, ?)");
    EXPECT_EQ(filter.arguments, (SqlArguments{QString("a"), QString("b"), QString("c")}));
    EXPECT_EQ(columnInIds("id", QStringList(kMaxIdsPerStatement + 1, "x")).arguments.size(), 1);
}

// --- Change notices ---

class ChangeNotices : public MapWrites {
protected:
    // Gathers the tables of all recorded signals, each once and sorted, so a comparison does not
    // depend on the order or the grouping of the notices.
    QList<TableId> changedTables(const QSignalSpy& spy) {
        QList<TableId> tables;
        for (const auto& emission : spy)
            for (const TableChange& change : emission.at(0).value<QList<TableChange>>())
                if (!tables.contains(change.table)) tables << change.table;
        std::sort(tables.begin(), tables.end());
        return tables;
    }
};

// Only a remove spreads to dependent tables; an insert or update stays with its own table. A
// change of unknown kind (nullopt) might be a remove, so it reaches just as far. Removing sheets
// reaches the node chat as well, through the nodes that go with them.
TEST_F(ChangeNotices, CascadeRulesWidenDeletes) {
    const QList<TableId> fromMaps = {TableId::maps,          TableId::sheets,          TableId::nodes,
                                     TableId::edges,         TableId::namedStyles,     TableId::boundaries,
                                     TableId::aiContributions, TableId::nodeChatMessages, TableId::mapChatMessages,
                                     TableId::deletions,     TableId::syncPeers,       TableId::mapVersionVectors,
                                     TableId::mapViewStates};
    const struct {
        TableChange change;
        QList<TableId> reached;
    } cases[] = {
        {{TableId::maps, ChangeKind::remove}, fromMaps},
        {{TableId::maps, std::nullopt}, fromMaps},
        {{TableId::sheets, ChangeKind::remove},
         {TableId::sheets, TableId::nodes, TableId::edges, TableId::boundaries, TableId::nodeChatMessages}},
        {{TableId::nodes, ChangeKind::remove}, {TableId::nodes, TableId::nodeChatMessages}},
        {{TableId::maps, ChangeKind::insert}, {TableId::maps}},
        {{TableId::sheets, ChangeKind::update}, {TableId::sheets}},
        {{TableId::analysisRuns, ChangeKind::remove}, {TableId::analysisRuns}},
    };
    // The order is not fixed, so both sides are sorted. Duplicates are kept, so a table reported
    // twice would fail the comparison.
    for (const auto& entry : cases) {
        QList<TableId> reached;
        for (const TableChange& change : expandTableChanges({entry.change})) reached << change.table;
        std::sort(reached.begin(), reached.end());
        QList<TableId> expected = entry.reached;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(reached, expected) << int(entry.change.table);
    }
}

// A typed delete sends notices only if it removed a row, but then names every table that the
// cascade rules reach, whether or not rows went there.
TEST_F(ChangeNotices, TypedDeleteOfAMapReachesEveryDependentTable) {
    QSignalSpy spy(&database_->tableWatch(), &TableWatch::tablesChanged);
    int reruns = 0;
    QObject context;
    watchTables(database_->tableWatch(), {TableId::mapViewStates}, &context, [&] { ++reruns; });
    runTask(database_->maps().deleteWhere({"id = ?", {QString("nothing")}}));
    EXPECT_EQ(spy.size(), 0) << "a delete that removes nothing tells no one";
    // Empties the table beforehand, so the rerun expected below can come only from the cascade
    // rules and not from view-state rows that were really removed.
    run("DELETE FROM map_view_states");
    EXPECT_EQ(spy.size(), 0) << "raw statements tell no one";
    runTask(database_->maps().deleteWhere({"id = ?", {QString("m1")}}));
    ASSERT_EQ(spy.size(), 1);
    // The 13 tables listed for a removed map in the cascade test above.
    EXPECT_EQ(changedTables(spy).size(), 13);
    EXPECT_EQ(reruns, 1) << "the view-state query re-ran through the cascade";
}

// Two inserted rows give one signal with one change. The stamp also writes to nodes, maps and the
// version vector, but an entry for any of those would break the exact comparison.
TEST_F(ChangeNotices, BatchSendsItsChangesOnceAndStampsSendNothing) {
    QSignalSpy spy(&database_->tableWatch(), &TableWatch::tablesChanged);
    runTask(database_->insertNodes({nodeRow("a", "m1"), nodeRow("b", "m1")}));
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<QList<TableChange>>(),
              (QList<TableChange>{{TableId::nodes, ChangeKind::insert}}));
    spy.clear();
    // One id matches a row and the other does not, so exactly one signal is expected.
    runTask(database_->updateNodePositions({{"a", NodePosition{1.0, 1.0}}, {"missing", NodePosition{}}}));
    EXPECT_EQ(spy.size(), 1) << "an update that changed no row sends nothing";
}

// A key is reserved if it starts with "twl." once surrounding spaces and letter case are ignored,
// so "  TWL.source" is dropped. The dot is part of the prefix: a plain "twl" stays visible.
TEST(VisibleAttributes, ReservedKeysAreLeftOut) {
    EXPECT_EQ(visibleAttributesJson({{"  TWL.source", "x"}}), "[]");
    EXPECT_EQ(visibleAttributesJson({{"a", "1"}, {"twl.x", "2"}, {"twl", "3"}}),
              R"([{"key":"a","value":"1"},{"key":"twl","value":"3"}])");
}

}  // namespace
}  // namespace tarnwell
