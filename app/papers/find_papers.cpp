/*
 * Runs one search from start to finish: it takes the store, opens the data set, ranks paper ids,
 * reads the records behind them and passes their first categories on for prefetch. The steps run
 * strictly in turn, and an exception from one of them leaves the function before either closing
 * hook is called.
 */
#include "app/papers/find_papers.h"

#include "app/papers/paper_search.h"

namespace tarnwell {

QCoro::Task<QList<PaperHit>> findPapers(FindPapersContext context, QString query,
                                        std::optional<QHash<QString, double>> weights) {
    auto storeTask = context.store();
    const std::shared_ptr<CorpusStore> store = co_await std::move(storeTask);
    // The use times of the hundred or so files a search reads are saved once, when it ends.
    const CorpusIndexBatch batch(store);
    auto opening = openPaperData(store);
    const std::shared_ptr<PaperData> data = co_await std::move(opening);

    PaperSearchOptions options;
    if (weights) options.weights = std::move(*weights);
    auto searching = searchPapers(data, query, kFindPapersLimit, std::move(options));
    const QList<PaperSearchHit> hits = co_await std::move(searching);

    QStringList ids;
    for (const PaperSearchHit& hit : hits) ids << hit.id;
    auto reading = readPaperHits(data, ids);
    const QList<PaperHit> found = co_await std::move(reading);
    QList<PaperRecord> read;
    for (const PaperHit& hit : std::as_const(found)) read.append(hit.paper);
    // Both hooks may be unset, and calling an empty std::function would throw after the search had
    // already succeeded.
    if (context.enqueuePrefetch) context.enqueuePrefetch(primaryCategories(read), data);
    if (context.usageChanged) context.usageChanged();
    co_return found;
}

}  // namespace tarnwell
