/*
 * Keeps one Base64 copy of the master key in the platform keychain and can unlock the session with
 * it. Each request goes through callKeychain with the arguments from itemArguments, so a write and
 * a later read address the same entry. unlockWithCachedKey checks the decoded key against the key
 * header before it enters the session slot. A null pointer from it means that the session was not
 * unlocked.
 */
#include "app/security/keychain_cache.h"

#include "app/core/channel.h"
#include "app/core/errors.h"
#include "app/logging/logger.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "bridge/channel_names.h"

#include <QVariantMap>

namespace tarnwell {

namespace {

// g++ 12 destroys temporaries of a co_await expression twice: calls are built in locals.
QCoro::Task<QVariant> callKeychain(QString method, QVariantMap arguments) {
    // The channel lives in this coroutine's frame; awaiting the call here, instead of returning
    // its task, keeps the channel alive until the reply arrives.
    const Channel keychain(QString::fromLatin1(bridge::channels::kKeychain));
    auto call = keychain.invoke(method, arguments);
    co_return co_await std::move(call);
}

// The same options on every call: readable while the user's keychain is unlocked, never synced.
QVariantMap itemArguments() {
    const QVariantMap options{{QStringLiteral("accessibility"), QStringLiteral("unlocked")},
                              {QStringLiteral("synchronizable"), false},
                              {QStringLiteral("useDataProtectionKeyChain"), false}};
    return {{QStringLiteral("key"), QString::fromLatin1(kKeychainMasterKeyName)}, {QStringLiteral("options"), options}};
}

}  // namespace

QCoro::Task<std::optional<QString>> readCachedMasterKey() {
    auto call = callKeychain(QStringLiteral("read"), itemArguments());
    const QVariant value = co_await std::move(call);
    if (value.isNull()) co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<> writeCachedMasterKey(QString value) {
    QVariantMap arguments = itemArguments();
    arguments.insert(QStringLiteral("value"), value);
    auto call = callKeychain(QStringLiteral("write"), arguments);
    co_await std::move(call);
}

QCoro::Task<> deleteCachedMasterKey() {
    try {
        auto call = callKeychain(QStringLiteral("delete"), itemArguments());
        co_await std::move(call);
    } catch (const std::exception&) {
        // changePassphraseIn calls this midway, where a throw would roll the whole change back. An
        // old key left behind fails against the new header, and unlockWithCachedKey then tries to
        // remove it again.
        logWarn(QStringLiteral("[crypto] cached key not cleared"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
}

QCoro::Task<bool> keychainHasMasterKey() {
    try {
        auto call = callKeychain(QStringLiteral("containsKey"), itemArguments());
        const QVariant found = co_await std::move(call);
        co_return found.toBool();
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[crypto] OS secure storage unavailable"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
        co_return false;
    }
}

QCoro::Task<> cacheMasterKey(std::shared_ptr<MasterKey> key) {
    QByteArray encoded = key->bytes().toBase64();
    QString text = QString::fromLatin1(encoded);
    // The text is a separate UTF-16 copy, so these bytes can be wiped before the write starts.
    wipeKeyBytes(encoded);
    auto write = writeCachedMasterKey(std::move(text));
    co_await std::move(write);
}

QCoro::Task<std::shared_ptr<MasterKey>> unlockWithCachedKey() {
    const auto header = co_await readKeyHeader();
    // Without a header the key could not be checked, so the keychain is not asked.
    if (!header) co_return std::shared_ptr<MasterKey>();
    std::optional<QString> cached;
    try {
        auto read = readCachedMasterKey();
        cached = co_await std::move(read);
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[crypto] cached key unreadable"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
        // The entry is left in place here, since a failed read says nothing about whether the key
        // is right.
        co_return std::shared_ptr<MasterKey>();
    }
    if (!cached) co_return std::shared_ptr<MasterKey>();
    auto decoded = QByteArray::fromBase64Encoding(cached->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // This stands outside the try above, so the error reaches the caller and the entry stays in
    // the keychain.
    if (!decoded) throw FormatException(QStringLiteral("The cached master key is not valid Base64"));
    auto key = std::make_shared<MasterKey>(std::move(*decoded));
    if (verifyMasterKey(*key, *header)) {
        setSessionMasterKey(key);
        co_return key;
    }
    // Wiped before the await, so the rejected key is not held while the keychain answers.
    key->wipe();
    co_await deleteCachedMasterKey();
    co_return std::shared_ptr<MasterKey>();
}

}  // namespace tarnwell
