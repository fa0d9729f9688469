/*
 * Answers setup by asking the linked SQLite library for its cipher version. A version text means
 * success and is passed back, while an empty one becomes an "unavailable" error.
 */
#include "host/plugins/sqlcipher_plugin.h"

#include "bridge/channel_names.h"

#include <QVariantMap>

#include <sqlite3.h>

namespace tarnwell::host {

namespace {

// Empty when the engine has no encryption or the pragma cannot run.
QString cipherVersion() {
    // An in-memory database is enough for the question and touches no file.
    sqlite3* db = nullptr;
    QString version;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            if (text) version = QString::fromUtf8(text).trimmed();
        }
        // Finalized before the close, which would otherwise refuse with a busy error; a null
        // statement is accepted.
        sqlite3_finalize(statement);
    }
    // Needed even after a failed open, which can still hand back a connection.
    sqlite3_close(db);
    return version;
}

bridge::MethodResult setUp() {
    const QString version = cipherVersion();
    if (version.isEmpty())
        return bridge::MethodResult::error(QStringLiteral("unavailable"),
                                           QStringLiteral("The SQLite engine in this program has no encryption"));
    return bridge::MethodResult::success(QVariantMap{{QStringLiteral("cipherVersion"), version}});
}

}  // namespace

void SqlCipherPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kSqlCipher),
                                          [](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                              if (method == QLatin1String("setup")) return reply(setUp());
                                              reply(bridge::MethodResult::notImplemented());
                                          });
}

}  // namespace tarnwell::host
