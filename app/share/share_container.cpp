/*
 * Seals a map payload into a share file and opens it again. A file is a magic, a version byte, a
 * big-endian header length, a JSON header, a nonce and the AES-GCM ciphertext with its tag.
 * Sealing runs payload, JSON, gzip, encryption; opening goes the other way, with the key derived
 * from the password and optional key file at the costs the header names. The framed header is
 * authenticated along with the ciphertext, so its bytes must reach decryption exactly as they
 * stand in the file. The heavy work runs on workers, and inflating has a thread of its own that
 * feeds the JSON reader.
 */
#include "app/share/share_container.h"

#include "app/core/crypto.h"
#include "app/core/gzip.h"
#include "app/core/worker.h"
#include "app/security/key_derivation.h"
#include "app/share/share_errors.h"
#include "app/share/transfer_validation.h"
#include "app/storage/master_key.h"

#include <QtEndian>

#include <zlib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace tarnwell {

namespace {

// Deeper JSON than a payload or header ever holds is refused before it is built.
constexpr int kShareJsonDepthLimit = 64;
// The costs written into new files, here 32 MiB of memory. Opening uses the costs in the file's
// own header, so changing these leaves existing files readable.
constexpr qint64 kWrittenMemoryKiB = 32768;
constexpr qint64 kWrittenIterations = 3;
constexpr qint64 kWrittenParallelism = 4;
// For zlib, 15 asks for a 32 KiB window, and adding 16 asks for a gzip wrapper instead of a zlib
// one.
constexpr int kGzipWindowBits = 15 + 16;

[[noreturn]] void malformedFile(const QString& message) { throw ShareMalformedFile(message); }

// A member that is null counts as absent. The pointer leads into object and holds only as long as
// object does.
const OrderedJson* present(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

QString headerText(const OrderedJson& header, const char* key, const QString& fallback) {
    const OrderedJson* value = present(header, key);
    if (!value) return fallback;
    if (!value->is_string()) malformedFile(QStringLiteral("the header's %1 is not a string").arg(QLatin1String(key)));
    return fromUtf8(value->get<std::string>());
}

qint64 headerInteger(const OrderedJson& header, const char* key, qint64 fallback) {
    const OrderedJson* value = present(header, key);
    if (!value) return fallback;
    // Has to come before the read as a signed number: 18446744073709551615 would turn into -1. The
    // integer test below does not catch it, as it accepts unsigned values as well.
    if (value->is_number_unsigned() && value->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        malformedFile(QStringLiteral("the key derivation parameters are out of bounds"));
    if (!value->is_number_integer()) malformedFile(QStringLiteral("the header's %1 is not an integer").arg(QLatin1String(key)));
    return value->get<qint64>();
}

// The header is taken by reference, so it has to outlive the task; both callers keep it as a local
// across their co_await. The costs are cast to int, which relies on fromJson having bounded them
// or on the constants above.
QCoro::Task<QByteArray> deriveShareKey(const ShareHeader& header, std::optional<QByteArray> keyFileBytes,
                                       QString password) {
    try {
        auto derive = deriveKeyInBackground(int(header.kdfParams.iterations), std::move(keyFileBytes),
                                            int(header.kdfParams.memoryKiB), int(header.kdfParams.parallelism),
                                            std::move(password), header.salt);
        co_return co_await std::move(derive);
    } catch (const Error& error) {
        // Argon2id refuses costs below its minimums (a header without them reads as 0 and 1).
        throw ShareMalformedFile(QStringLiteral("the key could not be derived: ") + error.message());
    }
}

}  // namespace

// The member names have to match those fromJson looks up. The "version" written here is not read
// back there; the container's version byte is what readShareContainer checks.
OrderedJson ShareHeader::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["version"] = 1;
    json["kdf"] = toUtf8(kdf);
    json["salt"] = salt.toBase64().toStdString();
    json["memoryKiB"] = kdfParams.memoryKiB;
    json["iterations"] = kdfParams.iterations;
    json["parallelism"] = kdfParams.parallelism;
    json["cipher"] = toUtf8(cipher);
    json["compression"] = toUtf8(compression);
    json["usesKeyFile"] = usesKeyFile;
    json["scopeKind"] = toUtf8(scopeKind);
    json["createdAt"] = toUtf8(createdAt.toUtc().toIso8601());
    return json;
}

// The methods are checked first, so that a file sealed in another way is reported as unsupported,
// not as malformed for lacking something this way needs. A method left out of the header falls
// back to the default of ShareHeader.
ShareHeader ShareHeader::fromJson(const OrderedJson& json) {
    ShareHeader header;
    header.kdf = headerText(json, "kdf", header.kdf);
    header.cipher = headerText(json, "cipher", header.cipher);
    header.compression = headerText(json, "compression", header.compression);
    if (header.kdf != QLatin1String("argon2id") || header.cipher != QLatin1String("aes-256-gcm") ||
        header.compression != QLatin1String("gzip"))
        // The names of the methods say nothing to the reader of the notice.
        throw ShareUnsupportedFile(
            QStringLiteral("this file is sealed in a way this version of the app does not implement"));

    const OrderedJson* salt = present(json, "salt");
    if (!salt || !salt->is_string()) malformedFile(QStringLiteral("no salt"));
    // Decoding stops at the first invalid character; the lenient default would skip it and give a
    // different salt, and so a different key.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(salt->get<std::string>()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) malformedFile(QStringLiteral("the salt is not Base64"));
    if (decoded.decoded.size() < kShareMinimumSaltLength) malformedFile(QStringLiteral("the salt is too short"));
    header.salt = decoded.decoded;

    header.kdfParams.memoryKiB = headerInteger(json, "memoryKiB", 0);
    header.kdfParams.iterations = headerInteger(json, "iterations", 0);
    header.kdfParams.parallelism = headerInteger(json, "parallelism", 1);
    // The header can only be authenticated with the key these costs produce, so they are bounded
    // before any derivation spends memory and time on them. Memory and iterations of 0 pass here
    // and are refused by the derivation.
    const KdfParams& costs = header.kdfParams;
    if (costs.memoryKiB < 0 || costs.memoryKiB > kShareMaxMemoryKiB || costs.iterations < 0 ||
        costs.iterations > kShareMaxIterations || costs.parallelism < 1 || costs.parallelism > kShareMaxParallelism)
        malformedFile(QStringLiteral("the key derivation parameters are out of bounds"));

    if (const OrderedJson* usesKeyFile = present(json, "usesKeyFile")) {
        if (!usesKeyFile->is_boolean()) malformedFile(QStringLiteral("the header's usesKeyFile is not a boolean"));
        header.usesKeyFile = usesKeyFile->get<bool>();
    }
    header.scopeKind = headerText(json, "scopeKind", header.scopeKind);
    const QString createdAt = headerText(json, "createdAt", QString());
    // A missing or unreadable time leaves the default and does not refuse the file.
    if (const auto parsed = Timestamp::tryParseIso8601(createdAt)) header.createdAt = parsed->toUtc();
    return header;
}

void CappedByteSink::add(QByteArrayView chunk) {
    // Checked before appending, so a chunk that does not fit leaves the bytes as they were. With a
    // cap of 100 and 90 held, a chunk of 10 is taken and one of 11 throws.
    if (chunk.size() > cap_ - bytes_.size()) throw ShareTooLarge(QStringLiteral("payload inflates past 64 MB"));
    bytes_.append(chunk);
}

QByteArray shareSalt() { return randomSecretBytes(kShareSaltLength); }

// The result serves both as the start of the file and as the data authenticated with the
// ciphertext. A header of 300 bytes gets the length bytes 00 00 01 2C.
QByteArray shareFileFramedHeader(const QByteArray& headerJson) {
    QByteArray framed(kShareMagic, sizeof kShareMagic);
    framed.append(char(kShareContainerVersion));
    char length[4];
    qToBigEndian(quint32(headerJson.size()), length);
    framed.append(length, 4);
    framed.append(headerJson);
    return framed;
}

ShareContainer readShareContainer(QByteArrayView file) {
    if (file.size() > kShareFileLimit) throw ShareTooLarge(QStringLiteral("file is larger than 32 MB"));
    // Comes before the reads at fixed offsets below, which need the whole framing to be there.
    if (file.size() < kShareFramingLength) throw ShareNotAShareFile();
    if (file.first(sizeof kShareMagic) != QByteArrayView(kShareMagic, sizeof kShareMagic)) throw ShareNotAShareFile();
    // Read as unsigned, so that versions from 128 up do not turn negative and pass as old ones.
    const auto version = quint8(file[8]);
    if (version > kShareContainerVersion)
        throw ShareUnsupportedFile(
            QStringLiteral("this file was made by a newer version of the app (container %1)").arg(version));
    const quint32 headerLength = qFromBigEndian<quint32>(file.data() + 9);
    // The length is bounded before it is added to anything, and the size test that follows keeps
    // the slices below within the file.
    if (headerLength > kShareHeaderLimit) malformedFile(QStringLiteral("header length is implausible"));
    const qsizetype framedLength = kShareFramingLength + qsizetype(headerLength);
    if (file.size() < framedLength + crypto::kGcmNonceLength + crypto::kGcmTagLength)
        malformedFile(QStringLiteral("the file is cut short"));
    OrderedJson header;
    try {
        header = parseJson(file.sliced(kShareFramingLength, headerLength).toByteArray().toStdString(),
                           kShareJsonDepthLimit);
    } catch (const FormatException&) {
        // The JSON library's words name what it read, not what the user can do.
        malformedFile(QStringLiteral("the header could not be read"));
    }
    if (!header.is_object()) malformedFile(QStringLiteral("the header is not an object"));
    // The body still holds nonce, ciphertext and tag. The framed header is copied from the file
    // and not written anew from the JSON, since a different member order or spacing would fail
    // authentication.
    return {file.sliced(framedLength).toByteArray(), std::move(header), file.first(framedLength).toByteArray()};
}

// Needs no password, so what it returns has not been checked against the tag.
ShareHeader readShareHeader(QByteArrayView file) { return ShareHeader::fromJson(readShareContainer(file).header); }

QByteArray gzipSharePayload(QByteArrayView plaintext) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw StateError(QStringLiteral("gzip is unavailable"));
    // Sized for the worst case and cut to the written length at the end, so no loop over output
    // buffers is needed.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plaintext.size()))), Qt::Uninitialized);
    // zlib's input pointer is not const by default, though deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plaintext.data()));
    stream.avail_in = uInt(plaintext.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int code = deflate(&stream, Z_FINISH);
    const auto written = qsizetype(stream.total_out);
    // Runs before the result is tested, so that zlib's state is freed on failure too.
    deflateEnd(&stream);
    // The bound holds the whole stream, so one call finishes it.
    if (code != Z_STREAM_END) throw StateError(QStringLiteral("gzip failed"));
    out.truncate(written);
    return out;
}

namespace {

[[noreturn]] void notInflated(const FormatException& error) {
    malformedFile(QStringLiteral("payload could not be decompressed: ") + error.message());
}

// A gzip stream inflated on a thread of its own, a few pieces ahead of its reader, so that reading
// the text never waits for the inflating. The pieces go round: no more than those few are held.
class InflatingAhead {
public:
    // The inflater reads from compressed throughout, so those bytes have to outlive this object.
    explicit InflatingAhead(QByteArrayView compressed) : inflater_(compressed) {
        // The pieces are made on this thread, which frees them: pieces the inflating thread made
        // would stay with its thread's heap, and each read would leave more of them behind.
        for (QByteArray& piece : pieces_) piece.reserve(kInflateChunk);
        thread_ = std::thread([this] { run(); });
    }
    InflatingAhead(const InflatingAhead&) = delete;
    InflatingAhead& operator=(const InflatingAhead&) = delete;
    ~InflatingAhead() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that the inflating thread cannot miss it between testing its
            // condition and going to sleep. If it is inflating just then, it finishes that piece
            // first, and the join waits for it.
            stop_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    // As GzipInflater::next: the bytes before a fault come first, then the fault.
    QByteArrayView next() {
        std::unique_lock lock(mutex_);
        // The view handed out last time ends here: its slot goes back to the inflating thread.
        // With first_ at 15 and filled_ at 3, the oldest piece is now 0 and 2 are left.
        if (holding_) {
            holding_ = false;
            first_ = (first_ + 1) % kPieces;
            --filled_;
            changed_.notify_one();
        }
        // Pieces still waiting are handed out even after the end, which is what puts a fault after
        // the bytes before it.
        changed_.wait(lock, [&] { return filled_ > 0 || ended_; });
        if (filled_ > 0) {
            holding_ = true;
            // A view, not a QByteArray: a shared copy would make the inflating thread detach and
            // allocate when it next fills this slot.
            return pieces_[first_];
        }
        // Neither the failure nor the end is cleared, so a further call gives the same answer
        // again.
        if (failure_) std::rethrow_exception(failure_);
        return {};
    }

private:
    static constexpr std::size_t kPieces = 16;

