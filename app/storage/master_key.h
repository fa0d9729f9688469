#pragma once
// The 32-byte master key that opens the database and the settings file, and the one
// process-wide slot that holds it while the program is unlocked.

#include <QByteArray>
#include <QString>

#include <memory>

namespace tarnwell {

class MasterKey {
public:
    static constexpr qsizetype kLength = 32;

    // Takes the bytes over; the caller's buffer is zero-filled so only the key holds them.
    explicit MasterKey(QByteArray&& bytes);
    ~MasterKey();
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;

    // The raw key (empty after wipe). A key read from the keychain may have another length;
    // verification rejects it.
    const QByteArray& bytes() const { return bytes_; }
    bool destroyed() const { return destroyed_; }

    // 64 lower-case hex digits, the form of the database's raw-key pragma. Throws StateError
    // "MasterKey already destroyed" after wipe.
    QString toHex() const;

    // Zero-fills the bytes and marks the key destroyed; a second call does nothing more.
    void wipe();

private:
    QByteArray bytes_;
    bool destroyed_ = false;
};

// The session slot. Held by shared_ptr so that a reader may keep the key for the duration of
// an operation even if the slot changes meanwhile.
std::shared_ptr<MasterKey> sessionMasterKey();
void setSessionMasterKey(std::shared_ptr<MasterKey> key);
// Wipes the key in the slot, if any, and empties the slot.
void clearSessionMasterKey();
// The program counts as unlocked while the slot holds a key that is not destroyed.
bool sessionKeyIsLive();

// Zero-fills a buffer that held key material.
void wipeKeyBytes(QByteArray& bytes);

// n bytes from the platform's secure random source (salts and nonces).
QByteArray randomSecretBytes(qsizetype count);

}  // namespace tarnwell
