/*
 * Turns callback-style channel calls into coroutines. A channel's invoke looks up the process-wide
 * registry and awaits a ReplyAwaiter, which hands the call over and parks the coroutine until the
 * reply callback stores a result. The result is then turned into a return value or an exception.
 * The registry is a plain pointer that is not owned here, so it has to be set before a method is
 * invoked and stay alive during the call.
 */
#include "app/core/channel.h"

#include "app/core/errors.h"

#include <coroutine>
#include <memory>

namespace tarnwell {

namespace {

bridge::ChannelRegistry* gRegistry = nullptr;

// Awaits one reply; the handler may answer before the caller suspends.
class ReplyAwaiter {
public:
    ReplyAwaiter(bridge::ChannelRegistry* registry, QString channel, QString method, QVariant arguments)
        : registry_(registry), channel_(std::move(channel)), method_(std::move(method)),
          arguments_(std::move(arguments)), state_(std::make_shared<State>()) {}

    bool await_ready() const noexcept { return false; }

    // The result and the suspended flag, kept in shared state, settle who continues the coroutine.
    // A reply given inside invoke finds suspended still false and only stores its result;
    // returning false then lets the coroutine run on. A later reply finds it true and resumes the
    // handle. The callback holds its own reference to the state, so a repeated reply is still
    // harmless after the awaiter is gone.
    bool await_suspend(std::coroutine_handle<> handle) {
        auto state = state_;
        state->handle = handle;
        registry_->invoke(channel_, method_, arguments_, [state](const bridge::MethodResult& result) {
            if (state->result) return;  // a handler must answer once; ignore repeats
            state->result = result;
            if (state->suspended) state->handle.resume();
        });
        if (state->result) return false;  // answered synchronously: do not suspend
        state->suspended = true;
        return true;
    }

    bridge::MethodResult await_resume() { return *state_->result; }

private:
    struct State {
        std::coroutine_handle<> handle;
        std::optional<bridge::MethodResult> result;
        bool suspended = false;
    };
    bridge::ChannelRegistry* registry_;
    QString channel_;
    QString method_;
    QVariant arguments_;
    std::shared_ptr<State> state_;
};

}  // namespace

void setChannelRegistry(bridge::ChannelRegistry* registry) { gRegistry = registry; }

bridge::ChannelRegistry* channelRegistry() { return gRegistry; }

QCoro::Task<QVariant> Channel::invoke(QString method, QVariant arguments) const {
    if (!gRegistry)
        throw MissingPluginException(QStringLiteral("No channel registry for channel %1").arg(name_));
    const bridge::MethodResult result = co_await ReplyAwaiter(gRegistry, name_, method, std::move(arguments));
    // Checked before the value is read, so that a missing handler surfaces as an exception and not
    // as an empty reply.
    if (result.isNotImplemented())
        throw MissingPluginException(
            QStringLiteral("No implementation found for method %1 on channel %2").arg(method, name_));
    if (const auto& error = result.platformError())
        throw PlatformException(error->code, error->message, error->details);
    co_return result.value();
}

void Channel::setEventListener(bridge::EventListener listener) const {
    if (gRegistry) gRegistry->setEventListener(name_, std::move(listener));
}

}  // namespace tarnwell
