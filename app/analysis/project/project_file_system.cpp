/*
 * Gives the project's file access in two forms: a base whose answers describe a file system
 * holding nothing but "/", and a local one that asks the operating system. Each local method packs
 * its blocking calls into one job, hands it to the worker and awaits the result. The helpers in
 * the unnamed namespaces do the actual work and report failures by throwing, except the kind
 * lookup, which answers missing. Paths are encoded to the system's bytes on the way in and decoded
 * on the way out.
 */
#include "app/analysis/project/project_file_system.h"

#include "app/core/errors.h"
#include "app/core/worker.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tarnwell {

namespace {

// Sockets, FIFOs and devices come out as missing. A link can only show up when the mode was read
// without following links.
FsKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FsKind::file;
    if (S_ISDIR(mode)) return FsKind::directory;
    if (S_ISLNK(mode)) return FsKind::link;
    return FsKind::missing;
}

// Follows links, so the data is that of the target. The unencoded path serves only the error.
struct stat statOrThrow(const QString& path, const QByteArray& encoded) {
    struct stat info {};
    if (::stat(encoded.constData(), &info) != 0)
        throwFileSystemError(QStringLiteral("The path cannot be examined."), path, errno);
    return info;
}

// Closes a descriptor on every path out of a read.
struct Descriptor {
    // Stays -1 or negative when the open failed, and then nothing is closed. A copy would close
    // the same descriptor a second time.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Closing the handle also closes the descriptor that dirfd returns for it, so that one must not be
// closed separately.
struct Directory {
    DIR* handle = nullptr;
    ~Directory() {
        if (handle) ::closedir(handle);
    }
};

}  // namespace

QString fsKindName(FsKind kind) {
    switch (kind) {
        case FsKind::file: return QStringLiteral("file");
        case FsKind::directory: return QStringLiteral("directory");
        case FsKind::link: return QStringLiteral("link");
        case FsKind::missing: break;
    }
    return QStringLiteral("missing");
}

QCoro::Task<QString> ProjectFileSystem::resolve(QString path) { co_return path; }

// The root is the one path that exists here.
QCoro::Task<FsKind> ProjectFileSystem::typeOf(QString path) {
    co_return path == QLatin1String("/") ? FsKind::directory : FsKind::missing;
}

QCoro::Task<QList<DirectoryEntry>> ProjectFileSystem::list(QString) { co_return QList<DirectoryEntry>{}; }

QCoro::Task<std::optional<qint64>> ProjectFileSystem::modifiedMillis(QString) {
    co_return std::optional<qint64>();
}

QCoro::Task<std::optional<qint64>> ProjectFileSystem::length(QString) { co_return std::optional<qint64>(); }

QCoro::Task<QByteArray> ProjectFileSystem::readBytes(QString path, qint64) {
    throw PathNotFoundException(QStringLiteral("The file cannot be read."), path);
    // Never reached, but it makes the function a coroutine, so the exception arrives where the
    // task is awaited and not at the call itself.
    co_return QByteArray();
}

QCoro::Task<std::pair<QString, FsKind>> ProjectFileSystem::resolveWithKind(QString path) {
    const QString real = co_await resolve(path);
    const FsKind kind = co_await typeOf(real);
    co_return std::pair<QString, FsKind>(real, kind);
}

// The entries stay unset when mayList refuses or the listing fails, while a folder that is really
// empty gives an empty list. A failure to resolve the path is not caught and goes on to the
// caller.
QCoro::Task<ResolvedFolder> ProjectFileSystem::resolveAndList(QString path, ListingCheck mayList) {
    const std::pair<QString, FsKind> place = co_await resolveWithKind(path);
    ResolvedFolder folder{place.first, place.second, std::nullopt};
    // The check sees the resolved path, so it judges the place a link leads to and not the link's
    // own name.
    if (!mayList(folder.realPath, folder.kind)) co_return folder;
    try {
        folder.entries = co_await list(folder.realPath);
    } catch (const FileSystemException&) {
        folder.entries.reset();
    }
    co_return folder;
}

