/*
 * Sends a conversation to the configured model server, handing the reply on piece by piece or
 * whole, and also lists a provider's models. Both ways of sending run the same steps in order:
 * guard, redact, beforeSend, context fit, logging, then the attempts. Redaction replaces the
 * messages before they are measured, logged or sent, so later steps must use the replaced ones. A
 * failed attempt is repeated only if steps.busyRetryDelay names a delay, and a stream only if none
 * of its pieces has reached the caller. Whole replies are read per wire dialect, and a reply cut
 * off at its length limit becomes an error instead of an answer.
 */
#include "app/llm/llm_client.h"

#include "app/core/http/http_client.h"
#include "app/core/text_helpers.h"
#include "app/llm/llm_errors.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/stream_events.h"
#include "app/llm/stream_readers.h"
#include "app/llm/token_estimate.h"
#include "app/llm/wire_requests.h"
#include "app/settings/provider_presets.h"
#include "app/logging/logger.h"

#include <algorithm>

namespace tarnwell {

namespace {

// completeOnce replaces each of these in a finished reply with a plain space.
const QChar kWordStart(0x2581);

// Ends a request's model-memory activity exactly once, whichever way the request ends.
class ActivityGuard {
public:
    ActivityGuard() = default;
    explicit ActivityGuard(std::function<void()> end) : end_(std::move(end)) {}
    // A copy would run the end callback a second time. beginActivity can still return a guard by
    // value, because the returned temporary is built directly in the caller's variable.
    ActivityGuard(const ActivityGuard&) = delete;
    ActivityGuard& operator=(const ActivityGuard&) = delete;
    ~ActivityGuard() { endNow(); }
    void endNow() {
        // The callback is taken out before it is called, so the destructor finds nothing left to
        // do after an explicit endNow.
        if (auto end = std::exchange(end_, nullptr)) end();
    }

private:
    std::function<void()> end_;
};

// When the fit does not spill or no tracker is set, the guard is empty and ending it does nothing.
ActivityGuard beginActivity(const LlmClient& client, const ContextFit& fit, const AiSettings& settings) {
    if (!fit.spills || !client.memoryActivities) return ActivityGuard();
    return ActivityGuard(client.memoryActivities->beginOffloaded(settings.model));
}

void logReplySummary(const QString& text, const QString& reasoning, const QString& toolCalls) {
    if (!reasoning.isEmpty())
        logDebug(QStringLiteral("[ai] reply had reasoning"), {CharCountLogField(QStringLiteral("reasoning"), reasoning)});
    if (!toolCalls.isEmpty())
        logDebug(QStringLiteral("[ai] reply had tool calls"), {CharCountLogField(QStringLiteral("calls"), toolCalls)});
    logDebug(QStringLiteral("[ai] reply text"), {CharCountLogField(QStringLiteral("text"), text)});
}

// Collects what reached the caller and logs it when the request ends, also when the caller
// stopped reading.
class ReplySummary {
public:
    ~ReplySummary() { logReplySummary(text_, reasoning_, toolCalls_); }
    void add(const StreamPiece& piece) {
        text_ += piece.text;
        reasoning_ += piece.reasoning;
        // A delta with a name opens a new line, and argument fragments are appended as they come:
        // index 0, name "find" and the fragments {"q": and "x"} give the line #0 find {"q":"x"}.
        for (const ToolCallDelta& delta : piece.deltas) {
            if (delta.name)
                toolCalls_ += QStringLiteral("\n#%1 %2 ").arg(delta.index).arg(*delta.name);
            toolCalls_ += delta.argumentsFragment;
        }
    }

private:
    QString text_;
    QString reasoning_;
    QString toolCalls_;
};

void logWire(const WireMessages& messages, const AiSettings& settings, const std::optional<OrderedJson>& tools) {
    const WireDialect dialect = wireDialectFor(settings);
    for (qsizetype i = 0; i < messages.size(); ++i)
        logDebug(QStringLiteral("[ai] message on the wire"),
                 {IntLogField(QStringLiteral("n"), i + 1), IntLogField(QStringLiteral("of"), messages.size()),
                  CharCountLogField(QStringLiteral("wire"), fromUtf8(compactJson(messages[i]->toWire(dialect))))});
    if (tools && !tools->empty())
        logDebug(QStringLiteral("[ai] tools offered"), {IntLogField(QStringLiteral("tools"), qint64(tools->size())),
                                                        CharCountLogField(QStringLiteral("wire"),
                                                                          fromUtf8(compactJson(*tools)))});
}

// The body of a reply read whole. One that is not JSON is a bad answer of the server, in words a
// user can act on rather than the parser's.
OrderedJson replyJson(const HttpResponse& response) {
    // Both failures carry the response, so answerStatusOf can still read the status code from
    // them.
    try {
        return parseJson(response.body.toStdString());
    } catch (const JsonTooDeep& error) {
        throw answerNestedTooDeep(error, response);
    } catch (const FormatException&) {
        throw HttpFailure(HttpFailureKind::badResponse,
                          QStringLiteral("The server's answer was not JSON \u2014 it may not be a model server. Check "
                                         "the base URL in Settings."),
                          response);
    }
}

// A missing or wrongly typed step on the way gives an empty string, so an unexpected reply shape
// ends as an empty reply and not as an exception.
std::string textAt(const OrderedJson& object, const char* outer, const char* inner) {
    if (!object.is_object()) return {};
    const auto first = object.find(outer);
    if (first == object.end() || !first->is_object()) return {};
    const auto second = first->find(inner);
    return second != first->end() && second->is_string() ? second->get<std::string>() : std::string();
}

}  // namespace

// A replyTimeLimit that is set takes precedence over the receive timeout of the settings.
std::chrono::milliseconds LlmClient::stallLimitFor(const AiSettings& settings) const {
    return replyTimeLimit ? replyTimeLimit(settings) : receiveTimeoutFor(settings);
}

// The messages and settings are references held across a suspension, so the caller must keep them
// alive until the task is done; stream and complete own theirs in their coroutine frames.
QCoro::Task<ContextFit> LlmClient::resolveContextFit(AiFeature feature, const WireMessages& messages,
                                                      const AiSettings& settings) const {
    if (!contextFitter) co_return ContextFit();
    // The estimate covers the messages and the feature's output budget together, since the reply
    // needs room as well as the prompt.
    const qint64 needed = estimateRequestTokens(messages, budgetProfileFor(settings).outputBudget(feature));
    auto fitting = contextFitter(needed, settings);
    co_return co_await std::move(fitting);
}

LogFields requestLogFields(const AiSettings& settings, AiFeature feature, bool stream, const WireMessages& messages,
                           std::optional<int> window) {
    qint64 chars = 0;
    for (const auto& message : messages) chars += message->plainText().size();
    LogFields fields{IdLogField(QStringLiteral("provider"), settings.providerId),
                     IdLogField(QStringLiteral("model"), settings.model),
                     EnumLogField(QStringLiteral("feature"), feature),
                     BoolLogField(QStringLiteral("stream"), stream),
                     IntLogField(QStringLiteral("msgs"), messages.size()),
                     IntLogField(QStringLiteral("chars"), chars)};
    if (window) fields.push_back(IntLogField(QStringLiteral("ctx"), *window));
    return fields;
}

// Finds the usage object at the top level of an event or inside its "message" member, the top
// level taking precedence. An event without one is ignored.
void logUsage(const LlmClient& client, const OrderedJson& event, const LogFields& fields) {
    const OrderedJson* usage = nullptr;
    if (event.is_object()) {
        if (auto found = event.find("usage"); found != event.end() && found->is_object())
            usage = &*found;
        else if (auto message = event.find("message"); message != event.end() && message->is_object())
            if (auto inner = message->find("usage"); inner != message->end() && inner->is_object()) usage = &*inner;
    }
    if (!usage) return;
    auto count = [usage](const char* key) -> qint64 {
        const auto found = usage->find(key);
        return found != usage->end() ? wholeNumber(*found).value_or(0) : 0;
    };
    const qint64 in = count("input_tokens");
    const qint64 out = count("output_tokens");
    // A missing count reads as 0, and only when both are 0 is there nothing to report. An event
    // with 120 input tokens and no output count is passed on as 120 and 0.
    if (in == 0 && out == 0) return;
    LogFields line{IntLogField(QStringLiteral("in"), in), IntLogField(QStringLiteral("out"), out)};
    line.insert(line.end(), fields.begin(), fields.end());
    logDebug(QStringLiteral("[ai] usage"), line);
    if (client.onUsage) client.onUsage(in, out);
}

QCoro::AsyncGenerator<StreamPiece> LlmClient::stream(CancelToken cancel, AiFeature feature, WireMessages messages,
                                                     AiSettings settings, StreamOptions options) {
    // A generator can outlive the caller's own pointer to the client, so it holds one itself. The
    // other arguments are taken by value for the same reason.
    std::shared_ptr<const LlmClient> self = shared_from_this();
    // The guard sees the messages as they were before redaction, and if it throws, nothing has
    // been measured, logged or sent yet.
    if (steps.guard) steps.guard(feature, messages, settings);
    if (steps.redact) messages = steps.redact(messages, settings);
    if (beforeSend) beforeSend(settings);
    ContextFit fit;
    // A caller that has already worked out the fit passes it in, which skips a second estimate and
    // fitting.
    if (options.contextFit) {
        fit = *options.contextFit;
    } else {
        auto fitting = resolveContextFit(feature, messages, settings);
        fit = co_await std::move(fitting);
    }
    LogFields fields = requestLogFields(settings, feature, true, messages, fit.window);
    if (options.tools) fields.push_back(IntLogField(QStringLiteral("tools"), qint64(options.tools->size())));
    logDebug(QStringLiteral("[ai] request"), fields);
    logWire(messages, settings, options.tools);
    // Taken once before the loop, so the attempts share one starting point and times measured from
    // it include earlier attempts and the waits between them.
    const auto start = clock->now();
    ActivityGuard activity = beginActivity(*this, fit, settings);
    ReplySummary summary;

    StreamAttempt attempt{self, cancel, feature, messages, settings, start, fields, options.tools, fit.window};
    for (int attemptNumber = 0;; ++attemptNumber) {
        bool delivered = false;
        std::exception_ptr failure;
        try {
            auto pieces = readSseReply(attempt);
            for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) {
                // Set before the yield: once a piece is out, a second attempt would repeat text
                // the caller already has, so a later failure is passed on without a retry.
                delivered = true;
                // Recorded before the yield, because a caller that stops reading destroys the
                // generator there and the piece would be missing from the summary.
                summary.add(*it);
                co_yield *it;
            }
        } catch (...) {
            // Only stored here, since co_await is not allowed inside a catch handler and the retry
            // has to sleep.
            failure = std::current_exception();
        }
        if (!failure) co_return;
        const auto delay = !delivered && steps.busyRetryDelay
                               ? steps.busyRetryDelay(failure, attemptNumber, settings.providerId)
                               : std::nullopt;
        if (!delay) std::rethrow_exception(failure);
        // The log names the attempt about to start: attemptNumber counts from 0, so the first
        // failure logs attempt 2. The 3 is only text here; busyRetryDelay decides how often a
        // request is repeated.
        LogFields retryFields{DurationLogField(QStringLiteral("in"), *delay),
                              IntLogField(QStringLiteral("attempt"), attemptNumber + 2),
                              IntLogField(QStringLiteral("of"), 3)};
        retryFields.insert(retryFields.end(), fields.begin(), fields.end());
        logWarn(QStringLiteral("[ai] provider was busy, retrying"), retryFields);
        co_await clock->sleep(*delay);
    }
}

