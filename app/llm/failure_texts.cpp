/*
 * Turns a failure into a pair of texts: technical details and the sentence the user reads.
 * describeAiError rethrows the exception and chooses the sentence by its type. HTTP failures go on
 * to describeHttpFailure, which judges a reported context overflow first, then the status, then
 * the kind of failure. What no type, status or kind explains ends in describeFailureText, which
 * searches the message itself for known phrases. In each of these steps the first match wins, so
 * the order of the tests decides the result.
 */
#include "app/llm/failure_texts.h"

#include "app/core/elapsed_ticker.h"
#include "app/core/endpoint_reach.h"
#include "app/llm/busy_retry.h"
#include "app/llm/connection_test.h"
#include "app/llm/llm_errors.h"
#include "app/settings/provider_presets.h"
#include "app/logging/error_kinds.h"

#include <QRegularExpression>
#include <QUrl>

namespace tarnwell {

namespace {

const QString kAiService = QStringLiteral("the AI service");

// The comparison is case-sensitive and the phrases are written in lower case, so callers pass text
// that is already lowered.
bool containsAny(const QString& text, std::initializer_list<const char*> phrases) {
    for (const char* phrase : phrases)
        if (text.contains(QLatin1String(phrase))) return true;
    return false;
}

// Blank parts are left out, so an empty body puts no empty paragraph above the message. The parts
// that stay are not trimmed.
QString joinNonBlank(const QStringList& parts) {
    QStringList kept;
    for (const QString& part : parts)
        if (!part.trimmed().isEmpty()) kept << part;
    return kept.join(QStringLiteral("\n\n"));
}

// A parsed URL is cut down to its host, without port, path or user name. QUrl finds no host in an
// address typed without a scheme, such as "myserver/v1"; the address itself is then shown through
// withoutUserInfo, so that the sentence still names a target.
QString refusedHost(const QString& address) {
    const QUrl url(address.trimmed());
    return url.isValid() && !url.host().isEmpty() ? url.host() : withoutUserInfo(address);
}

// Specific causes have to stand above the general ones. Moving the test for error statuses in
// general above the credit, 429 or 529 tests would turn their advice into a bare "API error" line.
FailureTexts describeHttpFailure(const HttpFailure& failure, const QString& endpointName, const QString& providerId,
                                 const QString& providerLabel, const QString& address) {
    const std::optional<HttpResponse>& response = failure.response();
    // Credentials are masked before anything else reads the body. The details and the provider's
    // quoted words both derive from this string, so neither may be built from the raw response.
    const QString body = response ? maskCredentials(QString::fromUtf8(response->body), response->credentials) : QString();
    const QString message = failure.message().isEmpty() ? errorText(std::make_exception_ptr(failure)) : failure.message();
    const QString details = withoutUserInfo(joinNonBlank({body, message}));
    // Puts the same details beside whichever sentence is chosen. It holds details by reference, so
    // it may be used only inside this call.
    auto with = [&details](const QString& text) { return FailureTexts{details, text}; };
    const std::optional<QString> said = providerErrorMessage(body);
    // Tested before the status because a server can report an overflow with an ordinary error
    // status: a 400 would otherwise read "API error 400" without the advice to start a new chat.
    if (const QString overflow = contextOverflowText(details); !overflow.isEmpty()) return with(overflow);
    // An answer with a success status that could not be used is no API error: its message says why.
    const int status = response && response->statusCode >= 400 ? response->statusCode : 0;
    const bool cloud = isCloudProvider(providerId);
    if (status == 401) {
        // Tells a request sent without its header from a key that was turned down, since checking
        // the key does not help in the first case. The comparison uses a lowered copy; the quote
        // keeps the provider's own spelling.
        if (said && said->toLower().contains(QLatin1String("header is required")))
            return with(QStringLiteral("Authentication failed (401) — the provider says the authentication header was "
                                       "missing, which is a fault in this app rather than in your key. Please report "
                                       "it: \"") +
                        *said + QStringLiteral("\"."));
        if (!said) return with(QStringLiteral("Authentication failed (401) — check your API key in Settings."));
        return with(QStringLiteral("Authentication failed (401) — check your API key in Settings. The provider said: \"") +
                    *said + QStringLiteral("\"."));
    }
    if (status == 403)
        return with(cloud ? QStringLiteral("Access denied (403) — check your API key, and that it has access to this model.")
                          : QStringLiteral("Access denied (403) — check your API key."));
    if (status == 404)
        return with(cloud ? QStringLiteral("Not found (404) — ") + providerLabel +
                                QStringLiteral(" does not have this model. Open Settings and press Reload next to "
                                               "Model: the app will ask the provider what it actually serves and flag "
                                               "anything it no longer offers.")
                          : QStringLiteral("Not found (404) — verify the AI base URL in Settings. An OpenAI-compatible "
                                           "endpoint usually ends in /v1; also re-check the model name and provider "
                                           "selection."));
    // Judged by the body for any status that got this far. It has to precede the 429 test: an
    // account without credit that answers 429 would otherwise be told to try again shortly, and
    // waiting does not help there.
    if (response && isCreditExhausted(body)) {
        const QString site = providerId == QLatin1String(kOpenAiProviderId) ? QStringLiteral("platform.openai.com")
                                                                            : QStringLiteral("console.anthropic.com");
        return with(providerPresetById(providerId).label + QStringLiteral(" has no API credit left on this account. Add "
                                                                          "credit at ") +
                    site +
                    QStringLiteral(" (Settings → Billing) — the app and your API key are both fine, and waiting will "
                                   "not clear this."));
    }
    if (status == 429) {
        // The status is nonzero only when there is a response, so the dereference holds. Minutes
        // are rounded up so that the user is not sent back too early: 119 stays "119s", 120 gives
        // (120 + 59) / 60 = 2 min and 121 gives 180 / 60 = 3 min.
        if (const auto seconds = retryAfterSeconds(*response)) {
            // Past two minutes a count of seconds is hard to read.
            if (*seconds >= 120)
                return with(QStringLiteral("Rate limit reached (429) — try again in %1 min.").arg((*seconds + 59) / 60));
            return with(QStringLiteral("Rate limit reached (429) — try again in %1s.").arg(*seconds));
        }
        return with(QStringLiteral("Rate limit reached (429) — try again shortly."));
    }
    if (status == 529)
        return with(QStringLiteral("The provider is overloaded (529) — it is busy right now, not refusing you. Try "
                                   "again shortly."));
    // Searches the details rather than the extracted provider message, so the header name is found
    // even in a body from which no message could be read.
    if (status == 400 && details.contains(QLatin1String("anthropic-workspace-id")))
        return with(QStringLiteral("This API key is not tied to one workspace, so the request has to name the workspace "
                                   "it acts in. Put the workspace ID in Settings (Console → Settings → Workspaces, ID "
                                   "column) — or create a key scoped to a single workspace, which needs no ID at all."));
    // Takes the error statuses without a sentence of their own. The reason is the first nonempty
    // one of the provider's words, the HTTP reason phrase and the client's message: a 500 with an
    // empty body and the phrase "Internal Server Error" reads "API error 500 — Internal Server
    // Error". The number is filled in before the reason is appended, so a "%1" inside the reason
    // stays as it is.
    if (status != 0) {
        QString reason = said.value_or(QString());
        if (reason.isEmpty()) reason = response->statusMessage;
        if (reason.isEmpty()) reason = failure.message();
        if (reason.isEmpty()) reason = QStringLiteral("unknown");
        return with(QStringLiteral("API error %1 — ").arg(status) + reason);
    }
    // Reached without an error status: either there was no response, or one below 400 that could
    // not be used. From here the kind of failure is the best evidence.
    switch (failure.kind()) {
        case HttpFailureKind::connectionTimeout:
            return with(QStringLiteral("Could not connect to ") + endpointName +
                        QStringLiteral(" within 5s — nothing is listening, or a firewall is dropping the connection."));
        case HttpFailureKind::sendTimeout:
        case HttpFailureKind::receiveTimeout:
            return with(QStringLiteral("Connection timed out — check your network and AI settings."));
        case HttpFailureKind::badCertificate:
            return with(QStringLiteral("The server's TLS certificate was rejected. Check the address, or use http:// "
                                       "for a server on your own network."));
        // Skips the shared helper to leave the details empty: a stopped request has nothing to
        // look into.
        case HttpFailureKind::cancel: return FailureTexts{QString(), QStringLiteral("Stopped.")};
        case HttpFailureKind::connectionError:
            return with(QStringLiteral("Cannot reach AI service — check the base URL in Settings."));
        case HttpFailureKind::answerCutOff:
            return with(QStringLiteral("The answer from ") + endpointName +
                        QStringLiteral(" was cut off: the connection closed before all of it came. Try again."));
        case HttpFailureKind::redirectRefused:
            return with(QStringLiteral("The server tried to send this request on to ") +
                        failure.redirectTarget() +
                        QStringLiteral(", which is not the address in Settings, so the app stopped: nothing of the "
                                       "request, and no key, went there. Check the base URL in Settings."));
        case HttpFailureKind::tooLarge:
            return with(QStringLiteral("The answer from ") + endpointName +
                        QStringLiteral(" was far larger than any model answer, so the app stopped reading it. Check "
                                       "the base URL in Settings: it may not point at a model server."));
        case HttpFailureKind::redirectDropsBody:
            return with(QStringLiteral("The server redirected the request to ") + failure.redirectTarget() +
                        QStringLiteral(", an address that does not take it (only a GET without the request would go "
                                       "there), so no reply came. Check the base URL in Settings."));
        case HttpFailureKind::headersTooLarge:
            return with(QStringLiteral("The answer from ") + endpointName +
                        QStringLiteral(" came with headers too large to read (more than 100 fields, or one longer than "
                                       "8 KB), so the app stopped. Check the base URL in Settings: it may not point at "
                                       "a model server."));
        case HttpFailureKind::redirectLoop:
            return with(QStringLiteral("The server keeps redirecting the request in a loop, so no answer came. Check "
                                       "the base URL in Settings."));
        // These kinds say too little for a sentence of their own and leave the switch, so that the
        // message can decide below.
        case HttpFailureKind::badResponse:
        case HttpFailureKind::unknown: break;
    }
    // The client's failures carry no underlying error.
    if (failure.message().trimmed().isEmpty())
        return FailureTexts{withoutUserInfo(errorText(std::make_exception_ptr(failure))),
                            QStringLiteral("The request to ") + endpointName +
                                QStringLiteral(" failed before any reply arrived. Check the base URL and model in "
                                               "Settings, then run diagnostics.")};
    // The failure has a message of its own here, so its wording is searched for a known cause. The
    // provider's label is passed on, not the endpoint name, because the sentences there name the
    // service and add the address separately.
    return describeFailureText(errorText(std::make_exception_ptr(failure)), address, providerLabel);
}

}  // namespace

// unknownWhat is a clause that has to fit between "so" and "is unknown", for example "whether the
// model is installed". The address goes in exactly as passed.
QString unreadableModelListText(const QString& runtimeLabel, const QString& address, const QString& unknownWhat) {
    return runtimeLabel + QStringLiteral(" answers at ") + address +
           QStringLiteral(", but its model list could not be read, so ") + unknownWhat + QStringLiteral(" is unknown.");
}

// Removing the library's stock sentence can leave a space at the end or a double space in the
// middle; the second trim and the whitespace pass clear these up. Only runs of two or more
// characters are replaced, so a single line break survives.
QString cleanFailureMessage(const QString& message) {
    static const QRegularExpression whitespaceRun(QStringLiteral("\\s{2,}"));
    QString cleaned = message.trimmed();
    cleaned.remove(QStringLiteral("This indicates an error which most likely cannot be solved by the library."));
    cleaned = cleaned.trimmed();
    cleaned.replace(whitespaceRun, QStringLiteral(" "));
    return cleaned;
}

// An empty result means the message reports no overflow, and callers go on to their other tests.
QString contextOverflowText(const QString& message) {
    if (!containsAny(message.toLower(), {"exceed_context_size_error", "exceeds the available context size",
                                         "maximum context length"}))
        return {};
    // The counts are read from JSON fields in the message and shown only when both are found,
    // since one alone gives no comparison. With "n_prompt_tokens": 9000 and "n_ctx": 8192 the
    // sentence gains "(9000 tokens needed, 8192 available)".
    static const QRegularExpression promptTokens(QStringLiteral("\"n_prompt_tokens\"\\s*:\\s*(\\d+)"));
    static const QRegularExpression contextSize(QStringLiteral("\"n_ctx\"\\s*:\\s*(\\d+)"));
    const auto prompt = promptTokens.match(message);
    const auto context = contextSize.match(message);
    QString text = QStringLiteral("This chat is too long for the model's context");
    if (prompt.hasMatch() && context.hasMatch())
        text += QStringLiteral(" (") + prompt.captured(1) + QStringLiteral(" tokens needed, ") + context.captured(1) +
                QStringLiteral(" available)");
    return text + QStringLiteral(". Start a new chat, or load the model with a larger context length.");
}

// Recognizes by their words the conditions that describeHttpFailure knows by status 529 and 429.
// An error that arrives inside a stream comes as a message, without such a status to test. Empty
// means that neither phrase was found.
QString overloadPhraseText(const QString& message) {
    const QString lower = message.toLower();
    if (lower.contains(QLatin1String("overloaded")))
        return QStringLiteral("The provider is overloaded — it is busy right now, not refusing you. Try again shortly.");
    // The underscore ties this to error type names such as "rate_limit_error"; the ordinary words
    // "rate limit" do not match.
    if (lower.contains(QLatin1String("rate_limit")))
        return QStringLiteral("Rate limit reached — your account is sending faster than its quota allows. Try again "
                              "shortly.");
    return {};
}

// error must hold an exception, because rethrowing a null pointer is undefined behaviour. A blank
// address or an empty provider id is replaced by "the AI service", so the sentences still have a
// name to use.
FailureTexts describeAiError(std::exception_ptr error, const QString& address, const QString& providerId) {
    const QString endpointName = address.trimmed().isEmpty() ? kAiService : withoutUserInfo(address.trimmed());
    const QString providerLabel = providerId.isEmpty() ? kAiService : providerPresetById(providerId).label;
    // Prepared before the rethrow so that the handlers can share it as their details. Some
    // handlers put a more precise text or an empty one in its place.
    const QString description = withoutUserInfo(errorText(error));
    try {
        // Rethrowing is how the type inside the pointer is recovered. Handlers are tried from top
        // to bottom, so one for a derived type has to stand above the one for its base.
        std::rethrow_exception(error);
    } catch (const PromptTooLong& tooLong) {
        return {description, QStringLiteral("This chat is too long for the model's context (about %1 tokens needed, %2 "
                                            "available). Start a new chat, or ask about a smaller part of the map.")
                                 .arg(tooLong.needed())
                                 .arg(tooLong.available())};
    } catch (const CloudPromptLimitExceeded& limit) {
        return {description, QStringLiteral("About %1 tokens would be sent to %2 — more than the %3-token limit set in "
                                            "Settings. Ask about a smaller part of the map, or raise the limit under the "
                                            "provider.")
                                 .arg(limit.estimatedTokens())
                                 .arg(limit.providerLabel())
                                 .arg(limit.limit())};
    } catch (const ReplyStalled& stalled) {
        // The cast cuts to whole minutes: a wait of 5 min 40 s is reported as 5 min.
        const qint64 minutes = std::chrono::duration_cast<std::chrono::minutes>(stalled.waited()).count();
        if (stalled.stillGenerating())
            return {description, QStringLiteral("The model was still generating after %1 min, so the app stopped waiting. "
                                                "It may be running short of GPU memory — close other models, or try a "
                                                "smaller one.")
                                     .arg(minutes)};
        return {description, QStringLiteral("The model sent nothing for %1 min, so the app stopped waiting. Check that "
                                            "it is loaded and not sharing memory with another model.")
                                 .arg(minutes)};
    } catch (const EditsUnparseable& unparseable) {
        // The second placeholder is only the plural ending: one attempt gives "1 time", three give
        // "3 times".
        return {description,
                QStringLiteral("The model replied, but nothing in it was a map change the app could read. Tried %1 "
                               "time%2 over %3. Try again, or pick another model in Settings.")
                    .arg(unparseable.attempts())
                    .arg(unparseable.attempts() == 1 ? QString() : QStringLiteral("s"))
                    .arg(formatWaitTime(unparseable.timeSpent()))};
    } catch (const EmptyReply& empty) {
        // One exception type covers two cases, so each writes its own details to keep them apart.
        if (empty.reasoningOnly())
            return {QStringLiteral("The model streamed only reasoning and no answer text."),
                    QStringLiteral("The model spent the whole reply thinking and never answered. Ask something more "
                                   "specific, or choose another model in Settings.")};
        return {QStringLiteral("The model closed the stream without producing any text."),
                QStringLiteral("The model returned an empty reply. Ask again, or choose another model in Settings.")};
    } catch (const ReplyCutOff&) {
        return {description, ReplyCutOff::userText()};
    } catch (const StreamServerError& server) {
        // Overflow and overload are looked for first because they come with advice. Only a message
        // that fits neither is quoted as the server's own words.
        const QString message = server.message();
        QString text = contextOverflowText(message);
        if (text.isEmpty()) text = overloadPhraseText(message);
        if (text.isEmpty()) text = QStringLiteral("The server stopped generating: ") + message;
        return {message, text};
    } catch (const CleartextRefused& refused) {
        return {description, QStringLiteral("Refusing to send map content unencrypted to ") +
                                 refusedHost(refused.address()) +
                                 QStringLiteral(". Use https://, or point at a server on your own network.")};
    } catch (const UserFacingError& userFacing) {
        // The message is already written for the user and becomes the whole text; repeating it as
        // details would add nothing.
        return {QString(), userFacing.message()};
    } catch (const HttpFailure& failure) {
        return describeHttpFailure(failure, endpointName, providerId, providerLabel, address);
    } catch (...) {
    }
    // Every type without a handler arrives here, even one not derived from std::exception. The
    // unstripped text can be passed because describeFailureText removes user info from its details
    // itself.
    return describeFailureText(errorText(error), address, providerLabel);
}

// Serves installer failures as well as requests, which is why password and download texts stand
// among the network ones. The phrases overlap, so moving a test up or down changes what mixed
// messages say.
FailureTexts describeFailureText(const QString& message, const QString& address, const QString& serviceLabel) {
    if (message.trimmed().isEmpty()) return {QString(), QStringLiteral("Unknown error.")};
    const QString details = withoutUserInfo(cleanFailureMessage(message));
    // Phrases are matched against the cleaned text: a "connection  refused" with two spaces has
    // become one phrase by now.
    const QString lower = details.toLower();
    const QString& label = serviceLabel;
    const QString at = withoutUserInfo(address.trimmed());
    auto with = [&details](const QString& text) { return FailureTexts{details, text}; };
    // Decides how ambiguous phrases are read. "curl: (" counts as a failed download only when the
    // message mentions an installer, and "permission denied" is blamed on the service's own files
    // only when it does not.
    const bool installer = lower.contains(QLatin1String("installer"));
    if (containsAny(lower, {"connection refused", "errno = 111", "econnrefused", "socketexception", "connection errored"}))
        return with(QStringLiteral("Couldn't reach ") + label + QStringLiteral(" at ") + at +
                    QStringLiteral(". The service may have stopped."));
    // The spaced form matches prose, the joined one identifiers such as "connectionTimeout" after
    // lowering. The receive and send tests below are paired in the same way.
    if (containsAny(lower, {"connection timeout", "connectiontimeout"}))
        return with(QStringLiteral("Connection to ") + label + QStringLiteral(" timed out."));
    if (containsAny(lower, {"receive timeout", "receivetimeout"})) return with(label + QStringLiteral(" did not respond in time."));
    if (containsAny(lower, {"send timeout", "sendtimeout"}))
        return with(QStringLiteral("Could not send the request to ") + label + QStringLiteral("."));
    // pkexec: PAM's "Authentication failure", and "Not authorized" after the attempts ran out.
    if (containsAny(lower, {"authentication failure", "not authorized", "password was incorrect", "administrator username"}))
        return with(QStringLiteral("Install failed — the administrator password was incorrect. Try again and enter your "
                                   "login password."));
    // pkexec: "Request dismissed" when the password dialog is closed.
    if (containsAny(lower, {"pkexec dismissed", "user did not grant permission", "request dismissed"}))
        return with(QStringLiteral("Install canceled — administrator approval is required to install ") + label +
                    QStringLiteral("."));
    // So short a word matches "canceled", "cancelled" and "cancellation" alike. It stays below the
    // pkexec phrases, so a message that has both keeps the sentence about administrator approval.
    if (lower.contains(QLatin1String("cancel"))) return with(QStringLiteral("Canceled."));
    if (lower.contains(QLatin1String("could not download installer")) ||
        (installer && containsAny(lower, {"curl: (", "could not resolve host"})))
        return with(QStringLiteral("Could not download the ") + label + QStringLiteral(" installer."));
    // An installer message with one of these phrases falls through to the tests below, where
    // "installer failed" or a checksum can still explain it.
    if (!installer && containsAny(lower, {"no such file or directory", "permission denied", "enoent", "eacces"}))
        return with(label + QStringLiteral(" couldn't read or write its own files. Restart ") + label +
                    QStringLiteral(" and try again."));
    // The space before the number keeps out longer numbers that merely end in it: "port 8404" does
    // not match. The status tests that follow rely on the same space.
    if (containsAny(lower, {"model not found", "no such model", "pull model manifest", "manifest unknown",
                            "manifest not found", " 404"}))
        return with(label + QStringLiteral(" doesn't have that model tag. The registry may not host it yet."));
    if (lower.contains(QLatin1String(" 401"))) return with(QStringLiteral("Authentication failed (401)."));
    if (lower.contains(QLatin1String(" 403"))) return with(QStringLiteral("Access denied (403)."));
    if (lower.contains(QLatin1String(" 429"))) return with(QStringLiteral("Rate limit reached. Try again shortly."));
    // These server errors share one sentence, since the advice to try again is the same for each.
    if (containsAny(lower, {" 500", " 502", " 503"}))
        return with(label + QStringLiteral(" returned a server error. Try again shortly."));
    // pkexec exits with 126 when the user dismissed the dialog; dpkg and apt report a failed step so.
    if (containsAny(lower, {"exit status 126", "exit code 126"})) return with(QStringLiteral("Install canceled by the user."));
    if (lower.contains(QLatin1String("returned an error code")))
        return with(QStringLiteral("Installer encountered a fatal error."));
    // Stands above the "installer failed" test so that the cause wins: "installer failed: checksum
    // mismatch" is reported as a failed integrity check.
    if (containsAny(lower, {"integrity", "sha-256", "sha256", "checksum"}))
        return with(QStringLiteral("Installer integrity check failed — refusing to run it."));
    // The general installer text, used when none of the more specific causes above was found in
    // the message.
    if (lower.contains(QLatin1String("installer failed")))
        return with(QStringLiteral("The ") + label + QStringLiteral(" installer failed."));
    // Qt's words when a gzip, deflate or br body does not unpack.
    if (lower.contains(QLatin1String("decompression failed")))
        return with(QStringLiteral("The answer from ") + label +
                    QStringLiteral(" could not be unpacked: its compression is broken. Try again; if it keeps "
                                   "happening, check any proxy between this computer and ") +
                    label + QStringLiteral("."));
    // No phrase matched, so the cleaned message serves as both details and sentence: the user sees
    // the technical wording rather than a guess at the cause.
    return with(details);
}

}  // namespace tarnwell
