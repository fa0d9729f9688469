// Applying merge plans to real encrypted databases, and taking imports back.

#include "app/core/uuid.h"
#include "app/share/merge_apply.h"
#include "app/share/merge_plan.h"
#include "app/share/share_snapshot.h"
#include "tests/share/share_test_support.h"
#include "tests/support/map_document_text.h"
#include "tests/support/run_task.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;
using test::SyncCopy;

// Expects a real string. For a null pointer this would give an empty text value and not SQL NULL,
// so callers with optional columns test the pointer and pass SqlValue() themselves.
SqlValue text(const char* value) { return QString::fromUtf8(value); }

// A map without anything a transfer leaves out on purpose (links to other maps, unknown ids).
void addCleanMap(SyncCopy& copy) {
    copy.run("INSERT INTO maps (id, title, source_format, created_at, modified_at, properties_json) VALUES "
             "('src', 'Source', 'native', 100, 200, '{\"autoCompactLayout\":true}')");
    copy.run("INSERT INTO sheets (id, map_id, title, root_node_id, display_order) VALUES "
             "('s1', 'src', 'One', 'root', 0), ('s2', 'src', 'Two', 'r2', 1)");
    // The columns are id, sheet, parent, link and summary_of_json; the id doubles as the node's
    // text. Parents stand before their children. Node "a" sums up "b" and "c", so a branch that
    // leaves out "c" has to shorten that list.
    const char* nodes[][5] = {{"root", "s1", nullptr, nullptr, nullptr},
                              {"a", "s1", "root", "node:b", "[\"b\",\"c\"]"},
                              {"b", "s1", "a", "https://example.org/x", nullptr},
                              {"b1", "s1", "b", nullptr, nullptr},
                              {"c", "s1", "root", nullptr, nullptr},
                              {"r2", "s2", nullptr, nullptr, nullptr},
                              {"d", "s2", "r2", nullptr, nullptr}};
    for (const auto& node : nodes)
        copy.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, link, summary_of_json, style_json, "
                 "created_at, modified_at) VALUES (?, 'src', ?, ?, ?, ?, ?, '{\"bold\":true}', 10, 20)",
                 {text(node[0]), text(node[1]), node[2] ? text(node[2]) : SqlValue(), text(node[0]),
                  node[3] ? text(node[3]) : SqlValue(), node[4] ? text(node[4]) : SqlValue()});
    // Both edges end at "c". The second starts inside the branch under "b", so it shows what
    // happens to an edge that crosses a branch's border.
    copy.run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id, label) VALUES "
             "('e1', 'src', 's1', 'a', 'c', 'goes'), ('e2', 'src', 's1', 'b1', 'c', NULL)");
    // Its two members both lie in the branch under "b", so this boundary travels with the branch
    // as well as with the whole map.
    copy.run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json, title) VALUES ('g1', 'src', 's1', '[\"b\",\"b1\"]', 'box')");
    copy.run("INSERT INTO named_styles (id, map_id, name, style_json) VALUES ('st', 'src', 'Loud', '{\"bold\":true}')");
}

// The document with every id replaced by the id the source gave the same row.
MapDocument renamed(MapDocument document, const QHash<QString, QString>& toSource) {
    // An id without an entry is returned unchanged. With an empty table the whole function
    // therefore only sorts, which is how the expected document is brought into the same shape.
    const auto id = [&](const QString& value) { return toSource.value(value, value); };
    const auto optionalId = [&](const std::optional<QString>& value) {
        return value ? std::optional(id(*value)) : std::nullopt;
    };
    const auto ids = [&](QStringList values) {
        for (QString& value : values) value = id(value);
        return values;
    };
    document.id = id(document.id);
    // The sheet is rebuilt field by field in the order MapSheet declares them; a field added to
    // that type has to be added here too, or it is reset and the comparison no longer sees its
    // value.
    for (MapSheet& sheet : document.sheets) sheet = {id(sheet.id), id(sheet.mapId), sheet.title, id(sheet.rootNodeId), sheet.displayOrder};
    for (MapNode& node : document.nodes) {
        node.id = id(node.id);
        node.mapId = id(node.mapId);
        node.sheetId = id(node.sheetId);
        node.parentId = optionalId(node.parentId);
        node.summaryOf = ids(node.summaryOf);
        // Only links into the map carry an id. "node:" is five characters long, so "node:b" gives
        // "b" to look up; web links stay as they are.
        if (node.link && node.link->startsWith("node:")) node.link = QStringLiteral("node:") + id(node.link->mid(5));
    }
    for (MapEdge& edge : document.edges) {
        edge.id = id(edge.id);
        edge.mapId = id(edge.mapId);
        edge.sheetId = id(edge.sheetId);
        edge.sourceId = id(edge.sourceId);
        edge.targetId = id(edge.targetId);
    }
    for (NamedStyle& style : document.namedStyles) {
        style.id = id(style.id);
        style.mapId = id(style.mapId);
    }
    for (MapBoundary& boundary : document.boundaries) {
        boundary.id = id(boundary.id);
        boundary.mapId = id(boundary.mapId);
        boundary.sheetId = id(boundary.sheetId);
        boundary.nodeIds = ids(boundary.nodeIds);
    }
    // Sorting has to come after the renaming: the imported ids are new, so only the source ids put
    // both documents in the same order.
    const auto byId = [](auto& list) { std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.id < y.id; }); };
    byId(document.sheets);
    byId(document.nodes);
    byId(document.edges);
    byId(document.namedStyles);
    byId(document.boundaries);
    return document;
}

// Local id of every row of the map to the local id that the row's origin has in the source.
QHash<QString, QString> idsToSource(SyncCopy& target, const QString& mapId) {
    QHash<QString, QString> ids;
    // Rows of every table go into one table of ids, which works as long as no two tables use the
    // same local id. The maps table is selected by its own id, the others by map_id.
    for (const QString& table : syncedTableNames()) {
        const QString key = table == "maps" ? "id" : "map_id";
        // std::get throws when origin_id is NULL, so an imported row without an origin ends the
        // test instead of being skipped.
        for (const SqlRow& row : target.rows("SELECT id, origin_id FROM " + table + " WHERE " + key + " = ?", {mapId}))
            ids.insert(std::get<QString>(row.value("id")), std::get<QString>(row.value("origin_id")));
    }
    return ids;
}

