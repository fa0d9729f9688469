#include "app/core/http/http_client.h"

#include "app/core/async.h"
#include "app/core/cancel_token.h"
#include "app/core/clock.h"

#include <QCoreApplication>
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

bool headersArrived(const QNetworkReply& reply) { return statusOf(reply) != 0 || reply.isFinished(); }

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

// Set on a reply whose redirect to another origin was refused: the target.
constexpr char kRefusedRedirect[] = "tarnwellRefusedRedirect";

int portOf(const QUrl& url) { return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80); }

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

// Qt's own same-origin policy fails without naming the target, so each redirect is judged here;
// until it is allowed, nothing goes to the new address.
void followSameOriginOnly(QNetworkReply* reply) {
    const QUrl origin = reply->request().url();
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl& target) {
        const QUrl absolute = reply->url().resolved(target);
        if (sameOrigin(origin, absolute)) {
            Q_EMIT reply->redirectAllowed();
            return;
        }
        reply->setProperty(kRefusedRedirect, absolute);
        // Not from inside the reply's own signal.
        QMetaObject::invokeMethod(
            reply, [reply] { if (!reply->isFinished()) reply->abort(); }, Qt::QueuedConnection);
    });
}

// The failure of a finished reply that did not get an answer (or got an error status).
HttpFailure failureOf(const QNetworkReply& reply, const std::optional<QString>& cancelReason) {
    if (cancelReason) return HttpFailure(HttpFailureKind::cancel, *cancelReason);
    if (const QVariant refused = reply.property(kRefusedRedirect); refused.isValid())
        return HttpFailure::redirectRefused(refused.toUrl());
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
            return HttpFailure(HttpFailureKind::connectionError, message);
        default: return HttpFailure(HttpFailureKind::unknown, message);
    }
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

QString name(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::connectionTimeout: return QStringLiteral("connectionTimeout");
        case HttpFailureKind::sendTimeout: return QStringLiteral("sendTimeout");
        case HttpFailureKind::receiveTimeout: return QStringLiteral("receiveTimeout");
        case HttpFailureKind::badCertificate: return QStringLiteral("badCertificate");
        case HttpFailureKind::badResponse: return QStringLiteral("badResponse");
        case HttpFailureKind::cancel: return QStringLiteral("cancel");
        case HttpFailureKind::connectionError: return QStringLiteral("connectionError");
        case HttpFailureKind::redirectRefused: return QStringLiteral("redirectRefused");
        case HttpFailureKind::redirectLoop: return QStringLiteral("redirectLoop");
        case HttpFailureKind::unknown: return QStringLiteral("unknown");
    }
    return {};
}