QCoro::AsyncGenerator<TextAndReasoning> LlmClient::streamText(CancelToken cancel, AiFeature feature,
                                                              WireMessages messages, AiSettings settings) {
    // The inner generator lives in this frame, so a caller that stops reading ends the underlying
    // request's generator too.
    auto pieces = stream(std::move(cancel), feature, std::move(messages), std::move(settings));
    for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) {
        const StreamPiece& piece = *it;
        // Pieces that carry nothing but tool call deltas are dropped, as the result type has no
        // place for them.
        if (piece.text.isEmpty() && piece.reasoning.isEmpty()) continue;
        // A braced temporary in a co_yield is destroyed twice by g++ 12: yield a local.
        TextAndReasoning next{piece.text, piece.reasoning};
        co_yield next;
    }
}

// Returns the whole reply, which may be empty, and rethrows the last failure once no further retry
// is granted. The feature is fixed to searchTerms, for the budget as well as the request body.
QCoro::Task<QString> LlmClient::complete(WireMessages messages, AiSettings settings) {
    const AiFeature feature = AiFeature::searchTerms;
    std::shared_ptr<const LlmClient> self = shared_from_this();
    if (steps.guard) steps.guard(feature, messages, settings);
    if (steps.redact) messages = steps.redact(messages, settings);
    if (beforeSend) beforeSend(settings);
    auto fitting = resolveContextFit(feature, messages, settings);
    const ContextFit fit = co_await std::move(fitting);
    const LogFields fields = requestLogFields(settings, feature, false, messages, fit.window);
    logDebug(QStringLiteral("[ai] request"), fields);
    logWire(messages, settings, std::nullopt);
    const auto start = clock->now();
    ActivityGuard activity = beginActivity(*this, fit, settings);
    std::exception_ptr failure;
    // Nothing reaches the caller before the reply is complete, so a failure at any point of an
    // attempt may be retried, unlike in stream.
    for (int attemptNumber = 0;; ++attemptNumber) {
        try {
            auto once = completeOnce(messages, settings, fit, fields, start);
            QString reply = co_await std::move(once);
            logReplySummary(reply, QString(), QString());
            activity.endNow();
            co_return reply;
        } catch (...) {
            // Kept in a variable outside the loop: the wait cannot happen inside the handler, and
            // the code after the loop logs and rethrows it.
            failure = std::current_exception();
        }
        const auto delay = steps.busyRetryDelay ? steps.busyRetryDelay(failure, attemptNumber, settings.providerId)
                                                : std::nullopt;
        if (!delay) break;
        LogFields retryFields{DurationLogField(QStringLiteral("in"), *delay),
                              IntLogField(QStringLiteral("attempt"), attemptNumber + 2),
                              IntLogField(QStringLiteral("of"), 3)};
        retryFields.insert(retryFields.end(), fields.begin(), fields.end());
        logWarn(QStringLiteral("[ai] provider was busy, retrying"), retryFields);
        co_await clock->sleep(*delay);
    }
    // Reached only when retries have ended. The logged time runs from before the first attempt, so
    // it includes the waits.
    LogFields failed = fields;
    failed.push_back(TypeLogField(QStringLiteral("err"), failure));
    failed.push_back(DurationLogField(QStringLiteral("took"), clock->now() - start));
    logWarn(QStringLiteral("[ai] request failed"), failed);
    activity.endNow();
    std::rethrow_exception(failure);
}

