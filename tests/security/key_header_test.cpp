/*
 * Tests the key header's JSON form and its life on disk. One sample header and its exact text are
 * the reference: a written file is compared with them, and damaged input is made by editing the
 * text. Refusal has two forms: decodeKeyHeader throws FormatException, while readKeyHeaderAt gives
 * nullopt for the same kind of text and logs a line about it. FaultyFiles interrupts a write
 * between its steps to show that the old header is still readable.
 */
#include "app/security/key_header.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"
#include "tests/security/faulty_files.h"
#include "tests/support/file_mode.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

KeyHeader sampleHeader() {
    KeyHeader header;
    // Salt and nonce count upwards, so a dropped or swapped byte would show in the encoded text.
    header.salt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    header.memoryKiB = 32768;
    header.iterations = 3;
    header.parallelism = 4;
    header.verifyNonce = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaab");
    header.verifyCipher = QByteArray(40, '\x5a');
    header.usesKeyFile = true;
    return header;
}

// Compared byte for byte, so indentation, field order and the absent final newline all count. The
// cases below also search for pieces of this text and must be changed along with it.
const char kSampleText[] = R"({
  "version": 1,
  "kdf": "argon2id",
  "salt": "AAECAwQFBgcICQoLDA0ODw==",
  "memoryKiB": 32768,
  "iterations": 3,
  "parallelism": 4,
  "verifyNonce": "oKGio6Slpqeoqaqr",
  "verifyCipher": "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWg==",
  "usesKeyFile": true
})";

TEST(KeyHeaderTest, WritesTheFixedFormAndReadsItBack) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crypto_header.json"));
    writeKeyHeaderAt(path, sampleHeader());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(kSampleText));
    EXPECT_EQ(readKeyHeaderAt(path), sampleHeader());
    EXPECT_EQ(test::fileMode(path), 0600u);
    // Rewriting replaces the file whole and leaves no temporary file behind.
    KeyHeader next = sampleHeader();
    next.usesKeyFile = false;
    writeKeyHeaderAt(path, next);
    EXPECT_EQ(readKeyHeaderAt(path), next);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("crypto_header.json")});
}

TEST(KeyHeaderTest, FailedWriteKeepsTheOldHeaderWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crypto_header.json"));
    writeKeyHeaderAt(path, sampleHeader());
    KeyHeader next = sampleHeader();
    next.salt = QByteArray(16, 'n');
    for (int failAt : {0, 1}) {  // the temporary write, the rename
        // FaultyFiles throws before the chosen call does anything. With 0 no temporary file is
        // written; with 1 it is already on disk and has to be gone again when the exception
        // arrives. Only that one call fails, so a later clean-up call would go through.
        test::FaultyFiles faulty(failAt);
        EXPECT_THROW(writeKeyHeaderAt(path, next, faulty), FileOperationException);
        EXPECT_EQ(readKeyHeaderAt(path), sampleHeader()) << failAt;
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("crypto_header.json")});
    }
}

