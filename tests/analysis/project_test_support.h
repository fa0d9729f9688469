/*
 * Sets up project trees for tests and lets them see how a tree is read. DiskTree writes real
 * entries and throws std::runtime_error when a file or link cannot be made. The other two classes
 * implement ProjectFileSystem with coroutines, so either can stand where that interface is
 * expected. RecordingFileSystem notes a request before awaiting the wrapped file system, so a
 * request that ends in an exception is still in its list. MemoryFileSystem answers from one sorted
 * map, which a test fills before the walk.
 */
#pragma once
// Project trees for the analysis tests: folders on disk built in a temporary folder, a file
// system in memory for large or timed walks, and a wrapper that records every disk request.

#include "app/analysis/project/project_file_system.h"
#include "app/core/errors.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <unistd.h>

namespace tarnwell::test {

// A folder on disk; paths are relative to it.
class DiskTree {
public:
    DiskTree() : dir_(std::make_unique<QTemporaryDir>()) {}
    // The canonical form has symbolic links resolved, so these paths still compare equal to
    // resolved ones when the temporary folder itself is reached through a link.
    QString root() const { return QDir(dir_->path()).canonicalPath(); }
    QString path(const QString& relative) const { return root() + u'/' + relative; }

    // Missing parent folders are made first, and an existing file is replaced, since WriteOnly
    // truncates it.
    void file(const QString& relative, const QByteArray& bytes = "text\n") const {
        const QString full = path(relative);
        QDir().mkpath(full.left(full.lastIndexOf(u'/')));
        QFile out(full);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) throw std::runtime_error("write failed");
    }
    void folder(const QString& relative) const { QDir().mkpath(path(relative)); }
    // The target as given: relative to the link's folder or absolute.
    void link(const QString& relative, const QString& target) const {
        // The target is not checked, so dangling links and loops can be built. A name that is
        // already taken makes symlink fail, and this throws.
        const QString full = path(relative);
        QDir().mkpath(full.left(full.lastIndexOf(u'/')));
        if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(full).constData()) != 0)
            throw std::runtime_error("symlink failed");
    }

private:
    // Owns the folder: QTemporaryDir removes it with its contents, so the tree must outlive every
    // use of its paths.
    std::unique_ptr<QTemporaryDir> dir_;
};

// Every request, as "<operation> <path>", passed on to the wrapped file system.
class RecordingFileSystem final : public ProjectFileSystem {
public:
    explicit RecordingFileSystem(std::shared_ptr<ProjectFileSystem> inner) : inner_(std::move(inner)) {}
    QStringList calls;
    // Runs after the request is recorded and before the inner listing, so a test can act at
    // exactly that moment of a walk.
    std::function<void(const QString& folder)> onList;

    QCoro::Task<QString> resolve(QString path) override {
        calls << QStringLiteral("resolve ") + path;
        co_return co_await inner_->resolve(path);
    }
    QCoro::Task<FsKind> typeOf(QString path) override {
        calls << QStringLiteral("typeOf ") + path;
        co_return co_await inner_->typeOf(path);
    }
    QCoro::Task<QList<DirectoryEntry>> list(QString folder) override {
        calls << QStringLiteral("list ") + folder;
        if (onList) onList(folder);
        co_return co_await inner_->list(folder);
    }
    QCoro::Task<std::optional<qint64>> modifiedMillis(QString path) override {
        calls << QStringLiteral("modifiedMillis ") + path;
        co_return co_await inner_->modifiedMillis(path);
    }
    QCoro::Task<std::optional<qint64>> length(QString path) override {
        calls << QStringLiteral("length ") + path;
        co_return co_await inner_->length(path);
    }
    QCoro::Task<QByteArray> readBytes(QString path, qint64 cap) override {
        calls << QStringLiteral("readBytes ") + path;
        co_return co_await inner_->readBytes(path, cap);
    }
    // The paths of the requests of one operation.
    QStringList pathsOf(const QString& operation) const {
        QStringList paths;
        // Keeps request order and repeats. For "list", the call "list /p/a" gives "/p/a": the name
        // and one space are cut off.
        for (const QString& call : calls)
            if (call.startsWith(operation + u' ')) paths << call.mid(operation.size() + 1);
        return paths;
    }

private:
    std::shared_ptr<ProjectFileSystem> inner_;
};

// Files and folders under "/p" held in memory, no links; answers without leaving the thread.
class MemoryFileSystem final : public ProjectFileSystem {
public:
    MemoryFileSystem() { nodes_.insert(QStringLiteral("/p"), std::nullopt); }
    void file(const QString& relative, const QByteArray& bytes = "x\n") {
        QString path = QStringLiteral("/p");
        const QStringList segments = relative.split(u'/');
        // Stops before the last segment: "a/b/c.txt" adds the folders "/p/a" and "/p/a/b", then
        // the file itself.
        for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
            path += u'/' + segments[i];
            nodes_.insert(path, std::nullopt);
        }
        nodes_.insert(path + u'/' + segments.last(), bytes);
    }

    QCoro::Task<QString> resolve(QString path) override {
        if (!nodes_.contains(path)) throw PathNotFoundException(QStringLiteral("none"), path);
        co_return path;
    }
    QCoro::Task<FsKind> typeOf(QString path) override {
        const auto found = nodes_.constFind(path);
        if (found == nodes_.constEnd()) co_return FsKind::missing;
        co_return found->has_value() ? FsKind::file : FsKind::directory;
    }
    QCoro::Task<QList<DirectoryEntry>> list(QString folder) override {
        QList<DirectoryEntry> entries;
        const QString prefix = folder + u'/';
        // Keys sharing a prefix are neighbours in a sorted map, so the scan ends at the first
        // other key. The closing slash keeps "/p/ab" out of "/p/a", and deeper entries are passed
        // over. An unknown folder gives an empty list, not an exception.
        for (auto it = nodes_.lowerBound(prefix); it != nodes_.constEnd() && it.key().startsWith(prefix); ++it) {
            const QString rest = it.key().mid(prefix.size());
            if (!rest.contains(u'/')) entries.append({rest, it->has_value() ? FsKind::file : FsKind::directory});
        }
        co_return entries;
    }
    QCoro::Task<std::optional<qint64>> length(QString path) override {
        const auto found = nodes_.constFind(path);
        if (found == nodes_.constEnd() || !found->has_value()) throw PathNotFoundException(QStringLiteral("none"), path);
        co_return std::optional<qint64>(found->value().size());
    }
    QCoro::Task<QByteArray> readBytes(QString path, qint64 cap) override {
        const auto found = nodes_.constFind(path);
        if (found == nodes_.constEnd() || !found->has_value()) throw PathNotFoundException(QStringLiteral("none"), path);
        // Hands out up to one byte more than the cap, so a file that is too long can be told from
        // one that just fits: with a cap of 4, ten bytes give 5 and four bytes give 4.
        co_return found->value().left(cap + 1);
    }

private:
    // None for a folder.
    QMap<QString, std::optional<QByteArray>> nodes_;
};

}  // namespace tarnwell::test
