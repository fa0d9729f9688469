/*
 * Opens streamed POSTs to a model server and judges how they fail. postStreaming turns an error
 * status into an HttpFailure that carries the body gathered by readErrorBody, and the judging
 * functions read that body later: isBusyFailure asks isCreditExhausted about it, and
 * busyRetryDelay turns a busy verdict into a pause. No attempt count or timer is kept here, so the
 * caller counts the attempts and does the waiting.
 */
#include "app/llm/busy_retry.h"

#include "app/llm/llm_errors.h"
#include "app/llm/stream_events.h"
#include "app/settings/provider_presets.h"
#include "app/logging/logger.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>

namespace tarnwell {

namespace {

// A missing or non-string member gives an empty text, which contains none of the searched words,
// so isCreditExhausted needs no check of its own.
QString lowerTextAt(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? fromUtf8(found->get<std::string>()).toLower() : QString();
}

// An error body may be plain text or HTML, so a failed parse is an ordinary result here and not an
// error.
std::optional<OrderedJson> decodeJson(const QString& text) {
    try {
        return parseJson(toUtf8(text));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::chrono::milliseconds> busyRetryDelay(std::exception_ptr error, int attempt,
                                                        const QString& providerId) {
    using std::chrono::milliseconds;
    // With kMaxAttempts at 3, attempts 0 and 1 can earn a pause and attempt 2 gives up.
    // isBusyFailure also turns down a null error, which must not reach the rethrow below.
    if (!isCloudProvider(providerId) || attempt + 1 >= kMaxAttempts || !isBusyFailure(error)) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        // A wait named by the server replaces the computed one and gets no jitter; a named 120 s
        // is cut to 8 s.
        if (const auto named = retryAfterDelay(failure)) return std::min(*named, kMaxBusyDelay);
    } catch (...) {
    }
    // Doubles from 600 ms: attempt 0 gives 600, attempt 1 gives 1200. The cap on the shift keeps a
    // large attempt number from overflowing.
    const milliseconds base = std::min(milliseconds(600LL << std::min(attempt, 8)), kMaxBusyDelay);
    // Adds up to a quarter of the base, so that clients turned away together do not return
    // together: 1200 ms gets 0 to 299 ms more. The bound itself is excluded and has to be
    // positive.
    const qint64 jitterBound = std::max<qint64>(1, base.count() / 4);
    return base + milliseconds(QRandomGenerator::global()->bounded(jitterBound));
}

bool isBusyFailure(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const StreamServerError& streamError) {
        const QString message = streamError.message().toLower();
        return message.contains(QLatin1String("overloaded")) || message.contains(QLatin1String("rate_limit"));
    } catch (const HttpFailure& failure) {
        // Without a response the request failed on the way, by a timeout for example, and that
        // does not count as busy.
        if (!failure.response()) return false;
        const int status = failure.response()->statusCode;
        if (status != 429 && status != 529 && status < 500) return false;
        // A 429 can also mean a used-up quota, which no wait cures, so the body has the last word.
        return !isCreditExhausted(QString::fromUtf8(failure.response()->body));
    } catch (...) {
        return false;
    }
}

std::optional<qint64> retryAfterSeconds(const HttpResponse& response) {
    const std::optional<QString> value = response.header("retry-after");
    if (!value) return std::nullopt;
    const QString digits = value->trimmed();
    // Lets through "30" and "+30" but not the date form of the header, a minus sign or a fraction.
    static const QRegularExpression wholeNumber(QStringLiteral("^\\+?[0-9]+$"));
    if (!wholeNumber.match(digits).hasMatch()) return std::nullopt;
    bool fits = false;
    const qint64 seconds = digits.toLongLong(&fits);
    // A number too large for any integer asks for a long wait all the same.
    if (!fits || seconds > kMaxRetryAfterSeconds) return kMaxRetryAfterSeconds;
    // Zero passes the pattern, so it is dropped here and busyRetryDelay falls back to its own
    // backoff.
    if (seconds <= 0) return std::nullopt;
    return seconds;
}

std::optional<std::chrono::milliseconds> retryAfterDelay(const HttpFailure& failure) {
    if (!failure.response()) return std::nullopt;
    const auto seconds = retryAfterSeconds(*failure.response());
    if (!seconds) return std::nullopt;
    return std::chrono::seconds(*seconds);
}

// Looks at the error's type and code as well as its message. In type or code "billing" alone is
// enough, while the message needs "billing" and "quota" together. The message arrives already
// shortened, so a phrase beyond its first 300 characters is not found.
bool isCreditExhausted(const QString& body) {
    const QString message = providerErrorMessage(body).value_or(QString()).toLower();
    QString type;
    QString code;
    if (const auto decoded = decodeJson(body); decoded && decoded->is_object())
        if (const auto error = decoded->find("error"); error != decoded->end() && error->is_object()) {
            type = lowerTextAt(*error, "type");
            code = lowerTextAt(*error, "code");
        }
    auto either = [&](const char* word) {
        return type.contains(QLatin1String(word)) || code.contains(QLatin1String(word));
    };
    return either("insufficient_quota") || either("billing") ||
           message.contains(QLatin1String("credit balance is too low")) ||
           message.contains(QLatin1String("exceeded your current quota")) ||
           message.contains(QLatin1String("insufficient_quota")) ||
           (message.contains(QLatin1String("billing")) && message.contains(QLatin1String("quota")));
}

std::optional<QString> providerErrorMessage(const QString& body) {
    const QString trimmed = body.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    // JSON without a recognised error entry falls through to the whole text; only a blank body
    // gives no message.
    if (const auto decoded = decodeJson(trimmed))
        if (const auto message = openAiErrorMessage(*decoded)) return shortenErrorText(*message);
    return shortenErrorText(trimmed);
}

QString shortenErrorText(const QString& text) {
    constexpr qsizetype kLimit = 300;
    const QString simplified = text.simplified();
    if (simplified.size() <= kLimit) return simplified;
    return simplified.left(kLimit) + QChar(0x2026);
}

QCoro::Task<QString> readErrorBody(HttpBodyStream& body, std::chrono::milliseconds chunkWait) {
    QByteArray collected;
    std::exception_ptr stopped;
    try {
        while (collected.size() < kErrorBodyLimit) {
            auto reading = body.next(chunkWait, kErrorBodyLimit - collected.size());
            const HttpBodyStream::Chunk chunk = co_await std::move(reading);
            if (chunk.status == HttpBodyStream::Status::end) break;
            // Thrown to reach the handler below, so a stall and a broken connection end the same
            // way.
            if (chunk.status == HttpBodyStream::Status::timedOut)
                throw HttpFailure(HttpFailureKind::receiveTimeout, QStringLiteral("No error body chunk in time"));
            collected += chunk.bytes;
        }
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped)
        logWarn(QStringLiteral("[ai] error body truncated"),
                {IntLogField(QStringLiteral("bytes"), collected.size()), TypeLogField(QStringLiteral("err"), stopped)});
    // The loop can stop at the limit with more of the body still to come.
    body.abort();
    // Decoded in one go, so a character split between two chunks stays whole.
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    co_return QString(decoder(collected));
}

QCoro::Task<std::unique_ptr<HttpBodyStream>> postStreaming(HttpClient http, QString pathOrUrl,
                                                           const CancelToken* cancel, QByteArray body) {
    HttpRequestOptions options;
    options.cancel = cancel;
    std::unique_ptr<HttpBodyStream> stream;
    try {
        auto opening = http.openStream("POST", pathOrUrl, std::move(body), options);
        stream = co_await std::move(opening);
    } catch (const HttpFailure& failure) {
        logError(QStringLiteral("[ai] POST failed"), std::current_exception(), {},
                 {IdLogField(QStringLiteral("path"), pathOrUrl), EnumLogField(QStringLiteral("kind"), failure.kind())});
        throw;
    }
    HttpResponse response = stream->response();
    // A sign-in page of the network or a website at the address: no model streams HTML.
    const QString type = response.header("Content-Type").value_or(QString()).trimmed().toLower();
    // Applies below 400 only: an HTML error page keeps its status and has its body read further
    // down. The prefix test allows for a charset after the type.
    if (response.statusCode < 400 &&
        (type.startsWith(QLatin1String("text/html")) || type.startsWith(QLatin1String("application/xhtml+xml"))))
        throw HttpFailure(HttpFailureKind::badResponse,
                          QStringLiteral("The server answered with a web page, not a model reply. A sign-in page of "
                                         "the network, or a website at this address, may be in the way: check the base "
                                         "URL in Settings."),
                          std::move(response));
    if (response.statusCode < 400) co_return stream;
    logError(QStringLiteral("[ai] POST returned an error status"), {}, {},
             {IdLogField(QStringLiteral("path"), pathOrUrl), IntLogField(QStringLiteral("http"), response.statusCode)});
    auto reading = readErrorBody(*stream);
    response.body = (co_await std::move(reading)).toUtf8();
    throw HttpFailure(HttpFailureKind::badResponse, QStringLiteral("HTTP status %1").arg(response.statusCode),
                      std::move(response));
}

}  // namespace tarnwell