namespace {

QString realPathOf(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    // The C call would stop at the NUL and resolve a shorter, different path.
    if (encoded.contains('\0')) throwFileSystemError(QStringLiteral("The path cannot be resolved."), path, ENOENT);
    // Given no buffer, realpath allocates the result with malloc, so it has to be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(encoded.constData(), nullptr), &std::free);
    if (!real) throwFileSystemError(QStringLiteral("The path cannot be resolved."), path, errno);
    return QFile::decodeName(real.get());
}

// Does not throw: a path that is absent, unreachable or not permitted is reported as missing.
// Links are followed, so the result is never a link.
FsKind kindOf(const QString& path) {
    struct stat info {};
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.contains('\0') || ::stat(encoded.constData(), &info) != 0) return FsKind::missing;
    return kindOfMode(info.st_mode);
}

QList<DirectoryEntry> entriesOf(const QString& folder) {
    const QByteArray encoded = QFile::encodeName(folder);
    Directory directory{::opendir(encoded.constData())};
    if (!directory.handle) throwFileSystemError(QStringLiteral("The folder cannot be listed."), folder, errno);
    const int folderFd = ::dirfd(directory.handle);
    QList<DirectoryEntry> entries;
    for (;;) {
        // A null from readdir means either the end or a failure, and only errno tells them apart.
        // It is cleared each round because the other calls in the loop may have set it.
        errno = 0;
        const dirent* entry = ::readdir(directory.handle);
        if (!entry) {
            if (errno != 0) throwFileSystemError(QStringLiteral("The folder cannot be listed."), folder, errno);
            break;
        }
        const char* name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0) continue;
        FsKind kind = FsKind::missing;
        switch (entry->d_type) {
            case DT_REG: kind = FsKind::file; break;
            case DT_DIR: kind = FsKind::directory; break;
            case DT_LNK: kind = FsKind::link; break;
            // Some file systems do not fill in the type, so the entry is examined itself. Not
            // following links keeps the answer the same as for DT_LNK. If the entry has vanished
            // meanwhile, it is still listed, as missing.
            case DT_UNKNOWN: {
                struct stat info {};
                if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) kind = kindOfMode(info.st_mode);
                break;
            }
            default: break;
        }
        // Entries keep the order in which the system returns them, which is not sorted.
        entries.append({QFile::decodeName(name), kind});
    }
    return entries;
}

}  // namespace

// Each task is made in a local before it is awaited: g++ 12 destroys the captures of a lambda
// written inside a co_await expression twice.
QCoro::Task<QString> LocalFileSystem::resolve(QString path) {
    auto work = runOnWorker([path] { return realPathOf(path); });
    co_return co_await std::move(work);
}

QCoro::Task<FsKind> LocalFileSystem::typeOf(QString path) {
    auto work = runOnWorker([path] { return kindOf(path); });
    co_return co_await std::move(work);
}

// Resolves and examines in one job, where the base version awaits two separate tasks.
QCoro::Task<std::pair<QString, FsKind>> LocalFileSystem::resolveWithKind(QString path) {
    auto work = runOnWorker([path] {
        const QString real = realPathOf(path);
        return std::pair<QString, FsKind>(real, kindOf(real));
    });
    co_return co_await std::move(work);
}

QCoro::Task<ResolvedFolder> LocalFileSystem::resolveAndList(QString path, ListingCheck mayList) {
    // Here mayList is called inside the worker job, not in the awaiting coroutine, so whatever it
    // uses must be usable from there.
    auto work = runOnWorker([path, mayList = std::move(mayList)] {
        ResolvedFolder folder{realPathOf(path), FsKind::missing, std::nullopt};
        folder.kind = kindOf(folder.realPath);
        if (!mayList(folder.realPath, folder.kind)) return folder;
        try {
            folder.entries = entriesOf(folder.realPath);
        } catch (const FileSystemException&) {
            folder.entries.reset();
        }
        return folder;
    });
    co_return co_await std::move(work);
}

