/*
 * Gives each unlock status and unlock result a fixed text, spelled like its enumerator.
 */
#include "app/security/unlock/unlock_state.h"

namespace tarnwell {

QString name(UnlockStatus status) {
    switch (status) {
    case UnlockStatus::loading: return QStringLiteral("loading");
    case UnlockStatus::needsSetup: return QStringLiteral("needsSetup");
    case UnlockStatus::needsUnlock: return QStringLiteral("needsUnlock");
    case UnlockStatus::orphanedDatabase: return QStringLiteral("orphanedDatabase");
    case UnlockStatus::unlocked: return QStringLiteral("unlocked");
    case UnlockStatus::loadError: return QStringLiteral("loadError");
    case UnlockStatus::missingDataFolder: return QStringLiteral("missingDataFolder");
    case UnlockStatus::anotherCopyRunning: return QStringLiteral("anotherCopyRunning");
    }
    // Reached only by a value that is no enumerator, such as one cast from a number. With no
    // default case above, a compiler that checks enum switches can warn when a new status has no
    // text here.
    return {};
}

QString name(UnlockResult result) {
    switch (result) {
    case UnlockResult::success: return QStringLiteral("success");
    case UnlockResult::wrongCredentials: return QStringLiteral("wrongCredentials");
    case UnlockResult::dbError: return QStringLiteral("dbError");
    case UnlockResult::notInitialized: return QStringLiteral("notInitialized");
    }
    // As above, an unknown value gives a null string.
    return {};
}

}  // namespace tarnwell
