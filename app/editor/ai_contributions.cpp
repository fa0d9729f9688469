/*
 * Loads AI contribution rows and offers them through providers whose value is a reader around a
 * load that has already started. The query coroutine runs detached and puts its outcome into a
 * future, so several waiters can share one query. A change to the contributions table invalidates
 * the provider, and the next read starts a new load. followNodeContributions listens for that
 * invalidation and passes the fresh rows to a callback.
 */
#include "app/editor/ai_contributions.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/statement_group.h"
#include "app/db/table_change.h"
#include "app/editor/position_backfill.h"
#include "app/core/text_helpers.h"

#include <QPointer>
#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace tarnwell {

namespace {

// Passes the load's value or exception on to the promise. Both paths reach finish(), without which
// whoever awaits the future would never resume.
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

// The reader holds only the future. The coroutine's own shared_ptr keeps the promise alive after
// this function has returned.
template <class T>
std::shared_ptr<LoadedValue<T>> startLoad(QCoro::Task<T> load) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    auto reader = std::make_shared<LoadedValue<T>>(promise->future());
    detach(fulfil(promise, std::move(load)));
    return reader;
}

// Undo, redo, merges and cascades write rows without telling the readers: a reader reads again
// after any change to the table, once the writing job has returned to the event loop.
template <class T>
void rereadOnContributionWrites(ProviderRef& ref, MapDatabase& database, Provider<T> self) {
    QPointer<ProviderScope> scope(&ref.scope());
    const auto connection = watchTables(database.tableWatch(), {TableId::aiContributions}, scope, [scope, self] {
        QMetaObject::invokeMethod(
            scope, [scope, self] { if (scope) scope->invalidate(self); }, Qt::QueuedConnection);
    });
    // Each run of a provider's builder adds a watch. Without this disconnect old watches would
    // pile up, and one table change would invalidate several times over.
    ref.onDispose([connection] { QObject::disconnect(connection); });
}

}  // namespace

template <class T>
QCoro::Task<T> LoadedValue<T>::value() const {
    // The copy lives in the coroutine frame, so a wait does not depend on the reader still
    // existing when it resumes.
    QFuture<T> future = future_;
    co_return co_await future;
}

template <class T>
std::optional<T> LoadedValue<T>::loaded() const {
    // Checked first because result() would block the calling thread until the load is done. It
    // also rethrows a stored exception, which becomes "none" below.
    if (!future_.isFinished()) return std::nullopt;
    try {
        return future_.result();
    } catch (...) {
        return std::nullopt;
    }
}

// The member bodies are in this source file, so a LoadedValue of another type needs its own line
// here or it will not link.
template class LoadedValue<QList<DbAiContribution>>;
template class LoadedValue<bool>;
template class LoadedValue<QSet<QString>>;

// The database is taken by value so that the coroutine keeps it alive until the query has
// finished.
QCoro::Task<QList<DbAiContribution>> contributionsOfNode(std::shared_ptr<MapDatabase> database, QString nodeId) {
    auto rows = database->aiContributions().select(columnEquals("node_id", nodeId), QStringLiteral("\"added_at\" DESC"));
    co_return co_await rows;
}

QCoro::Task<bool> hasAiContributions(std::shared_ptr<MapDatabase> database, QString nodeId) {
    auto first = database->aiContributions().selectFirstOrNull(columnEquals("node_id", nodeId));
    const auto row = co_await first;
    co_return row.has_value();
}

// Each unit is cut, not rounded: 3599 seconds give "59m ago" and 3600 give "1h ago". A time ahead
// of now makes the difference negative, which the first test catches.
QString contributionAge(const Timestamp& addedAt, std::chrono::system_clock::time_point now) {
    const qint64 seconds = (Timestamp::fromTimePoint(now).microsecondsSinceEpoch() - addedAt.microsecondsSinceEpoch()) / 1000000;
    if (seconds < 60) return QStringLiteral("just now");
    if (seconds < 3600) return QString::number(seconds / 60) + QStringLiteral("m ago");
    if (seconds < 86400) return QString::number(seconds / 3600) + QStringLiteral("h ago");
    if (seconds < 7 * 86400) return QString::number(seconds / 86400) + QStringLiteral("d ago");
    return dateTimeFromMillis(addedAt.millisecondsSinceEpoch()).toString(QStringLiteral("yyyy-MM-dd"));
}

