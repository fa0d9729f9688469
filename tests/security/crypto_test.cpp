/*
 * Compares the hash, key derivation and AES-GCM functions with fixed vectors, byte for byte, then
 * checks what GCM decryption must refuse. Encryption returns the ciphertext with a 16-byte tag
 * behind it in one array, and decryption takes that same array back. The random-key test therefore
 * seals once and feeds altered forms of that result to the decryption. The last test does the same
 * with additional data, which both sides must pass alike.
 */
#include "app/core/crypto.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

TEST(CryptoTest, KnownAnswers) {
    EXPECT_EQ(crypto::sha256("abc"), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(crypto::sha1("abc"), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // RFC 5869, test cases 1 and 3 (the latter with an empty salt and info).
    EXPECT_EQ(crypto::hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                                 hex("f0f1f2f3f4f5f6f7f8f9"), 42),
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    EXPECT_EQ(crypto::hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42),
              hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
    // The published GCM test case 2: zero key, zero nonce, one zero block.
    const QByteArray key(32, '\0');
    const QByteArray nonce(12, '\0');
    EXPECT_EQ(crypto::aesGcmEncrypt(key, nonce, QByteArray(16, '\0')),
              hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
}

TEST(CryptoTest, GcmRoundTripAndRejections) {
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray nonce = crypto::randomBytes(12);
    const QByteArray sealed = crypto::aesGcmEncrypt(key, nonce, "settings text");
    // GCM adds no padding: the 13 bytes of text stay 13 bytes, and the tag brings the array to 29.
    EXPECT_EQ(sealed.size(), 13 + 16);
    EXPECT_EQ(crypto::aesGcmDecrypt(key, nonce, sealed), QByteArray("settings text"));
    EXPECT_EQ(crypto::aesGcmDecrypt(key, nonce, crypto::aesGcmEncrypt(key, nonce, {})), QByteArray());

    QByteArray tampered = sealed;
    // Flips the lowest bit of one ciphertext byte; a single bit must be enough for the tag to
    // fail.
    tampered[0] = char(tampered[0] ^ 1);
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, tampered), CryptoError);
    EXPECT_THROW(crypto::aesGcmDecrypt(crypto::randomBytes(32), nonce, sealed), CryptoError);
    // One byte less than a tag: there is nothing to split into ciphertext and tag, so the length
    // must be refused.
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, sealed.left(15)), CryptoError);
    // AES itself has 16-byte keys, but this function takes 32 bytes only.
    EXPECT_THROW(crypto::aesGcmEncrypt(key.left(16), nonce, "x"), CryptoError);
    EXPECT_THROW(crypto::aesGcmEncrypt(key, nonce.left(8), "x"), CryptoError);
}

TEST(CryptoTest, GcmBindsTheAdditionalData) {
    // The published GCM test case 16: AES-256 with 20 bytes of additional data.
    const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const QByteArray nonce = hex("cafebabefacedbaddecaf888");
    const QByteArray aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const QByteArray plain = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
                                 "49a6b525b16aedf5aa0de657ba637b39");
    // 60 bytes of ciphertext, whose last block is a partial one, then the 16 bytes of the tag.
    const QByteArray sealed = hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
                                  "56828838c5f61e6393ba7a0abcc9f662"
                                  "76fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(crypto::aesGcmEncrypt(key, nonce, plain, aad), sealed);
    EXPECT_EQ(crypto::aesGcmDecrypt(key, nonce, sealed, aad), plain);

    QByteArray otherAad = aad;
    // Turns 0xce into 0x8e, so the length stays right and only the content differs.
    otherAad[3] = char(otherAad[3] ^ 0x40);
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, sealed, otherAad), crypto::CryptoAuthenticationError);
    // Leaving the additional data out must fail too, not skip the check.
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, sealed), crypto::CryptoAuthenticationError);
    // Nothing to encrypt: only the additional data is authenticated, and no byte of it is output.
    const QByteArray tagOnly = crypto::aesGcmEncrypt(key, nonce, {}, aad);
    EXPECT_EQ(tagOnly.size(), crypto::kGcmTagLength);
    EXPECT_EQ(crypto::aesGcmDecrypt(key, nonce, tagOnly, aad), QByteArray());
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, tagOnly, aad.left(19)), crypto::CryptoAuthenticationError);
}

}  // namespace
}  // namespace tarnwell
