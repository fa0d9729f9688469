#pragma once
// A stream of events that its owner closes: listeners hear every event sent while it is open;
// once closed, events are dropped.

#include <functional>
#include <vector>

namespace tarnwell {

template <class Event>
class EventStream {
public:
    using Listener = std::function<void(const Event&)>;

    void listen(Listener listener) {
        if (!closed_) listeners_.push_back(std::move(listener));
    }
    // Whether the event was passed on.
    bool send(const Event& event) {
        if (closed_) return false;
        // A listener may attach another while it is called.
        const std::vector<Listener> listeners = listeners_;
        for (const Listener& listener : listeners) listener(event);
        return true;
    }
    void close() {
        closed_ = true;
        listeners_.clear();
    }
    bool isClosed() const { return closed_; }

private:
    std::vector<Listener> listeners_;
    bool closed_ = false;
};

}  // namespace tarnwell
