#include "app/library/map_list_model.h"

#include "app/library/library_analysis_places.h"
#include "app/library/map_tile_text.h"

#include <QLocale>

#include <algorithm>

namespace tarnwell {

namespace {

// Past this many rows out of place, one layout change costs the view less than a move each.
constexpr qsizetype kMostMoves = 64;

bool sameContent(const std::optional<DbMap>& a, const std::optional<DbMap>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->title == b->title && a->sourceFormat == b->sourceFormat && a->modifiedAt == b->modifiedAt &&
           a->lastOpened == b->lastOpened;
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

int MapListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(entries_.size()); }

const DbMap* MapListModel::mapAt(int row) const {
    if (row < 0 || row >= entries_.size() || !entries_[row].map) return nullptr;
    return &*entries_[row].map;
}

QString MapListModel::idAt(int row) const { return row >= 0 && row < entries_.size() ? entries_[row].id : QString(); }

QString MapListModel::titleAt(int row) const {
    return row >= 0 && row < entries_.size() ? entries_[row].title : QString();
}

Qt::ItemFlags MapListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    if (entries_[index.row()].map && selection_.active()) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant MapListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= entries_.size()) return {};
    const Entry& entry = entries_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: return entry.title;
    case MapIdRole: return entry.id;
    case UnreadableRole: return !entry.map.has_value();
    case DateLineRole: return entry.map ? mapDateLine(*entry.map, sort_, QLocale()) : QString();
    case SourceFormatRole: return entry.map ? entry.map->sourceFormat : QString();
    case Qt::CheckStateRole:
        if (!entry.map || !selection_.active()) return {};
        return selection_.contains(entry.id) ? Qt::Checked : Qt::Unchecked;
    case ChipsRole:
        if (!entry.map || !chips_) return {};
        return QVariant::fromValue(chips_->chipsOf(entry.id));
    case Qt::AccessibleTextRole:
        if (!entry.map) {
            const QString note = QStringLiteral("This map could not be read");
            return entry.title.isEmpty() ? note : QString(entry.title + QStringLiteral(", ") + note);
        }
        return QString(entry.title + QStringLiteral(", ") + mapDateLine(*entry.map, sort_, QLocale()) +
                       QStringLiteral(", ") + entry.map->sourceFormat);
    default: return {};
    }
}

void MapListModel::setList(const QList<DbMap>& maps, const QList<UnreadableRow>& unreadable, MapSort sort) {
    QList<Entry> next;
    next.reserve(maps.size() + unreadable.size());
    for (const DbMap& map : maps) next.append(Entry{map.id, map, map.id, map.title});
    QSet<QString> unreadableKeys;
    for (const UnreadableRow& row : unreadable) {
        Entry entry;
        entry.id = row.text(QStringLiteral("id")).value_or(QString());
        entry.title = row.text(QStringLiteral("title")).value_or(QString()).simplified();
        // A key no map id can take; rows without a readable id still get one each.
        entry.key = QStringLiteral("\u0001") + entry.id;
        for (int n = 2; unreadableKeys.contains(entry.key); ++n)
            entry.key = QStringLiteral("\u0001%1\u0001%2").arg(entry.id).arg(n);
        unreadableKeys.insert(entry.key);
        next.append(std::move(entry));
    }
    const bool datesChange = (sort == MapSort::lastOpened) != (sort_ == MapSort::lastOpened);
    sort_ = sort;
    apply(std::move(next));
    if (datesChange && !entries_.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(entries_.size()) - 1), {DateLineRole, Qt::AccessibleTextRole});
}

void MapListModel::apply(QList<Entry> next) {
    QHash<QString, int> nextAt;
    nextAt.reserve(next.size());
    for (int i = 0; i < next.size(); ++i) nextAt.insert(next[i].key, i);
    removeMissing(nextAt);
    reorder(nextAt);
    insertNew(next);
    // Every row is now where `next` has it; what changed within a row is told last.
    QList<int> changed;
    for (int i = 0; i < next.size(); ++i) {
        Entry& entry = entries_[i];
        if (sameContent(entry.map, next[i].map) && entry.title == next[i].title) continue;
        entry = std::move(next[i]);
        changed << i;
    }
    reindex();
    emitChanged(changed, {});
}

