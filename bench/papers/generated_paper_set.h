#pragma once
// A generated paper search index in a corpus cache folder: papers 2001.00000 onwards, a Zipf-like
// choice of terms, categories by paper number, both segments.

#include "app/core/crypto.h"
#include "app/papers/paper_search.h"
#include "tests/support/gzipped.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <tuple>

namespace tarnwell::bench {

constexpr int kVocabulary = 4000;
constexpr int kTermsPerPaper = 8;
constexpr int kCategories = 20;
constexpr int kRouteFiles = 32;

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

inline QString termName(int i) { return QStringLiteral("term%1").arg(i); }

// Writes one hash-named file into the cache folder, gzip-compressed when asked, and gives its name
// without the area.
inline QString put(const QString& folder, const QString& area, const QString& stem, const OrderedJson& value,
                   bool compressed = false) {
    const QByteArray json = QByteArray::fromStdString(compactJson(value));
    const QString name = stem + u'.' + QString::fromLatin1(crypto::sha256(json).toHex().left(12)) +
                         (compressed ? QStringLiteral(".json.gz") : QStringLiteral(".json"));
    const QByteArray bytes = compressed ? test::gzipped(json) : json;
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

// Fewer buckets make fewer, larger posting files; compressed or not, the search reads them alike.
inline std::unique_ptr<GeneratedSet> generateSet(int papers, int buckets = 16, bool compressedPostings = false) {
    auto set = std::make_unique<GeneratedSet>();
    QRandomGenerator random(42);
    const QString folder = set->folder();
    std::vector<std::map<QString, std::pair<qint64, std::map<QString, qint64>>>> stats(2 * kRouteFiles);
    // (category, segment, bucket) -> term -> (keys, values)
    std::map<std::tuple<int, int, int>, std::map<QString, std::pair<std::vector<qint64>, std::vector<qint64>>>> postings;
    QHash<QString, qint64> categoryDocs;
    QStringList names;
    for (int term = 0; term < kVocabulary; ++term) names << termName(term);
    std::vector<int> routeOf(kVocabulary), bucketOfTerm(kVocabulary);
    for (int term = 0; term < kVocabulary; ++term) {
        routeOf[size_t(term)] = bucketOf(names[term], kRouteFiles);
        bucketOfTerm[size_t(term)] = bucketOf(names[term], buckets);
    }
    QStringList categoryNames;
    for (int category = 0; category < kCategories; ++category) categoryNames << QStringLiteral("cat.%1").arg(category);
    for (int paper = 0; paper < papers; ++paper) {
        const qint64 key = qint64(2001 + paper / 90000) * 100000 + paper % 90000;
        const int segment = paper < papers * 4 / 5 ? 0 : 1;
        const int category = paper % kCategories;
        categoryDocs[categoryNames[category]] += 1;
        std::set<int> chosen;
        while (int(chosen.size()) < kTermsPerPaper) {
            const double u = random.generateDouble();
            chosen.insert(int(std::pow(u, 3.0) * kVocabulary));
        }
        for (int term : chosen) {
            const QString& name = names[term];
            auto& stat = stats[size_t(segment * kRouteFiles + routeOf[size_t(term)])][name];
            stat.first += 1;
            stat.second[categoryNames[category]] += 1;
            auto& list = postings[{category, segment, bucketOfTerm[size_t(term)]}][name];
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
            OrderedJson files = OrderedJson::array();
            for (int bucket = 0; bucket < buckets; ++bucket) {
                OrderedJson terms = OrderedJson::object();
                for (auto& [term, list] : postings[{category, segment, bucket}]) {
                    // Keys arrive in paper order already, so the gaps come straight from them.
                    std::vector<qint64> gaps;
                    gaps.reserve(list.first.size());
                    qint64 last = 0;
                    for (qint64 key : list.first) {
                        gaps.push_back(key - last);
                        last = key;
                    }
                    terms[toUtf8(term)] = {{"n", gaps}, {"nw", list.second}};
                }
                files.push_back(toUtf8(put(folder, QStringLiteral("search"),
                                           QStringLiteral("post-%1-%2-%3").arg(category).arg(segment).arg(bucket),
                                           {{"terms", terms}}, compressedPostings)));
            }
            const QString header = put(folder, QStringLiteral("search"), QStringLiteral("head-%1-%2").arg(category).arg(segment),
                                       {{"names", files}, {"buckets", buckets}});
            segments[toUtf8(categoryNames[category])][segment == 0 ? "frozen" : "current"] = toUtf8(header);
        }
    OrderedJson docs = OrderedJson::object();
    for (auto it = categoryDocs.cbegin(); it != categoryDocs.cend(); ++it) docs[toUtf8(it.key())] = it.value();
    set->searchIndex = {{"version", "2024.06.01"}, {"route", route},     {"current_year", 2024},
                        {"docs", papers},          {"category_docs", docs}, {"segments", segments}};
    return set;
}

// A freshly opened data set over the generated files, as each search of the Find papers panel opens one.
inline std::shared_ptr<PaperData> openGenerated(const GeneratedSet& set) {
    CorpusStoreOptions options;
    options.folder = set.folder();
    options.capBytes = qint64(1) << 40;
    return std::make_shared<PaperData>(CorpusStore::open(options), QStringLiteral("2024.06.01"),
                                       std::make_shared<const OrderedJson>(OrderedJson::object()),
                                       std::make_shared<const OrderedJson>(set.searchIndex));
}

}  // namespace tarnwell::bench
