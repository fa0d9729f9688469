// Whole analysis sessions of the small shop project on sheets of 100, 1,000 and 5,000 nodes, against
// a fake Ollama that answers every model turn after a fixed delay. Reported: the engine's own time
// per expansion (the session's wall time less the model's reply time, measured at the fake server in
// the same run), its ratio to the reply time per expansion, and the pages written to the file and
// read from it per expansion.

#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/engine/analysis_session.h"
#include "app/analysis/engine/evidence_stamper.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/project_file_system.h"
#include "app/llm/llm_client.h"
#include "bench/bench_ids.h"
#include "bench/db/bench_db_support.h"
#include "bench/qt_bench_main.h"
#include "tests/analysis_engine/shop_project.h"
#include "tests/support/run_task.h"

#include <QGuiApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

namespace tarnwell {
namespace {

// Passed to the fake model as its delay per reply. The benchmark subtracts the reply time the
// model measured, not a multiple of this constant, so timer inaccuracy does not count as engine
// time.
constexpr auto kReplyDelay = std::chrono::milliseconds(20);
const QString kMapId = QStringLiteral("bench-map");

// The sheet's root is the analysis root; the other nodes are the user's own.
void prepareSheet(int nodes) {
    const std::shared_ptr<MapDatabase> database = benchFile().database;
    // The map id is the same for each size and iteration, so the sheet left by the previous
    // session is deleted first and each session starts on a fresh one.
    test::runTask(database->deleteMapAndRows(kMapId));
    MapDocument document = benchTreeMap(kMapId, nodes);
    // The run id written here is the same "bench-run" that benchSession puts in the run digest.
    document.nodes[0].attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("root")},
                                    {QStringLiteral("twl.analysisRunId"), QStringLiteral("bench-run")}};
    test::runTask(database->saveMapDocument(std::move(document)));
}

// Builds a session that is ready to start but has not run. It is called while the benchmark clock
// is paused, so the precheck, the project preparation and the wiring stay out of the measured
// time.
std::shared_ptr<AnalysisSession> benchSession(const test::PlaybookModel& model) {
    const AiSettings settings = test::ollamaSettings(model.baseUrl());
    const AnalysisPrecheck precheck = precheckAnalysis(std::make_shared<LocalFileSystem>(), std::nullopt,
                                                       AnalysisLens::architecture, test::shopProjectRoot(), settings);
    // std::get throws if the precheck did not accept the project, so a broken setup stops here
    // instead of giving figures for a session that never ran.
    const std::shared_ptr<CodebaseAnalysisConfig> config = std::get<AnalysisPrecheckAccepted>(precheck).config;
    // Waited for here so that preparing the project is finished before the session starts and is
    // not charged to its expansions.
    test::runTask(config->prepared(CancelToken()));
    AnalysisSessionSetup setup;
    setup.config = config;
    setup.database = benchFile().database;
    setup.limits = RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture);
    setup.modelLabel = QStringLiteral("Bench");
    setup.rootNodeId = bench::benchNodeId(0);
    setup.settings = settings;
    const NodeSpec root = config->rootNodeSpec();
    setup.digest = AnalysisRunDigest{QStringLiteral("bench-run"), test::shopProjectRoot(), kMapId, QStringLiteral("sheet"),
                                     std::nullopt, QStringLiteral("architecture"), settings.model, root.key, root.kind,
                                     root.title};
    setup.stamper = std::make_shared<EvidenceStamper>(config->project->sandbox);
    setup.startTime = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000);
    AnalysisSessionHooks hooks;
    auto agent = std::make_shared<CodeAgentSession>(std::make_shared<LlmClient>(), settings,
                                                    withMapLanguage(config, std::nullopt),
                                                    agentLimitsForCodebase(*config), nullptr);
    // The closing function holds its own shared pointer to the agent, so the agent stays alive for
    // as long as the hook can still be called.
    hooks.agent = {agent, [agent] { return agent->close(); }};
    return AnalysisSession::create(std::move(setup), std::move(hooks));
}

void BM_SessionOnSheet(benchmark::State& state) {
    const int nodes = int(state.range(0));
    double engineSeconds = 0;
    double replySeconds = 0;
    qint64 expansions = 0;
    PageTraffic sessionPages;
    for (auto _ : state) {
        state.PauseTiming();
        prepareSheet(nodes);
        // Declared before the session, so it is destroyed after it and the server address in the
        // settings stays valid for the session's whole life.
        test::PlaybookModel model(test::shopProjectRoot(), test::shopPlaybook(), {}, kReplyDelay);
        const std::shared_ptr<AnalysisSession> session = benchSession(model);
        // The result is dropped on purpose: this takes away the traffic of saving the sheet and
        // building the session, so that the next call reports the run alone.
        takePageTraffic(*benchFile().database);
        state.ResumeTiming();

        QElapsedTimer wall;
        // A separate clock is needed because the reply time must be subtracted from this one run,
        // not from the benchmark's total.
        wall.start();
        const RunOutcome outcome = test::runTask(session->start());
        const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;

        state.PauseTiming();
        // Taken before dispose, so pages touched while closing the session are not counted.
        sessionPages += takePageTraffic(*benchFile().database);
        if (!outcome.complete) {
            test::runTask(session->dispose());
            state.SkipWithError("the run did not complete");
            return;
        }
        // The count is in microseconds; dividing by 1e6 gives seconds, the unit of wallSeconds.
        const double reply = double(model.replyTime().count()) / 1e6;
        replySeconds += reply;
        engineSeconds += wallSeconds - reply;
        expansions += session->requestStats().size();
        test::runTask(session->dispose());
        state.ResumeTiming();
    }
    // Without expansions the averages below would divide by zero, so no counters are reported.
    if (expansions == 0) return;
    // The sums cover all iterations, so longer runs weigh more. For example, 0.50 s of wall time
    // with 0.40 s of replies over 20 expansions gives 5 ms of engine time and 20 ms of reply time
    // per expansion, a ratio of 0.25.
    state.counters["engine_ms_per_expansion"] = engineSeconds * 1000 / double(expansions);
    state.counters["reply_ms_per_expansion"] = replySeconds * 1000 / double(expansions);
    state.counters["engine_to_reply"] = engineSeconds / replySeconds;
    state.counters["pages_written_per_expansion"] = double(sessionPages.written) / double(expansions);
    state.counters["pages_read_per_expansion"] = double(sessionPages.read) / double(expansions);
}
BENCHMARK(BM_SessionOnSheet)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
