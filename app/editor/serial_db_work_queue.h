#pragma once
// Runs a map's database jobs one after another in the order they were queued, so that the write of
// an undo never overtakes the write of the execute before it.

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>

namespace tarnwell {

class SerialDbWorkQueue : public std::enable_shared_from_this<SerialDbWorkQueue> {
public:
    using Job = std::function<QCoro::Task<>()>;

    static std::shared_ptr<SerialDbWorkQueue> create() { return std::shared_ptr<SerialDbWorkQueue>(new SerialDbWorkQueue); }

    // Starts the job at once when idle, else after the jobs before it. A failure is logged as
    // "[cmd] database work failed" and not passed on; the jobs queued while it ran then fail with
    // the same error without starting, since they may build on the write that did not happen.
    void enqueue(Job job);
    // Calls `settled` once every job queued so far has ended, whether it succeeded or failed (at
    // once when idle): a reload then reads what the database really holds.
    void whenSettled(std::function<void()> settled);
    bool isIdle() const { return !running_; }

private:
    // A job, or a callback waiting for the jobs before it.
    struct Entry {
        Job job;
        std::function<void()> settled;
    };

    SerialDbWorkQueue() = default;
    QCoro::Task<> drain(std::shared_ptr<SerialDbWorkQueue> self);

    std::deque<Entry> pending_;
    bool running_ = false;
};

}  // namespace tarnwell