// Makes one attempt and leaves retrying to complete, whose frame keeps the referenced messages,
// settings, fit and fields alive while this task runs.
QCoro::Task<QString> LlmClient::completeOnce(const WireMessages& messages, const AiSettings& settings,
                                             const ContextFit& fit, const LogFields& fields,
                                             std::chrono::system_clock::time_point start) const {
    const AiFeature feature = AiFeature::searchTerms;
    HttpClient http = createProviderHttpClient(settings);
    auto took = [&] { return DurationLogField(QStringLiteral("took"), clock->now() - start); };
    HttpRequestOptions options;
    // The limit covers the request as a whole, because no pieces arrive in between that could show
    // progress.
    options.totalLimit = stallLimitFor(settings);
    options.clock = clock;
    options.bodyLimit = kCompletionBodyLimit;
    // This coroutine reaches http and options through its closure, so the lambda must stay a named
    // local that outlives each call.
    auto post = [&http, &options](const QString& path, const OrderedJson& body) -> QCoro::Task<OrderedJson> {
        auto sending = http.send("POST", path, QByteArray::fromStdString(compactJson(body)), options);
        const HttpResponse response = co_await std::move(sending);
        co_return replyJson(response);
    };
    // A reply stopped at the length limit is unfinished, so it is not handed on as the answer.
    auto cutOff = [&] {
        LogFields capFields = fields;
        capFields.push_back(took());
        logWarn(QStringLiteral("[ai] reply hit the output cap"), capFields);
        return StreamServerError(QString::fromUtf8(kCutOffMessage));
    };
    QString reply;
    switch (wireDialectFor(settings)) {
        case WireDialect::ollamaNative: {
            const int window = ollamaContextWindow(fit.window, messages, settings, feature);
            auto posting = post(ollamaChatUrl(settings.baseUrl), ollamaBody(feature, messages, window, settings, false,
                                                                             std::nullopt));
            const OrderedJson body = co_await std::move(posting);
            // Checked before the text is taken, so a partial reply is discarded. The exception
            // passes through the catch in complete, which asks busyRetryDelay about it like any
            // other failure.
            if (ollamaLineCutOff(body)) throw cutOff();
            reply = fromUtf8(textAt(body, "message", "content"));
            break;
        }
        case WireDialect::openAiChat: {
            auto posting =
                post(chatCompletionsPath(settings.baseUrl), openAiChatBody(feature, messages, settings, false, std::nullopt));
            const OrderedJson body = co_await std::move(posting);
            // For a body that is not an object the iterator only fills the variable; the condition
            // below tests the body first, so it is not dereferenced.
            const auto choices = body.is_object() ? body.find("choices") : body.end();
            if (!body.is_object() || choices == body.end() || !choices->is_array() || choices->empty()) {
                logWarn(QStringLiteral("[ai] reply carried no choices"), fields);
                // A reply without choices counts as an empty answer, not as a failure, so it is
                // not retried.
                co_return QString();
            }
            if (openAiChunkCutOff(body)) throw cutOff();
            reply = fromUtf8(textAt(choices->front(), "message", "content"));
            break;
        }
        case WireDialect::anthropicMessages: {
            // The learned ceiling, if there is one, goes into building the request. The body is
            // kept in a local because the cut-off branch reads max_tokens back from it.
            const std::optional<int> cap = learnedOutputCeiling ? learnedOutputCeiling(settings) : std::nullopt;
            const OrderedJson request = anthropicBody(feature, cap, messages, settings, false, std::nullopt);
            auto posting = post(anthropicMessagesUrl(settings.baseUrl), request);
            const OrderedJson body = co_await std::move(posting);
            // Runs ahead of the cut-off check so that tokens spent on an unfinished reply are
            // reported too.
            logUsage(*this, body, fields);
            if (body.is_object() && body.value("stop_reason", OrderedJson()) == "max_tokens") {
                const qint64 asked = request["max_tokens"].get<qint64>();
                // Stays unset when the server gives no usable count, so the message can say "an
                // unreported number of" instead of claiming 0.
                std::optional<qint64> produced;
                if (const auto usage = body.find("usage"); usage != body.end() && usage->is_object())
                    if (const auto out = usage->find("output_tokens"); out != usage->end()) produced = wholeNumber(*out);
                LogFields capFields = fields;
                capFields.push_back(IntLogField(QStringLiteral("asked"), asked));
                if (produced) capFields.push_back(IntLogField(QStringLiteral("produced"), *produced));
                capFields.push_back(took());
                logWarn(QStringLiteral("[ai] reply hit the output cap"), capFields);
                // Called before the throw, so the owner hears of the hit as well as the caller
                // that gets the error.
                if (onOutputCapHit) onOutputCapHit(settings);
                throw StreamServerError(
                    QStringLiteral("The reply was cut off at the length limit before it finished (asked for %1 "
                                   "output tokens, the model produced %2). Ask for a smaller part of the map, or "
                                   "pick a model with a larger output limit.")
                        .arg(asked)
                        .arg(produced ? QString::number(*produced) : QStringLiteral("an unreported number of")));
            }
            // Text blocks are joined in order without a separator, and blocks of other types are
            // skipped: text "ab", a tool call and text "cd" give "abcd".
            if (body.is_object())
                if (const auto content = body.find("content"); content != body.end() && content->is_array())
                    for (const OrderedJson& block : *content)
                        if (block.is_object() && block.value("type", OrderedJson()) == "text" &&
                            block.contains("text") && block["text"].is_string())
                            reply += fromUtf8(block["text"].get<std::string>());
            break;
        }
    }
    // Applies to the replies of all three dialects, after their text has been gathered.
    reply.replace(kWordStart, QLatin1Char(' '));
    if (!reply.isEmpty()) {
        logDebug(QStringLiteral("[ai] reply"), {CharCountLogField(QStringLiteral("reply"), reply), took()});
    } else {
        // An empty reply is logged as a warning but still returned, so callers must be ready for
        // an empty string.
        LogFields empty = fields;
        empty.push_back(took());
        logWarn(QStringLiteral("[ai] empty reply"), empty);
    }
    co_return reply;
}

