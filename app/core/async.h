#pragma once
// Helpers for coroutines that nobody awaits.

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

namespace tarnwell {

// Receives errors that escaped a detached task. The start-up installs one that logs them; until
// then they go to standard error. Never lets a detached error pass silently.
using UnhandledAsyncErrorHandler = std::function<void(std::exception_ptr error)>;
void setUnhandledAsyncErrorHandler(UnhandledAsyncErrorHandler handler);
void reportUnhandledAsyncError(std::exception_ptr error);

// Starts a task without awaiting it; its error, if any, reaches the unhandled-error handler.
void detach(QCoro::Task<> task);

}  // namespace tarnwell
