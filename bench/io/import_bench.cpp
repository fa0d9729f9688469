// The whole import of a Freeplane map into an encrypted database (read, bake, lay out, write in
// one transaction), as the import flow does it. The map is the largest real one among the test
// fixtures, also grown to about 1,400 and 29,000 nodes by repeating its branches under its root.
// Counters: import_ms (the whole import), read_ms (the reader alone), parse_ms (pugixml's bare
// parse of the same bytes) and read_to_parse.

#include "app/core/clock.h"
#include "app/db/map_database.h"
#include "app/io/freeplane_importer.h"
#include "app/io/freeplane_reader.h"
#include "app/io/freeplane_writer.h"
#include "app/io/import_flow.h"
#include "app/storage/master_key.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "tests/io/test_zip.h"
#include "tests/support/run_task.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

namespace tarnwell {
namespace {

QByteArray fixtureMap() {
    QFile file(QStringLiteral(TW_MINDMAP_FIXTURES "/central_idea_palette.mm"));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the fixture map is missing");
    return file.readAll();
}

// The fixture with its root's branches `copies` times over, every copy's IDs made its own.
QByteArray grownMap(int copies) {
    const QByteArray bytes = fixtureMap();
    if (copies == 1) return bytes;
    pugi::xml_document document;
    document.load_buffer(bytes.constData(), size_t(bytes.size()));
    pugi::xml_node root = document.document_element().child("node");
    std::vector<pugi::xml_node> branches;
    for (pugi::xml_node child : root.children("node")) branches.push_back(child);
    for (int copy = 1; copy < copies; ++copy) {
        for (pugi::xml_node branch : branches) {
            pugi::xml_node added = root.append_copy(branch);
            const std::string suffix = "_c" + std::to_string(copy);
            for (const pugi::xpath_node& found : added.select_nodes("descendant-or-self::node")) {
                pugi::xml_attribute id = found.node().attribute("ID");
                if (id) id.set_value((std::string(id.value()) + suffix).c_str());
            }
        }
    }
    std::ostringstream out;
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return QByteArray::fromStdString(out.str());
}

QCoro::Task<QString> directoryTask(QString directory) { co_return directory; }

// A fresh encrypted database, opened before the import so that its creation is not counted.
struct ImportTarget {
    QTemporaryDir dir;
    std::shared_ptr<MasterKey> key = std::make_shared<MasterKey>(QByteArray(MasterKey::kLength, '\x5a'));
    std::shared_ptr<MapDatabase> database =
        MapDatabase::create({[path = dir.path()] { return directoryTask(path); }, [key = key] { return key; }});

