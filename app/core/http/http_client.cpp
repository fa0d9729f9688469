#include "app/core/http/http_client.h"

#include "app/core/async.h"
#include "app/core/cancel_token.h"
#include "app/core/clock.h"

#include <QCoreApplication>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <coroutine>

#include <qcoro/qcorosignal.h>

namespace tarnwell {

namespace {

// One manager per thread, shared by every client so connections are pooled; it lives as long as
// the application object.
QPointer<QNetworkAccessManager>& threadManager() {
    thread_local QPointer<QNetworkAccessManager> manager;
    return manager;
}

QNetworkAccessManager& networkAccessManager() {
    QPointer<QNetworkAccessManager>& manager = threadManager();
    if (!manager) manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

int statusOf(const QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// An answer with an error status that arrived whole: Qt marks it as an error, but its body is complete.
bool endsWithErrorStatus(const QNetworkReply& reply) {
    const auto error = reply.error();
    return statusOf(reply) >= 400 && error >= QNetworkReply::ContentAccessDenied &&
           error != QNetworkReply::ProtocolFailure;
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isRedirect(const QNetworkReply& reply) { return isRedirectStatus(statusOf(reply)) && reply.hasRawHeader("Location"); }

// Whether the client judges redirects itself, on their headers alone, so a redirect's body is
// never waited for.
bool judgesRedirects(const QNetworkReply& reply) {
    return reply.request().attribute(QNetworkRequest::RedirectPolicyAttribute).toInt() ==
           QNetworkRequest::ManualRedirectPolicy;
}

// Qt tells a redirect's status before its header fields: until they come it is no answer yet.
bool redirectFieldsPending(const QNetworkReply& reply) {
    return isRedirectStatus(statusOf(reply)) && reply.rawHeaderPairs().isEmpty();
}

// A redirect that Qt is following is not the answer yet.
bool headersArrived(const QNetworkReply& reply) {
    if (reply.isFinished()) return true;
    return statusOf(reply) != 0 && !redirectFieldsPending(reply) && (!isRedirect(reply) || judgesRedirects(reply));
}

// Qt's HTTP layer drops every header field of an answer with more than 100 of them or one past
// 8 KiB, and then reads its body until the connection closes, which a server that keeps it open
// never does. An answer with a status and no field at all is such an answer: no model server
// sends none. A redirect is not judged so: Qt tells its status before its fields, also of one it
// then follows itself.
bool headersUnreadable(const QNetworkReply& reply) {
    return statusOf(reply) != 0 && reply.rawHeaderPairs().isEmpty() && !redirectFieldsPending(reply);
}

HttpFailure headersTooLargeFailure() {
    return HttpFailure(HttpFailureKind::headersTooLarge,
                       QStringLiteral("The answer's headers were too large to read (more than 100 fields, or one "
                                      "longer than 8 KB)"));
}

HttpResponse responseOf(const QNetworkReply& reply) {
    HttpResponse response;
    response.statusCode = statusOf(reply);
    response.statusMessage = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    for (const auto& pair : reply.rawHeaderPairs()) response.headers.append(pair);
    response.method = reply.request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (response.method.isEmpty()) {
        switch (reply.operation()) {
            case QNetworkAccessManager::GetOperation: response.method = "GET"; break;
            case QNetworkAccessManager::PostOperation: response.method = "POST"; break;
            default: break;
        }
    }
    response.url = reply.url();
    HttpHeaders sent;
    for (const QByteArray& name : reply.request().rawHeaderList()) sent.append({name, reply.request().rawHeader(name)});
    response.credentials = credentialsIn(sent);
    return response;
}

// How far a reply's request got, kept on the reply: a time-out before anything went out means
// that no connection was made; after that the server was too slow.
constexpr char kRequestProgress[] = "tarnwellRequestProgress";
enum RequestProgress { notConnected, sending, sent };

void trackRequestProgress(QNetworkReply* reply) {
    const auto reach = [reply](RequestProgress progress) {
        if (reply->property(kRequestProgress).toInt() < progress) reply->setProperty(kRequestProgress, progress);
    };
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [reach](qint64 bytesSent, qint64) {
        if (bytesSent > 0) reach(sending);
    });
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [reach] { reach(sent); });
}

// Qt's words for a time-out are those of the abort behind it ("Operation canceled").
HttpFailure timeoutFailure(const QNetworkReply& reply) {
    const QString message = QStringLiteral("No answer in time");
    if (statusOf(reply) != 0 || !reply.rawHeaderPairs().isEmpty())
        return HttpFailure(HttpFailureKind::receiveTimeout, message);
    switch (reply.property(kRequestProgress).toInt()) {
        case sent: return HttpFailure(HttpFailureKind::receiveTimeout, message);
        case sending: return HttpFailure(HttpFailureKind::sendTimeout, message);
        default: return HttpFailure(HttpFailureKind::connectionTimeout, message);
    }
}

// The failure of a finished reply that did not get an answer (or got an error status).
HttpFailure failureOf(const QNetworkReply& reply, const std::optional<QString>& cancelReason) {
    if (cancelReason) return HttpFailure(HttpFailureKind::cancel, *cancelReason);
    const QString message = reply.errorString();
    if (statusOf(reply) >= 400)
        return HttpFailure(HttpFailureKind::badResponse,
                           QStringLiteral("HTTP status %1").arg(statusOf(reply)), responseOf(reply));
    switch (reply.error()) {
        case QNetworkReply::OperationCanceledError:  // the transfer time-out aborts this way
        case QNetworkReply::TimeoutError: return timeoutFailure(reply);
        case QNetworkReply::SslHandshakeFailedError: return HttpFailure(HttpFailureKind::badCertificate, message);
        case QNetworkReply::TooManyRedirectsError: return HttpFailure(HttpFailureKind::redirectLoop, message);
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
            // Once the status came the server was reached: what broke is its answer.
            return HttpFailure(statusOf(reply) != 0 ? HttpFailureKind::answerCutOff : HttpFailureKind::connectionError,
                               message);
        default: return HttpFailure(HttpFailureKind::unknown, message);
    }
}

std::shared_ptr<const Clock>& threadClock() {
    thread_local std::shared_ptr<const Clock> clock;
    return clock;
}

std::shared_ptr<const Clock> clockFor(const HttpRequestOptions& request) {
    if (request.clock) return request.clock;
    if (threadClock()) return threadClock();
    static const auto system = std::make_shared<SystemClock>();
    return system;
}

// Past the total limit: a request that got no answer timed out as any other; one whose answer
// kept trickling names the limit.
HttpFailure totalLimitFailure(const QNetworkReply& reply, std::chrono::milliseconds limit) {
    if (statusOf(reply) == 0) return timeoutFailure(reply);
    return HttpFailure(HttpFailureKind::receiveTimeout,
                       QStringLiteral("No complete answer within %1 s")
                           .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// Qt's network thread takes in a reply without bound until it learns the reply's read buffer
// size, and it learns it only once the request has started: a request without a body starts at
// once, one with a body on the next turn of the event loop. Telling it now and again right after
// that turn bounds the buffer before the answer can arrive.
void boundReadBuffer(QNetworkReply* reply, qsizetype size) {
    reply->setReadBufferSize(size);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(reply->readBufferSize()); }, Qt::QueuedConnection);
}

// Ends a transfer still running when the limit has passed; a reply already gone is left alone.
QCoro::Task<> abortAfter(std::shared_ptr<const Clock> clock, std::chrono::milliseconds limit,
                         QPointer<QNetworkReply> reply, std::shared_ptr<bool> pastLimit) {
    co_await clock->sleep(limit);
    if (!reply || reply->isFinished()) co_return;
    *pastLimit = true;
    reply->abort();
}

// Disconnects when the frame that made it goes, also when a request is dropped mid-wait.
class ScopedConnection {
public:
    explicit ScopedConnection(QMetaObject::Connection connection = {}) : connection_(std::move(connection)) {}
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ~ScopedConnection() { QObject::disconnect(connection_); }

private:
    QMetaObject::Connection connection_;
};

}  // namespace

void useNetworkAccessManager(QNetworkAccessManager* manager) { threadManager() = manager; }

void useHttpClock(std::shared_ptr<const Clock> clock) { threadClock() = std::move(clock); }

QString name(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::connectionTimeout: return QStringLiteral("connectionTimeout");
        case HttpFailureKind::sendTimeout: return QStringLiteral("sendTimeout");
        case HttpFailureKind::receiveTimeout: return QStringLiteral("receiveTimeout");
        case HttpFailureKind::badCertificate: return QStringLiteral("badCertificate");
        case HttpFailureKind::badResponse: return QStringLiteral("badResponse");
        case HttpFailureKind::cancel: return QStringLiteral("cancel");
        case HttpFailureKind::connectionError: return QStringLiteral("connectionError");
        case HttpFailureKind::answerCutOff: return QStringLiteral("answerCutOff");
        case HttpFailureKind::redirectRefused: return QStringLiteral("redirectRefused");
        case HttpFailureKind::redirectLoop: return QStringLiteral("redirectLoop");
        case HttpFailureKind::redirectDropsBody: return QStringLiteral("redirectDropsBody");
        case HttpFailureKind::tooLarge: return QStringLiteral("tooLarge");
        case HttpFailureKind::headersTooLarge: return QStringLiteral("headersTooLarge");
        case HttpFailureKind::unknown: return QStringLiteral("unknown");
    }
    return {};
}

namespace {

QString shownTarget(const QUrl& target) {
    return target.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

}  // namespace

HttpFailure HttpFailure::redirectDropsBody(const QUrl& target) {
    const QString shown = shownTarget(target);
    HttpFailure failure(HttpFailureKind::redirectDropsBody,
                        QStringLiteral("Not following a redirect that would send the request on to ") + shown +
                            QStringLiteral(" as a GET without its body"));
    failure.redirectTarget_ = shown;
    return failure;
}

HttpFailure HttpFailure::redirectRefused(const QUrl& target, const QString& location) {
    const QString shown = target.isValid() ? shownTarget(target) : location.simplified();
    HttpFailure failure(HttpFailureKind::redirectRefused,
                        QStringLiteral("Not following a redirect to another origin: ") + shown);
    failure.redirectTarget_ = shown;
    return failure;
}

QList<QByteArray> credentialsIn(const HttpHeaders& headers) {
    QList<QByteArray> credentials;
    for (const auto& [name, value] : headers) {
        const bool secret = name.compare("Authorization", Qt::CaseInsensitive) == 0 ||
                            name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0 ||
                            name.compare("x-api-key", Qt::CaseInsensitive) == 0;
        const QByteArray whole = value.trimmed();
        if (!secret || whole.isEmpty()) continue;
        credentials.append(whole);
        // "Bearer <token>": the token is echoed alone as often as with its scheme.
        if (const qsizetype space = whole.indexOf(' '); space > 0) {
            const QByteArray token = whole.mid(space + 1).trimmed();
            if (!token.isEmpty()) credentials.append(token);
        }
    }
    return credentials;
}

QString maskCredentials(QString text, const QList<QByteArray>& credentials) {
    // The whole values first, so that a scheme and its token are masked as one.
    for (const QByteArray& credential : credentials)
        if (!credential.isEmpty()) text.replace(QString::fromUtf8(credential), QStringLiteral("***"));
    return text;
}

std::optional<QString> HttpResponse::header(const QByteArray& name) const {
    std::optional<QString> found;
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) != 0) continue;
        if (found) return std::nullopt;
        found = QString::fromLatin1(value);
    }
    return found;
}

