// The kept map document against a fresh load after every kind of write a session meets between
// two of its steps.

#include "app/db/kept_map_document.h"

#include "app/core/json.h"
#include "app/db/map_database.h"
#include "app/db/map_rows.h"
#include "app/model/stored_json.h"
#include "tests/analysis_engine/analysis_db_fixture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Compares a map document held in memory and brought up to date from the database with one loaded
// afresh, after many kinds of write. The fixture fills two maps, and the kept document is given a
// loader that counts its calls, so a test can check both that the content is right and whether the
// whole map was loaded to get it. Writes go straight to the database and the kept document is not
// told of them by the tests. The fresh load used for comparison bypasses the counter.
class KeptMapDocumentTest : public test::AnalysisDbFixture {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        addMap(QStringLiteral("m2"));
        addSheet(QStringLiteral("s2"), QStringLiteral("m2"), QStringLiteral("other"));
        addNode(QStringLiteral("other"), QStringLiteral("m2"), std::nullopt, QStringLiteral("s2"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        // The ids leave gaps, so a later "c" or "e" falls between existing nodes and a wrong
        // insertion place shows up in the comparison.
        for (const char* id : {"b", "d", "f"}) insertStamped(QString::fromLatin1(id), QStringLiteral("root"));
        // One without an origin, as rows written before stamps were have none.
        addNode(QStringLiteral("plain"), QStringLiteral("m1"), QStringLiteral("root"));
    }

    void insertStamped(const QString& id, const QString& parent, const QString& mapId = QStringLiteral("m1")) {
        MapNode node;
        node.id = id;
        node.mapId = mapId;
        // Any map other than the first gets the second sheet, so a caller passing a map id must
        // use one of the two set up here.
        node.sheetId = mapId == QLatin1String("m1") ? QStringLiteral("s1") : QStringLiteral("s2");
        node.parentId = parent;
        node.text = QStringLiteral("text ") + id;
        runTask(database_->insertNode(nodesCompanionFromNode(node)));
    }

    // `withRows`: the load is the paged one that gives each node's row, as the editor's loads are.
    std::unique_ptr<KeptMapDocument> makeKept(bool withRows = false) {
        return std::make_unique<KeptMapDocument>(
            database_, QStringLiteral("m1"), QStringLiteral("s1"),
            [this, withRows](QList<qint64>* rows) -> QCoro::Task<std::optional<MapDocument>> {
                // Counted before the sheet is checked, so a load that finds the sheet gone still
                // counts as one.
                ++loads_;
                // Without its sheet the map has no document to give, and the reader gets an empty
                // optional instead of an error.
                if (scalar(QStringLiteral("SELECT COUNT(*) FROM sheets WHERE id = 's1'")) == SqlValue(qint64(0)))
                    co_return std::nullopt;
                // The row list is passed on only when rows were asked for. Otherwise the kept
                // document receives none from the load.
                co_return co_await database_->loadMapDocument(QStringLiteral("m1"), withRows, withRows ? rows : nullptr);
            });
    }

    void move(QList<std::pair<QString, NodePosition>> positions) {
        runTask(database_->updateNodePositions(std::move(positions)));
    }

    // Nodes are dumped in document order, so two documents match only when the order of their
    // nodes agrees as well as the fields written to JSON.
    static std::string nodesOf(const MapDocument& document) {
        OrderedJson nodes = OrderedJson::array();
        for (const MapNode& node : document.nodes) nodes.push_back(toJson(node));
        return nodes.dump();
    }

    // The kept document reads as a fresh load does.
    void expectAsLoaded(KeptMapDocument& kept) {
        const std::optional<MapDocument> read = runTask(kept.current());
        ASSERT_TRUE(read);
        // Goes to the database directly and not through the counting loader, so comparing never
        // changes the load count.
        const MapDocument loaded = runTask(database_->loadMapDocument(QStringLiteral("m1")));
        EXPECT_EQ(nodesOf(*read), nodesOf(loaded));
        EXPECT_EQ(read->title, loaded.title);
        // Stops this helper before the loop would index a shorter list.
        ASSERT_EQ(read->sheets.size(), loaded.sheets.size());
        for (qsizetype i = 0; i < loaded.sheets.size(); ++i)
            EXPECT_EQ(toJson(read->sheets[i]).dump(), toJson(loaded.sheets[i]).dump());
    }

    int loads_ = 0;
};

// The parameter decides whether the loader hands over the row of each node, so the same writes are
// tried with both ways of starting.
class KeptMapDocumentWrites : public KeptMapDocumentTest, public testing::WithParamInterface<bool> {};

TEST_P(KeptMapDocumentWrites, AfterEachKindOfWriteItReadsAsAFreshLoad) {
    struct Case {
        const char* name;
        std::function<void()> write;
        // Whether the read may load the whole map again rather than the rows written.
        bool wholeLoad;
    };
    // The cases run in order against one kept document and one database, and later ones build on
    // earlier ones: "c" and "plain2" are added near the top and deleted further down. Moving or
    // removing a case can change what the others test.
    const QList<Case> cases{
        {"nothing written", [] {}, false},
        {"a stamped node added between others", [this] { insertStamped(QStringLiteral("c"), QStringLiteral("b")); },
         false},
        {"a node added without an origin",
         [this] { addNode(QStringLiteral("plain2"), QStringLiteral("m1"), QStringLiteral("d")); }, false},
        {"a raw update of attributes and text",
         [this] {
             // Plain SQL, so the change passes through none of the database's own node methods and
             // must still be noticed.
             run(QStringLiteral("UPDATE nodes SET node_text = 'renamed', attributes_json = ? WHERE id = 'd'"),
                 {QStringLiteral(R"([{"key":"twl.analysisKey","value":"k"}])")});
         },
         false},
        {"an origin given later",
         [this] { run(QStringLiteral("UPDATE nodes SET origin_id = 'zz' WHERE id = 'plain'")); }, false},
        {"a node written again under a new row",
         [this] {
             // SQLite carries out a replace by deleting the old row and inserting a new one. The
             // node keeps its id while its rowid changes, so the number of nodes stays the same
             // although one row has gone.
             run(
                 QStringLiteral("INSERT OR REPLACE INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, "
                                "modified_at, origin_id) VALUES ('b', 'm1', 's1', 'root', 'again', 0, 0, 'b')"));
         },
         false},
        {"a write rolled back",
         [this] {
             // The second statement names only an id and fails, which rolls back the text written
             // by the first. The kept document must go on showing the text that "f" had before.
             EXPECT_ANY_THROW(runTask(database_->inTransaction([this]() -> QCoro::Task<> {
                 co_await database_->runStatement(QStringLiteral("UPDATE nodes SET node_text = 'lost' WHERE id = 'f'"));
                 co_await database_->runStatement(QStringLiteral("INSERT INTO nodes (id) VALUES ('broken')"));
             })));
         },
         false},
        {"positions written",
         [this] {
             // One node gets coordinates and the other is given none, so absent positions are
             // written as well as numbers.
             move({{"d", NodePosition{7.0, 8.0}}, {"plain", NodePosition{std::nullopt, std::nullopt}}});
         },
         false},
        {"a position written, then the text",
         [this] {
             // Two routes write to the same node: the position method and then plain SQL. The next
             // case reverses the order, because neither write may hide the other.
             move({{"f", NodePosition{1.0, 1.0}}});
             run(QStringLiteral("UPDATE nodes SET node_text = 'after' WHERE id = 'f'"));
         },
         false},
        {"the text written, then a position",
         [this] {
             run(QStringLiteral("UPDATE nodes SET node_text = 'before' WHERE id = 'b'"));
             move({{"b", NodePosition{2.0, 3.0}}});
         },
         false},
        {"a position write rolled back",
         [this] {
             // The position is written successfully and then undone by the failing insert. Node
             // "d" must still read as 7, 8 from the earlier case, not 100, 100.
             EXPECT_ANY_THROW(runTask(database_->inTransaction([this]() -> QCoro::Task<> {
                 QList<std::pair<QString, NodePosition>> positions{{QStringLiteral("d"), NodePosition{100.0, 100.0}}};
                 co_await database_->updateNodePositions(std::move(positions));
                 co_await database_->runStatement(QStringLiteral("INSERT INTO nodes (id) VALUES ('broken')"));
             })));
         },
         false},
        {"positions kept, then one undone by a savepoint of the same transaction",
         [this] {
             // The outer transaction sets "d" to 50, 51. The inner one sets "d" to 60, 61 and "f"
             // to 62, 63, then fails and is undone. After the outer commit, "d" must read 50, 51
             // and "f" must still read 1, 1 from its earlier case, so positions noted during the
             // inner part have to be dropped without losing the outer ones.
             runTask(database_->inTransaction([this]() -> QCoro::Task<> {
                 QList<std::pair<QString, NodePosition>> kept{{QStringLiteral("d"), NodePosition{50.0, 51.0}}};
                 co_await database_->updateNodePositions(std::move(kept));
                 bool undone = false;
                 // Caught inside the outer body, so the failure ends the inner transaction only
                 // and the outer one can still commit.
                 try {
                     co_await database_->inTransaction([this]() -> QCoro::Task<> {
                         QList<std::pair<QString, NodePosition>> lost{{QStringLiteral("d"), NodePosition{60.0, 61.0}},
                                                                      {QStringLiteral("f"), NodePosition{62.0, 63.0}}};
                         co_await database_->updateNodePositions(std::move(lost));
                         co_await database_->runStatement(QStringLiteral("INSERT INTO nodes (id) VALUES ('broken')"));
                     });
                 } catch (...) {
                     undone = true;
                 }
                 // Confirms that the inner part really failed. Otherwise the case would pass
                 // without testing an undo.
                 EXPECT_TRUE(undone);
             }));
         },
         false},
        {"a position of another map's node",
         [this] {
             // This node belongs to the second map, so the write must neither appear in the kept
             // document nor cause a load.
             move({{"other", NodePosition{4.0, 4.0}}});
         },
         false},
        {"the map and its sheet renamed",
         [this] {
             // Neither statement touches a node, so the titles have to be picked up separately
             // from node changes.
             run(QStringLiteral("UPDATE maps SET title = 'Renamed' WHERE id = 'm1'"));
             run(QStringLiteral("UPDATE sheets SET title = 'Other' WHERE id = 's1'"));
         },
         false},
        {"a node of another map",
         [this] { insertStamped(QStringLiteral("a"), QStringLiteral("other"), QStringLiteral("m2")); }, false},
        {"a node deleted", [this] { run(QStringLiteral("DELETE FROM nodes WHERE id = 'c'")); }, true},
        {"every node moved",
         [this] { run(QStringLiteral("UPDATE nodes SET position_x = 5, position_y = rowid WHERE map_id = 'm1'")); },
         true},
        {"a node moved, then deleted",
         [this] {
             // The position write concerns a node that no longer exists by the time of the next
             // read, so it must not bring the node back.
             move({{"plain2", NodePosition{9.0, 9.0}}});
             run(QStringLiteral("DELETE FROM nodes WHERE id = 'plain2'"));
         },
         true},
        {"every node moved by position writes",
         [this] {
             // The x value is the list's size before the append, so the five nodes left at this
             // point get 0 to 4. The earlier case moved every node by plain SQL and was allowed a
             // whole load. Here the moves go through the position method, and no load is accepted.
             QList<std::pair<QString, NodePosition>> positions;
             for (const SqlRow& row :
                  runTask(database_->selectRows(QStringLiteral("SELECT id FROM nodes WHERE map_id = 'm1'"))))
                 positions.append({sqlText(row.value(QStringLiteral("id"))).value_or(QString()),
                                   NodePosition{double(positions.size()), -1.5}});
             move(positions);
         },
         false},
    };
    const auto kept = makeKept(GetParam());
    // Brings about the first load before any case runs, so the loads counted in the loop are due
    // to the writes.
    expectAsLoaded(*kept);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        const int before = loads_;
        expectAsLoaded(*kept);
        // A case marked for a whole load is allowed one but not required to make one, so its count
        // is left unchecked.
        if (!c.wholeLoad) { EXPECT_EQ(loads_, before) << "the rows written were enough"; }
        // And the read after that one, with nothing written in between, holds as well.
        expectAsLoaded(*kept);
    }
}

