/*
 * Asks LM Studio over a WebSocket to unload a model, or to load one with a chosen context length.
 * runSocketExchange checks the endpoint, finds the passkey and has a fresh socket opened,
 * authenticated and handed to the operation. Replies travel from the socket's signals through a
 * queue that keeps their order into the inbox, which resumes the coroutine whose test accepts
 * them. Those coroutines run inside the signal handlers, so shared state is brought up to date
 * before a waiter is resumed: it may close the socket or ask for the next message.
 */
#include "app/runtimes/lmstudio_socket.h"

#include "app/core/endpoint_reach.h"
#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/worker.h"
#include "app/logging/logger.h"
#include "app/settings/optional_preference.h"
#include "app/settings/provider_presets.h"

#include <QUtf8StringView>
#include <QWebSocket>

namespace tarnwell {

namespace {

const QString kClosedText = QStringLiteral("LM Studio socket closed");

bool hasKey(const OrderedJson& message, const char* key) { return message.contains(key); }

// A missing or non-numeric key is simply no match, so a waiter's test can be run on messages of
// another kind without throwing.
bool keyEquals(const OrderedJson& message, const char* key, int value) {
    const auto found = message.find(key);
    return found != message.end() && found->is_number() && *found == value;
}

// Answers an empty string when the key is absent or holds something other than text; callers
// compare with a non-empty word, so both cases count as no match.
std::string textAt(const OrderedJson& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Frames up to this size are decoded on the event loop's thread: a worker's hop costs more.
constexpr qsizetype kFrameDecodedInPlace = 64 * 1024;

// Safe on any thread.
std::optional<OrderedJson> decodedFrame(const std::string& utf8) {
    try {
        OrderedJson message = parseJson(utf8);
        // Thrown into the handler below, so a JSON array or number is logged and dropped just as
        // text that does not parse.
        if (!message.is_object()) throw FormatException(QStringLiteral("The frame is not a JSON object"));
        return message;
    } catch (...) {
        logDebug(QStringLiteral("[lms-ws] undecodable frame"),
                 {IntLogField(QStringLiteral("frame"), qint64(utf8.size())),
                  ErrorLogField(QStringLiteral("err"), std::current_exception())});
        return std::nullopt;
    }
}

QCoro::Task<bool> authenticate(LmStudioSocket& socket, QString passkey) {
    OrderedJson message = OrderedJson::object();
    message["type"] = "authenticate";
    message["authVersion"] = 1;
    message["clientIdentifier"] = kLmStudioClientIdentifier;
    message["clientPasskey"] = toUtf8(passkey);
    socket.send(message);
    // The reply to the handshake is recognised by what it lacks: a message with a "callId" or
    // "channelId" belongs to an operation and stays in the inbox.
    auto waiting = socket.inbox().next(
        [](const OrderedJson& reply) { return !hasKey(reply, "callId") && !hasKey(reply, "channelId"); });
    const OrderedJson reply = co_await std::move(waiting);
    const auto success = reply.find("success");
    // A reply without "success", or with one that is not a boolean, counts as a rejection.
    co_return success != reply.end() && success->is_boolean() && success->get<bool>();
}

// The connection carries a single call, so the fixed id 1 is enough to pair the reply with it. Any
// reply type other than "rpcResult" means that the model was not unloaded.
QCoro::Task<bool> unloadExchange(LmStudioSocket& socket, LmStudioSocketInbox& inbox, QString modelName) {
    OrderedJson parameter = OrderedJson::object();
    parameter["identifier"] = toUtf8(modelName);
    OrderedJson message = OrderedJson::object();
    message["type"] = "rpcCall";
    message["endpoint"] = "unloadModel";
    message["callId"] = 1;
    message["parameter"] = std::move(parameter);
    socket.send(message);
    auto waiting = inbox.next([](const OrderedJson& reply) { return keyEquals(reply, "callId", 1); });
    const OrderedJson reply = co_await std::move(waiting);
    co_return textAt(reply, "type") == "rpcResult";
}

// Builds the request from the inside out, moving or copying each finished piece into the one
// around it. A context length of 8192 ends up as {"key": "llm.load.contextLength", "value": 8192},
// the one field of the one layer in "loadConfigStack".
OrderedJson loadMessage(const QString& modelKey, int contextLength) {
    OrderedJson field = OrderedJson::object();
    field["key"] = "llm.load.contextLength";
    field["value"] = contextLength;
    OrderedJson config = OrderedJson::object();
    config["fields"] = OrderedJson::array({field});
    OrderedJson layer = OrderedJson::object();
    layer["layerName"] = "apiOverride";
    layer["config"] = std::move(config);
    OrderedJson stack = OrderedJson::object();
    stack["layers"] = OrderedJson::array({layer});
    OrderedJson creation = OrderedJson::object();
    creation["modelKey"] = toUtf8(modelKey);
    creation["loadConfigStack"] = std::move(stack);
    OrderedJson message = OrderedJson::object();
    message["type"] = "channelCreate";
    message["endpoint"] = "loadModel";
    message["channelId"] = 1;
    message["creationParameter"] = std::move(creation);
    return message;
}

QCoro::Task<bool> loadExchange(LmStudioSocket& socket, LmStudioSocketInbox& inbox, QString modelKey,
                               int contextLength) {
    socket.send(loadMessage(modelKey, contextLength));
    // The channel may carry several messages before the outcome. The loop passes over those
    // without an inner object or with another inner type, and ends at success, an error or the
    // channel's closing. If the connection ends first, next() throws out of it.
    for (;;) {
        auto waiting = inbox.next([](const OrderedJson& reply) { return keyEquals(reply, "channelId", 1); });
        const OrderedJson reply = co_await std::move(waiting);
        const std::string type = textAt(reply, "type");
        if (type == "channelError" || type == "channelClose") co_return false;
        const auto inner = reply.find("message");
        if (inner == reply.end() || !inner->is_object()) continue;
        const std::string outcome = textAt(*inner, "type");
        if (outcome == "success") co_return true;
        if (outcome == "error") co_return false;
    }
}

QCoro::Task<QString> configuredPasskey() {
    auto reading = optionalPreference(QString::fromLatin1(kLmStudioPasskeyPreferenceKey));
    const QString passkey = co_await std::move(reading);
    // An empty preference counts as not set.
    co_return passkey.isEmpty() ? QString::fromLatin1(kLmStudioDefaultPasskey) : passkey;
}

// The part of the exchange that the budget bounds: connect, listen, authenticate, operate.
QCoro::Task<bool> authenticatedOperation(std::shared_ptr<LmStudioSocket> socket, LmStudioSocketOperation operation,
                                         QString passkey) {
    auto opening = socket->open();
    co_await std::move(opening);
    auto handshake = authenticate(*socket, passkey);
    if (!co_await std::move(handshake)) {
        logDebug(QStringLiteral("[lms-ws] handshake rejected"),
                 {LogUrlField(QStringLiteral("at"), socket->url().toString())});
        co_return false;
    }
    // The operation receives plain references. They stay valid because this coroutine's frame
    // holds the shared pointer until the operation is done, even after the time limit has given up
    // on it.
    auto running = operation(*socket, socket->inbox());
    co_return co_await std::move(running);
}

}  // namespace

std::optional<QUrl> lmStudioSocketUrl(const QString& endpoint) {
    const QUrl parsed(serverRootUrl(endpoint), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
    QUrl url;
    url.setScheme(parsed.scheme().toLower() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(parsed.host());
    // QUrl answers -1 when no port is stated; leaving it out then lets the scheme's default apply.
    if (parsed.port() != -1) url.setPort(parsed.port());
    url.setPath(QStringLiteral("/llm"));
    return url;
}

void LmStudioSocketInbox::onFrame(const QString& text) {
    if (std::optional<OrderedJson> message = decodedFrame(toUtf8(text))) onMessage(std::move(*message));
}

void LmStudioSocketInbox::onMessage(OrderedJson message) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (!it->test(message)) continue;
        // The slot is held here and its entry erased before the waiter is resumed: the coroutine
        // may call next() at once, which adds to waiters_ and would invalidate the iterator.
        const std::shared_ptr<Slot> slot = it->slot;
        waiters_.erase(it);
        slot->message = std::move(message);
        if (auto waiter = std::exchange(slot->waiter, {})) waiter.resume();
        return;
    }
    // A reply that comes before anyone asks for it is kept; next() looks here before it waits.
    pending_.push_back(std::move(message));
}

void LmStudioSocketInbox::onClosed() {
    // Set before any waiter is resumed, and the list is swapped out first, so a resumed coroutine
    // that calls next() again fails at once instead of joining a list that nobody will wake.
    closed_ = true;
    std::deque<Waiter> waiting = std::exchange(waiters_, {});
    for (Waiter& entry : waiting) {
        entry.slot->closed = true;
        if (auto waiter = std::exchange(entry.slot->waiter, {})) waiter.resume();
    }
}

QCoro::Task<OrderedJson> LmStudioSocketInbox::next(Test test) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (!test(*it)) continue;
        OrderedJson message = std::move(*it);
        pending_.erase(it);
        co_return message;
    }
    // Checked after the pending messages, so a reply that came before the connection ended can
    // still be read.
    if (closed_) throw StateError(kClosedText);
    auto slot = std::make_shared<Slot>();
    waiters_.push_back({std::move(test), slot});
    co_await Wait{slot.get()};
    // A wait that is resumed without a message was ended by onClosed().
    if (!slot->message) throw StateError(kClosedText);
    co_return OrderedJson(*slot->message);
}

