/*
 * Carries out single file operations and turns each reported failure into a
 * FileOperationException. Two private helpers build these exceptions, so that the message, the
 * system error and the changed file are filled in the same way throughout. Reads and measurements
 * leave the changed file empty, while writes, renames and deletes name it. Copying is composed of
 * the virtual read and write, so an override of either takes effect there too.
 */
#include "app/storage/file_operations.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnwell {

namespace {

enum class Change { none, file };

[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason,
                       std::optional<OsError> osError = std::nullopt, Change change = Change::none) {
    throw FileOperationException(what + QStringLiteral(" failed for ") + path + QStringLiteral(": ") + reason,
                                 std::move(osError), change == Change::file ? path : QString());
}

[[noreturn]] void failWithErrno(const QString& what, const QString& path) {
    // Saved before anything else, because building the strings below may itself change errno.
    const int code = errno;
    const QString reason = QString::fromLocal8Bit(std::strerror(code));
    fail(what, path, reason, OsError{code, reason}, Change::file);
}

// Qt reports a write that found no room as a resource error, and keeps no error number.
std::optional<OsError> writeError(const QFile& file) {
    if (file.error() != QFileDevice::ResourceError) return std::nullopt;
    return OsError{ENOSPC, file.errorString()};
}

}  // namespace

bool FileOperations::exists(const QString& path) { return QFileInfo::exists(path); }

bool FileOperations::isDirectory(const QString& path) { return QFileInfo(path).isDir(); }

// Write permission alone is not enough: on a directory the execute bit is what allows its entries
// to be reached.
bool FileOperations::isWritableDirectory(const QString& path) {
    // access(2) asks the kernel, which knows read-only mounts as well as modes.
    return isDirectory(path) && ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

QByteArray FileOperations::readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("Reading"), path, file.errorString());
    QByteArray bytes = file.readAll();
    // QFile::readAll returns the bytes it got even when it stops at an error, so the error state
    // is what tells a short read from a whole file.
    if (file.error() != QFileDevice::NoError) fail(QStringLiteral("Reading"), path, file.errorString());
    return bytes;
}

void FileOperations::writeDurably(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // Every file written here holds user data or its keys: a new one is readable by its owner only.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail(QStringLiteral("Writing"), path, file.errorString(), std::nullopt, Change::file);
    // QFile buffers writes, so a full count does not yet mean that the system took the bytes. The
    // flush hands them to the kernel, and the fsync below asks for them to reach the disk. It
    // needs the open descriptor and so comes before the close.
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("Writing"), path, file.errorString(), writeError(file), Change::file);
    if (::fsync(file.handle()) != 0) failWithErrno(QStringLiteral("Flushing"), path);
    file.close();
}

void FileOperations::rename(const QString& from, const QString& to) {
    // rename(2) replaces an existing target atomically, which QFile::rename does not.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        failWithErrno(QStringLiteral("Renaming to ") + to, from);
}

// The source is read whole into memory first, so a failed read throws before the target is opened
// and truncated.
void FileOperations::copy(const QString& from, const QString& to) { writeDurably(to, readAll(from)); }

void FileOperations::removeIfPresent(const QString& path) {
    // QFileInfo::exists follows links and is false for one whose target is gone. The second test
    // catches that case, so a dangling link is deleted as well.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return;
    QFile file(path);
    if (!file.remove()) fail(QStringLiteral("Deleting"), path, file.errorString(), std::nullopt, Change::file);
}

qint64 FileOperations::fileSize(const QString& path) {
    const QFileInfo info(path);
    // Qt reports size 0 for a missing file, which would look like an empty one.
    if (!info.exists()) fail(QStringLiteral("Reading the size"), path, QStringLiteral("No such file"));
    return info.size();
}

qint64 FileOperations::freeBytes(const QString& directory) {
    const QStorageInfo storage(directory);
    if (!storage.isValid())
        fail(QStringLiteral("Measuring free space"), directory, QStringLiteral("Unknown file system"));
    return storage.bytesAvailable();
}

FileOperations& localFiles() {
    static FileOperations files;
    return files;
}

}  // namespace tarnwell
