#pragma once
// Errors of the map model: a stored JSON text that cannot become a record. A row whose JSON fails
// fails as a whole; no half-filled record is ever returned.

#include "app/core/errors.h"

#include <QString>

#include <exception>

namespace tarnwell {

class StoredJsonError : public Error {
public:
    using Error::Error;
};

// The text is not JSON at all (offset in bytes, -1 when not known).
class StoredJsonSyntaxError : public StoredJsonError {
public:
    explicit StoredJsonSyntaxError(const QString& message, qsizetype offset = -1)
        : StoredJsonError(message), offset_(offset) {}
    qsizetype offset() const { return offset_; }

private:
    qsizetype offset_;
};

// A value has the wrong JSON type for its field; path names it, e.g. "attributes[2].key".
class StoredJsonTypeError : public StoredJsonError {
public:
    StoredJsonTypeError(const QString& path, const QString& expected)
        : StoredJsonError(
              QStringLiteral("%1 must be %2").arg(path.isEmpty() ? QStringLiteral("value") : path, expected)),
          path_(path) {}
    const QString& path() const { return path_; }

private:
    QString path_;
};

}  // namespace tarnwell
