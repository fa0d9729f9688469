#pragma once

#include <qcoro/qcorotask.h>

namespace tarnwell {

// Whether a keychain answers here: false when the service is unavailable or missing.
QCoro::Task<bool> keychainAnswers();

}  // namespace tarnwell
