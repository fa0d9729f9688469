#pragma once
// Calls an action with the newest value at most once per interval: the first value runs at once and
// opens the interval; values submitted meanwhile wait, only the newest is kept, and it runs when the
// interval ends (opening the next one). A run's map refresh goes through it, so a fast run does not
// reload the editor after every batch.

#include "app/core/time_limit.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwell {

// 250 ms, plus 250 ms for every full 500 nodes, at most 2 s.
std::chrono::milliseconds mapRefreshInterval(int nodes);

class ThrottledRunner {
public:
    using Action = std::function<void(int value)>;
    // Read each time an interval opens.
    using IntervalSource = std::function<std::chrono::milliseconds()>;

    ThrottledRunner(Action action, IntervalSource interval, Timer timer = realTimer);
    ~ThrottledRunner();
    ThrottledRunner(const ThrottledRunner&) = delete;
    ThrottledRunner& operator=(const ThrottledRunner&) = delete;

    void submit(int value);
    // Runs a waiting value now.
    void flush();
    // Ends the interval and drops a waiting value; later submits do nothing.
    void dispose();

private:
    struct State;
    // Opens the interval, then calls the action.
    static void runNow(const std::shared_ptr<State>& state, int value);
    static QCoro::Task<> endOfInterval(std::weak_ptr<State> weak, quint64 generation, QCoro::Task<> elapsed);

    std::shared_ptr<State> state_;
};

}  // namespace tarnwell
