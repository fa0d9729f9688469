#include "app/library/map_list_model.h"

#include "app/library/library_analysis_places.h"
#include "app/library/map_tile_text.h"

#include <QLocale>

#include <algorithm>

namespace tarnwell {

namespace {

// Past this many rows out of place, one layout change costs the view less than a move each.
constexpr qsizetype kMostMoves = 64;

// What a tile shows of a map.
bool sameContent(const DbMap& a, const DbMap& b) {
    return a.title == b.title && a.sourceFormat == b.sourceFormat && a.modifiedAt == b.modifiedAt &&
           a.lastOpened == b.lastOpened;
}

// The positions in `order` that belong to one longest increasing run; the others must move.
QList<bool> inLongestRun(const QList<int>& order) {
    QList<int> tails;  // index into order of the last element of the best run of each length
    QList<int> before(order.size(), -1);
    for (int i = 0; i < order.size(); ++i) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), order[i],
                                         [&](int tail, int value) { return order[tail] < value; });
        if (at != tails.begin()) before[i] = *(at - 1);
        if (at == tails.end()) tails << i;
        else *at = i;
    }
    QList<bool> kept(order.size(), false);
    for (int i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = before[i]) kept[i] = true;
    return kept;
}

}  // namespace

MapListModel::MapListModel(QObject* parent) : QAbstractListModel(parent) {}

MapListModel::~MapListModel() = default;

int MapListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return int(isApplying_ ? applying_.size() : maps_.size() + unreadable_.size());
}

MapListModel::Row MapListModel::rowAt(int row) const {
    if (isApplying_) return applying_.at(row);
    if (row < maps_.size()) return {&maps_.at(row), nullptr};
    return {nullptr, &unreadable_.at(row - maps_.size())};
}

const DbMap* MapListModel::mapAt(int row) const {
    return row >= 0 && row < rowCount() ? rowAt(row).map : nullptr;
}

QString MapListModel::idAt(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    const Row at = rowAt(row);
    return at.map ? at.map->id : at.unreadable->id;
}

QString MapListModel::titleAt(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    const Row at = rowAt(row);
    return at.map ? at.map->title : at.unreadable->title;
}

int MapListModel::rowOf(const QString& mapId) const { return rowOfMap_.value(mapId, -1); }

QStringList MapListModel::listedIds() const {
    QStringList ids;
    ids.reserve(maps_.size());
    for (const DbMap& map : maps_) ids << map.id;
    return ids;
}

Qt::ItemFlags MapListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    if (rowAt(index.row()).map && selection_.active()) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant MapListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row row = rowAt(index.row());
    const DbMap* map = row.map;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: return map ? map->title : row.unreadable->title;
    case MapIdRole: return map ? map->id : row.unreadable->id;
    case UnreadableRole: return map == nullptr;
    case DateLineRole: return map ? mapDateLine(*map, sort_, QLocale()) : QString();
    case SourceFormatRole: return map ? map->sourceFormat : QString();
    case Qt::CheckStateRole:
        if (!map || !selection_.active()) return {};
        return selection_.contains(map->id) ? Qt::Checked : Qt::Unchecked;
    case ChipsRole:
        if (!map || !chips_) return {};
        return QVariant::fromValue(chips_->chipsOf(map->id));
    case Qt::AccessibleTextRole: {
        if (!map) {
            const QString note = QStringLiteral("This map could not be read");
            return row.unreadable->title.isEmpty() ? note : QString(row.unreadable->title + QStringLiteral(", ") + note);
        }
        return QString(map->title + QStringLiteral(", ") + mapDateLine(*map, sort_, QLocale()) + QStringLiteral(", ") +
                       map->sourceFormat);
    }
    default: return {};
    }
}

QList<MapListModel::Row> MapListModel::currentRows() const {
    QList<Row> rows;
    rows.reserve(rowCount());
    for (int i = 0; i < rowCount(); ++i) rows << rowAt(i);
    return rows;
}