// Wakes a waiting read on any progress of the reply. The read resumes from the event loop, never
// inside the reply's own signal, and not at all once the waiter is gone.
class HttpBodyWaiter : public QObject {
    Q_OBJECT
public:
    explicit HttpBodyWaiter(QNetworkReply* reply) {
        connect(reply, &QNetworkReply::readyRead, this, &HttpBodyWaiter::poke);
        connect(reply, &QNetworkReply::finished, this, &HttpBodyWaiter::poke);
        connect(reply, &QNetworkReply::metaDataChanged, this, &HttpBodyWaiter::poke);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &HttpBodyWaiter::wake);
    }

    struct Awaiter {
        HttpBodyWaiter* waiter;
        std::chrono::milliseconds gap;
        bool await_ready() const noexcept { return waiter->poked_; }
        void await_suspend(std::coroutine_handle<> handle) {
            waiter->waiting_ = handle;
            waiter->timer_.start(gap);
        }
        // Whether the reply moved; false when the whole gap passed.
        bool await_resume() const noexcept { return std::exchange(waiter->poked_, false); }
    };
    Awaiter wait(std::chrono::milliseconds gap) { return Awaiter{this, gap}; }

private:
    void poke() {
        poked_ = true;
        wake();
    }
    void wake() {
        if (!waiting_) return;
        timer_.stop();
        QMetaObject::invokeMethod(
            this, [handle = std::exchange(waiting_, {})] { handle.resume(); }, Qt::QueuedConnection);
    }

    QTimer timer_;
    std::coroutine_handle<> waiting_;
    bool poked_ = false;
};