// The nodes' rows looked up after the load, or given by it.
INSTANTIATE_TEST_SUITE_P(RowsLookedUpOrGiven, KeptMapDocumentWrites, testing::Bool());

// A read asked while another runs waits for it, and then reads only what was written since.
TEST_F(KeptMapDocumentTest, AReadAskedWhileAnotherRunsWaitsForIt) {
    // Enough nodes for the load to read pages on a worker, so that it is under way when the second
    // read is asked.
    run(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                       "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                       "SELECT 'many' || i, 'm1', 's1', 'root', 'Topic ' || i, 0, 0 FROM n"));
    const auto kept = makeKept(true);
    // The coroutine holds references to its arguments, so the kept document and both results must
    // outlive the tasks. They are declared before the tasks for that reason.
    const auto readInto = [](KeptMapDocument& kept, std::optional<MapDocument>& into) -> QCoro::Task<> {
        into = co_await kept.current();
    };
    std::optional<MapDocument> first;
    std::optional<MapDocument> second;
    // A QCoro task starts running when it is called, so both reads have begun before either is
    // waited for.
    auto firstRead = readInto(*kept, first);
    auto secondRead = readInto(*kept, second);
    // Guards the premise of the test: had the first read already finished, the second would have
    // had nothing to wait for.
    ASSERT_FALSE(firstRead.isReady()) << "the first read is under way";
    runTask(std::move(firstRead));
    runTask(std::move(secondRead));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(nodesOf(*second), nodesOf(*first));
    EXPECT_EQ(loads_, 1) << "the second read loaded the map again";
    // One changed row among more than five thousand must be read on its own, which the unchanged
    // load count below confirms.
    run(QStringLiteral("UPDATE nodes SET node_text = 'after' WHERE id = 'many7'"));
    expectAsLoaded(*kept);
    EXPECT_EQ(loads_, 1);
}

TEST_F(KeptMapDocumentTest, ALoadHandedOverIsKeptAndWritesAfterItAreRead) {
    const auto kept = makeKept();
    // The document comes from the database and not from the counting loader, so a count of zero at
    // the end proves that neither the handing over nor the later read loaded the map.
    runTask(kept->adopt(runTask(database_->loadMapDocument(QStringLiteral("m1")))));
    insertStamped(QStringLiteral("e"), QStringLiteral("d"));
    expectAsLoaded(*kept);
    EXPECT_EQ(loads_, 0);
}

// A load handed over is kept only while the map still holds exactly its nodes; the writes made
// between the load and the handing over are not among those read again.
TEST_F(KeptMapDocumentTest, ALoadHandedOverThatTheMapNoLongerMatchesIsLoadedAgain) {
    struct Case {
        const char* name;
        std::function<void()> write;
    };
    const QList<Case> cases{
        {"a node added", [this] { insertStamped(QStringLiteral("e"), QStringLiteral("d")); }},
        {"a node deleted", [this] { run(QStringLiteral("DELETE FROM nodes WHERE id = 'f'")); }},
        {"a node deleted and another added",
         [this] {
             // One node goes and one comes, so the map holds five nodes before and after.
             // Comparing counts alone would accept the outdated load.
             run(QStringLiteral("DELETE FROM nodes WHERE id = 'f'"));
             insertStamped(QStringLiteral("e"), QStringLiteral("d"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the nodes back to the starting set, since the cases share a database: "e" is
        // removed if the last case added it and "f" is inserted again if it was deleted.
        run(QStringLiteral("DELETE FROM nodes WHERE id = 'e'"));
        if (scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE id = 'f'")) == SqlValue(qint64(0)))
            insertStamped(QStringLiteral("f"), QStringLiteral("root"));
        const auto kept = makeKept();
        // Loaded before the write on purpose, so that what is handed over is already out of date.
        MapDocument loaded = runTask(database_->loadMapDocument(QStringLiteral("m1")));
        c.write();
        loads_ = 0;
        runTask(kept->adopt(std::move(loaded)));
        expectAsLoaded(*kept);
        // The handing over and the read after it may together cost one load: the outdated document
        // is replaced once and then kept.
        EXPECT_EQ(loads_, 1);
    }
}

TEST_F(KeptMapDocumentTest, AGoneSheetOrAForgottenReadLoadsTheMapAgain) {
    const auto kept = makeKept();
    ASSERT_TRUE(runTask(kept->current()));
    // What was read inside a transaction that rolled back is dropped by forgetting it.
    kept->forget();
    // Nothing was written in between, so the second load is due to the forgetting alone.
    ASSERT_TRUE(runTask(kept->current()));
    EXPECT_EQ(loads_, 2);

    run(QStringLiteral("DELETE FROM sheets WHERE id = 's1'"));
    // The loader runs, finds no sheet and gives nothing. The read must report that and not return
    // the document kept from before, and the attempt brings the count to three.
    EXPECT_FALSE(runTask(kept->current()));
    EXPECT_EQ(loads_, 3);
}

}  // namespace
}  // namespace tarnwell
