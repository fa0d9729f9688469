#include "app/core/time_limit.h"

#include <qcoro/qcorotimer.h>

namespace tarnwell {

QCoro::Task<> realTimer(std::chrono::milliseconds duration) { co_await QCoro::sleepFor(duration); }

namespace detail {

void settleOnCancel(const CancelToken& token, QObject& guard, std::function<void()> settle) {
    // Queued, so the waiter resumes outside the cancel call and after its guard may be gone.
    QObject::connect(token.signal(), &CancelSignal::canceled, &guard, [settle = std::move(settle)] { settle(); },
                     Qt::QueuedConnection);
}

}  // namespace detail

}  // namespace tarnwell
