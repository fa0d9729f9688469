/*
 * Probes the keychain by looking up the master key's name; whether the key exists is ignored,
 * since only getting an answer matters.
 */
#include "app/security/unlock/keychain_availability.h"

#include "app/core/channel.h"
#include "app/core/errors.h"
#include "app/security/keychain_cache.h"
#include "bridge/channel_names.h"

#include <QVariantMap>

namespace tarnwell {

QCoro::Task<bool> keychainAnswers() {
    const Channel keychain(QString::fromLatin1(bridge::channels::kKeychain));
    try {
        auto call = keychain.invoke(QStringLiteral("containsKey"),
                                    QVariantMap{{QStringLiteral("key"), QString::fromLatin1(kKeychainMasterKeyName)}});
        co_await std::move(call);
        co_return true;
    } catch (const PlatformException& error) {
        // Any other error code still came from a keychain that responded, so it counts as
        // answering.
        co_return error.code() != QLatin1String("unavailable");
    } catch (const MissingPluginException&) {
        co_return false;
    }
}

}  // namespace tarnwell
