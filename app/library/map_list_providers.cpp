/*
 * Reads the maps rows page by page into a MapListNotifier, then republishes them in the chosen
 * order through SortedMapList. A load fills a state of its own and hands it over whole, so the
 * list shown before stays up until the new one is complete. Changes to one map are patched into
 * the loaded list by reloadMap and dropMap. Whenever the list is not settled, they start a full
 * load instead. The pair loads_ and shownLoad_ decides which load's result counts.
 */
#include "app/library/map_list_providers.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/library/map_sort_notifier.h"
#include "app/logging/error_kinds.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace tarnwell {

namespace {

// Rows per read: each read takes a few milliseconds, and the event loop turns between them.
constexpr int kPageRows = 2000;

QCoro::Task<> nextTurn() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

// The coroutine keeps the database alive but holds the notifier weakly. Since apply captures a
// bare this, it may run only after the notifier check at the end.
QCoro::Task<> loadInto(QPointer<MapListNotifier> notifier, std::shared_ptr<MapDatabase> database,
                       std::function<void(MapListState)> apply) {
    MapListState next;
    try {
        QString after;
        for (;;) {
            auto read = database->listMapsAfter(after, kPageRows);
            ReadableRows<DbMap> page = co_await std::move(read);
            // Taken before the moves below empty the page. Unreadable rows count too: 1990
            // readable and 10 unreadable rows are a full page, and more may follow.
            const qsizetype count = page.rows.size() + page.unreadable.size();
            // The next page starts after the largest id seen in either list. A row whose id cannot
            // be read gives an empty string, which never lowers it.
            for (const DbMap& map : std::as_const(page.rows)) after = std::max(after, map.id);
            for (const UnreadableRow& row : std::as_const(page.unreadable))
                after = std::max(after, row.text(QStringLiteral("id")).value_or(QString()));
            next.maps.append(std::move(page.rows));
            next.unreadable.append(std::move(page.unreadable));
            // 4500 rows end on the third page, with 500; exactly 4000 need a third, empty page to
            // end.
            if (count < kPageRows) break;
            co_await nextTurn();
            if (!notifier) co_return;
        }
        // The order listMapsByLastOpened gives: maps never opened after the others.
        std::stable_sort(next.maps.begin(), next.maps.end(), [](const DbMap& a, const DbMap& b) {
            // Maps opened at 5 and 9 and one never opened come out as 9, 5, never. Two never
            // opened compare equal and keep the order read.
            if (a.lastOpened.has_value() != b.lastOpened.has_value()) return a.lastOpened.has_value();
            return a.lastOpened && *a.lastOpened > *b.lastOpened;
        });
        next.status = MapListState::Status::loaded;
    } catch (...) {
        next.status = MapListState::Status::failed;
        next.error = errorText(std::current_exception());
    }
    if (notifier) apply(std::move(next));
}

QCoro::Task<> readRowInto(QPointer<MapListNotifier> notifier, std::shared_ptr<MapDatabase> database, QString mapId,
                          std::function<void(std::optional<DbMap>)> apply, std::function<void()> readAll) {
    std::optional<DbMap> row;
    try {
        auto read = database->mapById(mapId);
        row = co_await std::move(read);
    } catch (...) {
        // A row that does not read is set aside by the whole list's read.
        if (notifier) readAll();
        // Without this return, apply would get an empty row and take a map that still exists off
        // the list.
        co_return;
    }
    if (notifier) apply(std::move(row));
}

}  // namespace

void MapListNotifier::load(std::shared_ptr<MapDatabase> database) {
    database_ = database;
    // A newer load, started for a change made while this one read, is the one that counts.
    const quint64 load = ++loads_;
    detach(loadInto(QPointer<MapListNotifier>(this), std::move(database), [this, load](MapListState next) {
        // If load 2 starts while load 1 reads, loads_ is 2 when load 1 ends, and its rows are
        // dropped.
        if (load != loads_) return;
        // Set before the state, so that whatever the state change triggers already finds settled()
        // true after a successful load.
        shownLoad_ = load;
        setState(std::move(next));
    }));
}

void MapListNotifier::reloadMap(const QString& mapId) {
    // Without a database no load has started yet; the first one will read this change.
    if (!database_) return;
    // A load under way may have read before the change.
    if (!settled()) return load(database_);
    detach(readRowInto(
        QPointer<MapListNotifier>(this), database_, mapId,
        [this, mapId](std::optional<DbMap> row) { applyRow(mapId, std::move(row)); },
        [this] { load(database_); }));
}

// A failed load is not settled either, so the next change to a single map tries the whole read
// again.
bool MapListNotifier::settled() const {
    return state().status == MapListState::Status::loaded && shownLoad_ == loads_;
}

void MapListNotifier::dropMap(const QString& mapId) { applyRow(mapId, std::nullopt); }

void MapListNotifier::applyRow(const QString& mapId, std::optional<DbMap> row) {
    // Checked again because a load may have started while the single row was read. Its pages may
    // be older than this row, so another load replaces it.
    if (!settled()) {
        if (database_) load(database_);
        return;
    }
    editState([&](MapListState& list) {
        // Done whatever the row is now: a map that has become readable would otherwise be listed
        // twice, and a deleted one would stay.
        list.unreadable.removeIf(
            [&](const UnreadableRow& unreadable) { return unreadable.text(QStringLiteral("id")) == mapId; });
        const auto at = std::find_if(list.maps.begin(), list.maps.end(), [&](const DbMap& map) { return map.id == mapId; });
        if (at == list.maps.end()) {
            // Joins at the end, and a replaced map keeps its place; SortedMapList puts both where
            // the sort wants them.
            if (row) list.maps.append(std::move(*row));
        } else if (row) {
            *at = std::move(*row);
        } else {
            list.maps.erase(at);
        }
    });
}

void reloadListedMap(ProviderScope& scope, const QString& mapId) {
    // A list not created yet has nothing to patch, and its first load will read the row as it is
    // then.
    if (scope.isCreated(mapListProvider)) scope.read(mapListProvider)->reloadMap(mapId);
}

void dropListedMap(ProviderScope& scope, const QString& mapId) {
    if (scope.isCreated(mapListProvider)) scope.read(mapListProvider)->dropMap(mapId);
}

const Provider<MapListNotifier> mapListProvider(QStringLiteral("mapListProvider"), [](ProviderRef& ref) {
    auto notifier = std::make_shared<MapListNotifier>();
    notifier->load(ref.watch(mapDatabaseProvider));
    return notifier;
});

SortedMapList::SortedMapList(std::shared_ptr<MapSortNotifier> sort, std::shared_ptr<MapListNotifier> list)
    : sort_(std::move(sort)), list_(std::move(list)) {
    connect(sort_.get(), &NotifierBase::changed, this, &SortedMapList::recompute);
    connect(list_.get(), &NotifierBase::changed, this, &SortedMapList::recompute);
    // Takes over the present state at once; the connections only report later changes.
    recompute();
}

MapSort SortedMapList::sort() const { return sort_->state(); }

void SortedMapList::recompute() {
    MapListState next = list_->state();
    // Sorts a copy, leaving the notifier's own order alone. A loading or failed state passes
    // through unsorted, with its error.
    if (next.status == MapListState::Status::loaded) next.maps = sortedMaps(std::move(next.maps), sort_->state());
    setState(std::move(next));
}

const Provider<SortedMapList> sortedMapListProvider(QStringLiteral("sortedMapListProvider"), [](ProviderRef& ref) {
    return std::make_shared<SortedMapList>(ref.watch(mapSortProvider), ref.watch(mapListProvider));
});

}  // namespace tarnwell
