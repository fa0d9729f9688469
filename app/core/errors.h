#pragma once
// Errors shared by every area. Each area adds its own small hierarchy on top of these.

#include <QString>
#include <QVariant>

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

}  // namespace tarnwell
