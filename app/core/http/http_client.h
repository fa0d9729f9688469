#pragma once
// The one HTTP client of the application, over Qt Network: a base URL, time-outs, default
// headers, a cancel token per request, whole or streamed response bodies, and a typed failure
// that carries the response when the server answered.

#include "app/core/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

namespace tarnwell {

class CancelToken;
class Clock;
class HttpBodyWaiter;

enum class HttpFailureKind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,
    cancel,
    connectionError,
    // The answer began (its status came), then the connection closed or broke before all of it.
    answerCutOff,
    // A redirect to another scheme, host or port, which was not followed.
    redirectRefused,
    // More redirects than Qt follows.
    redirectLoop,
    // A redirect that would send a request with a body on as a GET without it (301 and 302 after
    // a POST, 303), which the client does not follow: no answer there answers the request.
    redirectDropsBody,
    // A success status's body past the request's body limit; the rest was not downloaded.
    tooLarge,
    // An answer whose header fields Qt could not read (more than it takes, or one too long); the
    // transfer was ended at its headers.
    headersTooLarge,
    unknown
};

QString name(HttpFailureKind kind);

// Puts a manager in place of the thread's own (tests watch what would be sent); null restores it.
void useNetworkAccessManager(QNetworkAccessManager* manager);
// Puts a clock in place of the system clock for the total limits of requests that name none
// (tests move time on); null restores it.
void useHttpClock(std::shared_ptr<const Clock> clock);

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// How much of an error status's body is read; the rest is never downloaded.
inline constexpr qsizetype kErrorBodyLimit = 65536;
// How much of a success status's body send takes in unless the request says otherwise.
inline constexpr qsizetype kDefaultBodyLimit = 16 * 1024 * 1024;
// The most one read of a streamed body hands over. Qt decompresses a gzip or br body as it is
// read, so what it holds says nothing about the size of what one read would give.
inline constexpr qsizetype kStreamChunkLimit = 1024 * 1024;

// The secrets among a request's headers: the values of Authorization, Proxy-Authorization and
// x-api-key, and the credential after a scheme such as "Bearer" alone.
QList<QByteArray> credentialsIn(const HttpHeaders& headers);
// The text with every credential replaced by "***", for a text a user sees or copies: a server
// may echo the key it was sent.
QString maskCredentials(QString text, const QList<QByteArray>& credentials);

struct HttpResponse {
    int statusCode = 0;
    QString statusMessage;
    HttpHeaders headers;
    QByteArray body;  // empty for a streamed body that was not read
    QByteArray method;
    QUrl url;
    // The credentials its request carried (credentialsIn), masked in any text shown from it.
    QList<QByteArray> credentials;

    // The value of a header that occurs exactly once (name compared case-insensitively).
    std::optional<QString> header(const QByteArray& name) const;
};

class HttpFailure : public Error {
public:
    HttpFailure(HttpFailureKind kind, const QString& message, std::optional<HttpResponse> response = std::nullopt)
        : Error(message), kind_(kind), response_(std::move(response)) {}
    // redirectRefused: where the server tried to send the request (without user info), or the
    // Location as the server gave it when it is no address.
    static HttpFailure redirectRefused(const QUrl& target, const QString& location);
    // redirectDropsBody: where the server tried to send the request (without user info).
    static HttpFailure redirectDropsBody(const QUrl& target);
    HttpFailureKind kind() const { return kind_; }
    const std::optional<HttpResponse>& response() const { return response_; }
    const QString& redirectTarget() const { return redirectTarget_; }
    HttpFailure withResponse(HttpResponse response) const {
        HttpFailure copy = *this;
        copy.response_ = std::move(response);
        return copy;
    }

private:
    HttpFailureKind kind_;
    std::optional<HttpResponse> response_;
    QString redirectTarget_;
};

struct HttpClientOptions {
    QString baseUrl;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds sendTimeout{30000};
    std::chrono::milliseconds receiveTimeout{300000};
    HttpHeaders headers;
    // Follow a redirect only to the same scheme, host and port, and at most 10 of them; any other
    // fails with redirectRefused (redirectLoop) before a byte goes there. One that would drop the
    // request's body for a GET fails with redirectDropsBody.
    bool sameOriginRedirects = false;
};

