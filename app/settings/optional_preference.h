#pragma once
// A deployment choice kept in the platform preferences store (the program's preferences file).

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnwell {

// The text stored under `key`, or an empty text when it is unset or no preferences store answers
// (tests, a minimal host): callers fall back to their default.
QCoro::Task<QString> optionalPreference(QString key);

}  // namespace tarnwell
