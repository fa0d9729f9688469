/*
 * Shows the date that the time sorts order by; the name sorts show the date of the last change.
 */
#include "app/library/map_tile_text.h"

#include "app/core/text_helpers.h"

namespace tarnwell {

QString mapDateLine(const DbMap& map, MapSort sort, const QLocale& locale) {
    if (sort == MapSort::lastOpened && map.lastOpened)
        return QStringLiteral("Opened ") + abbreviatedDate(*map.lastOpened, locale);
    return QStringLiteral("Changed ") + abbreviatedDate(map.modifiedAt, locale);
}

}  // namespace tarnwell
