// Deleting a node with its subtree, and putting the snapshot back exactly.

#include "app/db/statement_group.h"
#include "tests/db/map_fixture.h"
#include "tests/support/run_task.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>

#include <sqlite3.h>

namespace tarnwell {
namespace {

using test::runTask;

// The tables compared before and after a delete. The equality checks see no table outside this
// list, so tombstones in deletions are counted by a test of their own.
const QStringList kContentTables = {"nodes", "edges", "node_chat_messages", "ai_contributions", "boundaries"};

// Fixture with six nodes, three edges, one chat message, one contribution and four boundaries. The
// counts expected by the tests follow from these rows: deleting a with its descendants takes four
// nodes, two edges, the message and the contribution, removes one boundary and shortens another. A
// row added here changes those numbers.
class SubtreeDelete : public test::MapFixture {
protected:
    void SetUp() override {
        addMap("m", shared());
        addSheet("s1", "m");
        // root ─ a ─ a1, a2 ─ a2x ; root ─ b
        addNode("root", "m");
        addNode("a", "m", QString("root"));
        addNode("a1", "m", QString("a"));
        addNode("a2", "m", QString("a"));
        addNode("a2x", "m", QString("a2"));
        addNode("b", "m", QString("root"));
        // The three edges cover one end inside the subtree of a, both ends inside, and neither end
        // inside.
        addEdge("e-in", "b", "a1");
        addEdge("e-inside", "a1", "a2x");
        addEdge("e-out", "root", "b");
        // The stamp is written by hand because contentWithoutStamps keeps the stamps of this table
        // and of ai_contributions. A restore that gave these rows a new stamp would fail the
        // comparison.
        run("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at, rev_author, rev_counter) "
            "VALUES ('chat', 'm', 'a2', 'user', 'hi', 0, 'peer', 7)");
        run("INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at, rev_author, "
            "rev_counter) VALUES ('contrib', 'a2x', 'm', 'expand', 'model', 0, 'peer', 9)");
        // Both members lie under a, so deleting a with its descendants empties the list, and the
        // boundary row itself goes.
        addBoundary("all-gone", R"(["a1","a2"])");
        // The duplicate a2x is deliberate: a delete must drop both copies, and a restore must
        // bring both back in their old places.
        addBoundary("partly", R"(["root","a","b","a2x","a2x"])");
        addBoundary("untouched", R"(["b"])");
        addBoundary("unreadable", "not json");
    }
    // SetUp asks this to decide how the map is made. The override in a derived fixture takes
    // effect because the test framework calls SetUp after construction has ended.
    virtual bool shared() const { return false; }
    void addEdge(const QString& id, const QString& source, const QString& target) {
        run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES (?, 'm', 's1', ?, ?)",
            {id, source, target});
    }
    void addBoundary(const QString& id, const QString& members) {
        run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json, title) VALUES (?, 'm', 's1', ?, 'T')",
            {id, members});
    }
    // Dumps the content tables keyed by name, so two calls can be compared as whole values. Take
    // one before the change and one after it.
    QMap<QString, QList<SqlRow>> contentWithoutStamps() {
        QMap<QString, QList<SqlRow>> tables;
        for (const QString& table : kContentTables) {
            QList<SqlRow> rows = dump(table);
            // The rows are taken by reference, since the stamps are removed from the dumped copy
            // itself.
            for (SqlRow& row : rows) {
                // Restored node, edge and boundary rows take a new stamp by design.
                if (table == "nodes" || table == "edges" || table == "boundaries") {
                    row.remove("rev_author");
                    row.remove("rev_counter");
                    row.remove("origin_id");
                }
            }
            tables.insert(table, rows);
        }
        return tables;
    }
    // Ids come in the order dump returns them. The expected lists in the tests are in id order,
    // for instance b before root although root was inserted first.
    QStringList ids(const QString& table) {
        QStringList result;
        for (const SqlRow& row : dump(table)) result << std::get<QString>(row.value("id"));
        return result;
    }
    // Returns the stored JSON text unparsed, so comparisons also cover the order of members,
    // duplicates and spacing.
    QString members(const QString& boundary) {
        return std::get<QString>(scalar("SELECT node_ids_json FROM boundaries WHERE id = ?", {boundary}));
    }
};