// The type must match exactly, case included; an unknown one gets the neutral "AI" badge.
ContributionBadge contributionBadge(const QString& contributionType) {
    static const QList<std::pair<QString, ContributionBadge>> badges{
        {QStringLiteral("child_node"), {QStringLiteral("NODE"), QColor(0x19, 0x76, 0xD2)}},
        {QStringLiteral("detail"), {QStringLiteral("DETAIL"), QColor(0x2E, 0x7D, 0x32)}},
        {QStringLiteral("note"), {QStringLiteral("NOTE"), QColor(0xF5, 0x7F, 0x17)}},
        {QStringLiteral("link"), {QStringLiteral("LINK"), QColor(0x7C, 0x4D, 0xFF)}},
        {QStringLiteral("paper"), {QStringLiteral("PAPER"), QColor(0x00, 0x83, 0x8F)}},
    };
    for (const auto& [type, badge] : badges)
        if (type == contributionType) return badge;
    return {QStringLiteral("AI"), QColor(0x54, 0x6E, 0x7A)};
}

// Map "m1" and node "n7" give "m1/n7". followNodeContributions compares this text with the
// argument of the invalidated signal.
QString keyText(const NodeRef& node) { return node.mapId + u'/' + node.nodeId; }

const ProviderFamily<NodeContributions, NodeRef> nodeContributions(
    QStringLiteral("nodeContributions"), [](ProviderRef& ref, const NodeRef& node) {
        const auto database = ref.watch(mapDatabaseProvider);
        // Watching starts before the load, so a write that lands while the query runs still leads
        // to a reread. The two families below keep the same order.
        rereadOnContributionWrites(ref, *database, nodeContributions(node));
        return startLoad(contributionsOfNode(database, node.nodeId));
    });

const ProviderFamily<NodeHasContributions, NodeRef> nodeHasAiContributions(
    QStringLiteral("nodeHasAiContributions"), [](ProviderRef& ref, const NodeRef& node) {
        const auto database = ref.watch(mapDatabaseProvider);
        rereadOnContributionWrites(ref, *database, nodeHasAiContributions(node));
        return startLoad(hasAiContributions(database, node.nodeId));
    });

const ProviderFamily<ContributedNodeIds, QString> aiContributedNodeIds(
    QStringLiteral("aiContributedNodeIds"), [](ProviderRef& ref, const QString& mapId) {
        const auto database = ref.watch(mapDatabaseProvider);
        // The watch covers the whole table, so a change to rows of another map rereads this set as
        // well.
        rereadOnContributionWrites(ref, *database, aiContributedNodeIds(mapId));
        return startLoad(nodeIdsWithContributions(database, mapId));
    });

namespace {

QCoro::Task<> deliverRows(std::shared_ptr<NodeContributions> reader, QPointer<QObject> context,
                          std::function<void(QList<DbAiContribution>)> onRows) {
    QList<DbAiContribution> rows;
    try {
        auto loading = reader->value();
        rows = co_await std::move(loading);
    } catch (...) {
        // Shown as none.
    }
    // The context may have been destroyed during the wait, so it is checked again before the
    // callback runs.
    if (context) onRows(std::move(rows));
}

}  // namespace

void followNodeContributions(ProviderScope& scope, const NodeRef& node, QObject* context,
                             std::function<void(QList<DbAiContribution>)> onRows) {
    QPointer<ProviderScope> alive(&scope);
    const auto load = [alive, node, guard = QPointer<QObject>(context), onRows] {
        if (alive && guard) detach(deliverRows(alive->read(nodeContributions(node)), guard, onRows));
    };
    load();
    const QString key = keyText(node);
    // The signal identifies a provider by text: the name must stay equal to the one given to the
    // nodeContributions family above. With context as the receiver, the connection ends when it is
    // destroyed.
    QObject::connect(&scope, &ProviderScope::invalidated, context, [load, key](const QString& name, const QString& argument) {
        if (name == QStringLiteral("nodeContributions") && argument == key) load();
    });
}

}  // namespace tarnwell
