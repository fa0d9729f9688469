/*
 * Tests a model server in four stages, endpoint, auth, model and completion, and publishes its
 * progress as new states. ConnectionTestNotifier::run lists the models, draws the first stages
 * from that answer, then asks for a one-token reply; a failing stage ends the run through fail,
 * which chooses the text for the user. run, cancel and reset share a run number and a cancel
 * token, and raising the number makes an older run stale. A run resuming from a co_await must
 * therefore check that it is still current before it touches the notifier. The free functions turn
 * stages, times and failures into text.
 */
#include "app/llm/connection_test.h"

#include "app/core/async.h"
#include "app/core/elapsed_ticker.h"
#include "app/core/endpoint_reach.h"
#include "app/core/http/http_client.h"
#include "app/core/json.h"
#include "app/core/text_helpers.h"
#include "app/llm/busy_retry.h"
#include "app/llm/failure_texts.h"
#include "app/llm/learned_limits.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/request_guards.h"
#include "app/llm/wire_requests.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/settings/provider_presets.h"

#include <QPointer>

namespace tarnwell {
namespace {

using std::chrono::milliseconds;

// Takes "publisher/name" to "name"; an id without a slash comes back whole.
QString lastSegment(const QString& id) { return id.section(QLatin1Char('/'), -1); }

// An exact match counts for every provider. For LM Studio the last segment is enough, so a
// selected "publisher/name" matches a listed "name"; elsewhere that difference means the model is
// missing.
bool isModelListed(const QString& providerId, const QString& model, const QStringList& listed) {
    if (listed.contains(model)) return true;
    if (providerId != QLatin1String(kLmStudioProviderId)) return false;
    for (const QString& id : listed)
        if (lastSegment(id) == lastSegment(model)) return true;
    return false;
}

// A runtime may have to load the model before it can answer, so a catalogued model gets its own
// load time plus 30 s for the reply: a loadTimeout of 120 s gives 150 s. A model outside the
// catalogue gets 60 s.
milliseconds completionTimeLimit(const AiSettings& settings) {
    const CatalogueModel* entry = catalogueEntryFor(settings.providerId, settings.model);
    return entry ? milliseconds(entry->loadTimeout) + std::chrono::seconds(30) : milliseconds(std::chrono::seconds(60));
}

// Shared by the test completion and the output-ceiling probe.
OrderedJson pingMessages() {
    OrderedJson message = OrderedJson::object();
    message["role"] = "user";
    message["content"] = "ping";
    OrderedJson messages = OrderedJson::array();
    messages.push_back(message);
    return messages;
}

bool isAnthropic(const AiSettings& settings) { return settings.providerId == QLatin1String(kAnthropicProviderId); }

// Trailing slashes are stripped first, so a base URL that ends in one does not yield a double
// slash before "messages".
QString testUrl(const AiSettings& settings) {
    return isAnthropic(settings) ? stripTrailingSlashes(settings.baseUrl) + QStringLiteral("/messages")
                                 : chatCompletionsPath(settings.baseUrl);
}

HttpFailure badResponse(const QString& message, const HttpResponse& response) {
    return HttpFailure(HttpFailureKind::badResponse, message, response);
}

// Matches on wording, as the status alone does not tell a refused output limit from any other bad
// request. Without a message there is nothing to go by, and the refusal counts as a real failure.
bool isOutputLimitRefusal(const std::optional<QString>& message) {
    if (!message) return false;
    const QString lower = message->toLower();
    return lower.contains(QStringLiteral("max_tokens")) || lower.contains(QStringLiteral("output limit"));
}

// The reply text of a one-token request.
QCoro::Task<QString> sendTestCompletion(AiSettings settings, CancelToken cancel) {
    // Comes before the client is made, so a refusal here ends the request before it is sent.
    requireTransportAllowed(settings.baseUrl);
    HttpClient http = createProviderHttpClient(settings);
    HttpRequestOptions options;
    // Points at the coroutine's own parameter, which lives in its frame until the request is over.
    // A reference parameter could dangle across the co_await.
    options.cancel = &cancel;
    options.receiveTimeout = completionTimeLimit(settings);
    options.bodyLimit = kCompletionBodyLimit;
    OrderedJson body = OrderedJson::object();
    body["model"] = settings.model.toStdString();
    body["stream"] = false;
    // The field name depends on the provider: newer OpenAI models reject "max_tokens", while many
    // compatible servers know only that name.
    if (isAnthropic(settings)) body["max_tokens"] = 1;
    else if (settings.providerId == QLatin1String(kOpenAiProviderId)) body["max_completion_tokens"] = 1;
    else body["max_tokens"] = 1;
    body["messages"] = pingMessages();
    const QByteArray bytes = QByteArray::fromStdString(compactJson(body));
    HttpResponse response;
    try {
        auto sending = http.send("POST", testUrl(settings), bytes, options);
        response = co_await std::move(sending);
    } catch (const HttpFailure& failure) {
        // A 400 that complains about the limit of one token shows that the server read the request
        // and objects only to its size. That counts as a pass with an empty reply.
        if (!isAnthropic(settings) && failure.response() && failure.response()->statusCode == 400 &&
            isOutputLimitRefusal(providerErrorMessage(QString::fromUtf8(failure.response()->body))))
            co_return QString();
        throw;
    }
    OrderedJson reply;
    try {
        reply = parseJson(response.body.toStdString());
    } catch (const JsonTooDeep& error) {
        // Too deep a nesting keeps its own failure. Other unreadable bodies leave a null reply,
        // which the shape checks below turn into a message about the endpoint.
        throw answerNestedTooDeep(error, response);
    } catch (...) {
        reply = OrderedJson();
    }
    if (isAnthropic(settings)) {
        if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_array())
            throw badResponse(QStringLiteral("The server answered without a \"content\" array \u2014 it may not be an "
                                             "Anthropic Messages endpoint."),
                              response);
        QString text;
        // Joins the text blocks and skips other kinds. With no text block the reply is empty and
        // the stage still passes, as one token need not produce text.
        for (const OrderedJson& block : reply["content"])
            if (block.is_object() && block.value("type", std::string()) == "text" && block.contains("text") &&
                block["text"].is_string())
                text += fromUtf8(block["text"].get<std::string>());
        co_return text;
    }
    if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array())
        throw badResponse(QStringLiteral("The server answered without a \"choices\" array \u2014 it may not be an "
                                         "OpenAI-compatible endpoint."),
                          response);
    const OrderedJson& choices = reply["choices"];
    // Only the "choices" array is required. An empty one, or a first choice without string
    // content, gives an empty reply instead of a failure.
    if (choices.empty()) co_return QString();
    const OrderedJson& first = choices.front();
    if (first.is_object() && first.contains("message") && first["message"].is_object()) {
        const OrderedJson& message = first["message"];
        if (message.contains("content") && message["content"].is_string())
            co_return fromUtf8(message["content"].get<std::string>());
    }
    co_return QString();
}