// Gives a status only for an HttpFailure that carries a response. A null pointer, a failure
// without a response or another exception type gives none.
std::optional<int> answerStatusOf(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        if (failure.response()) return failure.response()->statusCode;
    } catch (...) {
    }
    return std::nullopt;
}

HttpFailure answerNestedTooDeep(const JsonTooDeep& error, std::optional<HttpResponse> response) {
    return HttpFailure(HttpFailureKind::badResponse,
                       QStringLiteral("The server's answer nests more than %1 levels deep, far deeper than any model "
                                      "answer, so the app stopped reading it. Check the base URL in Settings: it may "
                                      "not point at a model server.")
                           .arg(error.maxDepth()),
                       std::move(response));
}

// Null means the list cannot be read, while an empty list is readable and returned. With the name
// key "id", [{"size":1}] gives null, but [{"size":1},{"id":"a"}] is returned whole, so callers
// must skip unnamed entries themselves. The pointer reaches into reply and must not outlive it.
const OrderedJson* modelListIn(const OrderedJson& reply, const char* key, std::initializer_list<const char*> nameKeys) {
    if (!reply.is_object()) return nullptr;
    const auto list = reply.find(key);
    if (list == reply.end() || !list->is_array()) return nullptr;
    const auto named = [nameKeys](const OrderedJson& entry) {
        return entry.is_object() && std::ranges::any_of(nameKeys, [&entry](const char* name) {
                   const auto found = entry.find(name);
                   return found != entry.end() && found->is_string();
               });
    };
    // Entries none of which names a model tell of no model: such a list is not one to read.
    return list->empty() || std::ranges::any_of(*list, named) ? &*list : nullptr;
}