// Exports from one database, imports into an empty one and compares the documents after turning
// the new local ids back into the source's. The branch case cuts the expected document down by
// hand, so that it does not lean on the export code it checks.
TEST(ShareRoundTripTest, AWholeMapAndABranchOpenedIntoAnEmptyDatabaseEqualTheSource) {
    SyncCopy source;
    addCleanMap(source);
    struct Case {
        const char* name;
        QStringList nodeIds;
    };
    for (const Case& c : {Case{"whole map", {}}, Case{"branch", {"b"}}}) {
        // A new empty database for each case, so the second import creates its map too and does
        // not merge into the first.
        SyncCopy target;
        const TransferPayload payload = runTask(buildShareSnapshot(source.database, c.nodeIds, "src"));
        const std::optional<AppliedTransfer> applied = test::importForTest(target.database, test::sealForTest(payload));
        ASSERT_TRUE(applied) << c.name;
        EXPECT_TRUE(applied->mapCreated) << c.name;
        MapDocument expected = runTask(source.database->loadMapDocument("src"));
        if (!c.nodeIds.isEmpty()) {
            // A branch: its nodes, those above it, and what lies wholly inside.
            const QSet<QString> carried{"root", "a", "b", "b1"};
            QList<MapNode> nodes;
            for (const MapNode& node : expected.nodes)
                if (carried.contains(node.id)) nodes << node;
            expected.nodes = nodes;
            // Sheet "s2" holds nothing of the branch. The edges go because "c", where both end, is
            // not carried, and a branch does not bring the map's own settings along.
            expected.sheets = {expected.sheets.first()};
            expected.edges.clear();
            expected.settings = MapSettings();
            // The source lists "b" and "c"; with "c" left behind only "b" remains. The link
            // "node:b" on the same node stays, since its target is carried.
            for (MapNode& node : expected.nodes)
                if (node.id == "a") node.summaryOf = {"b"};
        }
        const MapDocument actual = runTask(target.database->loadMapDocument(applied->localMapId));
        // Origins lead from the target's new ids back to the source's. The expected side already
        // has source ids, so it gets an empty table and is only sorted.
        EXPECT_EQ(test::mapDocumentText(renamed(actual, idsToSource(target, applied->localMapId))),
                  test::mapDocumentText(renamed(expected, {})))
            << c.name;
    }
}

