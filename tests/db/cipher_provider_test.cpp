// The page functions every connection is keyed with: they write the bytes SQLCipher's own
// functions write, so a file moves freely between the two.

#include "app/db/cipher_provider.h"
#include "app/db/cipher_setup.h"
#include "app/db/db_errors.h"
#include "app/db/sqlite_connection.h"
#include "tests/db/db_test_support.h"

#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// The callback gets the installed table by reference; this one copies it and leaves it unchanged.
SqlCipherProvider installedFunctions() {
    SqlCipherProvider copy{};
    changeCipherProvider([&](SqlCipherProvider& provider) { copy = provider; });
    return copy;
}

// Fills a blank table without installing it, as the reference to compare with.
SqlCipherProvider sqlCipherOwnFunctions() {
    SqlCipherProvider own{};
    sqlcipher_openssl_setup(&own);
    return own;
}

// Connections keyed while it lives get SQLCipher's own functions.
class SqlCipherOwnFunctions {
public:
    // The whole table is saved before it is overwritten, so the destructor can put back what stood
    // there.
    SqlCipherOwnFunctions() {
        changeCipherProvider([this](SqlCipherProvider& provider) {
            saved_ = provider;
            sqlcipher_openssl_setup(&provider);
        });
    }
    ~SqlCipherOwnFunctions() {
        changeCipherProvider([this](SqlCipherProvider& provider) { provider = saved_; });
    }

private:
    SqlCipherProvider saved_{};
};

// One connection's context of a table of functions.
class Context {
public:
    explicit Context(const SqlCipherProvider& functions) : functions_(functions) {
        EXPECT_EQ(functions_.ctx_init(&context_), SQLITE_OK);
    }
    ~Context() { functions_.ctx_free(&context_); }
    const SqlCipherProvider& functions() const { return functions_; }
    void* get() const { return context_; }

private:
    // A copy, so that the context is freed by the functions that made it, even if another table is
    // installed meanwhile.
    SqlCipherProvider functions_;
    void* context_ = nullptr;
};

// Byte i is first + 7 * i, cut to its low eight bits: from 1 come 1, 8, 15. The pattern repeats
// only after 256 bytes.
QByteArray countingBytes(int size, int first) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) bytes[i] = char((first + i * 7) & 0xff);
    return bytes;
}

// The provider's functions take writable pointers. Calling data() here detaches the array from any
// other that shares its bytes, so callers' arrays stay as they were.
auto* bytesOf(QByteArray& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }

// The output is as long as the input because no padding is added, so the input must be whole
// 16-byte blocks: the test's 4016 bytes are 251 of them.
QByteArray cipher(const Context& context, int mode, QByteArray key, QByteArray iv, QByteArray in) {
    QByteArray out(in.size(), '\0');
    EXPECT_EQ(context.functions().cipher(context.get(), mode, bytesOf(key), int(key.size()), bytesOf(iv), bytesOf(in),
                                         int(in.size()), bytesOf(out)),
              SQLITE_OK);
    return out;
}

// The provider itself tells the length of the digest, 64 bytes for SHA-512. The signature covers
// in followed by in2.
QByteArray hmac(const Context& context, int algorithm, QByteArray key, QByteArray in, QByteArray in2) {
    QByteArray out(context.functions().get_hmac_sz(context.get(), algorithm), '\0');
    EXPECT_EQ(context.functions().hmac(context.get(), algorithm, bytesOf(key), int(key.size()), bytesOf(in),
                                       int(in.size()), bytesOf(in2), int(in2.size()), bytesOf(out)),
              SQLITE_OK);
    return out;
}

