/*
 * Measures elapsed time as the clock's present minus a fixed start, not by counting timer ticks,
 * so late or missed ticks do not add up to an error.
 */
#include "app/core/elapsed_ticker.h"

#include <algorithm>

namespace tarnwell {

// Fractions of a second are cut, not rounded: 3,903,900 ms is 3903 s and gives 1:05:03.
QString formatDurationHms(std::chrono::milliseconds duration) {
    const qint64 total = std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    return QStringLiteral("%1:%2:%3")
        .arg(total / 3600)
        .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(total % 60, 2, 10, QLatin1Char('0'));
}

ElapsedTickerState::ElapsedTickerState(std::shared_ptr<const Clock> clock, std::chrono::system_clock::time_point since,
                                       QObject* parent)
    : QObject(parent), clock_(std::move(clock)), since_(since) {
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &ElapsedTickerState::tick);
    elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - since_);
}

void ElapsedTickerState::start() {
    // Refreshes at once, so a restart after a pause does not show the old value for another
    // second.
    tick();
    timer_.start();
}

void ElapsedTickerState::stop() { timer_.stop(); }

void ElapsedTickerState::tick() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - since_);
    if (now == elapsed_) return;
    elapsed_ = now;
    Q_EMIT changed();
}

}  // namespace tarnwell
