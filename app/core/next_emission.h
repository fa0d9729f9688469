#pragma once
// Awaiting a signal that may be emitted again before the awaiting coroutine runs.

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>

namespace tarnwell {

// Awaits the next emission of `signal` on `object`, resumed from the event loop. QCoro's own signal
// awaiter is resumed by a queued call holding a pointer into the awaiting frame: a second emission
// queued before the first is delivered then resumes a frame that is gone. Here every queued call
// checks a flag it shares with the awaiter, so only the first resumes and none outlives the frame.
// As with QCoro, an object destroyed before the emission leaves the coroutine waiting.
template <class T, class Signal>
class NextEmission {
public:
    NextEmission(T* object, Signal signal) : object_(object), signal_(signal) {}
    // Moved only before it is awaited, as the coroutine takes it in.
    NextEmission(NextEmission&&) = default;
    NextEmission& operator=(NextEmission&&) = delete;
    ~NextEmission() {
        if (!waiting_) return;
        waiting_->over = true;
        QObject::disconnect(waiting_->connection);
    }

    bool await_ready() const noexcept { return object_.isNull(); }
    void await_suspend(std::coroutine_handle<> awaiting) {
        waiting_ = std::make_shared<Waiting>();
        waiting_->awaiting = awaiting;
        waiting_->connection = QObject::connect(
            object_.data(), signal_, object_.data(),
            [waiting = waiting_](auto&&...) {
                if (waiting->over) return;
                waiting->over = true;
                QObject::disconnect(waiting->connection);
                waiting->awaiting.resume();
            },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}

private:
    struct Waiting {
        std::coroutine_handle<> awaiting;
        QMetaObject::Connection connection;
        bool over = false;
    };
    QPointer<T> object_;
    Signal signal_;
    std::shared_ptr<Waiting> waiting_;
};

}  // namespace tarnwell
