#pragma once
// The permission bits of a file or folder as the system keeps them (0600, 0700, ...).

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace tarnwell::test {

// 0 when the path cannot be read.
inline unsigned fileMode(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return status.st_mode & 0777;
}

}  // namespace tarnwell::test
