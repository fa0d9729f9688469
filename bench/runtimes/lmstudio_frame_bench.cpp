// How long the event loop stands still while a local LM Studio sends one large frame over its
// socket: the longest gap between ticks of a 1 ms timer during a load exchange whose answer carries
// megabytes of padding, beside reading the frame's JSON once. The fake server runs on a thread of its
// own, so only the app's side counts.

#include "app/core/json.h"
#include "app/runtimes/lmstudio_socket.h"
#include "tests/runtimes/fake_lmstudio.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace tarnwell {
namespace {

class ServerThread : public QThread {
public:
    explicit ServerThread(QByteArray reply) : reply_(std::move(reply)) {}
    QString baseUrl() const { return baseUrl_; }
    void waitUntilListening() { listening_.acquire(); }

protected:
    void run() override {
        test::FakeLmStudio studio;
        studio.afterOperation = {test::FakeLmStudio::Frame{reply_}};
        baseUrl_ = studio.baseUrl();
        listening_.release();
        exec();
    }

private:
    QByteArray reply_;
    QString baseUrl_;
    QSemaphore listening_;
};

void BM_LargeSocketFrameStall(benchmark::State& state) {
    QByteArray reply = R"({"type":"channelSend","channelId":1,"message":{"type":"success"},"pad":")";
    reply += QByteArray(qsizetype(state.range(0)) << 20, 'x');
    reply += "\"}";
    ServerThread server(reply);
    server.start();
    server.waitUntilListening();
    qint64 longest = 0;
    for (auto _ : state) {
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 gap = 0;
        QTimer ticks;
        ticks.setInterval(1);
        QObject::connect(&ticks, &QTimer::timeout, [&] { gap = std::max(gap, sinceTick.restart()); });
        ticks.start();
        const bool loaded = test::runTask(LmStudioSocketClient().loadWithContextLength(
            server.baseUrl(), QStringLiteral("m"), 8192, std::chrono::seconds(60)));
        ticks.stop();
        if (!loaded) state.SkipWithError("the exchange failed");
        longest = std::max(longest, gap);
    }
    state.counters["longest_stall_ms"] = double(longest);
    // The bare work of the frame: reading its JSON once, as the event loop's thread did before.
    QElapsedTimer decoding;
    decoding.start();
    benchmark::DoNotOptimize(parseJson(reply.toStdString()));
    state.counters["bare_decode_ms"] = double(decoding.nsecsElapsed()) / 1e6;
    state.counters["x_bare_decode"] = double(longest) / state.counters["bare_decode_ms"];
    server.quit();
    server.wait();
}
BENCHMARK(BM_LargeSocketFrameStall)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell
