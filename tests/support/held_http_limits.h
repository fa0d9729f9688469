#pragma once
// HTTP limits that run out at an event instead of after a time: the thread's requests measure them
// on a HeldClock, and a network access manager tells when a request has gone out or its answer's
// headers have reached the client, so a test can let the limits run out at that point.

#include "app/core/http/http_client.h"
#include "tests/support/held_clock.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <functional>
#include <memory>
#include <utility>

namespace tarnwell::test {

// The thread's network access manager while it lives; calls `onEvent` on the next turn of the
// event loop each time one of its replies emits `signal`.
template <auto signal>
class ReplyEventWatch final : public QNetworkAccessManager {
public:
    explicit ReplyEventWatch(std::function<void()> onEvent) : onEvent_(std::move(onEvent)) {
        useNetworkAccessManager(this);
    }
    ~ReplyEventWatch() override { useNetworkAccessManager(nullptr); }

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
        QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, data);
        // Not from inside the reply's own signal: what runs may end the transfer.
        connect(reply, signal, this, [this] { QMetaObject::invokeMethod(this, onEvent_, Qt::QueuedConnection); });
        return reply;
    }

private:
    std::function<void()> onEvent_;
};

// Each time an answer's headers have reached the client.
using AnswerHeadersWatch = ReplyEventWatch<&QNetworkReply::metaDataChanged>;

// The thread's HTTP clock while it lives, for requests that name none.
class HeldHttpClock {
public:
    HeldHttpClock() { useHttpClock(clock); }
    ~HeldHttpClock() { useHttpClock(nullptr); }
    HeldHttpClock(const HeldHttpClock&) = delete;
    HeldHttpClock& operator=(const HeldHttpClock&) = delete;

    const std::shared_ptr<HeldClock> clock = std::make_shared<HeldClock>();
};

}  // namespace tarnwell::test
