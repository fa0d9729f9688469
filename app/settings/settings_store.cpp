/*
 * Stores the settings as one JSON object, encrypted with AES-GCM under a key derived from the
 * session's master key. The functions ending in "In" do the blocking work on a given directory;
 * the coroutines find the data directory and call them. Reading prefers the encrypted file and
 * falls back to the plaintext legacy file only when the former does not exist. Writing needs a
 * live session key, replaces the encrypted file through a temporary one and then removes the
 * legacy file. An existing file that cannot be read raises an error, and readSettings() alone
 * turns that into an empty map.
 */
#include "app/settings/settings_store.h"

#include "app/core/crypto.h"
#include "app/logging/logger.h"
#include "app/storage/master_key.h"
#include "app/storage/data_directory.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>

namespace tarnwell {

namespace {

// HKDF info of the settings key: 26 ASCII bytes.
constexpr char kSettingsKeyLabel[] = "tarnwell_settings_version1";
// The size is taken without the terminating zero. The label enters the key derivation, so changing
// one byte gives another key, and existing files no longer decrypt.
static_assert(sizeof(kSettingsKeyLabel) - 1 == 26);

// A nonce of 12 bytes and a tag of 16: anything under 28 bytes cannot be a sealed file.
constexpr qsizetype kMinimumLength = crypto::kGcmNonceLength + crypto::kGcmTagLength;

std::atomic<quint64> writeCounter{0};

// Process id and counter keep simultaneous writes apart: process 4312's third write ends in
// ".4312.3.tmp". Staying beside the target lets the rename happen within one directory.
// removeStaleSettingsTemporariesIn() matches this pattern, so change both together.
QString temporaryPathFor(const QString& target) {
    return target + QLatin1Char('.') + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('.') +
           QString::number(++writeCounter) + QStringLiteral(".tmp");
}

// Deeper settings would overflow the stack when the map is copied or written back; no owner
// stores more than a few levels.
constexpr int kMaxSettingsDepth = 256;

SettingsMap decodeObject(const QByteArray& utf8) {
    // Strict UTF-8: nlohmann rejects malformed sequences while parsing strings, and a BOM or
    // stray byte outside strings is a parse error.
    SettingsMap map = parseJson(utf8.toStdString(), kMaxSettingsDepth);
    // Valid JSON such as an array or a number is refused too, since callers look settings up by
    // key.
    if (!map.is_object()) throw FormatException(QStringLiteral("settings are not a JSON object"));
    return map;
}

}  // namespace

namespace SecureSettingsCodec {

// Derives the key anew on each call and throws while the session is locked. The caller owns the
// returned copy and wipes it.
QByteArray settingsEncryptionKey() {
    const auto key = sessionMasterKey();
    if (!key || key->destroyed()) throw StateError(QStringLiteral("SecureSettingsCodec used while locked"));
    return crypto::hkdfSha256(key->bytes(), {}, QByteArrayView(kSettingsKeyLabel), 32);
}

QByteArray encrypt(const SettingsMap& map) {
    QByteArray key = settingsEncryptionKey();
    // GCM must not use a nonce twice with one key, so each write draws a new one. It is stored in
    // front of the ciphertext, where decrypt() finds it.
    const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceLength);
    QByteArray plain = QByteArray::fromStdString(compactJson(map));
    QByteArray sealed;
    try {
        sealed = nonce + crypto::aesGcmEncrypt(key, nonce, plain);
    } catch (...) {
        crypto::secureZero(key);
        crypto::secureZero(plain);
        throw;
    }
    crypto::secureZero(key);
    crypto::secureZero(plain);
    return sealed;
}

SettingsMap decrypt(const QByteArray& bytes) {
    if (bytes.size() < kMinimumLength) throw ArgumentError(QStringLiteral("Less than minimum length (12 + 16)"));
    QByteArray key = settingsEncryptionKey();
    QByteArray plain;
    try {
        // The first 12 bytes are the nonce; the rest is ciphertext with its tag. A wrong key or
        // altered bytes fail here, before any JSON is parsed.
        plain = crypto::aesGcmDecrypt(key, QByteArrayView(bytes).first(crypto::kGcmNonceLength),
                                      QByteArrayView(bytes).sliced(crypto::kGcmNonceLength));
    } catch (...) {
        crypto::secureZero(key);
        throw;
    }
    crypto::secureZero(key);
    try {
        SettingsMap map = decodeObject(plain);
        crypto::secureZero(plain);
        return map;
    } catch (...) {
        crypto::secureZero(plain);
        throw;
    }
}

}  // namespace SecureSettingsCodec

SettingsMap readSettingsFileIn(const QString& directory, FileOperations& files) {
    const QString encrypted = pathIn(directory, kSettingsEncFileName);
    if (files.exists(encrypted)) {
        const QString unreadable = QStringLiteral("[settings] encrypted settings unreadable");
        QByteArray bytes;
        try {
            bytes = files.readAll(encrypted);
        } catch (const std::exception&) {
            throw SettingsUnreadableException(unreadable, std::current_exception());
        }
        // Tested apart from decryption so that a locked session is reported as locked; otherwise
        // the missing key would surface below as an unreadable file.
        if (!sessionKeyIsLive())
            throw SettingsLockedException(QStringLiteral("Settings read while locked: no master key in the session"));
        try {
            return SecureSettingsCodec::decrypt(bytes);
        } catch (const std::exception&) {
            throw SettingsUnreadableException(unreadable, std::current_exception());
        }
    }
    // Reading the legacy file needs no key, so this branch also works while locked.
    const QString legacy = pathIn(directory, kLegacySettingsFileName);
    if (files.exists(legacy)) {
        try {
            return decodeObject(files.readAll(legacy));
        } catch (const std::exception&) {
            throw SettingsUnreadableException(QStringLiteral("[settings] legacy settings.json unreadable"),
                                              std::current_exception());
        }
    }
    return SettingsMap::object();
}

