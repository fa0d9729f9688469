// Throughput and per-event cost of reading a streamed reply, against a bare read of the socket.

#include "app/core/http/http_client.h"
#include "app/llm/llm_client.h"
#include "bench/qt_bench_main.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace tarnwell {
namespace {

// A floor rather than an exact size: events are appended whole until the body reaches it, so only
// the last one can overshoot.
constexpr int kReplyBytes = 1 << 20;

struct Reply {
    std::string body;
    // Counts the text events; the closing [DONE] line is not among them.
    int events = 0;
};

// About 1 MB of events that each carry a few characters of text.
const Reply& reply() {
    static const Reply built = [] {
        Reply r;
        while (int(r.body.size()) < kReplyBytes) {
            // The number cycles from 0 to 99, so an event carries six or seven characters, as in
            // "word 7" and "word 42". The blank line is what ends an event.
            r.body += R"(data: {"choices":[{"delta":{"content":"word )" + std::to_string(r.events % 100) + "\"}}]}\n\n";
            ++r.events;
        }
        r.body += "data: [DONE]\n\n";
        return r;
    }();
    return built;
}

test::LocalHttpServer& server() {
    // Started on the first call and never deleted, so both benchmarks share one server and no
    // static destructor stops it at exit.
    static test::LocalHttpServer* running = [] {
        auto* s = new test::LocalHttpServer();
        s->server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
                const std::string& body = reply().body;
                // Pieces are cut at 16 KiB without regard to where events end, so a reader has to
                // join an event split across two of them.
                for (std::size_t at = 0; at < body.size(); at += 16384)
                    if (!sink.write(body.data() + at, std::min<std::size_t>(16384, body.size() - at))) return false;
                // Without done(), httplib would ask the provider for more and the body would be
                // sent again.
                sink.done();
                return true;
            });
        });
        s->start();
        return s;
    }();
    return *running;
}

AiSettings settings() {
    AiSettings s = AiSettings::defaults();
    s.providerId = QStringLiteral("lmstudio");
    // The handler is registered for /v1/chat/completions, so the base address has to bring the
    // /v1.
    s.baseUrl = server().baseUrl() + QStringLiteral("/v1");
    s.model = QStringLiteral("bench");
    return s;
}

QCoro::Task<qint64> readThroughClient(std::shared_ptr<LlmClient> client) {
    qint64 chars = 0;
    auto stream = client->stream(CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("go")))},
                                 settings());
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) chars += (*it).text.size();
    co_return chars;
}

// The handler ignores the request, so "{}" is enough to get the same body that the client
// benchmark reads.
QCoro::Task<qint64> readBare() {
    HttpClientOptions options;
    options.baseUrl = server().baseUrl();
    HttpClient http(options);
    auto opening = http.openStream("POST", QStringLiteral("/v1/chat/completions"), QByteArray("{}"));
    auto body = co_await std::move(opening);
    qint64 bytes = 0;
    while (true) {
        auto next = body->next(std::chrono::seconds(30));
        const auto chunk = co_await std::move(next);
        // Any status but data ends the loop, whatever its cause, and the bytes counted so far are
        // returned.
        if (chunk.status != HttpBodyStream::Status::data) break;
        bytes += chunk.bytes.size();
    }
    co_return bytes;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * qint64(reply().body.size()));
    state.counters["events"] = reply().events;
    // Inverting the rate gives seconds per event: 100 iterations of 20,000 events in 2 s show as 1
    // microsecond. It needs the final iteration count, so report runs after the loop.
    state.counters["per_event"] = benchmark::Counter(double(state.iterations()) * reply().events,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StreamReplyThroughClient(benchmark::State& state) {
    auto client = std::make_shared<LlmClient>();
    for (auto _ : state) benchmark::DoNotOptimize(test::runTask(readThroughClient(client)));
    report(state);
}
BENCHMARK(BM_StreamReplyThroughClient)->Unit(benchmark::kMillisecond);

void BM_BareReadOfTheSameBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(test::runTask(readBare()));
    report(state);
}
BENCHMARK(BM_BareReadOfTheSameBody)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