HttpBodyStream::HttpBodyStream(QNetworkReply* reply, HttpResponse response, const CancelToken* cancel)
    : reply_(reply), response_(std::move(response)), waiter_(std::make_unique<HttpBodyWaiter>(reply)) {
    if (cancel) {
        QObject::connect(cancel->signal(), &CancelSignal::canceled, waiter_.get(), [this](const QString& reason) {
            cancelReason_ = reason;
            reply_->abort();
        });
    }
}

HttpBodyStream::~HttpBodyStream() {
    waiter_.reset();
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
}

HttpFailure HttpBodyStream::failure() const {
    if (*pastLimit_ && !cancelReason_) return totalLimitFailure(*reply_, totalLimit_);
    return failureOf(*reply_, cancelReason_);
}

void HttpBodyStream::abort() {
    if (!reply_->isFinished()) reply_->abort();
}

QCoro::Task<HttpBodyStream::Chunk> HttpBodyStream::next(std::chrono::milliseconds gap, qsizetype maxBytes) {
    while (true) {
        if (reply_->bytesAvailable() > 0) co_return Chunk{Status::data, reply_->read(std::max<qsizetype>(1, maxBytes))};
        if (reply_->isFinished()) {
            if (cancelReason_ || *pastLimit_ ||
                (reply_->error() != QNetworkReply::NoError && !endsWithErrorStatus(*reply_)))
                throw failure();
            co_return Chunk{Status::end, {}};
        }
        const bool poked = co_await waiter_->wait(gap);
        if (!poked && reply_->bytesAvailable() == 0 && !reply_->isFinished()) co_return Chunk{Status::timedOut, {}};
    }
}

