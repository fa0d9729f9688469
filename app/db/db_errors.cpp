/*
 * Gives the database layer's errors and migration results their text, and tells a closed
 * database's error apart from any other.
 */
#include "app/db/db_errors.h"

#include <array>

namespace tarnwell {

namespace {

const QString kCipherUnavailableMessage = QStringLiteral(
    "PRAGMA cipher_version is empty: this build is linked against a plain sqlite3 without encryption support. "
    "Refusing to open the database to avoid reading or writing unencrypted data.");

}  // namespace

SqlCipherUnavailableException::SqlCipherUnavailableException() : Error(kCipherUnavailableMessage) {}

QString SqlCipherUnavailableException::toString() const {
    return QStringLiteral("SqlCipherUnavailableException: ") + message();
}

// An exception_ptr cannot be inspected in place, so it is rethrown here and sorted by the handler
// that catches it. Classes derived from DatabaseClosedException count too, a null pointer gives
// false, and the rethrown error never leaves this function.
bool isDatabaseClosedError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseClosedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString name(MigrationErrorCode code) {
    // Indexed by the enum's value, so the order must match MigrationErrorCode: databaseCorruption
    // is 4 and gives "MigrationErrorCode.databaseCorruption". A new code needs its entry at the
    // same place and a larger array size; at() throws for a value past the end.
    static const std::array<const char*, 7> names = {"diskFull",
                                                     "permissionDenied",
                                                     "sourceDatabaseLocked",
                                                     "destinationDatabaseExists",
                                                     "databaseCorruption",
                                                     "networkPathUnavailable",
                                                     "unknown"};
    return QStringLiteral("MigrationErrorCode.") + QLatin1String(names.at(static_cast<size_t>(code)));
}

QString DatabaseMigrationException::toString() const {
    return QStringLiteral("DatabaseMigrationException: ") + message();
}

QString MigrationResult::toString() const {
    auto boolText = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // An absent error or path prints as null; a present error adds its own toString(), which
    // carries the message but not the code.
    return QStringLiteral("MigrationResult(success: ") + boolText(success) + QStringLiteral(", switched: ") +
           boolText(switched) + QStringLiteral(", error: ") +
           (error ? error->toString() : QStringLiteral("null")) + QStringLiteral(", newDbPath: ") +
           newDbPath.value_or(QStringLiteral("null")) + QStringLiteral(", rollbackPerformed: ") +
           boolText(rollbackPerformed) + u')';
}

}  // namespace tarnwell
