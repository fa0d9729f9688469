#pragma once
// The map library's list: all maps rows as loaded, and the same list in the chosen order.

#include "app/core/providers.h"
#include "app/db/tables.h"
#include "app/library/map_sort.h"

#include <QList>
#include <QString>

#include <memory>

namespace tarnwell {

class MapDatabase;
class MapSortNotifier;

struct MapListState {
    enum class Status { loading, failed, loaded };
    Status status = Status::loading;
    // The load's error text when failed.
    QString error;
    QList<DbMap> maps;
    // The maps rows that cannot be read, in the order read; shown after the others, never sorted.
    QList<UnreadableRow> unreadable;
};

// Loads once; invalidate the provider to load again, or tell it the one map that changed.
class MapListNotifier : public Notifier<MapListState> {
    Q_OBJECT
public:
    // Starts the load; the notifier may go away before it ends.
    void load(std::shared_ptr<MapDatabase> database);
    // Reads the one maps row again: it replaces the listed one, joins the list, or leaves it when
    // it is gone. Before the list has loaded, or when the row cannot be read, the whole list is
    // read again.
    void reloadMap(const QString& mapId);
    // The map's row is gone.
    void dropMap(const QString& mapId);

private:
    void applyRow(const QString& mapId, std::optional<DbMap> row);
    // Loaded, and no newer load reading: a row told now is not overwritten by older pages.
    bool settled() const;
    std::shared_ptr<MapDatabase> database_;
    quint64 loads_ = 0;
    // The load whose rows the state holds.
    quint64 shownLoad_ = 0;
};

// Filled from the open database a page at a time, in the order of listMapsByLastOpened.
extern const Provider<MapListNotifier> mapListProvider;

// What the library changed itself, told to the list without reading every row again.
void reloadListedMap(ProviderScope& scope, const QString& mapId);
void dropListedMap(ProviderScope& scope, const QString& mapId);

// The loaded list sorted by the current sort, recomputed when either changes.
class SortedMapList : public Notifier<MapListState> {
    Q_OBJECT
public:
    SortedMapList(std::shared_ptr<MapSortNotifier> sort, std::shared_ptr<MapListNotifier> list);
    MapSort sort() const;

private:
    void recompute();
    std::shared_ptr<MapSortNotifier> sort_;
    std::shared_ptr<MapListNotifier> list_;
};

extern const Provider<SortedMapList> sortedMapListProvider;

}  // namespace tarnwell