LmStudioSocket::LmStudioSocket(QUrl url) : url_(std::move(url)), socket_(new QWebSocket()) {}

// The last reference may go while one of the socket's own signals is being handled, so the
// QWebSocket is left to the event loop instead of being deleted here.
LmStudioSocket::~LmStudioSocket() {
    close();
    socket_->deleteLater();
}

void LmStudioSocket::settleOpen(bool connected) {
    // The first outcome stands. An end reported after a successful connection, or a second report
    // of the same failure, changes nothing here.
    if (opening_->settled) return;
    opening_->settled = true;
    opening_->connected = connected;
    if (!connected) opening_->error = socket_->errorString();
    if (auto waiter = std::exchange(opening_->waiter, {})) waiter.resume();
}

void LmStudioSocket::attach() {
    // Each handler keeps the connection alive until it returns, since the waiter it resumes may
    // drop the last other reference.
    const std::weak_ptr<LmStudioSocket> weak = weak_from_this();
    QObject::connect(socket_, &QWebSocket::connected, &subscription_, [weak] {
        if (const auto self = weak.lock()) self->settleOpen(true);
    });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, &subscription_, [weak](const QString& text) {
        if (const auto self = weak.lock()) self->receive(text);
    });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, &subscription_, [weak](const QByteArray& bytes) {
        if (const auto self = weak.lock()) self->receive(bytes);
    });
    // Serves both the disconnected and the error signal, which may come for the same failure.
    // ended_ is set before the queue is looked at, so the inbox closes now if no frame is waiting,
    // and otherwise after the last of them.
    auto ended = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->settleOpen(false);
        self->ended_ = true;
        self->handOnDecoded();
    };
    QObject::connect(socket_, &QWebSocket::disconnected, &subscription_, ended);
    QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &subscription_,
                     [ended](QAbstractSocket::SocketError) { ended(); });
}

