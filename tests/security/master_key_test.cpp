/*
 * Checks how a master key is built, printed as hex and wiped, and how the session slot that shares
 * one key between readers reacts when the key dies. Fixed, predictable bytes stand in for a real
 * key, so the results can be compared byte for byte. The slot outlives a single test, so a test
 * that fills it also clears it.
 */
#include "app/storage/master_key.h"

#include "app/core/errors.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

QByteArray countingBytes() {
    QByteArray bytes(MasterKey::kLength, Qt::Uninitialized);
    // The step of 9 makes neighbouring bytes differ, so a swapped order shows. Bytes 0 to 7 are 0,
    // 9, 18, 27, 36, 45, 54, 63, in hex 00 09 12 1b 24 2d 36 3f; from i = 29 on (261) the product
    // wraps round in the char.
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 9);
    return bytes;
}

TEST(MasterKeyTest, HexIsLowerCaseZeroPaddedInByteOrder) {
    MasterKey key(countingBytes());
    const QString hex = key.toHex();
    EXPECT_EQ(hex.size(), 64);
    EXPECT_TRUE(hex.startsWith(QStringLiteral("0009121b242d363f")));
    EXPECT_EQ(hex, hex.toLower());
}

TEST(MasterKeyTest, TakesOverAndClearsTheCallersBuffer) {
    QByteArray bytes = countingBytes();
    MasterKey key(std::move(bytes));
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_EQ(key.bytes(), countingBytes());
}

TEST(MasterKeyTest, WipeZeroesAndRefusesHexTwiceHarmlessly) {
    MasterKey key(countingBytes());
    key.wipe();
    EXPECT_TRUE(key.destroyed());
    EXPECT_TRUE(key.bytes().isEmpty());
    try {
        (void)key.toHex();
        FAIL() << "expected StateError";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("MasterKey already destroyed"));
    }
    key.wipe();
    EXPECT_TRUE(key.destroyed());
}

TEST(MasterKeyTest, SessionSlotClearWipesTheKeyAReaderStillHolds) {
    setSessionMasterKey(std::make_shared<MasterKey>(countingBytes()));
    EXPECT_TRUE(sessionKeyIsLive());
    // This second owner keeps the object alive after the slot lets go, so the wipe itself can be
    // observed and not just the release.
    const auto held = sessionMasterKey();
    clearSessionMasterKey();
    EXPECT_EQ(sessionMasterKey(), nullptr);
    EXPECT_FALSE(sessionKeyIsLive());
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->destroyed());
}

TEST(MasterKeyTest, WipedKeyInTheSlotCountsAsLocked) {
    auto key = std::make_shared<MasterKey>(countingBytes());
    setSessionMasterKey(key);
    key->wipe();
    EXPECT_FALSE(sessionKeyIsLive());
    clearSessionMasterKey();
}

TEST(MasterKeyTest, WipeKeyBytesZeroFillsInPlace) {
    QByteArray bytes = countingBytes();
    wipeKeyBytes(bytes);
    EXPECT_EQ(bytes, QByteArray(MasterKey::kLength, '\0'));
}

TEST(MasterKeyTest, RandomSecretBytesHaveTheCountAndDiffer) {
    const QByteArray a = randomSecretBytes(16);
    const QByteArray b = randomSecretBytes(16);
    EXPECT_EQ(a.size(), 16);
    // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so a match means the source
    // repeats itself.
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomSecretBytes(0).isEmpty());
}

}  // namespace
}  // namespace tarnwell