    void run() {
        std::exception_ptr failure;
        try {
            for (;;) {
                std::size_t slot = 0;
                {
                    std::unique_lock lock(mutex_);
                    // The piece the reader holds is counted in filled_, so at 16 there is no free
                    // slot and the one being read is not overwritten.
                    changed_.wait(lock, [&] { return stop_ || filled_ < kPieces; });
                    if (stop_) return;
                    // The first free slot after the filled ones: with first_ at 14 and filled_ at
                    // 3 it is 1. It stays right after the lock is dropped, because the reader
                    // letting go of a piece raises first_ and lowers filled_ by one each.
                    slot = (first_ + filled_) % kPieces;
                }
                // Inflated and copied without the lock, so the reader can take finished pieces
                // meanwhile. The reader does not touch this slot until filled_ counts it.
                const QByteArrayView chunk = inflater_.next();
                if (chunk.isEmpty()) break;
                // The slot is free until it is handed over; it keeps its room from round to round.
                QByteArray& piece = pieces_[slot];
                piece.resize(chunk.size());
                std::memcpy(piece.data(), chunk.data(), std::size_t(chunk.size()));
                {
                    std::lock_guard lock(mutex_);
                    ++filled_;
                }
                changed_.notify_one();
            }
        } catch (...) {
            // Kept for next() to rethrow on the reader's thread; an exception leaving a
            // std::thread would end the program.
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            // Set together with ended_ under one lock, so that the reader cannot see the end
            // without its reason.
            failure_ = failure;
            ended_ = true;
        }
        changed_.notify_one();
    }