QUrl HttpClient::resolve(const QString& pathOrUrl) const {
    if (pathOrUrl.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        pathOrUrl.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return QUrl(pathOrUrl);
    return QUrl(options_.baseUrl + pathOrUrl);
}

QNetworkReply* HttpClient::start(const QByteArray& method, const QString& pathOrUrl,
                                 const std::optional<QByteArray>& body,
                                 std::chrono::milliseconds transferTimeout) const {
    QNetworkRequest request(resolve(pathOrUrl));
    for (const auto& [key, value] : options_.headers) request.setRawHeader(key, value);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Redirects are followed by send and openStream, which judge each one; Qt 6.4's own following
    // fails now and then with an unknown error after a hop.
    if (options_.sameOriginRedirects)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(transferTimeout.count()));
    QNetworkReply* reply = method == "GET" && !body
                               ? networkAccessManager().get(request)
                               : networkAccessManager().sendCustomRequest(request, method, body.value_or(QByteArray()));
    trackRequestProgress(reply);
    boundReadBuffer(reply, kStreamChunkLimit);
    return reply;
}

QCoro::Task<HttpResponse> HttpClient::get(QString pathOrUrl, HttpRequestOptions request) {
    auto sending = send("GET", std::move(pathOrUrl), std::nullopt, request);
    co_return co_await std::move(sending);
}

struct HttpClient::Hop {
    QByteArray method;
    QUrl url;
    std::optional<QByteArray> body;
};

