#include "app/core/clock.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace tarnwell {

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay) const {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
}

}  // namespace tarnwell
