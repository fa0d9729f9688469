/*
 * Builds a reproducible set of papers, terms and postings, writes it as linked JSON files into a
 * temporary folder and opens it for searching. Files are written from the leaves up, because a
 * parent lists its children by names that contain a hash of their content. generateSet comes first
 * and leaves the top search index in memory; openGenerated needs nothing more. addPaperRecords is
 * the optional second step, which writes that index to disk with the paper records and fills the
 * descriptor. The set owns the folder, so it has to outlive whatever still reads from it.
 */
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
// Per segment, so the two segments together have 64 route files.
constexpr int kRouteFiles = 32;

// A free coroutine, not a lambda: its frame holds the arguments, while a lambda's captures would die
// with the temporary lambda before the task resumes.
template <class T>
QCoro::Task<> drive(QCoro::Task<T> task, QEventLoop& loop, std::optional<T>& result, std::exception_ptr& error) {
    // The outcome travels through the references, since await never awaits this coroutine itself.
    // They point at locals of await, which stays in its frame until one of them is set.
    try {
        T value = co_await std::move(task);
        result.emplace(std::move(value));
    } catch (...) {
        error = std::current_exception();
    }
    loop.quit();
}

// Runs a task to its end from ordinary code and returns its value or rethrows its exception. T
// cannot be void, because the value is held in a std::optional.
template <class T>
T await(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    auto driver = drive(std::move(task), loop, result, error);
    // A QCoro task starts running at once, so it may have finished already. Its quit() then came
    // before the loop was running and had no effect, and exec() would wait forever.
    if (!result && !error) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline QString termName(int i) { return QStringLiteral("term%1").arg(i); }

// Writes one hash-named file into the cache folder, gzip-compressed when asked, and gives its name
// without the area.
inline QString put(const QString& folder, const QString& area, const QString& stem, const OrderedJson& value,
                   bool compressed = false) {
    // The hash is taken before compression, so a value gets the same 12 hex digits either way and
    // only the suffix differs. Writing the same value again under the same stem just replaces the
    // file with equal content.
    const QByteArray json = QByteArray::fromStdString(compactJson(value));
    const QString name = stem + u'.' + QString::fromLatin1(crypto::sha256(json).toHex().left(12)) +
                         (compressed ? QStringLiteral(".json.gz") : QStringLiteral(".json"));
    const QByteArray bytes = compressed ? test::gzipped(json) : json;
    QDir().mkpath(folder + u'/' + area);
    QFile file(folder + u'/' + area + u'/' + name);
    // A short write throws as well, so no parent file is ever given the name of a truncated one.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) throw std::runtime_error("bench: write");
    return name;
}

// The temporary directory is deleted along with this object, and it cannot be copied, which is why
// the set is handed around by unique_ptr or reference.
struct GeneratedSet {
    QTemporaryDir dir;
    // The top of the search side, kept in memory: openGenerated passes it on directly, and
    // addPaperRecords writes it to a file.
    OrderedJson searchIndex;
    QString folder() const { return dir.path() + QStringLiteral("/corpus"); }
    // Set by addPaperRecords: the descriptor a download host serves beside the files in folder().
    std::string descriptor;
};

// Fewer buckets make fewer, larger posting files; compressed or not, the search reads them alike.
inline std::unique_ptr<GeneratedSet> generateSet(int papers, int buckets = 16, bool compressedPostings = false) {
    auto set = std::make_unique<GeneratedSet>();
    // The fixed seed makes runs with the same arguments draw the same terms and values, so their
    // timings can be compared.
    QRandomGenerator random(42);
    const QString folder = set->folder();
    // One slot per segment and route file, at segment * 32 + file: file 5 of segment 1 is slot 37.
    // A slot maps a term to its paper count and to its counts by category.
    std::vector<std::map<QString, std::pair<qint64, std::map<QString, qint64>>>> stats(2 * kRouteFiles);
    // (category, segment, bucket) -> term -> (keys, values)
    std::map<std::tuple<int, int, int>, std::map<QString, std::pair<std::vector<qint64>, std::vector<qint64>>>> postings;
    QHash<QString, qint64> categoryDocs;
    QStringList names;
    for (int term = 0; term < kVocabulary; ++term) names << termName(term);
    // Both numbers depend on the term's name alone, so they are worked out once here and not again
    // for each posting.
    std::vector<int> routeOf(kVocabulary), bucketOfTerm(kVocabulary);
    for (int term = 0; term < kVocabulary; ++term) {
        routeOf[size_t(term)] = bucketOf(names[term], kRouteFiles);
        bucketOfTerm[size_t(term)] = bucketOf(names[term], buckets);
    }
    QStringList categoryNames;
    for (int category = 0; category < kCategories; ++category) categoryNames << QStringLiteral("cat.%1").arg(category);
    for (int paper = 0; paper < papers; ++paper) {
        // Paper 0 gets key 200100000 and paper 90001 gets 200200001. Wrapping at 90,000 keeps the
        // last part within its five digits, and keys rise with the paper number, which the gaps
        // below rely on.
        const qint64 key = qint64(2001 + paper / 90000) * 100000 + paper % 90000;
        // The first four fifths go to segment 0, written as "frozen", and the rest to "current":
        // of 10 papers, 0 to 7 and then 8 and 9.
        const int segment = paper < papers * 4 / 5 ? 0 : 1;
        const int category = paper % kCategories;
        categoryDocs[categoryNames[category]] += 1;
        std::set<int> chosen;
        // The set drops repeated draws, so the loop goes on until the paper has eight different
        // terms.
        while (int(chosen.size()) < kTermsPerPaper) {
            const double u = random.generateDouble();
            // Cubing favours low term numbers: u = 0.5 gives term 500, so about half the draws
            // land in the first 500 of 4000. As u stays below 1, the index stays below 4000.
            chosen.insert(int(std::pow(u, 3.0) * kVocabulary));
        }
        for (int term : chosen) {
            const QString& name = names[term];
            auto& stat = stats[size_t(segment * kRouteFiles + routeOf[size_t(term)])][name];
            stat.first += 1;
            stat.second[categoryNames[category]] += 1;
            auto& list = postings[{category, segment, bucketOfTerm[size_t(term)]}][name];
            list.first.push_back(key);
            // Values run from 1 to 255, and about one in eight has 256 added, which gives 257 to
            // 511.
            list.second.push_back(qint64(random.bounded(1, 256)) + (random.bounded(8) == 0 ? 256 : 0));
        }
    }
    OrderedJson route = {{"frozen", OrderedJson::array()}, {"current", OrderedJson::array()}};
    // Files are listed in number order, so a term's route number is its position in the list. A
    // slot without terms still gets a file, or later positions would shift.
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
                // Indexing the map creates an empty entry where a bucket got no terms, so an empty
                // file is written and the list position still equals the bucket number.
                for (auto& [term, list] : postings[{category, segment, bucket}]) {
                    // Keys arrive in paper order already, so the gaps come straight from them.
                    std::vector<qint64> gaps;
                    gaps.reserve(list.first.size());
                    qint64 last = 0;
                    for (qint64 key : list.first) {
                        // The first gap is the whole key, since last starts at 0. Papers 0 and 40
                        // sharing a term give 200100000 and then 40.
                        gaps.push_back(key - last);
                        last = key;
                    }
                    // The two arrays run in parallel: the value at a position belongs to the paper
                    // reached by adding up the gaps to that position.
                    terms[toUtf8(term)] = {{"n", gaps}, {"nw", list.second}};
                }
                files.push_back(toUtf8(put(folder, QStringLiteral("search"),
                                           QStringLiteral("post-%1-%2-%3").arg(category).arg(segment).arg(bucket),
                                           {{"terms", terms}}, compressedPostings)));
            }
            // The bucket count is stored beside the names because a term's bucket can only be
            // found again with the count used to place it.
            const QString header = put(folder, QStringLiteral("search"), QStringLiteral("head-%1-%2").arg(category).arg(segment),
                                       {{"names", files}, {"buckets", buckets}});
            segments[toUtf8(categoryNames[category])][segment == 0 ? "frozen" : "current"] = toUtf8(header);
        }
    OrderedJson docs = OrderedJson::object();
    for (auto it = categoryDocs.cbegin(); it != categoryDocs.cend(); ++it) docs[toUtf8(it.key())] = it.value();
    // The version is spelled out again in addPaperRecords and openGenerated; change all three
    // together.
    set->searchIndex = {{"version", "2024.06.01"}, {"route", route},     {"current_year", 2024},
                        {"docs", papers},          {"category_docs", docs}, {"segments", segments}};
    return set;
}