// LM Studio's own list of the models it has, or none.
QCoro::Task<std::optional<QStringList>> lmStudioModelIds(AiSettings settings, CancelToken cancel) {
    // Each failure in here, a timeout or a server without this route included, becomes no list,
    // and run then falls back on the general listing.
    try {
        HttpClientOptions clientOptions;
        clientOptions.headers = requestHeaders(settings);
        clientOptions.sameOriginRedirects = true;
        HttpClient http(clientOptions);
        HttpRequestOptions options;
        options.cancel = &cancel;
        options.receiveTimeout = std::chrono::seconds(10);
        options.bodyLimit = kModelListBodyLimit;
        // This route hangs from the server root, not from the path in the base URL, such as "/v1".
        auto getting = http.get(serverRootUrl(settings.baseUrl) + QStringLiteral("/api/v0/models"), options);
        const HttpResponse response = co_await std::move(getting);
        const OrderedJson body = parseJson(response.body.toStdString());
        const OrderedJson* data = modelListIn(body, "data", {"id"});
        // No usable list gives none and an empty list gives an empty one; run treats both as no
        // answer.
        if (!data) co_return std::nullopt;
        QStringList ids;
        for (const OrderedJson& entry : *data)
            if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
                ids << fromUtf8(entry["id"].get<std::string>());
        co_return ids;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Asks the cloud provider for an impossible output size; its refusal names the real ceiling.
QCoro::Task<> probeOutputCeiling(AiSettings settings, std::shared_ptr<OutputLimitsNotifier> limits) {
    // Runs detached after a passed test, so the user does not wait for it and its outcome shows up
    // only in the log and the recorded limits.
    const LogFields named{IdLogField(QStringLiteral("provider"), settings.providerId),
                          IdLogField(QStringLiteral("model"), settings.model)};
    HttpClient http = createProviderHttpClient(settings);
    OrderedJson body = OrderedJson::object();
    body["model"] = settings.model.toStdString();
    if (isAnthropic(settings)) {
        // Far above what a model can put out, so the request should be refused before a reply is
        // generated. The other branch asks for the same size under the other field name.
        body["max_tokens"] = 100000000;
    } else {
        body["stream"] = false;
        body["max_completion_tokens"] = 100000000;
    }
    body["messages"] = pingMessages();
    const QByteArray bytes = QByteArray::fromStdString(compactJson(body));
    std::optional<int> ceiling;
    try {
        HttpRequestOptions options;
        options.bodyLimit = kCompletionBodyLimit;
        auto sending = http.send("POST", testUrl(settings), bytes, options);
        co_await std::move(sending);
        // An accepted request names no ceiling, so nothing is recorded.
        logWarn(QStringLiteral("[limits] accepted an impossible max_tokens; keeping the registry ceiling"), named);
        co_return;
    } catch (const HttpFailure& failure) {
        // Stays null when the refusal has no body or is not JSON; ceilingFromRefusal is asked
        // either way.
        OrderedJson refusal;
        const QByteArray raw = failure.response() ? failure.response()->body : QByteArray();
        try {
            refusal = parseJson(raw.toStdString());
        } catch (...) {
        }
        ceiling = ceilingFromRefusal(refusal);
        // The refusal may be about something else, a rate limit for instance, so the log keeps
        // what the server said.
        if (!ceiling) {
            LogFields fields = named;
            fields.push_back(TextLogField(QStringLiteral("said"),
                                          providerErrorMessage(QString::fromUtf8(raw)).value_or(failure.message())));
            logWarn(QStringLiteral("[limits] no ceiling in the refusal"), fields);
            co_return;
        }
    } catch (...) {
        logWarn(QStringLiteral("[limits] output-ceiling probe failed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return;
    }
    // From here on the ceiling is set, as the paths without one have returned. The shared pointer
    // is the coroutine's own, so the limits outlive the notifier that started the probe.
    if (!limits) co_return;
    try {
        auto recording = limits->recordMeasured(modelLimitKey(settings.providerId, settings.baseUrl, settings.model), *ceiling);
        co_await std::move(recording);
    } catch (...) {
        // A ceiling that could not be stored is measured again by the next test.
    }
}

// The first eight names, ", …" when there are more, then ".".
QString modelListText(const QStringList& models) {
    // Callers handle an empty list themselves; here it would give a lone full stop. Eight names
    // are shown in full, and the ninth brings the ellipsis.
    QString text = shownNames(models.mid(0, 8)).join(QStringLiteral(", "));
    if (models.size() >= 9) text += QStringLiteral(", \u2026");
    return text + QLatin1Char('.');
}

// A null error or one that is no HttpFailure has no kind, so in stageFailureText it matches none
// of the kinds tested there.
std::optional<HttpFailureKind> httpFailureKind(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        return failure.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// Whether this app may fetch models into the provider's runtime: a local runtime, and for LM
// Studio only one on this computer.
bool canFetchModelLocally(const AiSettings& settings) {
    // Ollama can be told over HTTP to pull a model, so its address is not checked.
    if (settings.providerId == QLatin1String(kOllamaProviderId)) return true;
    return settings.providerId == QLatin1String(kLmStudioProviderId) && isLoopbackEndpoint(settings.baseUrl);
}

}  // namespace

// While the slot holds no isInstalled function, detectRuntimeFault reports no fault and the user
// gets the general text.
const Provider<RuntimeFaultSlot> runtimeFaultSlot(QStringLiteral("runtimeFaultSlot"),
                                                  [](ProviderRef&) { return std::make_shared<RuntimeFaultSlot>(); });

// The model and the list are used only for modelNotDownloaded. The text for none is empty, so fail
// picks stageFailureText in that case.
QString localRuntimeFaultText(LocalRuntimeFault fault, const QString& label, const QStringList& models,
                              const QString& model) {
    switch (fault) {
    case LocalRuntimeFault::none: return {};
    case LocalRuntimeFault::notInstalled:
        return label + QStringLiteral(" is not installed on this computer. Install it to run models locally, or set Base "
                                      "URL to a machine that is already running it.");
    case LocalRuntimeFault::notRunning:
        return label + QStringLiteral(" is installed but not running, so nothing is listening at this address. Start it "
                                      "to run models locally, or set Base URL to a machine that is already running it.");
    case LocalRuntimeFault::modelNotDownloaded:
        return QLatin1Char('"') + shownName(model) + QStringLiteral("\" is not downloaded yet, so ") + label +
               QStringLiteral(" cannot serve it. Download it to use it, or pick one that is already there. ") +
               (models.isEmpty() ? QString(label + QStringLiteral(" currently has no models at all."))
                                 : QString(label + QStringLiteral(" has: ") + modelListText(models)));
    }
    return {};
}

// The stage counts as much as the error: a receive timeout means a slow or wrong address at the
// endpoint but a stuck model at the completion. The model stage goes by the list and ignores the
// error. What no case claims, authentication failures included, goes to describeAiError.
QString stageFailureText(std::exception_ptr error, const QStringList& models, const QString& baseUrl,
                         const QString& model, LlmDiagnosticStage stage) {
    const std::optional<HttpFailureKind> kind = httpFailureKind(error);
    if (stage == LlmDiagnosticStage::model)
        return QStringLiteral("Model \"") + shownName(model) + QStringLiteral("\" is not available on this server. ") +
               (models.isEmpty() ? QStringLiteral("It lists no models at all.")
                                 : QString(QStringLiteral("Available: ") + modelListText(models)));
    if (stage == LlmDiagnosticStage::endpoint &&
        (kind == HttpFailureKind::connectionTimeout || kind == HttpFailureKind::connectionError ||
         kind == HttpFailureKind::unknown))
        return QStringLiteral("Cannot reach ") + baseUrl +
               QStringLiteral(" \u2014 the server is not answering. Check the address, that the server is running, and "
                              "that it accepts connections from this device.");
    // The 10 s are fixed text and do not follow the time limit of the request.
    if (stage == LlmDiagnosticStage::endpoint && kind == HttpFailureKind::receiveTimeout)
        return QStringLiteral("No answer within 10s \u2014 the server may still be loading the model, or the address may "
                              "be wrong.");
    if (stage == LlmDiagnosticStage::completion && kind == HttpFailureKind::receiveTimeout)
        return QStringLiteral("The server accepted the request and sent nothing back. The model may be too large for this "
                              "machine, or the runtime may be wedged.");
    return describeAiError(error, baseUrl).text;
}

QString name(LlmDiagnosticStage stage) {
    switch (stage) {
    case LlmDiagnosticStage::endpoint: return QStringLiteral("endpoint");
    case LlmDiagnosticStage::auth: return QStringLiteral("auth");
    case LlmDiagnosticStage::model: return QStringLiteral("model");
    case LlmDiagnosticStage::completion: return QStringLiteral("completion");
    }
    return {};
}

// These words go into the report of formatConnectionTestReport as they stand.
QString name(LlmDiagnosticStatus status) {
    switch (status) {
    case LlmDiagnosticStatus::pending: return QStringLiteral("pending");
    case LlmDiagnosticStatus::running: return QStringLiteral("running");
    case LlmDiagnosticStatus::passed: return QStringLiteral("passed");
    case LlmDiagnosticStatus::failed: return QStringLiteral("failed");
    case LlmDiagnosticStatus::notChecked: return QStringLiteral("notChecked");
    }
    return {};
}

QString name(LlmDiagnosticPhase phase) {
    switch (phase) {
    case LlmDiagnosticPhase::idle: return QStringLiteral("idle");
    case LlmDiagnosticPhase::running: return QStringLiteral("running");
    case LlmDiagnosticPhase::passed: return QStringLiteral("passed");
    case LlmDiagnosticPhase::failed: return QStringLiteral("failed");
    case LlmDiagnosticPhase::canceled: return QStringLiteral("canceled");
    }
    return {};
}

QString stageTitle(LlmDiagnosticStage stage) {
    switch (stage) {
    case LlmDiagnosticStage::endpoint: return QStringLiteral("Endpoint reachable");
    case LlmDiagnosticStage::auth: return QStringLiteral("Authentication accepted");
    case LlmDiagnosticStage::model: return QStringLiteral("Model available");
    case LlmDiagnosticStage::completion: return QStringLiteral("Test reply received");
    }
    return {};
}

// The order is both the order of the checks and an index: run finds a stage at its enum value, so
// this list has to follow the enum without gaps.
const QList<LlmDiagnosticStage>& diagnosticStages() {
    static const QList<LlmDiagnosticStage> stages{LlmDiagnosticStage::endpoint, LlmDiagnosticStage::auth,
                                                  LlmDiagnosticStage::model, LlmDiagnosticStage::completion};
    return stages;
}

// 999 gives "999 ms" and 1000 gives "1.0 s". Longer times stay in seconds, so 75,000 ms reads
// "75.0 s"; formatWaitTime is the one that changes to minutes.
QString formatElapsed(milliseconds elapsed) {
    if (elapsed.count() <= 999) return QString::number(elapsed.count()) + QStringLiteral(" ms");
    return QString::number(double(elapsed.count()) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

QString formatWaitTime(milliseconds elapsed) {
    // A negative time shows as "0 ms".
    const qint64 ms = std::max<qint64>(0, elapsed.count());
    if (ms < 1000) return QString::number(ms) + QStringLiteral(" ms");
    // Cut, never rounded: a rounded 59,999 ms would read "60.0 s", more than the minute after it.
    if (ms < 60'000) return QStringLiteral("%1.%2 s").arg(ms / 1000).arg(ms / 100 % 10);
    const qint64 seconds = ms / 1000;
    // 65,000 ms is 65 s and reads "1:05", with the seconds padded to two digits. From one hour on,
    // formatDurationHms takes over.
    if (seconds < 3600) return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return formatDurationHms(elapsed);
}

// Writes one entry a line, for example "- Endpoint reachable: passed — 120 ms". The detail, error
// and raw entries appear only when they are set, and the total stays in plain milliseconds.
QString formatConnectionTestReport(const ConnectionTestState& state) {
    QString report;
    const auto line = [&report](const QString& text) { report += text + QLatin1Char('\n'); };
    line(QStringLiteral("LLM connection test"));
    line(QStringLiteral("Base URL: ") + state.baseUrl);
    line(QStringLiteral("Model: ") + shownName(state.model));
    line(QStringLiteral("Result: ") + name(state.phase) + QStringLiteral(" (") + QString::number(state.elapsed.count()) +
         QStringLiteral(" ms)"));
    for (const ConnectionTestStage& stage : state.stages) {
        QString text = QStringLiteral("- ") + stageTitle(stage.stage) + QStringLiteral(": ") + name(stage.status);
        if (stage.detail) text += QStringLiteral(" \u2014 ") + *stage.detail;
        line(text);
    }
    if (state.errorMessage) line(QStringLiteral("Error: ") + *state.errorMessage);
    if (state.rawDetails && !state.rawDetails->isEmpty()) line(QStringLiteral("Raw: ") + *state.rawDetails);
    return report;
}

ConnectionTestNotifier::ConnectionTestNotifier(std::shared_ptr<OutputLimitsNotifier> limits,
                                               std::shared_ptr<RuntimeFaultSlot> runtime, Timer timer)
    : limits_(std::move(limits)), runtime_(std::move(runtime)), timer_(std::move(timer)) {
    ticker_.setInterval(500);
    connect(&ticker_, &QTimer::timeout, this, [this] {
        // A tick changes only the elapsed time, and only during a run, so it cannot alter the time
        // of a finished result.
        if (state().phase != LlmDiagnosticPhase::running) return;
        ConnectionTestState next = state();
        next.elapsed = sinceStart();
        setState(std::move(next));
    });
}

// Cancels the request in flight but does not end the coroutine, which later finds its QPointer
// null and returns.
ConnectionTestNotifier::~ConnectionTestNotifier() {
    ticker_.stop();
    if (token_) token_->cancel(QStringLiteral("disposed"));
}

// The timer is invalid until the first run starts it, and the time then counts as zero.
milliseconds ConnectionTestNotifier::sinceStart() const {
    return started_.isValid() ? milliseconds(started_.elapsed()) : milliseconds(0);
}

void ConnectionTestNotifier::stopTicker() { ticker_.stop(); }

// The run works on its own list, and changes to it show only once they are published here. A stale
// run publishes nothing, so it cannot overwrite the stages of its successor.
void ConnectionTestNotifier::publishStages(int run, const QList<ConnectionTestStage>& stages) {
    if (!isCurrent(run)) return;
    ConnectionTestState next = state();
    next.stages = stages;
    setState(std::move(next));
}

void ConnectionTestNotifier::fail(int run, QList<ConnectionTestStage> stages, LlmDiagnosticStage failing,
                                  std::exception_ptr error, const QStringList& models, LocalRuntimeFault fault) {
    if (!isCurrent(run)) return;
    stopTicker();
    for (ConnectionTestStage& stage : stages) {
        // Settled stages keep their result. If auth fails, endpoint stays passed, auth becomes
        // failed, and model and completion become notChecked. An endpoint that run already marked
        // as failed is skipped too and so keeps its measured time.
        if (stage.status != LlmDiagnosticStatus::pending && stage.status != LlmDiagnosticStatus::running) continue;
        stage.status = stage.stage == failing ? LlmDiagnosticStatus::failed : LlmDiagnosticStatus::notChecked;
        stage.detail.reset();
        stage.duration.reset();
    }
    // A reference into the live state, so it is read in full before setState replaces that state.
    const ConnectionTestState& current = state();
    QString details = describeAiError(error, current.baseUrl, current.providerId).details;
    if (details.isEmpty()) details = errorText(error);
    // A known fault of the local runtime explains more than the failed request does, so its text
    // takes precedence.
    const QString explanation =
        fault == LocalRuntimeFault::none
            ? stageFailureText(error, models, current.baseUrl, current.model, failing)
            : localRuntimeFaultText(fault, providerPresetById(current.providerId).label, models, current.model);
    ConnectionTestState next = current;
    next.phase = LlmDiagnosticPhase::failed;
    next.stages = stages;
    next.failedStage = failing;
    next.errorMessage = explanation;
    next.rawDetails = details;
    next.runtimeFault = fault;
    next.elapsed = sinceStart();
    setState(std::move(next));
}

QCoro::Task<> ConnectionTestNotifier::run(AiSettings settings) {
    stopTicker();
    // Stops the earlier run's request; raising the number then makes that run stale wherever it is
    // suspended.
    if (token_) token_->cancel(QStringLiteral("restart"));
    const int run = ++runNumber_;
    token_.emplace();
    // The run keeps a token of its own, since a later run replaces token_ while this one is
    // suspended.
    const CancelToken token = *token_;
    started_.start();
    // Turns null when the notifier is destroyed, so live can test it before it calls a member.
    QPointer<ConnectionTestNotifier> self(this);

    QList<ConnectionTestStage> stages;
    for (const LlmDiagnosticStage stage : diagnosticStages())
        stages.append({stage, LlmDiagnosticStatus::pending, std::nullopt, std::nullopt});
    ConnectionTestState fresh;
    fresh.phase = LlmDiagnosticPhase::running;
    fresh.stages = stages;
    fresh.baseUrl = settings.baseUrl;
    fresh.model = settings.model;
    fresh.providerId = settings.providerId;
    // Published before the ticker starts, because a tick does nothing unless the phase is running.
    setState(fresh);
    ticker_.start();

    // Take this reference anew after each publishStages. The published state shares the list's
    // data until the next non-const access detaches it, so a write through an older reference
    // would change the published stages as well.
    const auto at = [&stages](LlmDiagnosticStage stage) -> ConnectionTestStage& { return stages[int(stage)]; };
    const auto live = [&self, run] { return self && self->isCurrent(run); };

    // Endpoint.
    QElapsedTimer stageTime;
    stageTime.start();
    at(LlmDiagnosticStage::endpoint).status = LlmDiagnosticStatus::running;
    publishStages(run, stages);
    // The listing gets no token. After a cancel it runs on, and the check behind the co_await
    // drops its answer.
    auto listing = listProviderModels(settings);
    auto [error, listed] = co_await std::move(listing);
    if (!live()) co_return;
    const milliseconds endpointTime(stageTime.elapsed());
    const std::optional<int> status = answerStatusOf(error);
    ConnectionTestStage& endpoint = at(LlmDiagnosticStage::endpoint);
    endpoint.detail = formatElapsed(endpointTime);
    endpoint.duration = endpointTime;
    // An error with an HTTP status still proves that a server answered, so a 404 or 500 passes
    // this stage. Only an error without a status counts as unreachable.
    if (error && !status) {
        endpoint.status = LlmDiagnosticStatus::failed;
        // Shows the failed stage at once, while the installation check may still take time; the
        // phase stays running until fail.
        publishStages(run, stages);
        auto detecting = detectRuntimeFault(settings);
        const LocalRuntimeFault fault = co_await std::move(detecting);
        if (!live()) co_return;
        fail(run, stages, LlmDiagnosticStage::endpoint, error, {}, fault);
        co_return;
    }
    endpoint.status = LlmDiagnosticStatus::passed;
    publishStages(run, stages);

    // Authentication.
    if (status == 401 || status == 403) {
        // Only these two statuses count against the key. Another error status leaves
        // authentication passed, and the completion has to bring the problem out.
        fail(run, stages, LlmDiagnosticStage::auth, error);
        co_return;
    }
    ConnectionTestStage& auth = at(LlmDiagnosticStage::auth);
    auth.status = LlmDiagnosticStatus::passed;
    auth.detail = settings.requiresKey() ? QStringLiteral("API key accepted") : QStringLiteral("no key required");
    publishStages(run, stages);

    // Model.
    at(LlmDiagnosticStage::model).status = LlmDiagnosticStatus::running;
    publishStages(run, stages);
    std::optional<QStringList> models;
    if (settings.providerId == QLatin1String(kLmStudioProviderId)) {
        auto own = lmStudioModelIds(settings, token);
        models = co_await std::move(own);
        if (!live()) co_return;
        // An empty list of its own does not settle the matter, so the general listing below is
        // consulted before the model is called missing.
        if (models && models->isEmpty()) models.reset();
    }
    if (!models && !listed.isEmpty()) models = listed;
    // A runtime whose list was read and is empty has no models; one whose list could not be read
    // may well have this one.
    if (!models && !error && isLocalProvider(settings.providerId)) models = QStringList();
    ConnectionTestStage& model = at(LlmDiagnosticStage::model);
    // With no list to compare, as when a cloud provider's listing failed, the model is neither
    // confirmed nor refused. The run goes on and the completion decides.
    if (!models) {
        model.status = LlmDiagnosticStatus::notChecked;
        model.detail = shownName(settings.model);
    } else if (!isModelListed(settings.providerId, settings.model, *models)) {
        publishStages(run, stages);
        // Carries the full list for the raw details. The message shown to the user is built from
        // the list itself and names at most eight models.
        const auto missing = std::make_exception_ptr(UserFacingError(QStringLiteral("Selected \"") +
                                                                     shownName(settings.model) +
                                                                     QStringLiteral("\". Server lists: ") +
                                                                     shownNames(*models).join(QStringLiteral(", "))));
        // The fault is set only where this app could fetch the model, because its text tells the
        // user to download it.
        fail(run, stages, LlmDiagnosticStage::model, missing, *models,
             isLocalProvider(settings.providerId) && canFetchModelLocally(settings) ? LocalRuntimeFault::modelNotDownloaded
                                                                                  : LocalRuntimeFault::none);
        co_return;
    } else {
        model.status = LlmDiagnosticStatus::passed;
        model.detail = shownName(settings.model);
    }
    publishStages(run, stages);

    // Completion.
    at(LlmDiagnosticStage::completion).status = LlmDiagnosticStatus::running;
    publishStages(run, stages);
    // Measures the completion alone, without the stages before it.
    stageTime.restart();
    QString reply;
    try {
        auto sending = sendTestCompletion(settings, token);
        reply = co_await std::move(sending);
    } catch (...) {
        // The token is canceled before the run number goes up, so a request that ends in between
        // still looks current. Testing the token keeps a cancel from showing as a failed
        // completion.
        if (live() && !token.isCanceled()) fail(run, stages, LlmDiagnosticStage::completion, std::current_exception());
        co_return;
    }
    if (!live()) co_return;
    const milliseconds completionTime(stageTime.elapsed());
    ConnectionTestStage& completion = at(LlmDiagnosticStage::completion);
    completion.status = LlmDiagnosticStatus::passed;
    // Stays in seconds even below one: 400 ms reads "0.4 s", where formatElapsed would write "400
    // ms".
    completion.detail = QString::number(double(completionTime.count()) / 1000.0, 'f', 1) + QStringLiteral(" s");
    completion.duration = completionTime;
    publishStages(run, stages);
    // Left until the test has passed, when key and model are known to work. The probe takes copies
    // and no token, so it can outlast this run and this notifier.
    if (isCloudProvider(settings.providerId)) detach(probeOutputCeiling(settings, limits_));
    stopTicker();
    ConnectionTestState passed = state();
    passed.phase = LlmDiagnosticPhase::passed;
    passed.stages = stages;
    passed.sampleReply = reply;
    passed.elapsed = sinceStart();
    setState(std::move(passed));
}

QCoro::Task<LocalRuntimeFault> ConnectionTestNotifier::detectRuntimeFault(AiSettings settings) {
    // Whether the runtime is installed here says nothing about a server on another machine, so
    // only loopback addresses are looked into.
    if (!isLocalProvider(settings.providerId) || !isLoopbackEndpoint(settings.baseUrl)) co_return LocalRuntimeFault::none;
    if (!runtime_ || !runtime_->isInstalled) co_return LocalRuntimeFault::none;
    try {
        auto asking = withinTimeLimit(runtime_->isInstalled(settings.providerId), timer_, kInstalledCheckLimit);
        const std::optional<bool> installed = co_await std::move(asking);
        // No value means that the check ran out of time. The run then reports the plain connection
        // failure instead of guessing.
        if (!installed) {
            logWarn(QStringLiteral("[diagnostics] gave up asking whether the runtime is installed"),
                    {IdLogField(QStringLiteral("provider"), settings.providerId),
                     IntLogField(QStringLiteral("after_s"), kInstalledCheckLimit.count())});
            co_return LocalRuntimeFault::none;
        }
        // Called only after the address failed to answer, so an installed runtime is taken as not
        // running. Past the co_await no member is used, since the notifier may be gone.
        co_return *installed ? LocalRuntimeFault::notRunning : LocalRuntimeFault::notInstalled;
    } catch (...) {
        // A failed check must not hide the connection error it was meant to explain.
        co_return LocalRuntimeFault::none;
    }
}

void ConnectionTestNotifier::cancel() {
    stopTicker();
    if (token_) token_->cancel(QStringLiteral("user"));
    // Makes the suspended run stale, so even an answer that still arrives is dropped.
    ++runNumber_;
    // With nothing running, the last result stays as it is.
    if (state().phase != LlmDiagnosticPhase::running) return;
    ConnectionTestState next = state();
    // Stages that passed before the cancel keep their result; only the unfinished ones become
    // notChecked.
    for (ConnectionTestStage& stage : next.stages)
        if (stage.status == LlmDiagnosticStatus::pending || stage.status == LlmDiagnosticStatus::running)
            stage.status = LlmDiagnosticStatus::notChecked;
    next.phase = LlmDiagnosticPhase::canceled;
    next.elapsed = sinceStart();
    setState(std::move(next));
}

// Unlike cancel, this also clears a finished result. An idle state returns early, so the same
// empty state is not published again.
void ConnectionTestNotifier::reset() {
    if (state().phase == LlmDiagnosticPhase::idle) return;
    stopTicker();
    if (token_) token_->cancel(QStringLiteral("reset"));
    ++runNumber_;
    setState(ConnectionTestState());
}

}  // namespace tarnwell