    GzipInflater inflater_;
    std::array<QByteArray, kPieces> pieces_;
    std::mutex mutex_;
    // Serves both directions with notify_one: the reader waits only while nothing is filled and
    // the inflating thread only while all slots are, so the two never wait at once.
    std::condition_variable changed_;
    std::size_t first_ = 0;   // the oldest piece not yet let go
    std::size_t filled_ = 0;  // pieces inflated and not yet let go, the one the reader holds among them
    bool holding_ = false;    // whether the reader holds the first piece
    bool ended_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace

// Inflates the whole text in one go on the calling thread, under the same cap as the piecewise
// reading in readSharePlaintext.
QByteArray inflateSharePayload(QByteArrayView compressed) {
    CappedByteSink sink;
    try {
        inflateGzip(compressed, [&](QByteArrayView chunk) { sink.add(chunk); });
    } catch (const FormatException& error) {
        notInflated(error);
    }
    return sink.take();
}

// The plaintext is what decryption gave, which is still gzip.
TransferPayload readSharePlaintext(QByteArrayView plaintext) {
    // The JSON of up to 64 MiB is inflated as its rows are read, straight from the text without a
    // document of them, and what is read goes back to the system: the text and its rows are never
    // both held whole.
    CappedByteSink sink;
    // Has to come before sink.bytes() is handed to the parser, whose view of the text must stay
    // valid while more() appends to the sink.
    sink.makeRoomForAll();
    InflatingAhead inflater(plaintext);
    const auto more = [&] {
        QByteArrayView chunk;
        try {
            chunk = inflater.next();
        } catch (const FormatException& error) {
            // Turned into a share error here, where it is still known that the inflating failed;
            // at the catch around parse it would look like a fault in the JSON.
            notInflated(error);
        }
        if (chunk.isEmpty()) return false;
        sink.add(chunk);
        return true;
    };
    TransferPayloadText read;
    try {
        // The last argument makes the whole text anew from the compressed bytes, for a second
        // reading: text already read may have been given back by then.
        read = TransferPayloadText::parse(sink.bytes(), more, kShareJsonDepthLimit,
                                          [&] { return inflateSharePayload(plaintext); });
    } catch (const FormatException&) {
        malformedFile(QStringLiteral("the payload could not be read"));
    }
    if (!read.rest.is_object()) malformedFile(QStringLiteral("payload is not an object"));
    return TransferPayload::fromJson(std::move(read));
}

QCoro::Task<QByteArray> sealShareFile(TransferPayload payload, std::optional<QByteArray> keyFileBytes,
                                      QString password) {
    // Read now because the payload is moved into the worker's lambda next.
    const bool whole = payload.scope.whole;
    // Off the event loop: a large map takes seconds to write out and compress, and a while to free.
    auto encode = runOnWorker([payload = std::move(payload)]() mutable {
        // Moved into a local so that the payload is freed when the lambda returns, on the worker;
        // left in the capture, it would live as long as the lambda itself.
        const TransferPayload carried = std::move(payload);
        checkTransferLimits(carried);
        const std::string json = compactJson(carried.toJson());
        // The limit that applies to reading is applied to writing too, so no file is made that
        // could not be opened again.
        if (qsizetype(json.size()) > kSharePlaintextLimit)
            throw ShareTooLarge(QStringLiteral("payload inflates past 64 MB"));
        return gzipSharePayload(QByteArrayView(json.data(), qsizetype(json.size())));
    });
    const QByteArray compressed = co_await std::move(encode);

    ShareHeader header;
    header.salt = shareSalt();
    header.kdfParams = {kWrittenMemoryKiB, kWrittenIterations, kWrittenParallelism};
    // Has to be set before keyFileBytes is moved into the derivation below.
    header.usesKeyFile = keyFileBytes.has_value();
    header.scopeKind = whole ? QStringLiteral("map") : QStringLiteral("subtree");
    header.createdAt = Timestamp::fromTimePoint(std::chrono::system_clock::now(), /*isUtc=*/true);
    const QByteArray headerJson = QByteArray::fromStdString(compactJson(header.toJson()));
    if (headerJson.size() > kShareHeaderLimit) malformedFile(QStringLiteral("header too large"));
    const QByteArray aad = shareFileFramedHeader(headerJson);
    // GCM ciphertext is as long as its input, so the final size is known already, and a file too
    // large is refused before the slow derivation.
    if (aad.size() + crypto::kGcmNonceLength + compressed.size() + crypto::kGcmTagLength > kShareFileLimit)
        throw ShareTooLarge(QStringLiteral("file is larger than 32 MB"));

    auto derive = deriveShareKey(header, std::move(keyFileBytes), std::move(password));
    QByteArray key = co_await std::move(derive);
    // Drawn afresh for each file, as GCM must not meet the same nonce twice under one key; it is
    // not secret and travels in front of the ciphertext.
    const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceLength);
    QByteArray sealed;
    try {
        sealed = crypto::aesGcmEncrypt(key, nonce, compressed, aad);
    } catch (...) {
        crypto::secureZero(key);
        throw;
    }
    crypto::secureZero(key);
    co_return QByteArray(aad + nonce + sealed);
}

QCoro::Task<TransferPayload> openSharePayload(QByteArray file, std::optional<QByteArray> keyFileBytes,
                                              QString password) {
    const ShareContainer container = readShareContainer(file);
    const ShareHeader header = ShareHeader::fromJson(container.header);
    auto derive = deriveShareKey(header, std::move(keyFileBytes), std::move(password));
    // The password can only be judged later, by the tag: a wrong one still derives a key here
    // without an error.
    QByteArray key = co_await std::move(derive);
    // Off the event loop: a large map takes seconds to decrypt, inflate and read.
    auto open = runOnWorker([&container, key = std::move(key)]() mutable {
        const QByteArrayView body(container.body);
        QByteArray plaintext;
        try {
            plaintext = crypto::aesGcmDecrypt(key, body.first(crypto::kGcmNonceLength),
                                              body.sliced(crypto::kGcmNonceLength), container.aad);
        } catch (const crypto::CryptoAuthenticationError&) {
            crypto::secureZero(key);
            // A wrong password, a wrong key file and a changed byte in header or body all fail the
            // same tag, so they cannot be told apart here.
            throw ShareWrongCredentials();
        } catch (...) {
            crypto::secureZero(key);
            throw;
        }
        // Wiped as soon as decryption is over, so that the key does not stay in memory through the
        // long reading.
        crypto::secureZero(key);
        return readSharePlaintext(plaintext);
    });
    co_return co_await std::move(open);
}

}  // namespace tarnwell
