#pragma once
// Errors shared by every area. Each area adds its own small hierarchy on top of these.

#include <QString>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tarnwell {

// Base of the project's errors: the text is UTF-16 so that user-facing texts survive intact.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// An error whose message is shown to the user unchanged.
class UserFacingError : public Error {
public:
    using Error::Error;
};

// The user (or an owner) stopped the operation.
class Canceled : public Error {
public:
    explicit Canceled(const QString& reason = QStringLiteral("canceled")) : Error(reason), reason_(reason) {}
    const QString& reason() const { return reason_; }

private:
    QString reason_;
};

// A native plugin answered with an error.
class PlatformException : public Error {
public:
    PlatformException(QString code, const QString& message, QVariant details = {})
        : Error(message), code_(std::move(code)), details_(std::move(details)) {}
    const QString& code() const { return code_; }
    const QVariant& details() const { return details_; }

private:
    QString code_;
    QVariant details_;
};

// A channel method that no native plugin handles.
class MissingPluginException : public Error {
public:
    using Error::Error;
};

class StateError : public Error {
public:
    using Error::Error;
};

class ArgumentError : public Error {
public:
    using Error::Error;
};

class FormatException : public Error {
public:
    explicit FormatException(const QString& message, qsizetype offset = -1) : Error(message), offset_(offset) {}
    // -1 when the offset is not known.
    qsizetype offset() const { return offset_; }

private:
    qsizetype offset_;
};

class TimeoutException : public Error {
public:
    TimeoutException(const QString& message, std::chrono::milliseconds after) : Error(message), after_(after) {}
    std::chrono::milliseconds after() const { return after_; }

private:
    std::chrono::milliseconds after_;
};

// An error number of the operating system with its text.
struct OsError {
    int errorCode = 0;
    QString message;
};

// A file or folder operation failed.
class FileSystemException : public Error {
public:
    FileSystemException(const QString& message, QString path, std::optional<OsError> osError = std::nullopt)
        : Error(message), path_(std::move(path)), osError_(std::move(osError)) {}
    const QString& path() const { return path_; }
    const std::optional<OsError>& osError() const { return osError_; }

private:
    QString path_;
    std::optional<OsError> osError_;
};

class PathNotFoundException : public FileSystemException {
public:
    using FileSystemException::FileSystemException;
};

class PathAccessException : public FileSystemException {
public:
    using FileSystemException::FileSystemException;
};

// Throws the file-system error that matches the error number (ENOENT, EACCES/EPERM, or any other).
[[noreturn]] inline void throwFileSystemError(const QString& message, const QString& path, int errorCode) {
    OsError osError{errorCode, QString::fromLocal8Bit(std::strerror(errorCode))};
    if (errorCode == ENOENT) throw PathNotFoundException(message, path, std::move(osError));
    if (errorCode == EACCES || errorCode == EPERM) throw PathAccessException(message, path, std::move(osError));
    throw FileSystemException(message, path, std::move(osError));
}

// The database engine refused a statement (also a wrong key, which shows at the first read).
class SqliteException : public Error {
public:
    SqliteException(int extendedResultCode, const QString& message)
        : Error(message), extendedResultCode_(extendedResultCode) {}
    // The extended result code.
    int resultCode() const { return extendedResultCode_; }
    // The primary result code sits in the low byte of the extended one.
    int primaryResultCode() const { return extendedResultCode_ & 0xff; }

private:
    int extendedResultCode_;
};

// A network connection failed below HTTP.
class SocketException : public Error {
public:
    explicit SocketException(const QString& message, std::optional<OsError> osError = std::nullopt)
        : Error(message), osError_(std::move(osError)) {}
    const std::optional<OsError>& osError() const { return osError_; }

private:
    std::optional<OsError> osError_;
};

// A secure connection failed.
class TlsException : public Error {
public:
    explicit TlsException(const QString& message, std::optional<OsError> osError = std::nullopt)
        : Error(message), osError_(std::move(osError)) {}
    const std::optional<OsError>& osError() const { return osError_; }

private:
    std::optional<OsError> osError_;
};

// The peers could not agree on a secure connection (certificate, protocol).
class HandshakeException : public TlsException {
public:
    using TlsException::TlsException;
};

// The HTTP exchange itself broke (not an error status).
class HttpException : public Error {
public:
    using Error::Error;
};

// Starting or running a child process failed; the code is its exit code, when it ran.
class ProcessException : public Error {
public:
    explicit ProcessException(const QString& message, std::optional<int> errorCode = std::nullopt)
        : Error(message), errorCode_(errorCode) {}
    const std::optional<int>& errorCode() const { return errorCode_; }

private:
    std::optional<int> errorCode_;
};

class UnimplementedError : public Error {
public:
    using Error::Error;
};

class UnsupportedError : public Error {
public:
    using Error::Error;
};

}  // namespace tarnwell
