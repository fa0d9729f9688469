/*
 * Stores, reads and deletes an item through the keychain channel where the session bus offers a
 * secret service. On a machine without one, the same test instead expects every operation to
 * answer "unavailable" and nothing to be left in the settings.
 */
#include "bridge/channel_names.h"
#include "tests/host/host_fixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSettings>
#include <QUuid>

namespace tarnwell::host {
namespace {

using bridge::channels::kKeychain;

// Whether a secret service answers on this machine's session bus, as the keychain needs.
bool secretServiceReachable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The interface pointer is null without a connection, so it is checked before its first use.
    if (!bus.isConnected() || !bus.interface()) return false;
    const QString service = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(service)) return true;
    // A service that is not running still counts if the bus can start it on demand.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

using KeychainPluginTest = HostPluginsTest;

TEST_F(KeychainPluginTest, StoresInTheSecretServiceOrAnswersUnavailable) {
    // The secret service belongs to the user and lies outside the scratch home, so a random key
    // keeps the test away from real entries.
    const QString key = QStringLiteral("tarnwell_test_") + QUuid::createUuid().toString(QUuid::Id128);
    const QVariantMap item{{QStringLiteral("key"), key}, {QStringLiteral("value"), QStringLiteral("c2VjcmV0")}};

    if (!secretServiceReachable()) {
        for (const auto& [method, arguments] :
             {std::pair{"write", QVariant(item)}, {"read", key}, {"containsKey", key}, {"delete", key}}) {
            SCOPED_TRACE(method);
            EXPECT_EQ(errorCode(kKeychain, QString::fromLatin1(method), arguments), QStringLiteral("unavailable"));
        }
        // No plain-text fallback took the secret.
        EXPECT_TRUE(QSettings(QStringLiteral("tarnwell")).allKeys().isEmpty());
        // Without arguments, QSettings uses the application's own names, a second place where a
        // value could have landed.
        EXPECT_TRUE(QSettings().allKeys().isEmpty());
        return;
    }
    call(kKeychain, QStringLiteral("write"), item);
    EXPECT_EQ(call(kKeychain, QStringLiteral("read"), key).toString(), QStringLiteral("c2VjcmV0"));
    EXPECT_TRUE(call(kKeychain, QStringLiteral("containsKey"), key).toBool());
    call(kKeychain, QStringLiteral("delete"), key);
    EXPECT_TRUE(call(kKeychain, QStringLiteral("read"), key).isNull());
    EXPECT_FALSE(call(kKeychain, QStringLiteral("containsKey"), key).toBool());
}

TEST_F(KeychainPluginTest, AnItemWithoutKeyIsRefused) {
    // A missing key answers invalid_arguments with or without a secret service, so the arguments
    // have to be checked before the service is contacted.
    EXPECT_EQ(errorCode(kKeychain, QStringLiteral("read"), QString()), QStringLiteral("invalid_arguments"));
    EXPECT_EQ(
        errorCode(kKeychain, QStringLiteral("write"), QVariantMap{{QStringLiteral("value"), QStringLiteral("x")}}),
        QStringLiteral("invalid_arguments"));
}

}  // namespace
}  // namespace tarnwell::host
