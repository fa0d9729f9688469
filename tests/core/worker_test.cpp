#include "app/core/worker.h"
#include "tests/support/run_task.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace tarnwell::test {
namespace {

struct OwnFailure {
    int code = 0;
};

TEST(RunOnWorker, RunsOffTheAwaitingThreadAndAnswersOnIt) {
    QThread* const awaiting = QThread::currentThread();
    std::atomic<QThread*> ranOn = nullptr;
    QThread* resumedOn = nullptr;
    // A move-only capture: the work is moved to the worker, never copied.
    const int answer = runTask([&]() -> QCoro::Task<int> {
        auto work = runOnWorker([&ranOn, owned = std::make_unique<int>(41)] {
            ranOn = QThread::currentThread();
            return *owned + 1;
        });
        const int value = co_await std::move(work);
        resumedOn = QThread::currentThread();
        co_return value;
    }());
    EXPECT_EQ(answer, 42);
    EXPECT_NE(ranOn.load(), nullptr);
    EXPECT_NE(ranOn.load(), awaiting);
    EXPECT_EQ(resumedOn, awaiting);
}

TEST(RunOnWorker, TheWorksOwnErrorReachesTheAwaiterUnchanged) {
    const auto fails = [](bool returnsValue) -> QCoro::Task<> {
        if (returnsValue) {
            auto work = runOnWorker([]() -> int { throw OwnFailure{7}; });
            static_cast<void>(co_await std::move(work));
        } else {
            auto work = runOnWorker([] { throw OwnFailure{8}; });
            co_await std::move(work);
        }
    };
    for (const bool returnsValue : {true, false}) {
        try {
            runTask(fails(returnsValue));
            ADD_FAILURE() << "no error for " << returnsValue;
        } catch (const OwnFailure& failure) {
            EXPECT_EQ(failure.code, returnsValue ? 7 : 8);
        }
    }
    bool ran = false;
    runTask([&]() -> QCoro::Task<> {
        auto work = runOnWorker([&ran] { ran = true; });
        co_await std::move(work);
    }());
    EXPECT_TRUE(ran);
}

TEST(RunOnWorker, ManyHopsInTurnEachAnswerTheirOwnWork) {
    const int total = runTask([]() -> QCoro::Task<int> {
        int sum = 0;
        for (int i = 0; i < 500; ++i) {
            auto work = runOnWorker([i] { return i; });
            sum += co_await std::move(work);
        }
        co_return sum;
    }());
    EXPECT_EQ(total, 499 * 500 / 2);
}

}  // namespace
}  // namespace tarnwell::test
