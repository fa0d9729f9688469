/*
 * Copies of a token share one state block holding a mutex, the flag, the reason and the signal
 * object, so a cancel through one copy is seen by the others.
 */
#include "app/core/cancel_token.h"

#include "app/core/errors.h"

#include <QMutex>

namespace tarnwell {

struct CancelToken::State {
    mutable QMutex mutex;
    bool canceled = false;
    QString reason;
    CancelSignal signal;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel(const QString& reason) {
    {
        QMutexLocker lock(&state_->mutex);
        if (state_->canceled) return;
        state_->canceled = true;
        state_->reason = reason;
    }
    // Emitted after the lock is released: the mutex is not recursive, so a directly connected slot
    // that asks the token for its state would otherwise deadlock.
    Q_EMIT state_->signal.canceled(reason);
}

bool CancelToken::isCanceled() const {
    QMutexLocker lock(&state_->mutex);
    return state_->canceled;
}

QString CancelToken::reason() const {
    QMutexLocker lock(&state_->mutex);
    return state_->reason;
}

void CancelToken::throwIfCanceled() const {
    QMutexLocker lock(&state_->mutex);
    if (state_->canceled) throw Canceled(state_->reason);
}

CancelSignal* CancelToken::signal() const { return &state_->signal; }

}  // namespace tarnwell
