#pragma once
// The one port through which code analysis reads a project folder: the machine's disk, an empty
// file system where folders cannot be read, or a fake in tests.

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

namespace tarnwell {

// A FIFO, socket or device is `missing`: nothing of the analysis ever opens one.
enum class FsKind { file, directory, link, missing };
QString fsKindName(FsKind kind);

struct DirectoryEntry {
    QString name;
    FsKind kind = FsKind::missing;

    bool operator==(const DirectoryEntry&) const = default;
};

struct ResolvedFolder {
    QString realPath;
    FsKind kind = FsKind::missing;
    // None when the place was not accepted for listing or its listing failed.
    std::optional<QList<DirectoryEntry>> entries;
};

// Decides from a real path and its kind whether that place may be listed. It runs where the disk
// work runs, possibly a worker thread, so it must only read what it holds.
using ListingCheck = std::function<bool(const QString& realPath, FsKind kind)>;

// The base port answers as an empty file system that holds only "/".
class ProjectFileSystem {
public:
    virtual ~ProjectFileSystem() = default;
    // The path with its symbolic links resolved; a file-system error when it does not resolve.
    virtual QCoro::Task<QString> resolve(QString path);
    // Links followed.
    virtual QCoro::Task<FsKind> typeOf(QString path);
    // The folder's entries in listing order; links are reported as `link`, not followed.
    virtual QCoro::Task<QList<DirectoryEntry>> list(QString folder);
    // Whole milliseconds since the epoch, rounded down; none when unknown.
    virtual QCoro::Task<std::optional<qint64>> modifiedMillis(QString path);
    // Size in bytes; none when unknown.
    virtual QCoro::Task<std::optional<qint64>> length(QString path);
    // At most cap + 1 bytes of a regular file, so a caller sees that the file is over its cap.
    virtual QCoro::Task<QByteArray> readBytes(QString path, qint64 cap);
    // `resolve`, then `typeOf` of the real path; the disk answers both in one hop.
    virtual QCoro::Task<std::pair<QString, FsKind>> resolveWithKind(QString path);
    // `resolveWithKind`, then `list` of the real path when `mayList` accepts it; the disk answers
    // all in one hop. A path that does not resolve is a file-system error.
    virtual QCoro::Task<ResolvedFolder> resolveAndList(QString path, ListingCheck mayList);
};

// The machine's disk. Each operation is one hop to a worker thread.
class LocalFileSystem final : public ProjectFileSystem {
public:
    QCoro::Task<QString> resolve(QString path) override;
    QCoro::Task<FsKind> typeOf(QString path) override;
    QCoro::Task<QList<DirectoryEntry>> list(QString folder) override;
    QCoro::Task<std::optional<qint64>> modifiedMillis(QString path) override;
    QCoro::Task<std::optional<qint64>> length(QString path) override;
    QCoro::Task<QByteArray> readBytes(QString path, qint64 cap) override;
    QCoro::Task<std::pair<QString, FsKind>> resolveWithKind(QString path) override;
    QCoro::Task<ResolvedFolder> resolveAndList(QString path, ListingCheck mayList) override;
};

}  // namespace tarnwell
