/*
 * Tests the keychain copy of the master key against fake platform channels. Caching stores the key
 * as Base64; unlocking reads it back, checks it against the key header in the data directory and,
 * if it fits, makes it the session key. The fixture's items map stands for the keychain, so a test
 * can plant an entry or look at what remains, and the unavailable flag turns every keychain
 * request into an error. The session key outlives a single test and is therefore cleared after
 * each.
 */
#include "app/security/keychain_cache.h"

#include "app/core/errors.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;

// A data directory with a header for a known key, and a keychain that is a plain map (or
// answers "unavailable").
class KeychainCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto registry = [this](const char* name, bridge::MethodHandler handler) {
            channels.registry().setMethodHandler(QString::fromLatin1(name), std::move(handler));
        };
        // Answers success without a value whatever is asked, so no stored preference is ever
        // found.
        registry(bridge::channels::kPreferences,
                 [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(MethodResult::success()); });
        // Any directory asked for is the temporary one, which keeps the header under test inside
        // it.
        registry(bridge::channels::kDirectories, [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
            reply(MethodResult::success(dir.path()));
        });
        registry(bridge::channels::kKeychain, [this](const QString& method, const QVariant& args,
                                                     bridge::ResultCallback reply) {
            const QVariantMap map = args.toMap();
            // Recorded before the unavailable check, so requests that end in an error are listed
            // as well.
            calls << method;
            lastOptions = map.value(QStringLiteral("options")).toMap();
            if (unavailable)
                return reply(MethodResult::error(QStringLiteral("unavailable"), QStringLiteral("no service")));
            const QString key = map.value(QStringLiteral("key")).toString();
            // An absent entry is a success with a null value, which keeps "nothing cached" apart
            // from a failing service.
            if (method == QLatin1String("read"))
                reply(MethodResult::success(items.contains(key) ? QVariant(items.value(key)) : QVariant()));
            else if (method == QLatin1String("write"))
                items.insert(key, map.value(QStringLiteral("value")).toString()), reply(MethodResult::success());
            else if (method == QLatin1String("delete"))
                items.remove(key), reply(MethodResult::success());
            else if (method == QLatin1String("containsKey"))
                reply(MethodResult::success(items.contains(key)));
            else
                reply(MethodResult::notImplemented());
        });
        // A cheap header for a fixed key: only the verify box matters here.
        auto [created, createdHeader] = test::runTask(createKeyHeader(QStringLiteral("pw"), std::nullopt));
        key = created;
        header = createdHeader;
        // Unlocking checks a cached key against this file, so it has to hold the header that
        // belongs to the fixture's key.
        writeKeyHeaderAt(QDir(dir.path()).filePath(QStringLiteral("crypto_header.json")), header);
    }
    // Without this, a key unlocked in one test would still be the session key in the next, where
    // some checks expect none.
    void TearDown() override { clearSessionMasterKey(); }

    QTemporaryDir dir;
    test::ScopedChannels channels;
    QMap<QString, QString> items;
    QStringList calls;
    QVariantMap lastOptions;
    bool unavailable = false;
    std::shared_ptr<MasterKey> key;
    KeyHeader header;
};

TEST_F(KeychainCacheTest, CachedKeyRoundTripsIntoTheSession) {
    test::runTask(cacheMasterKey(key));
    // Entry name and encoding are fixed here: with either changed, a key cached earlier would no
    // longer be found.
    EXPECT_EQ(items.value(QStringLiteral("tarnwell_master_key_v1")), QString::fromLatin1(key->bytes().toBase64()));
    // lastOptions is overwritten by every keychain request, so these checks have to come before
    // keychainHasMasterKey.
    EXPECT_EQ(lastOptions.value(QStringLiteral("accessibility")).toString(), QStringLiteral("unlocked"));
    // Compared as a QVariant because toBool() would give false for a missing option as well.
    EXPECT_EQ(lastOptions.value(QStringLiteral("synchronizable")), QVariant(false));
    EXPECT_TRUE(test::runTask(keychainHasMasterKey()));

    const auto unlocked = test::runTask(unlockWithCachedKey());
    ASSERT_NE(unlocked, nullptr);
    EXPECT_EQ(unlocked->bytes(), key->bytes());
    // Compares pointers: the session holds the very object that was returned, not a second copy of
    // the key.
    EXPECT_EQ(sessionMasterKey(), unlocked);
}

TEST_F(KeychainCacheTest, StaleCachedKeyIsWipedAndRemoved) {
    // Has a full key's length of 32 bytes, so it is the verify box that turns it down and not a
    // length check.
    items.insert(QStringLiteral("tarnwell_master_key_v1"), QString::fromLatin1(QByteArray(32, 'x').toBase64()));
    EXPECT_EQ(test::runTask(unlockWithCachedKey()), nullptr);
    EXPECT_TRUE(items.isEmpty());
    EXPECT_EQ(sessionMasterKey(), nullptr);
}

TEST_F(KeychainCacheTest, NothingCachedOrNoHeaderOrNoServiceGivesNoKey) {
    EXPECT_EQ(test::runTask(unlockWithCachedKey()), nullptr);

    // With the service failing, unlocking gives no key, the query gives false and deleting passes
    // silently, while caching and reading hand the PlatformException to the caller.
    unavailable = true;
    EXPECT_EQ(test::runTask(unlockWithCachedKey()), nullptr);
    EXPECT_FALSE(test::runTask(keychainHasMasterKey()));
    EXPECT_NO_THROW(test::runTask(deleteCachedMasterKey()));
    EXPECT_THROW(test::runTask(cacheMasterKey(key)), PlatformException);
    EXPECT_THROW(test::runTask(readCachedMasterKey()), PlatformException);

    unavailable = false;
    // A valid key is planted first, which leaves the missing header as the only reason to get
    // none.
    items.insert(QStringLiteral("tarnwell_master_key_v1"), QString::fromLatin1(key->bytes().toBase64()));
    QFile::remove(QDir(dir.path()).filePath(QStringLiteral("crypto_header.json")));
    // Drops the requests recorded above, so that the list shows those of the next unlock alone.
    calls.clear();
    EXPECT_EQ(test::runTask(unlockWithCachedKey()), nullptr);
    EXPECT_TRUE(calls.isEmpty()) << "without a header the keychain is not asked";
}

TEST_F(KeychainCacheTest, CachedTextThatIsNotBase64Fails) {
    // Unreadable text is handled differently from a stale key: it raises an error instead of
    // giving no key.
    items.insert(QStringLiteral("tarnwell_master_key_v1"), QStringLiteral("*** not base64 ***"));
    EXPECT_THROW(test::runTask(unlockWithCachedKey()), FormatException);
    EXPECT_EQ(sessionMasterKey(), nullptr);
}

}  // namespace
}  // namespace tarnwell
