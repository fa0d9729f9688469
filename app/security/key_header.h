#pragma once
// The key header file crypto_header.json: the derivation parameters and the verify box.

#include "app/storage/file_operations.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnwell {

struct KeyHeader {
    QByteArray salt;
    int memoryKiB = 0;
    int iterations = 0;
    int parallelism = 0;
    QByteArray verifyNonce;
    QByteArray verifyCipher;  // ciphertext of the verify label followed by its 16-byte tag
    bool usesKeyFile = false;

    bool operator==(const KeyHeader&) const = default;
};

inline constexpr char kKeyHeaderFileName[] = "crypto_header.json";

// The parameters of every new header.
inline constexpr int kHeaderMemoryKiB = 32768;
inline constexpr int kHeaderIterations = 3;
inline constexpr int kHeaderParallelism = 4;
// A header asking for much more than set-up writes is damaged: one unlock attempt would otherwise
// run Argon2id for hours or take gigabytes.
inline constexpr int kMaxHeaderMemoryKiB = 16 * kHeaderMemoryKiB;
inline constexpr int kMaxHeaderIterations = 16 * kHeaderIterations;
inline constexpr int kMaxHeaderParallelism = 64;

// The file's JSON: keys in their fixed order, two-space indentation.
QByteArray encodeKeyHeader(const KeyHeader& header);
// Throws FormatException for text that is not JSON, lacks a required field of the right type, or
// has a cost parameter above its maximum.
KeyHeader decodeKeyHeader(const QByteArray& text);

QCoro::Task<QString> keyHeaderFile();
QCoro::Task<bool> keyHeaderExists();
// None when there is no file; a file that cannot be read or decoded is logged and gives none.
QCoro::Task<std::optional<KeyHeader>> readKeyHeader();
std::optional<KeyHeader> readKeyHeaderAt(const QString& path);
// Written to a temporary file, flushed to disk and renamed over the old header, so a crash
// leaves either header whole. File errors are thrown.
QCoro::Task<> writeKeyHeader(KeyHeader header);
void writeKeyHeaderAt(const QString& path, const KeyHeader& header, FileOperations& files = localFiles());
// False when there is no readable header.
QCoro::Task<bool> headerUsesKeyFile();

}  // namespace tarnwell
