// Decoding a data file that inflates far past the file limit: it fails as damaged, and what that
// costs in resident memory stays within the limit (one buffer that never grows past it), not twice
// the limit that a doubling buffer reaches.

#include "app/papers/corpus_store.h"
#include "bench/papers/resident_memory.h"

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <algorithm>
#include <string>
#include <variant>

namespace tarnwell {
namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Blanks, inflating to `size` bytes, compressed a slice at a time.
QByteArray gzippedBlanks(qint64 size) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const QByteArray slice(kMiB, ' ');
    QByteArray out;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (qint64 left = size; left >= 0; left -= kMiB) {
        const qint64 take = std::min(left, kMiB);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice.data()));
        stream.avail_in = uInt(take);
        const int flush = left <= kMiB ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, flush);
            out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&stream);
    return out;
}

using bench::residentKiB;
using bench::residentPeakKiB;
using bench::resetResidentPeak;

void BM_DecodeAGzipBomb(benchmark::State& state) {
    const QByteArray bomb = gzippedBlanks(kCorpusFileLimit + 64 * kMiB);
    const QString path = QStringLiteral("papers/bomb.0123456789ab.json.gz");
    double grownMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetResidentPeak();
        const qint64 before = residentKiB();
        state.ResumeTiming();
        const auto outcome = decodeDataFile(path, bomb, true);
        state.PauseTiming();
        if (!std::holds_alternative<CorpusFailure>(outcome)) {
            state.SkipWithError("the bomb was decoded");
            return;
        }
        grownMiB = std::max(grownMiB, double(residentPeakKiB() - before) / 1024.0);
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_MB"] = grownMiB * 1.048576;
    state.counters["limit_MB"] = double(kCorpusFileLimit) / 1e6;
    state.counters["gzip_KB"] = double(bomb.size()) / 1e3;
}
BENCHMARK(BM_DecodeAGzipBomb)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell
