#include "app/editor/serial_db_work_queue.h"

#include "app/core/async.h"
#include "app/shell/logger.h"

namespace tarnwell {

void SerialDbWorkQueue::enqueue(Job job) {
    pending_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
    detach(drain(shared_from_this()));
}

QCoro::Task<> SerialDbWorkQueue::drain(std::shared_ptr<SerialDbWorkQueue> self) {
    std::exception_ptr chainError;
    while (!self->pending_.empty()) {
        Job job = std::move(self->pending_.front());
        self->pending_.pop_front();
        if (!chainError) {
            try {
                co_await job();
            } catch (...) {
                chainError = std::current_exception();
            }
        }
        if (chainError) logError(QStringLiteral("[cmd] database work failed"), chainError);
    }
    self->running_ = false;
}

}  // namespace tarnwell