// Gives the tests a local database and a made-up sender. A test usually fills the database with
// addSampleMaps, turns "m1" into a shared map with makeM1Shared, builds a payload from node() and
// payloadFor(), and sends it through plan() and apply(). The result is read with plain SQL and
// often taken back with undoSharedImport.
class MergeApplyTest : public test::ShareFixture {
protected:
    // A payload for map "m1" (origin "m1") from sender "peer-b", whole-map scope.
    TransferPayload payloadFor(QList<TransferTable> tables, VersionVector context = VersionVector({{"peer-b", 50}})) {
        TransferPayload payload;
        payload.senderParticipantId = "peer-b";
        // The context is the sender's version vector, which an import records as what that sender
        // knows. Tests that overwrite a sample row or delete one add an entry for "peer" beside
        // the sender's own.
        payload.context = std::move(context);
        payload.scope.mapOriginId = "m1";
        payload.scope.whole = true;
        payload.exportedAt = Timestamp::fromSecondsSinceEpoch(1'700'000'000, true);
        payload.tables = std::move(tables);
        return payload;
    }
    // The body stands further down, next to the two tests that call it with and without a
    // replacement root.
    void rootRepair(bool withRoot);
    // Planning alone, for tests that change the plan, reuse it or alter the database before
    // applying it.
    MergePlan plan(const TransferPayload& payload) { return runTask(planMergeFromDatabase(database_, payload)); }
    // Plans and applies with nothing in between, so the plan matches the database it is applied
    // to.
    AppliedTransfer apply(const TransferPayload& payload) { return runTask(applyMergePlan(database_, plan(payload))); }
    void makeM1Shared() {
        // This copy takes part as "me" with 10 as its next counter, a number the counter test
        // later raises.
        run("UPDATE maps SET origin_id = 'm1', participant_id = 'me', rev_counter_next = 10, shared_at = 1 WHERE id = 'm1'");
        // COALESCE keeps an origin that is already set and gives the other nodes their own id as
        // origin. The statement has no map filter, so nodes of other maps get origins too.
        run("UPDATE nodes SET origin_id = COALESCE(origin_id, id)");
    }
    // Map "m1" with sheet "s1" (root "root") and these rows, for a copy that does not hold it yet.
    static QList<TransferTable> newMapTables(QList<SqlRow> nodes, QList<SqlRow> edges = {}) {
        const SqlRow map{{"origin_id", text("m1")}, {"title", text("New")},     {"source_format", text("native")},
                         {"created_at", qint64(0)}, {"modified_at", qint64(0)}, {"rev_author", text("peer-b")},
                         {"rev_counter", qint64(1)}};
        const SqlRow sheet{{"origin_id", text("s1")},
                           {"title", text("One")},
                           {"root_node_id", text("root")},
                           {"rev_author", text("peer-b")},
                           {"rev_counter", qint64(2)}};
        // The tests build full rows, while a transfer table holds compact ones; this only converts
        // between them. An empty list of edges gives an edges table without rows.
        const auto compact = [](const QList<SqlRow>& rows) { return QList<CompactRow>(rows.cbegin(), rows.cend()); };
        return {{"maps", {map}}, {"sheets", {sheet}}, {"nodes", compact(nodes)}, {"edges", compact(edges)}};
    }
    static SqlRow node(const char* origin, const char* parent, qint64 counter, SqlRow extra = {}) {
        // A null parent becomes SQL NULL, which makes the node a root. The text equals the origin,
        // so a test can recognise the row by either.
        SqlRow row{{"origin_id", text(origin)}, {"sheet_id", text("s1")}, {"parent_id", parent ? text(parent) : SqlValue()},
                   {"node_text", text(origin)},  {"created_at", qint64(1)},   {"modified_at", qint64(2)},
                   {"rev_author", text("peer-b")}, {"rev_counter", counter}};
        // Comes last so that extra wins over the defaults: passing sheet_id "s2" replaces "s1",
        // and a column not named above is added.
        row.insert(extra);
        return row;
    }
};

TEST_F(MergeApplyTest, ReceivedRowsAreTranslatedAndCheckedOnTheWayIn) {
    addSampleMaps();
    makeM1Shared();
    // Each row carries one thing to translate or refuse: two links of unwanted schemes, one with
    // spaces around it, one to a sibling by origin, a parent that does not exist, a column this
    // copy does not know, an edge without its source, and a boundary with one unknown member.
    const TransferPayload payload = payloadFor(
        {{"nodes",
          {node("n-script", "root", 1, {{"link", text("javascript:alert(1)")}}),
           node("n-file", "root", 2, {{"link", text("file:///etc/passwd")}}),
           node("n-https", "root", 3, {{"link", text("  https://example.org/a  ")}}),
           node("n-node", "root", 4, {{"link", text("node:n-https")}}),
           node("n-lost", "nowhere", 5),
           node("n-future", "root", 6, {{"future_column", text("kept")}})}},
         {"edges",
          {{{"origin_id", text("e-lost")}, {"sheet_id", text("s1")}, {"source_id", text("nowhere")},
            {"target_id", text("root")}, {"rev_author", text("peer-b")}, {"rev_counter", qint64(7)}}}},
         {"boundaries",
          {{{"origin_id", text("g-half")}, {"sheet_id", text("s1")}, {"node_ids_json", text(R"(["n-node","nowhere"])")},
            {"rev_author", text("peer-b")}, {"rev_counter", qint64(8)}}}}});
    const AppliedTransfer applied = apply(payload);
    // A row that is not found comes back empty, and its columns then read as NULL. The NULL checks
    // below would pass for a row that was never written, so they rely on the count of six inserted
    // nodes further down.
    const auto byOrigin = [&](const char* table, const char* origin) {
        const QList<SqlRow> found = rows(QStringLiteral("SELECT * FROM ") + table + " WHERE origin_id = ?", {text(origin)});
        return found.isEmpty() ? SqlRow() : found.first();
    };
    // Here a row that was not written makes std::get throw, so a lost node cannot pass for a
    // match.
    const auto idOf = [&](const char* origin) { return std::get<QString>(byOrigin("nodes", origin).value("id")); };
    EXPECT_EQ(byOrigin("nodes", "n-script").value("link"), SqlValue());
    EXPECT_EQ(byOrigin("nodes", "n-file").value("link"), SqlValue());
    // The link is kept with the surrounding spaces removed.
    EXPECT_EQ(byOrigin("nodes", "n-https").value("link"), text("https://example.org/a"));
    // The payload names the target by origin; what is stored has to be the local id the target got
    // in this same import.
    EXPECT_EQ(byOrigin("nodes", "n-node").value("link"), SqlValue("node:" + idOf("n-https")));
    EXPECT_EQ(byOrigin("nodes", "n-lost").value("parent_id"), SqlValue());
    EXPECT_EQ(byOrigin("nodes", "n-script").value("parent_id"), text("root"));
    // A column without a place in the table is kept as JSON under its own name.
    EXPECT_EQ(byOrigin("nodes", "n-future").value("ext_json"), text(R"({"future_column":"kept"})"));
    EXPECT_EQ(byOrigin("nodes", "n-future").value("rev_author"), text("peer-b")) << "the sender's stamp survives";
    EXPECT_TRUE(byOrigin("edges", "e-lost").isEmpty()) << "a relation without its source is not written";
    // Unlike the edge, the boundary is still written: the unknown member is dropped and the known
    // one stored under its local id.
    EXPECT_EQ(byOrigin("boundaries", "g-half").value("node_ids_json"), SqlValue("[\"" + idOf("n-node") + "\"]"));
    // Six of six nodes went in, including the ones whose link or parent was taken away.
    EXPECT_EQ(applied.insertedIds.value("nodes").size(), 6);
    // The recorded value is the payload's context, 50, and not 8, the highest counter among the
    // rows received.
    EXPECT_EQ(scalar("SELECT max_counter FROM map_version_vectors WHERE map_id = 'm1' AND participant_id = 'peer-b'"),
              SqlValue(qint64(50)));
    EXPECT_EQ(scalar("SELECT peer_vector_json FROM sync_peers WHERE map_id = 'm1' AND peer_participant_id = 'peer-b'"),
              text(R"({"peer-b":50})"));
}

TEST_F(MergeApplyTest, ApplyingTheSamePlanTwiceToAnExistingMapChangesNothing) {
    addSampleMaps();
    makeM1Shared();
    const TransferPayload payload = payloadFor({{"nodes", {node("n1", "root", 1), node("n2", "n1", 2)}}});
    // The same plan object is used twice, so the second run works from a reading made before the
    // first one wrote. It must not add "n1" and "n2" again or move any stamp.
    const MergePlan once = plan(payload);
    runTask(applyMergePlan(database_, once));
    const auto after = everyTable();
    runTask(applyMergePlan(database_, once));
    auto again = everyTable();
    // The sender's row is left out of the comparison by copying it over; everything else has to
    // match to the last column.
    again["sync_peers"] = after["sync_peers"];
    EXPECT_EQ(again, after);
}

// A row may only replace the row with its own id; any other clash fails the whole import.
TEST_F(MergeApplyTest, AClashWithAnotherRowFailsAndRollsBackInsteadOfDeletingIt) {
    addSampleMaps();
    makeM1Shared();
    // Map "m2" now holds the origin that the payload's maps row claims.
    run("UPDATE maps SET origin_id = 'other-origin' WHERE id = 'm2'");
    const auto before = everyTable();
    TransferPayload foreignOrigin = payloadFor({{"maps", {{{"origin_id", text("other-origin")}, {"title", text("x")},
                                                           {"source_format", text("native")}, {"created_at", qint64(0)},
                                                           {"modified_at", qint64(0)}, {"rev_author", text("peer-b")},
                                                           {"rev_counter", qint64(3)}}}}});
    // The scope names a map this copy does not have, while the row inside carries the origin of
    // "m2". Writing it would have to push "m2" out, so the import has to fail as a whole and leave
    // each table as it was.
    foreignOrigin.scope.mapOriginId = "brand-new";
    EXPECT_ANY_THROW(runTask(applyMergePlan(database_, plan(foreignOrigin))));
    EXPECT_EQ(everyTable(), before);
}

// An overwritten row is the received row alone, as if freshly inserted under the same id.
TEST_F(MergeApplyTest, AnOverwrittenRowKeepsNoColumnOfTheRowItReplacesAndUndoBringsThemBack) {
    addSampleMaps();
    makeM1Shared();
    // Gives the stored row values in columns that the received row does not mention, so anything
    // carried over by mistake would show.
    run("UPDATE nodes SET node_type = 'summary', ext_json = '{\"future_col\":\"y\"}' WHERE id = 'b'");
    const SqlRow before = rows("SELECT * FROM nodes WHERE id = 'b'").first();
    const AppliedTransfer applied =
        apply(payloadFor({{"nodes", {node("b", "oa", 9)}}}, VersionVector({{"peer-b", 50}, {"peer", 2}})));
    // Makes sure that the row was planned as an overwrite; if it had been skipped or added as a
    // new row, the checks below would be about something else.
    ASSERT_EQ(applied.plan.updates.size(), 1);
    const SqlRow after = rows("SELECT * FROM nodes WHERE id = 'b'").first();
    EXPECT_EQ(after.value("rev_counter"), SqlValue(qint64(9)));
    // The received row carries none of these columns, so they have to come out as NULL and not
    // with the old row's content.
    for (const char* column : {"note_html", "embedding", "ext_json"})
        EXPECT_EQ(after.value(column), SqlValue()) << column;
    EXPECT_EQ(after.value("node_type"), text("normal")) << "a column the row does not carry takes its default";
    // The order is taken over the whole table, so "b" has to stand behind the nodes of the other
    // sample maps too.
    EXPECT_EQ(rows("SELECT id FROM nodes ORDER BY rowid").last().value("id"), text("b"))
        << "written after the others, as a new row";
    runTask(undoSharedImport(database_, applied));
    // Undo restores each column, among them the type and the JSON set at the start. Its position
    // in the table is not compared.
    EXPECT_EQ(rows("SELECT * FROM nodes WHERE id = 'b'").first(), before);
}

// Overwritten rows follow the map's other rows of their table in the order they are written, and
// keep nothing of the rows they replace, whether or not they already stood last in that order.
TEST_F(MergeApplyTest, OverwrittenRowsComeLastInWriteOrderWhereverTheyStood) {
    struct Case {
        const char* name;
        QList<const char*> received;  // in the payload's order; "n-new" is a node this copy lacks
        const char* before;           // run first
        QStringList order;            // m1's node origins by rowid afterwards
    };
    // In the second case "d" is received first but ends up behind "r2", because "r2" is its parent
    // and has to be written before it; the others keep the payload's order. In the fourth, "n-new"
    // comes last in the payload but stands before the overwritten rows, since added rows are
    // written first.
    const Case cases[] = {
        {"the last rows, in their order",
         {"c", "orphan", "r2", "d"},
         nullptr,
         {"root", "oa", "b", "b1", "c", "orphan", "r2", "d"}},
        {"the last rows, in another order",
         {"d", "orphan", "c", "r2"},
         nullptr,
         {"root", "oa", "b", "b1", "r2", "d", "orphan", "c"}},
        {"a row that stood before them",
         {"b1", "r2", "d"},
         nullptr,
         {"root", "oa", "b", "c", "orphan", "b1", "r2", "d"}},
        {"a node added too",
         {"r2", "d", "n-new"},
         nullptr,
         {"root", "oa", "b", "b1", "c", "orphan", "n-new", "r2", "d"}},
        {"a last row stored without its origin",
         {"r2", "d"},
         "UPDATE nodes SET origin_id = NULL WHERE id = 'd'",
         {"root", "oa", "b", "b1", "c", "orphan", "r2", "d"}},
    };
    addSampleMaps();
    makeM1Shared();
    // The rows to be overwritten get a type, an embedding and extra JSON, none of which the
    // received rows carry.
    run("UPDATE nodes SET node_type = 'summary', embedding = x'0102', ext_json = '{\"future_col\":\"y\"}' "
        "WHERE id IN ('c', 'orphan', 'r2', 'd', 'b1')");
    const QString m1Nodes = QStringLiteral("SELECT * FROM nodes WHERE map_id = 'm1' ORDER BY rowid");
    // Read after the update above and in rowid order, so adding the rows again one by one rebuilds
    // both their content and their order.
    const QList<SqlRow> stored = rows(m1Nodes);
    const auto byId = [this] { return rows("SELECT * FROM nodes WHERE map_id = 'm1' ORDER BY id"); };
    const QList<SqlRow> storedById = byId();
    for (const Case& c : cases) {
        // Undo promises the content but not the position of a row, so each case starts from rows
        // written anew in the stored order.
        run("DELETE FROM nodes WHERE map_id = 'm1'");
        for (const SqlRow& row : stored) addRow("nodes", row);
        if (c.before) run(QString::fromUtf8(c.before));
        QList<CompactRow> received;
        // Counters rise with the payload's order, beginning at 11 for the first row. The final
        // order is thus checked for rows whose stamps differ.
        qint64 counter = 10;
        for (const char* origin : c.received)
            received << node(origin, QByteArray(origin) == "d" ? "r2" : "root", ++counter,
                             {{"node_text", QStringLiteral("new ") + QString::fromUtf8(origin)}});
        const AppliedTransfer applied =
            apply(payloadFor({{"nodes", received}}, VersionVector({{"peer-b", 50}, {"peer", 2}})));

        QStringList order;
        // A row without an origin appears as "(none)" and so fails the comparison. In the last
        // case "d" starts without one and has to have it again after the overwrite.
        for (const SqlRow& row : rows(m1Nodes)) order << sqlText(row.value("origin_id")).value_or("(none)");
        EXPECT_EQ(order, c.order) << c.name;
        for (const char* origin : c.received) {
            const QList<SqlRow> found = rows("SELECT * FROM nodes WHERE origin_id = ?", {text(origin)});
            // Exactly one row may carry the origin: two would mean the new row was put beside the
            // old one and did not replace it.
            ASSERT_EQ(found.size(), 1) << c.name << " " << origin;
            const SqlRow& row = found.first();
            EXPECT_EQ(row.value("node_text"), SqlValue(QStringLiteral("new ") + QString::fromUtf8(origin))) << c.name;
            EXPECT_EQ(row.value("rev_author"), text("peer-b")) << c.name;
            EXPECT_EQ(row.value("node_type"), text("normal")) << c.name << " " << origin;
            EXPECT_EQ(row.value("embedding"), SqlValue()) << c.name << " " << origin;
            EXPECT_EQ(row.value("ext_json"), SqlValue()) << c.name << " " << origin;
        }
        runTask(undoSharedImport(database_, applied));
        QList<SqlRow> expected = storedById;
        // The preparing statement ran before the import, so undo goes back to the state after it,
        // where "d" has no origin. This is written for the one statement in the cases; another one
        // would need its own adjustment.
        if (c.before)
            for (SqlRow& row : expected)
                if (row.value("id") == text("d")) row.insert("origin_id", SqlValue());
        EXPECT_EQ(byId(), expected) << c.name;
    }
}

// The map's rows are found where they stand, also with another map's rows among them or far apart,
// and the other map's rows are left as they are.
TEST_F(MergeApplyTest, OverwrittenRowsAmongAnotherMapsRowsReplaceOnlyTheirOwn) {
    struct Case {
        const char* name;
        QList<const char*> moved;  // each in turn put behind every row, `gap` row numbers further
        qint64 gap;
        QList<const char*> received;
        QStringList order;  // m1's node origins by rowid afterwards
    };
    // In the first case "x2" and then "d" go to the end, which gives r2, x2, d with a foreign row
    // between the two to overwrite. In the second, "x2" ends up between "b1" and "c". In the
    // third, "d" lands 101 row numbers behind the highest, so the last rows are no longer
    // neighbours.
    const Case cases[] = {
        {"the last rows with another map's row between them",
         {"x2", "d"},
         0,
         {"r2", "d"},
         {"root", "oa", "b", "b1", "c", "orphan", "r2", "d"}},
        {"rows before the last with another map's row among them",
         {"x2", "c", "orphan", "r2", "d"},
         0,
         {"b", "c"},
         {"root", "oa", "b1", "orphan", "r2", "d", "b", "c"}},
        {"the last rows far apart", {"d"}, 100, {"r2", "d"}, {"root", "oa", "b", "b1", "c", "orphan", "r2", "d"}},
    };
    addSampleMaps();
    makeM1Shared();
    const QList<SqlRow> stored = rows("SELECT * FROM nodes ORDER BY rowid");
    const QString m1Nodes = QStringLiteral("SELECT origin_id FROM nodes WHERE map_id = 'm1' ORDER BY rowid");
    const QString byId = QStringLiteral("SELECT * FROM nodes ORDER BY id");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole table is emptied here, not just the rows of "m1", because the other map's rows
        // are moved about as well.
        run("DELETE FROM nodes");
        for (const SqlRow& row : stored) addRow("nodes", row);
        // The highest rowid is read again for each move, so the ids end up in the order they are
        // listed.
        for (const char* id : c.moved)
            run("UPDATE nodes SET rowid = (SELECT max(rowid) FROM nodes) + 1 + ? WHERE id = ?", {c.gap, text(id)});
        // Taken after the moves, so it is the state the import finds and has to leave alone.
        const SqlRow otherMap = rows("SELECT * FROM nodes WHERE id = 'x2'").first();
        const QList<SqlRow> before = rows(byId);
        QList<CompactRow> received;
        for (const char* origin : c.received)
            received << node(origin, QByteArray(origin) == "d" ? "r2" : "root", 20,
                             {{"node_text", QStringLiteral("new ") + QString::fromUtf8(origin)}});
        const AppliedTransfer applied =
            apply(payloadFor({{"nodes", received}}, VersionVector({{"peer-b", 50}, {"peer", 2}})));
        // Each received row must be an overwrite; otherwise the row count below would not stay the
        // same.
        ASSERT_EQ(applied.plan.updates.size(), c.received.size());

        QStringList order;
        for (const SqlRow& row : rows(m1Nodes)) order << sqlText(row.value("origin_id")).value_or("(none)");
        EXPECT_EQ(order, c.order);
        for (const char* origin : c.received) {
            const QList<SqlRow> found = rows("SELECT id, node_text FROM nodes WHERE origin_id = ?", {text(origin)});
            ASSERT_EQ(found.size(), 1) << origin;
            EXPECT_EQ(found.first().value("id"), text(origin));
            EXPECT_EQ(found.first().value("node_text"), SqlValue(QStringLiteral("new ") + QString::fromUtf8(origin)));
        }
        EXPECT_EQ(rows("SELECT * FROM nodes WHERE id = 'x2'").first(), otherMap);
        // Counted over both maps: rows are replaced one for one, with none added and none of the
        // other map's lost.
        EXPECT_EQ(scalar("SELECT count(*) FROM nodes"), SqlValue(qint64(stored.size())));
        runTask(undoSharedImport(database_, applied));
        EXPECT_EQ(rows(byId), before);
    }
}

