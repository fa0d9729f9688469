#pragma once
// The orders of the map library's list and their comparators.

#include "app/db/tables.h"
#include "app/model/model_enums.h"

#include <QList>
#include <QString>

namespace tarnwell {

enum class MapSort { lastOpened, lastChanged, nameAsc, nameDesc };

TW_ENUM_TABLE(MapSort, {MapSort::lastOpened, "lastOpened"}, {MapSort::lastChanged, "lastChanged"},
              {MapSort::nameAsc, "nameAsc"}, {MapSort::nameDesc, "nameDesc"})

QString mapSortLabel(MapSort sort);

// True when a comes before b under the sort.
bool mapSortsBefore(MapSort sort, const DbMap& a, const DbMap& b);

// A sorted copy; maps that compare equal keep their order.
QList<DbMap> sortedMaps(QList<DbMap> maps, MapSort sort);

}  // namespace tarnwell
