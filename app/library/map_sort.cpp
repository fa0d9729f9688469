/*
 * Orders maps by time or by name. mapSortsBefore compares two maps directly, while sortedMaps uses
 * it for the time sorts alone and repeats the name rules on lower-cased keys. The two versions of
 * the name order must therefore change together.
 */
#include "app/library/map_sort.h"

#include <algorithm>
#include <vector>

namespace tarnwell {

QString mapSortLabel(MapSort sort) {
    switch (sort) {
    case MapSort::lastOpened: return QStringLiteral("Last opened");
    case MapSort::lastChanged: return QStringLiteral("Last changed");
    case MapSort::nameAsc: return QStringLiteral("Name A\u2013Z");
    case MapSort::nameDesc: return QStringLiteral("Name Z\u2013A");
    }
    return {};
}

namespace {

// Negative, zero or positive as a comes before, with, or after b in the name order.
int nameOrder(const DbMap& a, const DbMap& b) {
    const int byName = a.title.toLower().compare(b.title.toLower());
    if (byName != 0) return byName;
    // Equal names: the later change first.
    return a.modifiedAt > b.modifiedAt ? -1 : a.modifiedAt < b.modifiedAt ? 1 : 0;
}

}  // namespace

bool mapSortsBefore(MapSort sort, const DbMap& a, const DbMap& b) {
    switch (sort) {
    case MapSort::lastOpened:
        // Maps that have been opened come before those that never were. This must precede the next
        // test, which reads b.lastOpened on the strength of a's having a value.
        if (a.lastOpened.has_value() != b.lastOpened.has_value()) return a.lastOpened.has_value();
        if (a.lastOpened && *a.lastOpened != *b.lastOpened) return *a.lastOpened > *b.lastOpened;
        return a.modifiedAt > b.modifiedAt;
    case MapSort::lastChanged: return a.modifiedAt > b.modifiedAt;
    case MapSort::nameAsc: return nameOrder(a, b) < 0;
    // Turning the order round also turns the tie-break round: of two equal names, the earlier
    // change comes first under Z–A.
    case MapSort::nameDesc: return nameOrder(a, b) > 0;
    }
    return false;
}

QList<DbMap> sortedMaps(QList<DbMap> maps, MapSort sort) {
    if (sort == MapSort::lastOpened || sort == MapSort::lastChanged) {
        std::stable_sort(maps.begin(), maps.end(),
                         [sort](const DbMap& a, const DbMap& b) { return mapSortsBefore(sort, a, b); });
        return maps;
    }
    // Each title in lower case once, not once per comparison: thousands of maps sort in a few
    // milliseconds.
    struct Keyed {
        QString name;
        // The map's index in maps, which stays valid because the keys are sorted and the maps stay
        // put.
        qsizetype at;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(maps.size()));
    for (qsizetype i = 0; i < maps.size(); ++i) keyed.push_back({maps[i].title.toLower(), i});
    const int direction = sort == MapSort::nameAsc ? 1 : -1;
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        int order = a.name.compare(b.name);
        if (order == 0) {
            const Timestamp& left = maps[a.at].modifiedAt;
            const Timestamp& right = maps[b.at].modifiedAt;
            order = left > right ? -1 : left < right ? 1 : 0;
        }
        // Multiplying by -1 gives Z–A. Equal keys yield 0, which is not less than 0, so the
        // comparison stays strict as std::stable_sort requires.
        return direction * order < 0;
    });
    QList<DbMap> sorted;
    sorted.reserve(maps.size());
    // Moving has to wait until the sort is done, since the comparator reads modifiedAt from maps.
    // Each index occurs once, so no map is moved twice.
    for (const Keyed& key : keyed) sorted.append(std::move(maps[key.at]));
    return sorted;
}

}  // namespace tarnwell
