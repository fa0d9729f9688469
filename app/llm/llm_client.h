#pragma once
// The one road to a language model: streamed chat requests and one-shot completions in the
// provider's dialect, the model list, and the hooks that tie requests to the rest of the app.

#include "app/core/cancel_token.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/llm/busy_retry.h"
#include "app/llm/llm_types.h"
#include "app/llm/request_guards.h"
#include "app/llm/wire_message.h"
#include "app/settings/ai_settings.h"
#include "app/logging/log_fields.h"

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

// Where the model-memory activity of a request that spills off the GPU is shown.
class ModelMemoryActivitySink {
public:
    virtual ~ModelMemoryActivitySink() = default;
    // Begins an "offloaded" activity labelled with the model; the returned call ends it.
    virtual std::function<void()> beginOffloaded(const QString& model) = 0;
};

// The steps of a request that guard, redact and retry it. One that is cleared lets the request
// pass unchanged.
struct RequestSteps {
    // Refuses a request before anything is logged or sent (transport guard, cloud prompt limit).
    std::function<void(AiFeature, const WireMessages&, const AiSettings&)> guard = guardRequest;
    // The messages as they may leave the computer.
    std::function<WireMessages(const WireMessages&, const AiSettings&)> redact = redactForCloud;
    // The pause before another attempt after a failure of attempt n (from 0), or none to give up.
    std::function<std::optional<std::chrono::milliseconds>(std::exception_ptr, int attempt, const QString& providerId)>
        busyRetryDelay = tarnwell::busyRetryDelay;
};

struct StreamOptions {
    // Tool schemas in the dialect's form; an empty list is still offered (and logged).
    std::optional<OrderedJson> tools;
    // A window already fitted by the caller.
    std::optional<ContextFit> contextFit;
};

struct TextAndReasoning {
    QString text;
    QString reasoning;
};

class LlmClient : public std::enable_shared_from_this<LlmClient> {
public:
    std::function<void(const AiSettings&)> beforeSend;
    std::function<void(qint64 inputTokens, qint64 outputTokens)> onUsage;
    std::function<std::optional<int>(const AiSettings&)> learnedOutputCeiling;
    std::function<void(const AiSettings&)> onOutputCapHit;
    std::function<QCoro::Task<ContextFit>(qint64 tokensNeeded, AiSettings settings)> contextFitter;
    std::shared_ptr<ModelMemoryActivitySink> memoryActivities;
    RequestSteps steps;

    // Time of "took", of the stall guard's total limit and of a completion's; the pauses between
    // attempts.
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    // The stall guard's limit, and the whole time a completion may take: receiveTimeoutFor unless set.
    std::function<std::chrono::milliseconds(const AiSettings&)> replyTimeLimit;

    // Lazy: nothing runs until the caller starts reading. Pieces arrive as the reply does.
    QCoro::AsyncGenerator<StreamPiece> stream(CancelToken cancel, AiFeature feature, WireMessages messages,
                                              AiSettings settings, StreamOptions options = {});
    // stream without tools, as (text, reasoning) pairs; empty ones skipped.
    QCoro::AsyncGenerator<TextAndReasoning> streamText(CancelToken cancel, AiFeature feature, WireMessages messages,
                                                       AiSettings settings);
    // One reply, not streamed, for searchTerms.
    QCoro::Task<QString> complete(WireMessages messages, AiSettings settings);

    std::chrono::milliseconds stallLimitFor(const AiSettings& settings) const;

private:
    QCoro::Task<ContextFit> resolveContextFit(AiFeature feature, const WireMessages& messages,
                                              const AiSettings& settings) const;
    QCoro::Task<QString> completeOnce(const WireMessages& messages, const AiSettings& settings,
                                      const ContextFit& fit, const LogFields& fields,
                                      std::chrono::system_clock::time_point start) const;
};

// The inputs of one attempt of a streamed request.
struct StreamAttempt {
    std::shared_ptr<const LlmClient> client;
    CancelToken cancel;
    AiFeature feature = AiFeature::chat;
    WireMessages messages;
    AiSettings settings;
    std::chrono::system_clock::time_point start;
    LogFields fields;
    std::optional<OrderedJson> tools;
    std::optional<int> window;
};

// provider, model, feature, stream, msgs, chars and ctx (only with a window).
LogFields requestLogFields(const AiSettings& settings, AiFeature feature, bool stream, const WireMessages& messages,
                           std::optional<int> window);
// "[ai] usage" and onUsage, unless there is no usage or both counts are 0.
void logUsage(const LlmClient& client, const OrderedJson& event, const LogFields& fields);

// The status of the answer a failed request got; none when no answer came (or for no failure).
std::optional<int> answerStatusOf(std::exception_ptr error);

// The failure of an answer whose JSON nests past the reader's depth: it is no model's answer.
HttpFailure answerNestedTooDeep(const JsonTooDeep& error, std::optional<HttpResponse> response = std::nullopt);

// The array of a model list under `key` of a reply, or none when the reply holds no such list, or
// one whose entries are all without a text under one of `nameKeys`. A list that cannot be read
// says nothing about any model: the model is unknown, never missing.
const OrderedJson* modelListIn(const OrderedJson& reply, const char* key, std::initializer_list<const char*> nameKeys);

// The sorted model ids, or the failure beside an empty list; a reply without a list to read is a
// failure too, so that an empty list always means the server has no models. Never throws.
QCoro::Task<std::pair<std::exception_ptr, QStringList>> listProviderModels(AiSettings settings);

// "(none)", or the first six ids joined by ", " with ", ..." after them when there are more.
QString formatModelList(const QStringList& ids);

// The reply behind paper search terms: none (and no request) unless the settings are usable.
QCoro::Task<std::optional<QString>> requestSearchTerms(std::shared_ptr<LlmClient> client, AiSettings settings,
                                                       QString prompt);

}  // namespace tarnwell
