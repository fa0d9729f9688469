// Opening a stored map in the editor's page as the program does it, on a 1920 x 1080 window: the
// page reads the map through its scope, lays a large sheet out ahead on a worker, builds its canvas
// with the overlays and paints it. first_frame_ms runs from the page's construction to the canvas's
// first painted frame; longest_stall_ms is the longest the event loop went without a turn from then
// until a second after that frame (the steps queued behind the frame count too); the goal is under
// 200 ms for 100,000 nodes. load_ms is the bare load of the same rows in the same run, and ratio the
// first frame over it. Arguments: the node count, the shape and whether the nodes are stored with
// their places, as for bench_open_map.

#include "app/core/channel.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_canvas_view.h"
#include "app/editor/map_editor_screen.h"
#include "app/storage/master_key.h"
#include "bench/bench_ids.h"
#include "bench/editor/sheet_builders.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "bridge/channel_names.h"
#include "bridge/channel_registry.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

const QString kMapId = QStringLiteral("bench-map");

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

template <class T>
T awaited(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto run = [](QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error, bool& done) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    }(std::move(task), result, error, done);
    while (!done) QCoreApplication::processEvents();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

void awaited(QCoro::Task<> task) {
    awaited([](QCoro::Task<> task) -> QCoro::Task<bool> {
        co_await std::move(task);
        co_return true;
    }(std::move(task)));
}

// Turns the event loop until `done` holds; false after 60 s.
bool turnUntil(const std::function<bool()>& done) {
    const auto start = Clock::now();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (msSince(start) > 60'000) return false;
    }
    return true;
}

// A data directory whose database holds one map; the scopes made while it lives open it.
struct EditorData {
    QTemporaryDir dir;
    bridge::LocalChannelRegistry registry;

    EditorData(int count, int shape, bool positioned) {
        setChannelRegistry(&registry);
        registry.setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                  [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                      reply(bridge::MethodResult::success(dir.path()));
                                  });
        registry.setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(bridge::MethodResult::success()); });
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(MasterKey::kLength, '\x5a')));
        ProviderScope scope;
        awaited(scope.read(mapDatabaseProvider)->saveMapDocument(bench::storedMap(kMapId, count, shape, positioned)));
    }
};

EditorData& data(int count, int shape, bool positioned) {
    static std::map<std::tuple<int, int, bool>, std::unique_ptr<EditorData>> made;
    auto& slot = made[{count, shape, positioned}];
    if (!slot) slot = std::make_unique<EditorData>(count, shape, positioned);
    setChannelRegistry(&slot->registry);
    return *slot;
}

// Notes the first paint of any canvas.
class CanvasPaintWatch : public QObject {
public:
    CanvasPaintWatch() { qApp->installEventFilter(this); }
    ~CanvasPaintWatch() override { qApp->removeEventFilter(this); }
    bool painted() const { return painted_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && qobject_cast<MapCanvasView*>(watched)) painted_ = true;
        return false;
    }

private:
    bool painted_ = false;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_OpenInEditor(benchmark::State& bench) {
    const int count = int(bench.range(0));
    data(count, int(bench.range(1)), bench.range(2) != 0);
    std::vector<double> firstFrames;
    std::vector<double> stalls;
    std::vector<double> loads;
    for (auto _ : bench) {
        // The database is open before a map is picked in the library.
        auto scope = std::make_unique<ProviderScope>();
        const auto database = scope->read(mapDatabaseProvider);
        awaited(database->runStatement(QStringLiteral("SELECT 1")));

        double firstFrame = 0;
        double stall = 0;
        {
            CanvasPaintWatch watch;
            EventLoopStall loop;
            const auto start = Clock::now();
            auto page = std::make_unique<MapEditorScreen>(*scope, kMapId, QStringLiteral("Bench"));
            page->resize(1920, 1080);
            page->show();
            if (!turnUntil([&] { return watch.painted(); })) bench.SkipWithError("no frame");
            firstFrame = msSince(start);
            const auto painted = Clock::now();
            turnUntil([&] { return msSince(painted) > 1000; });
            stall = 1000 * loop.longestSeconds();
            if (!page->canvasArea() || page->canvasArea()->state()->sheetNodes().size() != count)
                bench.SkipWithError("nodes missing");
            page.reset();
        }
        const auto loadStart = Clock::now();
        const MapDocument loaded = awaited(database->loadMapDocument(kMapId, true));
        loads.push_back(msSince(loadStart));
        if (loaded.nodes.size() != count) bench.SkipWithError("rows missing");
        scope.reset();
        turnUntil([] { return true; });

        firstFrames.push_back(firstFrame);
        stalls.push_back(stall);
        bench.SetIterationTime(firstFrame / 1000);
    }
    bench.counters["first_frame_ms"] = median(firstFrames);
    bench.counters["longest_stall_ms"] = median(stalls);
    bench.counters["load_ms"] = median(loads);
    bench.counters["ratio"] = median(firstFrames) / median(loads);
}

BENCHMARK(BM_OpenInEditor)
    ->ArgNames({"nodes", "shape", "positioned"})
    ->Args({10000, 0, 0})
    ->Args({10000, 0, 1})
    ->Args({100000, 1, 0})
    ->Args({100000, 1, 1})
    ->Args({100000, 2, 0})
    ->Args({100000, 2, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