// Replaces the whole file without looking at the old content, so callers that must not lose it
// read first.
void writeSettingsFileIn(const QString& directory, const SettingsMap& map, FileOperations& files) {
    if (!sessionKeyIsLive()) {
        logWarn(QStringLiteral("[settings] refused a write with no master key in the session"));
        throw SettingsLockedException(QStringLiteral("Settings written while locked: no master key in the session"));
    }
    const QString target = pathIn(directory, kSettingsEncFileName);
    const QString temporary = temporaryPathFor(target);
    try {
        files.writeDurably(temporary, SecureSettingsCodec::encrypt(map));
        // The target changes only once the new content is completely written; a failure before
        // this leaves the old file in place.
        files.rename(temporary, target);
    } catch (...) {
        try {
            files.removeIfPresent(temporary);
        } catch (const std::exception&) {
        }
        // The first error is the one passed on; a failed clean-up is ignored so as not to hide it.
        throw;
    }
    // Removed only after the encrypted file is in place. A failure is just logged, because later
    // reads prefer the encrypted file.
    try {
        files.removeIfPresent(pathIn(directory, kLegacySettingsFileName));
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[settings] stale plaintext settings.json not removed"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
}

QCoro::Task<QString> settingsEncFile() {
    const QString directory = co_await dataDirectory();
    co_return pathIn(directory, kSettingsEncFileName);
}

QCoro::Task<QString> legacySettingsFile() {
    const QString directory = co_await dataDirectory();
    co_return pathIn(directory, kLegacySettingsFileName);
}

// With `alone` set, each matching file goes regardless of age. Otherwise a file younger than the
// lifetime is kept, since another process may still be writing it. Returns the number removed.
int removeStaleSettingsTemporariesIn(const QString& directory, bool alone, std::chrono::system_clock::time_point now) {
    static const QRegularExpression ours(QStringLiteral("^") +
                                         QRegularExpression::escape(QLatin1String(kSettingsEncFileName)) +
                                         QStringLiteral(R"(\.\d{1,18}\.\d+\.tmp$)"));
    const QDateTime staleBefore =
        QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           (now - kSettingsTemporaryLifetime).time_since_epoch())
                                           .count());
    const QDir folder(directory);
    int removed = 0;
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!ours.match(entry.fileName()).hasMatch()) continue;
        if (!alone && entry.lastModified() >= staleBefore) continue;
        if (QFile::remove(entry.filePath())) {
            ++removed;
            logEvent(QStringLiteral("[settings] removed a temporary settings file that an interrupted write left"),
                     LogLevel::info, {IdLogField(QStringLiteral("file"), entry.fileName())});
        } else {
            logWarn(QStringLiteral("[settings] a leftover temporary settings file could not be removed"),
                    {IdLogField(QStringLiteral("file"), entry.fileName())});
        }
    }
    return removed;
}

QCoro::Task<SettingsMap> readSettingsFile() {
    const QString directory = co_await dataDirectory();
    co_return readSettingsFileIn(directory);
}

QCoro::Task<> writeSettingsFile(SettingsMap map) {
    const QString directory = co_await dataDirectory();
    // A present file that cannot be read (settings.enc, or else a legacy settings.json, which the
    // write would remove) is not replaced.
    if (sessionKeyIsLive()) readSettingsFileIn(directory);
    writeSettingsFileIn(directory, map);
}

// An empty map can mean no settings, a locked store or an unreadable file; only the log tells them
// apart.
QCoro::Task<SettingsMap> readSettings() {
    try {
        auto read = readSettingsFile();
        co_return co_await std::move(read);
    } catch (const SettingsLockedException&) {
        logWarn(QStringLiteral("[settings] settings not read: the store is locked"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
    } catch (const SettingsUnreadableException& error) {
        logError(error.message(), error.cause());
    } catch (const std::exception&) {
        logError(QStringLiteral("[settings] settings unreadable"), std::current_exception());
    }
    co_return SettingsMap::object();
}

QCoro::Task<> writeSettings(SettingsMap map) {
    auto write = writeSettingsFile(std::move(map));
    co_await std::move(write);
}

// Unlike readSettings(), lets read errors through, so an unreadable file is not overwritten from
// an empty map. Nothing is awaited between read and write, so no other coroutine on this thread
// can slip in. If `change` throws, nothing is written.
QCoro::Task<SettingsMap> updateSettings(std::function<void(SettingsMap&)> change) {
    const QString directory = co_await dataDirectory();
    SettingsMap map = readSettingsFileIn(directory);
    change(map);
    writeSettingsFileIn(directory, map);
    co_return map;
}

}  // namespace tarnwell
