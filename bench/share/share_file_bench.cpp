// Reading the largest plaintext a share file may hold: every table at its row limit with tiny
// rows, inflated through the capped sink, parsed, read into a payload and validated. Reports the
// process's peak resident memory, which the 64 MiB cap on the plaintext is meant to bound, the
// inflated JSON's length, and the peak above the use before reading as a multiple of that length;
// run it alone, or the other benchmarks' peaks count too.

#include "bench/qt_bench_main.h"

#include "app/share/share_container.h"
#include "app/share/transfer_validation.h"

#include <QCoreApplication>
#include <QFile>

#include <malloc.h>
#include <sys/resource.h>

namespace {

using namespace tarnwell;

QList<CompactRow> tinyRows(qsizetype count, const QString& prefix, const std::function<void(SqlRow&, qsizetype)>& fill) {
    QList<CompactRow> rows;
    rows.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        SqlRow row{{"origin_id", prefix + QString::number(i)}};
        if (fill) fill(row, i);
        rows << CompactRow(row);
    }
    return rows;
}

// The JSON's length goes to jsonBytes.
QByteArray largestPlaintext(qsizetype& jsonBytes) {
    TransferPayload payload;
    payload.scope.mapOriginId = QStringLiteral("m");
    const auto node = [](qsizetype i) -> QString { return QStringLiteral("n") + QString::number(i); };
    payload.tables = {
        {QStringLiteral("maps"), tinyRows(1, QStringLiteral("m"), [](SqlRow& row, qsizetype) { row.insert("origin_id", QStringLiteral("m")); })},
        {QStringLiteral("sheets"), tinyRows(1, QStringLiteral("s"), [](SqlRow& row, qsizetype) { row.insert("root_node_id", QStringLiteral("n0")); })},
        {QStringLiteral("nodes"), tinyRows(kTransferNodeLimit, QStringLiteral("n"), [&](SqlRow& row, qsizetype i) {
             row.insert("parent_id", i == 0 ? SqlValue() : SqlValue(node((i - 1) / 4)));
         })},
        {QStringLiteral("edges"), tinyRows(kTransferEdgeLimit, QStringLiteral("e"), [&](SqlRow& row, qsizetype i) {
             row.insert("source_id", node(i));
             row.insert("target_id", node((i + 1) % kTransferNodeLimit));
         })},
        {QStringLiteral("boundaries"), tinyRows(kTransferBoundaryLimit, QStringLiteral("b"), [&](SqlRow& row, qsizetype i) {
             row.insert("node_ids_json", QStringLiteral("[\"%1\"]").arg(node(i)));
         })},
        {QStringLiteral("named_styles"), tinyRows(kTransferNamedStyleLimit, QStringLiteral("st"), {})},
        {QStringLiteral("node_chat_messages"), tinyRows(kTransferChatLimit, QStringLiteral("c"), {})},
    };
    for (qsizetype i = 0; i < kTransferTombstoneLimit; ++i)
        payload.tombstones.append({QStringLiteral("nodes"), QString::number(i), {QStringLiteral("p"), i + 1}, {}});
    const std::string json = compactJson(payload.toJson());
    jsonBytes = qsizetype(json.size());
    return gzipSharePayload(QByteArrayView(json.data(), qsizetype(json.size())));
}

// A line of /proc/self/status in KiB ("VmHWM:", the resident high-water mark, which
// resetPeakResident lowers to the current use; "VmRSS:", the current use); -1 where the kernel does
// not tell.
qint64 residentKiB(const char* line) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray key(line);
    for (const QByteArray& entry : status.readAll().split('\n'))
        if (entry.startsWith(key)) return entry.mid(key.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}
void resetPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

void BM_ReadLargestTinyRowPlaintext(benchmark::State& state) {
    qsizetype jsonBytes = 0;
    const QByteArray plaintext = largestPlaintext(jsonBytes);
    // Building the plaintext has its own peak; only the reading's counts as "read_peak_MiB". What the
    // building freed stays resident until given back, and would count as the reading's.
    malloc_trim(0);
    resetPeakResident();
    const qint64 startKiB = residentKiB("VmRSS:");
    for (auto _ : state) {
        ValidatedTransfer validated = validateTransfer(upgradeTransferPayload(readSharePlaintext(plaintext)));
        benchmark::DoNotOptimize(validated.payload.tables.data());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
    const qint64 peakKiB = residentKiB("VmHWM:");
    state.counters["read_peak_MiB"] = double(peakKiB) / 1024.0;
    // What the reading itself holds at its peak, against the JSON it reads; the process's own
    // resident code and libraries are no part of it.
    state.counters["start_MiB"] = double(startKiB) / 1024.0;
    state.counters["read_over_json"] = double(peakKiB - startKiB) * 1024.0 / double(jsonBytes);
    state.counters["gzip_MiB"] = double(plaintext.size()) / (1024.0 * 1024.0);
    state.counters["json_MiB"] = double(jsonBytes) / (1024.0 * 1024.0);
}

BENCHMARK(BM_ReadLargestTinyRowPlaintext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
