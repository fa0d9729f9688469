#include "app/core/time_limit.h"

#include <qcoro/qcorotimer.h>

namespace tarnwell {

QCoro::Task<> realTimer(std::chrono::milliseconds duration) { co_await QCoro::sleepFor(duration); }

}  // namespace tarnwell
