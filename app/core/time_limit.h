#pragma once
// Bounds how long a caller waits for a task, by a time limit or a cancel token. The task is not
// stopped: when the time is up or the token canceled, the caller goes on and the task's late
// result is dropped.

#include "app/core/cancel_token.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

// Completes once the given time has passed. Tests pass timers they fire by hand.
using Timer = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
QCoro::Task<> realTimer(std::chrono::milliseconds duration);

namespace detail {

template <class T>
struct LimitRace {
    std::optional<T> value;
    std::exception_ptr error;
    bool settled = false;
    std::coroutine_handle<> waiter;

    void settle() {
        if (settled) return;
        settled = true;
        if (auto handle = std::exchange(waiter, {})) handle.resume();
    }
    // The awaiter may be copied before it suspends, so it holds only a pointer.
    struct Wait {
        LimitRace* race;
        bool await_ready() const noexcept { return race->settled; }
        void await_suspend(std::coroutine_handle<> handle) { race->waiter = handle; }
        void await_resume() const noexcept {}
    };
};

template <class T>
QCoro::Task<> runRacedWork(std::shared_ptr<LimitRace<T>> race, QCoro::Task<T> work) {
    try {
        T value = co_await std::move(work);
        if (!race->settled) race->value.emplace(std::move(value));
    } catch (...) {
        if (!race->settled) race->error = std::current_exception();
    }
    race->settle();
}

template <class T>
QCoro::Task<> runRaceTimer(std::shared_ptr<LimitRace<T>> race, Timer timer, std::chrono::milliseconds limit) {
    auto elapsed = timer(limit);
    co_await std::move(elapsed);
    race->settle();
}

}  // namespace detail

// The task's result, or none when `limit` passed first; the task's own error is rethrown.
template <class T>
QCoro::Task<std::optional<T>> withinTimeLimit(QCoro::Task<T> work, Timer timer, std::chrono::milliseconds limit) {
    auto race = std::make_shared<detail::LimitRace<T>>();
    // Neither runner throws; each settles the race when it ends.
    [[maybe_unused]] auto worker = detail::runRacedWork(race, std::move(work));
    if (!race->settled) [[maybe_unused]] auto clock = detail::runRaceTimer(race, std::move(timer), limit);
    co_await typename detail::LimitRace<T>::Wait{race.get()};
    if (race->error) std::rethrow_exception(race->error);
    co_return std::move(race->value);
}

namespace detail {
// Settles the race when the token is canceled, for as long as the guard lives.
void settleOnCancel(const CancelToken& token, QObject& guard, std::function<void()> settle);
}  // namespace detail

// The work's result, or none when the token was canceled first; the work's own error is rethrown.
// The work is not stopped by the cancel; its late result is dropped.
template <class T>
QCoro::Task<std::optional<T>> unlessCanceled(QCoro::Task<T> work, CancelToken token) {
    auto race = std::make_shared<detail::LimitRace<T>>();
    [[maybe_unused]] auto worker = detail::runRacedWork(race, std::move(work));
    QObject guard;
    if (!race->settled) {
        if (token.isCanceled()) race->settle();
        else detail::settleOnCancel(token, guard, [race] { race->settle(); });
    }
    co_await typename detail::LimitRace<T>::Wait{race.get()};
    if (race->error) std::rethrow_exception(race->error);
    co_return std::move(race->value);
}

}  // namespace tarnwell
