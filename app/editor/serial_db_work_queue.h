#pragma once
// Runs a map's database jobs one after another in the order they were queued, so that the write of
// an undo never overtakes the write of the execute before it. Only a map's undo history makes one.
// Given the map's database, the jobs of one push, undo or redo share one transaction (a commit per
// job costs a disk sync each), every job in a savepoint of its own; a failed job takes the whole
// run back, so that no command is left half written.

#include "app/editor/edit_command.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tarnwell {

class MapDatabase;
class UndoHistory;

class SerialDbWorkQueue : public std::enable_shared_from_this<SerialDbWorkQueue> {
public:
    using Job = std::function<QCoro::Task<>()>;
    // The command filed on the history whose run queued a job; none for a job queued outside a run.
    using Owner = std::shared_ptr<EditCommand>;

    // Starts the job at once when idle, else after the jobs before it. A failure is logged as
    // "[cmd] database work failed" and not passed on; the later jobs of the same command then fail
    // with the same error without starting, since they may build on the write that did not happen.
    // Other commands' jobs run as usual.
    void enqueue(Job job);
    // Calls `settled` once every job queued so far has ended, whether it succeeded or failed (at
    // once when idle): a reload then reads what the database really holds. Asked during a run, it
    // waits for all of that run's jobs.
    void whenSettled(std::function<void()> settled);
    // Completes once every job queued so far has ended.
    QCoro::Task<> settled();
    bool isIdle() const { return !running_ && !openRun_; }
    // The error of the owner's failed job, if one failed.
    std::exception_ptr failureOf(const Owner& owner) const;

private:
    friend class UndoHistory;
    using FailureHandler = std::function<void(const Owner&)>;

    struct Step {
        Job job;
        Owner owner;
    };
    // The jobs of one run, a job queued outside a run, or a callback waiting for the jobs before it.
    struct Entry {
        std::vector<Step> steps;
        std::function<void()> settled;
        bool run = false;
    };

    explicit SerialDbWorkQueue(std::shared_ptr<MapDatabase> database) : database_(std::move(database)) {}
    static std::shared_ptr<SerialDbWorkQueue> create(std::shared_ptr<MapDatabase> database) {
        return std::shared_ptr<SerialDbWorkQueue>(new SerialDbWorkQueue(std::move(database)));
    }

    // The jobs queued while `run` runs belong to `owner`; they start once it has returned or thrown,
    // all of them after the jobs queued before. A nested run's jobs join the outer run's.
    void runFor(const Owner& owner, const std::function<void()>& run);
    void startDrain();
    // A failed job rolls back the whole run and fails every owner of its steps, unless other code may
    // have written into the transaction meanwhile; a failure to begin or commit does the same.
    QCoro::Task<> runInOneTransaction(std::vector<Step> steps);
    QCoro::Task<> runStep(const Step& step);
    // `ranAlone` tells whether the job ended without waiting, so that no other code ran meanwhile.
    QCoro::Task<> runInSavepoint(const Job& job, bool& ranAlone);
    // Told once for each command whose job failed; it may be told while the command's run is still on.
    void setFailureHandler(FailureHandler handler) noexcept { failureHandler_ = std::move(handler); }
    QCoro::Task<> drain(std::shared_ptr<SerialDbWorkQueue> self);
    void failed(const Owner& owner, const std::exception_ptr& error);

    std::shared_ptr<MapDatabase> database_;
    std::deque<Entry> pending_;
    // The entry taking the jobs of the run under way; references into a deque survive pushes and pops.
    Entry* openRun_ = nullptr;
    bool running_ = false;
    Owner currentOwner_;
    FailureHandler failureHandler_;
    // Weak, so that a command's failure is forgotten with the command.
    std::vector<std::pair<std::weak_ptr<EditCommand>, std::exception_ptr>> failedOwners_;
};

}  // namespace tarnwell
