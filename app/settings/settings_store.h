#pragma once
// The settings map, kept encrypted in settings.enc in the data directory under a key derived
// from the session master key. A legacy plain settings.json is read while no encrypted file
// exists and removed after the first encrypted write.

#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/storage/file_operations.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace tarnwell {

// A JSON object from snake_case keys to JSON values.
using SettingsMap = OrderedJson;

// Settings read or written while no live master key is in the session.
class SettingsLockedException : public Error {
public:
    explicit SettingsLockedException(const QString& message)
        : Error(QStringLiteral("SettingsLockedException: ") + message), reason_(message) {}
    const QString& reason() const { return reason_; }

private:
    QString reason_;
};

// A settings file exists but could not be read, decrypted or decoded. Its content is then
// unknown, so nothing may be written over it on the strength of an empty read.
class SettingsUnreadableException : public Error {
public:
    SettingsUnreadableException(const QString& message, std::exception_ptr cause)
        : Error(message), cause_(std::move(cause)) {}
    // The read, decryption or decoding error.
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

inline constexpr char kSettingsEncFileName[] = "settings.enc";
inline constexpr char kLegacySettingsFileName[] = "settings.json";

// The codec of settings.enc: 12-byte nonce, AES-256-GCM ciphertext of the compact JSON, 16-byte tag.
namespace SecureSettingsCodec {
// The settings key (HKDF-SHA256 of the session key); StateError "SecureSettingsCodec used while
// locked" without a live session key.
QByteArray settingsEncryptionKey();
QByteArray encrypt(const SettingsMap& map);
// ArgumentError "Less than minimum length (12 + 16)" for short input; CryptoError for a wrong key
// or damaged bytes; FormatException for text that is not a JSON object.
SettingsMap decrypt(const QByteArray& bytes);
}  // namespace SecureSettingsCodec

QCoro::Task<QString> settingsEncFile();
QCoro::Task<QString> legacySettingsFile();

// The map stored in the directory (an empty object when neither file exists). Throws
// SettingsLockedException when settings.enc exists and the store is locked, and
// SettingsUnreadableException when a present file cannot be read or decoded (JSON nested more than
// a few hundred levels deep counts as undecodable).
SettingsMap readSettingsFileIn(const QString& directory, FileOperations& files = localFiles());
// Refuses with SettingsLockedException while locked; writes a temporary file, flushes it and
// renames it over settings.enc; then removes a legacy settings.json. Writes over whatever is there:
// only the re-encryption under a new key and the legacy migration call it directly.
void writeSettingsFileIn(const QString& directory, const SettingsMap& map, FileOperations& files = localFiles());

// A write lasts a moment: a temporary file this old belongs to no write that still runs.
inline constexpr std::chrono::hours kSettingsTemporaryLifetime{1};

// Removes the temporary files "settings.enc.<pid>.<n>.tmp" that a write left behind when its process
// was killed before the rename. While this process is the only copy of the program (`alone`, it
// holds the program's lock) every such file is stale; otherwise only those older than
// kSettingsTemporaryLifetime are. A pid says nothing: after a reboot any process may have it.
// Gives the number removed; each removal is logged, and a file that cannot be removed is logged
// and left.
int removeStaleSettingsTemporariesIn(const QString& directory, bool alone, std::chrono::system_clock::time_point now);

QCoro::Task<SettingsMap> readSettingsFile();
// Also refuses, with SettingsUnreadableException, to replace a settings file that cannot be read:
// settings.enc, or without it a legacy settings.json.
QCoro::Task<> writeSettingsFile(SettingsMap map);

// Never fails: a locked or unreadable store is logged and reads as an empty map.
QCoro::Task<SettingsMap> readSettings();
// Writes the whole map; fails with SettingsLockedException, SettingsUnreadableException or the
// file error.
QCoro::Task<> writeSettings(SettingsMap map);

// The read-modify-write that every setter uses. The read, the change and the write run without
// a suspension in between, so two updates never lose each other's change; an unreadable file
// fails the update instead of being replaced by a map built from nothing.
// Gives the map as written.
QCoro::Task<SettingsMap> updateSettings(std::function<void(SettingsMap&)> change);

}  // namespace tarnwell