QCoro::Task<QList<DirectoryEntry>> LocalFileSystem::list(QString folder) {
    auto work = runOnWorker([folder] { return entriesOf(folder); });
    co_return co_await std::move(work);
}

QCoro::Task<std::optional<qint64>> LocalFileSystem::modifiedMillis(QString path) {
    auto work = runOnWorker([path] {
        const struct stat info = statOrThrow(path, QFile::encodeName(path));
        // Whole milliseconds, rounded down also before the epoch.
        const qint64 seconds = info.st_mtim.tv_sec;
        // The nanoseconds count forward from the second even before the epoch. Half a millisecond
        // before it is -1 s and 999,500,000 ns, which gives -1000 + 999 = -1.
        const qint64 millis = info.st_mtim.tv_nsec / 1'000'000;
        return std::optional<qint64>(seconds * 1000 + millis);
    });
    co_return co_await std::move(work);
}

QCoro::Task<std::optional<qint64>> LocalFileSystem::length(QString path) {
    auto work = runOnWorker(
        [path] { return std::optional<qint64>(statOrThrow(path, QFile::encodeName(path)).st_size); });
    co_return co_await std::move(work);
}

// Returns at most one byte more than the cap, so a result longer than the cap tells the caller
// that the file is too large.
QCoro::Task<QByteArray> LocalFileSystem::readBytes(QString path, qint64 cap) {
    auto work = runOnWorker([path, cap] {
        const QByteArray encoded = QFile::encodeName(path);
        if (encoded.contains('\0')) throwFileSystemError(QStringLiteral("The file cannot be read."), path, ENOENT);
        // Non-blocking, so a file swapped for a FIFO since it was examined cannot hold the read.
        Descriptor file{::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
        if (file.fd < 0) throwFileSystemError(QStringLiteral("The file cannot be read."), path, errno);
        struct stat info {};
        if (::fstat(file.fd, &info) != 0) throwFileSystemError(QStringLiteral("The file cannot be read."), path, errno);
        // Asked of the open descriptor, so the answer holds for the very file that is read, even
        // if the path now names another.
        if (!S_ISREG(info.st_mode))
            throw FileSystemException(QStringLiteral("The path is not a regular file."), path);
        // A file that grew since its size was asked is still read only up to the cap and one byte.
        const qint64 wanted = std::max<qint64>(0, cap) + 1;
        QByteArray bytes;
        // One byte beyond the reported size leaves room for the read that finds the end. A 5-byte
        // file under a large cap gets 6 bytes, and the second read returns 0 without the buffer
        // having to grow.
        bytes.resize(qsizetype(std::min<qint64>(wanted, std::max<qint64>(info.st_size, 0) + 1)));
        qint64 filled = 0;
        for (;;) {
            // A full buffer means there is more than the reported size. With a reported size of 0
            // the buffer goes from 1 to 4098 bytes, or to the limit if that is lower.
            if (filled == bytes.size()) {
                if (filled >= wanted) break;
                bytes.resize(qsizetype(std::min<qint64>(wanted, filled * 2 + 4096)));
            }
            const ssize_t got = ::read(file.fd, bytes.data() + filled, size_t(bytes.size() - filled));
            if (got < 0) {
                // A signal interrupted the call before anything was read, so it is simply
                // repeated.
                if (errno == EINTR) continue;
                throwFileSystemError(QStringLiteral("The file cannot be read."), path, errno);
            }
            if (got == 0) break;
            filled += got;
        }
        // Cuts off the part of the buffer that no read has filled.
        bytes.truncate(qsizetype(filled));
        return bytes;
    });
    co_return co_await std::move(work);
}

}  // namespace tarnwell
