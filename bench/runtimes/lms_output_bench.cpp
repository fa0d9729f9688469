// Throughput of reading `lms get` output: the parser against a plain line split of the same bytes,
// both decoding the pipe's chunks as UTF-8 the way the process runner does.

#include "app/runtimes/lms_download.h"
#include "bench/qt_bench_main.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace tarnwell {
namespace {

constexpr std::size_t kOutputBytes = 100u << 20;
constexpr qint64 kTotalBytes = 4'560'000'000;

// What a terminal download display writes: the line cleared and redrawn after a carriage return,
// with a braille spinner, a bar, a percentage, the size pair and a rate; now and then a status
// line of its own.
const std::string& output() {
    static const std::string built = [] {
        static const char* const spinner[] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834"};
        std::string out;
        out.reserve(kOutputBytes + 256);
        out += "Resolving download plan for qwen3-8b-instruct...\n";
        char line[256];
        for (long redraw = 0; out.size() < kOutputBytes; ++redraw) {
            if (redraw % 5000 == 0) out += "\x1B[2K\rVerifying chunk checksums\n";
            const qint64 done = kTotalBytes * qint64(out.size()) / qint64(kOutputBytes);
            const int filled = int(30 * done / kTotalBytes);
            std::snprintf(line, sizeof line, "\x1B[2K\r%s Downloading qwen3-8b-q4_k_m.gguf [%.*s>%*s] %5.1f%% | %.2f GB / %.2f GB | 48.3 MB/s",
                          spinner[redraw % 6], filled, "==============================", 30 - filled, "",
                          100.0 * double(done) / double(kTotalBytes), double(done) / 1e9, double(kTotalBytes) / 1e9);
            out += line;
        }
        out += "\nDownload complete\n";
        return out;
    }();
    return built;
}

void report(benchmark::State& state, qint64 produced, const char* what) {
    state.SetBytesProcessed(state.iterations() * qint64(output().size()));
    state.counters[what] = double(produced);
}

void BM_LmsOutputParser(benchmark::State& state) {
    const std::string& bytes = output();
    const auto chunk = std::size_t(state.range(0));
    qint64 events = 0;
    for (auto _ : state) {
        LmsOutputParser parser;
        QStringDecoder decoder(QStringDecoder::Utf8);
        events = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const QString text = decoder(QByteArrayView(bytes.data() + at, std::min(chunk, bytes.size() - at)));
            if (const auto event = parser.feed(text)) {
                ++events;
                benchmark::DoNotOptimize(event->bytesDone);
            }
        }
    }
    report(state, events, "events");
}
BENCHMARK(BM_LmsOutputParser)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// The floor: decode, then cut at every carriage return or line feed and keep the unfinished tail.
void BM_PlainLineSplit(benchmark::State& state) {
    const std::string& bytes = output();
    const auto chunk = std::size_t(state.range(0));
    qint64 lines = 0;
    for (auto _ : state) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString pending;
        lines = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            pending += QString(decoder(QByteArrayView(bytes.data() + at, std::min(chunk, bytes.size() - at))));
            qsizetype start = 0;
            for (qsizetype i = 0; i < pending.size(); ++i) {
                const QChar c = pending.at(i);
                if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) continue;
                if (i > start) {
                    const QString cut = pending.mid(start, i - start);
                    benchmark::DoNotOptimize(cut.size());
                    ++lines;
                }
                start = i + 1;
            }
            pending.remove(0, start);
        }
    }
    report(state, lines, "lines");
}
BENCHMARK(BM_PlainLineSplit)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
