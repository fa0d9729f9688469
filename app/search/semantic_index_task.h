#pragma once
// The one application-wide progress of embedding work, fed by semantic search runs and the index pass
// after a code analysis, shown by the settings card and the "Embedding progress" dialog.

#include "app/core/clock.h"
#include "app/core/providers.h"

#include <QString>

#include <chrono>
#include <optional>

namespace tarnwell {

enum class EmbeddingTaskPhase { idle, preparing, indexing, ranking, done, canceled, error };
QString name(EmbeddingTaskPhase phase);
// "EmbeddingTaskPhase." and the value's name.
QString toString(EmbeddingTaskPhase phase);
// The phase's label in the progress dialog ("Idle", "Preparing", ...).
QString phaseLabel(EmbeddingTaskPhase phase);
bool isRunningPhase(EmbeddingTaskPhase phase);

struct EmbeddingTaskStatus {
    using Time = std::chrono::system_clock::time_point;

    EmbeddingTaskPhase phase = EmbeddingTaskPhase::idle;
    int done = 0;
    int total = 0;
    std::optional<QString> label;
    std::optional<QString> message;
    // Also identifies the task: a producer recognises its own task by it.
    std::optional<Time> startedAt;
    std::optional<Time> updatedAt;
    bool cancelable = false;

    // Whole seconds left at the pace so far; none outside a running phase or before the first item.
    std::optional<qint64> remainingSeconds(Time now) const;
    // "~h:mm:ss left", or "" without an estimate.
    QString remainingText(Time now) const;
};

class SemanticIndexTaskNotifier : public Notifier<EmbeddingTaskStatus> {
    Q_OBJECT
public:
    explicit SemanticIndexTaskNotifier(std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>())
        : clock_(std::move(clock)) {}

    const Clock& clock() const { return *clock_; }

    void preparing(int total);
    void indexing(int done, int total, std::optional<QString> label = std::nullopt);
    void ranking();
    void done();
    void fail(QString message);
    void markCanceled();
    void reset();

private:
    EmbeddingTaskStatus next() const;

    std::shared_ptr<const Clock> clock_;
};

extern const Provider<SemanticIndexTaskNotifier> semanticIndexTaskProvider;

}  // namespace tarnwell
