#pragma once
// How exports reach the file system: safe names, whole-file writes that never leave a file half
// written, and the `.mm` files of chosen maps.

#include "app/model/map_document.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

namespace tarnwell {

// A file-name stem from a title: never empty, at most 80 UTF-16 units, no surrogate pair split.
QString safeFileName(const QString& title);

// Writes the bytes under a temporary name beside the path and renames it over the path, so a
// failed write leaves any file already there whole. Throws FileSystemException.
void writeFileReplacing(const QString& path, const QByteArray& bytes);

// The folder side of exports: picking a folder, which names exist there, and writing one file.
class FolderExportTarget {
public:
    virtual ~FolderExportTarget() = default;
    // The chosen folder, or none when the user cancels.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QWidget* parent) const = 0;
    virtual QSet<QString> existingNames(const QString& folder, const QStringList& names) const;
    virtual void writeFile(const QString& folder, const QString& name, const QByteArray& bytes) const;
};

struct ExportFile {
    QString fileName;
    QByteArray bytes;
};

// Hands out "stem.mm", then "stem (2).mm", ... comparing names without regard to case.
class ExportFileNames {
public:
    QString uniqueExportFileName(const QString& stem);

private:
    QSet<QString> handedOut_;
};

// One file per sheet: documents in order, sheets by display order. Writer errors propagate.
QList<ExportFile> buildFreeMindExportFiles(const QList<MapDocument>& documents);

// Writes each file; one that fails is logged and its name returned, the others go on.
QStringList writeExportFiles(const FolderExportTarget& target, const QString& folder, const QList<ExportFile>& files);

// The notice after exporting `mapCount` maps as `fileCount` files, naming the files that could not
// be written (with none written it tells only that) and, by title, the maps that had no sheet and
// so gave no file.
QString exportedMapsNotice(qsizetype mapCount, qsizetype fileCount, const QString& folder,
                           const QStringList& failedNames, const QStringList& sheetlessTitles = {});

}  // namespace tarnwell
