#pragma once
// The errors and results of the database layer.

#include "app/core/errors.h"

#include <QString>

#include <optional>

namespace tarnwell {

// The running SQLite has no encryption: the database is never touched without it.
class SqlCipherUnavailableException : public Error {
public:
    SqlCipherUnavailableException();
    QString toString() const;
};

// The engine refused a statement (also a wrong key, which shows at the first read).
class SqliteException : public Error {
public:
    SqliteException(int resultCode, const QString& message) : Error(message), resultCode_(resultCode) {}
    // The extended SQLite result code.
    int resultCode() const { return resultCode_; }

private:
    int resultCode_;
};

// A statement was issued on a database object that has been closed.
class DatabaseClosedException : public StateError {
public:
    DatabaseClosedException() : StateError(QStringLiteral("The database has been closed")) {}
};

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

// A stored row cannot become a typed row (NULL in a NOT NULL column).
class RowMappingException : public FormatException {
public:
    using FormatException::FormatException;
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

    QString toString() const;
};

}  // namespace tarnwell
