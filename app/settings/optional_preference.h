#pragma once
// A deployment choice kept in the platform preferences store (the program's preferences file).

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnwell {

// The text stored under `key`, or an empty text when it is unset or no preferences store answers
// (tests, a minimal host): callers fall back to their default.
QCoro::Task<QString> optionalPreference(QString key);

// Stores the text under `key`; without a preferences store that answers, nothing is kept.
QCoro::Task<> rememberPreference(QString key, QString value);

}  // namespace tarnwell
