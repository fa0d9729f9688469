/*
 * Builds the three kinds of answer and routes calls and events by channel name through two maps,
 * one of handlers and one of listeners. Both run before the routing call returns. A call without a
 * handler is answered at once, while an event without a listener is dropped.
 */
#include "bridge/channel_registry.h"

namespace tarnwell::bridge {

MethodResult MethodResult::success(QVariant value) {
    MethodResult r;
    r.value_ = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message, QVariant details) {
    MethodResult r;
    r.error_ = PlatformError{std::move(code), std::move(message), std::move(details)};
    return r;
}

MethodResult MethodResult::notImplemented() {
    MethodResult r;
    r.notImplemented_ = true;
    return r;
}

void LocalChannelRegistry::setMethodHandler(const QString& channel, MethodHandler handler) {
    // An empty function removes the entry, so whatever invoke finds in the map can be called
    // without a check.
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

void LocalChannelRegistry::invoke(const QString& channel, const QString& method, const QVariant& arguments,
                                  ResultCallback reply) {
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
        reply(MethodResult::notImplemented());
        return;
    }
    // Copy: the handler may replace itself while it runs.
    MethodHandler handler = it->second;
    // The handler takes over the callback and may keep it to answer after invoke has returned.
    handler(method, arguments, std::move(reply));
}

void LocalChannelRegistry::setEventListener(const QString& channel, EventListener listener) {
    if (listener)
        listeners_[channel] = std::move(listener);
    else
        listeners_.erase(channel);
}

void LocalChannelRegistry::emitEvent(const QString& channel, const QString& event, const QVariant& payload) {
    auto it = listeners_.find(channel);
    if (it == listeners_.end()) return;
    // Copied like the handler in invoke: a listener that unregisters itself would otherwise
    // destroy the function being run.
    EventListener listener = it->second;
    listener(event, payload);
}

}  // namespace tarnwell::bridge
