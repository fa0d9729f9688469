#include "app/core/clock.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace tarnwell {

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay) const {
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early: a pause a server asked for would be cut short.
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(delay);
    co_await timer;
}

}  // namespace tarnwell