// What planning read of the map stands in for reading it again only while the file is as it was
// then. A change in between, committed here, still open in the transaction the import joins, or
// committed by another connection, is what the import sees: it leaves what a plan that carried
// nothing leaves, here a node whose parent went in between loses the parent, and overwritten rows
// that stand last keep their places. Nodes whose parent was missing before lose it either way.
TEST_F(MergeApplyTest, AChangeBetweenPlanningAndApplyingIsWhatTheImportSees) {
    // The rows that point at "b" go first and the node last. The IN test catches edges that start
    // at "b" as well as those that end there. Its child "b1" is left with a parent that no longer
    // exists.
    const QStringList dropB{"DELETE FROM edges WHERE 'b' IN (source_id, target_id)",
                            "DELETE FROM node_chat_messages WHERE node_id = 'b'",
                            "DELETE FROM ai_contributions WHERE node_id = 'b'", "DELETE FROM nodes WHERE id = 'b'"};
    enum class Change { none, committedHere, inTheImportsTransaction, committedElsewhere };
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {{"no change", Change::none},
                          {"committed here", Change::committedHere},
                          {"in the transaction the import joins", Change::inTheImportsTransaction},
                          {"committed by another connection", Change::committedElsewhere}};
    // Both rows overwrite nodes of sheet "s2" that stand last in the map, and neither has to do
    // with "b", so what happens to "b1" comes from the change alone.
    const auto received = [] {
        QList<CompactRow> nodes;
        for (const char* origin : {"r2", "d"})
            nodes << node(origin, QByteArray(origin) == "d" ? "r2" : nullptr, 20,
                          {{"sheet_id", text("s2")}, {"node_text", QStringLiteral("new ") + QString::fromUtf8(origin)}});
        return nodes;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What two runs are compared by: the content of the tables, the order of the nodes, and
        // the rows whose references were repaired.
        struct Outcome {
            QMap<QString, QList<SqlRow>> tables;
            QList<SqlRow> nodeOrder;
            QStringList repaired;
        };
        // Rebuilds the database from nothing, plans, makes the change and applies, then reports
        // the result. With carried false the plan loses what planning had read, so applying has to
        // read the map itself; that run sets the result the other one must match.
        const auto importWith = [&](bool carried) {
            for (const QString& table : everyTable().keys()) run("DELETE FROM " + table);
            addSampleMaps();
            // Before the map's other rows, so that those it overwrites still stand last.
            run("INSERT INTO nodes (rowid, id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES "
                "(-2, 'lost2', 'm1', 's1', 'ghost', 'x', 1, 2), (-1, 'lost1', 'm1', 's1', 'ghost', 'x', 1, 2)");
            makeM1Shared();
            MergePlan planned = plan(payloadFor({{"nodes", received}}, VersionVector({{"peer-b", 50}, {"peer", 2}})));
            EXPECT_EQ(planned.updates.size(), 2);
            EXPECT_NE(planned.localReading, nullptr) << "planning keeps what it read";
            // Dropped after planning, so the two runs differ in this alone and not in what was
            // planned.
            if (!carried) planned.localReading.reset();
            const auto change = [&](MapDatabase& database) {
                for (const QString& sql : dropB) runTask(database.runStatement(sql));
            };
            AppliedTransfer applied;
            switch (c.change) {
                case Change::none: applied = runTask(applyMergePlan(database_, planned)); break;
                case Change::committedHere:
                    change(*database_);
                    applied = runTask(applyMergePlan(database_, planned));
                    break;
                case Change::inTheImportsTransaction:
                    // The change and the import share one open transaction, so the change is
                    // visible on this connection but not committed when the import starts. The
                    // lambda captures by reference, which holds because runTask waits for it to
                    // finish.
                    runTask(database_->inTransaction([&]() -> QCoro::Task<> {
                        for (const QString& sql : dropB) {
                            auto drop = database_->runStatement(sql);
                            co_await std::move(drop);
                        }
                        auto applying = applyMergePlan(database_, planned);
                        applied = co_await std::move(applying);
                    }));
                    break;
                case Change::committedElsewhere: {
                    // A second connection to the same folder commits the change and is closed
                    // before the import, so the first connection has to notice a change it did not
                    // make itself.
                    const std::shared_ptr<MapDatabase> other = openTestDatabase(directory_.path(), clock_);
                    change(*other);
                    other->close();
                    applied = runTask(applyMergePlan(database_, planned));
                    break;
                }
            }
            Outcome outcome{everyTable(), rows("SELECT id FROM nodes ORDER BY rowid"), {}};
            // Table and local id name the repaired row; the list keeps the order in which the
            // repairs were recorded, so that order is compared too.
            for (const ReferenceRepair& repair : applied.repairs) outcome.repaired << repair.table + u'/' + repair.localId;
            outcome.tables.remove("sync_peers");  // a new peer row gets a fresh id
            return outcome;
        };
        // The run without the carried reading comes first and gives the outcome expected of the
        // second. The checks after the comparison look at the database the second run left.
        const Outcome read = importWith(false);
        const Outcome carried = importWith(true);
        EXPECT_EQ(carried.tables, read.tables);
        EXPECT_EQ(carried.nodeOrder, read.nodeOrder);
        EXPECT_EQ(carried.repaired, read.repaired);
        // Guards against two runs that agree on a wrong result: the parents that never existed
        // must be gone in every case.
        EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE parent_id = 'ghost'"), SqlValue(qint64(0)));
        EXPECT_EQ(scalar("SELECT node_text FROM nodes WHERE id = 'd'"), text("new d"));
        // "b1" keeps its parent only when "b" was not deleted; in the other three cases the
        // reference has to be emptied.
        EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'b1'"),
                  c.change == Change::none ? text("b") : SqlValue());
        // Looks at the map's last two nodes, which have to be "r2" and "d" in that order, whatever
        // happened in between.
        const QList<SqlRow> m1Order = rows("SELECT id FROM nodes WHERE map_id = 'm1' ORDER BY rowid");
        EXPECT_EQ(m1Order.mid(m1Order.size() - 2), (QList<SqlRow>{{{"id", text("r2")}}, {{"id", text("d")}}}))
            << "the overwritten rows stood last";
    }
}

