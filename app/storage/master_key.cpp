/*
 * Keeps the master key in a buffer that is zero-filled on wipe and on destruction, and shares it
 * through one slot guarded by a mutex. Readers get a shared pointer, so a wipe through one owner
 * shows in all of them.
 */
#include "app/storage/master_key.h"

#include "app/core/crypto.h"
#include "app/core/errors.h"

#include <mutex>

namespace tarnwell {

// The named parameter is an lvalue, so this initialiser copies, and a QByteArray copy shares its
// buffer until one side detaches.
MasterKey::MasterKey(QByteArray&& bytes) : bytes_(bytes) {
    // Detach our copy first, then clear the caller's.
    bytes_.detach();
    crypto::secureZero(bytes);
    bytes.clear();
}

MasterKey::~MasterKey() { crypto::secureZero(bytes_); }

QString MasterKey::toHex() const {
    if (destroyed_) throw StateError(QStringLiteral("MasterKey already destroyed"));
    QByteArray hex = bytes_.toHex();
    QString text = QString::fromLatin1(hex);
    crypto::secureZero(hex);
    return text;
}

void MasterKey::wipe() {
    crypto::secureZero(bytes_);
    bytes_.clear();
    destroyed_ = true;
}

namespace {

struct SessionSlot {
    std::mutex mutex;
    std::shared_ptr<MasterKey> key;
};

SessionSlot& slot() {
    static SessionSlot instance;
    return instance;
}

}  // namespace

std::shared_ptr<MasterKey> sessionMasterKey() {
    std::lock_guard lock(slot().mutex);
    return slot().key;
}

// A replaced key is not wiped here; its destructor zero-fills it once the last owner lets go.
void setSessionMasterKey(std::shared_ptr<MasterKey> key) {
    std::lock_guard lock(slot().mutex);
    slot().key = std::move(key);
}

void clearSessionMasterKey() {
    std::shared_ptr<MasterKey> previous;
    {
        std::lock_guard lock(slot().mutex);
        // The lock covers just the swap. Readers that still hold this key then find it destroyed,
        // and toHex throws for them.
        previous.swap(slot().key);
    }
    if (previous) previous->wipe();
}

bool sessionKeyIsLive() {
    const auto key = sessionMasterKey();
    return key && !key->destroyed();
}

void wipeKeyBytes(QByteArray& bytes) { crypto::secureZero(bytes); }

QByteArray randomSecretBytes(qsizetype count) { return crypto::randomBytes(count); }

}  // namespace tarnwell
