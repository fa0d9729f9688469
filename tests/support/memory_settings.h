#pragma once
// A settings map in memory for notifiers that read and update the stored settings.

#include "app/llm/learned_limits.h"

#include <coroutine>
#include <utility>

namespace tarnwell::test {

// The settings map in memory. A held read returns only after release(), as a slow load would; it
// returns the map as it was when the read began when snapshotAtStart is set, else as it is then.
class MemorySettings {
public:
    SettingsMap map = SettingsMap::object();
    bool holdReads = false;
    bool snapshotAtStart = false;

    SettingsAccess access() {
        return SettingsAccess{
            [this]() -> QCoro::Task<SettingsMap> {
                const SettingsMap atStart = map;
                while (holdReads) co_await waitForRelease();
                co_return snapshotAtStart ? atStart : SettingsMap(map);
            },
            [this](std::function<void(SettingsMap&)> change) -> QCoro::Task<SettingsMap> {
                change(map);
                co_return SettingsMap(map);
            }};
    }
    void release() {
        holdReads = false;
        if (waiting_) std::exchange(waiting_, {}).resume();
    }

private:
    struct Waiter {
        MemorySettings* settings;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { settings->waiting_ = handle; }
        void await_resume() const noexcept {}
    };
    Waiter waitForRelease() { return Waiter{this}; }
    std::coroutine_handle<> waiting_;
};

}  // namespace tarnwell::test