// Static and without access to the connection, so that it can run on a worker while the connection
// goes away.
LmStudioSocket::Arrival LmStudioSocket::decoded(const Frame& frame) {
    Arrival arrival;
    arrival.decoded = true;
    if (const auto* text = std::get_if<QString>(&frame)) {
        arrival.message = decodedFrame(toUtf8(*text));
    } else {
        const auto& bytes = std::get<QByteArray>(frame);
        // Bytes that are not UTF-8 end the waits, whereas valid text that is not a JSON object
        // costs only that frame.
        arrival.ends = !QUtf8StringView(bytes).isValidUtf8();
        if (!arrival.ends) arrival.message = decodedFrame(bytes.toStdString());
    }
    return arrival;
}

void LmStudioSocket::receive(Frame frame) {
    auto arrival = std::make_shared<Arrival>();
    // The place in the queue is taken before decoding starts. If a 200 KB frame is followed by one
    // of 1 KB, the small one is decoded first but waits behind the large one.
    arrivals_.push_back(arrival);
    // Counts UTF-16 units for text and bytes for a byte frame. A frame of exactly 65536 is still
    // decoded here.
    const qsizetype size = std::visit([](const auto& data) { return data.size(); }, frame);
    if (size > kFrameDecodedInPlace) {
        // The namespace has to be named: the member function detach() would otherwise hide the
        // free one.
        tarnwell::detach(decodeApart(weak_from_this(), std::move(arrival), std::move(frame)));
        return;
    }
    *arrival = decoded(frame);
    handOnDecoded();
}

