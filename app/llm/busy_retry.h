#pragma once
// Busy cloud providers and the bodies of error answers: when and how long to wait before another
// attempt, whether the account ran out of credit, and the provider's own error message.

#include "app/core/http/http_client.h"
#include "app/core/json.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace tarnwell {

class CancelToken;

inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kMaxBusyDelay{8000};
inline constexpr std::chrono::milliseconds kErrorBodyChunkWait{5000};

// The pause before attempt n + 1 after attempt n (from 0) failed, or none to give up: only cloud
// providers, at most three attempts, only busy failures.
std::optional<std::chrono::milliseconds> busyRetryDelay(std::exception_ptr error, int attempt,
                                                        const QString& providerId);
// An overload or rate-limit event in a stream; HTTP 429, 529 or 5xx unless the credit ran out.
bool isBusyFailure(std::exception_ptr error);
// The longest wait a "retry-after" header is taken for; a server that names more is asking for
// no retry soon, not for days.
inline constexpr qint64 kMaxRetryAfterSeconds = 3600;
// A single positive whole number of seconds in the response's "retry-after" header, at most
// kMaxRetryAfterSeconds.
std::optional<qint64> retryAfterSeconds(const HttpResponse& response);
std::optional<std::chrono::milliseconds> retryAfterDelay(const HttpFailure& failure);
bool isCreditExhausted(const QString& body);

// The error entry of a body given as text (openAiErrorMessage of its JSON), else the whole text;
// shortened either way.
std::optional<QString> providerErrorMessage(const QString& body);
// Trimmed, white space runs as one blank, at most 300 characters and "…".
QString shortenErrorText(const QString& text);

// Collects an error answer's body up to 64 KiB, waiting at most chunkWait for each chunk; what
// arrived before a stall or a broken connection counts. Malformed UTF-8 is replaced.
QCoro::Task<QString> readErrorBody(HttpBodyStream& body, std::chrono::milliseconds chunkWait = kErrorBodyChunkWait);
// POSTs the JSON body for a streamed answer. An error status throws HttpFailure (badResponse)
// whose response carries the error body as text; so does a web page (text/html), unread.
QCoro::Task<std::unique_ptr<HttpBodyStream>> postStreaming(HttpClient http, QString pathOrUrl,
                                                           const CancelToken* cancel, QByteArray body);

}  // namespace tarnwell
