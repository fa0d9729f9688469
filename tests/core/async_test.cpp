#include "app/core/async.h"

#include "app/core/cancel_token.h"
#include "app/core/errors.h"
#include "app/core/next_emission.h"

#include <QCoreApplication>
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

QCoro::Task<> waitForNames(QObject* object, const int* named, int wanted, int* resumed) {
    while (*named < wanted) {
        co_await NextEmission(object, &QObject::objectNameChanged);
        ++*resumed;
    }
}

// A waiter that has what it wanted after the first of two emissions queued together ends there; the
// second, delivered later, resumes nothing (neither the ended frame nor the next waiter's).
TEST(AsyncTest, EmissionsQueuedTogetherResumeAWaiterOnce) {
    QObject object;
    int named = 0;
    int firstResumed = 0;
    int secondResumed = 0;
    QCoro::Task<> first = waitForNames(&object, &named, 1, &firstResumed);
    for (const char* name : {"a", "b"}) {
        object.setObjectName(QString::fromLatin1(name));
        ++named;
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(firstResumed, 1);

    QCoro::Task<> second = waitForNames(&object, &named, 3, &secondResumed);
    QCoreApplication::processEvents();
    EXPECT_EQ(secondResumed, 0);
    EXPECT_FALSE(second.isReady());
    object.setObjectName(QStringLiteral("c"));
    ++named;
    QCoreApplication::processEvents();
    EXPECT_EQ(secondResumed, 1);
    EXPECT_TRUE(second.isReady());
}

}  // namespace
}  // namespace tarnwell