// A failure inside the try block is logged and returned as the first member with an empty list, so
// callers check that pointer instead of catching. A null pointer with an empty list means the
// server has no models to offer.
QCoro::Task<std::pair<std::exception_ptr, QStringList>> listProviderModels(AiSettings settings) {
    try {
        // Comes before the client is built, so an address that is not allowed is never contacted.
        requireTransportAllowed(settings.baseUrl);
        HttpClient http = createProviderHttpClient(settings);
        HttpRequestOptions options;
        options.receiveTimeout = std::chrono::seconds(10);
        options.bodyLimit = kModelListBodyLimit;
        auto getting = http.get(modelListPath(settings.baseUrl), options);
        const HttpResponse response = co_await std::move(getting);
        const OrderedJson body = replyJson(response);
        const OrderedJson* data = modelListIn(body, "data", {"id"});
        if (!data)
            throw HttpFailure(HttpFailureKind::badResponse,
                              QStringLiteral("The server answers, but its model list could not be read \u2014 it may "
                                             "not be a model server. Check the base URL in Settings."),
                              response);
        QStringList ids;
        // modelListIn asks for just one named entry, so each entry is checked again here and those
        // without a string id are left out.
        for (const OrderedJson& model : *data)
            if (model.is_object() && model.contains("id") && model["id"].is_string())
                ids << fromUtf8(model["id"].get<std::string>());
        // QString compares by character code, so upper case sorts before lower case: "Zeta" comes
        // before "alpha".
        std::sort(ids.begin(), ids.end());
        logDebug(QStringLiteral("[ai] models listed"), {IdLogField(QStringLiteral("provider"), settings.providerId),
                                                        IntLogField(QStringLiteral("available"), ids.size())});
        co_return std::make_pair(std::exception_ptr(), ids);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logError(QStringLiteral("[ai] listing models failed"), error, {},
                 {IdLogField(QStringLiteral("provider"), settings.providerId),
                  LogUrlField(QStringLiteral("at"), settings.baseUrl)});
        co_return std::make_pair(error, QStringList());
    }
}

QString formatModelList(const QStringList& ids) {
    if (ids.isEmpty()) return QStringLiteral("(none)");
    // Exactly six names are shown without the dots; with eight, the first six are followed by ",
    // ...".
    return shownNames(ids.mid(0, 6)).join(QStringLiteral(", ")) + (ids.size() > 6 ? QStringLiteral(", ...") : QString());
}

// No value means the settings were unusable and no request was made; an empty string means the
// model answered without text. Failures of the request reach the caller as exceptions.
QCoro::Task<std::optional<QString>> requestSearchTerms(std::shared_ptr<LlmClient> client, AiSettings settings,
                                                       QString prompt) {
    // Has to be read before settings is moved into the request below.
    if (!settings.isUsable()) co_return std::nullopt;
    WireMessages messages{wire(ChatMessage::user(prompt))};
    auto completing = client->complete(std::move(messages), std::move(settings));
    co_return co_await std::move(completing);
}

}  // namespace tarnwell
