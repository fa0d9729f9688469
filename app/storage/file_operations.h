#pragma once
// The file operations of the key header, the settings file and the database rotation, behind
// one seam so that tests can make any single step fail.

#include "app/core/errors.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnwell {

// A file could not be read, written, renamed, copied or deleted.
class FileOperationException : public Error {
public:
    explicit FileOperationException(const QString& message, std::optional<OsError> osError = std::nullopt,
                                    QString changedFile = QString())
        : Error(message), osError_(std::move(osError)), changedFile_(std::move(changedFile)) {}
    // The system's error, when the failure came from a system call.
    const std::optional<OsError>& osError() const { return osError_; }
    // The file a write, rename or delete failed on; empty for a read. Its folder tells a data folder
    // gone or read-only from any other failure.
    const QString& changedFile() const { return changedFile_; }

private:
    std::optional<OsError> osError_;
    QString changedFile_;
};

class FileOperations {
public:
    virtual ~FileOperations() = default;

    virtual bool exists(const QString& path);
    virtual bool isDirectory(const QString& path);
    // A directory in which this process may make, change and delete files.
    virtual bool isWritableDirectory(const QString& path);
    virtual QByteArray readAll(const QString& path);
    // Writes the bytes to the path, flushes them to disk and closes the file.
    virtual void writeDurably(const QString& path, const QByteArray& bytes);
    // Replaces the target in one step when it exists.
    virtual void rename(const QString& from, const QString& to);
    virtual void copy(const QString& from, const QString& to);
    // Deletes the file when present.
    virtual void removeIfPresent(const QString& path);
    // The byte length of an existing file.
    virtual qint64 fileSize(const QString& path);
    // The bytes that may still be written in the directory's file system.
    virtual qint64 freeBytes(const QString& directory);
};

// The real file system.
FileOperations& localFiles();

}  // namespace tarnwell
