/*
 * Checks that work given to runOnWorker runs on another thread, while the coroutine awaiting it
 * resumes on its own thread with the result or the exception. The tests go from a single hop to
 * many in turn, many together, and one whose task object is dropped on the way.
 */
#include "app/core/worker.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace tarnwell::test {
namespace {

// Has no base class, so a handler for a common error type would miss it: catching it shows that
// the error came across as thrown.
struct OwnFailure {
    int code = 0;
};

TEST(RunOnWorker, RunsOffTheAwaitingThreadAndAnswersOnIt) {
    QThread* const awaiting = QThread::currentThread();
    // Atomic because the worker writes it and the test's thread reads it.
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
        // Work with a result and work without one are both tried; the codes 7 and 8 tell whose
        // error arrived.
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
            // Reached only if runTask returned without throwing.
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

TEST(RunOnWorker, HopsInFlightTogetherEachResumeTheirOwnAwaiter) {
    constexpr int kCount = 200;
    std::vector<int> answers(kCount, -1);
    std::vector<QCoro::Task<>> awaiting;
    // A QCoro task starts running when called, so every hop has been handed over before the first
    // is awaited below. Index and answer are parameters because the lambda object is gone after
    // this statement, while parameters live in the coroutine. The vector of answers has its full
    // size already, so the references stay valid.
    for (int i = 0; i < kCount; ++i)
        awaiting.push_back([](int index, int& answer) -> QCoro::Task<> {
            auto work = runOnWorker([index] { return index * 3; });
            answer = co_await std::move(work);
        }(i, answers[i]));
    for (QCoro::Task<>& task : awaiting) runTask(std::move(task));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(answers[i], i * 3) << i;
}

// A flow whose task object goes away mid-hop (a closed screen's detached work) still resumes and
// ends once the work answers.
TEST(RunOnWorker, AnAwaiterWhoseTaskIsDroppedMidHopStillEnds) {
    // The coroutine holds its own share, so a write after the deadline still finds the flag alive.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        auto task = [](std::shared_ptr<std::atomic<bool>> done) -> QCoro::Task<> {
            auto work = runOnWorker([] {
                // Keeps the work busy while the task object is destroyed at the end of the block.
                QThread::msleep(20);
                return 1;
            });
            co_await std::move(work);
            *done = true;
        }(ended);
    }
    // If the flow never ends, the loop gives up after five seconds instead of hanging the test.
    QDeadlineTimer deadline(5'000);
    while (!ended->load() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace tarnwell::test
