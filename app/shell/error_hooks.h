#pragma once

namespace tarnwell {

// Routes errors that escape detached tasks to the log as "[uncaught] unhandled asynchronous error";
// the program goes on.
void installErrorHooks();

}  // namespace tarnwell
