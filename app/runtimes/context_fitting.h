#pragma once
// Chooses the context window of a request to a local model: the loaded one when it holds the
// prompt, else a new one rounded up to whole steps, learning from every outcome which windows the
// machine can hold.

#include "app/llm/learned_limits.h"
#include "app/llm/llm_types.h"
#include "app/llm/model_activity.h"
#include "app/runtimes/runtime_services.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnwell {

struct ContextRequest {
    QString baseUrl;
    QString model;
};

// needed rounded up to whole steps, at least one step.
qint64 roundedWindow(qint64 needed);
// The window a limit allows for the need: none when even the limit (at least one step) is too small.
std::optional<qint64> clampedWindow(std::optional<qint64> limit, qint64 needed);

// LM Studio takes its window at load time, so a larger one means reloading the model.
class LmStudioContextFitter {
public:
    static constexpr int kLoadAttempts = 3;

    LmStudioContextFitter(std::shared_ptr<LmStudioServices> services, std::shared_ptr<ModelMemoryActivities> activities,
                          std::shared_ptr<ContextLimitsNotifier> limits)
        : services_(std::move(services)), activities_(std::move(activities)), limits_(std::move(limits)) {}

    // Throws PromptTooLong when no window can hold the prompt.
    QCoro::Task<ContextFit> fitContext(qint64 needed, ContextRequest request);

private:
    std::shared_ptr<LmStudioServices> services_;
    std::shared_ptr<ModelMemoryActivities> activities_;
    std::shared_ptr<ContextLimitsNotifier> limits_;
};

// Ollama takes its window per request (num_ctx); what it reports of the loaded model teaches how
// large a window still fits in graphics memory.
class OllamaContextFitter {
public:
    OllamaContextFitter(std::shared_ptr<OllamaRuntimeClient> client, QString providerId,
                        std::shared_ptr<ContextLimitsNotifier> limits)
        : client_(std::move(client)), providerId_(std::move(providerId)), limits_(std::move(limits)) {}

    // Throws PromptTooLong when no window can hold the prompt.
    QCoro::Task<ContextFit> fitContext(qint64 needed, ContextRequest request);
    // Learns from the loaded model: a window that sits wholly in graphics memory is proven; one
    // that spilled lowers the affordable window.
    QCoro::Task<> observeSpill(QString key, ContextRequest request, OllamaPsEntry ps);

private:
    std::shared_ptr<OllamaRuntimeClient> client_;
    QString providerId_;
    std::shared_ptr<ContextLimitsNotifier> limits_;
};

}  // namespace tarnwell
