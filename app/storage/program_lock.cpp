#include "app/storage/program_lock.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QDir>
#include <QFile>
#include <QLockFile>

#include <memory>

namespace tarnwell {

QCoro::Task<bool> holdProgramLock() {
    static std::unique_ptr<QLockFile> held;
    if (held && held->isLocked()) co_return true;
    QString support;
    try {
        const Channel directories(QString::fromLatin1(bridge::channels::kDirectories));
        auto reading = directories.invoke(QStringLiteral("applicationSupport"));
        support = (co_await std::move(reading)).toString();
    } catch (...) {
        co_return false;
    }
    if (support.isEmpty()) co_return false;
    if (held && held->isLocked()) co_return true;
    auto lock = std::make_unique<QLockFile>(QDir(support).filePath(QString::fromLatin1(kProgramLockFileName)));
    // Age says nothing of a lock that is still held: only a holder that is gone frees it.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) co_return false;
    // It names this process and host: the owner's alone, like the data beside it.
    QFile::setPermissions(QDir(support).filePath(QString::fromLatin1(kProgramLockFileName)),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    held = std::move(lock);
    co_return true;
}

}  // namespace tarnwell