std::optional<HttpClient::Hop> HttpClient::nextHop(const Hop& hop, const HttpResponse& response, int hops) const {
    constexpr int kMaxRedirects = 10;
    const int status = response.statusCode;
    const std::optional<QString> location = response.header("Location");
    if (!options_.sameOriginRedirects || !location || !isRedirectStatus(status)) return std::nullopt;
    Hop next = hop;
    next.url = hop.url.resolved(QUrl(*location));
    const auto port = [](const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); };
    if (next.url.scheme() != hop.url.scheme() || next.url.host() != hop.url.host() || port(next.url) != port(hop.url))
        throw HttpFailure::redirectRefused(next.url, *location);
    if (hops >= kMaxRedirects)
        throw HttpFailure(HttpFailureKind::redirectLoop, QStringLiteral("More than %1 redirects").arg(kMaxRedirects));
    // As browsers do: 303 asks for the answer with GET, and so do 301 and 302 for a POST. A
    // request with a body then loses it, and what the GET gets does not answer it.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
        if (hop.body) throw HttpFailure::redirectDropsBody(next.url);
        if (next.method != "HEAD") next.method = "GET";
    }
    return next;
}

QCoro::Task<HttpResponse> HttpClient::send(QByteArray method, QString pathOrUrl, std::optional<QByteArray> body,
                                           HttpRequestOptions request) {
    if (request.cancel && request.cancel->isCanceled())
        throw HttpFailure(HttpFailureKind::cancel, request.cancel->reason());
    const auto total = request.totalLimit.value_or(request.receiveTimeout.value_or(options_.receiveTimeout));
    const std::shared_ptr<const Clock> clock = clockFor(request);
    request.clock = clock;
    const auto began = clock->now();
    Hop hop{method, resolve(pathOrUrl), body};
    for (int hops = 0;; ++hops) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - began);
        auto exchanging = exchange(hop, request, std::max(total - spent, std::chrono::milliseconds(0)));
        HttpResponse response = co_await std::move(exchanging);
        const std::optional<Hop> next = nextHop(hop, response, hops);
        if (!next) co_return response;
        hop = *next;
    }
}

QCoro::Task<HttpResponse> HttpClient::exchange(Hop hop, HttpRequestOptions request, std::chrono::milliseconds total) {
    const auto receive = request.receiveTimeout.value_or(options_.receiveTimeout);
    QNetworkReply* reply = start(hop.method, hop.url.toString(), hop.body, receive);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) {
        if (!r->isFinished()) r->abort();
        r->deleteLater();
    });
    std::optional<QString> cancelReason;
    ScopedConnection cancelConnection(
        request.cancel ? QObject::connect(request.cancel->signal(), &CancelSignal::canceled, reply,
                                          [&cancelReason, reply](const QString& reason) {
                                              cancelReason = reason;
                                              reply->abort();
                                          })
                       : QMetaObject::Connection());
    // The body is taken as it arrives and never past its limit, so a huge one is neither
    // downloaded nor held: an error status's is cut at kErrorBodyLimit, a success's fails past
    // the request's body limit. Either way the transfer ends there.
    QByteArray taken;
    bool tooLarge = false;
    bool full = false;
    const auto take = [reply, &taken, &tooLarge, &full, &request] {
        const int status = statusOf(*reply);
        if (status == 0 || full || !reply->isOpen()) return;
        const bool error = status >= 400;
        const qsizetype cap = error ? kErrorBodyLimit : request.bodyLimit + 1;
        while (taken.size() < cap) {
            const QByteArray chunk = reply->read(std::min<qsizetype>(kStreamChunkLimit, cap - taken.size()));
            if (chunk.isEmpty()) break;
            taken += chunk;
        }
        if (taken.size() < cap) return;
        full = true;
        tooLarge = !error;
        // Not from inside the reply's own signal.
        QMetaObject::invokeMethod(
            reply, [reply] { if (!reply->isFinished()) reply->abort(); }, Qt::QueuedConnection);
    };
    ScopedConnection readConnection(QObject::connect(reply, &QNetworkReply::readyRead, reply, take));
    // A redirect's body is of no use, and one that never ends must not hide where it points.
    bool redirected = false;
    const auto endAtRedirect = [reply, &redirected] {
        if (redirected || !isRedirect(*reply) || !judgesRedirects(*reply)) return;
        redirected = true;
        QMetaObject::invokeMethod(
            reply, [reply] { if (!reply->isFinished()) reply->abort(); }, Qt::QueuedConnection);
    };
    ScopedConnection redirectConnection(QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, endAtRedirect));
    bool unreadable = false;
    const auto endAtUnreadableHeaders = [reply, &unreadable] {
        if (unreadable || !headersUnreadable(*reply)) return;
        unreadable = true;
        QMetaObject::invokeMethod(
            reply, [reply] { if (!reply->isFinished()) reply->abort(); }, Qt::QueuedConnection);
    };
    ScopedConnection headersConnection(
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, endAtUnreadableHeaders));
    const auto pastLimit = std::make_shared<bool>(false);
    detach(abortAfter(clockFor(request), total, QPointer<QNetworkReply>(reply), pastLimit));
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    endAtRedirect();
    if (redirected && !cancelReason) co_return responseOf(*reply);
    if ((unreadable || headersUnreadable(*reply)) && !cancelReason) throw headersTooLargeFailure();
    take();
    HttpResponse response = responseOf(*reply);
    if (tooLarge && !cancelReason)
        throw HttpFailure(HttpFailureKind::tooLarge,
                          QStringLiteral("The answer was larger than %1, so the app stopped reading it")
                              .arg(QLocale::c().formattedDataSize(request.bodyLimit, 0)),
                          std::move(response));
    if (*pastLimit && !cancelReason) throw totalLimitFailure(*reply, total);
    response.body = std::move(taken);
    if (reply->error() != QNetworkReply::NoError || cancelReason) {
        HttpFailure failure = failureOf(*reply, cancelReason);
        if (failure.response()) throw failure.withResponse(std::move(response));
        throw failure;
    }
    co_return response;
}

