#pragma once
// The texts of a map tile.

#include "app/core/timestamp.h"
#include "app/db/tables.h"
#include "app/library/map_sort.h"

#include <QLocale>
#include <QString>

namespace tarnwell {

// "Opened <date>" under lastOpened for a map that was opened, else "Changed <date>".
QString mapDateLine(const DbMap& map, MapSort sort, const QLocale& locale);

}  // namespace tarnwell
