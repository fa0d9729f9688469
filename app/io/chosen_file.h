#pragma once

#include <QByteArray>
#include <QString>

namespace tarnwell {

// A file the user picked: the last segment of its path and its whole content.
struct ChosenFile {
    QString name;
    QByteArray bytes;
    // Set, with no bytes, for a file too large to be read whole; the import lists it as failed.
    bool tooLarge = false;
};

}  // namespace tarnwell
