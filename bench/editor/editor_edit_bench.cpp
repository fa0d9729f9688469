// Edits of a stored map in the editor's page as the user makes them, on a 1920 x 1080 window: a
// delete of one branch, its undo, and a text edit fresh and after that delete and undo. A root with
// branches of the given size (four children a node), all nodes stored at the places the layout gives
// them, as an import leaves them. Each step runs from the call to the canvas's first paint that
// shows its result (`*_ms`); `*_stall_ms` is the longest the event loop went without a turn from the
// call until a second after that paint. The goals: no stall over 200 ms for the delete and its undo
// at 100,000 nodes and 50 ms at 10,000; a text edit shown within 300 ms at 100,000 and 100 ms at
// 10,000. load_ms is the bare load of the same rows in the same run, the ratios the steps over it.
// Medians over the iterations. Arguments: the node count and the branch size.

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/editor/layout_engine.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_canvas_view.h"
#include "app/editor/map_editor_screen.h"
#include "app/editor/undo_actions.h"
#include "app/editor/undo_history.h"
#include "bench/bench_ids.h"
#include "bench/editor/bare_load.h"
#include "bench/event_loop_tasks.h"
#include "bench/median.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "bridge/channel_registry.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tarnwell {
namespace {

const QString kMapId = QStringLiteral("bench-map");
const QString kRootId = bench::benchNodeId(0);

// The first node of each branch is a child of the root; within a branch each node has four children.
MapDocument branchedMap(int count, int branchSize) {
    MapDocument document;
    document.id = kMapId;
    document.title = QStringLiteral("Bench");
    document.sheets = {MapSheet{QStringLiteral("sheet"), kMapId, QStringLiteral("Bench"), kRootId, 0}};
    const auto node = [&](int index, int parent) {
        MapNode made;
        made.id = bench::benchNodeId(index);
        made.mapId = kMapId;
        made.sheetId = QStringLiteral("sheet");
        if (parent >= 0) made.parentId = bench::benchNodeId(parent);
        made.text = QStringLiteral("Topic %1").arg(index);
        return made;
    };
    document.nodes << node(0, -1);
    for (int first = 1; first < count; first += branchSize)
        for (int i = 0; i < branchSize && first + i < count; ++i)
            document.nodes << node(first + i, i == 0 ? 0 : first + (i - 1) / 4);
    NodeSizeMeasurer measurer;
    return autoPositionMapDocument(document, measurer);
}

struct EditorData {
    QTemporaryDir dir;
    bridge::LocalChannelRegistry registry;

    EditorData(int count, int branchSize) {
        bench::serveDataDirectory(registry, dir.path());
        ProviderScope scope;
        bench::awaited(scope.read(mapDatabaseProvider)->saveMapDocument(branchedMap(count, branchSize)));
    }
};

EditorData& data(int count, int branchSize) {
    static std::map<std::pair<int, int>, std::unique_ptr<EditorData>> made;
    auto& slot = made[{count, branchSize}];
    if (!slot) slot = std::make_unique<EditorData>(count, branchSize);
    setChannelRegistry(&slot->registry);
    return *slot;
}

// Counts the canvas's paints.
class CanvasPaints : public QObject {
public:
    CanvasPaints() { qApp->installEventFilter(this); }
    ~CanvasPaints() override { qApp->removeEventFilter(this); }
    int count() const { return count_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && qobject_cast<MapCanvasView*>(watched)) ++count_;
        return false;
    }

private:
    int count_ = 0;
};

struct StepFigures {
    double shownMs = 0;
    double stallMs = 0;
};

class EditorSession {
public:
    EditorSession(ProviderScope& scope, int count) : scope_(scope) {
        page_ = std::make_unique<MapEditorScreen>(scope, kMapId, QStringLiteral("Bench"));
        page_->resize(1920, 1080);
        page_->show();
        ok_ = bench::turnUntil([&] {
            return page_->canvasArea() && page_->canvasArea()->state()->sheetNodes().size() == count &&
                   paints_.count() > 0;
        });
        if (ok_)
            QObject::connect(&canvas(), &MapCanvasState::changed, &canvas(), [this] { canvasChanged_ = true; });
        settle();
    }
    bool ok() const { return ok_; }
    MapCanvasState& canvas() const { return *page_->canvasArea()->state(); }

