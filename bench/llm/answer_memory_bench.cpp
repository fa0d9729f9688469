// Peak memory of model requests against answers far larger than anything they read: a 150 MB
// error body and a 300 MB successful body, streamed and not, in each dialect. Every attempt
// starts from a reset peak (/proc/self/clear_refs), so the counter is the worst single attempt.

#include "app/core/http/http_client.h"
#include "app/llm/llm_client.h"
#include "bench/qt_bench_main.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace tarnwell {
namespace {

constexpr size_t kErrorBody = 150'000'000;
constexpr size_t kSuccessBody = 300'000'000;

// Serves `size` bytes of one JSON string with the status, in pieces of 1 MiB as fast as they go.
test::LocalHttpServer& server() {
    static test::LocalHttpServer* running = [] {
        auto* s = new test::LocalHttpServer();
        const auto handler = [](const httplib::Request& request, httplib::Response& response) {
            const bool error = request.path.rfind("/error/", 0) == 0;
            response.status = error ? 500 : 200;
            // A type the test server never compresses itself.
            response.set_chunked_content_provider("application/octet-stream", [error](size_t, httplib::DataSink& sink) {
                const std::string piece(1 << 20, 'x');
                const std::string head = R"({"error":")";
                bool open = sink.write(head.data(), head.size());
                for (size_t sent = 0; open && sent < (error ? kErrorBody : kSuccessBody); sent += piece.size())
                    open = sink.write(piece.data(), piece.size());
                if (open) sink.done();
                return open;
            });
        };
        s->server().Post(".*", handler);
        s->server().Get(".*", handler);
        s->start();
        return s;
    }();
    return *running;
}

// A field of /proc/self/status in KiB: VmHWM (the peak) or VmRSS (now).
qint64 statusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').front().toLongLong();
    return -1;
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

AiSettings settingsFor(const char* provider, bool error) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    // The first segment says which body to serve; every dialect appends its paths after it.
    settings.baseUrl = server().baseUrl() + (error ? QStringLiteral("/error") : QStringLiteral("/ok")) +
                       (settings.providerId == QLatin1String("ollama") ? QString() : QStringLiteral("/v1"));
    settings.model = QStringLiteral("bench");
    settings.apiKey = QStringLiteral("k");
    settings.cloudConsent = {settings.providerId};
    return settings;
}

QCoro::Task<bool> attempt(std::shared_ptr<LlmClient> client, AiSettings settings, bool streamed) {
    try {
        if (streamed) {
            auto pieces = client->stream(CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("go")))},
                                         settings);
            for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) {
            }
        } else {
            auto completing = client->complete({wire(ChatMessage::user(QStringLiteral("go")))}, settings);
            co_await std::move(completing);
        }
    } catch (...) {
        co_return true;
    }
    co_return false;
}

// Arguments: dialect (0 OpenAI-compatible, 1 Anthropic, 2 Ollama), error body, streamed.
void BM_PeakMemoryOfAHugeAnswer(benchmark::State& state) {
    static const char* const kProviders[] = {"openai", "anthropic", "ollama"};
    const char* provider = kProviders[state.range(0)];
    const bool error = state.range(1) != 0;
    const bool streamed = state.range(2) != 0;
    auto client = std::make_shared<LlmClient>();
    client->steps.busyRetryDelay = nullptr;
    AiSettings settings = settingsFor(provider, error);
    qint64 worst = 0;
    qint64 worstRise = 0;
    qint64 failed = 0;
    for (auto _ : state) {
        resetPeak();
        const qint64 before = statusKiB("VmRSS:");
        failed += test::runTask(attempt(client, settings, streamed)) ? 1 : 0;
        const qint64 peak = statusKiB("VmHWM:");
        worst = std::max(worst, peak);
        worstRise = std::max(worstRise, peak - before);
    }
    state.SetLabel(std::string(provider) + (error ? ", 150 MB error body" : ", 300 MB body") +
                   (streamed ? ", streamed" : ", whole"));
    // The whole process, the test server's thread and what the allocator kept from earlier runs
    // included; and the rise during the attempt.
    state.counters["peak_MB_worst"] = double(worst) / 1024.0;
    state.counters["rise_MB_worst"] = double(worstRise) / 1024.0;
    state.counters["failed"] = double(failed);
}
BENCHMARK(BM_PeakMemoryOfAHugeAnswer)
    ->ArgsProduct({{0, 1, 2}, {1, 0}, {1, 0}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