// The map's own row is treated differently from a node: columns this copy keeps for itself stay,
// though the received row does not carry them, where a node would take the default.
TEST_F(MergeApplyTest, UpdatingTheMapRowKeepsItsLocalColumns) {
    addSampleMaps();
    makeM1Shared();
    // Stamps the row as the sender's change number 1, so the received number 9 from the same
    // sender is newer and is taken.
    run("UPDATE maps SET tombstone_horizon = 77, rev_author = 'peer-b', rev_counter = 1 WHERE id = 'm1'");
    const SqlRow before = rows("SELECT participant_id, rev_counter_next, tombstone_horizon, properties_json FROM maps WHERE id = 'm1'").first();
    apply(payloadFor({{"maps", {{{"origin_id", text("m1")}, {"title", text("Renamed")}, {"source_format", text("native")},
                                 {"created_at", qint64(0)}, {"modified_at", qint64(5)}, {"rev_author", text("peer-b")},
                                 {"rev_counter", qint64(9)}}}}}));
    EXPECT_EQ(scalar("SELECT title FROM maps WHERE id = 'm1'"), text("Renamed"));
    EXPECT_EQ(rows("SELECT participant_id, rev_counter_next, tombstone_horizon, properties_json FROM maps WHERE id = 'm1'").first(),
              before);
}

