#pragma once
// The app-wide paper data objects: one corpus store and one grounding lookup service per run, each
// built once on first use, and the paper services a chat turn calls.
//
// The download host is the preference "grove_download_base" in the program's preferences file (for
// example "https://data.example.org"); empty or missing, no data set is configured and every
// download fails as offline without a request.

#include "app/core/providers.h"
#include "app/core/shared_task.h"
#include "app/papers/article_tools.h"
#include "app/papers/corpus_store.h"
#include "app/papers/find_papers.h"
#include "app/papers/paper_grounding.h"
#include "app/papers/paper_services.h"
#include "app/papers/topic_follow.h"
#include "app/core/link_targets.h"

#include <QPointer>

#include <memory>

namespace tarnwell {

using CorpusStoreFuture = SharedTask<std::shared_ptr<CorpusStore>>;
using PaperLookupFuture = SharedTask<std::shared_ptr<PaperLookupService>>;
using ArticleDataUsageFuture = SharedTask<qint64>;

// Waits for the data directory and the stored settings, then opens the store with the cap they
// hold; follows the article-data switches (cap changes and the off switch) from then on.
extern const Provider<CorpusStoreFuture> corpusStoreProvider;
extern const Provider<PaperLookupFuture> paperLookupServiceProvider;
extern const Provider<TopicPrefetcher> topicPrefetcherProvider;
// The paper tools the agent offers, under the label "articles"; follows the article-data switch.
extern const Provider<ArticleToolSet> articleToolSetProvider;
// The bytes the store holds, read once per creation; invalidated whenever they may have changed.
extern const Provider<ArticleDataUsageFuture> articleDataUsageProvider;
// findPapers over the app's store; tests put their own search in its place.
extern const Provider<PaperSearchFunction> paperSearchProvider;
// The paper research run over the scope's paper tools and model client, each read when a run starts.
extern const Provider<PaperResearchRunner> paperResearchRunner;

// Deletes every downloaded file and has the usage read again.
QCoro::Task<> deleteArticleData(QPointer<ProviderScope> scope);
// Opens the store's folder with the platform's handler.
QCoro::Task<> openArticleDataFolder(QPointer<ProviderScope> scope, UrlOpener opener);

// The grounding lookup and the early lookup as the chat calls them; neither fails.
QCoro::Task<std::optional<GroundingResult>> lookupGrounding(ProviderScope& scope, QList<GroundingQuery> queries,
                                                            std::optional<QuestionPair> question);
QCoro::Task<> startEarlyLookup(ProviderScope& scope, QList<GroundingQuery> queries, std::optional<QuestionPair> question);
// Opens the grounding's data set ahead of the first question, unless article data is off, has no
// download host or the model will use the paper tools (which open it themselves); never fails.
QCoro::Task<> startEarlyPin(ProviderScope& scope, AiSettings settings);

PaperServices paperServicesOf(ProviderScope& scope);

}  // namespace tarnwell