TEST_F(SubtreeDelete, DeleteThenRestoreLeavesEveryTableEqual) {
    const auto before = contentWithoutStamps();
    const DeletedSubtreeSnapshot snapshot = runTask(database_->deleteSubtree("a", /*withDescendants=*/true));

    EXPECT_EQ(ids("nodes"), (QStringList{"b", "root"}));
    // e-in goes because its target a1 is deleted, e-inside because both ends are. e-out joins root
    // and b and stays.
    EXPECT_EQ(ids("edges"), (QStringList{"e-out"}));
    EXPECT_EQ(count("node_chat_messages"), 0);
    EXPECT_EQ(count("ai_contributions"), 0);
    EXPECT_EQ(ids("boundaries"), (QStringList{"partly", "unreadable", "untouched"}));
    EXPECT_EQ(members("partly"), R"(["root","b"])");
    EXPECT_EQ(members("unreadable"), "not json");

    // Fatal on a wrong size, because the next lines index into the list.
    ASSERT_EQ(snapshot.nodes.size(), 4);
    EXPECT_EQ(snapshot.nodes[0].value("id"), SqlValue(QString("a")));
    EXPECT_EQ(snapshot.nodes[3].value("id"), SqlValue(QString("a2x"))) << "deepest last";
    // e-inside can be found from a1 and again from a2x, yet must be in the snapshot a single time,
    // or a restore would insert its id twice.
    EXPECT_EQ(snapshot.edges.size(), 2) << "the edge inside the subtree once";
    // all-gone and partly are the two. untouched has no deleted member and unreadable has no
    // members to find, so neither is recorded.
    ASSERT_EQ(snapshot.boundaryRemovals.size(), 2);
    // The removed ids are listed without repeats, although partly held a2x twice. The second copy
    // must therefore come back from something other than this list.
    EXPECT_EQ(snapshot.boundaryRemovals[1].removedNodeIds, (QStringList{"a", "a2x"}));

    runTask(database_->restoreDeletedSubtree(snapshot));
    EXPECT_EQ(contentWithoutStamps(), before);
    EXPECT_EQ(scalar("SELECT rev_counter FROM ai_contributions"), SqlValue(qint64(9))) << "kept its stamp";
}

// Leaves out the second argument, so just the named row goes. Its chat message goes with it, while
// the contribution stays because it belongs to the child a2x.
TEST_F(SubtreeDelete, WithoutDescendantsTheChildrenStay) {
    const DeletedSubtreeSnapshot snapshot = runTask(database_->deleteSubtree("a2"));
    EXPECT_EQ(ids("nodes"), (QStringList{"a", "a1", "a2x", "b", "root"}));
    EXPECT_EQ(snapshot.nodes.size(), 1);
    EXPECT_EQ(count("node_chat_messages"), 0);
    EXPECT_EQ(count("ai_contributions"), 1);
    EXPECT_EQ(members("all-gone"), R"(["a1"])");
}

TEST_F(SubtreeDelete, MissingOwnRowStillTakesDescendantsOutOfBoundaries) {
    // Removes the row behind the delete's back. a1 and a2 still name a as their parent, so the
    // subtree can be found by parent_id even though its top has no row.
    run("DELETE FROM nodes WHERE id = 'a'");
    const DeletedSubtreeSnapshot snapshot = runTask(database_->deleteSubtree("a", true));
    // The three are a1, a2 and a2x; a has no row to record.
    EXPECT_EQ(snapshot.nodes.size(), 3);
    EXPECT_EQ(ids("nodes"), (QStringList{"b", "root"}));
    EXPECT_FALSE(ids("boundaries").contains("all-gone"));
    EXPECT_EQ(members("partly"), R"(["root","b"])") << "the deleted id leaves too, row or not";
}

TEST_F(SubtreeDelete, RestoreMergesWithLaterMemberChanges) {
    const DeletedSubtreeSnapshot snapshot = runTask(database_->deleteSubtree("a", true));
    // After the delete partly holds root and b. This write drops root and adds new, so the restore
    // meets a list that is neither the old one nor the one the delete left.
    run(R"(UPDATE boundaries SET node_ids_json = '["b","new"]' WHERE id = 'partly')");
    runTask(database_->restoreDeletedSubtree(snapshot));
    // root was removed by someone else since; the delete's own removals come back, the addition stays.
    EXPECT_EQ(members("partly"), R"(["a","b","a2x","a2x","new"])");
    // This boundary had lost its row altogether, so the restore has to insert it again and not
    // merely update a member list.
    EXPECT_EQ(members("all-gone"), R"(["a1","a2"])");
}