// Holds only a weak reference while the worker runs, so a large frame does not keep a dropped
// connection alive. After close() the arrival is no longer in the queue, and its result goes
// nowhere.
QCoro::Task<> LmStudioSocket::decodeApart(std::weak_ptr<LmStudioSocket> weak, std::shared_ptr<Arrival> arrival,
                                          Frame frame) {
    auto decoding = runOnWorker([frame = std::move(frame)] { return decoded(frame); });
    Arrival result = co_await std::move(decoding);
    const auto self = weak.lock();
    if (!self) co_return;
    *arrival = std::move(result);
    self->handOnDecoded();
}

void LmStudioSocket::handOnDecoded() {
    while (!arrivals_.empty() && arrivals_.front()->decoded) {
        // Taken off the queue before it is handed on, since the resumed waiter may close the
        // socket and clear the queue. The loop then looks at the queue afresh.
        const std::shared_ptr<Arrival> arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
        if (arrival->ends) {
            arrivals_.clear();
            inbox_.onClosed();
            return;
        }
        // The waiter it resumes may close the socket, which drops what is left.
        if (arrival->message) inbox_.onMessage(std::move(*arrival->message));
    }
    // A frame still on a worker keeps the queue from being empty; decodeApart() calls this again
    // when it is done, and the inbox closes then.
    if (arrivals_.empty() && ended_) inbox_.onClosed();
}

void LmStudioSocket::detach() { QObject::disconnect(socket_, nullptr, &subscription_, nullptr); }

