#include "app/logging/error_hooks.h"

#include "app/core/async.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "bridge/event_error_hook.h"

#include <QCoreApplication>

#include <cstdio>

namespace tarnwell {

void reportFrameworkError(std::exception_ptr error, const QString& whileDoing) {
    LogFields fields;
    if (!whileDoing.isEmpty()) fields.emplace_back(TextLogField(QStringLiteral("while"), whileDoing));
    logError(QStringLiteral("[toolkit] framework error reported"), error, {}, std::move(fields));
    // The toolkit's own presentation: a line on the console.
    std::fprintf(stderr, "tarnwell: %s while delivering %s\n", qPrintable(errorKindName(error)), qPrintable(whileDoing));
}

void installErrorHooks() {
    // A C++ exception carries no stack trace. Its text is not written in its place: the err field
    // withholds error texts on purpose, as they may hold user data.
    setUnhandledAsyncErrorHandler([](std::exception_ptr error) {
        logError(QStringLiteral("[uncaught] unhandled asynchronous error"), std::move(error));
    });
    if (auto* application = QCoreApplication::instance())
        bridge::setEventErrorHandler(application, &reportFrameworkError);
}

}  // namespace tarnwell