TEST(CipherProvider, PagesAreEncryptedAndSignedAsSqlCipherItselfDoes) {
    // Has to come before installedFunctions(), which copies whatever table is installed at that
    // moment.
    useCachingCipherProvider();
    const Context caching(installedFunctions());
    const Context own(sqlCipherOwnFunctions());
    // With the same functions on both sides, the comparisons below would hold without proving
    // anything.
    ASSERT_NE(caching.functions().cipher, own.functions().cipher) << "the caching functions are installed";
    ASSERT_NE(caching.functions().hmac, own.functions().hmac);

    constexpr int kEncrypt = 1;
    constexpr int kDecrypt = 0;
    // In this order on the same contexts, so that a key, a direction or a digest kept from the
    // call before would show.
    const struct {
        const char* name;
        int algorithm;
        // Where the key's bytes start; the iv and the page are derived from it too, 100 and 50
        // further on.
        int keyFirst;
    } cases[] = {{"SHA-512", 2, 1},
                 {"SHA-512 with another key", 2, 9},
                 {"SHA-1", 0, 9},
                 {"SHA-256", 1, 3},
                 {"SHA-512 after SHA-256", 2, 3},
                 {"SHA-512 with the same key again", 2, 3},
                 {"SHA-512 with the first key again", 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray key = countingBytes(32, c.keyFirst);
        const QByteArray iv = countingBytes(16, c.keyFirst + 100);
        const QByteArray page = countingBytes(4016, c.keyFirst + 50);
        const QByteArray encrypted = cipher(caching, kEncrypt, key, iv, page);
        EXPECT_EQ(encrypted, cipher(own, kEncrypt, key, iv, page));
        EXPECT_NE(encrypted, page);
        // The same context now turns from encrypting to decrypting with the key unchanged.
        EXPECT_EQ(cipher(caching, kDecrypt, key, iv, encrypted), page);
        EXPECT_EQ(cipher(own, kDecrypt, key, iv, encrypted), page);
        // The length is given because the text would otherwise end at its first zero byte. The
        // four bytes are the number 5, lowest byte first.
        const QByteArray pageNumber("\x05\0\0\0", 4);
        const QByteArray signature = hmac(caching, c.algorithm, key, encrypted + iv, pageNumber);
        EXPECT_EQ(signature, hmac(own, c.algorithm, key, encrypted + iv, pageNumber));
        EXPECT_EQ(signature.size(), own.functions().get_hmac_sz(own.get(), c.algorithm));
    }
}

TEST(CipherProvider, EveryDrawOfRandomBytesIsFresh) {
    useCachingCipherProvider();
    const Context caching(installedFunctions());
    // Enough page reserves to run through the block drawn ahead more than once, and one draw
    // larger than that block.
    QSet<QByteArray> seen;
    // With 120 draws for each entry, the two 80s take 19200 bytes, the 16s another 1920 and the
    // 5000s 600000.
    for (const int size : {80, 80, 16, 5000}) {
        for (int draw = 0; draw < 120; ++draw) {
            QByteArray bytes(size, '\0');
            ASSERT_EQ(caching.functions().random(caching.get(), bytes.data(), size), SQLITE_OK);
            // A buffer still all zeros would mean that nothing was written into it.
            EXPECT_NE(bytes, QByteArray(size, '\0'));
            EXPECT_FALSE(seen.contains(bytes)) << "size " << size << ", draw " << draw;
            seen.insert(bytes);
        }
    }
}

// Lengths grow by one byte from row to row, from 1500 up to 2199, and then start over.
QByteArray rowBlob(int row) { return countingBytes(1500 + row % 700, row); }

void writeRows(const QString& path, const std::shared_ptr<MasterKey>& key, int from, int to) {
    // Lives only for this call, so each call keys a new connection with the functions installed at
    // that time.
    SqliteConnection connection(path);
    keyDatabaseConnection(connection, key);
    connection.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, blob BLOB)"));
    // One transaction for all the rows; otherwise each insert would commit by itself.
    connection.execute(QStringLiteral("BEGIN"));
    for (int row = from; row < to; ++row)
        connection.execute(QStringLiteral("INSERT INTO t (id, blob) VALUES (?, ?)"), {qint64(row), rowBlob(row)});
    connection.execute(QStringLiteral("COMMIT"));
}

// Every row of [0, rows) as written, and every page's signature right.
void expectRows(const QString& path, const std::shared_ptr<MasterKey>& key, int rows) {
    SqliteConnection connection(path);
    keyDatabaseConnection(connection, key);
    EXPECT_TRUE(connection.query(QStringLiteral("PRAGMA cipher_integrity_check")).isEmpty());
    const SqlResult result = connection.queryValues(QStringLiteral("SELECT id, blob FROM t ORDER BY id"));
    // Guards the indexing below, but ends only this helper: the calling test goes on.
    ASSERT_EQ(result.rows.size(), rows);
    for (int row = 0; row < rows; ++row) {
        EXPECT_EQ(std::get<qint64>(result.rows[row][0]), row);
        EXPECT_EQ(std::get<QByteArray>(result.rows[row][1]), rowBlob(row)) << "row " << row;
    }
}

TEST(CipherProvider, AFileWrittenWithEitherFunctionsOpensWithTheOther) {
    QTemporaryDir dir;
    const QString path = test::databasePath(dir);
    const auto key = test::makeKey();
    writeRows(path, key, 0, 300);
    // Were the tables equal here, both halves of the test would run on the same functions.
    ASSERT_NE(installedFunctions().cipher, sqlCipherOwnFunctions().cipher);
    {
        SqlCipherOwnFunctions own;
        ASSERT_EQ(installedFunctions().cipher, sqlCipherOwnFunctions().cipher);
        expectRows(path, key, 300);
        writeRows(path, key, 300, 600);
    }
    ASSERT_NE(installedFunctions().cipher, sqlCipherOwnFunctions().cipher);
    // The file now holds rows written under both tables, 0 to 299 and 300 to 599, and is read with
    // the first one again.
    expectRows(path, key, 600);

    // A changed byte in a page fails its signature.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Offset 163940, 100 bytes into the 41st page of 4096 bytes. The blobs of the 600 rows alone
    // take 1079700 bytes, so this lies well inside the data.
    ASSERT_TRUE(file.seek(4096 * 40 + 100));
    const char byte = file.read(1).at(0);
    // Reading moved the position on by one, so it is set back to overwrite the same byte.
    ASSERT_TRUE(file.seek(4096 * 40 + 100));
    // Flipping one bit changes the byte whatever its value was.
    file.write(QByteArray(1, char(byte ^ 0x01)));
    file.close();
    // A new connection has no pages cached from before the change.
    SqliteConnection connection(path);
    keyDatabaseConnection(connection, key);
    EXPECT_FALSE(connection.query(QStringLiteral("PRAGMA cipher_integrity_check")).isEmpty());
    EXPECT_THROW(connection.queryValues(QStringLiteral("SELECT blob FROM t")), SqliteException);
}

}  // namespace
}  // namespace tarnwell
