#pragma once
// What a model contributed to a node (its ai_contributions rows), read per node for the properties
// panel and the canvas badge. Each reader loads once and again after an invalidation.

#include "app/core/providers.h"
#include "app/db/map_database.h"

#include <qcoro/qcorotask.h>

#include <QColor>
#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// The node's rows, newest first.
QCoro::Task<QList<DbAiContribution>> contributionsOfNode(std::shared_ptr<MapDatabase> database, QString nodeId);
QCoro::Task<bool> hasAiContributions(std::shared_ptr<MapDatabase> database, QString nodeId);

struct NodeRef {
    QString mapId;
    QString nodeId;
};
QString keyText(const NodeRef& node);

// One load of a value, started when the reader is made; every wait gets its result or its error.
template <class T>
class LoadedValue {
public:
    explicit LoadedValue(QFuture<T> future) : future_(std::move(future)) {}
    QCoro::Task<T> value() const;
    // The value once it has loaded; none while it loads or when the load failed.
    std::optional<T> loaded() const;

private:
    QFuture<T> future_;
};

using NodeContributions = LoadedValue<QList<DbAiContribution>>;
using NodeHasContributions = LoadedValue<bool>;
using ContributedNodeIds = LoadedValue<QSet<QString>>;

// How long ago a row was added: "just now" (a time ahead of now included), minutes, hours, days, and
// from a week on the local date.
QString contributionAge(const Timestamp& addedAt, std::chrono::system_clock::time_point now);

// The kind badge of a row.
struct ContributionBadge {
    QString text;
    QColor colour;
};
ContributionBadge contributionBadge(const QString& contributionType);

// Hands the node's rows (none when they cannot be read) to onRows now and after every refresh of its
// reader, for as long as the context lives.
void followNodeContributions(ProviderScope& scope, const NodeRef& node, QObject* context,
                             std::function<void(QList<DbAiContribution>)> onRows);

// The map id of the key does not enter the query: a node's rows are its own in every map.
extern const ProviderFamily<NodeContributions, NodeRef> nodeContributions;
extern const ProviderFamily<NodeHasContributions, NodeRef> nodeHasAiContributions;
// The map's nodes with at least one row, by map id: the canvas draws their AI badge.
extern const ProviderFamily<ContributedNodeIds, QString> aiContributedNodeIds;

}  // namespace tarnwell
