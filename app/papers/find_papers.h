#pragma once
// The Find papers search: the local index of a freshly opened data set, the records and topics of
// its best hits, and the follow-ups every search owes (topic prefetch, a new usage figure).

#include "app/papers/paper_data.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

inline constexpr int kFindPapersLimit = 10;

struct FindPapersContext {
    std::function<QCoro::Task<std::shared_ptr<CorpusStore>>()> store;
    std::function<void(QSet<QString>, std::shared_ptr<PaperData>)> enqueuePrefetch;
    std::function<void()> usageChanged;
};

// Opens the data set afresh even for a query without a searchable word, so a new version and the
// descriptor's state show up with every search; raises what opening or reading raises.
QCoro::Task<QList<PaperHit>> findPapers(FindPapersContext context, QString query,
                                        std::optional<QHash<QString, double>> weights);

using PaperSearchFunction =
    std::function<QCoro::Task<QList<PaperHit>>(QString query, std::optional<QHash<QString, double>> weights)>;

}  // namespace tarnwell
