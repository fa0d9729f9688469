// The system prompt of a chat about a 10,000-node map (its whole outline) and about a node deep in
// it, each against bare string building in the same run: for the map, plain appends of the same
// outline text; for the node, a join of every node's text.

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

// Every node's text quoted on its own line.
QString bareJoin(const MapDocument& map) {
    QString out;
    for (const MapNode& node : map.nodes) out += QStringLiteral("- \"") + node.text + QStringLiteral("\"\n");
    return out;
}

// The outline text of the bench map by plain appends: its depth-first order follows from how the
// map is built, its notes need only their tags dropped, and nothing needs clipping.
void appendBareNode(QString& out, const MapDocument& map, int index, int depth) {
    static const QString blanks(64, u' ');
    const MapNode& node = map.nodes[index];
    const QStringView indent = QStringView(blanks).left(depth * 2);
    const QStringView detailIndent = QStringView(blanks).left(depth * 2 + 2);
    out += indent;
    out += depth == 0 ? u"- Root: \"" : depth == 1 ? u"- Branch: \"" : u"- \"";
    out += node.text;
    out += u"\"\n";
    out += detailIndent;
    out += u"Node ID: [";
    out += node.id;
    out += u"]\n";
    if (node.noteHtml) {
        out += detailIndent;
        out += u"Note: ";
        const QStringView html(*node.noteHtml);
        for (qsizetype at = 0; at < html.size();) {
            const qsizetype open = html.indexOf(u'<', at);
            out += html.sliced(at, (open < 0 ? html.size() : open) - at);
            if (open < 0) break;
            at = html.indexOf(u'>', open) + 1;
        }
        out += u'\n';
    }
    for (const NodeAttribute& attribute : node.attributes) {
        out += detailIndent;
        out += u"Attributes: ";
        out += attribute.key;
        out += u'=';
        out += attribute.value;
        out += u'\n';
    }
    for (int child = index * 4 + 1; child <= index * 4 + 4 && child < map.nodes.size(); ++child)
        appendBareNode(out, map, child, depth + 1);
}

QString bareOutline(const MapDocument& map) {
    QString out;
    out += u"## Map context: \"";
    out += map.title;
    out += u"\"\n";
    appendBareNode(out, map, 0, 0);
    return out;
}

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runAgainstBare(benchmark::State& state, const ChatPromptContext& context,
                    const std::function<QString(const MapDocument&)>& bare) {
    double promptSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        const double prompt = secondsOf([&] { benchmark::DoNotOptimize(buildChatSystemPrompt(context)); });
        bareSeconds += secondsOf([&] { benchmark::DoNotOptimize(bare(context.map)); });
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
    const ChatPromptContext context{benchSettings(), benchMap(), std::nullopt, benchMap().nodes, std::nullopt};
    // The bare text must stay the prompt's outline, from its heading to the blank lines after it.
    const QString prompt = buildChatSystemPrompt(context);
    const QString outline = bareOutline(context.map);
    const qsizetype at = prompt.indexOf(u"## Map context: ");
    if (at < 0 || !QStringView(prompt).sliced(at).startsWith(outline) ||
        !QStringView(prompt).sliced(at + outline.size()).startsWith(u"\n\n")) {
        state.SkipWithError("the bare outline differs from the prompt's");
        return;
    }
    runAgainstBare(state, context, bareOutline);
}
BENCHMARK(BM_MapChatPrompt)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeChatPrompt(benchmark::State& state) {
    const MapNode& deep = benchMap().nodes.at(kNodes - 1);
    runAgainstBare(state, {benchSettings(), benchMap(), deep, benchMap().nodes, std::nullopt}, bareJoin);
}
BENCHMARK(BM_NodeChatPrompt)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