void MapListModel::relayout(const QList<int>& newRowOf) {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    QList<Entry> moved(entries_.size());
    for (int i = 0; i < entries_.size(); ++i) moved[newRowOf[i]] = std::move(entries_[i]);
    entries_ = std::move(moved);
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
    const auto gone = [&](int row) { return !nextAt.contains(entries_[row].key); };
    const QList<std::pair<int, int>> runs = runsOf(int(entries_.size()), gone);
    if (runs.isEmpty()) return;
    if (runs.size() > kMostMoves) {
        // Rows gone from all over the list: gathered at its end first, then removed at once.
        QList<int> newRowOf(entries_.size());
        int kept = 0;
        for (int i = 0; i < entries_.size(); ++i)
            if (!gone(i)) newRowOf[i] = kept++;
        int tail = kept;
        for (int i = 0; i < entries_.size(); ++i)
            if (gone(i)) newRowOf[i] = tail++;
        relayout(newRowOf);
        beginRemoveRows({}, kept, int(entries_.size()) - 1);
        entries_.resize(kept);
        endRemoveRows();
        return;
    }
    for (auto run = runs.crbegin(); run != runs.crend(); ++run) {
        beginRemoveRows({}, run->first, run->second);
        entries_.remove(run->first, run->second - run->first + 1);
        endRemoveRows();
    }
}

void MapListModel::reorder(const QHash<QString, int>& nextAt) {
    // Each row's place among the rows that stay, in the new order.
    QList<int> order;
    order.reserve(entries_.size());
    for (const Entry& entry : std::as_const(entries_)) order << nextAt.value(entry.key);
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
        entries_.move(from, landing);
        order.move(from, landing);
        endMoveRows();
    }
}

void MapListModel::insertNew(const QList<Entry>& next) {
    QSet<QString> present;
    present.reserve(entries_.size());
    for (const Entry& entry : std::as_const(entries_)) present.insert(entry.key);
    const auto fresh = [&](int i) { return !present.contains(next[i].key); };
    const QList<std::pair<int, int>> runs = runsOf(int(next.size()), fresh);
    if (runs.isEmpty()) return;
    if (runs.size() > kMostMoves) {
        // New rows all over the list, as an import brings: added at its end at once, then put in
        // their places.
        const int before = int(entries_.size());
        beginInsertRows({}, before, int(next.size()) - 1);
        QList<int> newRowOf;
        newRowOf.reserve(next.size());
        for (int i = 0; i < next.size(); ++i)
            if (!fresh(i)) newRowOf << i;
        for (int i = 0; i < next.size(); ++i) {
            if (!fresh(i)) continue;
            entries_.append(next[i]);
            newRowOf << i;
        }
        endInsertRows();
        relayout(newRowOf);
        return;
    }
    for (const auto& [first, last] : runs) {
        beginInsertRows({}, first, last);
        entries_.insert(first, last - first + 1, Entry{});
        for (int i = first; i <= last; ++i) entries_[i] = next[i];
        endInsertRows();
    }
}

void MapListModel::reindex() {
    rows_.clear();
    rows_.reserve(entries_.size());
    listed_.clear();
    for (int i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].map) continue;
        rows_.insert(entries_[i].id, i);
        listed_ << entries_[i].id;
    }
}

void MapListModel::emitChanged(const QList<int>& rows, const QList<int>& roles) {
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

void MapListModel::setSelection(const MapSelection& selection) {
    const MapSelection before = std::exchange(selection_, selection);
    if (entries_.isEmpty()) return;
    const QList<int> roles{Qt::CheckStateRole, Qt::AccessibleTextRole};
    if (before.active() != selection_.active()) {
        Q_EMIT dataChanged(index(0), index(int(entries_.size()) - 1), roles);
        return;
    }
    if (!selection_.active()) return;
    QList<int> changed;
    const auto note = [&](const QSet<QString>& from, const QSet<QString>& other) {
        for (const QString& id : from)
            if (!other.contains(id) && rows_.contains(id)) changed << rows_.value(id);
    };
    note(*before.selected, *selection_.selected);
    note(*selection_.selected, *before.selected);
    std::sort(changed.begin(), changed.end());
    if (!changed.isEmpty()) emitChanged(changed, roles);
}

void MapListModel::setChipSource(std::shared_ptr<MapChipSource> source) {
    disconnect(chipsConnection_);
    chips_ = std::move(source);
    if (chips_) {
        chipsConnection_ = connect(chips_.get(), &MapChipSource::chipsChanged, this, [this](const QString& mapId) {
            const int row = rowOf(mapId);
            if (row >= 0) Q_EMIT dataChanged(index(row), index(row), {ChipsRole});
        });
    }
    if (!entries_.isEmpty()) Q_EMIT dataChanged(index(0), index(int(entries_.size()) - 1), {ChipsRole});
}

}  // namespace tarnwell
