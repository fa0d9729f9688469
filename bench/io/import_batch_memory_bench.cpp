// The memory an import takes for XMind files whose content entry states a small size and inflates
// to 256 MiB of zeros: one file alone, then a batch of thirty, each read by the import as it reads
// chosen files (one after the other, on worker threads). Counters: single_peak_MiB and
// batch_peak_MiB (the resident peak above the use before, in MiB) and kept_MiB (what the process
// holds more once the batch has failed). Run it alone: other benchmarks' peaks count too.

#include "app/editor/node_size_measurer.h"
#include "app/io/import_flow.h"
#include "app/io/xml_document.h"
#include "bench/qt_bench_main.h"
#include "tests/io/test_zip.h"
#include "tests/support/run_task.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <fstream>
#include <string>

namespace tarnwell {
namespace {

qint64 statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
    return -1;
}
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

QList<ChosenFile> lyingFiles(int count) {
    const QByteArray archive = test::buildZip({test::TestZipEntry{"content.xml", "", kMaxMindMapInputBytes + 1, 4096u}});
    QList<ChosenFile> files;
    for (int i = 0; i < count; ++i) files.append(ChosenFile{QStringLiteral("lying%1.xmind").arg(i), archive, {}});
    return files;
}

// The resident peak above the use before reading the files, in MiB.
double importPeakMiB(const QList<ChosenFile>& files, benchmark::State& state) {
    const ImporterRegistry registry = defaultImporterRegistry();
    NodeSizeMeasurer measurer;
    resetResidentPeak();
    const qint64 before = statusKiB("VmRSS:");
    const ImportBatch batch =
        test::runTask(readImportCandidates(files, [&](const QString& name) { return registry.importerFor(name); },
                                           measurer));
    if (batch.failed.size() != files.size()) state.SkipWithError("a lying file was read");
    return double(statusKiB("VmHWM:") - before) / 1024.0;
}

void XmindLyingEntries(benchmark::State& state) {
    const QList<ChosenFile> single = lyingFiles(1);
    const QList<ChosenFile> batch = lyingFiles(30);
    double singlePeak = 0;
    double batchPeak = 0;
    double kept = 0;
    for (auto _ : state) {
        singlePeak = std::max(singlePeak, importPeakMiB(single, state));
        const qint64 before = statusKiB("VmRSS:");
        batchPeak = std::max(batchPeak, importPeakMiB(batch, state));
        kept = std::max(kept, double(statusKiB("VmRSS:") - before) / 1024.0);
    }
    state.counters["single_peak_MiB"] = singlePeak;
    state.counters["batch_peak_MiB"] = batchPeak;
    state.counters["kept_MiB"] = kept;
}
BENCHMARK(XmindLyingEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QGuiApplication>(argc, argv); }
