// code_search over a generated project of 50,000 small files in 500 folders, through the tool as
// the agent calls it: the wall time and the longest gap between two turns of the event loop for
// file-name globs that a backtracking pattern takes seconds over (goal: an answer within 1 s and
// no gap over 100 ms), beside a plain "*.c" search and the costliest accepted glob in the same run.

#include "app/analysis/project/code_tools.h"
#include "app/core/clock.h"
#include "bench/analysis/generated_project.h"
#include "bench/qt_bench_main.h"
#include "bench/share/event_loop_stall.h"
#include "tests/support/run_task.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

namespace tarnwell {
namespace {

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;

const QString& projectRoot() {
    static QTemporaryDir dir;
    static const QString root = [] {
        const QString base = QDir(dir.path()).canonicalPath();
        bench::writeGeneratedProject(base, kFolders, kFilesPerFolder, QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaa_source_file_"),
                                     "int token;\n");
        return base;
    }();
    return root;
}

QString repeated(const QString& part, int times) {
    QString text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

void searchWithGlob(benchmark::State& state, const QString& glob) {
    auto project = std::make_shared<ProjectPreparationState>();
    project->sandbox = test::runTask(ProjectSandbox::open(projectRoot(), std::make_shared<LocalFileSystem>()));
    const QList<AgentTool> tools = codeTools(project, std::make_shared<SystemClock>());
    const AgentTool& search = *std::find_if(tools.begin(), tools.end(),
                                            [](const AgentTool& tool) { return tool.name == QLatin1String("code_search"); });
    ToolPermissions grants;
    grants.localFiles = true;
    double longest = 0;
    for (auto _ : state) {
        const ToolSession session = ToolSession::forCall(ToolSession(), grants, std::nullopt, QStringLiteral("bench"));
        EventLoopStall stall;
        const OrderedJson arguments = {{"regex", "token"}, {"name_glob", toUtf8(glob)}};
        const ToolResult result = test::runTask(search.handler(arguments, session));
        longest = std::max(longest, stall.longestSeconds());
        benchmark::DoNotOptimize(result);
    }
    state.counters["longest_stall_ms"] = longest * 1e3;
}

void BM_PlainGlob(benchmark::State& state) { searchWithGlob(state, QStringLiteral("*.c")); }
BENCHMARK(BM_PlainGlob)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OptionalCharactersInBraces(benchmark::State& state) {
    searchWithGlob(state, repeated(QStringLiteral("{,?}"), 30) + QStringLiteral("{Y,Z}"));
}
BENCHMARK(BM_OptionalCharactersInBraces)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RepeatedAlternative(benchmark::State& state) { searchWithGlob(state, repeated(QStringLiteral("{a,a}"), 60)); }
BENCHMARK(BM_RepeatedAlternative)->Unit(benchmark::kMillisecond)->Iterations(5);

// Twenty choices, the most that pass, over names of 24 "a"s that each fail late.
void BM_CostliestAcceptedGlob(benchmark::State& state) {
    searchWithGlob(state, repeated(QStringLiteral("*a"), 19) + QStringLiteral("*b"));
}
BENCHMARK(BM_CostliestAcceptedGlob)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
