// Whole-map save and load of a 10,000-node map, the editor's paged load of 10,000 and 100,000
// nodes, and the delete and restore of a 2,000-node subtree, on the same encrypted file as the raw
// insert baseline. Each runs a bare sqlite3_* loop
// beside it in every iteration and reports its time as a multiple of it ("x_bare"). For save and
// load: the same statements on the same rows, one prepared statement per table reused for every
// row, values bound straight from the document's records (text as UTF-8, JSON columns in their
// stored form) and read straight back into them. For the subtree: its node rows read, deleted and
// put back by hand, which is the least any delete with undo does.

#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"

#include "app/db/revision_statements.h"
#include "app/db/statement_group.h"
#include "app/model/stored_json.h"
#include "bench/share/event_loop_stall.h"
#include "tests/support/run_task.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

// Sets the shape of the subtree, the snapshot size the delete must return and the item count
// reported. It must stay below kRows, because the subtree is cut out of nodes 1 to kSubtreeNodes
// of the bench map.
constexpr int kSubtreeNodes = 2000;

// The tree of kRows nodes with positions, tags and some boundaries.
MapDocument benchDocument() {
    // Besides the nodes, the tree brings kRows / 10 = 1000 relations, so a save and a load of this
    // map also have edge rows to handle.
    MapDocument document = benchTreeMap(QStringLiteral("bench-map"), kRows);
    for (qsizetype i = 0; i < document.nodes.size(); ++i) {
        MapNode& node = document.nodes[i];
        // Filled positions make the two optional position columns carry real numbers instead of
        // NULL: node 10 lands at (15, -5).
        node.positionX = double(i) * 1.5;
        node.positionY = double(i) * -0.5;
        node.tags = {QStringLiteral("tag")};
    }
    // Each boundary spans two neighbouring ids, seven apart from the next pair: the last one, i =
    // 49, holds nodes 343 and 344. All ids must exist in the tree, so kRows may not drop below
    // 345.
    for (int i = 0; i < 50; ++i)
        document.boundaries << MapBoundary{QStringLiteral("b%1").arg(i), document.id, QStringLiteral("sheet"),
                                           {bench::benchNodeId(i * 7), bench::benchNodeId(i * 7 + 1)},
                                           {}, {}};
    return document;
}

// Removes whatever an earlier iteration or another benchmark left under the shared id "bench-map".
// It does not go through finished, which throws if a task suspends. Callers keep it outside the
// timed part.
void resetMap(MapDatabase& database) { test::runTask(database.deleteMapAndRows(QStringLiteral("bench-map"))); }

// --- The bare sqlite3_* baseline ---

