#pragma once
// LM Studio's partly downloaded model files (".part") below its model folders on this computer:
// found to follow transfers LM Studio runs by itself, and deleted on request. Links are neither
// followed nor listed, so nothing outside the model folders is ever touched.

#include "app/runtimes/download_types.h"

#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

struct WalkedFile {
    QString path;
    qint64 size = 0;
    QDateTime modified;
};

// "<home>/models" of each LM Studio home that exists, in the order the `lms` tool is looked for.
QStringList lmStudioModelRoots();
// Files whose name matches, at most three folder levels below the root.
QList<WalkedFile> walkFiles(const QString& root, const QRegularExpression& pattern);
// "publisher/model" of a file in a model folder of a publisher folder below the root.
std::optional<QString> modelKeyForPath(const QString& root, const QString& path);
// Every ".part" file of every model root, each path once.
QList<ActiveDownload> scanActiveDownloads();
// Deletes the partial files of the model (compared without case); what could not be deleted is left.
PartialCleanup discardPartialFiles(const QString& model);

}  // namespace tarnwell
