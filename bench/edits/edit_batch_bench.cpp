// A 500-edit model reply applied to a stored 10,000-node map: reading the reply (parse), compiling
// it into commands with the batch's layout plan (compile), running the one undo entry with its
// writes and contribution rows (apply), and the editor's layout of the changed sheet after reloading
// it, measured as the canvas that showed the map before measures it (layout). Each step's mean is a
// counter (parse_ms, compile_ms, apply_ms, layout_ms); the benchmark's own time is their sum. Arg 0
// uses a map without stored positions, arg 1 one stored with the positions the layout gave it. The
// whole sheet is re-flowed, as a batch applied from chat is; the ...ToBranches variant realigns only
// the branches the reply touches, as the extend dialog does.
// Then the undo and redo of an applied 325-edit reply's entry (undo_ms, redo_ms; time is their sum).
// Both measure the bare work too: the rows the batch left changed (nodes, relations, contribution
// rows and tombstones of the map: inserted whole, updated in the changed columns, deleted by id)
// written on a second connection to the encrypted file in one transaction, one prepared statement
// per kind (bare_ms, rows); batch_to_bare (compile, apply and layout), undo_to_bare and
// redo_to_bare are the ratios.

#include "app/db/statement_group.h"
#include "app/editor/layout_engine.h"
#include "app/edits/edit_batch.h"
#include "app/edits/map_edit_reading.h"
#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"
#include "tests/support/run_task.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

const QString kMapId = QStringLiteral("bench-map");
const QString kSheetId = QStringLiteral("sheet");

MapDocument storedMap(bool positioned) {
    MapDocument document;
    document.id = kMapId;
    document.title = QStringLiteral("Bench");
    document.sheets = {MapSheet{kSheetId, kMapId, QStringLiteral("Bench"), bench::benchNodeId(0), 0}};
    document.nodes = bench::balancedSheet(kRows);
    for (MapNode& node : document.nodes) node.mapId = kMapId;
    if (!positioned) return document;
    NodeSizeMeasurer measurer;
    return autoPositionMapDocument(document, measurer);
}