class Statement {
public:
    // Owns one prepared statement for the lifetime of the object. The persistent flag tells SQLite
    // that the statement will be kept and reused. When preparing fails, SQLite leaves the pointer
    // null, so the throw from check leaves nothing to finalize.
    Statement(sqlite3* db, const std::string& sql) {
        check(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr), SQLITE_OK);
    }
    // Every Statement must be gone before its connection closes; here they are locals of functions
    // that borrow the connection. Copying is deleted below because two owners would finalize the
    // same handle twice.
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& text(int index, const QString& value) {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy during the call. That is needed because
        // utf8 is destroyed on return, long before run() steps the statement.
        check(sqlite3_bind_text64(statement_, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
              SQLITE_OK);
        return *this;
    }
    Statement& text(int index, const std::string& value) {
        check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
              SQLITE_OK);
        return *this;
    }
    template <class T>
    Statement& optional(int index, const std::optional<T>& value) {
        // Binds NULL explicitly rather than skipping the parameter, since a reused statement would
        // otherwise keep the previous row's value. The constexpr chain compiles just the branch
        // for T: a double is bound as a real, a Timestamp as whole seconds, a QString as text, and
        // other types as their JSON text.
        if (!value) check(sqlite3_bind_null(statement_, index), SQLITE_OK);
        else if constexpr (std::is_same_v<T, double>) check(sqlite3_bind_double(statement_, index, *value), SQLITE_OK);
        else if constexpr (std::is_same_v<T, Timestamp>) integer(index, value->secondsSinceEpoch());
        else if constexpr (std::is_same_v<T, QString>) text(index, *value);
        else text(index, toJsonText(*value));
        return *this;
    }
    Statement& integer(int index, qint64 value) {
        check(sqlite3_bind_int64(statement_, index, value), SQLITE_OK);
        return *this;
    }
    void run() {
        // For statements that return no rows; a row coming back would fail the check. The reset
        // makes the statement ready for the next bindings but does not clear the old ones, so each
        // reuse has to bind every parameter again.
        check(sqlite3_step(statement_), SQLITE_DONE);
        check(sqlite3_reset(statement_), SQLITE_OK);
    }
    bool row() {
        // Gives true while a row can be read, and at the end resets the statement and gives false.
        // Callers loop until false even when they expect a single row: SQLite refuses new bindings
        // on a statement that is still in the middle of its rows.
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        check(result, SQLITE_DONE);
        check(sqlite3_reset(statement_), SQLITE_OK);
        return false;
    }

    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    // Column numbers start at 0, while the binding methods count parameters from 1. A NULL column
    // comes out as an empty string here; optionalText keeps the two apart.
    QString text(int column) const {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement_, column)),
                                 sqlite3_column_bytes(statement_, column));
    }
    std::optional<QString> optionalText(int column) const {
        return isNull(column) ? std::nullopt : std::optional<QString>(text(column));
    }
    std::optional<double> optionalReal(int column) const {
        return isNull(column) ? std::nullopt : std::optional<double>(sqlite3_column_double(statement_, column));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(statement_, column); }
    sqlite3_stmt* handle() const { return statement_; }
    Timestamp time(int column) const { return Timestamp::fromSecondsSinceEpoch(integer(column)); }
    // The view points into SQLite's own memory and ends with the next step or reset of the
    // statement, so use it at once or copy it, as the JSON readers below do.
    std::string_view utf8(int column) const {
        return {reinterpret_cast<const char*>(sqlite3_column_text(statement_, column)),
                static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
    }
    template <class R>
    R json(int column, R fallback = {}) const {
        // NULL gives the fallback, by default an empty R, without parsing. optionalJson gives
        // nullopt instead, for fields where absent differs from default.
        return isNull(column) ? fallback : fromJsonText<R>(std::string(utf8(column)));
    }
    template <class R>
    std::optional<R> optionalJson(int column) const {
        return isNull(column) ? std::nullopt : std::optional<R>(fromJsonText<R>(std::string(utf8(column))));
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

std::string columnList(std::initializer_list<const char*> columns) {
    std::string list;
    // The separator goes before every name but the first: {"id", "map_id"} becomes "id, map_id".
    for (const char* column : columns) list += (list.empty() ? "" : ", ") + std::string(column);
    return list;
}

// The upsert the typed layer issues for a row carrying these columns, the first being the key.
std::string upsertSql(const char* table, std::initializer_list<const char*> columns) {
    // For table t with {"id", "title"} the result is INSERT INTO t (id, title) VALUES (?, ?) ON
    // CONFLICT (id) DO UPDATE SET title = excluded.title. The conflict target is fixed to id, so
    // the first column has to be id, and at least one more is needed for the SET list.
    std::string placeholders;
    std::string updates;
    for (const char* column : columns) {
        placeholders += placeholders.empty() ? "?" : ", ?";
        // The key gets a placeholder but no assignment, because on a conflict it already has the
        // same value.
        if (column == *columns.begin()) continue;
        updates += (updates.empty() ? "" : ", ") + std::string(column) + " = excluded." + column;
    }
    return "INSERT INTO " + std::string(table) + " (" + columnList(columns) + ") VALUES (" + placeholders +
           ") ON CONFLICT (id) DO UPDATE SET " + updates;
}

// The order of these 26 names is a contract: bareSave binds them as parameters 1 to 26 and
// bareLoad reads them as columns 0 to 25. A column added or moved here must be changed in both.
#define TW_BENCH_NODE_COLUMNS                                                                                     \
    {"id",         "map_id",      "sheet_id",        "parent_id",  "node_text",      "note_html",  "detail_html", \
     "image_ref",  "link",        "position_x",      "position_y", "collapsed",      "position_side",             \
     "position_manual", "node_type", "created_at",   "modified_at", "style_json",    "edge_style_json",           \
     "icons_json", "tags_json",   "attributes_json", "cloud_json", "task_json",      "summary_of_json",           \
     "localised_style_ref"}

void stampAll(SqliteConnection& connection, const char* table, const QStringList& ids, const QString& mapId) {
    // Calls the stamping helper the app provides, on the bare connection, for just the rows whose
    // id is listed. The baseline so carries this work too, and the callers collect the ids while
    // binding.
    stampRowsOn(connection, QLatin1String(table), columnInIds(QStringLiteral("id"), ids), mapId);
}

void bareSave(SqliteConnection& connection, const MapDocument& document) {
    sqlite3* db = connection.handle();
    // One transaction spans all tables, so the rows are committed once at the end instead of
    // statement by statement.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    // The map has a single row, so this statement is a temporary, finalized at the end of the
    // expression. The tables below keep a named statement and run it once per row.
    Statement(db, upsertSql("maps", {"id", "title", "source_format", "created_at", "modified_at", "last_opened",
                                     "properties_json"}))
        .text(1, document.id)
        .text(2, document.title)
        .text(3, name(document.sourceFormat))
        .integer(4, document.createdAt.secondsSinceEpoch())
        .integer(5, document.modifiedAt.secondsSinceEpoch())
        .optional(6, document.lastOpened)
        .text(7, toJsonText(document.settings))
        .run();
    // Stamping finds rows by id, so it has to follow the write of those rows; the same order holds
    // for each table below.
    stampAll(connection, "maps", {document.id}, document.id);
    Statement sheet(db, upsertSql("sheets", {"id", "map_id", "title", "root_node_id", "display_order"}));
    for (const MapSheet& row : document.sheets) {
        sheet.text(1, row.id).text(2, row.mapId).text(3, row.title).text(4, row.rootNodeId).integer(5, row.displayOrder).run();
        stampAll(connection, "sheets", {row.id}, row.mapId);
    }
    Statement node(db, upsertSql("nodes", TW_BENCH_NODE_COLUMNS));
    // Gathers the ids for one stamping call after the loop, rather than one call per node. The
    // list is cleared and reused for edges and boundaries.
    QStringList ids;
    for (const MapNode& n : document.nodes) {
        ids << n.id;
        node.text(1, n.id).text(2, n.mapId).text(3, n.sheetId).optional(4, n.parentId).text(5, n.text);
        node.optional(6, n.noteHtml).optional(7, n.detailHtml).optional(8, n.imageRef).optional(9, n.link);
        // Positions without a value go in as NULL, and the flag goes in as the integer 0 or 1,
        // which bareLoad turns back with != 0.
        node.optional(10, n.positionX).optional(11, n.positionY).integer(12, n.collapsed);
        node.text(13, name(n.positionSide)).integer(14, n.positionManual).text(15, name(n.nodeType));
        node.integer(16, n.createdAt.secondsSinceEpoch()).integer(17, n.modifiedAt.secondsSinceEpoch());
        node.text(18, toJsonText(n.style)).optional(19, n.edgeStyle).text(20, toJsonText(n.icons));
        node.text(21, toJsonText(n.tags)).text(22, toJsonText(n.attributes)).optional(23, n.cloud);
        node.optional(24, n.task).text(25, toJsonText(n.summaryOf)).optional(26, n.localisedStyleRef);
        node.run();
    }
    stampAll(connection, "nodes", ids, document.id);
    Statement edge(db, upsertSql("edges", {"id", "map_id", "sheet_id", "source_id", "target_id", "label", "style_json"}));
    ids.clear();
    for (const MapEdge& e : document.edges) {
        ids << e.id;
        edge.text(1, e.id).text(2, e.mapId).text(3, e.sheetId).text(4, e.sourceId).text(5, e.targetId);
        edge.optional(6, e.label).text(7, toJsonText(e.style)).run();
    }
    stampAll(connection, "edges", ids, document.id);
    Statement boundary(db, upsertSql("boundaries", {"id", "map_id", "sheet_id", "node_ids_json", "title", "style_json"}));
    ids.clear();
    for (const MapBoundary& b : document.boundaries) {
        ids << b.id;
        boundary.text(1, b.id).text(2, b.mapId).text(3, b.sheetId).text(4, toJsonText(b.nodeIds));
        boundary.optional(5, b.title).optional(6, b.style).run();
    }
    stampAll(connection, "boundaries", ids, document.id);
    // The commit is inside the measured time, so the baseline includes getting the changed pages
    // to the file.
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

MapDocument bareLoad(SqliteConnection& connection, const QString& mapId) {
    sqlite3* db = connection.handle();
    MapDocument document;
    Statement map(db, "SELECT id, title, source_format, created_at, modified_at, last_opened, properties_json "
                      "FROM maps WHERE id = ?");
    map.text(1, mapId);
    // A missing map is an error here, not an empty document, so the benchmark cannot time a load
    // of nothing.
    if (!map.row()) throw std::runtime_error("map missing");
    document.id = map.text(0);
    document.title = map.text(1);
    // A stored name that fromName does not recognise falls back to a fixed value instead of
    // failing the load. The node's side and type are read the same way.
    document.sourceFormat = fromName<SourceFormat>(map.utf8(2)).value_or(SourceFormat::native);
    document.createdAt = map.time(3);
    document.modifiedAt = map.time(4);
    if (!map.isNull(5)) document.lastOpened = map.time(5);
    document.settings = map.json<MapSettings>(6);
    // Steps past the single row until row() returns false, which resets the statement. Without
    // this it would stay open as an active read on the connection while the later queries run.
    while (map.row()) {
    }
    Statement sheets(db, "SELECT id, map_id, title, root_node_id, display_order FROM sheets WHERE map_id = ? "
                         "ORDER BY display_order ASC");
    sheets.text(1, mapId);
    while (sheets.row())
        document.sheets.append({sheets.text(0), sheets.text(1), sheets.text(2), sheets.text(3), sheets.integer(4)});
    // The select uses the same column list as the upsert, so every index below is one less than
    // the parameter in bareSave: position_x is bound as 10 and read as 9.
    Statement nodes(db, "SELECT " + columnList(TW_BENCH_NODE_COLUMNS) + " FROM nodes WHERE map_id = ? ORDER BY origin_id ASC");
    nodes.text(1, mapId);
    while (nodes.row()) {
        MapNode n;
        n.id = nodes.text(0);
        n.mapId = nodes.text(1);
        n.sheetId = nodes.text(2);
        n.parentId = nodes.optionalText(3);
        n.text = nodes.text(4);
        n.noteHtml = nodes.optionalText(5);
        n.detailHtml = nodes.optionalText(6);
        n.imageRef = nodes.optionalText(7);
        n.link = nodes.optionalText(8);
        n.positionX = nodes.optionalReal(9);
        n.positionY = nodes.optionalReal(10);
        n.collapsed = nodes.integer(11) != 0;
        n.positionSide = fromName<PositionSide>(nodes.utf8(12)).value_or(PositionSide::bottomOrRight);
        n.positionManual = nodes.integer(13) != 0;
        n.nodeType = fromName<NodeType>(nodes.utf8(14)).value_or(NodeType::normal);
        n.createdAt = nodes.time(15);
        n.modifiedAt = nodes.time(16);
        n.style = nodes.json<NodeStyle>(17);
        n.edgeStyle = nodes.optionalJson<NodeEdgeStyle>(18);
        n.icons = nodes.json<QStringList>(19);
        n.tags = nodes.json<QStringList>(20);
        n.attributes = nodes.json<QList<NodeAttribute>>(21);
        n.cloud = nodes.optionalJson<CloudStyle>(22);
        n.task = nodes.optionalJson<NodeTask>(23);
        n.summaryOf = nodes.json<QStringList>(24);
        n.localisedStyleRef = nodes.optionalText(25);
        // Moves the filled record into the list, so its strings and lists are not copied a second
        // time.
        document.nodes.append(std::move(n));
    }
    // Edges and boundaries are looked up by sheet, not by map, so document.sheets must be filled
    // before the loops below. Each statement is prepared once and bound again for each sheet.
    Statement edges(db, "SELECT id, map_id, sheet_id, source_id, target_id, label, style_json FROM edges "
                        "WHERE sheet_id = ?");
    Statement boundaries(db, "SELECT id, map_id, sheet_id, node_ids_json, title, style_json FROM boundaries "
                             "WHERE sheet_id = ?");
    for (const MapSheet& sheet : document.sheets) {
        edges.text(1, sheet.id);
        while (edges.row())
            document.edges.append({edges.text(0), edges.text(1), edges.text(2), edges.text(3), edges.text(4),
                                   edges.optionalText(5), edges.json<ArrowLinkStyle>(6)});
    }
    // The bench documents add no named styles, yet the query still runs as part of the load.
    Statement styles(db, "SELECT id, map_id, name, style_json FROM named_styles WHERE map_id = ?");
    styles.text(1, mapId);
    while (styles.row())
        document.namedStyles.append({styles.text(0), styles.text(1), styles.text(2), styles.json<NodeStyle>(3)});
    for (const MapSheet& sheet : document.sheets) {
        boundaries.text(1, sheet.id);
        while (boundaries.row())
            document.boundaries.append({boundaries.text(0), boundaries.text(1), boundaries.text(2),
                                        boundaries.json<QStringList>(3), boundaries.optionalText(4),
                                        boundaries.optionalJson<NodeStyle>(5)});
    }
    return document;
}

double secondsOf(const std::function<void()>& run) {
    // Uses the steady clock, which is not moved by changes of the system time. Typed and bare runs
    // both pass through here, so the small cost of the std::function call falls on both sides.
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The benchmark's own time is the typed call's; the bare loop's mean and the ratio are counters.
void reportAgainstBare(benchmark::State& state, double typedSeconds, double bareSeconds, int rows = kRows) {
    // Takes sums over all iterations and must be called after the loop, when the iteration count
    // is final. With 3 iterations, 0.9 s typed and 0.6 s bare, bare_ms is 200 and x_bare is 1.5. A
    // bare time of zero gives a ratio of 0 instead of a division by zero.
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bareSeconds / iterations * 1e3;
    state.counters["x_bare"] = bareSeconds > 0 ? typedSeconds / bareSeconds : 0;
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SaveMapDocument(benchmark::State& state) {
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    // A second connection to the same file, opened once before the loop so that opening and keying
    // it are not timed. The two connections take turns and never have work open at the same time.
    const std::unique_ptr<SqliteConnection> bare = openBareConnection(file);
    const MapDocument document = benchDocument();
    double typedSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        // Both sides start without the map, so both insert new rows. Without the second reset, the
        // bare save would run into the typed save's rows and take the update path of its upsert.
        resetMap(database);
        const double typed = secondsOf([&] { finished(database.saveMapDocument(document)); });
        resetMap(database);
        bareSeconds += secondsOf([&] { bareSave(*bare, document); });
        typedSeconds += typed;
        // Hands over the typed time alone; the resets and the bare save run in the same iteration
        // but are left out of it.
        state.SetIterationTime(typed);
    }
    reportAgainstBare(state, typedSeconds, bareSeconds);
}

void BM_LoadMapDocument(benchmark::State& state) {
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    const std::unique_ptr<SqliteConnection> bare = openBareConnection(file);
    // The map is stored once and the loop just reads it, so typed and bare loads see the same rows
    // in every iteration.
    resetMap(database);
    finished(database.saveMapDocument(benchDocument()));
    const QString mapId = QStringLiteral("bench-map");
    double typedSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        MapDocument loaded;
        const double typed = secondsOf([&] { loaded = finished(database.loadMapDocument(mapId)); });
        MapDocument bareLoaded;
        bareSeconds += secondsOf([&] { bareLoaded = bareLoad(*bare, mapId); });
        // A load that comes back short would look fast, so both node counts are checked and a
        // mismatch marks the run as failed.
        if (loaded.nodes.size() != kRows || bareLoaded.nodes.size() != kRows) state.SkipWithError("nodes missing");
        // Keeps the compiler from dropping a load whose result is not used any further.
        benchmark::DoNotOptimize(loaded);
        benchmark::DoNotOptimize(bareLoaded);
        typedSeconds += typed;
        state.SetIterationTime(typed);
    }
    reportAgainstBare(state, typedSeconds, bareSeconds);
}

// The editor's load: the nodes a page at a time, the event loop turning between pages.
// longest_stall_ms is the longest the event loop went without a turn meanwhile (the goal: under
// 50 ms); the bare loop reads the same rows in one go.
void BM_LoadMapInPages(benchmark::State& state) {
    const int nodes = int(state.range(0));
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    const std::unique_ptr<SqliteConnection> bare = openBareConnection(file);
    // The benchmarks share one file and one map id, so what the previous one or the previous node
    // count left behind is removed first.
    resetMap(database);
    MapDocument document = benchTreeMap(QStringLiteral("bench-map"), nodes);
    // Positions are set as in benchDocument, but tags and boundaries are left out, so these times
    // do not compare directly with BM_LoadMapDocument.
    for (qsizetype i = 0; i < document.nodes.size(); ++i) {
        document.nodes[i].positionX = double(i) * 1.5;
        document.nodes[i].positionY = double(i) * -0.5;
    }
    finished(database.saveMapDocument(document));
    const QString mapId = QStringLiteral("bench-map");
    double typedSeconds = 0;
    double bareSeconds = 0;
    double longestStall = 0;
    for (auto _ : state) {
        MapDocument loaded;
        // Created just before the load and read right after it, so the bare loop further down,
        // which blocks the thread, does not count as a stall.
        EventLoopStall stall;
        // The paged load lets the event loop turn between pages, so it needs runTask; finished
        // would throw because the task suspends.
        const double typed = secondsOf([&] { loaded = test::runTask(database.loadMapDocument(mapId, true)); });
        // Keeps the worst stall over all iterations, not a mean, so one long block is enough to
        // show in the counter.
        longestStall = std::max(longestStall, stall.longestSeconds());
        MapDocument bareLoaded;
        bareSeconds += secondsOf([&] { bareLoaded = bareLoad(*bare, mapId); });
        if (loaded.nodes.size() != nodes || bareLoaded.nodes.size() != nodes) state.SkipWithError("nodes missing");
        benchmark::DoNotOptimize(loaded);
        benchmark::DoNotOptimize(bareLoaded);
        typedSeconds += typed;
        state.SetIterationTime(typed);
    }
    // Passes the real node count, as the default of kRows would give a wrong item rate for the
    // 100,000-node run.
    reportAgainstBare(state, typedSeconds, bareSeconds, nodes);
    state.counters["load_ms"] = typedSeconds / static_cast<double>(state.iterations()) * 1e3;
    state.counters["longest_stall_ms"] = longestStall * 1e3;
}

// The bare round trip of the subtree's node rows: each read whole by id and deleted, then all
// put back with every value read, in one transaction each way.
void bareDeleteAndRestore(SqliteConnection& connection, const std::vector<std::string>& ids) {
    sqlite3* db = connection.handle();
    // SELECT * and an INSERT without column names both follow the table's own column order. Value
    // i of a row can therefore go back as parameter i + 1, and the placeholder count comes from
    // the statement, not from a list kept here.
    Statement read(db, "SELECT * FROM nodes WHERE id = ?");
    Statement remove(db, "DELETE FROM nodes WHERE id = ?");
    const int columns = sqlite3_column_count(read.handle());
    std::string placeholders = "?";
    for (int i = 1; i < columns; ++i) placeholders += ", ?";
    Statement insert(db, "INSERT INTO nodes VALUES (" + placeholders + ")");
    std::vector<std::vector<sqlite3_value*>> rows;
    rows.reserve(ids.size());
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const std::string& id : ids) {
        read.text(1, id);
        if (!read.row()) throw std::runtime_error("node missing");
        std::vector<sqlite3_value*>& values = rows.emplace_back();
        // A column value is valid only until the statement moves on, so each is duplicated. The
        // copies belong to this function and have to be released with sqlite3_value_free.
        for (int column = 0; column < columns; ++column)
            values.push_back(sqlite3_value_dup(sqlite3_column_value(read.handle(), column)));
        // Runs the statement to its end so that row() resets it; the next id could not be bound
        // otherwise.
        while (read.row()) {
        }
        remove.text(1, id).run();
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const std::vector<sqlite3_value*>& values : rows) {
        for (int column = 0; column < columns; ++column)
            check(sqlite3_bind_value(insert.handle(), column + 1, values[column]), SQLITE_OK);
        insert.run();
        // Binding has copied the value and the insert has run, so each duplicate can be released
        // here, exactly once.
        for (sqlite3_value* value : values) sqlite3_value_free(value);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// Node 1 and nodes 2 .. 2000 below it (four children each) form the subtree; the rest hang on the root.
void BM_DeleteAndRestoreSubtree(benchmark::State& state) {
    BenchFile& file = benchFile();
    MapDatabase& database = *file.database;
    const std::unique_ptr<SqliteConnection> bare = openBareConnection(file);
    resetMap(database);
    MapDocument document = benchDocument();
    // The loop starts at 1, so node 0 stays the root. Within the subtree, (i - 2) / 4 + 1 gives
    // nodes 2 to 5 the parent 1, node 6 the parent 2 and node 2000 the parent 500. Node 1 and
    // everything above 2000 get parent 0.
    for (int i = 1; i < document.nodes.size(); ++i)
        document.nodes[i].parentId = bench::benchNodeId(i == 1 || i > kSubtreeNodes ? 0 : (i - 2) / 4 + 1);
    finished(database.saveMapDocument(document));
    std::vector<std::string> subtree;
    // The ids are built ahead of the loop in UTF-8, so the bare side is not charged for converting
    // them.
    for (int i = 1; i <= kSubtreeNodes; ++i) subtree.push_back(bench::benchNodeIdUtf8(i));
    double typedSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        // Delete and restore are timed as one round trip. Restoring also puts the rows back for
        // the bare run and for the next iteration, so no reset is needed in the loop.
        const double typed = secondsOf([&] {
            const DeletedSubtreeSnapshot snapshot =
                finished(database.deleteSubtree(bench::benchNodeId(1), /*withDescendants=*/true));
            if (snapshot.nodes.size() != kSubtreeNodes) state.SkipWithError("wrong subtree size");
            finished(database.restoreDeletedSubtree(snapshot));
        });
        bareSeconds += secondsOf([&] { bareDeleteAndRestore(*bare, subtree); });
        typedSeconds += typed;
        state.SetIterationTime(typed);
    }
    reportAgainstBare(state, typedSeconds, bareSeconds);
    // Has to come after reportAgainstBare, which sets the item count from its default of kRows;
    // this call replaces it with the nodes really deleted and restored.
    state.SetItemsProcessed(state.iterations() * kSubtreeNodes);
}

// With manual time, the three-second minimum counts the typed seconds handed to SetIterationTime.
// The bare loops and resets come on top, so a run takes noticeably longer than that on the clock.
BENCHMARK(BM_SaveMapDocument)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_LoadMapDocument)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_LoadMapInPages)
    ->ArgName("nodes")
    ->Arg(kRows)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseManualTime();
BENCHMARK(BM_DeleteAndRestoreSubtree)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();

}  // namespace
}  // namespace tarnwell
