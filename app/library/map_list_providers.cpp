#include "app/library/map_list_providers.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/library/map_sort_notifier.h"
#include "app/logging/error_kinds.h"

#include <QPointer>

namespace tarnwell {

namespace {

QCoro::Task<> loadInto(QPointer<MapListNotifier> notifier, std::shared_ptr<MapDatabase> database,
                       std::function<void(MapListState)> apply) {
    MapListState next;
    try {
        auto read = database->listMapsByLastOpened();
        ReadableRows<DbMap> maps = co_await std::move(read);
        next.maps = std::move(maps.rows);
        next.unreadable = std::move(maps.unreadable);
        next.status = MapListState::Status::loaded;
    } catch (...) {
        next.status = MapListState::Status::failed;
        next.error = errorText(std::current_exception());
    }
    if (notifier) apply(std::move(next));
}

}  // namespace

void MapListNotifier::load(std::shared_ptr<MapDatabase> database) {
    detach(loadInto(QPointer<MapListNotifier>(this), std::move(database),
                    [this](MapListState next) { setState(std::move(next)); }));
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
    recompute();
}

MapSort SortedMapList::sort() const { return sort_->state(); }

void SortedMapList::recompute() {
    MapListState next = list_->state();
    if (next.status == MapListState::Status::loaded) next.maps = sortedMaps(std::move(next.maps), sort_->state());
    setState(std::move(next));
}

const Provider<SortedMapList> sortedMapListProvider(QStringLiteral("sortedMapListProvider"), [](ProviderRef& ref) {
    return std::make_shared<SortedMapList>(ref.watch(mapSortProvider), ref.watch(mapListProvider));
});

}  // namespace tarnwell
