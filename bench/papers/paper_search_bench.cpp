#include "app/core/crypto.h"
#include "app/papers/paper_search.h"
#include "bench/qt_bench_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

namespace tarnwell {
namespace {

constexpr int kPapers = 200'000;
constexpr int kVocabulary = 4000;
constexpr int kTermsPerPaper = 8;
constexpr int kCategories = 20;
constexpr int kRouteFiles = 32;
constexpr int kBuckets = 16;
const QString kQuery = QStringLiteral("term17 term242 term1999");

// A free coroutine, not a lambda: its frame holds the arguments, while a lambda's captures would die
// with the temporary lambda before the task resumes.
template <class T>
QCoro::Task<> drive(QCoro::Task<T> task, QEventLoop& loop, std::optional<T>& result, std::exception_ptr& error) {
    try {
        T value = co_await std::move(task);
        result.emplace(std::move(value));
    } catch (...) {
        error = std::current_exception();
    }
    loop.quit();
}

template <class T>
T await(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    auto driver = drive(std::move(task), loop, result, error);
    if (!result && !error) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

QString termName(int i) { return QStringLiteral("term%1").arg(i); }

// Writes one hash-named file into the cache folder and gives its name without the area.
QString put(const QString& folder, const QString& area, const QString& stem, const OrderedJson& value) {
    const QByteArray bytes = QByteArray::fromStdString(compactJson(value));
    const QString name = stem + u'.' + QString::fromLatin1(crypto::sha256(bytes).toHex().left(12)) + QStringLiteral(".json");
    QDir().mkpath(folder + u'/' + area);
    QFile file(folder + u'/' + area + u'/' + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) throw std::runtime_error("bench: write");
    return name;
}

struct GeneratedSet {
    QTemporaryDir dir;
    OrderedJson searchIndex;
    QString folder() const { return dir.path() + QStringLiteral("/corpus"); }
};

// Papers 2001.00000 onwards, a Zipf-like term choice, categories by paper number, both segments.
GeneratedSet& generatedSet() {
    static GeneratedSet set;
    static const bool built = [] {
        QRandomGenerator random(42);
        const QString folder = set.folder();
        std::vector<std::map<QString, std::pair<qint64, std::map<QString, qint64>>>> stats(2 * kRouteFiles);
        // (category, segment, bucket) -> term -> (keys, values)
        std::map<std::tuple<int, int, int>, std::map<QString, std::pair<std::vector<qint64>, std::vector<qint64>>>> postings;
        QHash<QString, qint64> categoryDocs;
        for (int paper = 0; paper < kPapers; ++paper) {
            const qint64 key = qint64(2001 + paper / 90000) * 100000 + paper % 90000;
            const int segment = paper < kPapers * 4 / 5 ? 0 : 1;
            const int category = paper % kCategories;
            categoryDocs[QStringLiteral("cat.%1").arg(category)] += 1;
            std::set<int> chosen;
            while (int(chosen.size()) < kTermsPerPaper) {
                const double u = random.generateDouble();
                chosen.insert(int(std::pow(u, 3.0) * kVocabulary));
            }
            for (int term : chosen) {
                const QString name = termName(term);
                auto& stat = stats[size_t(segment * kRouteFiles + bucketOf(name, kRouteFiles))][name];
                stat.first += 1;
                stat.second[QStringLiteral("cat.%1").arg(category)] += 1;
                auto& list = postings[{category, segment, bucketOf(name, kBuckets)}][name];
                list.first.push_back(key);
                list.second.push_back(qint64(random.bounded(1, 256)) + (random.bounded(8) == 0 ? 256 : 0));
            }
        }
        OrderedJson route = {{"frozen", OrderedJson::array()}, {"current", OrderedJson::array()}};
        for (int segment = 0; segment < 2; ++segment)
            for (int file = 0; file < kRouteFiles; ++file) {
                OrderedJson terms = OrderedJson::object();
                for (const auto& [term, stat] : stats[size_t(segment * kRouteFiles + file)]) {
                    OrderedJson counts = OrderedJson::object();
                    for (const auto& [category, count] : stat.second) counts[toUtf8(category)] = count;
                    terms[toUtf8(term)] = {{"df", stat.first}, {"c", counts}};
                }
                route[segment == 0 ? "frozen" : "current"].push_back(
                    toUtf8(put(folder, QStringLiteral("search"), QStringLiteral("terms-%1-%2").arg(segment).arg(file),
                               {{"terms", terms}})));
            }
        OrderedJson segments = OrderedJson::object();
        for (int category = 0; category < kCategories; ++category)
            for (int segment = 0; segment < 2; ++segment) {
                OrderedJson names = OrderedJson::array();
                for (int bucket = 0; bucket < kBuckets; ++bucket) {
                    OrderedJson terms = OrderedJson::object();
                    for (auto& [term, list] : postings[{category, segment, bucket}]) {
                        std::vector<qint64> gaps;
                        qint64 last = 0;
                        std::vector<size_t> order(list.first.size());
                        std::iota(order.begin(), order.end(), 0);
                        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list.first[a] < list.first[b]; });
                        OrderedJson values = OrderedJson::array();
                        for (size_t i : order) {
                            gaps.push_back(list.first[i] - last);
                            last = list.first[i];
                            values.push_back(list.second[i]);
                        }
                        terms[toUtf8(term)] = {{"n", gaps}, {"nw", values}};
                    }
                    names.push_back(toUtf8(put(folder, QStringLiteral("search"),
                                               QStringLiteral("post-%1-%2-%3").arg(category).arg(segment).arg(bucket),
                                               {{"terms", terms}})));
                }
                const QString header = put(folder, QStringLiteral("search"), QStringLiteral("head-%1-%2").arg(category).arg(segment),
                                           {{"names", names}, {"buckets", kBuckets}});
                segments[toUtf8(QStringLiteral("cat.%1").arg(category))][segment == 0 ? "frozen" : "current"] = toUtf8(header);
            }
        OrderedJson docs = OrderedJson::object();
        for (auto it = categoryDocs.cbegin(); it != categoryDocs.cend(); ++it) docs[toUtf8(it.key())] = it.value();
        set.searchIndex = {{"version", "2024.06.01"}, {"route", route},     {"current_year", 2024},
                           {"docs", kPapers},         {"category_docs", docs}, {"segments", segments}};
        return true;
    }();
    (void)built;
    return set;
}

std::shared_ptr<PaperData> openGenerated() {
    GeneratedSet& set = generatedSet();
    CorpusStoreOptions options;
    options.folder = set.folder();
    options.capBytes = qint64(1) << 40;
    return std::make_shared<PaperData>(CorpusStore::open(options), QStringLiteral("2024.06.01"),
                                       std::make_shared<const OrderedJson>(OrderedJson::object()),
                                       std::make_shared<const OrderedJson>(set.searchIndex));
}

// Seconds to read and decode, on this thread, the files one cold search reads.
double readAndDecodeSeconds() {
    static const double seconds = [] {
        const auto data = openGenerated();
        await(searchPapers(data, kQuery, 20));
        const QStringList paths = data->cachedPaths();
        const auto start = std::chrono::steady_clock::now();
        for (const QString& path : paths) {
            QFile file(generatedSet().folder() + u'/' + path);
            if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("bench: read");
            benchmark::DoNotOptimize(decodeDataFile(path, file.readAll(), true));
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

void BM_ReadAndDecodeTheSearchedFiles(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(readAndDecodeSeconds());
}
BENCHMARK(BM_ReadAndDecodeTheSearchedFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SearchColdFromTheCacheFolder(benchmark::State& state) {
    const double reference = readAndDecodeSeconds();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto data = openGenerated();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(await(searchPapers(data, kQuery, 20)));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ratio_to_read_and_decode"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_SearchColdFromTheCacheFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchWarm(benchmark::State& state) {
    const double reference = readAndDecodeSeconds();
    const auto data = openGenerated();
    await(searchPapers(data, kQuery, 20));
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(await(searchPapers(data, kQuery, 20)));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ratio_to_read_and_decode"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QCoreApplication>(argc, argv); }