TEST_F(SubtreeDelete, ChunksOfFourHundredKeepAnEdgeAcrossChunksOnce) {
    // Builds a chain, deep0 under b and each later node under the one before. With b that makes
    // 402 nodes, one per level.
    for (int i = 0; i < 401; ++i)
        addNode(QString("deep%1").arg(i), "m", i == 0 ? QString("b") : QString("deep%1").arg(i - 1));
    // By depth b is at position 0, deep0 at 1 and deep400 at 401. In groups of four hundred the
    // two ends fall into different groups, so a search by group meets this edge twice.
    addEdge("across", "deep0", "deep400");
    const DeletedSubtreeSnapshot snapshot = runTask(database_->deleteSubtree("b", true));
    EXPECT_EQ(snapshot.nodes.size(), 402);
    int across = 0;
    // The comparison adds 1 for a match and 0 otherwise, so a duplicate would show as 2.
    for (const SqlRow& edge : snapshot.edges) across += edge.value("id") == SqlValue(QString("across"));
    EXPECT_EQ(across, 1);
    EXPECT_EQ(ids("nodes"), (QStringList{"a", "a1", "a2", "a2x", "root"}));
}

TEST_F(SubtreeDelete, RawDeletesTellNoWatcherButTheRestoreDoes) {
    QSignalSpy spy(&database_->tableWatch(), &TableWatch::tablesChanged);
    // Flattens the emissions so far into table ids and clears the spy. Each call therefore reports
    // what was announced since the previous call, which keeps the delete and the restore apart.
    const auto told = [&] {
        QList<TableId> tables;
        for (const auto& emission : spy)
            for (const TableChange& change : emission.at(0).value<QList<TableChange>>()) tables << change.table;
        spy.clear();
        return tables;
    };
    const DeletedSubtreeSnapshot snapshot = runTask(database_->deleteSubtree("a", true));
    const QList<TableId> afterDelete = told();
    for (TableId table : {TableId::nodes, TableId::edges, TableId::nodeChatMessages, TableId::aiContributions})
        EXPECT_FALSE(afterDelete.contains(table)) << int(table);
    EXPECT_TRUE(afterDelete.contains(TableId::boundaries)) << "the member update is a typed write";
    // The restored rows must be announced although the delete of the same rows was not, so whoever
    // watches these tables learns that they are back.
    runTask(database_->restoreDeletedSubtree(snapshot));
    const QList<TableId> afterRestore = told();
    for (TableId table : {TableId::nodes, TableId::edges, TableId::nodeChatMessages, TableId::aiContributions})
        EXPECT_TRUE(afterRestore.contains(table)) << int(table);
    runTask(database_->restoreDeletedSubtree({}));
    EXPECT_TRUE(told().isEmpty()) << "an empty snapshot writes nothing";
}

TEST_F(SubtreeDelete, FailureRollsEverythingBack) {
    const auto before = contentWithoutStamps();
    // The failure is tied to a2x, the deepest node of the subtree, so that the delete has other
    // work to undo when it fails.
    failOn("DELETE", "nodes", "OLD.id = 'a2x'");
    EXPECT_ANY_THROW(runTask(database_->deleteSubtree("a", true)));
    // The comparison takes in edges, messages, contributions and boundaries too, so a rollback of
    // the nodes alone would not pass.
    EXPECT_EQ(contentWithoutStamps(), before);
}

// What a snapshot took, by id, for comparing deletes made different ways.
QStringList takenIds(const DeletedSubtreeSnapshot& snapshot) {
    QStringList taken;
    // Generic over the row type, so one lambda serves the four row lists. The prefix keeps ids of
    // different tables apart, as in node:a and edge:e-in, and the order of the snapshot is part of
    // the result.
    const auto add = [&taken](const char* part, const auto& rows) {
        for (const auto& row : rows) taken << QString(part) + ':' + std::get<QString>(row.value("id"));
    };
    add("node", snapshot.nodes);
    add("edge", snapshot.edges);
    add("chat", snapshot.nodeChatMessages);
    add("contribution", snapshot.aiContributions);
    // Boundaries add the ids taken out of them, for example boundary:partly=a,a2x, so two deletes
    // that shorten the same boundary differently do not compare equal.
    for (const auto& removal : snapshot.boundaryRemovals)
        taken << "boundary:" + std::get<QString>(removal.boundary.value("id")) + '=' + removal.removedNodeIds.join(',');
    return taken;
}

// Thrown at the end of a transaction body to make it roll back. Being a type of its own, it lets
// the catch blocks below swallow the planned rollback while a real error still fails the test.
struct RolledBack {};