struct HttpRequestOptions {
    const CancelToken* cancel = nullptr;
    // Replaces the client's receive time-out for this request.
    std::optional<std::chrono::milliseconds> receiveTimeout;
    // The longest the whole exchange may take, measured by the clock, also while bytes keep
    // trickling in (the receive time-out waits only for silence); past it the transfer ends and
    // fails as a receive time-out. send: the receive time-out unless set. openStream: none unless
    // set; then it bounds the reading of the body too.
    std::optional<std::chrono::milliseconds> totalLimit{};
    // The clock of the total limit; unless set, the one of useHttpClock or the system clock.
    std::shared_ptr<const Clock> clock{};
    // For send: the most bytes of a success status's body taken in; past it the transfer ends and
    // send fails (tooLarge).
    qsizetype bodyLimit = kDefaultBodyLimit;
};

// The body of a response that is read as it arrives. Destroying it aborts an unfinished transfer.
class HttpBodyStream {
public:
    enum class Status { data, end, timedOut };
    struct Chunk {
        Status status;
        QByteArray bytes;
    };

    ~HttpBodyStream();
    HttpBodyStream(const HttpBodyStream&) = delete;
    HttpBodyStream& operator=(const HttpBodyStream&) = delete;

    // Status and headers; the body stays empty.
    const HttpResponse& response() const { return response_; }
    // The bytes that arrived next, at most maxBytes of them; end when the body is complete; timedOut
    // when nothing came for the whole gap (the transfer stays open). Throws HttpFailure when the
    // transfer fails, once the bytes that came before the failure are read; the body of an error
    // status ends normally.
    QCoro::Task<Chunk> next(std::chrono::milliseconds gap, qsizetype maxBytes = kStreamChunkLimit);
    void abort();

private:
    friend class HttpClient;
    HttpBodyStream(QNetworkReply* reply, HttpResponse response, const CancelToken* cancel);
    HttpFailure failure() const;

    QNetworkReply* reply_;
    HttpResponse response_;
    std::unique_ptr<HttpBodyWaiter> waiter_;
    std::optional<QString> cancelReason_;
    // Set when the request's total limit passed.
    std::shared_ptr<bool> pastLimit_ = std::make_shared<bool>(false);
    std::chrono::milliseconds totalLimit_{0};
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    const HttpClientOptions& options() const { return options_; }

    // The whole response, its body read as it arrives. An error status throws HttpFailure
    // (badResponse) carrying it, with at most kErrorBodyLimit bytes of its body.
    QCoro::Task<HttpResponse> send(QByteArray method, QString pathOrUrl, std::optional<QByteArray> body,
                                   HttpRequestOptions request = {});
    QCoro::Task<HttpResponse> get(QString pathOrUrl, HttpRequestOptions request = {});
    // Waits for status and headers only. The stream is given for an error status too: the caller
    // checks response().statusCode and reads the error body itself, of which no more than
    // kErrorBodyLimit bytes are taken in before it is read. A success whose transfer broke after
    // its headers is given as well; its reads fail after the bytes that came.
    QCoro::Task<std::unique_ptr<HttpBodyStream>> openStream(QByteArray method, QString pathOrUrl,
                                                            std::optional<QByteArray> body,
                                                            HttpRequestOptions request = {});

    // A path is appended to the base URL; a text starting with a scheme is used as it is.
    QUrl resolve(const QString& pathOrUrl) const;

private:
    struct Hop;
    QNetworkReply* start(const QByteArray& method, const QString& pathOrUrl, const std::optional<QByteArray>& body,
                         std::chrono::milliseconds transferTimeout) const;
    // One request and its answer, a redirect included, within what is left of the total limit.
    QCoro::Task<HttpResponse> exchange(Hop hop, HttpRequestOptions request, std::chrono::milliseconds total);
    QCoro::Task<std::unique_ptr<HttpBodyStream>> openOnce(Hop hop, HttpRequestOptions request);
    // The request a redirect asks for when the client follows it; none when the answer is no
    // redirect or the client leaves redirects to Qt. Throws past the same origin or too many hops.
    std::optional<Hop> nextHop(const Hop& hop, const HttpResponse& response, int hops) const;

    HttpClientOptions options_;
};

}  // namespace tarnwell
