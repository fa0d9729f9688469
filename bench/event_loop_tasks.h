#pragma once
// For benchmarks of screens: a task awaited while the event loop turns, the loop turned until a
// condition holds, and the channels that give the program a data directory and an unlocked key.

#include "app/core/channel.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "bridge/channel_registry.h"

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell::bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One turn of the event loop that sleeps until an event comes, as the program's loop does: a loop
// turned without waiting keeps a core busy that the workers of an open need. A timer wakes it now
// and then, for a condition that only the clock changes.
inline void turnLoop() {
    QTimer wake;
    wake.start(5);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

template <class T>
T awaited(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto run = [](QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error, bool& done) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    }(std::move(task), result, error, done);
    while (!done) turnLoop();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
inline void awaited(QCoro::Task<> task) {
    awaited([](QCoro::Task<> task) -> QCoro::Task<bool> {
        co_await std::move(task);
        co_return true;
    }(std::move(task)));
}

// Turns the event loop until `done` holds; false after 60 s.
inline bool turnUntil(const std::function<bool()>& done) {
    const auto start = Clock::now();
    while (!done()) {
        turnLoop();
        if (msSince(start) > 60'000) return false;
    }
    return true;
}

// The registry answers with `directory` for the data directory and with nothing for any
// preference; the session's key is unlocked.
inline void serveDataDirectory(bridge::LocalChannelRegistry& registry, const QString& directory) {
    setChannelRegistry(&registry);
    registry.setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                              [directory](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                  reply(bridge::MethodResult::success(directory));
                              });
    registry.setMethodHandler(
        QString::fromLatin1(bridge::channels::kPreferences),
        [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(bridge::MethodResult::success()); });
    setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(MasterKey::kLength, '\x5a')));
}

}  // namespace tarnwell::bench