HttpFailure HttpFailure::redirectRefused(const QUrl& target) {
    const QUrl shown = target.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    HttpFailure failure(HttpFailureKind::redirectRefused,
                        QStringLiteral("Not following a redirect to another origin: ") + shown.toString());
    failure.redirectTarget_ = shown;
    return failure;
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

void HttpBodyStream::abort() {
    if (!reply_->isFinished()) reply_->abort();
}

QCoro::Task<HttpBodyStream::Chunk> HttpBodyStream::next(std::chrono::milliseconds gap, qsizetype maxBytes) {
    while (true) {
        if (reply_->bytesAvailable() > 0) co_return Chunk{Status::data, reply_->read(std::max<qsizetype>(1, maxBytes))};
        if (reply_->isFinished()) {
            if (cancelReason_ || (reply_->error() != QNetworkReply::NoError && !endsWithErrorStatus(*reply_)))
                throw failureOf(*reply_, cancelReason_);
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
    if (options_.sameOriginRedirects)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(int(transferTimeout.count()));
    QNetworkReply* reply = method == "GET" && !body
                               ? networkAccessManager().get(request)
                               : networkAccessManager().sendCustomRequest(request, method, body.value_or(QByteArray()));
    trackRequestProgress(reply);
    if (options_.sameOriginRedirects) followSameOriginOnly(reply);
    return reply;
}

QCoro::Task<HttpResponse> HttpClient::get(QString pathOrUrl, HttpRequestOptions request) {
    auto sending = send("GET", std::move(pathOrUrl), std::nullopt, request);
    co_return co_await std::move(sending);
}

QCoro::Task<HttpResponse> HttpClient::send(QByteArray method, QString pathOrUrl, std::optional<QByteArray> body,
                                           HttpRequestOptions request) {
    if (request.cancel && request.cancel->isCanceled())
        throw HttpFailure(HttpFailureKind::cancel, request.cancel->reason());
    QNetworkReply* reply = start(method, pathOrUrl, body, request.receiveTimeout.value_or(options_.receiveTimeout));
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
    // An error status's body is taken as it arrives and the transfer ends at the cap, so a huge one
    // is neither downloaded nor held.
    QByteArray errorBody;
    const auto takeErrorBody = [reply, &errorBody] {
        if (statusOf(*reply) < 400 || errorBody.size() >= kErrorBodyLimit) return;
        reply->setReadBufferSize(kErrorBodyLimit);
        errorBody += reply->read(kErrorBodyLimit - errorBody.size());
        if (errorBody.size() < kErrorBodyLimit) return;
        // Not from inside the reply's own signal.
        QMetaObject::invokeMethod(
            reply, [reply] { if (!reply->isFinished()) reply->abort(); }, Qt::QueuedConnection);
    };
    ScopedConnection metaDataConnection(QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, takeErrorBody));
    ScopedConnection readConnection(QObject::connect(reply, &QNetworkReply::readyRead, reply, takeErrorBody));
    const auto pastLimit = std::make_shared<bool>(false);
    if (request.totalLimit && request.clock)
        detach(abortAfter(request.clock, *request.totalLimit, QPointer<QNetworkReply>(reply), pastLimit));
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    if (*pastLimit && !cancelReason)
        throw HttpFailure(HttpFailureKind::receiveTimeout,
                          QStringLiteral("No complete answer within %1 s")
                              .arg(std::chrono::duration_cast<std::chrono::seconds>(*request.totalLimit).count()));
    HttpResponse response = responseOf(*reply);
    if (statusOf(*reply) >= 400) {
        takeErrorBody();
        response.body = errorBody;
    } else {
        response.body = reply->readAll();
    }
    if (reply->error() != QNetworkReply::NoError || cancelReason) {
        HttpFailure failure = failureOf(*reply, cancelReason);
        if (failure.response()) throw failure.withResponse(std::move(response));
        throw failure;
    }
    co_return response;
}

QCoro::Task<std::unique_ptr<HttpBodyStream>> HttpClient::openStream(QByteArray method, QString pathOrUrl,
                                                                    std::optional<QByteArray> body,
                                                                    HttpRequestOptions request) {
    if (request.cancel && request.cancel->isCanceled())
        throw HttpFailure(HttpFailureKind::cancel, request.cancel->reason());
    // The reader keeps its own watch on gaps; only the wait for the first answer is bounded here.
    QNetworkReply* reply = start(method, pathOrUrl, body, std::chrono::milliseconds(0));
    // A bounded buffer makes Qt's network thread wait for the reader; unbounded, a sender faster
    // than the reader piles up memory and Qt holds back readyRead until it catches up.
    reply->setReadBufferSize(kStreamChunkLimit);
    std::unique_ptr<HttpBodyStream> stream(new HttpBodyStream(reply, HttpResponse(), request.cancel));
    const auto limit = request.receiveTimeout.value_or(options_.receiveTimeout);
    while (!headersArrived(*reply)) {
        const bool poked = co_await stream->waiter_->wait(limit);
        if (!poked && !headersArrived(*reply)) throw timeoutFailure(*reply);
    }
    stream->response_ = responseOf(*reply);
    if (statusOf(*reply) >= 400) reply->setReadBufferSize(kErrorBodyLimit);
    if (statusOf(*reply) < 400 && reply->isFinished() && reply->error() != QNetworkReply::NoError)
        throw failureOf(*reply, stream->cancelReason_);
    co_return stream;
}

}  // namespace tarnwell

#include "http_client.moc"
