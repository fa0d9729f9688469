/*
 * Recognises a closed database by a StateError carrying exactly the agreed message.
 */
#include "app/model/model_errors.h"

namespace tarnwell {

bool isDatabaseClosedError(const std::exception& error) {
    const auto* state = dynamic_cast<const StateError*>(&error);
    return state && state->message() == QStringView(kDatabaseClosedMessage);
}

}  // namespace tarnwell
