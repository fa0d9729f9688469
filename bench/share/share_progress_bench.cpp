// "Share (encrypted)" of a 50,000-node map: how long the event loop is held before the dialog can
// show "Preparing…" ("first_progress_ms"), and before the pressed main button's progress row can
// paint ("seal_progress_ms"), and the longest the event loop went without a turn until the file
// reached the save prompt ("stall_ms"), beside one plain read of the map's node rows ("bare_read_ms").
// The benchmark's time is the whole of it, opening the dialog to the save prompt.

#include "bench/db/bench_db_support.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "tests/support/run_task.h"

#include "app/share/share_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <chrono>

namespace tarnwell {
namespace {

constexpr int kNodes = 50000;
const QString kMapId = QStringLiteral("share-progress-bench-map");

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShareFiftyThousandNodeMap(benchmark::State& state) {
    BenchFile& file = benchFile();
    finished(file.database->saveMapDocument(benchTreeMap(kMapId, kNodes)));

    double firstProgress = 0;
    double sealProgress = 0;
    double longestStall = 0;
    for (auto _ : state) {
        bool saved = false;
        ShareDialogSeams seams;
        seams.database = file.database;
        seams.saveFile = [&saved](QByteArray, QString, QString) -> QCoro::Task<std::optional<QString>> {
            saved = true;
            co_return std::nullopt;
        };
        seams.copyToClipboard = [](QString) -> QCoro::Task<> { co_return; };
        seams.readClipboard = []() -> QCoro::Task<QString> { co_return QString(); };

        EventLoopStall stall;
        const auto opened = std::chrono::steady_clock::now();
        auto* dialog = new ShareDialog(ShareDialogRequest{kMapId, QStringLiteral("Bench"), {}, std::nullopt}, seams);
        dialog->show();
        firstProgress = std::max(firstProgress, secondsSince(opened));
        auto* summary = dialog->findChild<QLabel*>(QStringLiteral("share_scope_summary"));
        while (summary->text() == QStringLiteral("Preparing\u2026"))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

        const auto pressed = std::chrono::steady_clock::now();
        dialog->findChild<QPushButton*>(QStringLiteral("share_save"))->click();
        sealProgress = std::max(sealProgress, secondsSince(pressed));
        while (!saved) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        longestStall = std::max(longestStall, stall.longestSeconds());
        delete dialog;
    }
    state.counters["first_progress_ms"] = firstProgress * 1e3;
    state.counters["seal_progress_ms"] = sealProgress * 1e3;
    state.counters["stall_ms"] = longestStall * 1e3;
    // The bare work: one plain read of the map's node rows, which the event loop once waited for whole.
    const auto reading = std::chrono::steady_clock::now();
    const QList<SqlRow> nodes = finished(file.database->selectRows(
        QStringLiteral("SELECT * FROM nodes WHERE map_id = ? ORDER BY rowid"), {kMapId}));
    benchmark::DoNotOptimize(nodes.size());
    state.counters["bare_read_ms"] = secondsSince(reading) * 1e3;
    state.counters["x_bare_read"] = state.counters["stall_ms"] / state.counters["bare_read_ms"];
    test::runTask(file.database->deleteMapAndRows(kMapId));
}

BENCHMARK(BM_ShareFiftyThousandNodeMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
