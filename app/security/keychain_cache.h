#pragma once
// The copy of the master key that "Remember on this device" keeps in the platform keychain.
// When the keychain answers "unavailable" nothing is cached, and nothing is kept elsewhere.

#include "app/storage/master_key.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnwell {

inline constexpr char kKeychainMasterKeyName[] = "tarnwell_master_key_v1";

// These two pass a failing call on to the caller.
QCoro::Task<std::optional<QString>> readCachedMasterKey();
QCoro::Task<> writeCachedMasterKey(QString value);
// A failing call is logged and otherwise ignored.
QCoro::Task<> deleteCachedMasterKey();
// False when the call fails.
QCoro::Task<bool> keychainHasMasterKey();

// Stores the key's bytes as Base64.
QCoro::Task<> cacheMasterKey(std::shared_ptr<MasterKey> key);

// The cached key when it verifies against the key header, placed in the session slot. A cached
// key that does not verify is wiped and removed from the keychain. Fails only when the cached
// text is not Base64.
QCoro::Task<std::shared_ptr<MasterKey>> unlockWithCachedKey();

}  // namespace tarnwell