    ImportTarget() { test::runTask(database->runStatement(QStringLiteral("SELECT 1"))); }
};

// The import into the target, keeping every map here and telling nobody.
ImportFlowContext importContext(const ImportTarget& target, const ImporterRegistry& registry) {
    ImportFlowContext context;
    context.database = target.database;
    context.importerFor = [&registry](const QString& name) { return registry.importerFor(name); };
    context.chooseMaps = [](QList<ImportArrival>) -> QCoro::Task<std::optional<QSet<QString>>> {
        co_return QSet<QString>{};
    };
    context.showNotice = [](const QString&, NoticeStay) {};
    context.refreshMapList = [] {};
    return context;
}

qint64 rowCount(const ImportTarget& target, const char* table) {
    const QList<SqlRow> rows = test::runTask(
        target.database->selectRows(QStringLiteral("SELECT count(*) AS n FROM ") + QLatin1String(table)));
    return std::get<qint64>(rows.first().value(QStringLiteral("n")));
}

using Clock = std::chrono::steady_clock;
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void FreeplaneImport(benchmark::State& state) {
    const QByteArray bytes = grownMap(int(state.range(0)));
    const ImporterRegistry registry = defaultImporterRegistry();
    const SystemClock clock;
    const qsizetype nodeCount = readFreeplaneMap(bytes, QStringLiteral("map.mm"), clock).nodes.size();
    double importMs = 0;
    double readMs = 0;
    double parseMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ImportTarget target;
        ImportFlowContext context = importContext(target, registry);
        state.ResumeTiming();

        auto start = Clock::now();
        test::runTask(importMapFiles(context, {ChosenFile{QStringLiteral("map.mm"), bytes, {}}}));
        importMs += millisecondsSince(start);

        state.PauseTiming();
        start = Clock::now();
        benchmark::DoNotOptimize(readFreeplaneMap(bytes, QStringLiteral("map.mm"), clock));
        readMs += millisecondsSince(start);
        start = Clock::now();
        pugi::xml_document parsed;
        benchmark::DoNotOptimize(parsed.load_buffer(bytes.constData(), size_t(bytes.size())));
        parseMs += millisecondsSince(start);
        if (rowCount(target, "nodes") != nodeCount) {
            state.SkipWithError("the import wrote a wrong node count");
            return;
        }
        state.ResumeTiming();
    }
    const double runs = double(state.iterations());
    state.counters["nodes"] = double(nodeCount);
    state.counters["import_ms"] = importMs / runs;
    state.counters["read_ms"] = readMs / runs;
    state.counters["parse_ms"] = parseMs / runs;
    state.counters["read_to_parse"] = readMs / parseMs;
}
BENCHMARK(FreeplaneImport)->Arg(1)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(FreeplaneImport)->Arg(210)->Iterations(1)->Unit(benchmark::kMillisecond);

// A Freeplane file of one map of 100,000 nodes: every node a child of the root (shape 1), or a
// realistic tree of 2 to 8 children a node (shape 2), added (replace 0) or replacing an older copy
// of itself, whose rows are deleted first (replace 1). The loop's longest wait is measured as for
// the many sheets below. Counters: nodes, import_ms and longest_stall_ms (the goal: under 200 ms).
QByteArray largeFreeplaneMap(int count, int shape) {
    MapDocument document;
    document.id = QStringLiteral("large-map");
    document.title = QStringLiteral("Large");
    document.sheets = {MapSheet{QStringLiteral("sheet"), document.id, QStringLiteral("Large"), bench::benchNodeId(0), 0}};
    document.nodes = shape == 1 ? bench::wideSheet(count) : bench::realisticSheet(count);
    for (MapNode& node : document.nodes) node.mapId = document.id;
    return writeFreeplaneSheet(document, QStringLiteral("sheet"));
}

void FreeplaneLargeMapImport(benchmark::State& state) {
    const int count = 100000;
    const QByteArray bytes = largeFreeplaneMap(count, int(state.range(0)));
    const bool replace = state.range(1) != 0;
    const ImporterRegistry registry = defaultImporterRegistry();
    double importMs = 0;
    double longestStallMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ImportTarget target;
        ImportFlowContext context = importContext(target, registry);
        if (replace) {
            test::runTask(importMapFiles(context, {ChosenFile{QStringLiteral("large.mm"), bytes, {}}}));
            // Newer here and marked, so that the file's copy must be chosen to replace it.
            test::runTask(target.database->runStatement(QStringLiteral("UPDATE maps SET modified_at = modified_at + 1")));
            test::runTask(target.database->runStatement(QStringLiteral("UPDATE nodes SET node_text = 'older copy'")));
            context.chooseMaps = [](QList<ImportArrival> arrivals) -> QCoro::Task<std::optional<QSet<QString>>> {
                QSet<QString> ids;
                for (const ImportArrival& arrival : arrivals) ids.insert(arrival.candidate.map.id);
                co_return ids;
            };
        }
        state.ResumeTiming();

        const auto start = Clock::now();
        {
            EventLoopStall stall;
            test::runTask(importMapFiles(context, {ChosenFile{QStringLiteral("large.mm"), bytes, {}}}));
            longestStallMs = std::max(longestStallMs, 1000 * stall.longestSeconds());
        }
        importMs += millisecondsSince(start);

        state.PauseTiming();
        if (rowCount(target, "nodes") != count) {
            state.SkipWithError("the import wrote a wrong node count");
            return;
        }
        const QList<SqlRow> kept = test::runTask(
            target.database->selectRows(QStringLiteral("SELECT count(*) AS n FROM nodes WHERE node_text = 'older copy'")));
        if (std::get<qint64>(kept.first().value(QStringLiteral("n"))) != 0) {
            state.SkipWithError("the older copy was kept");
            return;
        }
        state.ResumeTiming();
    }
    state.counters["nodes"] = count;
    state.counters["import_ms"] = importMs / double(state.iterations());
    state.counters["longest_stall_ms"] = longestStallMs;
}
BENCHMARK(FreeplaneLargeMapImport)
    ->ArgNames({"shape", "replace"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// An XMind file of 5,000 small sheets, each a map of its own, imported with the answer to add them
// all. A timer on the event loop that wants to run every millisecond measures the longest time the
// loop went without a turn while the import ran. Counters: maps, import_ms and longest_stall_ms.
QByteArray manySheetsXmind(int sheets) {
    nlohmann::json content = nlohmann::json::array();
    for (int i = 0; i < sheets; ++i) {
        nlohmann::json child{{"id", "c" + std::to_string(i)}, {"title", "Child " + std::to_string(i)}};
        nlohmann::json root{{"id", "r" + std::to_string(i)}, {"title", "Sheet " + std::to_string(i)}};
        root["children"]["attached"] = nlohmann::json::array({child});
        content.push_back({{"id", "s" + std::to_string(i)}, {"rootTopic", root}});
    }
    return test::buildZip({test::TestZipEntry{"content.json", QByteArray::fromStdString(content.dump())}});
}

void XmindManySheetsImport(benchmark::State& state) {
    const int sheets = int(state.range(0));
    const QByteArray bytes = manySheetsXmind(sheets);
    const ImporterRegistry registry = defaultImporterRegistry();
    double importMs = 0;
    double longestStallMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ImportTarget target;
        ImportFlowContext context = importContext(target, registry);
        context.askManyMaps = [](QString, qsizetype) -> QCoro::Task<bool> { co_return true; };
        state.ResumeTiming();

        const auto start = Clock::now();
        {
            EventLoopStall stall;
            test::runTask(importMapFiles(context, {ChosenFile{QStringLiteral("many.xmind"), bytes, {}}}));
            longestStallMs = std::max(longestStallMs, 1000 * stall.longestSeconds());
        }
        importMs += millisecondsSince(start);

        state.PauseTiming();
        if (rowCount(target, "maps") != sheets) {
            state.SkipWithError("the import wrote a wrong map count");
            return;
        }
        state.ResumeTiming();
    }
    state.counters["maps"] = sheets;
    state.counters["import_ms"] = importMs / double(state.iterations());
    state.counters["longest_stall_ms"] = longestStallMs;
}
BENCHMARK(XmindManySheetsImport)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
