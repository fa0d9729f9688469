#pragma once
// The .twshare file: magic, version, a plain JSON header that says what the file holds and how
// its key is derived, then the AES-256-GCM sealed gzip of a transfer payload. The framed header is
// the cipher's additional data, so a change to any byte after the magic fails the tag.

#include "app/core/json.h"
#include "app/core/timestamp.h"
#include "app/share/transfer_payload.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnwell {

inline constexpr char kShareMagic[8] = {'T', 'W', 'S', 'H', 'A', 'R', 'E', '\0'};
inline constexpr quint8 kShareContainerVersion = 1;
inline constexpr qsizetype kShareFramingLength = 13;
inline constexpr qsizetype kShareHeaderLimit = 4096;
inline constexpr qsizetype kShareFileLimit = 32 * 1024 * 1024;
inline constexpr qsizetype kSharePlaintextLimit = 64 * 1024 * 1024;
inline constexpr qsizetype kShareSaltLength = 16;
// Argon2id refuses shorter salts.
inline constexpr qsizetype kShareMinimumSaltLength = 8;
// Header cost bounds: what this build writes is 32768 KiB, 3 passes, 4 lanes.
inline constexpr qint64 kShareMaxMemoryKiB = 262144;
inline constexpr qint64 kShareMaxIterations = 10;
inline constexpr qint64 kShareMaxParallelism = 16;

struct KdfParams {
    qint64 memoryKiB = 0;
    qint64 iterations = 0;
    qint64 parallelism = 1;
    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

struct ShareHeader {
    QByteArray salt;
    KdfParams kdfParams;
    bool usesKeyFile = false;
    QString scopeKind = QStringLiteral("map");
    Timestamp createdAt = Timestamp::fromMillisecondsSinceEpoch(0, true);
    QString kdf = QStringLiteral("argon2id");
    QString cipher = QStringLiteral("aes-256-gcm");
    QString compression = QStringLiteral("gzip");

    OrderedJson toJson() const;
    // ShareUnsupportedFile for other algorithms; ShareMalformedFile for a missing, non-Base64 or
    // short salt, a key of the wrong JSON type, and costs outside the bounds above.
    static ShareHeader fromJson(const OrderedJson& json);
    friend bool operator==(const ShareHeader&, const ShareHeader&) = default;
};

// What opens a file besides its bytes.
struct ShareSecret {
    QString password;
    std::optional<QByteArray> keyFileBytes;
};

struct ShareContainer {
    QByteArray body;  // nonce, ciphertext, tag
    OrderedJson header;
    QByteArray aad;  // the framing and the header exactly as stored
};

// Counts what it is given and refuses, before storing it, the chunk that would take it past its cap.
class CappedByteSink {
public:
    explicit CappedByteSink(qsizetype cap = kSharePlaintextLimit) : cap_(cap) {}
    // ShareTooLarge "payload inflates past 64 MB".
    void add(QByteArrayView chunk);
    qsizetype count() const { return bytes_.size(); }
    QByteArray take() { return std::move(bytes_); }
    // Room for the cap at once, so that the bytes never move as more come; room not yet written
    // costs no memory. Then the bytes so far, which a reader may let go as it reads them.
    void makeRoomForAll() { bytes_.reserve(cap_); }
    QByteArray& bytes() { return bytes_; }

private:
    qsizetype cap_;
    QByteArray bytes_;
};

QByteArray shareSalt();
QByteArray shareFileFramedHeader(const QByteArray& headerJson);

// Checks the framing only; never decrypts.
ShareContainer readShareContainer(QByteArrayView file);
ShareHeader readShareHeader(QByteArrayView file);

// gzip (level 6, 15-bit window, memory level 8).
QByteArray gzipSharePayload(QByteArrayView plaintext);
// Streams the gzip stream into a CappedByteSink.
QByteArray inflateSharePayload(QByteArrayView compressed);

// A decrypted plaintext (gzip of the payload's JSON) read into its payload: inflated through the
// cap, then strict UTF-8 JSON of at most 64 levels that must be an object.
TransferPayload readSharePlaintext(QByteArrayView plaintext);

// Refuses with the reader's ShareTooLarge what no reader would accept: a payload beyond the
// transfer limits, a plaintext over 64 MiB, a file over 32 MiB.
QCoro::Task<QByteArray> sealShareFile(TransferPayload payload, std::optional<QByteArray> keyFileBytes,
                                      QString password);
// ShareWrongCredentials when the tag fails; nothing is kept, so another attempt may follow.
QCoro::Task<TransferPayload> openSharePayload(QByteArray file, std::optional<QByteArray> keyFileBytes,
                                              QString password);

}  // namespace tarnwell
