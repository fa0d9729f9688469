#pragma once

#include <QString>

#include <exception>

namespace tarnwell {

// Routes errors that escape detached tasks to the log as "[uncaught] unhandled asynchronous error",
// and errors that escape Qt event handlers as "[toolkit] framework error reported"; the program
// goes on.
void installErrorHooks();

// What the event hook does with an error: log it, then print it as the toolkit would.
void reportFrameworkError(std::exception_ptr error, const QString& whileDoing);

}  // namespace tarnwell
