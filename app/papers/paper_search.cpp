/*
 * Searches the downloaded index for a text query and ranks the papers it finds. tokenizeQuery
 * makes terms; searchOnce then reads three rounds of files, each chosen from the round before:
 * term statistics, category headers and postings. The statistics give each term its weight and,
 * unless a category is set, pick the categories to search. rankPapers merges the decoded postings
 * into a bounded, ordered list, on a worker when there are many. A term is routed to its file by
 * bucketOf, so that hash must agree with the one the index was built with.
 */
#include "app/papers/paper_search.h"

#include "app/core/crypto.h"
#include "app/core/worker.h"
#include "app/logging/logger.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tarnwell {

namespace {

// These names are also the keys under "route" and under each category of "segments" in the index.
const QStringList kSegments{QStringLiteral("frozen"), QStringLiteral("current")};

// Entries must be in lower case, because tokens are compared after tokenizeQuery has lowered them.
// The set is built on first use.
const QSet<QString>& stopWords() {
    static const QSet<QString> words{
        "a", "about", "also", "an", "and", "are", "as", "at", "be", "been", "being", "both", "but", "by", "can",
        "could", "did", "do", "does", "each", "for", "from", "had", "has", "have", "if", "in", "into", "is", "it",
        "its", "may", "might", "more", "most", "no", "not", "of", "on", "only", "or", "other", "our", "over", "so",
        "some", "such", "than", "that", "the", "their", "then", "there", "these", "they", "this", "those", "through",
        "to", "under", "was", "we", "were", "which", "while", "will", "with", "within", "would"};
    return words;
}

// Counts a surrogate pair as one, so the length limits in tokenizeQuery mean characters and not
// UTF-16 units. An unpaired surrogate counts as one too.
qsizetype codePoints(const QString& text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ++count;
    }
    return count;
}

// Code point order, so that texts outside the basic plane sort as their code points do.
bool codePointLess(const QString& a, const QString& b) {
    const QList<uint> left = a.toUcs4();
    const QList<uint> right = b.toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

double rounded4(double value) { return std::round(value * 10000.0) / 10000.0; }

// An integer that may be absent (none) but never of another type.
qint64 nonNegative(const ReadJson* value, const char* what, qint64 absent) {
    const auto number = optionalInteger(value, what);
    if (!number) return absent;
    if (*number < 0) paperDataError(QLatin1String(what) + QStringLiteral(" is negative"));
    return *number;
}

// An absent or null list gives an empty one, while one bad element rejects the whole list. Callers
// rely on the values being zero or more.
std::vector<qint64> integerList(const ReadJson* value, const char* what) {
    std::vector<qint64> numbers;
    const ReadJson* list = optionalList(value, what);
    if (!list) return numbers;
    numbers.reserve(list->size());
    for (const ReadJson& element : *list) {
        const auto number = jsonInteger(&element);
        if (!number) paperDataError(QLatin1String(what) + QStringLiteral(" holds a value that is not an integer"));
        if (*number < 0) paperDataError(QLatin1String(what) + QStringLiteral(" holds a negative value"));
        numbers.push_back(*number);
    }
    return numbers;
}

}  // namespace

// Decodes one term's entry. "n" and "nw" run in parallel, as do "s" and "sw", and each pair is cut
// to its shorter list, so rankPapers can index both with one counter. "n" holds gaps: 230100001
// followed by 5 stands for the keys 230100001 and 230100006.
TermPostings readTermPostings(const ReadJson& entry) {
    TermPostings postings;
    postings.gaps = integerList(jsonMember(entry, "n"), "n");
    postings.values = integerList(jsonMember(entry, "nw"), "nw");
    const size_t numeric = std::min(postings.gaps.size(), postings.values.size());
    postings.gaps.resize(numeric);
    postings.values.resize(numeric);
    // Keys must stay within what a running sum of gaps can hold.
    qint64 key = 0;
    for (qint64 gap : postings.gaps) {
        // key stays at or below half the range and gaps are not negative, so neither the
        // subtraction nor the sum can overflow.
        if (gap > std::numeric_limits<qint64>::max() / 2 - key) paperDataError(QStringLiteral("n runs past the key range"));
        key += gap;
    }
    postings.textValues = integerList(jsonMember(entry, "sw"), "sw");
    if (const ReadJson* ids = optionalList(jsonMember(entry, "s"), "s")) {
        const size_t count = std::min(ids->size(), postings.textValues.size());
        for (size_t i = 0; i < count; ++i) {
            const auto id = jsonText(&(*ids)[i]);
            if (!id) paperDataError(QStringLiteral("s holds a value that is not a text"));
            postings.textIds << *id;
        }
    }
    postings.textValues.resize(size_t(postings.textIds.size()));
    return postings;
}

