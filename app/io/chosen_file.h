#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace tarnwell {

// A file the user picked: the last segment of its path and its whole content.
struct ChosenFile {
    QString name;
    QByteArray bytes;
    // Set, with no bytes, for a file that could not be read whole (too large, or refused by the
    // file system); the import names it as failed and goes on with the others.
    std::exception_ptr readFailure{};
};

}  // namespace tarnwell
