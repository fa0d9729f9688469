#include "app/editor/serial_db_work_queue.h"

#include "app/core/async.h"
#include "app/logging/logger.h"

namespace tarnwell {

void SerialDbWorkQueue::enqueue(Job job) {
    pending_.push_back({std::move(job), {}});
    if (running_) return;
    running_ = true;
    detach(drain(shared_from_this()));
}

void SerialDbWorkQueue::whenSettled(std::function<void()> settled) {
    if (!running_) {
        settled();
        return;
    }
    pending_.push_back({{}, std::move(settled)});
}

QCoro::Task<> SerialDbWorkQueue::drain(std::shared_ptr<SerialDbWorkQueue> self) {
    std::exception_ptr chainError;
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
        if (!chainError) {
            try {
                co_await entry.job();
            } catch (...) {
                chainError = std::current_exception();
            }
        }
        if (chainError) logError(QStringLiteral("[cmd] database work failed"), chainError);
    }
    self->running_ = false;
}

}  // namespace tarnwell