TEST_F(MergeApplyTest, AVectorAheadOfThisCopysCounterRaisesTheCounter) {
    addSampleMaps();
    makeM1Shared();
    // The sender has seen changes of "me" up to 40 while this copy would hand out 10 next. The
    // counter moves to 40 + 1 = 41, so no number the sender already knows is given out a second
    // time.
    apply(payloadFor({{"nodes", {node("n1", "root", 1)}}}, VersionVector({{"peer-b", 50}, {"me", 40}})));
    EXPECT_EQ(scalar("SELECT rev_counter_next FROM maps WHERE id = 'm1'"), SqlValue(qint64(41)));
    // An entry of 5 is behind the counter, which stays at 41.
    apply(payloadFor({{"nodes", {node("n2", "root", 2)}}}, VersionVector({{"peer-b", 50}, {"me", 5}})));
    EXPECT_EQ(scalar("SELECT rev_counter_next FROM maps WHERE id = 'm1'"), SqlValue(qint64(41))) << "never lowered";
}

TEST_F(MergeApplyTest, ARefusedPlanWritesNothing) {
    addSampleMaps();
    makeM1Shared();
    MergePlan refused = plan(payloadFor({}));
    // The refusal is set by hand on a plan that is otherwise empty, so the test does not depend on
    // what leads planning to refuse.
    refused.refusal = RefusalReason::senderForgotDeletions;
    const auto before = everyTable();
    try {
        runTask(applyMergePlan(database_, refused));
        // ADD_FAILURE lets the test go on, so the comparison of the tables still runs if the plan
        // was applied after all.
        ADD_FAILURE() << "applied a refused plan";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), "this plan was refused: RefusalReason.senderForgotDeletions");
    }
    EXPECT_EQ(everyTable(), before);
}

// After a received tombstone deletes a sheet's root, the sheet takes the root its received row names.
void MergeApplyTest::rootRepair(bool withRoot) {
    addSampleMaps();
    makeM1Shared();
    TransferPayload payload = payloadFor({}, VersionVector({{"peer-b", 50}, {"peer", 2}}));
    // The tombstone names the root of sheet "s2", so applying it leaves the sheet without the node
    // it points at.
    payload.tombstones << TransferTombstone{"nodes", "r2", {"peer-b", 9}, Timestamp::fromSecondsSinceEpoch(5, true)};
    // The sheet row names "new-root" by origin, and the node row of that origin is placed on the
    // same sheet without a parent. Without these rows there is nothing to take the old root's
    // place.
    if (withRoot)
        payload.tables = {{"sheets", {{{"origin_id", text("s2")}, {"title", text("Two")}, {"root_node_id", text("new-root")},
                                       {"rev_author", text("peer")}, {"rev_counter", qint64(0)}}}},
                          {"nodes", {node("new-root", nullptr, 10, {{"sheet_id", text("s2")}})}}};
    const auto before = everyTable();
    if (withRoot) {
        apply(payload);
        // Compared through a lookup by origin, because the sheet has to store the local id of the
        // new node and not the name used in the payload.
        EXPECT_EQ(scalar("SELECT root_node_id FROM sheets WHERE id = 's2'"),
                  scalar("SELECT id FROM nodes WHERE origin_id = 'new-root'"));
    } else {
        // The deletion is not left half done: the whole import fails and the old root is still
        // there.
        EXPECT_ANY_THROW(apply(payload)) << "a sheet cannot lose its root";
        EXPECT_EQ(everyTable(), before);
    }
}

TEST_F(MergeApplyTest, ASheetWhoseRootIsDeletedTakesTheReceivedRoot) { rootRepair(true); }
TEST_F(MergeApplyTest, ASheetLeftWithoutARootFailsTheImportAndRollsBack) { rootRepair(false); }

// Puts each kind of change into one import, a deletion with what hangs on it, an overwrite, a
// returning node and a new one, and checks that undo brings back every table. It runs twice
// because the sender's peer row has to vanish if it is new, but return to its old content if it
// was there.
TEST_F(MergeApplyTest, UndoPutsBackRowsVectorsPeersAndTombstones) {
    addSampleMaps();
    makeM1Shared();
    run("INSERT INTO map_version_vectors (map_id, participant_id, max_counter) VALUES ('m1', 'me', 9)");
    // The deleted node "b" has a child that moves, a chat, a contribution and relations; "c" is
    // overwritten; "gone" (deleted here) comes back; "new" is added.
    run("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) VALUES ('chat-b', 'm1', 'b', 'user', 'hi', 1)");
    // Node "new" sits under the overwritten "c", so undo has to take back an added row whose
    // parent it also restores.
    TransferPayload payload = payloadFor({{"nodes", {node("c", "root", 20), node("gone", "root", 21), node("new", "c", 22)}}},
                                         VersionVector({{"peer-b", 50}, {"peer", 4}, {"me", 9}}));
    payload.tombstones << TransferTombstone{"nodes", "b", {"peer-b", 19}, Timestamp::fromSecondsSinceEpoch(5, true)};
    // Nothing here matches this tombstone, so it deletes nothing, yet it has to be recorded for
    // later transfers and removed again by undo.
    payload.tombstones << TransferTombstone{"edges", "never-here", {"peer-b", 18}, Timestamp::fromSecondsSinceEpoch(5, true)};
    struct Case {
        const char* name;
        bool knownSender;
    };
    for (const Case& c : {Case{"new sender", false}, Case{"known sender", true}}) {
        // Recorded before the state is saved and with a lower entry, 3, than the payload's 50, so
        // undo has to bring the old value back and not just keep the row.
        if (c.knownSender)
            runTask(database_->recordSyncPeer(Timestamp::fromSecondsSinceEpoch(1000), "m1", "peer-b", VersionVector({{"peer-b", 3}})));
        auto before = everyTable();
        const AppliedTransfer applied = apply(payload);
        EXPECT_EQ(applied.plan.deletions.size(), 4) << c.name << ": b, its chat and its two relations";
        // The child of the deleted node moves up to that node's parent instead of being deleted
        // with it.
        EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'b1'"), text("a")) << c.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM deletions WHERE origin_id IN ('b', 'never-here')"), SqlValue(qint64(2)))
            << c.name << ": the sender's tombstones travel on";
        runTask(undoSharedImport(database_, applied));
        auto after = everyTable();
        // Both states get the same treatment, so the comparison stays even: shared_at is taken out
        // and the vectors are sorted by participant.
        for (auto* state : {&before, &after}) {
            for (SqlRow& row : (*state)["maps"]) row.remove("shared_at");
            // Rows without an id are dumped in insertion order, which a restore may change.
            auto& vectors = (*state)["map_version_vectors"];
            std::sort(vectors.begin(), vectors.end(), [](const SqlRow& x, const SqlRow& y) {
                return std::get<QString>(x.value("participant_id")) < std::get<QString>(y.value("participant_id"));
            });
        }
        // Compared table by table, so a failure names the table that differs and not just the
        // whole database.
        for (const QString& table : before.keys())
            EXPECT_EQ(after.value(table), before.value(table)) << c.name << ", table " << table.toStdString();
    }
}

