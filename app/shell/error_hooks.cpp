#include "app/shell/error_hooks.h"

#include "app/core/async.h"
#include "app/shell/logger.h"

namespace tarnwell {

void installErrorHooks() {
    // A C++ exception carries no stack trace. Its text is not written in its place: the err field
    // withholds error texts on purpose, as they may hold user data.
    setUnhandledAsyncErrorHandler([](std::exception_ptr error) {
        logError(QStringLiteral("[uncaught] unhandled asynchronous error"), std::move(error));
    });
}

}  // namespace tarnwell
