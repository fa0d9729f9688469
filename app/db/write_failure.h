#pragma once
// Why a write that the user started failed, in the words its notice uses.

#include <QString>

#include <exception>

namespace tarnwell {

// The disk (or the user's quota on it) had no room: the engine's SQLITE_FULL, or a file write's
// ENOSPC or EDQUOT.
bool isDiskFull(const std::exception_ptr& error);

// The sentence a failure notice ends with: a full disk named as such, any other error in its
// text form.
QString writeFailureReason(const std::exception_ptr& error);

// The failure's own sentence followed by its reason.
QString writeFailureNotice(const QString& failed, const std::exception_ptr& error);

}  // namespace tarnwell
