#include "app/core/async.h"

#include <cstdio>

namespace tarnwell {

namespace {

UnhandledAsyncErrorHandler& handlerSlot() {
    static UnhandledAsyncErrorHandler handler;
    return handler;
}

QCoro::Task<> runDetached(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledAsyncError(std::current_exception());
    }
}

}  // namespace

void setUnhandledAsyncErrorHandler(UnhandledAsyncErrorHandler handler) { handlerSlot() = std::move(handler); }

void reportUnhandledAsyncError(std::exception_ptr error) {
    if (auto& handler = handlerSlot()) {
        handler(error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unhandled asynchronous error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unhandled asynchronous error\n");
    }
}

void detach(QCoro::Task<> task) {
    // The wrapper task owns the inner one; it runs eagerly until the first suspension and
    // destroys itself on completion.
    runDetached(std::move(task));
}

}  // namespace tarnwell
