#pragma once
// Runs a coroutine to completion inside a test, spinning the event loop meanwhile. Unlike
// QCoro::waitFor, an error of the task is rethrown here instead of leaving the loop running.

#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace tarnwell::test {

namespace detail {

struct Completion {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
};

template <class T>
QCoro::Task<> drive(QCoro::Task<T> task, Completion& completion, std::optional<T>& result) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        completion.error = std::current_exception();
    }
    completion.done = true;
    completion.loop.quit();
}

inline QCoro::Task<> drive(QCoro::Task<> task, Completion& completion) {
    try {
        co_await std::move(task);
    } catch (...) {
        completion.error = std::current_exception();
    }
    completion.done = true;
    completion.loop.quit();
}

}  // namespace detail

template <class T>
T runTask(QCoro::Task<T> task) {
    detail::Completion completion;
    std::optional<T> result;
    auto driver = detail::drive(std::move(task), completion, result);
    if (!completion.done) completion.loop.exec();
    if (completion.error) std::rethrow_exception(completion.error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<> task) {
    detail::Completion completion;
    auto driver = detail::drive(std::move(task), completion);
    if (!completion.done) completion.loop.exec();
    if (completion.error) std::rethrow_exception(completion.error);
}

}  // namespace tarnwell::test
