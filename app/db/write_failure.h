#pragma once
// Why a write that the user started failed, in the words its notice uses.

#include "app/logging/error_kinds.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

namespace tarnwell {

// The disk (or the user's quota on it) had no room: the engine's SQLITE_FULL (also as the text of
// another error), or a file write's ENOSPC or EDQUOT.
bool isDiskFull(const std::exception_ptr& error);

// The sentence of a data folder that can no longer be written to, or is gone.
QString dataFolderUnwritableSentence(const QString& folder);
QString dataFolderGoneSentence(const QString& folder);

// The sentence a failure notice ends with: a full disk named as such, a database whose folder is
// gone, replaced or can no longer be written to likewise, any other error as `otherwise` gives it
// (its kind and text, unless told).
QString writeFailureReason(const std::exception_ptr& error, QString (*otherwise)(std::exception_ptr) = errorTextForm);

// The failure's own sentence followed by its reason.
QString writeFailureNotice(const QString& failed, const std::exception_ptr& error);

// Awaits a write the user asked for. A failure is logged as `logLine` and `tell` gets its notice
// (`failed` and the reason); answers whether the write landed.
QCoro::Task<bool> writeOrTell(QCoro::Task<> write, QString logLine, QString failed,
                              std::function<void(const QString& notice)> tell);
// The same for a write nobody waits for.
void startWriteOrTell(QCoro::Task<> write, QString logLine, QString failed,
                      std::function<void(const QString& notice)> tell);

}  // namespace tarnwell
