#include "app/editor/ai_contributions.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/statement_group.h"

#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace tarnwell {

namespace {

template <class T>
QCoro::Task<> fulfil(std::shared_ptr<QPromise<T>> promise, QCoro::Task<T> load) {
    try {
        T value = co_await std::move(load);
        promise->addResult(std::move(value));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

template <class T>
std::shared_ptr<LoadedValue<T>> startLoad(QCoro::Task<T> load) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    auto reader = std::make_shared<LoadedValue<T>>(promise->future());
    detach(fulfil(promise, std::move(load)));
    return reader;
}

}  // namespace

template <class T>
QCoro::Task<T> LoadedValue<T>::value() const {
    QFuture<T> future = future_;
    co_return co_await future;
}

template class LoadedValue<QList<DbAiContribution>>;
template class LoadedValue<bool>;

QCoro::Task<QList<DbAiContribution>> contributionsOfNode(std::shared_ptr<MapDatabase> database, QString nodeId) {
    auto rows = database->aiContributions().select(columnEquals("node_id", nodeId), QStringLiteral("\"added_at\" DESC"));
    co_return co_await rows;
}

QCoro::Task<bool> hasAiContributions(std::shared_ptr<MapDatabase> database, QString nodeId) {
    auto first = database->aiContributions().selectFirstOrNull(columnEquals("node_id", nodeId));
    const auto row = co_await first;
    co_return row.has_value();
}

QString keyText(const NodeRef& node) { return node.mapId + u'/' + node.nodeId; }

const ProviderFamily<NodeContributions, NodeRef> nodeContributions(
    QStringLiteral("nodeContributions"), [](ProviderRef& ref, const NodeRef& node) {
        return startLoad(contributionsOfNode(ref.watch(mapDatabaseProvider), node.nodeId));
    });

const ProviderFamily<NodeHasContributions, NodeRef> nodeHasAiContributions(
    QStringLiteral("nodeHasAiContributions"), [](ProviderRef& ref, const NodeRef& node) {
        return startLoad(hasAiContributions(ref.watch(mapDatabaseProvider), node.nodeId));
    });

}  // namespace tarnwell