// The papers side of the set, as the Find papers panel reads it: for every shard that one of the
// ids falls in, its 500 records (title, categories, date, authors, an abstract of some 700
// characters) and their topics, then the group files, the papers index, the core map, the search
// index and the descriptor that names both indexes.
inline void addPaperRecords(GeneratedSet& set, const QStringList& ids) {
    const QString folder = set.folder();
    const QString version = QStringLiteral("2024.06.01");
    QString abstract;
    while (abstract.size() < 700) abstract += QStringLiteral("We study the structure of the problem and show a bound. ");
    std::map<QString, std::set<QString>> shardsOfGroup;
    // Ids are reduced to sets of shards first, so several ids from one shard, or repeated ids,
    // cause its files to be written once.
    for (const QString& id : ids) {
        const QString shard = paperShard(id);
        shardsOfGroup[shardGroup(shard)].insert(shard);
    }
    OrderedJson groups = OrderedJson::object();
    OrderedJson topicGroups = OrderedJson::object();
    constexpr int kTopics = 50;
    for (const auto& [group, shards] : shardsOfGroup) {
        OrderedJson chunks = OrderedJson::object();
        OrderedJson topicChunks = OrderedJson::object();
        for (const QString& shard : shards) {
            const qint64 yymm = shard.section(u'/', 0, 0).toLongLong();
            // A shard is the yymm part and a block number: 2001/3 starts at 1500 and covers
            // numbers up to 1999. All 500 get records, whether or not generateSet made such a
            // paper.
            const qint64 first = shard.section(u'/', 1, 1).toLongLong() * 500;
            OrderedJson meta = OrderedJson::array();
            OrderedJson text = OrderedJson::array();
            OrderedJson topics = OrderedJson::object();
            for (qint64 number = first; number < first + 500; ++number) {
                const std::string id = toUtf8(paperIdOfKey(yymm * 100000 + number));
                // Agrees with the category in generateSet: 90,000 is a multiple of 20, so paper
                // 90007, whose number is 7, is in cat.7 on both sides.
                const std::string category = "cat." + std::to_string(number % kCategories);
                meta.push_back({{"id", id},
                                {"title", "On the structure of problem " + id},
                                {"categories", {category, "math.CO"}},
                                {"created", "2020-01-15"}});
                text.push_back({{"id", id}, {"authors", "A. Author, B. Author"}, {"abstract", toUtf8(abstract)}});
                // Topics run from 0 to 49, the same ids that the nodes of the core map get below.
                topics[id] = number % kTopics;
            }
            const QString stem = shard;
            // A slash in a file name would point into a subfolder that put does not create. The
            // chunk keys keep the shard's own form with the slash.
            const QString stemName = QString(stem).replace(u'/', u'-');
            chunks[toUtf8(shard)] = {
                {"meta", toUtf8(put(folder, QStringLiteral("papers"), QStringLiteral("meta-") + stemName, {{"papers", meta}}, true))},
                {"text", toUtf8(put(folder, QStringLiteral("papers"), QStringLiteral("text-") + stemName, {{"papers", text}}, true))}};
            topicChunks[toUtf8(shard)] =
                toUtf8(put(folder, QStringLiteral("papers"), QStringLiteral("topics-") + stemName, {{"topics", topics}}));
        }
        groups[toUtf8(group)] = toUtf8(put(folder, QStringLiteral("papers"), QStringLiteral("group-") + group, {{"chunks", chunks}}));
        topicGroups[toUtf8(group)] =
            toUtf8(put(folder, QStringLiteral("papers"), QStringLiteral("topic-group-") + group, {{"chunks", topicChunks}}));
    }
    OrderedJson nodes = OrderedJson::array();
    for (int topic = 0; topic < kTopics; ++topic) nodes.push_back({{"id", topic}, {"label", "Topic " + std::to_string(topic)}});
    const QByteArray map = QByteArray::fromStdString(compactJson(OrderedJson{{"nodes", nodes}}));
    QDir().mkpath(folder + QStringLiteral("/core/") + version);
    QFile mapFile(folder + QStringLiteral("/core/") + version + QStringLiteral("/map.json"));
    if (!mapFile.open(QIODevice::WriteOnly) || mapFile.write(map) != map.size()) throw std::runtime_error("bench: write");
    const QString papersIndex = put(folder, QStringLiteral("papers"), QStringLiteral("index"),
                                    {{"version", toUtf8(version)}, {"groups", groups}, {"topic_groups", topicGroups}});
    // Writes the index that generateSet left in the set, so that call has to come first.
    const QString searchIndex = put(folder, QStringLiteral("search"), QStringLiteral("index"), set.searchIndex);
    // put returns names without their area, so the area is put back in front here.
    set.descriptor = compactJson(OrderedJson{
        {"format_version", 1},
        {"version", toUtf8(version)},
        {"core", {{"format_version", 5}}},
        {"extensions",
         {{"papers", {{"format_version", 2}, {"index", toUtf8(QStringLiteral("papers/") + papersIndex)}}},
          {"search", {{"format_version", 4}, {"index", toUtf8(QStringLiteral("search/") + searchIndex)}}}}}});
}

// A freshly opened data set over the generated files, as each search of the Find papers panel opens one.
inline std::shared_ptr<PaperData> openGenerated(const GeneratedSet& set) {
    CorpusStoreOptions options;
    options.folder = set.folder();
    // 1 TiB, far more than a generated set takes. The cast comes before the shift because a 32-bit
    // int cannot be shifted by 40.
    options.capBytes = qint64(1) << 40;
    // The search index comes from memory and an empty object stands in the place before it, so
    // this works without the index files of addPaperRecords.
    return std::make_shared<PaperData>(CorpusStore::open(options), QStringLiteral("2024.06.01"),
                                       std::make_shared<const ReadJson>(OrderedJson::object()),
                                       std::make_shared<const ReadJson>(set.searchIndex));
}

}  // namespace tarnwell::bench
