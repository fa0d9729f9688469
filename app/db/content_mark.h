#pragma once
// Whether the database file changed between two moments, told by the engine's own counters.

#include <QtGlobal>

#include <optional>

struct sqlite3;

namespace tarnwell {

class SqliteConnection;

// Two equal readings of one connection say the file did not change in between: every write on the
// connection counts, also one not yet committed or later rolled back, and so does a commit of any
// other connection once a statement here has read the file since. A connection opened where a
// closed one was may give a reading equal to one of the closed connection's.
struct ContentMark {
    const sqlite3* connection = nullptr;
    qint64 changes = 0;
    unsigned dataVersion = 0;
    friend bool operator==(const ContentMark&, const ContentMark&) = default;
};

// None when the file cannot tell its changes.
std::optional<ContentMark> contentMark(const SqliteConnection& connection);

}  // namespace tarnwell
