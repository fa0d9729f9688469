/*
 * Finds unfinished `.part` files below LM Studio's model folders and deletes those of one model. A
 * scan walks the roots, derives a "publisher/model" key from a file's place below its root and
 * drops repeated paths. Discarding runs a new scan, so it works on what is on disk at that moment,
 * and sorts the matching paths by whether they are gone afterwards.
 */
#include "app/runtimes/lms_partials.h"

#include "app/logging/logger.h"
#include "app/runtimes/lms_cli.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <set>

namespace tarnwell {
namespace {

// The root is level 0, so files up to three folders below it are found: "models/a/b/c/x.part" is,
// "models/a/b/c/d/x.part" is not.
constexpr int kMaxFolderLevels = 3;

QString normalisePath(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

void walkInto(const QString& root, const QString& folder, int level, const QRegularExpression& pattern,
              QList<WalkedFile>& found) {
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Links are skipped, files and folders alike, so the walk cannot circle or leave the root
        // through one.
        if (entry.isSymLink()) continue;
        if (entry.isDir()) {
            if (level < kMaxFolderLevels) walkInto(root, entry.filePath(), level + 1, pattern, found);
            continue;
        }
        if (!entry.isFile() || !pattern.match(entry.fileName()).hasMatch()) continue;
        // Asks the file system again, since a running transfer may have renamed, removed or
        // enlarged the file after the folder was listed.
        const QFileInfo fresh(entry.filePath());
        if (!fresh.exists()) {
            logDebug(QStringLiteral("[fs] an entry vanished mid-walk"), {LogPathField(QStringLiteral("at"), entry.filePath())});
            continue;
        }
        found.append({entry.filePath(), fresh.size(), fresh.lastModified()});
    }
}

bool deleteFileQuietly(const QString& path) {
    QFile file(path);
    // A file that is already gone counts as deleted. exists() follows links and is false for a
    // broken one, so links are tested separately and still get removed.
    if (!QFileInfo(path).isSymLink() && !file.exists()) return true;
    if (file.remove()) return true;
    logWarn(QStringLiteral("[fs] could not delete the file"),
            {LogPathField(QStringLiteral("file"), path), TextLogField(QStringLiteral("err"), file.errorString())});
    return false;
}

}  // namespace

QStringList lmStudioModelRoots() {
    QStringList roots;
    for (QString home : lmStudioHomes()) {
        while (home.endsWith(QLatin1Char('/')) || home.endsWith(QLatin1Char('\\'))) home.chop(1);
        // A home that is missing or was nothing but separators is left out. Whether its "models"
        // folder exists is tested later, in walkFiles().
        if (home.isEmpty() || !QFileInfo(home).isDir()) continue;
        roots << home + QStringLiteral("/models");
    }
    return roots;
}

QList<WalkedFile> walkFiles(const QString& root, const QRegularExpression& pattern) {
    QList<WalkedFile> found;
    if (!QFileInfo(root).isDir()) return found;
    walkInto(root, root, 0, pattern, found);
    return found;
}

std::optional<QString> modelKeyForPath(const QString& root, const QString& path) {
    const QString r = normalisePath(root);
    const QString t = normalisePath(path);
    // Compared without regard to case. The added slash keeps "/h/models2" from passing as a path
    // below "/h/models".
    if (!t.toLower().startsWith(r.toLower() + QLatin1Char('/'))) return std::nullopt;
    const QStringList parts = t.mid(r.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Needs publisher, model and something inside the model's folder. With root "/h/models",
    // "/h/models/acme/tiny/w.part" gives "acme/tiny", while "/h/models/acme/w.part" has two parts
    // and gives none.
    if (parts.size() < 3) return std::nullopt;
    return parts[0] + QLatin1Char('/') + parts[1];
}

QList<ActiveDownload> scanActiveDownloads() {
    static const QRegularExpression partFile(QStringLiteral("\\.part$"));
    QList<ActiveDownload> result;
    std::set<QString> seen;
    for (const QString& root : lmStudioModelRoots()) {
        for (const WalkedFile& file : walkFiles(root, partFile)) {
            const QString path = QDir::cleanPath(file.path);
            // Two homes can lead to the same folder; without this its files would be listed twice,
            // and counted twice when discarded.
            if (!seen.insert(path).second) continue;
            const std::optional<QString> key = modelKeyForPath(root, file.path);
            if (!key) continue;
            result.append({*key, file.size, file.modified, file.path});
        }
    }
    return result;
}

// A file that cannot be deleted goes into `left` and the loop carries on, so one locked file does
// not protect the others. Model names are compared without regard to case.
PartialCleanup discardPartialFiles(const QString& model) {
    PartialCleanup cleanup;
    cleanup.perModel = true;
    for (const ActiveDownload& download : scanActiveDownloads()) {
        if (download.modelKey.compare(model, Qt::CaseInsensitive) != 0) continue;
        (deleteFileQuietly(download.path) ? cleanup.removed : cleanup.left) << download.path;
    }
    logDebug(QStringLiteral("[lms] cleared partial downloads"),
             {IdLogField(QStringLiteral("model"), model), IntLogField(QStringLiteral("removed"), cleanup.removed.size()),
              IntLogField(QStringLiteral("left"), cleanup.left.size())});
    return cleanup;
}

}  // namespace tarnwell
