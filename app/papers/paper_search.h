#pragma once
// Ranking the papers of an opened data set for a free-text query from its downloaded inverted index:
// term statistics through a hash route, the categories chosen from them, posting lists spread over
// hash buckets per category and time segment.

#include "app/papers/paper_data.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace tarnwell {

struct PaperSearchHit {
    QString id;
    double coverage = 0;

    bool operator==(const PaperSearchHit&) const = default;
};

struct PaperSearchOptions {
    QHash<QString, double> weights;  // per token; 1.0 when absent
    std::optional<QString> category;
    std::optional<int> maxTerms;
    std::optional<qint64> sinceYear;
};

struct TermStats {
    qint64 df = 0;
    QMap<QString, qint64> categoryCounts;
};

// The lists of one posting entry, already checked: gaps and values are non-negative.
struct TermPostings {
    std::vector<qint64> gaps;
    std::vector<qint64> values;
    QStringList textIds;
    std::vector<qint64> textValues;
};

struct ScoredTerm {
    std::vector<TermPostings> postings;
    bool main = false;
    double weight = 0;
};

struct RankedPaper {
    double coverage = 0;
    bool exact = false;
    QString id;
    double score = 0;
    bool allMain = false;

    bool operator==(const RankedPaper&) const = default;
};

// Rankings with this many postings or more run on a worker thread, with the reading of their lists.
inline constexpr qint64 kRankOnWorkerPostings = 20000;

// One term's entry of a posting file; a value of the wrong type, a negative value or gaps that run
// past the key range are data errors (FormatException).
TermPostings readTermPostings(const ReadJson& entry);

QStringList tokenizeQuery(const QString& text);
int bucketOf(const QString& text, qint64 n);
double idfOf(double df, double n);
QString paperIdOfKey(qint64 key);
double log1pStable(double x);
// Up to 5 categories: the best 3 by lift, then the best by count.
QStringList chooseSearchCategories(const QMap<QString, TermStats>& statistics, double n,
                                   const QHash<QString, qint64>& categoryDocs);
// Pure; safe on any thread.
std::vector<RankedPaper> rankPapers(const std::vector<ScoredTerm>& terms, int mainCount, int limit);

QCoro::Task<QList<PaperSearchHit>> searchPapers(std::shared_ptr<PaperData> data, QString query, int limit,
                                                PaperSearchOptions options = {});

}  // namespace tarnwell
