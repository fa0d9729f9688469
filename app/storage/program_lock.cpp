#include "app/storage/program_lock.h"

#include "app/storage/data_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tarnwell {

ProgramLock::ProgramLock(const QString& path) {
    const QByteArray file = QFile::encodeName(path);
    // It holds nothing but the lock: the owner's alone, like the data beside it.
    descriptor_ = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A lock file already there in a folder that can no longer be written to still locks.
    if (descriptor_ < 0 && (errno == EACCES || errno == EROFS)) descriptor_ = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) return;
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) == 0) {
        state_ = ProgramLockState::held;
        return;
    }
    state_ = errno == EWOULDBLOCK ? ProgramLockState::heldElsewhere : ProgramLockState::unavailable;
    ::close(descriptor_);
    descriptor_ = -1;
}

ProgramLock::~ProgramLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool ProgramLock::isAt(const QString& path) const {
    struct stat locked {};
    struct stat there {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &locked) != 0) return false;
    if (::stat(QFile::encodeName(path).constData(), &there) != 0) return false;
    return locked.st_dev == there.st_dev && locked.st_ino == there.st_ino;
}

QCoro::Task<ProgramLockState> holdProgramLock() {
    static std::unique_ptr<ProgramLock> held;
    QString support;
    try {
        auto locating = applicationSupportDirectory();
        support = co_await std::move(locating);
    } catch (...) {
        co_return held ? ProgramLockState::held : ProgramLockState::unavailable;
    }
    const QString path = QDir(support).filePath(QString::fromLatin1(kProgramLockFileName));
    if (held && held->isAt(path)) co_return ProgramLockState::held;
    // Not made for the lock: it may be a data directory that went missing.
    if (!QFileInfo(support).isDir()) co_return ProgramLockState::unavailable;
    auto lock = std::make_unique<ProgramLock>(path);
    const ProgramLockState state = lock->state();
    if (state == ProgramLockState::held) held = std::move(lock);
    co_return state;
}

}  // namespace tarnwell