void MapListModel::setList(const QList<DbMap>& maps, const QList<UnreadableRow>& unreadable, MapSort sort) {
    // Shared, not copied: the rows stay where the list keeps them.
    const QList<DbMap> nextMaps = maps;
    QList<Unreadable> nextUnreadable;
    nextUnreadable.reserve(unreadable.size());
    QSet<QString> keys;
    for (const UnreadableRow& row : unreadable) {
        Unreadable entry;
        entry.id = row.text(QStringLiteral("id")).value_or(QString());
        entry.title = row.text(QStringLiteral("title")).value_or(QString()).simplified();
        entry.key = QStringLiteral("\u0001") + entry.id;
        for (int n = 2; keys.contains(entry.key); ++n) entry.key = QStringLiteral("\u0001%1\u0001%2").arg(entry.id).arg(n);
        keys.insert(entry.key);
        nextUnreadable << std::move(entry);
    }
    QList<Row> next;
    next.reserve(nextMaps.size() + nextUnreadable.size());
    for (const DbMap& map : nextMaps) next << Row{&map, nullptr};
    for (const Unreadable& entry : std::as_const(nextUnreadable)) next << Row{nullptr, &entry};

    QHash<QString, int> nextAt;
    nextAt.reserve(next.size());
    for (int i = 0; i < next.size(); ++i) nextAt.insert(next[i].key(), i);
    applying_ = currentRows();
    isApplying_ = true;
    removeMissing(nextAt);
    reorder(nextAt);
    insertNew(next);
    // Every row is now where the new list has it; what changed within a row is told last.
    QList<int> changed;
    for (int i = 0; i < next.size(); ++i) {
        const Row& was = applying_[i];
        const Row& now = next[i];
        const bool same = was.map ? sameContent(*was.map, *now.map) : was.unreadable->title == now.unreadable->title;
        if (!same) changed << i;
    }
    const bool datesChange = (sort == MapSort::lastOpened) != (sort_ == MapSort::lastOpened);
    maps_ = nextMaps;
    // Backwards, so that an id listed twice finds its first row.
    rowOfMap_.clear();
    rowOfMap_.reserve(maps_.size());
    for (qsizetype i = maps_.size() - 1; i >= 0; --i) rowOfMap_.insert(maps_[i].id, int(i));
    unreadable_ = std::move(nextUnreadable);
    // Released, not kept at its capacity: between changes the rows are the lists themselves.
    applying_ = QList<Row>();
    isApplying_ = false;
    sort_ = sort;
    if (datesChange) emitEveryRowChanged({DateLineRole, Qt::AccessibleTextRole});
    else emitChanged(changed, {});
}

void MapListModel::relayout(const QList<int>& newRowOf) {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    QList<Row> moved(applying_.size());
    for (int i = 0; i < applying_.size(); ++i) moved[newRowOf[i]] = applying_[i];
    applying_ = std::move(moved);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before) after << index(newRowOf[old.row()], old.column());
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Runs of rows (first, last) for which `chosen` holds, in ascending order.
template <class Chosen>
QList<std::pair<int, int>> runsOf(int count, Chosen chosen) {
    QList<std::pair<int, int>> runs;
    for (int i = 0; i < count; ++i) {
        if (!chosen(i)) continue;
        if (!runs.isEmpty() && runs.last().second == i - 1) runs.last().second = i;
        else runs.append({i, i});
    }
    return runs;
}

void MapListModel::removeMissing(const QHash<QString, int>& nextAt) {
    const auto gone = [&](int row) { return !nextAt.contains(applying_[row].key()); };
    const QList<std::pair<int, int>> runs = runsOf(int(applying_.size()), gone);
    if (runs.isEmpty()) return;
    if (runs.size() > kMostMoves) {
        // Rows gone from all over the list: gathered at its end first, then removed at once.
        QList<int> newRowOf(applying_.size());
        int kept = 0;
        for (int i = 0; i < applying_.size(); ++i)
            if (!gone(i)) newRowOf[i] = kept++;
        int tail = kept;
        for (int i = 0; i < applying_.size(); ++i)
            if (gone(i)) newRowOf[i] = tail++;
        relayout(newRowOf);
        beginRemoveRows({}, kept, int(applying_.size()) - 1);
        applying_.resize(kept);
        endRemoveRows();
        return;
    }
    for (auto run = runs.crbegin(); run != runs.crend(); ++run) {
        beginRemoveRows({}, run->first, run->second);
        applying_.remove(run->first, run->second - run->first + 1);
        endRemoveRows();
    }
}