// Runs the same roots through single deletes and through one combined delete, and compares the
// snapshots, the rows left behind and the state after restoring.
TEST_F(SubtreeDelete, SeveralSubtreesAtOnceTakeWhatOneDeleteAfterAnotherTakes) {
    // Besides two separate branches, the cases have a root inside an earlier root, the inner root
    // first, the same root twice, and an id with no row. In the second case a2 has already gone
    // with a, so its own snapshot holds no node.
    const QList<QStringList> cases = {{"a", "b"}, {"a", "a2"}, {"a2", "a"}, {"a2x", "a2x"}, {"b", "missing"}};
    for (const QStringList& roots : cases) {
        SCOPED_TRACE(roots.join(",").toStdString());
        const auto before = contentWithoutStamps();
        // One delete after another, rolled back so that the other way starts from the same rows.
        QList<QStringList> oneByOne;
        QMap<QString, QList<SqlRow>> afterOneByOne;
        try {
            // The lambda captures locals by reference. That holds because runTask returns after
            // the coroutine has finished, while those locals are still alive.
            runTask(database_->inTransaction([&]() -> QCoro::Task<> {
                for (const QString& root : roots) {
                    auto remove = database_->deleteSubtree(root, true);
                    oneByOne << takenIds(co_await remove);
                }
                // Read inside the transaction, since the throw on the next line takes these
                // deletes back.
                afterOneByOne = contentWithoutStamps();
                throw RolledBack();
            }));
        } catch (const RolledBack&) {
        }
        // Fatal, because the second way can be compared with the first only if both start from the
        // same rows.
        ASSERT_EQ(contentWithoutStamps(), before);

        // This delete is not rolled back. The restores at the end of the loop body have to bring
        // the rows back for the next case.
        QList<DeletedSubtreeSnapshot> snapshots = runTask(database_->deleteSubtrees(roots));
        QList<QStringList> atOnce;
        for (const DeletedSubtreeSnapshot& snapshot : snapshots) atOnce << takenIds(snapshot);
        EXPECT_EQ(atOnce, oneByOne);
        EXPECT_EQ(contentWithoutStamps(), afterOneByOne);
        while (!snapshots.isEmpty()) runTask(database_->restoreDeletedSubtree(snapshots.takeLast()));
        // The snapshots went back last one first, since each was taken from what the deletes
        // before it had left. For a then b, partly shrinks to root and b, then to root; putting b
        // back first retraces that.
        EXPECT_EQ(contentWithoutStamps(), before);
    }
}

