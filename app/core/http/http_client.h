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
    // A redirect to another scheme, host or port, which was not followed.
    redirectRefused,
    // More redirects than Qt follows.
    redirectLoop,
    unknown
};

QString name(HttpFailureKind kind);

// Puts a manager in place of the thread's own (tests watch what would be sent); null restores it.
void useNetworkAccessManager(QNetworkAccessManager* manager);

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// How much of an error status's body is read; the rest is never downloaded.
inline constexpr qsizetype kErrorBodyLimit = 65536;
// The most one read of a streamed body hands over. Qt decompresses a gzip or br body as it is
// read, so what it holds says nothing about the size of what one read would give.
inline constexpr qsizetype kStreamChunkLimit = 1024 * 1024;

struct HttpResponse {
    int statusCode = 0;
    QString statusMessage;
    HttpHeaders headers;
    QByteArray body;  // empty for a streamed body that was not read
    QByteArray method;
    QUrl url;

    // The value of a header that occurs exactly once (name compared case-insensitively).
    std::optional<QString> header(const QByteArray& name) const;
};

class HttpFailure : public Error {
public:
    HttpFailure(HttpFailureKind kind, const QString& message, std::optional<HttpResponse> response = std::nullopt)
        : Error(message), kind_(kind), response_(std::move(response)) {}
    // redirectRefused: where the server tried to send the request (without user info).
    static HttpFailure redirectRefused(const QUrl& target);
    HttpFailureKind kind() const { return kind_; }
    const std::optional<HttpResponse>& response() const { return response_; }
    const QUrl& redirectTarget() const { return redirectTarget_; }
    HttpFailure withResponse(HttpResponse response) const {
        HttpFailure copy = *this;
        copy.response_ = std::move(response);
        return copy;
    }

private:
    HttpFailureKind kind_;
    std::optional<HttpResponse> response_;
    QUrl redirectTarget_;
};

struct HttpClientOptions {
    QString baseUrl;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds sendTimeout{30000};
    std::chrono::milliseconds receiveTimeout{300000};
    HttpHeaders headers;
    // Follow a redirect only to the same scheme, host and port; any other fails with
    // redirectRefused before a byte goes there.
    bool sameOriginRedirects = false;
};

struct HttpRequestOptions {
    const CancelToken* cancel = nullptr;
    // Replaces the client's receive time-out for this request.
    std::optional<std::chrono::milliseconds> receiveTimeout;
    // For send: the longest the whole exchange may take, measured by the clock, also while bytes
    // keep trickling in (the receive time-out waits only for silence).
    std::optional<std::chrono::milliseconds> totalLimit{};
    std::shared_ptr<const Clock> clock{};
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
    // transfer fails; the body of an error status ends normally.
    QCoro::Task<Chunk> next(std::chrono::milliseconds gap, qsizetype maxBytes = kStreamChunkLimit);
    void abort();

private:
    friend class HttpClient;
    HttpBodyStream(QNetworkReply* reply, HttpResponse response, const CancelToken* cancel);

    QNetworkReply* reply_;
    HttpResponse response_;
    std::unique_ptr<HttpBodyWaiter> waiter_;
    std::optional<QString> cancelReason_;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    const HttpClientOptions& options() const { return options_; }

    // The whole response. An error status throws HttpFailure (badResponse) carrying it, with at most
    // kErrorBodyLimit bytes of its body.
    QCoro::Task<HttpResponse> send(QByteArray method, QString pathOrUrl, std::optional<QByteArray> body,
                                   HttpRequestOptions request = {});
    QCoro::Task<HttpResponse> get(QString pathOrUrl, HttpRequestOptions request = {});
    // Waits for status and headers only. The stream is given for an error status too: the caller
    // checks response().statusCode and reads the error body itself, of which no more than
    // kErrorBodyLimit bytes are taken in before it is read.
    QCoro::Task<std::unique_ptr<HttpBodyStream>> openStream(QByteArray method, QString pathOrUrl,
                                                            std::optional<QByteArray> body,
                                                            HttpRequestOptions request = {});

    // A path is appended to the base URL; a text starting with a scheme is used as it is.
    QUrl resolve(const QString& pathOrUrl) const;

private:
    QNetworkReply* start(const QByteArray& method, const QString& pathOrUrl, const std::optional<QByteArray>& body,
                         std::chrono::milliseconds transferTimeout) const;

    HttpClientOptions options_;
};

}  // namespace tarnwell