void MapListModel::reorder(const QHash<QString, int>& nextAt) {
    // Each row's place among the rows that stay, in the new order.
    QList<int> order;
    order.reserve(applying_.size());
    for (const Row& row : std::as_const(applying_)) order << nextAt.value(row.key());
    if (std::is_sorted(order.begin(), order.end())) return;
    QList<int> ranks = order;
    std::sort(ranks.begin(), ranks.end());
    for (int& place : order) place = int(std::lower_bound(ranks.begin(), ranks.end(), place) - ranks.begin());

    const QList<bool> kept = inLongestRun(order);
    // A new order for most of the list, as a sort change gives: the view keeps its current tile and
    // lays out once.
    if (std::count(kept.begin(), kept.end(), false) > kMostMoves) return relayout(order);
    // Each row outside the longest run already in order goes right after the row that precedes it
    // in the new order; taken by ascending place, that row is already where it belongs.
    QList<int> toMove;
    for (int i = 0; i < order.size(); ++i)
        if (!kept[i]) toMove << order[i];
    std::sort(toMove.begin(), toMove.end());
    for (const int place : std::as_const(toMove)) {
        const int from = int(order.indexOf(place));
        const int to = place == 0 ? 0 : int(order.indexOf(place - 1)) + 1;
        if (to == from || to == from + 1) continue;
        beginMoveRows({}, from, from, {}, to);
        const int landing = to > from ? to - 1 : to;
        applying_.move(from, landing);
        order.move(from, landing);
        endMoveRows();
    }
}

void MapListModel::insertNew(const QList<Row>& next) {
    QSet<QString> present;
    present.reserve(applying_.size());
    for (const Row& row : std::as_const(applying_)) present.insert(row.key());
    const auto fresh = [&](int i) { return !present.contains(next[i].key()); };
    const QList<std::pair<int, int>> runs = runsOf(int(next.size()), fresh);
    if (runs.isEmpty()) return;
    if (runs.size() > kMostMoves) {
        // New rows all over the list, as an import brings: added at its end at once, then put in
        // their places.
        const int before = int(applying_.size());
        beginInsertRows({}, before, int(next.size()) - 1);
        QList<int> newRowOf;
        newRowOf.reserve(next.size());
        for (int i = 0; i < next.size(); ++i)
            if (!fresh(i)) newRowOf << i;
        for (int i = 0; i < next.size(); ++i) {
            if (!fresh(i)) continue;
            applying_ << next[i];
            newRowOf << i;
        }
        endInsertRows();
        relayout(newRowOf);
        return;
    }
    for (const auto& [first, last] : runs) {
        beginInsertRows({}, first, last);
        applying_.insert(first, last - first + 1, Row{});
        for (int i = first; i <= last; ++i) applying_[i] = next[i];
        endInsertRows();
    }
}

void MapListModel::emitChanged(const QList<int>& rows, const QList<int>& roles) {
    if (rows.isEmpty()) return;
    // Runs of neighbours as one signal each; many scattered rows as one span.
    if (rows.size() > kMostMoves) {
        Q_EMIT dataChanged(index(rows.first()), index(rows.last()), roles);
        return;
    }
    for (int i = 0; i < rows.size();) {
        int j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        Q_EMIT dataChanged(index(rows[i]), index(rows[j]), roles);
        i = j + 1;
    }
}

void MapListModel::emitEveryRowChanged(const QList<int>& roles) {
    if (rowCount() > 0) Q_EMIT dataChanged(index(0), index(rowCount() - 1), roles);
}

void MapListModel::setSelection(const MapSelection& selection) {
    const MapSelection before = std::exchange(selection_, selection);
    if (rowCount() == 0) return;
    const QList<int> roles{Qt::CheckStateRole, Qt::AccessibleTextRole};
    if (before.active() != selection_.active()) return emitEveryRowChanged(roles);
    if (!selection_.active()) return;
    QSet<QString> flipped = *before.selected - *selection_.selected;
    flipped.unite(*selection_.selected - *before.selected);
    // Select all and the like: one span rather than a search for each row.
    if (flipped.size() > kMostMoves) return emitEveryRowChanged(roles);
    QList<int> changed;
    for (const QString& id : std::as_const(flipped))
        if (const int row = rowOf(id); row >= 0) changed << row;
    std::sort(changed.begin(), changed.end());
    emitChanged(changed, roles);
}

void MapListModel::setChipSource(std::shared_ptr<MapChipSource> source) {
    for (const QMetaObject::Connection& connection : std::as_const(chipsConnections_)) disconnect(connection);
    chipsConnections_.clear();
    chips_ = std::move(source);
    const auto everyRow = [this] { emitEveryRowChanged({ChipsRole}); };
    if (chips_) {
        chipsConnections_ << connect(chips_.get(), &MapChipSource::chipsChanged, this, [this](const QString& mapId) {
            const int row = rowOf(mapId);
            if (row >= 0) Q_EMIT dataChanged(index(row), index(row), {ChipsRole});
        });
        chipsConnections_ << connect(chips_.get(), &MapChipSource::everyChipChanged, this, everyRow);
    }
    everyRow();
}

}  // namespace tarnwell
