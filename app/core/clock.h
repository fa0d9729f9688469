#pragma once
// The seam through which logic reads the time and waits, so tests can set it and skip the waits.

#include <qcoro/qcorotask.h>

#include <chrono>

namespace tarnwell {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Resumes after the delay; the event loop stays free meanwhile.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds delay) const;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace tarnwell