TEST(ShareRoundTripTest, AnOpenedMapKeepsTheSendersSiblingOrder) {
    SyncCopy source;
    source.run("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES "
               "('src', 'Source', 'native', 100, 200)");
    source.run("INSERT INTO sheets (id, map_id, title, root_node_id, display_order) VALUES "
               "('s1', 'src', 'One', 'root', 0)");
    // Written in an order their ids sort against, as random ids do.
    for (const char* id : {"root", "z", "m", "a", "q"})
        source.run("INSERT INTO nodes (id, origin_id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                   "VALUES (?, ?, 'src', 's1', ?, ?, 10, 20)",
                   {text(id), text(id), QByteArray(id) == "root" ? SqlValue() : text("root"), text(id)});
    SyncCopy target;
    const TransferPayload payload = runTask(buildShareSnapshot(source.database, {}, "src"));
    const std::optional<AppliedTransfer> applied = test::importForTest(target.database, test::sealForTest(payload));
    ASSERT_TRUE(applied);
    QStringList order;
    for (const MapNode& node : runTask(target.database->loadMapDocument(applied->localMapId)).nodes)
        order << node.text;
    // The texts are compared in the order the document was loaded, without sorting, so the list
    // shows the order the import gave the rows.
    EXPECT_EQ(order, QStringList({"root", "z", "m", "a", "q"}));
}

TEST_F(MergeApplyTest, UndoOfACreatedMapRemovesItWithEveryRow) {
    SyncCopy source;
    addCleanMap(source);
    const TransferPayload payload = runTask(buildShareSnapshot(source.database, {}, "src"));
    // No sample maps are added here, so the nodes counted after the import can only come from the
    // payload.
    const auto before = everyTable();
    const AppliedTransfer applied = runTask(applyMergePlan(database_, plan(payload)));
    EXPECT_GT(count("nodes"), 0);
    runTask(undoSharedImport(database_, applied));
    // Undoing the creation of a map has to clear everything that came with it, among that the
    // vector and the sender's row, or one of the tables would differ.
    EXPECT_EQ(everyTable(), before);
}

// A map this copy does not hold yet: the references of its written rows that name a row the import
// did not write are the repairs it records, no more and no fewer, and undo still takes it all back.
// The ids a new map's rows get are fresh version 4 UUIDs, each its own, rising in the order the
// rows are written, so that the id index takes them one after another.
TEST_F(MergeApplyTest, ANewMapsRowsGetDistinctFreshIdsRisingInWriteOrder) {
    // "no-sheet" names a sheet that is not in the payload, so the import has rows to leave out
    // while it gives out ids.
    QList<SqlRow> nodes{node("root", nullptr, 4), node("no-sheet", "root", 5, {{"sheet_id", text("nowhere")}})};
    // Every third node from n0 to n39, 14 of the 40, names "no-sheet" as its parent; the others
    // hang on the root. The counters go on from 6.
    for (int i = 0; i < 40; ++i)
        nodes << node(QByteArray("n").append(QByteArray::number(i)).constData(), i % 3 ? "root" : "no-sheet", 6 + i);
    const QList<SqlRow> edges{{{"origin_id", text("e1")}, {"sheet_id", text("s1")}, {"source_id", text("root")},
                               {"target_id", text("n1")}, {"rev_author", text("peer-b")}, {"rev_counter", qint64(90)}},
                              {{"origin_id", text("e2")}, {"sheet_id", text("s1")}, {"source_id", text("n2")},
                               {"target_id", text("root")}, {"rev_author", text("peer-b")}, {"rev_counter", qint64(91)}}};
    const AppliedTransfer applied = apply(payloadFor(newMapTables(nodes, edges)));
    ASSERT_TRUE(applied.mapCreated);
    // Matches the version digit 4 and a variant digit from 8 to b, in lower case throughout.
    const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (const char* table : {"sheets", "nodes", "edges"}) {
        const QList<SqlRow> written = rows(QStringLiteral("SELECT id, origin_id FROM ") + table +
                                               " WHERE map_id = ? ORDER BY rowid",
                                           {applied.localMapId});
        ASSERT_FALSE(written.isEmpty()) << table;
        // Starts empty for each table, so the first id passes and the order is checked within a
        // table. The set of seen ids runs across the tables, so distinctness holds for all three
        // together.
        QString last;
        for (const SqlRow& row : written) {
            const QString id = *sqlText(row.value("id"));
            EXPECT_TRUE(uuid.match(id).hasMatch()) << table << " " << id.toStdString();
            // The ids have one length, lower-case digits and hyphens at fixed places, so comparing
            // them as text gives the same order as comparing their values.
            EXPECT_GT(id, last) << table << " " << sqlText(row.value("origin_id"))->toStdString();
            EXPECT_FALSE(seen.contains(id)) << id.toStdString();
            seen.insert(id);
            last = id;
        }
    }
    EXPECT_FALSE(seen.contains(applied.localMapId));
}

