/*
 * Reads two engine counters into one comparable value: the change total sees only this
 * connection's writes, the data version also commits by others.
 */
#include "app/db/content_mark.h"

#include "app/db/sqlite_connection.h"

#include <sqlite3.h>

namespace tarnwell {

std::optional<ContentMark> contentMark(const SqliteConnection& connection) {
    unsigned version = 0;
    if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        return std::nullopt;
    return ContentMark{connection.handle(), sqlite3_total_changes64(connection.handle()), version};
}

}  // namespace tarnwell
