// A generated project of 100,000 small files in 1,000 folders, read through the local file system.
// The walk is timed against `find <root> -type f` in the same run (aim: within 3 times), the
// counting walk stops at its 20,000-file limit, and the survey reports the longest gap between
// two turns of the event loop.

#include "app/analysis/project/folder_survey.h"
#include "app/core/clock.h"
#include "bench/analysis/generated_project.h"
#include "bench/qt_bench_main.h"
#include "tests/support/run_task.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

namespace tarnwell {
namespace {

constexpr int kFolders = 1'000;
constexpr int kFilesPerFolder = 100;

const QString& projectRoot() {
    static QTemporaryDir dir;
    static const QString root = [] {
        const QString base = QDir(dir.path()).canonicalPath();
        bench::writeGeneratedProject(base, kFolders, kFilesPerFolder, QStringLiteral("f"), "int x;\nint y;\n");
        return base;
    }();
    return root;
}

double findSeconds() {
    // Made before the clock starts, also when this is the first benchmark to run.
    const QString& root = projectRoot();
    QElapsedTimer timer;
    timer.start();
    QProcess find;
    find.start(QStringLiteral("find"), {root, QStringLiteral("-type"), QStringLiteral("f")});
    find.waitForStarted();
    // Drain the output as find writes it, as a reader of its list would.
    while (find.state() != QProcess::NotRunning) {
        find.waitForReadyRead(1'000);
        find.readAllStandardOutput();
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

qint64 walkFiles() {
    const auto sandbox = test::runTask(ProjectSandbox::open(projectRoot(), std::make_shared<LocalFileSystem>()));
    return test::runTask([&]() -> QCoro::Task<qint64> {
        qint64 files = 0;
        auto items = sandbox->walk();
        for (auto it = co_await items.begin(); it != items.end(); co_await ++it)
            if ((*it).isFile()) ++files;
        co_return files;
    }());
}

void BM_FindTypeF(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(findSeconds());
}
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SandboxWalkAgainstFind(benchmark::State& state) {
    double walked = 0;
    double found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        found += findSeconds();
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        const qint64 files = walkFiles();
        walked += double(timer.nsecsElapsed()) / 1e9;
        if (files != kFolders * kFilesPerFolder) state.SkipWithError("the walk missed files");
    }
    state.counters["times_find"] = walked / found;
}
BENCHMARK(BM_SandboxWalkAgainstFind)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CountingWalk(benchmark::State& state) {
    for (auto _ : state) {
        const auto sandbox = test::runTask(ProjectSandbox::open(projectRoot(), std::make_shared<LocalFileSystem>()));
        const ProjectSummary summary = test::runTask(summarize(sandbox, {}, std::make_shared<SystemClock>()));
        if (summary.files != 20'000 || !summary.truncated) state.SkipWithError("the counting walk did not stop at its limit");
    }
}
BENCHMARK(BM_CountingWalk)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SurveyLongestStall(benchmark::State& state) {
    const QString& root = projectRoot();
    qint64 longest = 0;
    for (auto _ : state) {
        QElapsedTimer sinceTurn;
        sinceTurn.start();
        QTimer probe;
        probe.setInterval(0);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTurn.nsecsElapsed());
            sinceTurn.restart();
        });
        probe.start();
        const FolderScanOutcome outcome = test::runTask(
            surveyProjectFolder(root, {}, std::make_shared<LocalFileSystem>(), std::make_shared<SystemClock>()));
        probe.stop();
        if (!std::holds_alternative<FolderScanned>(outcome)) state.SkipWithError("the survey failed");
    }
    state.counters["longest_stall_ms"] = double(longest) / 1e6;
}
BENCHMARK(BM_SurveyLongestStall)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
