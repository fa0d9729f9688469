// The system prompt of a chat about a 10,000-node map (its whole outline) and about a node deep in
// it, each against a bare loop that joins the same node texts in the same run.

#include "app/chat/chat_prompt.h"
#include "bench/qt_bench_main.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace tarnwell {
namespace {

constexpr int kNodes = 10'000;

// Four children a node, breadth first; every tenth node has a note and an attribute.
const MapDocument& benchMap() {
    static const MapDocument map = [] {
        MapDocument document;
        document.id = QStringLiteral("map");
        document.title = QStringLiteral("Bench");
        document.sheets = {MapSheet{QStringLiteral("sheet"), QStringLiteral("map"), QStringLiteral("Main"),
                                    QStringLiteral("n0")}};
        document.nodes.reserve(kNodes);
        for (int i = 0; i < kNodes; ++i) {
            MapNode node;
            node.id = QStringLiteral("n%1").arg(i);
            node.mapId = document.id;
            node.sheetId = QStringLiteral("sheet");
            if (i > 0) node.parentId = QStringLiteral("n%1").arg((i - 1) / 4);
            node.text = QStringLiteral("Topic %1").arg(i);
            if (i % 10 == 0) {
                node.noteHtml = QStringLiteral("<p>Some note about topic %1 with <b>bold</b> text.</p>").arg(i);
                node.attributes = {{QStringLiteral("owner"), QStringLiteral("team %1").arg(i % 7)}};
            }
            document.nodes.append(node);
        }
        return document;
    }();
    return map;
}

// The bare work: every node's text quoted on its own line.
QString bareJoin(const MapDocument& map) {
    QString out;
    for (const MapNode& node : map.nodes) out += QStringLiteral("- \"") + node.text + QStringLiteral("\"\n");
    return out;
}

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runAgainstBare(benchmark::State& state, const ChatPromptContext& context) {
    double promptSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        const double prompt = secondsOf([&] { benchmark::DoNotOptimize(buildChatSystemPrompt(context)); });
        bareSeconds += secondsOf([&] { benchmark::DoNotOptimize(bareJoin(context.map)); });
        promptSeconds += prompt;
        state.SetIterationTime(prompt);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bareSeconds / iterations * 1e3;
    state.counters["x_bare"] = bareSeconds > 0 ? promptSeconds / bareSeconds : 0;
}

AiSettings benchSettings() {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QStringLiteral("ollama");
    return settings;
}

void BM_MapChatPrompt(benchmark::State& state) {
    runAgainstBare(state, {benchSettings(), benchMap(), std::nullopt, benchMap().nodes, std::nullopt});
}
BENCHMARK(BM_MapChatPrompt)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeChatPrompt(benchmark::State& state) {
    const MapNode& deep = benchMap().nodes.at(kNodes - 1);
    runAgainstBare(state, {benchSettings(), benchMap(), deep, benchMap().nodes, std::nullopt});
}
BENCHMARK(BM_NodeChatPrompt)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
