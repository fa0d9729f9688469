// Decoding a data file that inflates far past the file limit: it fails as damaged, and what that
// costs in resident memory stays within the limit (one buffer that never grows past it), not twice
// the limit that a doubling buffer reaches. And three small or plain files that decode to far more
// values than a data file holds, or few values that would decode far larger: each fails as format,
// the time and the peak memory that costs.

#include "app/papers/corpus_store.h"
#include "bench/papers/resident_memory.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>

namespace tarnwell {
namespace {

constexpr qint64 kMiB = 1024 * 1024;

// `size` bytes of `fill` between a head and a tail, compressed a slice at a time.
QByteArray gzippedRun(qint64 size, char fill = ' ', const QByteArray& head = {}, const QByteArray& tail = {}) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const QByteArray slice(kMiB, fill);
    QByteArray out;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    const auto add = [&](const char* bytes, qint64 count, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
        stream.avail_in = uInt(count);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, flush);
            out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    add(head.constData(), head.size(), Z_NO_FLUSH);
    for (qint64 left = size; left > 0; left -= kMiB) add(slice.constData(), std::min(left, kMiB), Z_NO_FLUSH);
    add(tail.constData(), tail.size(), Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// "[" + element + ("," + element) repeated + "]" of `count` elements, gzip-compressed a slice at a
// time, or plain.
QByteArray listOf(const QByteArray& element, qint64 count, bool compressed) {
    QByteArray slice;
    for (int i = 0; i < 65536; ++i) slice += element + ',';
    const qint64 perSlice = 65536;
    QByteArray out;
    z_stream stream{};
    if (compressed) deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    const auto add = [&](const QByteArray& text, bool last) {
        if (!compressed) {
            out += text;
            return;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = uInt(text.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    add("[", false);
    qint64 left = count - 1;
    for (; left >= perSlice; left -= perSlice) add(slice, false);
    add(slice.left(left * (element.size() + 1)), false);
    add(element + ']', true);
    if (compressed) deflateEnd(&stream);
    return out;
}

using bench::residentKiB;
using bench::residentPeakKiB;
using bench::resetResidentPeak;

void BM_DecodeAGzipBomb(benchmark::State& state) {
    const QByteArray bomb = gzippedRun(kCorpusFileLimit + 64 * kMiB);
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

// state.range(0): 0 five million empty objects gzip-compressed (some 15 KB), 1 zeros inflating to
// 250 MiB (some 250 KB compressed), 2 the same zeros plain, as a stored 250 MiB descriptor would be,
// read from its file; and few values decoding far larger: 3 an index holding one string of 250 MiB
// (some 255 KB compressed), 4 a list of 1.9 million strings of 128 bytes (some 1 MB compressed).
void BM_DecodeAFileOfTooManyValues(benchmark::State& state) {
    const int kind = int(state.range(0));
    const QByteArray text = '"' + QByteArray(128, 'x') + '"';
    QByteArray bytes = kind == 0   ? listOf("{}", 5'000'000, true)
                       : kind == 3 ? gzippedRun(250 * kMiB, 'x', "{\"version\":\"2024.06.01\",\"pad\":\"", "\"}")
                       : kind == 4 ? listOf(text, 1'900'000, true)
                                   : listOf("0", 125 * kMiB, kind == 1);
    const QString path = kind == 2 ? QStringLiteral("dataset.json") : QStringLiteral("search/post.0123456789ab.json.gz");
    const double fileKB = double(bytes.size()) / 1e3;
    QTemporaryDir folder;
    const QString stored = folder.filePath(path);
    if (kind == 2) {
        QFile file(stored);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            state.SkipWithError("the file could not be written");
            return;
        }
        bytes = QByteArray();
    }
    double grownMiB = 0;
    double peakMiB = 0;
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetResidentPeak();
        const qint64 before = residentKiB();
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        const auto outcome = kind == 2 ? decodeStoredDataFile(path, stored, false) : decodeDataFile(path, bytes, false);
        state.PauseTiming();
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (std::get_if<CorpusFailure>(&outcome) == nullptr || std::get<CorpusFailure>(outcome) != CorpusFailure::format) {
            state.SkipWithError("the file did not fail as format");
            return;
        }
        grownMiB = std::max(grownMiB, double(residentPeakKiB() - before) / 1024.0);
        peakMiB = std::max(peakMiB, double(residentPeakKiB()) / 1024.0);
        state.ResumeTiming();
    }
    state.counters["file_KB"] = fileKB;
    // The whole process, the bytes of a file held in memory among it; run each file alone, since memory freed by
    // an earlier run is reused without showing as growth.
    state.counters["peak_rss_MB"] = peakMiB * 1.048576;
    state.counters["seconds_max"] = longest;
    state.counters["peak_rss_growth_MB"] = grownMiB * 1.048576;
}
BENCHMARK(BM_DecodeAFileOfTooManyValues)->ArgName("file")->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell
