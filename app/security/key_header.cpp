/*
 * Converts the key header between its struct and JSON text, and reads, writes and probes the file
 * that holds it. Decoding is strict: a missing or mistyped required field throws, so the caller
 * never gets a half-filled header. The read functions turn such an error into a logged empty
 * result, while the write functions pass errors on, which lets a passphrase change roll back.
 * Functions ending in At take a path; the others first find it in the data directory through
 * keyHeaderFile.
 */
#include "app/security/key_header.h"

#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/logging/logger.h"
#include "app/storage/data_directory.h"

#include <QDir>

namespace tarnwell {

namespace {

// JSON strings cannot hold arbitrary bytes, hence Base64: a 16-byte salt becomes 24 characters.
QString toBase64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

// The result refers into the caller's object, which must outlive it.
const OrderedJson& requiredField(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw FormatException(QStringLiteral("key header lacks ") + QString::fromLatin1(key));
    return *found;
}

QByteArray requiredBytes(const OrderedJson& object, const char* key) {
    const OrderedJson& value = requiredField(object, key);
    if (!value.is_string())
        throw FormatException(QStringLiteral("key header field is not text: ") + QString::fromLatin1(key));
    // Without the abort flag Qt skips invalid characters, so a damaged salt would decode to other
    // bytes and derive a different key with no error.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value.get<std::string>()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw FormatException(QStringLiteral("key header field is not Base64: ") + QString::fromLatin1(key));
    return *decoded;
}

int requiredCost(const OrderedJson& object, const char* key, int maximum) {
    const OrderedJson& value = requiredField(object, key);
    // With a maximum of 48, the values 1 and 48 pass, while 0, 49 and 3.5 throw. The comparison is
    // made in qint64 before narrowing, so 4294967299 is refused instead of turning into 3.
    if (!value.is_number_integer() || value.get<qint64>() <= 0 || value.get<qint64>() > maximum)
        throw FormatException(QStringLiteral("key header field is not an integer from 1 to %1: ").arg(maximum) +
                              QString::fromLatin1(key));
    return int(value.get<qint64>());
}

}  // namespace

QByteArray encodeKeyHeader(const KeyHeader& header) {
    OrderedJson json = OrderedJson::object();
    json["version"] = 1;
    json["kdf"] = "argon2id";
    json["salt"] = toUtf8(toBase64(header.salt));
    json["memoryKiB"] = header.memoryKiB;
    json["iterations"] = header.iterations;
    json["parallelism"] = header.parallelism;
    json["verifyNonce"] = toUtf8(toBase64(header.verifyNonce));
    json["verifyCipher"] = toUtf8(toBase64(header.verifyCipher));
    json["usesKeyFile"] = header.usesKeyFile;
    return QByteArray::fromStdString(indentedJson(json, 2));
}

KeyHeader decodeKeyHeader(const QByteArray& text) {
    const OrderedJson json = parseJson(text.toStdString());
    if (!json.is_object()) throw FormatException(QStringLiteral("key header is not a JSON object"));
    KeyHeader header;
    header.salt = requiredBytes(json, "salt");
    header.memoryKiB = requiredCost(json, "memoryKiB", kMaxHeaderMemoryKiB);
    header.iterations = requiredCost(json, "iterations", kMaxHeaderIterations);
    header.parallelism = requiredCost(json, "parallelism", kMaxHeaderParallelism);
    header.verifyNonce = requiredBytes(json, "verifyNonce");
    header.verifyCipher = requiredBytes(json, "verifyCipher");
    const auto usesKeyFile = json.find("usesKeyFile");
    // Optional, unlike the fields above: absent or null keeps the struct's default of false, while
    // the number 1 or the text "true" throws.
    if (usesKeyFile != json.end() && !usesKeyFile->is_null()) {
        if (!usesKeyFile->is_boolean())
            throw FormatException(QStringLiteral("key header usesKeyFile is not a boolean"));
        header.usesKeyFile = usesKeyFile->get<bool>();
    }
    return header;
}

QCoro::Task<QString> keyHeaderFile() {
    const QString directory = co_await dataDirectory();
    co_return QDir(directory).filePath(QString::fromLatin1(kKeyHeaderFileName));
}

// Tests presence only, so it can be true while readKeyHeader gives none for a damaged file.
QCoro::Task<bool> keyHeaderExists() {
    const QString path = co_await keyHeaderFile();
    co_return localFiles().exists(path);
}

std::optional<KeyHeader> readKeyHeaderAt(const QString& path) {
    if (!localFiles().exists(path)) return std::nullopt;
    try {
        return decodeKeyHeader(localFiles().readAll(path));
    } catch (const std::exception&) {
        logError(QStringLiteral("[crypto] key header unreadable"), std::current_exception());
        return std::nullopt;
    }
}

QCoro::Task<std::optional<KeyHeader>> readKeyHeader() {
    const QString path = co_await keyHeaderFile();
    co_return readKeyHeaderAt(path);
}

void writeKeyHeaderAt(const QString& path, const KeyHeader& header, FileOperations& files) {
    // The suffix keeps the temporary file in the header's own directory, so the rename does not
    // have to cross file systems.
    const QString temporary = path + QStringLiteral(".tmp");
    try {
        files.writeDurably(temporary, encodeKeyHeader(header));
        files.rename(temporary, path);
    } catch (...) {
        try {
            // An error from this cleanup is dropped so that the rethrow below reports the write or
            // rename that failed first.
            files.removeIfPresent(temporary);
        } catch (const std::exception&) {
        }
        throw;
    }
}

QCoro::Task<> writeKeyHeader(KeyHeader header) {
    const QString path = co_await keyHeaderFile();
    writeKeyHeaderAt(path, header);
}

QCoro::Task<bool> headerUsesKeyFile() {
    const auto header = co_await readKeyHeader();
    co_return header && header->usesKeyFile;
}

}  // namespace tarnwell