QCoro::Task<std::unique_ptr<HttpBodyStream>> HttpClient::openOnce(Hop hop, HttpRequestOptions request) {
    // The reader keeps its own watch on gaps; only the wait for the first answer is bounded here.
    QNetworkReply* reply = start(hop.method, hop.url.toString(), hop.body, std::chrono::milliseconds(0));
    std::unique_ptr<HttpBodyStream> stream(new HttpBodyStream(reply, HttpResponse(), request.cancel));
    if (request.totalLimit) {
        stream->totalLimit_ = *request.totalLimit;
        detach(abortAfter(clockFor(request), *request.totalLimit, QPointer<QNetworkReply>(reply), stream->pastLimit_));
    }
    const auto limit = request.receiveTimeout.value_or(options_.receiveTimeout);
    while (!headersArrived(*reply)) {
        const bool poked = co_await stream->waiter_->wait(limit);
        if (!poked && !headersArrived(*reply)) throw timeoutFailure(*reply);
    }
    if (headersUnreadable(*reply) && !stream->cancelReason_) {
        reply->abort();
        throw headersTooLargeFailure();
    }
    stream->response_ = responseOf(*reply);
    const int status = statusOf(*reply);
    if (status >= 400) reply->setReadBufferSize(kErrorBodyLimit);
    // A success whose transfer broke after its headers still hands over the bytes that came;
    // a request that got no answer fails here.
    const bool answered = (status >= 200 && status < 300) || endsWithErrorStatus(*reply) ||
                          (isRedirect(*reply) && judgesRedirects(*reply));
    if (reply->isFinished() && (stream->cancelReason_ || *stream->pastLimit_ ||
                                (reply->error() != QNetworkReply::NoError && !answered)))
        throw stream->failure();
    co_return stream;
}

QCoro::Task<std::unique_ptr<HttpBodyStream>> HttpClient::openStream(QByteArray method, QString pathOrUrl,
                                                                    std::optional<QByteArray> body,
                                                                    HttpRequestOptions request) {
    if (request.cancel && request.cancel->isCanceled())
        throw HttpFailure(HttpFailureKind::cancel, request.cancel->reason());
    const std::shared_ptr<const Clock> clock = clockFor(request);
    request.clock = clock;
    const auto began = clock->now();
    const std::optional<std::chrono::milliseconds> total = request.totalLimit;
    Hop hop{method, resolve(pathOrUrl), body};
    for (int hops = 0;; ++hops) {
        if (total) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - began);
            request.totalLimit = std::max(*total - spent, std::chrono::milliseconds(0));
        }
        auto opening = openOnce(hop, request);
        std::unique_ptr<HttpBodyStream> stream = co_await std::move(opening);
        const std::optional<Hop> next = nextHop(hop, stream->response(), hops);
        if (!next) {
            if (total) stream->totalLimit_ = *total;
            co_return stream;
        }
        hop = *next;
    }
}

}  // namespace tarnwell

#include "http_client.moc"
