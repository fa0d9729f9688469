/*
 * Picks a context window for a prompt of a given size, for two local runtimes. Both fitters ask
 * the runtime what is loaded, combine that with the limits learned for the model, reuse the loaded
 * window when it fits, and otherwise clamp a rounded size to the limit. The LM Studio one then
 * evicts and reloads the model and records the outcome; the Ollama one loads nothing and returns
 * the size for the request. What they learn goes to the store behind limits_, keyed by provider,
 * address and model.
 */
#include "app/runtimes/context_fitting.h"

#include "app/llm/llm_errors.h"
#include "app/logging/logger.h"

#include <algorithm>

namespace tarnwell {

namespace {

constexpr qint64 kStep = kContextWindowStep;

std::optional<qint64> widened(std::optional<int> value) {
    if (!value) return std::nullopt;
    return qint64(*value);
}

// An absent value means no known limit, not zero, so the other one decides.
std::optional<qint64> smallerOf(std::optional<qint64> a, std::optional<qint64> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A loaded window above the bound is not reused even when it holds the prompt, so a window known
// to be too large gets replaced.
bool reusable(std::optional<qint64> loaded, qint64 needed, std::optional<qint64> bound) {
    return loaded && *loaded >= needed && (!bound || *bound >= *loaded);
}

void logReuse(qint64 loaded, qint64 needed, std::optional<qint64> bound, const QString& model) {
    LogFields fields{IntLogField(QStringLiteral("loaded"), loaded), IntLogField(QStringLiteral("needed"), needed)};
    if (bound) fields.push_back(IntLogField(QStringLiteral("bound"), *bound));
    fields.push_back(IdLogField(QStringLiteral("model"), model));
    logDebug(QStringLiteral("[fit] reusing the loaded window"), fields);
}

qint64 firstKnown(std::optional<qint64> a, std::optional<qint64> b, qint64 otherwise) {
    return a ? *a : b ? *b : otherwise;
}

}  // namespace

// Adds one less than a step before dividing: a need of exactly two steps stays two, one token more
// gives three, and zero gives one.
qint64 roundedWindow(qint64 needed) { return std::max<qint64>(1, (needed + kStep - 1) / kStep) * kStep; }

std::optional<qint64> clampedWindow(std::optional<qint64> limit, qint64 needed) {
    if (!limit) return roundedWindow(needed);
    // The limit need not be a whole number of steps: with a limit of 2.5 steps a need of 2.2
    // rounds to 3 and is cut to 2.5.
    const qint64 allowed = std::max(*limit, kStep);
    if (allowed < needed) return std::nullopt;
    return std::min(allowed, roundedWindow(needed));
}

QCoro::Task<ContextFit> LmStudioContextFitter::fitContext(qint64 needed, ContextRequest request) {
    ContextLimitStore& store = limits_->store();
    const QString key = modelLimitKey(QStringLiteral("lmstudio"), request.baseUrl, request.model);
    auto asking = services_->windowInfo(request.baseUrl, request.model);
    const LmStudioWindow window = co_await std::move(asking);
    const std::optional<ContextLimit> limit = store.lookup(key);
    std::optional<qint64> bound = limit ? widened(limit->ceiling) : std::nullopt;
    if (window.max) bound = smallerOf(window.max, bound);
    if (reusable(window.loaded, needed, bound)) {
        logReuse(*window.loaded, needed, bound, request.model);
        co_return ContextFit{false, int(*window.loaded)};
    }
    std::optional<qint64> target = clampedWindow(bound, needed);
    // The second look ignores the learned ceiling and applies the model's own maximum. When that
    // is too small as well, the call fails without asking the store for a new try.
    if (!target) {
        target = clampedWindow(window.max, needed);
        if (!target || !store.allowReprobe(key))
            throw PromptTooLong(needed, firstKnown(bound, window.loaded, needed));
    }
    // Eviction comes first, and when it fails nothing is loaded. The lambda holds copies of the
    // services and the request, so it does not reach through this.
    if (window.loaded) {
        const std::shared_ptr<LmStudioServices> services = services_;
        auto evicting = runTracked<bool>(activities_, ModelActivityKind::unloading, request.model,
                                         [services, request]() { return services->evictModel(request.baseUrl, request.model); });
        if (!co_await std::move(evicting)) throw PromptTooLong(needed, *window.loaded);
    }
    // A size below the need ends the loop even with attempts left, since it could not hold the
    // prompt. A success marks the size as proven; a refusal lowers the ceiling, which the next
    // call for this model reads.
    for (qint64 size = *target, attempt = 0; attempt < kLoadAttempts && size >= needed; ++attempt, size -= kStep) {
        logDebug(QStringLiteral("[fit] loading"), {IdLogField(QStringLiteral("model"), request.model),
                                                   IntLogField(QStringLiteral("at"), size),
                                                   IntLogField(QStringLiteral("needed"), needed)});
        const std::shared_ptr<LmStudioServices> services = services_;
        const int contextLength = int(size);
        auto loading = runTracked<bool>(activities_, ModelActivityKind::loading, request.model, [services, request, contextLength]() {
            return services->loadModel(request.baseUrl, request.model, contextLength);
        });
        if (co_await std::move(loading)) {
            store.recordProvenWindow(key, contextLength);
            co_return ContextFit{false, contextLength};
        }
        store.lowerCeiling(key, contextLength);
    }
    // With nothing loaded beforehand and no load that worked, the result carries no window instead
    // of an error. After an eviction the error names the window the model had.
    if (!window.loaded) co_return ContextFit{false, std::nullopt};
    throw PromptTooLong(needed, *window.loaded);
}

QCoro::Task<ContextFit> OllamaContextFitter::fitContext(qint64 needed, ContextRequest request) {
    ContextLimitStore& store = limits_->store();
    const QString key = modelLimitKey(providerId_, request.baseUrl, request.model);
    auto asking = client_->psEntry(request.baseUrl, request.model);
    const std::optional<OllamaPsEntry> ps = co_await std::move(asking);
    // Must run before the lookup below, so that a spill seen now already narrows the limits used
    // for this request.
    if (ps) {
        auto observing = observeSpill(key, request, *ps);
        co_await std::move(observing);
    }
    const std::optional<ContextLimit> limit = store.lookup(key);
    const std::optional<qint64> ceiling = limit ? widened(limit->ceiling) : std::nullopt;
    const std::optional<qint64> affordable = limit ? widened(limit->affordable) : std::nullopt;
    const std::optional<qint64> bound = smallerOf(ceiling, affordable);
    const std::optional<qint64> loaded = ps ? ps->contextLength : std::nullopt;
    if (reusable(loaded, needed, bound)) {
        logReuse(*loaded, needed, bound, request.model);
        co_return ContextFit{false, int(*loaded)};
    }
    // The ceiling is the harder limit and the affordable window the softer one. With 4 steps
    // affordable, a ceiling of 8 and a need of 5.5, the first clamp gives none and the second
    // gives 6 steps with the spill accepted.
    std::optional<qint64> target = clampedWindow(bound, needed);
    bool spillAccepted = false;
    if (!target) {
        target = clampedWindow(ceiling, needed);
        if (target) {
            logDebug(QStringLiteral("[fit] the need exceeds what is affordable — growing and accepting the spill"),
                     {IntLogField(QStringLiteral("needed"), needed), IntLogField(QStringLiteral("affordable"), affordable.value_or(0)),
                      IdLogField(QStringLiteral("model"), request.model), IntLogField(QStringLiteral("target"), *target)});
            spillAccepted = true;
        }
    }
    qint64 window = 0;
    if (target) {
        window = *target;
    } else {
        // Reached when a known ceiling is below the need. If the store allows a new try, the
        // window is rounded from the need with no limit applied.
        if (!store.allowReprobe(key)) throw PromptTooLong(needed, firstKnown(ceiling, loaded, needed));
        window = roundedWindow(needed);
    }
    logDebug(QStringLiteral("[fit] num_ctx chosen"), {IntLogField(QStringLiteral("num_ctx"), window),
                                                      IntLogField(QStringLiteral("needed"), needed),
                                                      IdLogField(QStringLiteral("model"), request.model)});
    co_return ContextFit{spillAccepted, int(window)};
}

QCoro::Task<> OllamaContextFitter::observeSpill(QString key, ContextRequest request, OllamaPsEntry ps) {
    if (!ps.contextLength) co_return;
    ContextLimitStore& store = limits_->store();
    const qint64 window = *ps.contextLength;
    // Without both sizes no spill can be seen, so the window counts as proven too.
    if (!ps.size || !ps.sizeVram || *ps.sizeVram >= *ps.size) {
        store.recordProvenWindow(key, int(window));
        co_return;
    }
    const qint64 off = *ps.size - *ps.sizeVram;
    auto asking = client_->kvBytesPerToken(request.baseUrl, request.model);
    const std::optional<qint64> perToken = co_await std::move(asking);
    std::optional<qint64> retryAt;
    if (perToken && *perToken >= 1) {
        // Tokens to give up, rounded up: 1,000,000 bytes off the GPU at 300 bytes per token is
        // 3,334 tokens. What remains is rounded down to whole steps, and less than one step gives
        // no retry size.
        const qint64 shed = (off + *perToken - 1) / *perToken;
        if (window - shed >= kStep) retryAt = (window - shed) / kStep * kStep;
    }
    // With an unknown cost per token the window is still lowered, just without a size to retry at.
    // A known cost that yields no retry size changes no limit and gets the warning below.
    if (!perToken || retryAt) {
        LogFields fields{IdLogField(QStringLiteral("model"), request.model), IntLogField(QStringLiteral("window"), window),
                         IntLogField(QStringLiteral("offGpuBytes"), off)};
        if (retryAt) fields.push_back(IntLogField(QStringLiteral("retryAt"), *retryAt));
        logWarn(QStringLiteral("[fit] spilled off the GPU"), fields);
        std::optional<int> retry;
        if (retryAt) retry = int(*retryAt);
        store.lowerAffordable(key, int(window), retry);
        co_return;
    }
    logWarn(QStringLiteral("[fit] the weights do not fit this card, so the window is left alone"),
            {IdLogField(QStringLiteral("model"), request.model), IntLogField(QStringLiteral("window"), window),
             IntLogField(QStringLiteral("spillBytes"), off)});
}

}  // namespace tarnwell
