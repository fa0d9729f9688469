#include "app/core/private_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace tarnwell {

bool makePrivateDirectory(const QString& path, bool tightenExisting) {
    const QFileInfo info(path);
    if (!info.isDir()) {
        if (!QDir().mkpath(info.absolutePath())) return false;
        // mkdir(2) rather than mkpath: the mode is set as the folder appears, so it is never open to others.
        ::mkdir(QFile::encodeName(info.absoluteFilePath()).constData(), 0700);
        return QFileInfo(path).isDir();
    }
    if (tightenExisting) ::chmod(QFile::encodeName(info.absoluteFilePath()).constData(), 0700);
    return true;
}

}  // namespace tarnwell
