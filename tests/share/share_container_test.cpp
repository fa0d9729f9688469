/*
 * Seals transfer payloads into password-protected share files and opens intact, damaged and
 * crafted ones, holding each refusal to its error type and message. The tests of damaged and
 * crafted files are tables: a row supplies the bytes, openOutcome turns the open into an Expected,
 * and expectOutcome compares it with the row's own. Damaged files are copies of a really sealed
 * snapshot with bytes changed at known offsets; crafted ones are framed around chosen header or
 * payload bytes. The fixture class supplies the database for tests that need real maps, while the
 * others work on bytes and hand-built payloads alone.
 */
#include "app/share/share_container.h"
#include "app/share/share_errors.h"
#include "app/share/share_snapshot.h"
#include "app/share/transfer_validation.h"
#include "tests/share/share_test_support.h"
#include "tests/support/run_task.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Used wherever a test seals through sealShareFile; the crafted files are opened with "pw"
// instead.
const QString kPassword = QStringLiteral("correct horse");

// Holds both the outcome a row asks for and the one an open really had. The type is a bare pointer
// that is still read after the caught error is gone, so it has to point at text with static
// lifetime. Unless prefixOnly is set the message must match in full, so an empty message demands
// an error without one.
struct Expected {
    const char* type;
    QString message;
    bool prefixOnly = false;
};

// The error an open ends with, or "opened".
Expected openOutcome(const QByteArray& file, const QString& password, const std::optional<QByteArray>& keyFile) {
    // Only a ShareError becomes an outcome. An exception of another kind leaves this function and
    // fails the test, so a stray library error is not mistaken for an expected refusal.
    try {
        runTask(openSharePayload(file, keyFile, password));
        return {"opened", {}};
    } catch (const ShareError& error) {
        return {error.typeName(), error.message()};
    }
}

void expectOutcome(const Expected& actual, const Expected& expected) {
    // Compares the characters, not the pointers, since equal names may sit at different addresses.
    EXPECT_STREQ(actual.type, expected.type);
    // A prefix serves rows that leave the end of the wording open, such as the plaintext that is
    // not gzip, which pins only "payload could not be decompressed: ". The full text is printed on
    // failure because a bare true or false would not show it.
    if (expected.prefixOnly) EXPECT_TRUE(actual.message.startsWith(expected.message)) << actual.message.toStdString();
    else EXPECT_EQ(actual.message, expected.message);
}

// Works on its own copy, so many cases can start from one sealed file. The mask is XORed in:
// version byte 1 becomes 0 with mask 0x01 and 2 with mask 0x03. The offset must lie inside the
// file.
QByteArray flipped(QByteArray file, qsizetype at, char mask = 0x01) {
    file[at] = char(file[at] ^ mask);
    return file;
}

QByteArray withHeaderLength(QByteArray file, quint32 length) {
    // Overwrites the four big-endian bytes at offset 9, so the file needs at least 13 bytes. The
    // header itself stays as it was; the reader merely takes a shorter or longer cut of it.
    qToBigEndian(length, file.data() + 9);
    return file;
}

// A framing around any header bytes, with an empty ciphertext behind it.
QByteArray framedOnly(const QByteArray& header) { return shareFileFramedHeader(header) + QByteArray(28, '\0'); }

// Starts from a valid header that asks for little key derivation work, 8 KiB and one iteration, so
// that what the case changes is the reason for the error.
QByteArray headerWith(const std::function<void(OrderedJson&)>& change) {
    OrderedJson header = test::cheapHeaderJson();
    change(header);
    return QByteArray::fromStdString(compactJson(header));
}

class ShareContainerTest : public test::ShareFixture {
protected:
    // An empty list of node ids takes the whole map. Building a snapshot also writes to the map's
    // row, so this is not a pure read.
    TransferPayload snapshot(const QStringList& nodeIds = {}) {
        return runTask(buildShareSnapshot(database_, nodeIds, QStringLiteral("m1")));
    }
};