QCoro::Task<> LmStudioSocket::open() {
    struct Wait {
        OpenState* state;
        bool await_ready() const noexcept { return state->settled; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        void await_resume() const noexcept {}
    };
    // Its own reference to the state, so what follows the wait does not depend on the connection
    // still being there.
    const std::shared_ptr<OpenState> state = opening_;
    // The handlers must be in place before the connection starts. This cannot move to the
    // constructor, where weak_from_this() is still empty.
    attach();
    socket_->open(url_);
    co_await Wait{state.get()};
    if (!state->connected)
        throw SocketException(QStringLiteral("Could not connect to the LM Studio socket: ") + state->error);
}

void LmStudioSocket::send(const OrderedJson& message) {
    if (closed_) throw StateError(kClosedText);
    socket_->sendTextMessage(fromUtf8(compactJson(message)));
}

void LmStudioSocket::close() {
    if (closed_) return;
    // Set first, so that a waiter resumed further down can call close() again and return at once.
    closed_ = true;
    // Must come before abort(), whose disconnected signal would otherwise run the handlers in the
    // middle of closing.
    detach();
    arrivals_.clear();
    try {
        if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
    } catch (...) {
        logDebug(QStringLiteral("[lms-ws] close on an already-closed socket"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    // A wait that the budget abandoned must still come to an end.
    if (!opening_->settled) {
        // Written before the waiter is resumed, because open() puts this text in the exception it
        // throws.
        opening_->error = kClosedText;
        opening_->settled = true;
        if (auto waiter = std::exchange(opening_->waiter, {})) waiter.resume();
    }
    inbox_.onClosed();
}

QCoro::Task<bool> runSocketExchange(LmStudioSocketOperation operation, std::chrono::milliseconds budget,
                                    QString endpoint, LmStudioSocketOptions options) {
    // Comes before the passkey is looked up, so nothing is sent to an endpoint that is refused.
    if (!isTransportAllowed(endpoint)) {
        logWarn(QStringLiteral("[lms-ws] refused: cleartext to a public host"), {LogUrlField(QStringLiteral("at"), endpoint)});
        co_return false;
    }
    const std::optional<QUrl> url = lmStudioSocketUrl(endpoint);
    if (!url) {
        logWarn(QStringLiteral("[lms-ws] the endpoint names no host to connect to"),
                {LogUrlField(QStringLiteral("at"), endpoint)});
        co_return false;
    }
    QString passkey;
    // A passkey given in the options is used as it stands, even an empty one, and the preference
    // is not read.
    if (options.passkey) {
        passkey = *options.passkey;
    } else {
        auto reading = configuredPasskey();
        passkey = co_await std::move(reading);
    }
    const auto socket = std::make_shared<LmStudioSocket>(*url);
    try {
        auto bounded = withinTimeLimit(authenticatedOperation(socket, std::move(operation), passkey),
                                       options.timer, budget);
        const std::optional<bool> result = co_await std::move(bounded);
        // Running out of time is thrown so that it takes the same path as a failed connection:
        // logged, closed and answered with false.
        if (!result) throw TimeoutException(QStringLiteral("The LM Studio exchange ran out of time"), budget);
        socket->close();
        co_return *result;
    } catch (...) {
        logDebug(QStringLiteral("[lms-ws] exchange gave up"),
                 {LogUrlField(QStringLiteral("at"), url->toString()), DurationLogField(QStringLiteral("budget"), budget),
                  ErrorLogField(QStringLiteral("err"), std::current_exception())});
        // Also wakes the operation that the time limit left waiting, so its coroutine can finish.
        socket->close();
        co_return false;
    }
}

QCoro::Task<bool> LmStudioSocketUnloader::unload(QString endpoint, QString modelName) const {
    // A blank name is refused without connecting. The trimming serves this test alone; the name is
    // sent as given.
    if (modelName.trimmed().isEmpty()) co_return false;
    auto exchange = runSocketExchange(
        [modelName](LmStudioSocket& socket, LmStudioSocketInbox& inbox) { return unloadExchange(socket, inbox, modelName); },
        kBudget, std::move(endpoint), options_);
    co_return co_await std::move(exchange);
}

QCoro::Task<bool> LmStudioSocketClient::loadWithContextLength(QString endpoint, QString modelKey, int contextLength,
                                                              std::chrono::milliseconds budget) const {
    // A context length below 1 is refused like a blank key, before any connection is made.
    if (modelKey.trimmed().isEmpty() || contextLength < 1) co_return false;
    auto exchange = runSocketExchange(
        [modelKey, contextLength](LmStudioSocket& socket, LmStudioSocketInbox& inbox) {
            return loadExchange(socket, inbox, modelKey, contextLength);
        },
        budget, std::move(endpoint), options_);
    co_return co_await std::move(exchange);
}

}  // namespace tarnwell
