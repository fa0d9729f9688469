#pragma once
// Keying and checking a freshly opened connection before anything reads the file.

#include "app/db/sql_value.h"

#include <functional>
#include <memory>

namespace tarnwell {

class MasterKey;
class SqliteConnection;

// Runs "PRAGMA cipher_version" on a statement of its own and gives its rows.
QList<SqlRow> readCipherVersion(SqliteConnection& connection);
using CipherVersionReader = std::function<QList<SqlRow>(SqliteConnection&)>;

// Throws SqlCipherUnavailableException unless the engine names its cipher version. A refused
// pragma is logged as a warning first.
void verifySqlCipherPresent(SqliteConnection& connection, const CipherVersionReader& read = readCipherVersion);

// SQLCipher's raw-key text x'<64 lower-case hex digits>', built in one buffer with no temporary
// copies, so that wiping the result leaves the hex form nowhere.
QByteArray rawKeyText(const QByteArray& key);

// A missing or wiped key means the application is locked: StateError.
void requireLiveKey(const std::shared_ptr<MasterKey>& key);

// Applies the raw key, checks for encryption and sets the busy time-out. The key text lives only
// in a buffer that is wiped before this returns.
void keyDatabaseConnection(SqliteConnection& connection, const std::shared_ptr<MasterKey>& key,
                           const CipherVersionReader& readVersion = readCipherVersion);

}  // namespace tarnwell
