/*
 * Tests the derivation of the master key from passphrase, optional key file, salt and costs, and
 * the key header that records what is needed to derive it again. The early tests go through
 * derive() with a fixed salt and small costs, so two keys differ only by the input under test. The
 * last one makes a real header at the default costs, derives from it again, and then changes the
 * passphrase, the key file, the verify box and the key itself one at a time.
 */
#include "app/security/key_derivation.h"

#include "app/core/crypto.h"
#include "tests/support/run_task.h"

#include <argon2.h>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Small parameters keep the table fast; the header's own parameters are covered once below.
constexpr int kMemory = 64;
constexpr int kPasses = 1;
// Argon2 wants at least 8 KiB of memory per lane, so with 64 KiB no more than 8 lanes would be
// accepted.
constexpr int kLanes = 1;
const QByteArray kSalt("0123456789abcdef");

QByteArray derive(const QString& passphrase, std::optional<QByteArray> keyFile = std::nullopt) {
    return deriveMasterKey(passphrase, keyFile, kMemory, kPasses, kLanes, kSalt);
}

TEST(KeyDerivationTest, MatchesArgon2idOverPassphraseAndKeyFileDigest) {
    const QByteArray keyFile("key file content");
    // The key file enters as its digest, appended to the UTF-8 passphrase. The two umlauts take
    // two bytes each, 10 bytes for 8 characters, so a Latin-1 conversion would give another key.
    QByteArray secret = QStringLiteral("pässwörd").toUtf8() + crypto::sha256(keyFile);
    QByteArray expected(32, '\0');
    // Stops the test on failure, because the comparison below would otherwise run against a buffer
    // the library never filled.
    ASSERT_EQ(argon2id_hash_raw(kPasses, kMemory, kLanes, secret.constData(), size_t(secret.size()), kSalt.constData(),
                                size_t(kSalt.size()), expected.data(), 32),
              ARGON2_OK);
    EXPECT_EQ(derive(QStringLiteral("pässwörd"), keyFile), expected);
}

TEST(KeyDerivationTest, InputsThatMustAndMustNotChangeTheKey) {
    const QByteArray base = derive(QStringLiteral("correct horse"), QByteArray("abc"));
    EXPECT_EQ(base.size(), 32);
    EXPECT_EQ(derive(QStringLiteral("correct horse"), QByteArray("abc")), base) << "deterministic";
    EXPECT_NE(derive(QStringLiteral("correct horse"), QByteArray("abd")), base) << "key file byte";
    EXPECT_NE(derive(QStringLiteral("correct horse")), base) << "key file missing";
    // Blanks at either end are part of the passphrase: trimming it would make these two keys equal
    // to the base key.
    EXPECT_NE(derive(QStringLiteral("correct horse "), QByteArray("abc")), base) << "trailing blank kept";
    EXPECT_NE(derive(QStringLiteral(" correct horse"), QByteArray("abc")), base) << "leading blank kept";
    // Calls deriveMasterKey directly, since derive() always passes kSalt.
    EXPECT_NE(deriveMasterKey(QStringLiteral("correct horse"), QByteArray("abc"), kMemory, kPasses, kLanes,
                              QByteArray("fedcba9876543210")),
              base)
        << "salt";
}

TEST(KeyDerivationTest, BackgroundDerivationRunsOffTheCallingThread) {
    const QByteArray expected = derive(QStringLiteral("pw"));
    // The argument order differs from deriveMasterKey: passes first, then key file, memory and
    // lanes, with the passphrase after them.
    EXPECT_EQ(test::runTask(deriveKeyInBackground(kPasses, std::nullopt, kMemory, kLanes, QStringLiteral("pw"), kSalt)),
              expected);
    // Argon2 needs at least one pass; the error has to travel out of the background task to
    // whoever waits for it.
    EXPECT_THROW(test::runTask(deriveKeyInBackground(0, std::nullopt, kMemory, kLanes, QStringLiteral("pw"), kSalt)),
                 ArgumentError);
}

// As a second factor an empty file adds nothing: no new header is made with one, while unlock
// still derives with it so that a header an older build made that way stays usable.
TEST(KeyDerivationTest, AnEmptyKeyFileIsRefusedForNewHeadersOnly) {
    try {
        test::runTask(createKeyHeader(QStringLiteral("s3cret Pass!"), QByteArray()));
        ADD_FAILURE() << "an empty key file made a header";
    } catch (const UserFacingError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The key file is empty."));
    }
    // Filled by hand because createKeyHeader refuses an empty key file. The verify box stays
    // unset, as this test compares keys and verifies nothing.
    KeyHeader older;
    older.salt = kSalt;
    older.memoryKiB = kMemory;
    older.iterations = kPasses;
    older.parallelism = kLanes;
    older.usesKeyFile = true;
    EXPECT_EQ(test::runTask(deriveKeyWithHeader(QStringLiteral("pw"), QByteArray(), older)),
              derive(QStringLiteral("pw"), QByteArray()));
}

TEST(KeyDerivationTest, CreatedHeaderVerifiesOnlyItsOwnKey) {
    const QByteArray keyFile("the key file");
    auto [key, header] = test::runTask(createKeyHeader(QStringLiteral("s3cret Pass!"), keyFile));
    EXPECT_EQ(header.salt.size(), 16);
    EXPECT_EQ(header.memoryKiB, 32768);
    EXPECT_EQ(header.iterations, 3);
    EXPECT_EQ(header.parallelism, 4);
    EXPECT_EQ(header.verifyNonce.size(), 12);
    EXPECT_EQ(header.verifyCipher.size(), 40);
    EXPECT_TRUE(header.usesKeyFile);
    EXPECT_TRUE(verifyMasterKey(*key, header));

    // The same inputs through the header reproduce the key; other inputs do not verify.
    const auto rederive = [&](const QString& passphrase, std::optional<QByteArray> file) {
        return MasterKey(test::runTask(deriveKeyWithHeader(passphrase, std::move(file), header)));
    };
    EXPECT_EQ(rederive(QStringLiteral("s3cret Pass!"), keyFile).bytes(), key->bytes());
    EXPECT_FALSE(verifyMasterKey(rederive(QStringLiteral("s3cret Pass?"), keyFile), header)) << "wrong passphrase";
    EXPECT_FALSE(verifyMasterKey(rederive(QStringLiteral("s3cret Pass!"), QByteArray("other file")), header))
        << "wrong key file";
    EXPECT_FALSE(verifyMasterKey(rederive(QStringLiteral("s3cret Pass!"), std::nullopt), header)) << "missing key file";

    // A key of the wrong length has to give false, not an exception.
    EXPECT_FALSE(verifyMasterKey(MasterKey(QByteArray(16, 'k')), header)) << "short key";
    KeyHeader damaged = header;
    // One flipped bit in one byte is enough to make the box fail.
    damaged.verifyCipher[3] = char(damaged.verifyCipher[3] ^ 1);
    EXPECT_FALSE(verifyMasterKey(*key, damaged)) << "damaged box";
    // Comes last because wiping destroys the key that the checks above still use as the good one.
    key->wipe();
    EXPECT_FALSE(verifyMasterKey(*key, header)) << "wiped key";
}

}  // namespace
}  // namespace tarnwell
