#pragma once
// The errors and results of the database layer.

#include "app/core/errors.h"
#include "app/db/sql_value.h"

#include <QString>

#include <exception>
#include <optional>

namespace tarnwell {

// The running SQLite has no encryption: the database is never touched without it.
class SqlCipherUnavailableException : public Error {
public:
    SqlCipherUnavailableException();
    QString toString() const;
};

// A statement was issued on a database object that has been closed.
class DatabaseClosedException : public StateError {
public:
    DatabaseClosedException() : StateError(QStringLiteral("Channel was closed before receiving a response")) {}
};

// Whether the error is the closed database's: a request that came after the close, not a failure.
bool isDatabaseClosedError(const std::exception_ptr& error);

// A typed write was refused before any statement ran.
class InvalidDataException : public ArgumentError {
public:
    using ArgumentError::ArgumentError;
};

// A read that needs a row found none.
class NoElementError : public StateError {
public:
    NoElementError() : StateError(QStringLiteral("No element")) {}
};

// A stored row cannot become a typed row (NULL in a NOT NULL column, a number out of range).
class RowMappingException : public FormatException {
public:
    using FormatException::FormatException;
    // The whole stored row by column name, once a read of a result has found which row failed.
    const SqlRow& storedRow() const { return storedRow_; }
    void setStoredRow(SqlRow row) { storedRow_ = std::move(row); }

private:
    SqlRow storedRow_;
};

// A map cannot be opened because one of its rows cannot be read. The message says which part of
// the map, in words for the user; the cause is the reader's own error, for the log.
class DamagedMapError : public UserFacingError {
public:
    DamagedMapError(const QString& message, std::exception_ptr cause)
        : UserFacingError(message), cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

enum class MigrationErrorCode {
    diskFull,
    permissionDenied,
    sourceDatabaseLocked,
    destinationDatabaseExists,
    databaseCorruption,
    networkPathUnavailable,
    unknown,
};

// "MigrationErrorCode." followed by the value's name.
QString name(MigrationErrorCode code);

// A failed move of the database to another data directory.
class DatabaseMigrationException : public Error {
public:
    DatabaseMigrationException(MigrationErrorCode code, const QString& message) : Error(message), code_(code) {}
    MigrationErrorCode code() const { return code_; }
    QString toString() const;

    // Extra fields of particular codes.
    std::optional<qint64> requiredBytes;      // diskFull
    std::optional<qint64> availableBytes;     // diskFull
    std::optional<QString> path;              // permissionDenied
    std::optional<qint64> sourceFileSize;     // databaseCorruption
    std::optional<qint64> copiedFileSize;     // databaseCorruption

private:
    MigrationErrorCode code_;
};

struct MigrationResult {
    bool success = false;
    std::optional<DatabaseMigrationException> error;
    std::optional<QString> newDbPath;
    bool rollbackPerformed = false;
    bool switched = false;
    // The unencrypted backup of a legacy database went along with the rest.
    bool movedPlainBackup = false;

    QString toString() const;
};

}  // namespace tarnwell
