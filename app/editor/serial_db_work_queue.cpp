#include "app/editor/serial_db_work_queue.h"

#include "app/core/async.h"
#include "app/db/map_database.h"
#include "app/logging/logger.h"

#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <utility>

namespace tarnwell {

void SerialDbWorkQueue::enqueue(Job job) {
    if (openRun_) {
        openRun_->steps.push_back({std::move(job), currentOwner_});
        return;
    }
    pending_.push_back({{{std::move(job), currentOwner_}}, {}, false});
    startDrain();
}

void SerialDbWorkQueue::startDrain() {
    if (running_ || pending_.empty()) return;
    running_ = true;
    detach(drain(shared_from_this()));
}

void SerialDbWorkQueue::whenSettled(std::function<void()> settled) {
    if (isIdle()) {
        settled();
        return;
    }
    pending_.push_back({{}, std::move(settled), false});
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
    const bool outermost = !openRun_;
    if (outermost) {
        pending_.push_back({{}, {}, true});
        openRun_ = &pending_.back();
    }
    // The jobs queued before a throw include the take-back of the steps that ran: they must run too.
    const auto close = [&] {
        currentOwner_ = std::move(previous);
        if (!outermost) return;
        openRun_ = nullptr;
        startDrain();
    };
    try {
        run();
    } catch (...) {
        close();
        throw;
    }
    close();
}

QCoro::Task<> SerialDbWorkQueue::drain(std::shared_ptr<SerialDbWorkQueue> self) {
    // The run under way owns the entry it fills; the run's end starts the drain again.
    while (!self->pending_.empty() && &self->pending_.front() != self->openRun_) {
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
        if (entry.run && self->database_ && !entry.steps.empty()) {
            auto steps = self->runInOneTransaction(std::move(entry.steps));
            co_await steps;
            continue;
        }
        for (const Step& step : entry.steps) {
            auto run = self->runStep(step);
            co_await run;
        }
    }
    self->running_ = false;
}

QCoro::Task<> SerialDbWorkQueue::runInOneTransaction(std::vector<Step> steps) {
    std::exception_ptr error;
    try {
        auto batch = database_->inBatch([this, &steps]() -> QCoro::Task<> {
            // Once a job has waited, other code's statements may sit in the transaction: from then on
            // a failure takes back only the failing job's savepoint, so that they are kept.
            bool othersMayHaveWritten = false;
            for (const Step& step : steps) {
                if (const std::exception_ptr earlier = failureOf(step.owner)) {
                    logError(QStringLiteral("[cmd] database work failed"), earlier);
                    continue;
                }
                bool ranAlone = true;
                try {
                    auto run = runInSavepoint(step.job, ranAlone);
                    co_await run;
                } catch (...) {
                    othersMayHaveWritten = othersMayHaveWritten || !ranAlone;
                    // Ends the transaction: the run's earlier writes go with the failed one.
                    if (!othersMayHaveWritten) throw;
                    logError(QStringLiteral("[cmd] database work failed"), std::current_exception());
                    if (step.owner) failed(step.owner, std::current_exception());
                    continue;
                }
                othersMayHaveWritten = othersMayHaveWritten || !ranAlone;
            }
        });
        co_await batch;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    // The transaction rolled back, so none of the run's writes landed: every command of the run failed.
    logError(QStringLiteral("[cmd] database work failed"), error);
    for (const Step& step : steps)
        if (step.owner && !failureOf(step.owner)) failed(step.owner, error);
}

QCoro::Task<> SerialDbWorkQueue::runStep(const Step& step) {
    if (const std::exception_ptr earlier = failureOf(step.owner)) {
        logError(QStringLiteral("[cmd] database work failed"), earlier);
        co_return;
    }
    std::exception_ptr error;
    try {
        auto run = step.job();
        co_await run;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    logError(QStringLiteral("[cmd] database work failed"), error);
    if (step.owner) failed(step.owner, error);
}

QCoro::Task<> SerialDbWorkQueue::runInSavepoint(const Job& job, bool& ranAlone) {
    std::exception_ptr kept;
    auto savepoint = database_->inTransaction([&job, &kept, &ranAlone]() -> QCoro::Task<> {
        auto run = job();
        // A job that had to wait let other code run, whose statements then landed in this savepoint;
        // its failure keeps them rather than roll them back with its own.
        ranAlone = run.isReady();
        try {
            co_await run;
        } catch (...) {
            if (ranAlone) throw;
            kept = std::current_exception();
        }
    });
    try {
        co_await savepoint;
    } catch (...) {
        if (!kept) throw;
    }
    if (kept) std::rethrow_exception(kept);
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