TEST_F(ShareContainerTest, HostileFilesOfARealMapGiveTheirExactErrorAndChangeNothing) {
    addSampleMaps();
    const QByteArray file = runTask(sealShareFile(snapshot(), std::nullopt, kPassword));
    const QByteArray keyFile("key file bytes");
    const QByteArray withKeyFile = runTask(sealShareFile(snapshot(), keyFile, kPassword));
    // Taken after both snapshots, because building one updates the map's row. A copy from before
    // them would differ at the end even if no open had touched the database.
    const auto before = everyTable();
    const qsizetype h = qFromBigEndian<quint32>(file.constData() + 9);
    // The 13 bytes are eight of magic, one of version and four of header length. From nonceAt on
    // come 12 bytes of nonce, the ciphertext and a 16-byte tag, so a file cut at nonceAt + 28 has
    // room for nonce and tag but no ciphertext.
    const qsizetype nonceAt = 13 + h;

    struct Case {
        const char* name;
        QByteArray bytes;
        QString password;
        std::optional<QByteArray> keyFile;
        Expected expected;
    };
    // Wrong passwords, wrong or absent key files and altered sealed bytes share this one error
    // with an empty message, so the outcome does not tell which of them it was.
    const Expected wrong{"ShareWrongCredentials", {}};
    const Expected notShare{"ShareNotAShareFile", {}};
    const Expected cutShort{"ShareMalformedFile", "the file is cut short"};
    QByteArray otherScope = file;
    // The new text has the same length and is still valid JSON, so framing and header read as
    // before. The open can then fail only if the header bytes are part of what the tag
    // authenticates.
    otherScope.replace(QByteArray(R"("scopeKind":"map")"), QByteArray(R"("scopeKind":"mAp")"));
    // The flip at offset 10 adds 0x400000, about four million, to the header length, which is
    // refused as implausible. A length of h - 1 passes that check but loses the closing brace.
    // Version 0 is not refused by its number; it ends like other altered bytes. Files cut before
    // offset 13 are not share files, those cut from 13 up to nonceAt + 27 are cut short, and from
    // nonceAt + 28 on the frame is complete and the open fails on authentication.
    const Case cases[] = {
        {"the right password", file, kPassword, std::nullopt, {"opened", {}}},
        {"a wrong password", file, "correct horsf", std::nullopt, wrong},
        {"a key file the file was not sealed with", file, kPassword, keyFile, wrong},
        {"the key file's file with it", withKeyFile, kPassword, keyFile, {"opened", {}}},
        {"the key file's file without it", withKeyFile, kPassword, std::nullopt, wrong},
        {"the key file's file with another", withKeyFile, kPassword, QByteArray("key file bytez"), wrong},
        {"a flipped magic byte", flipped(file, 0), kPassword, std::nullopt, notShare},
        {"the magic's NUL changed", flipped(file, 7, 'X'), kPassword, std::nullopt, notShare},
        {"container version 0", flipped(file, 8, 0x01), kPassword, std::nullopt, wrong},
        {"container version 2", flipped(file, 8, 0x03), kPassword, std::nullopt,
         {"ShareUnsupportedFile", "this file was made by a newer version of the app (container 2)"}},
        {"a header length far too large", flipped(file, 10, 0x40), kPassword, std::nullopt,
         {"ShareMalformedFile", "header length is implausible"}},
        {"a header length one too small", withHeaderLength(file, quint32(h - 1)), kPassword, std::nullopt,
         {"ShareMalformedFile", "the header could not be read"}},
        {"a changed header", otherScope, kPassword, std::nullopt, wrong},
        {"a flipped nonce byte", flipped(file, nonceAt + 5), kPassword, std::nullopt, wrong},
        {"a flipped ciphertext byte", flipped(file, nonceAt + 12 + 3), kPassword, std::nullopt, wrong},
        {"a flipped tag byte", flipped(file, file.size() - 1), kPassword, std::nullopt, wrong},
        {"nothing", QByteArray(), kPassword, std::nullopt, notShare},
        {"cut inside the magic", file.left(7), kPassword, std::nullopt, notShare},
        {"cut before the length", file.left(9), kPassword, std::nullopt, notShare},
        {"cut after the length", file.left(13), kPassword, std::nullopt, cutShort},
        {"cut after the header", file.left(nonceAt), kPassword, std::nullopt, cutShort},
        {"cut after the nonce", file.left(nonceAt + 12), kPassword, std::nullopt, cutShort},
        {"cut one byte short of an empty ciphertext", file.left(nonceAt + 27), kPassword, std::nullopt, cutShort},
        {"cut to an empty ciphertext", file.left(nonceAt + 28), kPassword, std::nullopt, wrong},
        {"cut inside the tag", file.left(file.size() - 1), kPassword, std::nullopt, wrong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(openOutcome(c.bytes, c.password, c.keyFile), c.expected);
    }
    EXPECT_EQ(everyTable(), before);
}

TEST(ShareContainerFiles, CraftedFilesGiveTheirExactError) {
    struct Case {
        const char* name;
        // Called inside the loop, so a framed or sealed file of up to 32 MiB exists only while its
        // own case runs.
        std::function<QByteArray()> bytes;
        Expected expected;
    };
    // The inner lambda runs long after this call has returned, so it has to capture the text by
    // value.
    const auto gzipped = [](QByteArray text) { return [=] { return test::craftGzippedShareFile(text); }; };
    // The captured change is a copy, because the lambda passed in is a temporary that is gone
    // before the loop starts. The file has no real ciphertext or tag, so it is fit only for errors
    // that come up before decryption.
    const auto header = [](const std::function<void(OrderedJson&)>& change) {
        return [=] { return framedOnly(headerWith(change)); };
    };
    // Builds 70 objects inside one another, past the 64 levels the payload reader accepts, with
    // brackets that match, so depth is the only thing wrong.
    const QByteArray deep = QByteArray(R"({"a":)").repeated(70) + "1" + QByteArray("}").repeated(70);
    QByteArray exactly64MiB = R"({"schema":1,"pad":")";
    // The opening is 19 bytes and the closing quote and brace are 2, so the filler is the limit
    // less 21 and the whole text lands exactly on the limit. The size is read before anything is
    // appended.
    exactly64MiB += QByteArray(kSharePlaintextLimit - exactly64MiB.size() - 2, 'x') + "\"}";
    QByteArray manyRows = R"({"schema":1,"tables":{"nodes":[)";
    // At about 39 bytes a row this makes nearly 4 MB of JSON. The count is also above the 50000
    // node rows that sealing allows, yet the cases below expect the error of the stream.
    for (int i = 0; i < 100000; ++i)
        manyRows += (i ? "," : "") + QByteArray(R"({"origin_id":"n)") + QByteArray::number(i) + R"(","node_text":"t"})";
    // Two cases break this text in different places. Chopping 6 bytes off the gzip stream leaves
    // the compressed data whole and cuts into the 8-byte trailer, so the end is missed only after
    // all rows have been inflated. Chopping 3 bytes off the plain text removes these closing
    // brackets again, so that spaces can push it past 64 MiB before they are put back.
    manyRows += "]}}";
    // Several rows pin the order of the checks. The oversized file is all 'T' and has no magic,
    // yet it is refused for its size, so size comes first. The empty header is reported as a file
    // cut short, so the length of the file is checked before the header is parsed. Limits are
    // tested one step past the edge: 262145 KiB is 256 MiB and one, and a header of 4097 bytes is
    // one over 4096.
    const Case cases[] = {
        {"32 MiB and one byte", [] { return QByteArray(kShareFileLimit + 1, 'T'); },
         {"ShareTooLarge", "file is larger than 32 MB"}},
        {"exactly 32 MiB",
         []() -> QByteArray {
             // The zeros bring a good file to exactly the limit, so the size check lets it
             // through. They also move the place where the tag is expected, so authentication
             // fails.
             QByteArray file = test::craftGzippedShareFile(R"({"schema":1})");
             return file + QByteArray(kShareFileLimit - file.size(), '\0');
         },
         {"ShareWrongCredentials", {}}},
        {"13 bytes with an empty header",
         [] { return shareFileFramedHeader({}); },
         {"ShareMalformedFile", "the file is cut short"}},
        {"a newer container before its header is looked at",
         [] {
             // The header is deliberately unreadable: if it were parsed before the version byte at
             // offset 8 was looked at, the error would be about the header.
             QByteArray file = framedOnly("not json at all");
             file[8] = 2;
             return file;
         },
         {"ShareUnsupportedFile", "this file was made by a newer version of the app (container 2)"}},
        {"a header that is not an object", [] { return framedOnly("[1]"); },
         {"ShareMalformedFile", "the header is not an object"}},
        {"a header that is not JSON", [] { return framedOnly("{salt"); },
         {"ShareMalformedFile", "the header could not be read"}},
        {"a header that is not UTF-8", [] { return framedOnly("{\"salt\":\"\xff\"}"); },
         {"ShareMalformedFile", "the header could not be read"}},
        {"a header nested too deeply", [] { return framedOnly(QByteArray("[").repeated(80) + QByteArray("]").repeated(80)); },
         {"ShareMalformedFile", "the header could not be read"}},
        {"a header of 4097 bytes", [] { return framedOnly(QByteArray(4097, ' ')); },
         {"ShareMalformedFile", "header length is implausible"}},
        {"no salt", header([](OrderedJson& json) { json.erase("salt"); }), {"ShareMalformedFile", "no salt"}},
        {"a salt that is a number", header([](OrderedJson& json) { json["salt"] = 16; }), {"ShareMalformedFile", "no salt"}},
        {"a salt that is not Base64", header([](OrderedJson& json) { json["salt"] = "@@@@"; }),
         {"ShareMalformedFile", "the salt is not Base64"}},
        {"a salt of 7 bytes", header([](OrderedJson& json) { json["salt"] = "MDEyMzQ1Ng=="; }),
         {"ShareMalformedFile", "the salt is too short"}},
        {"scrypt", header([](OrderedJson& json) { json["kdf"] = "scrypt"; }),
         {"ShareUnsupportedFile", "this file is sealed in a way this version of the app does not implement"}},
        {"another cipher and compression",
         header([](OrderedJson& json) {
             // Both names are unknown at once, and the error is still the single message that an
             // unknown kdf gives.
             json["cipher"] = "chacha20";
             json["compression"] = "zstd";
         }),
         {"ShareUnsupportedFile", "this file is sealed in a way this version of the app does not implement"}},
        {"a kdf that is not a text", header([](OrderedJson& json) { json["kdf"] = 1; }),
         {"ShareMalformedFile", "the header's kdf is not a string"}},
        {"memory above 256 MiB", header([](OrderedJson& json) { json["memoryKiB"] = 262145; }),
         {"ShareMalformedFile", "the key derivation parameters are out of bounds"}},
        {"memory beyond 64 bits", header([](OrderedJson& json) { json["memoryKiB"] = 18446744073709551615ull; }),
         {"ShareMalformedFile", "the key derivation parameters are out of bounds"}},
        {"11 iterations", header([](OrderedJson& json) { json["iterations"] = 11; }),
         {"ShareMalformedFile", "the key derivation parameters are out of bounds"}},
        {"no lanes", header([](OrderedJson& json) { json["parallelism"] = 0; }),
         {"ShareMalformedFile", "the key derivation parameters are out of bounds"}},
        {"17 lanes", header([](OrderedJson& json) { json["parallelism"] = 17; }),
         {"ShareMalformedFile", "the key derivation parameters are out of bounds"}},
        {"memory as a text", header([](OrderedJson& json) { json["memoryKiB"] = "32768"; }),
         {"ShareMalformedFile", "the header's memoryKiB is not an integer"}},
        {"a key-file flag as a text", header([](OrderedJson& json) { json["usesKeyFile"] = "yes"; }),
         {"ShareMalformedFile", "the header's usesKeyFile is not a boolean"}},
        {"no memory cost", header([](OrderedJson& json) { json.erase("memoryKiB"); }),
         {"ShareMalformedFile", "the key could not be derived: Argon2id parameters must be positive"}},
        {"memory below Argon2id's minimum", header([](OrderedJson& json) { json["memoryKiB"] = 1; }),
         {"ShareMalformedFile", "the key could not be derived: Argon2id failed", true}},
        {"a gzip bomb", gzipped(QByteArray(kSharePlaintextLimit + 1, ' ')), {"ShareTooLarge", "payload inflates past 64 MB"}},
        {"exactly 64 MiB of plaintext", gzipped(exactly64MiB), {"opened", {}}},
        {"a plaintext that is not gzip", [] { return test::craftShareFile("{\"schema\":1}"); },
         {"ShareMalformedFile", "payload could not be decompressed: ", true}},
        {"a gzip stream cut short",
         [] { return test::craftShareFile(gzipSharePayload(QByteArray(R"({"schema":1})")).chopped(6)); },
         {"ShareMalformedFile", "payload could not be decompressed: the stream ends early"}},
        // Every row is read and built before the stream turns out bad.
        {"megabytes of rows in a gzip stream cut short",
         [=] { return test::craftShareFile(gzipSharePayload(manyRows).chopped(6)); },
         {"ShareMalformedFile", "payload could not be decompressed: the stream ends early"}},
        {"megabytes of rows inflating past 64 MiB",
         gzipped(manyRows.chopped(3) + QByteArray(kSharePlaintextLimit, ' ') + "]}}"),
         {"ShareTooLarge", "payload inflates past 64 MB"}},
        {"bytes after the gzip stream",
         [] { return test::craftShareFile(gzipSharePayload(QByteArray(R"({"schema":1})")) + "x"); },
         {"ShareMalformedFile", "payload could not be decompressed: data follows the end of the stream"}},
        {"an empty plaintext", [] { return test::craftShareFile({}); },
         {"ShareMalformedFile", "payload could not be decompressed: the stream ends early"}},
        {"nesting over 64 levels", gzipped(deep), {"ShareMalformedFile", "the payload could not be read"}},
        {"a plaintext that is not UTF-8", gzipped("{\"schema\":1,\"x\":\"\xc3\x28\"}"),
         {"ShareMalformedFile", "the payload could not be read"}},
        {"a plaintext that is not JSON", gzipped("schema 1"), {"ShareMalformedFile", "the payload could not be read"}},
        // The JSON library's own text ("surrogate U+D800..U+DBFF must be followed by ...") is not the notice.
        {"a lone surrogate", gzipped(R"({"schema":1,"x":"\ud800"})"), {"ShareMalformedFile", "the payload could not be read"}},
        {"a payload that is an array", gzipped("[{\"schema\":1}]"), {"ShareMalformedFile", "payload is not an object"}},
        {"a newer payload format", gzipped(R"({"schema":2})"),
         {"ShareUnsupported", "this file uses payload format 2; this build reads up to 1"}},
        {"a huge counter", gzipped(R"({"schema":1,"context":{"p":9007199254740993}})"),
         {"ShareMalformed", "context has a counter above 2^53"}},
        {"a time beyond the range of dates", gzipped(R"({"schema":1,"exportedAt":9223372036854775807})"),
         {"ShareMalformed", "exportedAt is outside the range of dates"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The password has to be the one the crafted files are sealed with, and no key file is
        // used; otherwise the case of exactly 64 MiB could not end in "opened".
        expectOutcome(openOutcome(c.bytes(), QStringLiteral("pw"), std::nullopt), c.expected);
    }
}

TEST(ShareContainerFiles, HeadersReadWithTheirDefaults) {
    // Only the salt has no default. This one is 8 bytes, the shortest accepted, as the salt of 7
    // bytes is refused in the cases above.
    const QByteArray minimal = framedOnly(R"({"salt":"MDEyMzQ1Njc="})");
    const ShareHeader header = readShareHeader(minimal);
    EXPECT_EQ(header.salt, QByteArray("01234567"));
    // An absent memoryKiB reads as 0 and is not refused here. It fails later, when the key is
    // derived, as the case "no memory cost" shows.
    EXPECT_EQ(header.kdfParams, (KdfParams{0, 0, 1}));
    EXPECT_FALSE(header.usesKeyFile);
    EXPECT_EQ(header.scopeKind, QStringLiteral("map"));
    EXPECT_EQ(header.createdAt, Timestamp::fromMillisecondsSinceEpoch(0, true));
    EXPECT_EQ(header.kdf, QStringLiteral("argon2id"));
    EXPECT_EQ(header.cipher, QStringLiteral("aes-256-gcm"));
    EXPECT_EQ(header.compression, QStringLiteral("gzip"));

    // An unknown scopeKind is kept as it stands, an unreadable createdAt falls back to the epoch
    // as if it were absent, and a version of 99 inside the header does not stop the read. The
    // container byte in front of the header is what marks a newer file.
    const ShareHeader other = readShareHeader(
        framedOnly(R"({"salt":"MDEyMzQ1Njc=","scopeKind":"galaxy","createdAt":"yesterday","version":99,"usesKeyFile":true})"));
    EXPECT_EQ(other.scopeKind, QStringLiteral("galaxy"));
    EXPECT_EQ(other.createdAt, Timestamp::fromMillisecondsSinceEpoch(0, true));
    EXPECT_TRUE(other.usesKeyFile);

    const ShareHeader written = ShareHeader::fromJson(test::cheapHeaderJson());
    EXPECT_EQ(ShareHeader::fromJson(written.toJson()), written);
    // Pins the order of the keys and the form of the date as well as the values, which a
    // comparison of parsed headers would miss.
    EXPECT_EQ(compactJson(written.toJson()),
              R"({"version":1,"kdf":"argon2id","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","memoryKiB":8,"iterations":1,)"
              R"("parallelism":1,"cipher":"aes-256-gcm","compression":"gzip","usesKeyFile":false,"scopeKind":"map",)"
              R"("createdAt":"2023-11-14T22:13:20.000Z"})");
}

TEST_F(ShareContainerTest, SealingWritesAFreshHeaderEveryTime) {
    addSampleMaps();
    // A branch rather than the whole map, so the header has to say "subtree" where a whole map's
    // says "map".
    const TransferPayload branch = snapshot({QStringLiteral("b")});
    const QByteArray first = runTask(sealShareFile(branch, std::nullopt, kPassword));
    const QByteArray second = runTask(sealShareFile(branch, std::nullopt, kPassword));
    EXPECT_NE(first, second);
    // The length 9 is spelled out because the magic contains a NUL; without it the array would end
    // after the seven letters and the version byte would go unchecked.
    EXPECT_TRUE(first.startsWith(QByteArray("TWSHARE\0\x01", 9)));
    const ShareHeader header = readShareHeader(first);
    EXPECT_EQ(header.scopeKind, QStringLiteral("subtree"));
    // These are the real costs, 32768 KiB against the 8 KiB of the cheap header, so each seal and
    // open through sealShareFile's files takes noticeably more work.
    EXPECT_EQ(header.kdfParams, (KdfParams{32768, 3, 4}));
    EXPECT_EQ(header.salt.size(), 16);
    // The salt feeds the key derivation, so the same password gives a different key for each file.
    EXPECT_NE(header.salt, readShareHeader(second).salt);
    EXPECT_TRUE(header.createdAt.isUtc());
    EXPECT_EQ(runTask(openSharePayload(first, std::nullopt, kPassword)), test::asReadBack(branch));
    EXPECT_EQ(runTask(openSharePayload(second, std::nullopt, kPassword)), test::asReadBack(branch));
}

// A payload with one map and sheet and whatever rows the case adds.
TransferPayload minimalPayload() {
    TransferPayload payload;
    // Filled by position: the first value is the map's origin id and the last sets whole, with the
    // four lists between them empty.
    payload.scope = {QStringLiteral("m"), {}, {}, {}, {}, true};
    payload.tables = {{QStringLiteral("maps"), {{{"origin_id", QStringLiteral("m")}}}},
                      {QStringLiteral("sheets"), {{{"origin_id", QStringLiteral("s")}, {"root_node_id", QStringLiteral("r")}}}}};
    return payload;
}

// Random text that gzip cannot shrink below six bits a character.
QString incompressibleText(qsizetype length, quint32 seed) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QRandomGenerator random(seed);
    QString text(length, Qt::Uninitialized);
    // The alphabet has 64 characters and bounded(64) gives 0 to 63, so each character carries six
    // random bits and the closing NUL is not picked. The fixed seed repeats the same text in each
    // run.
    for (QChar& c : text) c = QLatin1Char(alphabet[random.bounded(64)]);
    return text;
}

TEST(ShareContainerFiles, SealingRefusesWhatNoReaderAccepts) {
    struct Case {
        const char* name;
        std::function<void(TransferPayload&)> grow;
        const char* message;
    };
    // Each text is exactly at the field limit, so that check passes and the total size decides.
    // With 65 rows of 'a' the plaintext exceeds 64 MiB though it would compress to very little.
    // With 48 random rows it stays below 64 MiB, but at six bits a character gzip still needs
    // about 36 MiB, over the 32 MiB for a file.
    const auto textRows = [](int count, bool random) {
        return [=](TransferPayload& payload) {
            QList<CompactRow> rows;
            for (int i = 0; i < count; ++i)
                rows << SqlRow{{"content", random ? incompressibleText(kTransferTextLimit, quint32(i))
                                                   : QString(kTransferTextLimit, u'a')}};
            payload.tables.append({QStringLiteral("map_chat_messages"), rows});
        };
    };
    const Case cases[] = {
        {"beyond the transfer limits",
         [](TransferPayload& payload) {
             // One row past the limit, and the rows are empty, so the count alone causes the
             // refusal.
             payload.tables.append({QStringLiteral("nodes"), QList<CompactRow>(50001)});
         },
         "nodes has 50001 rows; the limit is 50000"},
        {"a text past the limit",
         [](TransferPayload& payload) {
             payload.tables.append({QStringLiteral("edges"), {{{"label", QString(kTransferTextLimit + 1, u'x')}}}});
         },
         "a single field is 1048577 characters; the limit is 1048576"},
        {"a plaintext over 64 MiB", textRows(65, false), "payload inflates past 64 MB"},
        {"a file over 32 MiB", textRows(48, true), "file is larger than 32 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh payload for each case, since grow appends to it and the tables of one case must
        // not reach the next.
        TransferPayload payload = minimalPayload();
        c.grow(payload);
        try {
            runTask(sealShareFile(payload, std::nullopt, kPassword));
            // Reached only if sealing did not throw. The failure is recorded and the loop goes on,
            // so one bad case does not hide the others.
            ADD_FAILURE() << "sealed";
        } catch (const ShareTooLarge& error) {
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message));
        }
    }
}

TEST(ShareContainerFiles, TheSinkRefusesTheChunkThatWouldPassItsCap) {
    CappedByteSink sink(10);
    // Two chunks of five fill the sink to exactly its cap of 10, which is allowed; the next single
    // byte is the first to go over.
    sink.add("12345");
    sink.add("67890");
    EXPECT_EQ(sink.count(), 10);
    EXPECT_THROW(sink.add("x"), ShareTooLarge);
    EXPECT_EQ(sink.count(), 10) << "the refused chunk is not stored";
    EXPECT_EQ(sink.take(), QByteArray("1234567890"));

    // A long run of one letter compresses to a small fraction of its size, so inflating has to
    // produce far more bytes than it is given.
    const QByteArray text(100000, 'q');
    EXPECT_EQ(inflateSharePayload(gzipSharePayload(text)), text);
}

}  // namespace
}  // namespace tarnwell
