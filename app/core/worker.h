#pragma once
// Runs blocking work (key derivation, file re-encryption) on a worker thread and awaits it
// without blocking the event loop, or lets the event loop take a turn before going on. The work's
// own exception reaches the awaiting coroutine unchanged, whatever its type.

#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnwell {

namespace detail {

// Hands memory freed in the allocator's pools back to the system, so that large documents freed one
// after another on different threads do not leave the process ever larger.
void returnFreedMemory();

// Lives as long as its thread, so a call queued to it never meets a destroyed object.
inline QObject* awaitingThreadReceiver() {
    static thread_local QObject receiver;
    return &receiver;
}

template <class Result>
struct WorkOutcome {
    std::optional<Result> value;
    std::exception_ptr error;
};

template <>
struct WorkOutcome<void> {
    std::exception_ptr error;
};

// One hop to the shared pool and one queued call back to the awaiting thread: a folder walk makes
// a hop per folder, so the hop carries no future, watcher or progress events.
// The work is held by a shared pointer: g++ may await a copy of the awaiter, and the work itself
// may be move-only.
template <class Work>
class WorkerHop {
public:
    explicit WorkerHop(Work work) : work_(std::make_shared<Work>(std::move(work))) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        QThreadPool::globalInstance()->start(new Runnable(work_, awaitingThreadReceiver(), awaiting));
    }
    void await_resume() const noexcept {}

private:
    class Runnable final : public QRunnable {
    public:
        Runnable(std::shared_ptr<Work> work, QObject* receiver, std::coroutine_handle<> awaiting)
            : work_(std::move(work)), receiver_(receiver), awaiting_(awaiting) {}
        void run() override {
            (*work_)();
            QMetaObject::invokeMethod(receiver_, [awaiting = awaiting_] { awaiting.resume(); }, Qt::QueuedConnection);
        }

    private:
        std::shared_ptr<Work> work_;
        QObject* receiver_;
        std::coroutine_handle<> awaiting_;
    };

    std::shared_ptr<Work> work_;
};

}  // namespace detail

// Resumes the awaiting coroutine on a later turn of its thread's event loop, after what was queued
// before (a window's first paint among it), so work begun right away lets the screen show first.
struct NextEventLoopTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        QMetaObject::invokeMethod(
            detail::awaitingThreadReceiver(), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// Lets the value go on the shared pool, where nothing waits for it: freeing a large decoded
// document takes long enough to be felt on the event loop.
template <class Value>
void releaseOnWorker(Value value) {
    // Past the end of the program the pool is gone, and the value goes here.
    if (QThreadPool* pool = QThreadPool::globalInstance())
        pool->start([held = std::move(value)]() mutable {
            held = Value();
            detail::returnFreedMemory();
        });
}

template <class Work>
auto runOnWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    // Written by the worker before it queues the resumption, read only after it.
    detail::WorkOutcome<Result> outcome;
    detail::WorkerHop hop([&outcome, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
    });
    co_await hop;
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

}  // namespace tarnwell
