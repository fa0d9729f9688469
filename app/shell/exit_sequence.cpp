/*
 * Drives the closing of the program as one coroutine that awaits the callables of ExitSteps in
 * turn: paint, unload, hide, destroy. Failures of the unload, the hide and the destroy each end in
 * their own catch block, so the step after them still runs. The unload of local models stands
 * apart from that sequence and bounds each of its requests itself, since the sequence awaits its
 * steps without a limit of its own.
 */
#include "app/shell/exit_sequence.h"

#include "app/logging/logger.h"
#include "app/settings/provider_presets.h"

namespace tarnwell {

namespace {

// The unload's result, or TimeoutException once the exit's limit passed.
QCoro::Task<> unloadWithinExitLimit(RuntimeContext runtimes, QString baseUrl, QString model, QString providerId,
                                    bool chase) {
    auto unload = freeModelMemory(runtimes, std::move(baseUrl), std::move(model), std::move(providerId), chase);
    // withinTimeLimit answers false when the limit passes first. The check below turns that into
    // an exception, so the catch blocks in unloadActiveLocalModel handle a timeout just like a
    // failed request.
    auto bounded = withinTimeLimit(std::move(unload), runtimes.timer, kExitUnloadLimit);
    if (!co_await std::move(bounded))
        throw TimeoutException(QStringLiteral("The model unload did not finish in time"), kExitUnloadLimit);
}

}  // namespace

QCoro::Task<> reportExitPhase(QString phase, std::chrono::milliseconds took) {
    logDebug(QStringLiteral("[exit] phase done"),
             {IdLogField(QStringLiteral("phase"), phase), DurationLogField(QStringLiteral("took"), took)});
    // Flushed at each phase, so that a process ended during the next step still leaves its last
    // finished phase in the log.
    auto flush = flushLog();
    co_await std::move(flush);
}

QCoro::Task<> runExitSequence(ExitSteps steps) {
    auto closing = steps.reportPhase(QStringLiteral("closing"));
    co_await std::move(closing);
    auto paint = steps.waitForPaint();
    co_await std::move(paint);
    auto painted = steps.reportPhase(QStringLiteral("painted"));
    co_await std::move(painted);
    try {
        auto unload = steps.unloadModel();
        co_await std::move(unload);
    } catch (...) {
        // A model left in memory must not keep the window open.
    }
    auto unloaded = steps.reportPhase(QStringLiteral("unloaded"));
    co_await std::move(unloaded);
    try {
        auto hide = steps.hideWindow();
        co_await std::move(hide);
    } catch (...) {
        // The destroy below closes the window either way.
    }
    auto hidden = steps.reportPhase(QStringLiteral("hidden"));
    co_await std::move(hidden);
    try {
        auto destroy = steps.destroyWindow();
        co_await std::move(destroy);
    } catch (...) {
        logError(QStringLiteral("[exit] the window could not be destroyed; quitting"), std::current_exception());
        steps.quit();
    }
}

QCoro::Task<> unloadActiveLocalModel(AiSettings settings, std::optional<LocalModelRef> recorded,
                                     RuntimeContext runtimes) {
    // Trimmed once, so that the comparison with the recorded model and the check for an empty name
    // see the same text.
    const QString configuredModel = settings.model.trimmed();
    if (recorded) {
        try {
            auto unload = unloadWithinExitLimit(runtimes, recorded->baseUrl, recorded->model, recorded->runtimeId, false);
            co_await std::move(unload);
        } catch (...) {
            logWarn(QStringLiteral("[exit] unload did not complete"),
                    {IdLogField(QStringLiteral("model"), recorded->model),
                     TypeLogField(QStringLiteral("err"), std::current_exception())});
        }
        // Reached after a failed request too, so the same model is not asked twice. Both parts
        // must match: the same model name on another provider still gets its own request. With two
        // different models and neither answering, the wait is 3 s + 3 s = 6 s.
        if (recorded->model == configuredModel && recorded->runtimeId == settings.providerId) co_return;
    }
    if (!isLocalProvider(settings.providerId) || configuredModel.isEmpty()) co_return;
    try {
        // A blank address means the runtime's default one.
        auto unload = unloadWithinExitLimit(runtimes, settings.effectiveBaseUrl(), configuredModel,
                                            settings.providerId, true);
        co_await std::move(unload);
    } catch (...) {
        // Only the first request's outcome is worth a line; this one is a courtesy.
    }
}

}  // namespace tarnwell
