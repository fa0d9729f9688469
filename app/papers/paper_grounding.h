#pragma once
// Grounding a chat turn in related papers: the opened data set reused for ten minutes, lookups
// whose three steps several callers share, the deadline of opening and building, and the block in
// the form that suits the current model.

#include "app/core/clock.h"
#include "app/core/shared_task.h"
#include "app/core/time_limit.h"
#include "app/llm/model_catalogue.h"
#include "app/papers/paper_data.h"
#include "app/papers/paper_services.h"
#include "app/papers/search_terms.h"

#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

struct PaperLookup {
    // When the data was there and when the terms were; the deadline leaves out the time between.
    struct Times {
        std::optional<std::chrono::system_clock::time_point> opened;
        std::optional<std::chrono::system_clock::time_point> termsChosen;
    };
    SharedTask<std::optional<GroundingResult>> result;
    SharedTask<std::shared_ptr<PaperData>> paperData;
    SharedTask<QList<GroundingQuery>> terms;
    std::shared_ptr<Times> times = std::make_shared<Times>();
};

inline constexpr auto kGroundingDeadline = std::chrono::seconds(4);
inline constexpr auto kPaperDataReuse = std::chrono::seconds(600);
inline constexpr int kGroundingBlockChars = 10000;

struct PaperLookupOptions {
    std::shared_ptr<CorpusStore> store;
    // The block of the current model's profile, read at each call.
    std::function<QString(const QList<PaperExcerpt>&)> renderBlock;
    std::function<void(QSet<QString> categories, std::shared_ptr<PaperData> data)> enqueuePrefetch =
        [](QSet<QString>, std::shared_ptr<PaperData>) {};
    std::function<QCoro::Task<std::optional<QList<SearchTerm>>>(SearchTermsRequest)> searchTerms;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    Timer timer = realTimer;
};

class PaperLookupService : public std::enable_shared_from_this<PaperLookupService> {
public:
    explicit PaperLookupService(PaperLookupOptions options) : options_(std::move(options)) {}

    // The opened data set, opened again once 600 s have passed.
    QCoro::Task<std::shared_ptr<PaperData>> paperData();
    PaperLookup startPaperLookup(QList<GroundingQuery> queries, std::optional<QuestionPair> question);
    // Never fails: a failing or unusable model falls back to the queries that hold subject words.
    QCoro::Task<QList<GroundingQuery>> selectTerms(QList<GroundingQuery> queries, std::optional<QuestionPair> question,
                                                   QStringList languages);
    QCoro::Task<std::optional<GroundingResult>> buildBlock(std::shared_ptr<PaperData> data, QList<GroundingQuery> terms);
    // None: nothing to ground or no paper good enough, or article data off; the empty block: failed.
    QCoro::Task<std::optional<GroundingResult>> lookup(QList<GroundingQuery> queries, std::optional<QuestionPair> question);
    QCoro::Task<> earlyLookup(QList<GroundingQuery> queries, std::optional<QuestionPair> question);

    qsizetype inFlightCount() const { return inFlight_.size(); }

private:
    PaperLookupOptions options_;
    std::shared_ptr<PaperData> opened_;
    std::chrono::system_clock::time_point openedAt_;
    QList<std::pair<QString, PaperLookup>> inFlight_;  // oldest first
};

QString lookupKey(const QList<GroundingQuery>& queries, const std::optional<QuestionPair>& question);
// The numbered form for the Gemma 3n profile, the plain form for every other.
QString papersBlock(const ModelProfile& profile, const QList<PaperExcerpt>& excerpts);
QString arxivAbstractUrl(const QString& id);

}  // namespace tarnwell
