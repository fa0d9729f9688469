#include "app/editor/serial_db_work_queue.h"

#include "app/core/async.h"
#include "app/logging/logger.h"

#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <utility>

namespace tarnwell {

void SerialDbWorkQueue::enqueue(Job job) {
    pending_.push_back({std::move(job), {}, currentOwner_});
    if (running_) return;
    running_ = true;
    detach(drain(shared_from_this()));
}

void SerialDbWorkQueue::whenSettled(std::function<void()> settled) {
    if (!running_) {
        settled();
        return;
    }
    pending_.push_back({{}, std::move(settled), {}});
}

QCoro::Task<> SerialDbWorkQueue::settled() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    whenSettled([promise] { promise->finish(); });
    co_await done;
}

void SerialDbWorkQueue::runFor(const Owner& owner, const std::function<void()>& run) {
    Owner previous = std::exchange(currentOwner_, owner);
    try {
        run();
    } catch (...) {
        currentOwner_ = std::move(previous);
        throw;
    }
    currentOwner_ = std::move(previous);
}

QCoro::Task<> SerialDbWorkQueue::drain(std::shared_ptr<SerialDbWorkQueue> self) {
    while (!self->pending_.empty()) {
        Entry entry = std::move(self->pending_.front());
        self->pending_.pop_front();
        if (entry.settled) {
            // A throwing callback must not stall the jobs behind it.
            try {
                entry.settled();
            } catch (...) {
                logError(QStringLiteral("[cmd] callback after database work failed"), std::current_exception());
            }
            continue;
        }
        if (const std::exception_ptr earlier = self->failureOf(entry.owner)) {
            logError(QStringLiteral("[cmd] database work failed"), earlier);
            continue;
        }
        std::exception_ptr error;
        try {
            co_await entry.job();
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) continue;
        logError(QStringLiteral("[cmd] database work failed"), error);
        if (entry.owner) self->failed(entry.owner, error);
    }
    self->running_ = false;
}

std::exception_ptr SerialDbWorkQueue::failureOf(const Owner& owner) const {
    if (!owner) return {};
    for (const auto& [failedOwner, error] : failedOwners_)
        if (failedOwner.lock() == owner) return error;
    return {};
}

void SerialDbWorkQueue::failed(const Owner& owner, const std::exception_ptr& error) {
    std::erase_if(failedOwners_, [](const auto& entry) { return entry.first.expired(); });
    failedOwners_.emplace_back(owner, error);
    // A copy: the handler may end the history, which clears the handler while it runs.
    const FailureHandler handler = failureHandler_;
    if (!handler) return;
    try {
        handler(owner);
    } catch (...) {
        logError(QStringLiteral("[cmd] callback after database work failed"), std::current_exception());
    }
}

}  // namespace tarnwell
