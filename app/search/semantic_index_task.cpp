/*
 * Keeps the status of the semantic index task and estimates the time left. A run begins with
 * preparing, which builds a fresh status and sets the start time; the later steps copy the current
 * status through next and change just their own fields, so the start time and counts carry over.
 * Each step publishes a whole new status with setState. reset goes back to the default status.
 */
#include "app/search/semantic_index_task.h"

#include "app/core/elapsed_ticker.h"

#include <cmath>

namespace tarnwell {

QString name(EmbeddingTaskPhase phase) {
    switch (phase) {
    case EmbeddingTaskPhase::idle: return QStringLiteral("idle");
    case EmbeddingTaskPhase::preparing: return QStringLiteral("preparing");
    case EmbeddingTaskPhase::indexing: return QStringLiteral("indexing");
    case EmbeddingTaskPhase::ranking: return QStringLiteral("ranking");
    case EmbeddingTaskPhase::done: return QStringLiteral("done");
    case EmbeddingTaskPhase::canceled: return QStringLiteral("canceled");
    case EmbeddingTaskPhase::error: return QStringLiteral("error");
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new phase is not handled.
    return {};
}

QString toString(EmbeddingTaskPhase phase) { return QStringLiteral("EmbeddingTaskPhase.") + name(phase); }

QString phaseLabel(EmbeddingTaskPhase phase) {
    const QString value = name(phase);
    // An empty name stays empty, as left and mid accept positions past the end.
    return value.left(1).toUpper() + value.mid(1);
}

bool isRunningPhase(EmbeddingTaskPhase phase) {
    return phase == EmbeddingTaskPhase::preparing || phase == EmbeddingTaskPhase::indexing ||
           phase == EmbeddingTaskPhase::ranking;
}

// Assumes the rest goes at the average pace so far: 20 of 50 nodes in 10,000 ms is 500 ms each, so
// the other 30 need 15 seconds. There is no estimate before the first node is done, which would
// divide by zero, nor when the clock shows no time passed or has gone back.
std::optional<qint64> EmbeddingTaskStatus::remainingSeconds(Time now) const {
    if (!isRunningPhase(phase) || !startedAt || done <= 0 || total <= 0) return std::nullopt;
    const qint64 elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *startedAt).count();
    if (elapsed < 1) return std::nullopt;
    return qint64(std::llround(double(total - done) * (double(elapsed) / double(done)) / 1000.0));
}

QString EmbeddingTaskStatus::remainingText(Time now) const {
    const std::optional<qint64> seconds = remainingSeconds(now);
    if (!seconds) return {};
    return QStringLiteral("~") + formatDurationHms(std::chrono::seconds(*seconds)) + QStringLiteral(" left");
}

// Returns a changed copy and publishes nothing; the caller must pass it to setState.
EmbeddingTaskStatus SemanticIndexTaskNotifier::next() const {
    EmbeddingTaskStatus status = state();
    status.updatedAt = clock_->now();
    return status;
}

// Starting from an empty status rather than next drops the counts and error message of an earlier
// run. The estimate depends on this step, since indexing doesn't set a start time.
void SemanticIndexTaskNotifier::preparing(int total) {
    EmbeddingTaskStatus status;
    status.phase = EmbeddingTaskPhase::preparing;
    status.total = total;
    status.label = QStringLiteral("Preparing semantic index…");
    status.startedAt = clock_->now();
    status.updatedAt = status.startedAt;
    status.cancelable = true;
    setState(std::move(status));
}

void SemanticIndexTaskNotifier::indexing(int done, int total, std::optional<QString> label) {
    EmbeddingTaskStatus status = next();
    status.phase = EmbeddingTaskPhase::indexing;
    status.done = done;
    status.total = total;
    // Without a label of the caller's own, 3 of 12 reads "Indexing nodes 3/12…".
    status.label = label.value_or(QStringLiteral("Indexing nodes ") + QString::number(done) + QLatin1Char('/') +
                                  QString::number(total) + QStringLiteral("…"));
    status.cancelable = true;
    setState(std::move(status));
}

// The counts of the last indexing step stay, so progress drawn from them holds its place while
// ranking.
void SemanticIndexTaskNotifier::ranking() {
    EmbeddingTaskStatus status = next();
    status.phase = EmbeddingTaskPhase::ranking;
    status.label = QStringLiteral("Ranking results…");
    status.cancelable = false;
    setState(std::move(status));
}

void SemanticIndexTaskNotifier::done() {
    EmbeddingTaskStatus status = next();
    status.phase = EmbeddingTaskPhase::done;
    status.label = QStringLiteral("Semantic index ready");
    status.cancelable = false;
    setState(std::move(status));
}

// The error goes into message, while the label and counts still tell how far the run had come.
void SemanticIndexTaskNotifier::fail(QString message) {
    EmbeddingTaskStatus status = next();
    status.phase = EmbeddingTaskPhase::error;
    status.message = std::move(message);
    status.cancelable = false;
    setState(std::move(status));
}

void SemanticIndexTaskNotifier::markCanceled() {
    EmbeddingTaskStatus status = next();
    status.phase = EmbeddingTaskPhase::canceled;
    status.label = QStringLiteral("Operation canceled");
    status.cancelable = false;
    setState(std::move(status));
}

void SemanticIndexTaskNotifier::reset() { setState(EmbeddingTaskStatus{}); }

const Provider<SemanticIndexTaskNotifier> semanticIndexTaskProvider(
    QStringLiteral("semanticIndexTaskProvider"), [](ProviderRef&) { return std::make_shared<SemanticIndexTaskNotifier>(); });

}  // namespace tarnwell
