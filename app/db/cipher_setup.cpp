/*
 * Keys a newly opened SQLite connection and makes sure the engine is SQLCipher before anything
 * else uses it. keyDatabaseConnection() runs the steps in a fixed order: check the key, install
 * the crypto functions, hand over the key as hex text, wipe that text, ask for the cipher version,
 * set the busy time-out. A step that fails throws, so the later ones do not run.
 */
#include "app/db/cipher_setup.h"

#include "app/db/cipher_provider.h"
#include "app/db/db_errors.h"
#include "app/db/sqlite_connection.h"
#include "app/logging/logger.h"
#include "app/storage/master_key.h"

#include <sqlite3.h>

namespace tarnwell {

QByteArray rawKeyText(const QByteArray& key) {
    static const char digits[] = "0123456789abcdef";
    QByteArray text(2 + key.size() * 2 + 1, '\0');
    qsizetype at = 0;
    text[at++] = 'x';
    text[at++] = '\'';
    for (const char byte : key) {
        // char may be signed: without the cast, byte 0xa7 could shift to a negative index. With
        // it, 0xa7 gives 'a' and then '7'.
        const auto value = static_cast<unsigned char>(byte);
        text[at++] = digits[value >> 4];
        text[at++] = digits[value & 0x0f];
    }
    text[at] = '\'';
    return text;
}

QList<SqlRow> readCipherVersion(SqliteConnection& connection) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(connection.handle(), "PRAGMA cipher_version", -1, &statement, nullptr);
    QList<SqlRow> rows;
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = sqlite3_step(statement);
        if (result != SQLITE_ROW) break;
        SqlRow row;
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        row.insert(QString::fromUtf8(sqlite3_column_name(statement, 0)),
                   text ? SqlValue(QString::fromUtf8(text)) : SqlValue());
        rows.append(row);
    }
    // Read before sqlite3_finalize(), which can change the connection's last error. A failed
    // prepare skips the loop and arrives here with a null statement, which finalizing ignores.
    const QString message = QString::fromUtf8(sqlite3_errmsg(connection.handle()));
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) throw SqliteException(result, message);
    return rows;
}

void verifySqlCipherPresent(SqliteConnection& connection, const CipherVersionReader& read) {
    QList<SqlRow> rows;
    try {
        rows = read(connection);
    } catch (...) {
        logWarn(QStringLiteral("[db] PRAGMA cipher_version was refused"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
        throw SqlCipherUnavailableException();
    }
    if (rows.isEmpty() || rows.first().isEmpty()) throw SqlCipherUnavailableException();
    const SqlValue& version = rows.first().first();
    if (isNull(version) || describe(version).trimmed().isEmpty()) throw SqlCipherUnavailableException();
}

void requireLiveKey(const std::shared_ptr<MasterKey>& key) {
    if (!key || key->destroyed())
        throw StateError(QStringLiteral("Database opened while locked: no master key in the session"));
}

void keyDatabaseConnection(SqliteConnection& connection, const std::shared_ptr<MasterKey>& key,
                           const CipherVersionReader& readVersion) {
    requireLiveKey(key);
    if (key->bytes().size() != MasterKey::kLength)
        throw StateError(QStringLiteral("The master key has the wrong length"));
    // Must come before sqlite3_key_v2(): a connection copies the table of functions when it is
    // keyed.
    useCachingCipherProvider();
    QByteArray keyText = rawKeyText(key->bytes());
    // Same effect as the key pragma, without the key passing through SQL text or the statement cache.
    const int result =
        sqlite3_key_v2(connection.handle(), "main", keyText.constData(), static_cast<int>(keyText.size()));
    // Wiped before the result is looked at, so that the throw below leaves no hex text behind
    // either.
    wipeKeyBytes(keyText);
    if (result != SQLITE_OK)
        throw SqliteException(result, QString::fromUtf8(sqlite3_errmsg(connection.handle())));
    verifySqlCipherPresent(connection, readVersion);
    // The only setting made: journal mode, page size and cache size stay the engine's own.
    connection.execute(QStringLiteral("PRAGMA busy_timeout = 30000"));
}

}  // namespace tarnwell
