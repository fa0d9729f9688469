#pragma once
// The message shape and the registry through which the application library reaches the
// host's native services. Both deliverables compile this; the host owns the one registry of the
// process and hands it to the application library at its entry point.

#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <optional>

namespace tarnwell::bridge {

// An error reported by a native plugin.
struct PlatformError {
    QString code;
    QString message;
    QVariant details;
};

// The answer to one method call: a value, a platform error, or "no such method".
class MethodResult {
public:
    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message = {}, QVariant details = {});
    static MethodResult notImplemented();

    bool isSuccess() const { return !error_ && !notImplemented_; }
    bool isNotImplemented() const { return notImplemented_; }
    const QVariant& value() const { return value_; }
    const std::optional<PlatformError>& platformError() const { return error_; }

private:
    QVariant value_;
    std::optional<PlatformError> error_;
    bool notImplemented_ = false;
};

using ResultCallback = std::function<void(const MethodResult&)>;
// A handler answers each call exactly once, now or later, through the callback.
using MethodHandler = std::function<void(const QString& method, const QVariant& arguments, ResultCallback reply)>;
// Events flow from a plugin to the application library (close requests, focus changes).
using EventListener = std::function<void(const QString& event, const QVariant& payload)>;

class ChannelRegistry {
public:
    virtual ~ChannelRegistry() = default;

    virtual void setMethodHandler(const QString& channel, MethodHandler handler) = 0;
    // Calls on a channel without a handler are answered with notImplemented.
    virtual void invoke(const QString& channel, const QString& method, const QVariant& arguments,
                        ResultCallback reply) = 0;

    virtual void setEventListener(const QString& channel, EventListener listener) = 0;
    virtual void emitEvent(const QString& channel, const QString& event, const QVariant& payload = {}) = 0;
};

// The in-process registry used by the host and by tests.
class LocalChannelRegistry final : public ChannelRegistry {
public:
    void setMethodHandler(const QString& channel, MethodHandler handler) override;
    void invoke(const QString& channel, const QString& method, const QVariant& arguments,
                ResultCallback reply) override;
    void setEventListener(const QString& channel, EventListener listener) override;
    void emitEvent(const QString& channel, const QString& event, const QVariant& payload) override;

private:
    std::map<QString, MethodHandler> handlers_;
    std::map<QString, EventListener> listeners_;
};

}  // namespace tarnwell::bridge
