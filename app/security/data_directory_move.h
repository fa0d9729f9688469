#pragma once
// Moving the data files into another directory, or switching to a database that already lives
// there. The old directory stays whole and in force until the copy is proven readable and the
// preference points to the new one; only then are the old files deleted.

#include "app/db/db_errors.h"
#include "app/storage/file_operations.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class DataDirNotifier;

// The kinds of failure of a move, each with its code and the fields its text needs.
class DiskSpaceMigrationException : public DatabaseMigrationException {
public:
    DiskSpaceMigrationException(const QString& message, qint64 required, qint64 available)
        : DatabaseMigrationException(MigrationErrorCode::diskFull, message) {
        requiredBytes = required;
        availableBytes = available;
    }
};

class PermissionMigrationException : public DatabaseMigrationException {
public:
    PermissionMigrationException(const QString& message, const QString& deniedPath)
        : DatabaseMigrationException(MigrationErrorCode::permissionDenied, message) {
        path = deniedPath;
    }
};

class LockedSourceMigrationException : public DatabaseMigrationException {
public:
    explicit LockedSourceMigrationException(const QString& message)
        : DatabaseMigrationException(MigrationErrorCode::sourceDatabaseLocked, message) {}
};

class SizeMismatchMigrationException : public DatabaseMigrationException {
public:
    SizeMismatchMigrationException(const QString& message, qint64 source, qint64 copied)
        : DatabaseMigrationException(MigrationErrorCode::databaseCorruption, message) {
        sourceFileSize = source;
        copiedFileSize = copied;
    }
};

class UnknownMigrationException : public DatabaseMigrationException {
public:
    explicit UnknownMigrationException(const QString& message)
        : DatabaseMigrationException(MigrationErrorCode::unknown, message) {}
};

// The session key opens the directory's database and every page of it reads back; on a worker.
QCoro::Task<> proveDatabaseReadableIn(QString directory);

// What a move touches: the file system, and the proof that the copy opens with the session key.
struct DataMoveSteps {
    FileOperations* files = &localFiles();
    // Opens tarnwell.db in the directory with the session key and reads all of it; throws when it
    // cannot.
    std::function<QCoro::Task<>(QString directory)> proveReadable = proveDatabaseReadableIn;
};

// What a move finds at its destination. A tarnwell.db that is encrypted and has no key header
// beside it cannot be opened by anyone: most often it is the half copy of a move that was killed.
enum class DestinationContent { noDatabase, database, unopenableDatabase };
DestinationContent destinationContentOf(const QString& target, FileOperations& files = localFiles());

// What a move does with an unopenable database at the destination: refuse, or copy over it (once
// the user agreed).
enum class UnopenableDestination { refuse, replace };
// The failure of a move that refused to go over an unopenable database.
extern const char kUnopenableDestinationMessage[];

// Written into both directories before a copy starts and removed when the move has ended either
// way; the one at the destination also says once the copy was proven. A start that finds it
// finishes or undoes the move (completeInterruptedMoveIn).
inline constexpr char kMoveJournalFileName[] = "data_move.json";

// After a move was killed: in the directory it came from, the unfinished copy at the destination
// goes; in the directory it went to, the old files go when the copy had been proven (the switch
// was made), and the copy goes when it had not. Logs what it removed; a failure is logged and the
// journal stays for the next start.
void completeInterruptedMoveIn(const QString& directory, FileOperations& files = localFiles());

// The move: checks, switch to an existing database, or copy, compare and proof of the copy; then
// the preference; then the old files go. Every failure of the file work is in the result, with the
// old directory whole and the preference unchanged.
QCoro::Task<MigrationResult> moveDataDirectory(std::shared_ptr<DataDirNotifier> notifier, QString target,
                                               QString current, DataMoveSteps steps = {},
                                               UnopenableDestination unopenable = UnopenableDestination::refuse);

// The user text of a failed move.
QString describeMigrationError(const std::optional<DatabaseMigrationException>& error);
// "1023 B", "1.0 KB", "1.5 MB", "2.0 GB".
QString formatByteSize(qint64 bytes);

}  // namespace tarnwell