TEST(KeyHeaderTest, LenientAndStrictFields) {
    struct Case {
        const char* name;
        // The piece of the sample to replace; empty leaves the text as it is.
        std::string from;
        std::string to;
        bool reads;
        bool usesKeyFile;
    };
    // A missing or null usesKeyFile reads as false, and neither version nor kdf decides whether
    // the text is read. Salt and costs are strict: Base64 text, and whole numbers with iterations
    // above zero. The value 1e400 lies beyond the largest double, about 1.8e308, and has to end in
    // the same FormatException as other bad numbers.
    const Case cases[] = {
        {"as written", "", "", true, true},
        {"usesKeyFile missing", ",\n  \"usesKeyFile\": true", "", true, false},
        {"usesKeyFile null", "\"usesKeyFile\": true", "\"usesKeyFile\": null", true, false},
        {"kdf changed", "\"argon2id\"", "\"scrypt\"", true, true},
        {"version changed", "\"version\": 1", "\"version\": \"two\"", true, true},
        {"salt missing", "\"salt\": \"AAECAwQFBgcICQoLDA0ODw==\",", "", false, false},
        {"salt not text", "\"AAECAwQFBgcICQoLDA0ODw==\"", "16", false, false},
        {"salt not Base64", "AAECAwQFBgcICQoLDA0ODw==", "not base64!", false, false},
        {"memory as text", "32768", "\"32768\"", false, false},
        {"memory fractional", "32768", "32768.5", false, false},
        {"iterations zero", "\"iterations\": 3", "\"iterations\": 0", false, false},
        {"memory beyond a double", "32768", "1e400", false, false},
        {"iterations beyond a double", "\"iterations\": 3", "\"iterations\": -1e400", false, false},
        {"usesKeyFile as text", "\"usesKeyFile\": true", "\"usesKeyFile\": \"yes\"", false, false},
        {"truncated", "\n}", "", false, false},
        {"not an object", std::string(kSampleText), "[1, 2]", false, false},
    };
    for (const Case& c : cases) {
        std::string text = kSampleText;
        // Only the first match is replaced. A piece that is not in the sample makes find give
        // npos, and replace then throws out_of_range, so a stale case cannot pass on unchanged
        // text.
        if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
        if (c.reads) {
            const KeyHeader header = decodeKeyHeader(QByteArray::fromStdString(text));
            EXPECT_EQ(header.usesKeyFile, c.usesKeyFile) << c.name;
            EXPECT_EQ(header.salt, sampleHeader().salt) << c.name;
        } else {
            EXPECT_THROW(decodeKeyHeader(QByteArray::fromStdString(text)), FormatException) << c.name;
        }
    }
}

// One unlock attempt runs Argon2id with the header's parameters: far above what set-up writes,
// the header counts as damaged instead of costing hours.
TEST(KeyHeaderTest, CostParametersFarAboveSetUpMakeTheHeaderDamaged) {
    struct Case {
        const char* field;
        // Wider than int, because 4294967296 is 2^32: cut down to 32 bits it would become 0
        // instead of a number over the limit.
        long long value;
        bool reads;
    };
    // Each limit is 16 times the value in sampleHeader(): 16 * 32768 = 524288 KiB, 16 * 3 = 48
    // passes and 16 * 4 = 64 lanes. The limit itself still reads, one more does not.
    const Case cases[] = {
        {"memoryKiB", 16LL * 32768, true},
        {"memoryKiB", 16LL * 32768 + 1, false},
        {"memoryKiB", 2147483647LL, false},
        {"iterations", 48, true},
        {"iterations", 49, false},
        {"iterations", 2147483647LL, false},
        {"parallelism", 64, true},
        {"parallelism", 65, false},
        {"parallelism", 4294967296LL, false},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crypto_header.json"));
    const auto damagedLines = [] { return recentLogLines().filter(QStringLiteral("[crypto] key header unreadable")).size(); };
    for (const Case& c : cases) {
        KeyHeader header = sampleHeader();
        QByteArray text = encodeKeyHeader(header);
        // Finds the value behind the field name and replaces it up to the next comma: 3 in
        // "iterations": 3, becomes 49. This works for fields followed by a comma, so not for
        // usesKeyFile, which is last.
        const QByteArray key = QByteArray("\"") + c.field + "\": ";
        const qsizetype at = text.indexOf(key) + key.size();
        text.replace(at, text.indexOf(',', at) - at, QByteArray::number(c.value));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing flushes QFile's buffer, so that the read below finds the whole text.
        file.close();
        // Earlier cases have left lines in the log too, so the difference across this one read is
        // what counts.
        const auto before = damagedLines();
        const auto read = readKeyHeaderAt(path);
        const std::string name = std::string(c.field) + " " + std::to_string(c.value);
        EXPECT_EQ(read.has_value(), c.reads) << name;
        EXPECT_EQ(damagedLines(), before + (c.reads ? 0 : 1)) << name;
    }
}

TEST(KeyHeaderTest, MissingOrBrokenFileReadsAsNoneAndIsLeftAlone) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crypto_header.json"));
    EXPECT_EQ(readKeyHeaderAt(path), std::nullopt);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"salt\": ");
    file.close();
    // The text breaks off inside the salt value. Opening and comparing the file afterwards shows
    // that the failed read neither removed nor rewrote it.
    EXPECT_EQ(readKeyHeaderAt(path), std::nullopt);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{\"salt\": "));
}

}  // namespace
}  // namespace tarnwell
