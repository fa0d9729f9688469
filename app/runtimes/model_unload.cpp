/*
 * Gets local model runtimes to drop models from memory, asking one runtime after another, and
 * reports whether anything was freed. An unload asks for one named model and, when chasing, falls
 * back to a sweep that lists what each runtime holds and evicts it all. freeModelMemory runs the
 * same unload inside a tracked activity. Each runtime call has its own time limit, and a timeout
 * or error inside the loops is logged and passed over, so the next runtime still gets its turn.
 */
#include "app/runtimes/model_unload.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"
#include "app/settings/provider_presets.h"

namespace tarnwell {

namespace {

class RuntimeCallTimedOut : public Error {
public:
    RuntimeCallTimedOut() : Error(QStringLiteral("The runtime did not answer in time")) {}
};

// The call's result, or RuntimeCallTimedOut once the per-call limit passed.
template <class T>
QCoro::Task<T> boundedCall(const RuntimeContext& context, QCoro::Task<T> call) {
    // An empty optional means the limit passed first. Throwing then sends a timeout down the same
    // catch path as a runtime error.
    auto bounded = withinTimeLimit(std::move(call), context.timer, RuntimeContext::kPerCallLimit);
    std::optional<T> result = co_await std::move(bounded);
    if (!result) throw RuntimeCallTimedOut();
    co_return std::move(*result);
}

}  // namespace

QCoro::Task<bool> unloadLocalModel(RuntimeContext context, bool chase, QString baseUrl, QString model,
                                   QString labelled) {
    logDebug(QStringLiteral("[unload] asked"), {IdLogField(QStringLiteral("model"), model),
                                                LogUrlField(QStringLiteral("at"), baseUrl),
                                                IdLogField(QStringLiteral("labelled"), labelled)});
    // Without chase the list holds just the labelled runtime, so no other one is disturbed.
    const QStringList runtimes = chase ? localRuntimesToAsk(labelled) : QStringList{labelled};
    for (const QString& runtime : runtimes) {
        const IdLogField by(QStringLiteral("by"), runtime);
        // The try sits inside the loop so that one dead runtime does not stop the others from
        // being asked.
        try {
            const std::shared_ptr<RuntimeDownloadService> service = context.runtimeFor(runtime);
            auto eviction = boundedCall(context, service->evictModel(baseUrl, model));
            if (co_await std::move(eviction)) {
                logDebug(QStringLiteral("[unload] freed"), {by});
                co_return true;
            }
            logDebug(QStringLiteral("[unload] declined"), {by});
        } catch (...) {
            logWarn(QStringLiteral("[unload] failed"), {by, ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    if (!chase) {
        logWarn(QStringLiteral("[unload] not freed, and not chasing further"), {IdLogField(QStringLiteral("by"), labelled)});
        co_return false;
    }
    // Reached when each runtime declined or failed. The sweep is not tied to the requested model,
    // so true from here can mean that a different one was evicted.
    auto sweep = sweepResidentModels(context, labelled, baseUrl);
    if (co_await std::move(sweep)) co_return true;
    logDebug(QStringLiteral("[unload] nothing freed"));
    co_return false;
}

QCoro::Task<bool> sweepResidentModels(RuntimeContext context, QString labelled, QString baseUrl) {
    bool any = false;
    for (const QString& runtime : localRuntimesToAsk(labelled)) {
        const IdLogField by(QStringLiteral("by"), runtime);
        // A throw from one eviction skips this runtime's remaining names but keeps any as it was.
        // Three resident names take up to four calls, the listing and three evictions, each with
        // its own limit.
        try {
            const std::shared_ptr<RuntimeDownloadService> service = context.runtimeFor(runtime);
            auto listing = boundedCall(context, service->loadedModels(baseUrl));
            const QStringList names = co_await std::move(listing);
            logDebug(QStringLiteral("[unload] swept"), {by, IntLogField(QStringLiteral("resident"), names.size())});
            for (const QString& name : names) {
                auto eviction = boundedCall(context, service->evictModel(baseUrl, name));
                if (!co_await std::move(eviction)) continue;
                logDebug(QStringLiteral("[unload] freed a resident model"), {IdLogField(QStringLiteral("model"), name), by});
                any = true;
            }
        } catch (...) {
            logWarn(QStringLiteral("[unload] sweep failed"), {by, ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    co_return any;
}

QCoro::Task<bool> freeModelMemory(RuntimeContext context, QString baseUrl, QString model, QString providerId,
                                  bool chase) {
    const std::shared_ptr<ModelMemoryActivities> activities = context.activities;
    const QString label = model;
    // The lambda is no coroutine itself: it copies its captures into the by-value parameters of
    // unloadLocalModel, so the task does not depend on the lambda staying alive.
    auto unload = runTracked<bool>(activities, ModelActivityKind::unloading, label,
                                   [context, chase, baseUrl, model, providerId]() {
                                       return unloadLocalModel(context, chase, baseUrl, model, providerId);
                                   });
    co_return co_await std::move(unload);
}

}  // namespace tarnwell
