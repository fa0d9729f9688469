/*
 * Reads the model and vocabulary bytes and keeps a private copy of the model on disk. The folder
 * comes first: ensurePrivateDirectory has to succeed before stageModelFile, since opening the
 * staging file creates no folders. stageModelFile then compares digests and hands over to
 * copyModelAsset only when the copy differs. File system failures on this path leave as
 * FileSystemException, while the asset reader answers a missing asset with none.
 */
#include "app/search/embedding_model_file.h"

#include "app/core/channel.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "bridge/channel_names.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwell {

namespace {

FileSystemException fileError(const QString& message, const QString& path, int error) {
    return FileSystemException(message, path, OsError{error, QString::fromLocal8Bit(std::strerror(error))});
}

// A file that cannot be opened gives an empty array, which equals no 32-byte digest, so
// stageModelFile treats it as different and writes it anew.
QByteArray fileSha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return crypto::sha256(file.readAll());
}

}  // namespace

EmbeddingAssets programEmbeddingAssets() {
    EmbeddingAssets assets;
    assets.read = [](const QString& asset) -> std::optional<QByteArray> {
        // Any ".." in the name is refused, so an asset path cannot climb out of the program's
        // folder.
        if (asset.contains(QLatin1String(".."))) return std::nullopt;
        // Built-in resources win over a file of the same relative path beside the program.
        const QStringList places{QString(QStringLiteral(":/") + asset),
                                 QDir(QCoreApplication::applicationDirPath()).filePath(asset)};
        for (const QString& path : places) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) return file.readAll();
        }
        return std::nullopt;
    };
    assets.cacheDirectory = []() -> QCoro::Task<QString> {
        const Channel directories(QString::fromLatin1(bridge::channels::kDirectories));
        auto reading = directories.invoke(QStringLiteral("applicationSupport"));
        const QString support = (co_await std::move(reading)).toString();
        // Only the path is put together here; ensurePrivateDirectory creates the folder.
        co_return QDir(support).filePath(QStringLiteral("cache"));
    };
    return assets;
}

void ensurePrivateDirectory(const QString& directory) {
    const QByteArray path = QFile::encodeName(directory);
    if (!QDir().mkpath(QFileInfo(directory).absolutePath()))
        throw FileSystemException(QStringLiteral("Cannot create the cache folder's parent"), directory);
    // An existing entry is no error yet: the checks below decide whether it can be used.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        throw fileError(QStringLiteral("Cannot create the cache folder"), directory, errno);
    struct stat info {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test instead of
    // passing as its target.
    if (::lstat(path.constData(), &info) != 0) throw fileError(QStringLiteral("Cannot read the cache folder"), directory, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        throw FileSystemException(QStringLiteral("The cache folder is not a private folder of this user"), directory);
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        throw fileError(QStringLiteral("Cannot make the cache folder private"), directory, errno);
}

void copyModelAsset(const QString& modelFile, const QByteArray& assetBytes) {
    // The staging file lies beside the target, so the rename stays within one file system.
    const QString staging =
        modelFile + QLatin1Char('.') + QString::fromLatin1(crypto::randomBytes(8).toHex()) + QStringLiteral(".tmp");
    const QByteArray stagingPath = QFile::encodeName(staging);
    const int fd = ::open(stagingPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fileError(QStringLiteral("Cannot create the model's staging file"), staging, errno);
    qsizetype written = 0;
    int failure = 0;
    // write may take fewer bytes than offered; the loop goes on from there and repeats a call that
    // a signal interrupted.
    while (written < assetBytes.size()) {
        const ssize_t step = ::write(fd, assetBytes.constData() + written, size_t(assetBytes.size() - written));
        if (step < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        written += step;
    }
    // Flushed before the rename, else a crash could leave the final name on incomplete data.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    ::close(fd);
    if (failure != 0) {
        ::unlink(stagingPath.constData());
        throw fileError(QStringLiteral("Cannot write the model's staging file"), staging, failure);
    }
    const QByteArray target = QFile::encodeName(modelFile);
    if (::rename(stagingPath.constData(), target.constData()) != 0) {
        ::unlink(target.constData());
        if (::rename(stagingPath.constData(), target.constData()) != 0) {
            // Kept now, because the unlink may overwrite errno.
            const int error = errno;
            ::unlink(stagingPath.constData());
            throw fileError(QStringLiteral("Cannot put the model file in place"), modelFile, error);
        }
    }
}

bool stageModelFile(const QString& modelFile, const QByteArray& assetBytes) {
    struct stat info {};
    const QByteArray path = QFile::encodeName(modelFile);
    // A link is never kept, even when its target has the right bytes; the rename replaces the link
    // itself.
    if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) &&
        fileSha256(modelFile) == crypto::sha256(assetBytes))
        return false;
    copyModelAsset(modelFile, assetBytes);
    return true;
}

}  // namespace tarnwell