// `added` new nodes with a detail each, then `changed` renames, tag lists and deletes of leaves each,
// in a fenced block with prose around it, as models write it.
QString modelReply(int added, int changed) {
    OrderedJson edits = OrderedJson::array();
    for (int i = 0; i < added; ++i) {
        const std::string temp = "t" + std::to_string(i);
        edits.push_back({{"action", "addChild"}, {"parentId", bench::benchNodeIdUtf8(i * 37 % 2000)},
                         {"text", "New idea " + std::to_string(i)}, {"tempId", temp}});
        edits.push_back({{"action", "appendDetail"}, {"nodeId", temp}, {"text", "Why it matters, part " + std::to_string(i)}});
    }
    for (int i = 0; i < changed; ++i) {
        edits.push_back({{"action", "renameNode"}, {"nodeId", "[" + bench::benchNodeIdUtf8(10 + i * 41) + "]"},
                         {"text", "Renamed topic " + std::to_string(i)}});
        edits.push_back({{"action", "setTags"}, {"nodeId", bench::benchNodeIdUtf8(20 + i * 43)}, {"tags", "ai, review"}});
        edits.push_back({{"action", "deleteNode"}, {"nodeId", bench::benchNodeIdUtf8(9000 + i * 19)}});
    }
    const OrderedJson reply{{"mapEdits", edits}};
    return QStringLiteral("Here are the changes:\n```json\n") + fromUtf8(indentedJson(reply)) +
           QStringLiteral("\n```\nTell me if you want more.");
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

constexpr const char* kWrittenTables[] = {"nodes", "edges", "ai_contributions", "deletions"};

// The map's rows of the tables a batch writes, by table and id.
using MapRows = std::vector<QHash<QString, SqlRow>>;

MapRows mapRows(MapDatabase& database) {
    MapRows tables;
    for (const char* table : kWrittenTables) {
        const QList<SqlRow> rows = finished(database.selectRows(
            QStringLiteral("SELECT * FROM ") + QLatin1String(table) + QStringLiteral(" WHERE map_id = ?"), {kMapId}));
        QHash<QString, SqlRow>& byId = tables.emplace_back();
        for (const SqlRow& row : rows) byId.insert(std::get<QString>(row.value(QStringLiteral("id"))), row);
    }
    return tables;
}

// What turns `before` into `after`, per table: the rows to insert whole, the changed columns of
// the rows to update, and the ids to delete.
struct TableChanges {
    QList<SqlRow> inserted;
    QList<SqlRow> updated;
    QStringList deleted;
};
using RowChanges = std::vector<TableChanges>;

RowChanges rowChanges(const MapRows& before, const MapRows& after) {
    RowChanges changes;
    for (size_t table = 0; table < before.size(); ++table) {
        TableChanges& changed = changes.emplace_back();
        for (auto it = after[table].cbegin(); it != after[table].cend(); ++it) {
            const auto old = before[table].constFind(it.key());
            if (old == before[table].cend()) {
                changed.inserted << it.value();
                continue;
            }
            SqlRow columns;
            for (auto column = it.value().cbegin(); column != it.value().cend(); ++column)
                if (old->value(column.key()) != column.value()) columns.insert(column.key(), column.value());
            if (columns.isEmpty()) continue;
            columns.insert(QStringLiteral("id"), it.key());
            changed.updated << columns;
        }
        for (auto it = before[table].cbegin(); it != before[table].cend(); ++it)
            if (!after[table].contains(it.key())) changed.deleted << it.key();
    }
    return changes;
}

qsizetype rowCount(const RowChanges& changes) {
    qsizetype rows = 0;
    for (const TableChanges& table : changes)
        rows += table.inserted.size() + table.updated.size() + table.deleted.size();
    return rows;
}

void bindValue(sqlite3_stmt* statement, int index, const SqlValue& value, std::vector<std::string>& texts) {
    if (const auto* integer = std::get_if<qint64>(&value)) {
        sqlite3_bind_int64(statement, index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
        sqlite3_bind_double(statement, index, *real);
    } else if (const auto* text = std::get_if<QString>(&value)) {
        sqlite3_bind_text(statement, index, texts.emplace_back(text->toStdString()).c_str(), -1, SQLITE_TRANSIENT);
    } else if (const auto* bytes = std::get_if<QByteArray>(&value)) {
        sqlite3_bind_blob(statement, index, bytes->constData(), int(bytes->size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(statement, index);
    }
}

// One prepared statement per distinct SQL text, finalized at the end.
class Statements {
public:
    explicit Statements(sqlite3* db) : db_(db) {}
    ~Statements() {
        for (auto& [sql, statement] : prepared_) sqlite3_finalize(statement);
    }
    sqlite3_stmt* operator()(const std::string& sql) {
        sqlite3_stmt*& statement = prepared_[sql];
        if (!statement) check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        return statement;
    }

private:
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> prepared_;
};

void runBound(sqlite3_stmt* statement, const SqlArguments& values, std::vector<std::string>& texts) {
    int index = 0;
    for (const SqlValue& value : values) bindValue(statement, ++index, value, texts);
    check(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_reset(statement);
}

// The changes written on a bare connection in one transaction; returns the milliseconds taken.
double bareWriteMs(const RowChanges& changes) {
    const std::unique_ptr<SqliteConnection> connection = openBareConnection(benchFile());
    sqlite3* db = connection->handle();
    check(sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr), SQLITE_OK);
    Statements statements(db);
    std::vector<std::string> texts;
    const auto start = std::chrono::steady_clock::now();
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (size_t table = 0; table < changes.size(); ++table) {
        const std::string name = kWrittenTables[table];
        for (const QString& id : changes[table].deleted)
            runBound(statements("DELETE FROM " + name + " WHERE id = ?"), {id}, texts);
        for (const SqlRow& row : changes[table].updated) {
            QStringList assignments;
            SqlArguments values;
            for (auto column = row.cbegin(); column != row.cend(); ++column) {
                if (column.key() == QLatin1String("id")) continue;
                assignments << column.key() + QStringLiteral(" = ?");
                values << column.value();
            }
            values << row.value(QStringLiteral("id"));
            runBound(statements("UPDATE " + name + " SET " + assignments.join(QStringLiteral(", ")).toStdString() +
                                " WHERE id = ?"),
                     values, texts);
        }
        for (const SqlRow& row : changes[table].inserted)
            runBound(statements("INSERT INTO " + name + " (" + row.keys().join(QStringLiteral(", ")).toStdString() +
                                ") VALUES (" + placeholderList(row.size()).toStdString() + ")"),
                     row.values(), texts);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    return msSince(start);
}

// The batch's rows as a bare write: the map stored again, then written over with what the batch left.
struct BareWrite {
    double ms = 0;
    qsizetype rows = 0;
};

BareWrite bareWriteOfBatch(MapDatabase& database, const MapDocument& stored, const MapRows& before) {
    const RowChanges changes = rowChanges(before, mapRows(database));
    test::runTask(database.deleteMapAndRows(kMapId));
    finished(database.saveMapDocument(stored));
    return {bareWriteMs(changes), rowCount(changes)};
}

void applyModelReply(benchmark::State& bench, AiReflow scope) {
    const std::shared_ptr<MapDatabase> database = benchFile().database;
    const MapDocument stored = storedMap(bench.range(0) != 0);
    const QString reply = modelReply(175, 50);
    double parseMs = 0;
    double compileMs = 0;
    double applyMs = 0;
    double layoutMs = 0;
    double bareMs = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        test::runTask(database->deleteMapAndRows(kMapId));
        finished(database->saveMapDocument(stored));
        const MapDocument document = finished(database->loadMapDocument(kMapId));
        const MapRows before = mapRows(*database);
        auto history = std::make_shared<UndoHistory>(UndoHistory::Callback(), database);
        // The canvas showing the map laid it out before the reply came, and keeps its measurer.
        NodeSizeMeasurer canvas;
        computeSheetLayout(nodesOfSheet(document, kSheetId), bench::benchNodeId(0), &canvas);
        bench.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        const auto edits = parseMapEdits(MapEditReading::standard, reply);
        const double parse = msSince(start);
        if (!edits || edits->size() != 500) {
            bench.SkipWithError("the reply did not read");
            break;
        }

        start = std::chrono::steady_clock::now();
        CompiledEditBatch batch = compileMapEdits(database, *history, *edits, std::nullopt, document, nullptr,
                                                  QStringLiteral("bench"), kSheetId, {.layoutScope = scope});
        const double compile = msSince(start);
        if (batch.appliedCount != 500) {
            bench.SkipWithError("edits were skipped");
            break;
        }

        start = std::chrono::steady_clock::now();
        const EditBatchResult result = finished(applyCompiledBatch(
            database, history, std::move(batch), [](int) { return QStringLiteral("AI changes"); }, true));
        const double apply = msSince(start);
        if (result.contributionRowIds.size() != 350) {
            bench.SkipWithError("rows missing");
            break;
        }

        start = std::chrono::steady_clock::now();
        const MapDocument changed = finished(database->loadMapDocument(kMapId));
        // As the canvas takes the new AI badges: its measurer with the new ids, sharing its sizes.
        const std::shared_ptr<NodeSizeMeasurer> measurer =
            canvas.withInputs(QSet<QString>(result.contentNodeIds.cbegin(), result.contentNodeIds.cend()), {});
        const LayoutResult layout =
            computeSheetLayout(nodesOfSheet(changed, kSheetId), bench::benchNodeId(0), measurer.get());
        const double relayout = msSince(start);
        benchmark::DoNotOptimize(layout.positions.size());

        parseMs += parse;
        compileMs += compile;
        applyMs += apply;
        layoutMs += relayout;
        bench.SetIterationTime((parse + compile + apply + relayout) / 1000);
        bench.PauseTiming();
        const BareWrite bare = bareWriteOfBatch(*database, stored, before);
        bareMs += bare.ms;
        bench.counters["rows"] = double(bare.rows);
        bench.ResumeTiming();
    }
    const double iterations = static_cast<double>(bench.iterations());
    bench.counters["parse_ms"] = parseMs / iterations;
    bench.counters["compile_ms"] = compileMs / iterations;
    bench.counters["apply_ms"] = applyMs / iterations;
    bench.counters["layout_ms"] = layoutMs / iterations;
    bench.counters["bare_ms"] = bareMs / iterations;
    bench.counters["batch_to_bare"] = (compileMs + applyMs + layoutMs) / bareMs;
}

void BM_ApplyModelReply(benchmark::State& bench) { applyModelReply(bench, AiReflow::sheet); }
BENCHMARK(BM_ApplyModelReply)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// As the extend dialog applies a reply: only the branches that gain or lose children are realigned.
void BM_ApplyModelReplyToBranches(benchmark::State& bench) { applyModelReply(bench, AiReflow::subtree); }
BENCHMARK(BM_ApplyModelReplyToBranches)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UndoRedoModelReply(benchmark::State& bench) {
    const std::shared_ptr<MapDatabase> database = benchFile().database;
    const MapDocument stored = storedMap(true);
    const std::optional<QList<MapEdit>> edits = parseMapEdits(MapEditReading::standard, modelReply(125, 25));
    if (!edits || edits->size() != 325) {
        bench.SkipWithError("the reply did not read");
        return;
    }
    double undoMs = 0;
    double redoMs = 0;
    double bareMs = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        test::runTask(database->deleteMapAndRows(kMapId));
        finished(database->saveMapDocument(stored));
        const MapDocument document = finished(database->loadMapDocument(kMapId));
        const MapRows before = mapRows(*database);
        auto history = std::make_shared<UndoHistory>(UndoHistory::Callback(), database);
        CompiledEditBatch batch = compileMapEdits(database, *history, *edits, std::nullopt, document, nullptr,
                                                  QStringLiteral("bench"), kSheetId, {.layoutScope = AiReflow::sheet});
        if (batch.appliedCount != 325) {
            bench.SkipWithError("edits were skipped");
            break;
        }
        finished(applyCompiledBatch(database, history, std::move(batch), [](int) { return QStringLiteral("AI"); }, true));
        bench.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        history->undo();
        const double undo = msSince(start);
        if (!history->canRedo() || !history->dbWorkQueue()->isIdle()) {
            bench.SkipWithError("the undo did not run through");
            break;
        }

        start = std::chrono::steady_clock::now();
        history->redo();
        const double redo = msSince(start);
        if (!history->canUndo() || !history->dbWorkQueue()->isIdle()) {
            bench.SkipWithError("the redo did not run through");
            break;
        }

        undoMs += undo;
        redoMs += redo;
        bench.SetIterationTime((undo + redo) / 1000);
        bench.PauseTiming();
        const BareWrite bare = bareWriteOfBatch(*database, stored, before);
        bareMs += bare.ms;
        bench.counters["rows"] = double(bare.rows);
        bench.ResumeTiming();
    }
    const double iterations = static_cast<double>(bench.iterations());
    bench.counters["undo_ms"] = undoMs / iterations;
    bench.counters["redo_ms"] = redoMs / iterations;
    bench.counters["bare_ms"] = bareMs / iterations;
    bench.counters["undo_to_bare"] = undoMs / bareMs;
    bench.counters["redo_to_bare"] = redoMs / bareMs;
}

BENCHMARK(BM_UndoRedoModelReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