TEST_F(MergeApplyTest, ANewMapsRepairsAreTheReferencesNamingNoWrittenRow) {
    // Its sheet is not carried, so this node is not written, though other rows name it.
    const SqlRow unwritten = node("no-sheet", "root", 3, {{"sheet_id", text("nowhere")}});
    const auto edge = [](const char* origin, const char* source, const char* target) {
        return SqlRow{{"origin_id", text(origin)}, {"sheet_id", text("s1")},       {"source_id", text(source)},
                      {"target_id", text(target)}, {"rev_author", text("peer-b")}, {"rev_counter", qint64(9)}};
    };
    struct Case {
        const char* name;
        QList<SqlRow> nodes;
        QList<SqlRow> edges;
        QStringList repairedOrigins;
    };
    // The first case has to record nothing, which shows that resolved references are not reported.
    // In the last, "e1" ends at the unwritten node and is listed, while "e2" joins two written
    // ones and is not.
    const QList<Case> cases{
        {"nothing dangles", {node("root", nullptr, 4), node("a", "root", 5)}, {edge("e", "root", "a")}, {}},
        {"a child of an unwritten node", {node("root", nullptr, 4), unwritten, node("a", "no-sheet", 5)}, {}, {"a"}},
        {"a relation to an unwritten node",
         {node("root", nullptr, 4), unwritten, node("a", "root", 5)},
         {edge("e1", "root", "no-sheet"), edge("e2", "a", "root")},
         {"e1"}},
    };
    for (const Case& c : cases) {
        const auto before = everyTable();
        const AppliedTransfer applied = apply(payloadFor(newMapTables(c.nodes, c.edges)));
        ASSERT_TRUE(applied.mapCreated) << c.name;
        // What a read of the written map finds: each row's references to no row of the map.
        QMap<QString, SqlRow> found;  // table/local id to the dangling columns
        // Goes through each reference column together with the table it points into, and asks the
        // database which values name no row there. An empty parent is not reported, because NULL
        // NOT IN a list with entries is not true in SQL, and both target tables hold at least one
        // row.
        for (const auto& [table, column, target] :
             {std::tuple{"nodes", "sheet_id", "sheets"}, std::tuple{"nodes", "parent_id", "nodes"},
              std::tuple{"edges", "sheet_id", "sheets"}, std::tuple{"edges", "source_id", "nodes"},
              std::tuple{"edges", "target_id", "nodes"}, std::tuple{"sheets", "root_node_id", "nodes"}})
            for (const SqlRow& row :
                 rows(QStringLiteral("SELECT id, %1 AS value FROM %2 WHERE map_id = ?1 AND %1 NOT IN "
                                     "(SELECT id FROM %3 WHERE map_id = ?1)")
                          .arg(QLatin1String(column), QLatin1String(table), QLatin1String(target)),
                      {applied.localMapId}))
                found[QLatin1String(table) + u'/' + std::get<QString>(row.value("id"))].insert(column,
                                                                                               row.value("value"));
        QMap<QString, SqlRow> recorded;
        QStringList repairedOrigins;
        for (const ReferenceRepair& repair : applied.repairs) {
            // Keyed like the rows found above, so a repair has to agree in table, row, column and
            // the value recorded for it.
            recorded[repair.table + u'/' + repair.localId] = repair.before;
            // The origin is looked up now, because undo below removes the rows it is read from.
            repairedOrigins << std::get<QString>(
                scalar(QStringLiteral("SELECT origin_id FROM %1 WHERE id = ?").arg(repair.table), {repair.localId}));
        }
        EXPECT_EQ(recorded, found) << c.name;
        EXPECT_EQ(repairedOrigins, c.repairedOrigins) << c.name;
        // Takes the map away again, so the next case also finds a copy without "m1" and creates
        // it.
        runTask(undoSharedImport(database_, applied));
        EXPECT_EQ(everyTable(), before) << c.name;
    }
}

// More rows than the writer takes at a time from the thread that makes them: every row lands, in
// the order received and with its parent in local form, and a write refused partway leaves nothing.
TEST_F(MergeApplyTest, AMapOfManyRowsIsWrittenWholeAndInOrderOrNotAtAll) {
    QList<QByteArray> origins{"root"};
    QList<SqlRow> nodes{node("root", nullptr, 1)};
    for (int i = 1; i < 1000; ++i) {
        origins << "n" + QByteArray::number(i);
        // The parent's index is (i - 1) / 3, which gives a tree of three children each: n1 to n3
        // hang on the root at index 0, n4 to n6 on n1. A parent thus stands before its children in
        // the payload.
        nodes << node(origins.last().constData(), origins[(i - 1) / 3].constData(), i + 1);
    }
    struct Case {
        const char* name;
        const char* refusedText;  // a node the database refuses to take, or none
    };
    // The case that succeeds comes first and is undone, since the trigger of the second one stays
    // in place once it is made.
    for (const Case& c : {Case{"every row written", nullptr}, Case{"the 700th node refused", "n700"}}) {
        // The trigger stands for a database error in the middle of the writing. The root has index
        // 0 and "n700" index 700, so 700 rows come before the refused one and have to be rolled
        // back.
        if (c.refusedText)
            run(QStringLiteral("CREATE TEMP TRIGGER refuse_node BEFORE INSERT ON nodes WHEN NEW.node_text = '%1' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .arg(QLatin1String(c.refusedText)));
        const auto before = everyTable();
        if (c.refusedText) {
            EXPECT_ANY_THROW(apply(payloadFor(newMapTables(nodes)))) << c.name;
            // Not one of the rows already taken may stay, nor the map or the sheet written along
            // with them.
            EXPECT_EQ(everyTable(), before) << c.name;
            continue;
        }
        const AppliedTransfer applied = apply(payloadFor(newMapTables(nodes)));
        const QList<SqlRow> written =
            rows("SELECT id, origin_id, parent_id FROM nodes WHERE map_id = ? ORDER BY rowid", {applied.localMapId});
        // Leads from the origin a payload uses to the local id its row got, so the stored parents
        // can be checked against it.
        QHash<QString, SqlValue> idOf;
        for (const SqlRow& row : written) idOf.insert(std::get<QString>(row.value("origin_id")), row.value("id"));
        // The sizes have to agree before the loop below reads both lists by the same index.
        ASSERT_EQ(written.size(), nodes.size()) << c.name;
        for (qsizetype i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].value("origin_id"), nodes[i].value("origin_id")) << c.name << " row " << i;
            const auto parent = sqlText(nodes[i].value("parent_id"));
            // The parent is expected as the local id of the row with that origin; only the root,
            // which has no parent in the payload, is expected to hold NULL.
            EXPECT_EQ(written[i].value("parent_id"), parent ? idOf.value(*parent) : SqlValue())
                << c.name << " row " << i;
        }
        runTask(undoSharedImport(database_, applied));
        EXPECT_EQ(everyTable(), before) << c.name;
    }
}

TEST_F(MergeApplyTest, UndoNeverLowersThisCopysOwnVectorEntry) {
    addSampleMaps();
    makeM1Shared();
    // The context holds an entry for "peer-b" alone, so the import itself writes none for "me".
    const AppliedTransfer applied = apply(payloadFor({{"nodes", {node("n1", "root", 1)}}}));
    // Stands for changes made here after the import. There was no such entry when the import
    // began, so an undo that simply put the old vector back would delete it, and this copy's own
    // numbering would lose its record.
    run("INSERT INTO map_version_vectors (map_id, participant_id, max_counter) VALUES ('m1', 'me', 12)");
    runTask(undoSharedImport(database_, applied));
    EXPECT_EQ(scalar("SELECT max_counter FROM map_version_vectors WHERE map_id = 'm1' AND participant_id = 'me'"),
              SqlValue(qint64(12)));
    // The sender's entry came with the import and has to go, so undo treats the two participants
    // differently.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM map_version_vectors WHERE map_id = 'm1' AND participant_id = 'peer-b'"),
              SqlValue(qint64(0)));
}

}  // namespace
}  // namespace tarnwell
