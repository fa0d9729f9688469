#pragma once
// LM Studio's own WebSocket protocol at "/llm": the two operations its REST API lacks (unloading a
// model, and loading one with a chosen context length). One short-lived, authenticated connection
// per exchange, bounded by a budget; every failure is answered with false.

#include "app/core/json.h"
#include "app/core/time_limit.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QWebSocket;

namespace tarnwell {

inline constexpr char kLmStudioClientIdentifier[] = "tarnwell";
inline constexpr char kLmStudioDefaultPasskey[] = "quell-briars";
// The platform preference that overrides the passkey presented to the server.
inline constexpr char kLmStudioPasskeyPreferenceKey[] = "lmstudio_passkey";

// ws (wss for an https endpoint), the endpoint's host, its port only when stated, path "/llm";
// none when the endpoint names no host.
std::optional<QUrl> lmStudioSocketUrl(const QString& endpoint);

// Hands each decoded message to the oldest waiter whose test accepts it, else keeps it.
class LmStudioSocketInbox {
public:
    using Test = std::function<bool(const OrderedJson&)>;

    // Decodes the frame and takes it as onMessage does; an undecodable frame is logged and dropped.
    void onFrame(const QString& text);
    void onMessage(OrderedJson message);
    // Ends every wait with "LM Studio socket closed", and every later wait that nothing pending meets.
    void onClosed();
    QCoro::Task<OrderedJson> next(Test test);

private:
    struct Slot {
        std::optional<OrderedJson> message;
        bool closed = false;
        std::coroutine_handle<> waiter;
    };
    struct Wait {
        Slot* slot;
        bool await_ready() const noexcept { return slot->message || slot->closed; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { slot->waiter = handle; }
        void await_resume() const noexcept {}
    };
    struct Waiter {
        Test test;
        std::shared_ptr<Slot> slot;
    };

    std::deque<OrderedJson> pending_;
    std::deque<Waiter> waiters_;
    bool closed_ = false;
};

// One WebSocket connection with its inbox. Sending writes one text frame with a JSON map. Held by
// a shared pointer: a reply may end the exchange that owns it while its signal is being handled.
class LmStudioSocket : public std::enable_shared_from_this<LmStudioSocket> {
public:
    explicit LmStudioSocket(QUrl url);
    ~LmStudioSocket();
    LmStudioSocket(const LmStudioSocket&) = delete;
    LmStudioSocket& operator=(const LmStudioSocket&) = delete;

    const QUrl& url() const { return url_; }
    LmStudioSocketInbox& inbox() { return inbox_; }

    // Completes once the handshake is done; throws when the connection fails or is closed first.
    QCoro::Task<> open();
    void send(const OrderedJson& message);
    // Stops listening, closes the connection and ends every wait. Never fails.
    void close();

private:
    // A frame in the order it came: decoded at once when small, else on a worker; it is handed on
    // once it and every frame before it are decoded.
    struct Arrival {
        bool decoded = false;
        std::optional<OrderedJson> message;  // none for an undecodable frame
        bool ends = false;                   // bytes that are not UTF-8 end the connection's waits
    };
    void attach();
    void detach();
    void settleOpen(bool connected);
    // A text frame, or a byte frame to be read as UTF-8.
    using Frame = std::variant<QString, QByteArray>;
    static Arrival decoded(const Frame& frame);
    void receive(Frame frame);
    void handOnDecoded();
    static QCoro::Task<> decodeApart(std::weak_ptr<LmStudioSocket> weak, std::shared_ptr<Arrival> arrival,
                                     Frame frame);

    QUrl url_;
    QWebSocket* socket_;
    QObject subscription_;
    LmStudioSocketInbox inbox_;
    struct OpenState {
        bool settled = false;
        bool connected = false;
        QString error;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<OpenState> opening_ = std::make_shared<OpenState>();
    std::deque<std::shared_ptr<Arrival>> arrivals_;
    bool ended_ = false;  // the connection ended; the inbox closes after the frames before it
    bool closed_ = false;
};

using LmStudioSocketOperation = std::function<QCoro::Task<bool>(LmStudioSocket&, LmStudioSocketInbox&)>;

struct LmStudioSocketOptions {
    // None: the "lmstudio_passkey" preference when set, else the default.
    std::optional<QString> passkey;
    Timer timer = realTimer;
};

// Runs the operation on a fresh authenticated connection within the budget. Never fails.
QCoro::Task<bool> runSocketExchange(LmStudioSocketOperation operation, std::chrono::milliseconds budget,
                                    QString endpoint, LmStudioSocketOptions options = {});

class LmStudioSocketUnloader {
public:
    static constexpr std::chrono::seconds kBudget{8};
    explicit LmStudioSocketUnloader(LmStudioSocketOptions options = {}) : options_(std::move(options)) {}
    QCoro::Task<bool> unload(QString endpoint, QString modelName) const;

private:
    LmStudioSocketOptions options_;
};

class LmStudioSocketClient {
public:
    explicit LmStudioSocketClient(LmStudioSocketOptions options = {}) : options_(std::move(options)) {}
    // The model key is sent unchanged.
    QCoro::Task<bool> loadWithContextLength(QString endpoint, QString modelKey, int contextLength,
                                            std::chrono::milliseconds budget) const;

private:
    LmStudioSocketOptions options_;
};

}  // namespace tarnwell