namespace {

// The list under the segment has one file per bucket, and its length is the bucket count. The
// empty check must come first, since bucketOf divides by that length.
std::optional<QString> termRouteFile(const ReadJson& searchIndex, const QString& term, const QString& segment) {
    const ReadJson* route = optionalList(jsonMember(jsonMember(searchIndex, "route"), toUtf8(segment)), "route");
    if (!route || route->empty()) return std::nullopt;
    return jsonText(&(*route)[size_t(bucketOf(term, qint64(route->size())))]);
}

}  // namespace

// Compatibility normalization and lower case come before splitting, so variants of a letter give
// the same term. "The GPT-4 model" gives "gpt" and "model": "the" is a stop word and "4" is too
// short. Repeated words stay in the list; searchOnce removes them.
QStringList tokenizeQuery(const QString& text) {
    if (text.isEmpty()) return {};
    static const QRegularExpression word(QStringLiteral(R"([\p{L}\p{N}]+)"));
    const QString normal = text.normalized(QString::NormalizationForm_KC).toLower();
    QStringList tokens;
    for (auto it = word.globalMatch(normal); it.hasNext();) {
        const QString token = it.next().captured(0);
        const qsizetype length = codePoints(token);
        if (length >= 2 && length <= 40 && !stopWords().contains(token)) tokens << token;
    }
    return tokens;
}

// Takes the first four bytes of the SHA-256 digest as a big-endian number, modulo n. "abc" hashes
// to ba7816bf..., so with 16 buckets it falls into bucket 15. n must be at least 1, which both
// callers check.
int bucketOf(const QString& text, qint64 n) {
    const QByteArray digest = crypto::sha256(text.toUtf8());
    const quint32 head = (quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
                         (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3]));
    return int(head % quint64(n));
}

// Rarer terms weigh more: with n 1000, a df of 10 gives about 4.56. The added 1 keeps the result
// above zero even when df equals n.
double idfOf(double df, double n) { return std::log((n - df + 0.5) / (df + 0.5) + 1.0); }

double log1pStable(double x) {
    // For tiny x, 1.0 + x loses most of x's digits to rounding, so the first three terms of the
    // series are used instead.
    if (std::abs(x) > 0.0001) return std::log(1.0 + x);
    return x - x * x / 2.0 + x * x * x / 3.0;
}

// A key is yymm times 100000 plus the number within the month. 230100123 gives "2301.00123" and
// 140700123 gives "1407.0123", since arXiv numbers have five digits from 1501 on and four before.
QString paperIdOfKey(qint64 key) {
    const qint64 yymm = key / 100000;
    return QStringLiteral("%1.%2").arg(yymm, 4, 10, QChar(u'0')).arg(key % 100000, yymm > 1500 ? 5 : 4, 10, QChar(u'0'));
}

