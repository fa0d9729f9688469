#pragma once
// The library's maps as a list model: the sorted maps, then the rows that cannot be read. A new
// list is applied as the rows it changes (removed, moved, inserted, changed), never as a reset, so a
// view keeps its scroll place and current tile and draws again only what changed.

#include "app/db/tables.h"
#include "app/library/map_selection.h"
#include "app/library/map_sort.h"

#include <QAbstractListModel>
#include <QHash>

#include <memory>

namespace tarnwell {

class MapChipSource;

class MapListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        MapIdRole = Qt::UserRole + 1,
        // "Opened …" or "Changed …"; empty for a row that cannot be read.
        DateLineRole,
        SourceFormatRole,
        UnreadableRole,
        // QList<MapTileChip>.
        ChipsRole,
    };

    explicit MapListModel(QObject* parent = nullptr);
    ~MapListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    // Qt::DisplayRole is the title; Qt::CheckStateRole the selected flag, in selection mode only;
    // Qt::AccessibleTextRole names the tile for a screen reader.
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Applies the list as the rows that differ from the one shown. The model shares the list's rows
    // rather than copying them.
    void setList(const QList<DbMap>& maps, const QList<UnreadableRow>& unreadable, MapSort sort);
    void setSelection(const MapSelection& selection);
    void setChipSource(std::shared_ptr<MapChipSource> source);

    // The readable maps' ids in display order.
    QStringList listedIds() const;
    // -1 for a map not listed among the readable ones.
    int rowOf(const QString& mapId) const;
    // Null for a row that cannot be read.
    const DbMap* mapAt(int row) const;
    QString idAt(int row) const;
    // Empty when the title of a row that cannot be read cannot be read either.
    QString titleAt(int row) const;

private:
    struct Unreadable {
        // A key no map id can take, unique in the list even for rows without a readable id.
        QString key;
        QString id;
        QString title;
    };
    // A row while a new list is applied: the map or unreadable row it shows, in the old list or the new.
    struct Row {
        const DbMap* map = nullptr;
        const Unreadable* unreadable = nullptr;
        const QString& key() const { return map ? map->id : unreadable->key; }
    };
    QList<Row> currentRows() const;
    void removeMissing(const QHash<QString, int>& nextAt);
    void reorder(const QHash<QString, int>& nextAt);
    void insertNew(const QList<Row>& next);
    // Moves every row to newRowOf[its row] as one layout change.
    void relayout(const QList<int>& newRowOf);
    void emitChanged(const QList<int>& rows, const QList<int>& roles);
    void emitEveryRowChanged(const QList<int>& roles);
    Row rowAt(int row) const;

    QList<DbMap> maps_;
    // Each readable map's row: a tile's chips or selection changes find their row without a search
    // of the whole list.
    QHash<QString, int> rowOfMap_;
    QList<Unreadable> unreadable_;
    // Only while a new list is applied; the rows are maps_ then unreadable_ otherwise.
    QList<Row> applying_;
    bool isApplying_ = false;
    MapSort sort_ = MapSort::lastOpened;
    MapSelection selection_;
    std::shared_ptr<MapChipSource> chips_;
    QList<QMetaObject::Connection> chipsConnections_;
};

}  // namespace tarnwell
