#pragma once
// An engine error of a database that lives in a file, with that file: what the failure means to the
// user (a folder gone or read-only) is read from the folder, not from the engine's words.

#include "app/core/errors.h"

#include <QString>

namespace tarnwell {

class DatabaseFileException : public SqliteException {
public:
    DatabaseFileException(int extendedResultCode, const QString& message, QString file)
        : SqliteException(extendedResultCode, message), file_(std::move(file)) {}
    const QString& file() const { return file_; }

private:
    QString file_;
};

}  // namespace tarnwell
