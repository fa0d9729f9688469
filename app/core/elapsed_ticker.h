#pragma once
// The time since a start, refreshed once a second from the Clock seam while its owner lives.

#include "app/core/clock.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

namespace tarnwell {

// Hours, then two-digit minutes and seconds: 1:05:03. Negative durations count as zero.
QString formatDurationHms(std::chrono::milliseconds duration);

class ElapsedTickerState : public QObject {
    Q_OBJECT
public:
    // Elapsed is set at once; the timer starts with start().
    ElapsedTickerState(std::shared_ptr<const Clock> clock, std::chrono::system_clock::time_point since, QObject* parent = nullptr);

    std::chrono::milliseconds elapsed() const { return elapsed_; }
    void start();
    void stop();
    bool isRunning() const { return timer_.isActive(); }
    // What the timer runs each second.
    void tick();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<const Clock> clock_;
    std::chrono::system_clock::time_point since_;
    std::chrono::milliseconds elapsed_{0};
    QTimer timer_;
};

}  // namespace tarnwell