// Scores each category twice over the terms: by how unusually frequent the terms are in it, and by
// how many matches it holds. Up to three categories come from the first ranking and the second
// fills the list up to five.
QStringList chooseSearchCategories(const QMap<QString, TermStats>& statistics, double n,
                                   const QHash<QString, qint64>& categoryDocs) {
    QHash<QString, double> lift;
    QHash<QString, double> count;
    for (const TermStats& stats : statistics) {
        // Skipping these avoids dividing by a df of zero below.
        if (stats.df == 0) continue;
        const double idf = idfOf(double(stats.df), n);
        for (auto it = stats.categoryCounts.cbegin(); it != stats.categoryCounts.cend(); ++it) {
            const double docs = double(categoryDocs.value(it.key(), 0));
            // Compares the term's share in the category with its share overall. With n 1000 and df
            // 100, a category of 50 papers holding it 20 times gives 0.4 * 10 = 4, while average
            // use gives 1. A category of unknown size gets no lift but still counts below.
            lift[it.key()] += docs == 0 ? 0.0 : idf * log1pStable((double(it.value()) / docs) * n / double(stats.df));
            count[it.key()] += idf * log1pStable(double(it.value()));
        }
    }
    const auto ranked = [](const QHash<QString, double>& scores) {
        QStringList keys = scores.keys();
        std::sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) {
            if (scores[a] != scores[b]) return scores[a] > scores[b];
            // Equal scores fall back to the name, because the key order of a QHash is not fixed.
            return codePointLess(a, b);
        });
        return keys;
    };
    // If lift ranks A, B, C first and count ranks B, D, A, E, the result is A, B, C, D, E.
    QStringList result = ranked(lift).mid(0, 3);
    for (const QString& key : ranked(count)) {
        if (result.size() >= 5) break;
        if (!result.contains(key)) result << key;
    }
    return result;
}

// Adds up the terms' weighted levels per paper and returns the best limit papers. Papers that hit
// all main terms come first, then those with the smaller marker excess, then the higher score,
// then the smaller id. A limit of zero or less gives an empty list.
std::vector<RankedPaper> rankPapers(const std::vector<ScoredTerm>& terms, int mainCount, int limit) {
    struct Paper {
        double score = 0;
        double matched = 0;
        int mainHits = 0;
        qint64 marker = 0;
        bool scored = false;
    };
    double totalWeight = 0;
    for (const ScoredTerm& term : terms) totalWeight += term.weight;
    std::unordered_map<qint64, Paper> papers;
    // Papers listed by text id get the keys -1, -2 and so on. Numeric keys are sums of
    // non-negative gaps, so the two kinds cannot collide.
    QHash<QString, qint64> textKeys;
    std::unordered_map<qint64, QString> keyTexts;
    std::vector<qint64> firstScored;
    for (const ScoredTerm& term : terms) {
        // Holds the best level per paper for this term alone. A paper listed under several
        // categories is met more than once but must score once per term.
        std::unordered_map<qint64, qint64> strength;
        std::vector<qint64> strengthOrder;
        std::vector<qint64> marked;
        const auto post = [&](qint64 key, qint64 value) {
            // A value packs two numbers: the low eight bits are the level and the rest is the
            // marker. 517 is 2 * 256 + 5, so level 5 and marker 2.
            const qint64 level = value & 255;
            auto [slot, added] = strength.try_emplace(key, 0);
            if (added) strengthOrder.push_back(key);
            if (level > slot->second) slot->second = level;
            if (value / 256 > 0) {
                // This may create a record for a paper whose level is zero. It stays out of
                // firstScored and so out of the result.
                Paper& paper = papers[key];
                paper.marker = value / 256;
                marked.push_back(key);
            }
        };
        for (const TermPostings& postings : term.postings) {
            qint64 key = 0;
            for (size_t i = 0; i < postings.gaps.size(); ++i) {
                key += postings.gaps[i];
                post(key, postings.values[i]);
            }
            for (qsizetype i = 0; i < postings.textIds.size(); ++i) {
                const QString& id = postings.textIds[i];
                auto found = textKeys.find(id);
                if (found == textKeys.end()) {
                    found = textKeys.insert(id, -1 - textKeys.size());
                    keyTexts[found.value()] = id;
                }
                post(found.value(), postings.textValues[size_t(i)]);
            }
        }
        for (qint64 key : strengthOrder) {
            const qint64 level = strength[key];
            if (level <= 0) continue;
            Paper& paper = papers[key];
            if (!paper.scored) {
                paper.scored = true;
                firstScored.push_back(key);
            }
            paper.score += term.weight * double(level);
            // Collects the weights of the matched terms without their levels; coverage is computed
            // from this.
            paper.matched += term.weight;
        }
        if (term.main) {
            // A paper marked in two posting lists of the same term must add one hit, or mainHits
            // could reach mainCount without all main terms.
            std::sort(marked.begin(), marked.end());
            marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
            for (qint64 key : marked) papers[key].mainHits += 1;
        }
    }
    const auto idOf = [&](qint64 key) { return key < 0 ? keyTexts[key] : paperIdOfKey(key); };
    const auto before = [&](qint64 a, qint64 b) {
        const Paper& left = papers[a];
        const Paper& right = papers[b];
        const bool leftAll = left.mainHits == mainCount;
        const bool rightAll = right.mainHits == mainCount;
        if (leftAll != rightAll) return leftAll;
        // With two main terms, a marker of 2 has an excess of 0 and sorts before a marker of 3.
        // Papers missing a main term are not told apart by their marker.
        const qint64 leftExtra = leftAll ? left.marker - mainCount : 0;
        const qint64 rightExtra = rightAll ? right.marker - mainCount : 0;
        if (leftExtra != rightExtra) return leftExtra < rightExtra;
        if (left.score != right.score) return left.score > right.score;
        // Ids settle the remaining ties, so the result does not depend on the order in which
        // papers were met.
        return idOf(a) < idOf(b);
    };
    std::vector<qint64> kept;
    if (limit > 0) {
        // kept stays sorted and at most limit long, so a paper that does not beat the last one is
        // skipped without sorting the full set.
        for (qint64 key : firstScored) {
            if (int(kept.size()) >= limit && !before(key, kept.back())) continue;
            const auto at = std::upper_bound(kept.begin(), kept.end(), key, before);
            kept.insert(at, key);
            if (int(kept.size()) > limit) kept.pop_back();
        }
    }
    std::vector<RankedPaper> ranked;
    ranked.reserve(kept.size());
    for (qint64 key : kept) {
        const Paper& paper = papers[key];
        const bool allMain = paper.mainHits == mainCount;
        // Coverage is the matched share of the total weight: with weights 4 and 1, matching just
        // the first gives 0.8. A total of zero gives 0 instead of a division.
        ranked.push_back({totalWeight > 0 ? rounded4(paper.matched / totalWeight) : 0.0,
                          allMain && paper.marker == mainCount, idOf(key), rounded4(paper.score), allMain});
    }
    return ranked;
}