TEST_F(SubtreeDelete, DescendantsComeByDepthWhateverOrderTheirRowsWereWrittenIn) {
    // One move, then a delete of the roots. The expected ids are listed per root in snapshot
    // order, parents before children.
    struct Case {
        QString moved;
        QString under;
        QStringList roots;
        // In the first case a1 moves under a2x and must come last, after a2 and a2x, although its
        // row was written before theirs. In the third, a2 has moved to b, so the snapshot of a
        // holds just a and a1.
        QList<QStringList> nodes;
    };
    // Each move on root ─ a ─ a1, a2 ─ a2x ; root ─ b, so that row order and depth differ.
    const QList<Case> cases = {
        {"a1", "a2x", {"a"}, {{"a", "a2", "a2x", "a1"}}},
        {"a", "b", {"root"}, {{"root", "b", "a", "a1", "a2", "a2x"}}},
        {"a2", "b", {"b", "a"}, {{"b", "a2", "a2x"}, {"a", "a1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString(c.moved + " under " + c.under).toStdString());
        try {
            runTask(database_->inTransaction([&]() -> QCoro::Task<> {
                // The move happens inside the transaction, so the throw below undoes it together
                // with the delete and the next case starts from the original tree.
                run("UPDATE nodes SET parent_id = ? WHERE id = ?", {c.under, c.moved});
                auto remove = database_->deleteSubtrees(c.roots);
                QList<QStringList> taken;
                for (const DeletedSubtreeSnapshot& snapshot : co_await remove) {
                    QStringList ids;
                    for (const CompactRow& row : snapshot.nodes) ids << std::get<QString>(row.value("id"));
                    taken << ids;
                }
                EXPECT_EQ(taken, c.nodes);
                throw RolledBack();
            }));
        } catch (const RolledBack&) {
        }
    }
}

TEST_F(SubtreeDelete, DeletesInOneTransactionTakeWhatTheTableHoldsAtEachDelete) {
    // l1 and l2 are childless. Most cases delete them first, so that whatever a delete looks up
    // about parents has been looked up before the tree changes.
    addNode("l1", "m", QString("root"));
    addNode("l2", "m", QString("root"));
    // Rows that no case takes, linked as the cases' rows are.
    addNode("far", "m", QString("root"));
    for (int i = 0; i < 40; ++i) addNode(QString("f%1").arg(i), "m", QString("far"));
    // A write (taken back with a savepoint of its own when `undone`), or a delete of `root` that
    // must take `taken`, in this order.
    struct Step {
        // Also tells the two kinds of step apart: when it is empty the step is a delete, and root
        // and taken apply.
        std::function<void()> write;
        bool undone = false;
        QString root{};
        QStringList taken{};
    };
    // The statement is captured by value because the step runs long after this helper has
    // returned.
    const auto write = [this](const QString& sql, bool undone = false) {
        return Step{[this, sql] { run(sql); }, undone, {}, {}};
    };
    const auto moved = [&](const QString& node, const QString& parent, bool undone = false) {
        return write("UPDATE nodes SET parent_id = '" + parent + "' WHERE id = '" + node + "'", undone);
    };
    // Leaves the write empty, which is what makes the loop below treat the step as a delete.
    const auto remove = [](const QString& root, const QStringList& taken) { return Step{{}, false, root, taken}; };
    // Lookups made earlier in the transaction, before the writes the cases make.
    const QList<Step> leaves = {remove("l1", {"l1"}), remove("l2", {"l2"})};
    struct Case {
        const char* name;
        QList<Step> steps;
    };
    // Each case changes parents between lookups, so an answer kept from an earlier delete would
    // show as a wrong list. In the first, a2 was under a when l1 and l2 were deleted. After the
    // move, deleting b must take b, a2 and a2x; stale links would give b alone.
    const QList<Case> cases = {
        {"moved under", leaves + QList<Step>{moved("a2", "b"), remove("b", {"b", "a2", "a2x"})}},
        {"moved away", leaves + QList<Step>{moved("a2", "root"), remove("a", {"a", "a1"})}},
        {"added", leaves + QList<Step>{Step{[this] { addNode("new", "m", QString("a1")); }},
                                       remove("a", {"a", "a1", "a2", "new", "a2x"})}},
        {"row written again", leaves + QList<Step>{write("DELETE FROM nodes WHERE id = 'a1'"),
                                                   Step{[this] { addNode("a1", "m", QString("b")); }},
                                                   remove("b", {"b", "a1"}), remove("a", {"a", "a2", "a2x"})}},
        {"move rolled back", leaves + QList<Step>{moved("a2", "b", true), remove("b", {"b"})}},
        {"move away rolled back",
         leaves + QList<Step>{moved("a2", "root", true), remove("a", {"a", "a1", "a2", "a2x"})}},
        {"moved there and back",
         leaves + QList<Step>{moved("a2", "b"), remove("a1", {"a1"}), moved("a2", "a"), remove("b", {"b"})}},
        {"moved before a later sibling", leaves + QList<Step>{moved("a1", "a2"), remove("a2", {"a2", "a1", "a2x"})}},
        {"links read in a savepoint rolled back",
         {Step{[&] {
                   // These deletes look up parents while a2 is under b. The savepoint then rolls
                   // the move back, so the later delete of b must take b alone and must not use
                   // what was read here.
                   moved("a2", "b").write();
                   runTask(database_->deleteSubtree("l1", true));
                   runTask(database_->deleteSubtree("l2", true));
               },
               true},
          remove("b", {"b"})}},
        {"first delete has children", {remove("a2", {"a2", "a2x"}), moved("a1", "b"), remove("b", {"b", "a1"})}},
        {"one after another", leaves + QList<Step>{moved("a2", "b"), remove("a", {"a", "a1"}), moved("a2x", "root"),
                                                   remove("b", {"b", "a2"})}},
        {"every row written", leaves + QList<Step>{write("UPDATE nodes SET node_text = 'x'"), moved("a2", "b"),
                                                   remove("b", {"b", "a2", "a2x"})}},
        // A delete that takes no row writes none, so what it looked up outlives it.
        {"a missing node given a child later",
         {remove("ghost", {}), Step{[this] { addNode("late", "m", QString("ghost")); }}, remove("ghost", {"late"})}},
        {"children looked up in a savepoint rolled back",
         {Step{[this] { addNode("orphan", "m", QString("ghost")); }},
          Step{[&] {
                   // Inside the savepoint ghost has no child, as orphan has moved to root. After
                   // the rollback orphan is under ghost again, so the empty answer found here must
                   // not be reused.
                   moved("orphan", "root").write();
                   runTask(database_->deleteSubtree("ghost", true));
               },
               true},
          remove("ghost", {"orphan"})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = contentWithoutStamps();
        try {
            runTask(database_->inTransaction([&]() -> QCoro::Task<> {
                for (const Step& step : c.steps) {
                    // Three ways to run a step: a plain write in the outer transaction, a write
                    // inside a nested transaction that is rolled back, or a delete whose nodes are
                    // checked.
                    if (step.write && !step.undone) {
                        step.write();
                    } else if (step.write) {
                        try {
                            runTask(database_->inTransaction([&]() -> QCoro::Task<> {
                                step.write();
                                throw RolledBack();
                                // Never reached, but needed: a body without co_await or co_return
                                // is no coroutine, and the lambda could not return a task.
                                co_return;
                            }));
                        } catch (const RolledBack&) {
                        }
                    } else {
                        auto remove = database_->deleteSubtree(step.root, true);
                        const DeletedSubtreeSnapshot snapshot = co_await remove;
                        QStringList taken;
                        for (const CompactRow& row : snapshot.nodes) taken << std::get<QString>(row.value("id"));
                        EXPECT_EQ(taken, step.taken) << step.root.toStdString();
                    }
                }
                // Undoes the whole case, deletes included, so that the cases do not depend on
                // their order.
                throw RolledBack();
            }));
        } catch (const RolledBack&) {
        }
        ASSERT_EQ(contentWithoutStamps(), before);
    }
}

// The statements run on the connection while it lives that read the nodes table, and those of them
// that stepped through a table whole.
class NodeTableReads {
public:
    // Expects an open connection that outlives this object. Reading a counter with the reset flag
    // set also zeroes it, which is the purpose of the loop.
    explicit NodeTableReads(sqlite3* handle) : handle_(handle) {
        // Counts kept from before would be put on the next run of a cached statement.
        for (sqlite3_stmt* statement = sqlite3_next_stmt(handle_, nullptr); statement;
             statement = sqlite3_next_stmt(handle_, statement))
            sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, /*resetFlg=*/1);
        // A connection has one trace callback, so this replaces any that was set before. The
        // profile event comes as a statement finishes, when its scan count is complete.
        sqlite3_trace_v2(handle_, SQLITE_TRACE_PROFILE, &NodeTableReads::ended, this);
    }
    // Unregisters the callback, since the connection lives on and would otherwise call it with a
    // pointer to a destroyed object.
    ~NodeTableReads() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    // Copying is ruled out because the connection holds the address of this very object, and a
    // copy's destructor would end the watch early.
    NodeTableReads(const NodeTableReads&) = delete;
    NodeTableReads& operator=(const NodeTableReads&) = delete;

    QStringList all;
    // A subset of the list above, kept as SQL text so that a failed check prints the statement at
    // fault.
    QStringList scanning;

private:
    // Static to fit SQLite's C callback type; the object comes back through the context pointer.
    // For a profile event the third argument is the finished statement and the last, unused here,
    // points to its run time.
    static int ended(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<NodeTableReads*>(context);
        auto* ended = static_cast<sqlite3_stmt*>(statement);
        const QString sql = QString::fromUtf8(sqlite3_sql(ended));
        // Read and reset before the filter below, so that a cached statement starts its next run
        // from zero. The count covers the whole statement, so a scan of another table it reads
        // would count too.
        const bool scanned = sqlite3_stmt_status(ended, SQLITE_STMTSTATUS_FULLSCAN_STEP, /*resetFlg=*/1) > 0;
        // Matches nodes with or without an opening quote, and not longer names such as
        // node_chat_messages. DELETE FROM nodes matches as well, so the delete statement itself is
        // held to the same rule.
        static const QRegularExpression ofNodes(QStringLiteral(R"(\bFROM "?nodes\b)"));
        if (!sql.contains(ofNodes)) return 0;
        self->all << sql;
        if (scanned) self->scanning << sql;
        return 0;
    }
    sqlite3* handle_;
};

// A delete's reads of the nodes table go through its indexes: their cost grows with what the delete
// takes, not with the table.
TEST_F(SubtreeDelete, DeletesReadTheNodesTableThroughItsIndexes) {
    // Rows before and after the map's, so that a read of the whole table steps through some.
    addMap("other");
    addSheet("s2", "other", "o0");
    // o0 has no parent and the other 49 hang under it. No case takes any of these rows.
    for (int i = 0; i < 50; ++i) addNode(QString("o%1").arg(i), "other", i ? std::optional(QString("o0")) : std::nullopt, "s2");
    addNode("a3", "m", QString("a"));
    addNode("a3x", "m", QString("a3"));
    struct Case {
        const char* name;
        QStringList roots;
        QStringList taken;
    };
    // In the last case a2 is deleted before a, so the nodes of a no longer include a2 and a2x. The
    // ids of the snapshots are joined in the order of the roots.
    const QList<Case> cases = {
        {"a branch", {"a"}, {"a", "a1", "a2", "a3", "a2x", "a3x"}},
        {"a leaf", {"a2x"}, {"a2x"}},
        {"a missing node", {"ghost"}, {}},
        {"several at once", {"a2", "b", "a"}, {"a2", "a2x", "b", "a", "a1", "a3", "a3x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runTask(database_->inTransaction([&]() -> QCoro::Task<> {
                // Local to the transaction body, so the throw below destroys it first and the
                // rollback is not watched.
                NodeTableReads reads(database_->readyConnection()->handle());
                QStringList taken;
                // One root goes through deleteSubtree and several through deleteSubtrees, so both
                // entry points are held to reading by index.
                if (c.roots.size() == 1) {
                    auto remove = database_->deleteSubtree(c.roots.first(), true);
                    for (const CompactRow& row : (co_await remove).nodes) taken << std::get<QString>(row.value("id"));
                } else {
                    auto remove = database_->deleteSubtrees(c.roots);
                    for (const DeletedSubtreeSnapshot& snapshot : co_await remove)
                        for (const CompactRow& row : snapshot.nodes) taken << std::get<QString>(row.value("id"));
                }
                EXPECT_EQ(taken, c.taken);
                EXPECT_FALSE(reads.all.isEmpty()) << "the watch saw the delete's statements";
                // Compared with an empty list instead of asking isEmpty, so a failure prints the
                // scanning statements.
                EXPECT_EQ(reads.scanning, QStringList());
                throw RolledBack();
            }));
        } catch (const RolledBack&) {
        }
    }
}

// Runs on the tree of SubtreeDelete. The parameter says whether the first transaction lets the
// event loop turn before its deletes.
class LinksAcrossTransactions : public SubtreeDelete, public ::testing::WithParamInterface<bool> {};

// A transaction that let the event loop turn commits on a worker; its links go all the same.
TEST_P(LinksAcrossTransactions, LinksReadInOneTransactionAreNotTrustedInTheNext) {
    addNode("l1", "m", QString("root"));
    addNode("l2", "m", QString("root"));
    runTask(database_->inTransaction([&]() -> QCoro::Task<> {
        if (GetParam()) {
            auto turn = database_->turnEventLoopInTransaction();
            co_await turn;
        }
        // Two deletes in a transaction that commits, so parent links may have been read and kept
        // by the time it ends.
        for (const QString& leaf : QStringList{"l1", "l2"}) {
            auto remove = database_->deleteSubtree(leaf, true);
            co_await remove;
        }
    }));
    // Another connection to the file: this one's watch sees none of its writes.
    const std::shared_ptr<MapDatabase> other = test::openTestDatabase(directory_.path(), clock_);
    // Moves a2 from a to b through the other connection. Links kept from the first transaction
    // would still place a2 under a, and the delete of b would then take b alone.
    runTask(other->runStatement("UPDATE nodes SET parent_id = 'b' WHERE id = 'a2'"));
    other->close();
    const DeletedSubtreeSnapshot snapshot = runTask(database_->deleteSubtree("b", true));
    QStringList taken;
    for (const CompactRow& row : snapshot.nodes) taken << std::get<QString>(row.value("id"));
    EXPECT_EQ(taken, (QStringList{"b", "a2", "a2x"}));
}

// Names the two runs, so a failure reads OnAWorker or InPlace instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Commits, LinksAcrossTransactions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnAWorker" : "InPlace"; });

// Links read with the map's rows before a transaction serve its deletes only while nothing changed
// the file since; a row of another map under one of the map's nodes is among them.
TEST_F(SubtreeDelete, LinksReadBeforeATransactionServeItsDeletesOnlyWhileTheFileIsAsRead) {
    addMap("m2");
    addSheet("s2", "m2");
    // A node of another map whose parent is a1. Deleting a must take it, so links read for map m
    // alone would not be enough.
    addNode("elsewhere", "m2", QString("a1"), "s2");
    struct Case {
        const char* name;
        // Runs between the read and the transaction, or in the transaction before it takes the links.
        std::function<void()> before;
        // Either function may be empty, and both are tested before being called.
        std::function<void()> inside;
        // What adoptNodeLinks must return: true when the links read earlier still match the file,
        // false after any of the three kinds of write.
        bool taken;
        QStringList deleted;
    };
    // late hangs under a2, two levels below a, so it comes last in the expected lists, after
    // elsewhere and a2x.
    const auto addUnderA2 = [this] { addNode("late", "m", QString("a2")); };
    const QList<Case> cases = {
        {"unchanged", {}, {}, true, {"a", "a1", "a2", "b", "elsewhere", "a2x"}},
        {"this connection wrote", addUnderA2, {}, false, {"a", "a1", "a2", "b", "elsewhere", "a2x", "late"}},
        {"written in the transaction", {}, addUnderA2, false, {"a", "a1", "a2", "b", "elsewhere", "a2x", "late"}},
        {"another connection wrote",
         [this] {
             const std::shared_ptr<MapDatabase> other = test::openTestDatabase(directory_.path(), clock_);
             runTask(other->runStatement("UPDATE nodes SET parent_id = 'root' WHERE id = 'a2x'"));
             other->close();
         },
         {}, false, {"a", "a1", "a2", "b", "elsewhere"}},
    };
    const SqlFilter chosen{QStringLiteral("id = 'a'"), {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<const NodeLinksRead> read;
        const std::pair<ParentLinks, QList<NodeReading>> withTable =
            runTask(database_->linksAndNodesWhere("m", chosen, &read));
        // The same read without asking for the links of the whole table; the links and the node it
        // returns must not depend on that request.
        const std::pair<ParentLinks, QList<NodeReading>> ofMap = runTask(database_->linksAndNodesWhere("m", chosen));
        ASSERT_TRUE(read);
        EXPECT_EQ(withTable.first, ofMap.first);
        ASSERT_EQ(withTable.second.size(), 1);
        EXPECT_EQ(withTable.second.first().node.id, ofMap.second.first().node.id);
        // The six are a, a1, a2, a2x, b and elsewhere; root has no parent and so no link.
        ASSERT_EQ(read->links.size(), 6) << "every row with a parent, the other map's too";
        EXPECT_EQ(read->links.last().id, QStringLiteral("elsewhere"));
        if (c.before) c.before();
        try {
            runTask(database_->inTransaction([&]() -> QCoro::Task<> {
                if (c.inside) c.inside();
                // Must come after the inside write, as that write is what makes the links out of
                // date in the third case.
                EXPECT_EQ(database_->adoptNodeLinks(*read), c.taken);
                // Taken or not, a write after it is seen by the delete.
                run("UPDATE nodes SET parent_id = 'a' WHERE id = 'b'");
                auto remove = database_->deleteSubtrees({"a"});
                const QList<DeletedSubtreeSnapshot> snapshots = co_await remove;
                QStringList taken;
                for (const CompactRow& row : snapshots.first().nodes) taken << std::get<QString>(row.value("id"));
                // b is in each expected list although the links were read while it was under root,
                // so a delete working from adopted links still has to notice the move.
                EXPECT_EQ(taken, c.deleted);
                throw RolledBack();
            }));
        } catch (const RolledBack&) {
        }
        // The writes made before the transaction are not rolled back with it, so they are undone
        // by hand here. For the other cases these two statements change no content.
        run("DELETE FROM nodes WHERE id = 'late'");
        run("UPDATE nodes SET parent_id = 'a2' WHERE id = 'a2x'");
    }
}

TEST_F(SubtreeDelete, LinksReadInsideATransactionAreNotKeptForAnother) {
    std::shared_ptr<const NodeLinksRead> read;
    runTask(database_->inTransaction([&]() -> QCoro::Task<> {
        // The filter 0 matches no row, as the nodes do not matter here, just whether the links are
        // handed out.
        auto links = database_->linksAndNodesWhere("m", {QStringLiteral("0"), {}}, &read);
        co_await links;
    }));
    // What is read inside a transaction can include writes that a rollback takes back, so the
    // pointer stays null.
    EXPECT_FALSE(read);
}

// The same tree on a shared map, where deletes leave tombstones. SetUp reaches this override
// through the virtual call, private or not.
class SharedSubtreeDelete : public SubtreeDelete {
    bool shared() const override { return true; }
};

// Four nodes, two edges and one boundary make the seven tombstones. all-gone is the boundary;
// partly was only shortened, so it leaves none.
TEST_F(SharedSubtreeDelete, LeavesTombstonesForNodesEdgesAndBoundaries) {
    runTask(database_->deleteSubtree("a", true));
    EXPECT_EQ(std::get<qint64>(scalar("SELECT COUNT(*) FROM deletions WHERE table_name = 'nodes'")), 4);
    EXPECT_EQ(std::get<qint64>(scalar("SELECT COUNT(*) FROM deletions WHERE table_name = 'edges'")), 2);
    EXPECT_EQ(std::get<qint64>(scalar("SELECT COUNT(*) FROM deletions WHERE table_name = 'boundaries'")), 1);
    EXPECT_EQ(count("deletions"), 7) << "chat messages and contributions leave none";
}

// Numbers in an array become text, so 2 gives "2". An object, broken JSON and a value that is not
// text give an empty list instead of an error.
TEST(MemberIds, OnlyJsonArraysGiveMembers) {
    EXPECT_EQ(memberIdsOf(QString(R"(["a",2])")), (QStringList{"a", "2"}));
    EXPECT_TRUE(memberIdsOf(QString("{}")).isEmpty());
    EXPECT_TRUE(memberIdsOf(QString("[")).isEmpty());
    EXPECT_TRUE(memberIdsOf(qint64(3)).isEmpty());
}

}  // namespace
}  // namespace tarnwell
