#pragma once

#include <QByteArray>
#include <QString>

namespace tarnwell {

// A file the user picked: the last segment of its path and its whole content.
struct ChosenFile {
    QString name;
    QByteArray bytes;
};

}  // namespace tarnwell