namespace {

// Does one whole search. The parameters are taken by value because the coroutine uses them after
// its waits.
QCoro::Task<QList<PaperSearchHit>> searchOnce(std::shared_ptr<PaperData> data, QString query, int limit,
                                              PaperSearchOptions options) {
    const auto start = std::chrono::steady_clock::now();
    QStringList terms = tokenizeQuery(query);
    terms.removeDuplicates();
    // The cut keeps the first terms in query order, so it has to come before the sort. With a
    // limit of 2, "quantum error codes" keeps "quantum" and "error".
    if (options.maxTerms) terms = terms.mid(0, std::max(0, *options.maxTerms));
    // A fixed order makes the floating point sums come out the same however the words were
    // arranged in the query.
    std::sort(terms.begin(), terms.end());
    if (terms.isEmpty()) co_return {};
    const ReadJson& index = data->searchIndex();
    const auto weightOf = [&](const QString& term) { return options.weights.value(term, 1.0); };

    const auto currentYear = optionalInteger(jsonMember(index, "current_year"), "current_year");
    // If current_year is 2024, a sinceYear of 2024 needs the "current" segment alone, while 2023
    // needs both. Both are also searched when either year is missing.
    const QStringList segments = options.sinceYear && currentYear && *options.sinceYear >= *currentYear
                                     ? QStringList{QStringLiteral("current")}
                                     : kSegments;
    const double n = double(nonNegative(jsonMember(index, "docs"), "docs", 1));

    // Term statistics, always over both segments.
    QHash<QString, QStringList> routeFiles;
    QStringList statFiles;
    for (const QString& term : std::as_const(terms))
        for (const QString& segment : kSegments)
            if (const auto file = termRouteFile(index, term, segment)) {
                // Both segments may route a term to the same file. Listing it twice would add that
                // file's df twice.
                if (!routeFiles[term].contains(*file)) routeFiles[term] << *file;
                statFiles << *file;
            }
    statFiles.removeDuplicates();
    auto readingStats = data->readSearchFiles(statFiles);
    const QHash<QString, JsonValue> statValues = co_await std::move(readingStats);
    QMap<QString, TermStats> statistics;
    for (const QString& term : std::as_const(terms)) {
        // Adds up the files of both segments: a df of 30 in one and 12 in the other gives 42. A
        // term in neither keeps a df of 0 and is not looked up in the postings.
        TermStats stats;
        for (const QString& file : routeFiles.value(term)) {
            const ReadJson* entry = jsonObject(jsonMember(jsonMember(*statValues.value(file), "terms"), toUtf8(term)));
            if (!entry) continue;
            stats.df += nonNegative(jsonMember(entry, "df"), "df", 0);
            if (const ReadJson* counts = jsonObject(jsonMember(entry, "c")))
                for (const auto& [category, count] : counts->items())
                    stats.categoryCounts[fromUtf8(category)] += nonNegative(&count, "c", 0);
        }
        statistics.insert(term, stats);
    }

    if (options.maxTerms) {
        QStringList ordered;
        for (const QString& term : std::as_const(terms))
            if (statistics[term].df > 0) ordered << term;
        std::sort(ordered.begin(), ordered.end(), [&](const QString& a, const QString& b) {
            if (weightOf(a) != weightOf(b)) return weightOf(a) > weightOf(b);
            if (statistics[a].df != statistics[b].df) return statistics[a].df < statistics[b].df;
            return a < b;
        });
        const QStringList chosen = ordered.mid(0, std::max(0, *options.maxTerms));
        terms.removeIf([&](const QString& term) { return !chosen.contains(term); });
        for (auto it = statistics.begin(); it != statistics.end();)
            it = chosen.contains(it.key()) ? std::next(it) : statistics.erase(it);
    }

    QStringList categories;
    // A category set by the caller is searched alone, and no ranking of categories takes place.
    if (options.category) {
        categories << *options.category;
    } else {
        QHash<QString, qint64> categoryDocs;
        if (const ReadJson* docs = jsonObject(jsonMember(index, "category_docs")))
            for (const auto& [category, count] : docs->items())
                categoryDocs.insert(fromUtf8(category), nonNegative(&count, "category_docs", 0));
        categories = chooseSearchCategories(statistics, n, categoryDocs);
    }

    QStringList headerFiles;
    QHash<QString, QString> headerOf;  // category + "/" + segment -> file
    for (const QString& category : std::as_const(categories))
        for (const QString& segment : segments)
            if (const auto file = jsonText(jsonMember(jsonMember(jsonMember(index, "segments"), toUtf8(category)),
                                                      toUtf8(segment)))) {
                // The key joins category and segment with U+001F; slot below must build the same
                // string to find the header again.
                headerOf.insert(category + u'\x1f' + segment, *file);
                headerFiles << *file;
            }
    headerFiles.removeDuplicates();
    auto readingHeaders = data->readSearchFiles(headerFiles);
    const QHash<QString, JsonValue> headers = co_await std::move(readingHeaders);

    QStringList candidates;
    for (const QString& term : std::as_const(terms))
        if (statistics.value(term).df > 0) candidates << term;

    QHash<QString, QString> postingFileOf;  // category, segment, term -> file
    QStringList postingFiles;
    for (const QString& category : std::as_const(categories))
        for (const QString& segment : segments) {
            const QString slot = category + u'\x1f' + segment;
            if (!headerOf.contains(slot)) continue;
            // A reference into a file that headers holds, so it stays valid for the rest of the
            // loop.
            const ReadJson& header = *headers.value(headerOf.value(slot));
            const ReadJson* names = optionalList(jsonMember(header, "names"), "names");
            const auto buckets = optionalInteger(jsonMember(header, "buckets"), "buckets");
            // A header that cannot route a term is skipped rather than divided by.
            if (!names || !buckets || *buckets < 1) continue;
            for (const QString& candidate : std::as_const(candidates)) {
                const auto bucket = size_t(bucketOf(candidate, *buckets));
                // The names list may be shorter than the bucket count; a term that falls past its
                // end has no posting file here.
                if (bucket >= names->size()) continue;
                if (const auto file = jsonText(&(*names)[bucket])) {
                    postingFileOf.insert(slot + u'\x1f' + candidate, *file);
                    postingFiles << *file;
                }
            }
        }
    postingFiles.removeDuplicates();
    auto readingPostings = data->readSearchFiles(postingFiles);
    const QHash<QString, JsonValue> postingValues = co_await std::move(readingPostings);

    double maxWeight = 0.0;
    for (const QString& candidate : std::as_const(candidates)) maxWeight = std::max(maxWeight, weightOf(candidate));
    // Where each term's posting entries lie is found here; reading them into lists is the bulk of
    // a search over a large set, so it goes with the ranking.
    struct LocatedTerm {
        // Plain pointers into the JSON that postingValues owns.
        std::vector<const ReadJson*> entries;
        bool main = false;
        double weight = 0;
    };
    std::vector<LocatedTerm> located;
    // Counts the postings from the list sizes without decoding them, to decide where the ranking
    // runs.
    qint64 postingCount = 0;
    int mainCount = 0;
    const auto listSize = [](const ReadJson* entry, const char* key) {
        const ReadJson* list = jsonList(jsonMember(entry, key));
        return list ? qint64(list->size()) : 0;
    };
    for (const QString& candidate : std::as_const(candidates)) {
        LocatedTerm term;
        for (const QString& category : std::as_const(categories))
            for (const QString& segment : segments) {
                const auto file = postingFileOf.constFind(category + u'\x1f' + segment + u'\x1f' + candidate);
                if (file == postingFileOf.cend()) continue;
                const ReadJson* entry =
                    jsonObject(jsonMember(jsonMember(*postingValues.value(file.value()), "terms"), toUtf8(candidate)));
                if (!entry) continue;
                term.entries.push_back(entry);
                postingCount += listSize(entry, "n") + listSize(entry, "s");
            }
        // The terms with the highest weight are the main ones: weights 1, 1 and 0.5 give two of
        // them. Without weights each term counts as 1, so all are main.
        term.main = weightOf(candidate) >= maxWeight;
        term.weight = idfOf(double(statistics.value(candidate).df), n) * weightOf(candidate);
        // A main term counts even when no entry was found for it in the chosen categories; then no
        // paper can hit all main terms.
        if (term.main) ++mainCount;
        located.push_back(std::move(term));
    }
    // The files stay held while their entries are read.
    const auto rank = [located = std::move(located), files = postingValues, mainCount, limit] {
        std::vector<ScoredTerm> scored;
        scored.reserve(located.size());
        for (const LocatedTerm& term : located) {
            ScoredTerm read{{}, term.main, term.weight};
            for (const ReadJson* entry : term.entries) read.postings.push_back(readTermPostings(*entry));
            scored.push_back(std::move(read));
        }
        return rankPapers(scored, mainCount, limit);
    };

    std::vector<RankedPaper> ranked;
    // Both branches run the same function, so the threshold changes where the work is done and not
    // the result.
    if (postingCount >= kRankOnWorkerPostings) {
        auto ranking = runOnWorker(std::move(rank));
        ranked = co_await std::move(ranking);
    } else {
        ranked = rank();
    }
    QList<PaperSearchHit> hits;
    // The hits keep the ranking's order, while the score and the main-term flags are dropped here.
    for (const RankedPaper& paper : ranked) hits.append({paper.id, paper.coverage});
    logDebug(QStringLiteral("[search] done"),
             {IntLogField(QStringLiteral("terms"), terms.size()), IntLogField(QStringLiteral("categories"), categories.size()),
              IntLogField(QStringLiteral("files"), statFiles.size() + headerFiles.size() + postingFiles.size()),
              IntLogField(QStringLiteral("hits"), hits.size()),
              DurationLogField(QStringLiteral("ms"), std::chrono::steady_clock::now() - start)});
    co_return hits;
}

}  // namespace

QCoro::Task<QList<PaperSearchHit>> searchPapers(std::shared_ptr<PaperData> data, QString query, int limit,
                                                PaperSearchOptions options) {
    // The store is fetched in its own statement because data is moved away in the next one, where
    // the order of evaluating arguments is not fixed.
    std::shared_ptr<CorpusStore> store = data->store();
    return notingDataErrors(std::move(store), searchOnce(std::move(data), std::move(query), limit, std::move(options)));
}

}  // namespace tarnwell