    // Runs the step and times it until `done` holds on the canvas and the canvas painted after that.
    StepFigures time(const std::function<void()>& step, const std::function<bool()>& done) {
        StepFigures figures;
        EventLoopStall loop;
        const auto start = bench::Clock::now();
        step();
        // Looked for only when the canvas changed: a look walks every node.
        canvasChanged_ = true;
        if (!bench::turnUntil([&] { return std::exchange(canvasChanged_, false) && done(); })) ok_ = false;
        const int paintsBefore = paints_.count();
        if (!bench::turnUntil([&] { return paints_.count() > paintsBefore; })) ok_ = false;
        figures.shownMs = bench::msSince(start);
        const auto shown = bench::Clock::now();
        bench::turnUntil([&] { return bench::msSince(shown) > 1000; });
        figures.stallMs = 1000 * loop.longestSeconds();
        settle();
        return figures;
    }

    bool holds(const QString& nodeId) const {
        const auto& nodes = canvas().sheetNodes();
        return std::any_of(nodes.cbegin(), nodes.cend(), [&](const MapNode& node) { return node.id == nodeId; });
    }
    bool hasText(const QString& nodeId, const QString& text) const {
        const auto& nodes = canvas().sheetNodes();
        return std::any_of(nodes.cbegin(), nodes.cend(),
                           [&](const MapNode& node) { return node.id == nodeId && node.text == text; });
    }
    void settle() {
        const auto history = scope_.read(undoHistoryFor(kMapId));
        bench::turnUntil([&] { return !history->turnsWaiting() && history->dbWorkQueue()->isIdle(); });
        bench::turnUntil([start = bench::Clock::now()] { return bench::msSince(start) > 200; });
    }

private:
    ProviderScope& scope_;
    CanvasPaints paints_;
    std::unique_ptr<MapEditorScreen> page_;
    bool ok_ = false;
    bool canvasChanged_ = false;
};

void BM_EditInEditor(benchmark::State& state) {
    const int count = int(state.range(0));
    const int branchSize = int(state.range(1));
    data(count, branchSize);
    // The second branch's first node: a child of the root.
    const QString branchId = bench::benchNodeId(1 + branchSize);
    const QString editedId = bench::benchNodeId(count / 2);
    std::map<std::string, std::vector<double>> figures;
    std::vector<double> loads;
    for (auto _ : state) {
        auto scope = std::make_unique<ProviderScope>();
        const auto database = scope->read(mapDatabaseProvider);
        bench::awaited(database->runStatement(QStringLiteral("SELECT 1")));
        {
            EditorSession session(*scope, count);
            if (!session.ok()) state.SkipWithError("the map did not show");
            const auto note = [&](const std::string& name, StepFigures step) {
                figures[name + "_ms"].push_back(step.shownMs);
                figures[name + "_stall_ms"].push_back(step.stallMs);
            };
            const auto undo = [&] { detach(undoLastCommand(*scope, kMapId)); };
            const auto rename = [&](const QString& text) {
                return [&, text] { session.canvas().renameNode(editedId, text); };
            };
            note("edit", session.time(rename(QStringLiteral("Edited fresh")),
                                      [&] { return session.hasText(editedId, QStringLiteral("Edited fresh")); }));
            note("delete", session.time([&] { session.canvas().deleteBranch(branchId); },
                                        [&] { return !session.holds(branchId); }));
            note("undo_delete", session.time(undo, [&] { return session.holds(branchId); }));
            note("edit_after", session.time(rename(QStringLiteral("Edited after")), [&] {
                return session.hasText(editedId, QStringLiteral("Edited after"));
            }));
            // Back to the stored text, untimed.
            session.time(undo, [&] { return session.hasText(editedId, QStringLiteral("Edited fresh")); });
            session.time(undo, [&] { return session.hasText(editedId, QStringLiteral("Topic %1").arg(count / 2)); });
            if (!session.ok()) state.SkipWithError("a step did not show");
        }
        loads.push_back(bench::bareLoadMs(state, *database, kMapId, count));
        scope.reset();
        QCoreApplication::processEvents();
        state.SetIterationTime(figures["delete_ms"].back() / 1000);
    }
    const double load = bench::median(loads);
    state.counters["load_ms"] = load;
    for (const auto& [name, values] : figures) state.counters[name] = bench::median(values);
    state.counters["delete_ratio"] = bench::median(figures["delete_ms"]) / load;
    state.counters["edit_after_ratio"] = bench::median(figures["edit_after_ms"]) / load;
}

BENCHMARK(BM_EditInEditor)
    ->ArgNames({"nodes", "branch"})
    ->Args({10000, 100})
    ->Args({100000, 1000})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
