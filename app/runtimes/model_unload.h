#pragma once
// Asks the local runtimes to let go of a model, each question bounded so that a dead runtime never
// holds up its caller.

#include "app/core/time_limit.h"
#include "app/llm/model_activity.h"
#include "app/runtimes/runtime_services.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwell {

struct RuntimeContext {
    static constexpr std::chrono::seconds kPerCallLimit{6};

    std::function<std::shared_ptr<RuntimeDownloadService>(const QString& runtimeId)> runtimeFor = defaultRuntimeServices;
    Timer timer = realTimer;
    // Where an unload is shown while it runs; none shows nothing.
    std::shared_ptr<ModelMemoryActivities> activities;
};

// Asks the runtime labelled first; with chase, then the other local runtimes and at last a sweep
// of every model they hold. True when some runtime freed memory. Never fails.
QCoro::Task<bool> unloadLocalModel(RuntimeContext context, bool chase, QString baseUrl, QString model,
                                   QString labelled);
// Evicts every model resident in the local runtimes at that address. True when any left.
QCoro::Task<bool> sweepResidentModels(RuntimeContext context, QString labelled, QString baseUrl);

// Frees the model from the runtime's memory, shown as an unloading activity; true when it was freed.
QCoro::Task<bool> freeModelMemory(RuntimeContext context, QString baseUrl, QString model, QString providerId,
                                  bool chase = true);

}  // namespace tarnwell
