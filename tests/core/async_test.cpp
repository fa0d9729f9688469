#include "app/core/async.h"

#include "app/core/cancel_token.h"
#include "app/core/errors.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

QCoro::Task<> failAfterTimer() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    throw StateError(QStringLiteral("late failure"));
}

TEST(AsyncTest, DetachedTaskErrorReachesTheHandlerOnce) {
    QStringList reported;
    setUnhandledAsyncErrorHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const Error& e) {
            reported << e.message();
        }
    });
    detach(failAfterTimer());
    EXPECT_TRUE(reported.isEmpty());  // still waiting on its timer
    QTRY_COMPARE(reported.size(), 1);
    EXPECT_EQ(reported.first(), QStringLiteral("late failure"));
    setUnhandledAsyncErrorHandler(nullptr);
}

TEST(AsyncTest, CancelTokenIsSharedAndKeepsTheFirstReason) {
    CancelToken token;
    CancelToken copy = token;
    QSignalSpy spy(token.signal(), &CancelSignal::canceled);
    EXPECT_NO_THROW(copy.throwIfCanceled());
    token.cancel(QStringLiteral("user stopped"));
    copy.cancel(QStringLiteral("second"));
    EXPECT_TRUE(copy.isCanceled());
    EXPECT_EQ(copy.reason(), QStringLiteral("user stopped"));
    EXPECT_EQ(spy.count(), 1);
    try {
        copy.throwIfCanceled();
        FAIL();
    } catch (const Canceled& e) {
        EXPECT_EQ(e.reason(), QStringLiteral("user stopped"));
    }
}

}  // namespace
}  // namespace tarnwell
