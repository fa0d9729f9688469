// A 5,000-piece reply streamed into the chat page, in a conversation of 2 messages and of 400: the
// cost of one piece, and how much the longer conversation adds to it (a piece renders only its
// own bubble, so the ratio should stay near 1). And a finished 1 MB reply shown on the page: how
// long the window is kept from its events until the reply's end, where the list is scrolled to,
// is written and laid out; and how long until all of it is, with the longest wait for an event,
// against writing and laying out the reply as one document on the window's thread alone.

#include "app/chat/chat_panel.h"
#include "app/core/async.h"
#include "app/richtext/markdown_document.h"
#include "app/richtext/rich_markdown_view.h"
#include "bench/qt_bench_main.h"

#include <QApplication>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace tarnwell {
namespace {

constexpr int kPieces = 5'000;

class BenchSettings : public Notifier<AiSettings> {
public:
    explicit BenchSettings(AiSettings settings) : Notifier<AiSettings>(std::move(settings)) {}
};

class BenchChat : public ChatNotifier {
public:
    using ChatNotifier::ChatNotifier;
    void show(ChatState state) { setState(std::move(state)); }
};

AiSettings benchSettings() {
    AiSettings settings = AiSettings::defaults();
    settings.loaded = true;
    settings.providerId = QStringLiteral("ollama");
    settings.baseUrl = QStringLiteral("http://127.0.0.1:1");
    settings.model = QStringLiteral("bench-model");
    return settings;
}

// Earlier exchanges with a little Markdown each, then the question and the reply being streamed.
ChatState conversationOf(int messages, QString& replyId) {
    ChatState state;
    for (int i = 0; i + 2 < messages; i += 2) {
        state.messages << ChatMessage::user(QStringLiteral("Question %1 about the map?").arg(i));
        ChatMessage answer = ChatMessage::assistant(
            QStringLiteral("An **answer** with a list:\n\n- one\n- two\n\nand `code` %1.").arg(i));
        answer.modelName = QStringLiteral("bench-model");
        state.messages << answer;
    }
    state.messages << ChatMessage::user(QStringLiteral("The last question?"));
    ChatMessage pending = ChatMessage::assistant();
    pending.pending = true;
    replyId = pending.id;
    state.messages << pending;
    state.isSending = true;
    return state;
}

std::map<int, double> perPieceSeconds;

void BM_StreamReply(benchmark::State& state) {
    const int messages = int(state.range(0));
    auto settings = std::make_shared<BenchSettings>(benchSettings());
    ChatServices services;
    services.settings = [settings] { return settings->state(); };
    services.registry = std::make_shared<ModelActivityRegistry>();
    // The page's history load has no database here; its failure is not what is measured.
    setUnhandledAsyncErrorHandler([](std::exception_ptr) {});
    double total = 0;
    for (auto _ : state) {
        auto chat = std::make_shared<BenchChat>(services);
        QString replyId;
        chat->show(conversationOf(messages, replyId));
        ChatPanel panel(ChatPanelInputs{QStringLiteral("map"), MapDocument{}, std::nullopt, std::nullopt},
                        ChatPanelServices{chat, settings, services.registry, {}, {}});
        panel.resize(900, 700);
        panel.show();
        QCoreApplication::processEvents();
        QString text;
        const auto start = std::chrono::steady_clock::now();
        for (int piece = 0; piece < kPieces; ++piece) {
            text += piece % 40 == 39 ? QStringLiteral("end.\n\n") : QStringLiteral("word ");
            chat->updateMessageText(replyId, text, true);
            QCoreApplication::processEvents();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double perPiece = total / double(state.iterations()) / kPieces;
    perPieceSeconds[messages] = perPiece;
    state.counters["per_piece_us"] = perPiece * 1e6;
    if (messages != 2 && perPieceSeconds.count(2) && perPieceSeconds[2] > 0)
        state.counters["x_two_messages"] = perPiece / perPieceSeconds[2];
}
BENCHMARK(BM_StreamReply)->Arg(2)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A megabyte of Markdown as a model may send it: paragraphs, lists, code and a table.
QString megabyteReply() {
    const QString unit = QStringLiteral(
        "## Section\n\nSome **bold** and _italic_ text with `code` and a [link](https://example.org/a).\n\n"
        "- a point\n- another point with more words in it\n\n```\nlet x = 1;\n```\n\n"
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n");
    QString reply;
    while (reply.size() < 1'000'000) reply += unit;
    return reply;
}

void BM_ShowMegabyteReply(benchmark::State& state) {
    auto settings = std::make_shared<BenchSettings>(benchSettings());
    ChatServices services;
    services.settings = [settings] { return settings->state(); };
    services.registry = std::make_shared<ModelActivityRegistry>();
    setUnhandledAsyncErrorHandler([](std::exception_ptr) {});
    const QString reply = megabyteReply();
    double settled = 0;
    double bare = 0;
    double longestTurn = 0;
    for (auto _ : state) {
        auto chat = std::make_shared<BenchChat>(services);
        ChatPanel panel(ChatPanelInputs{QStringLiteral("map"), MapDocument{}, std::nullopt, std::nullopt},
                        ChatPanelServices{chat, settings, services.registry, {}, {}});
        panel.resize(900, 700);
        panel.show();
        QCoreApplication::processEvents();
        ChatState shown;
        shown.messages << ChatMessage::user(QStringLiteral("Tell me everything."))
                       << ChatMessage::assistant(reply);
        const auto start = std::chrono::steady_clock::now();
        chat->show(std::move(shown));
        QCoreApplication::processEvents();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The rest of the reply is written between events: until all of it is, and the longest
        // the window waits for its next event meanwhile.
        while (panel.findChild<QWidget*>(QStringLiteral("chat-message-piece-blank"))) {
            const auto turn = std::chrono::steady_clock::now();
            QCoreApplication::processEvents();
            longestTurn =
                std::max(longestTurn, std::chrono::duration<double>(std::chrono::steady_clock::now() - turn).count());
        }
        settled += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The bare work: the reply written into one document and laid out at the pieces' width, in
        // their font, on this thread alone.
        const auto* piece = panel.findChild<RichMarkdownView*>(QStringLiteral("chat-message-text"));
        const auto bareStart = std::chrono::steady_clock::now();
        QTextDocument whole;
        whole.setDefaultFont(piece->font());
        whole.setDocumentMargin(0);
        writeMarkdownDocument(whole, reply, MarkdownDocumentStyle{});
        whole.setTextWidth(piece->width());
        benchmark::DoNotOptimize(whole.size());
        bare += std::chrono::duration<double>(std::chrono::steady_clock::now() - bareStart).count();
    }
    state.counters["settled_ms"] = settled / double(state.iterations()) * 1e3;
    state.counters["longest_turn_ms"] = longestTurn * 1e3;
    state.counters["bare_ms"] = bare / double(state.iterations()) * 1e3;
    state.counters["x_bare"] = settled / bare;
}
BENCHMARK(BM_ShowMegabyteReply)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
