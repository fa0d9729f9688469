#pragma once
// The unlock services of the running program: the data directory's files, the database and its
// credential store, reached through the scope.

#include "app/core/providers.h"
#include "app/security/unlock/unlock_services.h"

#include <memory>

namespace tarnwell {

std::shared_ptr<UnlockServices> makeLocalUnlockServices(ProviderScope& scope);

}  // namespace tarnwell
