#include "app/db/write_failure.h"

#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/db/database_file_error.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/storage/file_operations.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <optional>

namespace tarnwell {

namespace {

bool noRoom(const std::optional<OsError>& osError) {
    return osError && (osError->errorCode == ENOSPC || osError->errorCode == EDQUOT);
}

QString dataFolderReplacedSentence(const QString& folder) {
    return QStringLiteral("The data folder ") + folder +
           QStringLiteral(" was replaced by another folder while it was in use.");
}

std::optional<QString> folderFailure(const QString& folder, bool refusedWrite) {
    if (!localFiles().isDirectory(folder)) return dataFolderGoneSentence(folder);
    if (refusedWrite || !localFiles().isWritableDirectory(folder)) return dataFolderUnwritableSentence(folder);
    return std::nullopt;
}

// The engine says "attempt to write a readonly database" or "unable to open database file", and the
// file layer gives the system's text, where the folder was renamed, removed or made read-only under it.
std::optional<QString> dataFolderFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseFileException& e) {
        const int code = e.primaryResultCode();
        if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN && code != SQLITE_IOERR && code != SQLITE_PERM)
            return std::nullopt;
        const QString folder = QFileInfo(e.file()).path();
        // The engine's open file is no longer the one at its path, yet the folder is there: another
        // folder (a symbolic link to one, say) stands where the data was.
        if (e.resultCode() == SQLITE_READONLY_DBMOVED && localFiles().isDirectory(folder))
            return dataFolderReplacedSentence(folder);
        return folderFailure(folder, code == SQLITE_READONLY);
    } catch (const FileOperationException& e) {
        if (e.changedFile().isEmpty()) return std::nullopt;
        return folderFailure(QFileInfo(e.changedFile()).path(), false);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

QString dataFolderUnwritableSentence(const QString& folder) {
    return QStringLiteral("The data folder can no longer be written to: ") + folder;
}

QString dataFolderGoneSentence(const QString& folder) {
    return QStringLiteral("The data folder ") + folder + QStringLiteral(" is no longer there.");
}

bool isDiskFull(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const SqliteException& e) {
        // Nested statements (an export into an attached file) report it as a plain error with the
        // engine's own text for it.
        return e.primaryResultCode() == SQLITE_FULL ||
               e.message().startsWith(QString::fromUtf8(sqlite3_errstr(SQLITE_FULL)));
    } catch (const FileOperationException& e) {
        return noRoom(e.osError());
    } catch (const FileSystemException& e) {
        return noRoom(e.osError());
    } catch (...) {
        return false;
    }
}

QString writeFailureReason(const std::exception_ptr& error, QString (*otherwise)(std::exception_ptr)) {
    if (isDiskFull(error)) return QStringLiteral("The disk is full. Free some space, then try again.");
    if (std::optional<QString> folder = dataFolderFailure(error)) return *folder;
    return otherwise(error);
}

QString writeFailureNotice(const QString& failed, const std::exception_ptr& error) {
    return failed + QLatin1Char(' ') + writeFailureReason(error);
}

QCoro::Task<bool> writeOrTell(QCoro::Task<> write, QString logLine, QString failed,
                              std::function<void(const QString& notice)> tell) {
    std::exception_ptr error;
    try {
        co_await std::move(write);
        co_return true;
    } catch (...) {
        error = std::current_exception();
    }
    logError(logLine, error);
    tell(writeFailureNotice(failed, error));
    co_return false;
}

void startWriteOrTell(QCoro::Task<> write, QString logLine, QString failed,
                      std::function<void(const QString& notice)> tell) {
    detach([](QCoro::Task<bool> told) -> QCoro::Task<> {
        co_await std::move(told);
    }(writeOrTell(std::move(write), std::move(logLine), std::move(failed), std::move(tell))));
}

}  // namespace tarnwell
