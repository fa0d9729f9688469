/*
 * Clears the data directory at start of what killed work left there. removeLeftovers asks for the
 * program lock, looks up the directory in force and hands both answers to removeLeftoversIn. That
 * one chooses the names by which other files are present, deletes them one by one, and then lets
 * completeInterruptedMoveIn finish or undo a move.
 */
#include "app/security/data_directory_leftovers.h"

#include "app/logging/logger.h"
#include "app/security/data_directory_move.h"
#include "app/security/database_files.h"
#include "app/security/key_header.h"
#include "app/settings/settings_store.h"
#include "app/storage/data_directory.h"
#include "app/storage/program_lock.h"

namespace tarnwell {

namespace {

// Catches its own errors, so that one file that cannot be removed does not keep the next ones from
// being tried.
void removeLeftover(const QString& directory, const QString& name, FileOperations& files) {
    const QString path = pathIn(directory, name);
    try {
        // Looked for first, so that the log names only files that were there.
        if (!files.exists(path)) return;
        files.removeIfPresent(path);
        logEvent(QStringLiteral("[startup] removed a file that interrupted work left"), LogLevel::info,
                 {IdLogField(QStringLiteral("file"), name)});
    } catch (...) {
        logWarn(QStringLiteral("[startup] a file that interrupted work left was not removed"),
                {IdLogField(QStringLiteral("file"), name), ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace

void removeLeftoversIn(const QString& directory, bool alone, std::chrono::system_clock::time_point now,
                       FileOperations& files) {
    if (alone) {
        QStringList names{QString::fromLatin1(data_files::kRekeyTemporary),
                          QString::fromLatin1(data_files::kRekeyTemporaryJournal),
                          QString::fromLatin1(kKeyHeaderFileName) + QStringLiteral(".tmp")};
        // Without the marker no rollback reads the other backups: the change completed or was undone.
        if (!files.exists(pathIn(directory, QString::fromLatin1(data_files::kDatabaseRotationBackup))))
            names << QString::fromLatin1(data_files::kHeaderRotationBackup)
                  << QString::fromLatin1(data_files::kSettingsRotationBackup);
        // Without the database the encrypted copy may be all there is of it (killed between the renames).
        if (files.exists(pathIn(directory, QString::fromLatin1(data_files::kDatabase))))
            names << QString::fromLatin1(data_files::kEncryptTemporary)
                  << QString::fromLatin1(data_files::kEncryptTemporaryJournal);
        // The list is complete before the first removal, so the checks above see the directory as
        // the killed work left it.
        for (const QString& name : names) removeLeftover(directory, name, files);
        // Needs the lock as well: without it, the journal and copies found might belong to a move
        // that another process is still making.
        completeInterruptedMoveIn(directory, files);
    }
    removeStaleSettingsTemporariesIn(directory, alone, now);
}

QCoro::Task<> removeLeftovers() {
    try {
        auto locking = holdProgramLock();
        // An answer other than held counts as not alone, which leaves just the stale settings
        // temporaries to remove.
        const bool alone = co_await std::move(locking) == ProgramLockState::held;
        auto locating = dataDirectory();
        const QString directory = co_await std::move(locating);
        removeLeftoversIn(directory, alone, std::chrono::system_clock::now());
    } catch (...) {
        logWarn(QStringLiteral("[startup] leftovers of interrupted work not looked for"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace tarnwell
