/*
 * Folds the run engine's events into one progress value, words the reason for a failed run and
 * averages request times into a pace. An event passes through the shared Subscription to onEvent,
 * which changes a copy of the state and publishes it with setState. RunEndedEvent closes the run:
 * later events and stop are ignored, and only from then on is index progress accepted. After
 * dispose the state no longer changes and the callbacks are released.
 */
#include "app/analysis/engine/analysis_progress.h"

#include "app/analysis/project/folder_survey_texts.h"
#include "app/llm/failure_texts.h"

#include <algorithm>

namespace tarnwell {

namespace {

AnalysisProgress initialProgress(QString projectName, QString modelLabel) {
    AnalysisProgress progress;
    progress.projectName = std::move(projectName);
    progress.modelLabel = std::move(modelLabel);
    return progress;
}

}  // namespace

AnalysisProgressNotifier::AnalysisProgressNotifier(QString projectName, QString modelLabel,
                                                   AnalysisProgressSteps steps, std::shared_ptr<const Clock> clock)
    : Notifier<AnalysisProgress>(initialProgress(std::move(projectName), std::move(modelLabel))),
      steps_(std::move(steps)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

// The event stream may still hold the listener, which must not call into a destroyed notifier.
AnalysisProgressNotifier::~AnalysisProgressNotifier() { cancelSubscription(); }

void AnalysisProgressNotifier::cancelSubscription() {
    // The listener holds its own share of the Subscription, so reset alone would not silence it;
    // the cleared pointer does.
    if (subscription_) subscription_->notifier = nullptr;
    subscription_.reset();
}

void AnalysisProgressNotifier::listenTo(EventStream<EngineEvent>& events) {
    cancelSubscription();
    subscription_ = std::make_shared<Subscription>(Subscription{this});
    // Captures the Subscription and not this, so a listener left in the stream can find out that
    // it was replaced or cancelled.
    events.listen([subscription = subscription_](const EngineEvent& event) {
        if (subscription->notifier) subscription->notifier->onEvent(event);
    });
}

void AnalysisProgressNotifier::onEvent(const EngineEvent& event) {
    if (disposed_ || state().phase == AnalysisPanelPhase::ended) return;
    AnalysisProgress next = state();
    next.counters = std::visit([](const auto& kind) { return kind.counters; }, event);
    // The first event of whatever kind sets the start time; later ones keep it.
    if (!next.startedAt) next.startedAt = Timestamp::now(*clock_);
    if (const auto* started = std::get_if<RunStartedEvent>(&event)) {
        next.resuming = started->resumed;
        next.phase = AnalysisPanelPhase::started;
    } else if (std::holds_alternative<DigestStartedEvent>(event)) {
        next.phase = AnalysisPanelPhase::digest;
    } else if (std::holds_alternative<DigestDoneEvent>(event)) {
        next.phase = AnalysisPanelPhase::surveyed;
    } else if (const auto* expanding = std::get_if<ExpansionStartedEvent>(&event)) {
        next.attempt = expanding->attempt;
        next.nodeTitle = expanding->target.title;
        next.phase = AnalysisPanelPhase::expanding;
    } else if (const auto* ended = std::get_if<RunEndedEvent>(&event)) {
        if (ended->outcome.state == AnalysisRunState::failed) {
            // A missing callback, no sentence and a blank sentence all end as an empty optional.
            const QString text = steps_.failureText ? steps_.failureText(ended->outcome).value_or(QString()).trimmed()
                                                    : QString();
            next.failureText = text.isEmpty() ? std::nullopt : std::optional(text);
        }
        next.endedAt = Timestamp::now(*clock_);
        next.stopping = false;
        next.outcome = ended->outcome;
        next.phase = AnalysisPanelPhase::ended;
    } else {
        std::visit(
            [&next](const auto& kind) {
                // Only events derived from NodeResultEvent carry a node, so the others must not
                // compile this branch. The title just fills a gap: one set by
                // ExpansionStartedEvent stays.
                if constexpr (std::is_base_of_v<NodeResultEvent, std::decay_t<decltype(kind)>>)
                    if (!next.nodeTitle) next.nodeTitle = kind.node.title;
            },
            event);
        next.phase = AnalysisPanelPhase::expanding;
    }
    setState(std::move(next));
}

void AnalysisProgressNotifier::stop() {
    if (disposed_ || state().phase == AnalysisPanelPhase::ended || state().stopping) return;
    AnalysisProgress next = state();
    // The flag is published before the callback runs. A second stop then returns early, and if the
    // callback ends the run at once, the ended state is not overwritten by this older copy.
    next.stopping = true;
    setState(std::move(next));
    if (steps_.stop) steps_.stop();
}

void AnalysisProgressNotifier::indexProgress(int done, int total) {
    if (disposed_ || state().phase != AnalysisPanelPhase::ended) return;
    AnalysisProgress next = state();
    next.indexing = true;
    next.indexDone = done;
    next.indexTotal = total;
    next.indexFailed = false;
    setState(std::move(next));
}

void AnalysisProgressNotifier::setIndexing(bool failed) {
    // Success without indexing under way changes nothing, so a late finish after stopIndexing is
    // ignored; a failure is recorded even if no progress was ever reported.
    if (disposed_ || (!state().indexing && !failed)) return;
    AnalysisProgress next = state();
    next.indexing = false;
    next.indexFailed = failed;
    setState(std::move(next));
}

void AnalysisProgressNotifier::stopIndexing() {
    if (disposed_ || !state().indexing) return;
    AnalysisProgress next = state();
    // As in stop, the state changes before the callback, so whatever the callback reports is
    // applied on top of it.
    next.indexing = false;
    setState(std::move(next));
    if (steps_.stopIndexing) steps_.stopIndexing();
}

void AnalysisProgressNotifier::dispose() {
    disposed_ = true;
    cancelSubscription();
    // Drops the callbacks together with everything they captured.
    steps_ = {};
}

QString unavailableReasonOf(std::exception_ptr error) {
    try {
        // Rethrowing is how the type behind an exception_ptr is found. A null pointer and other
        // exception types fall through to the empty text.
        if (error) std::rethrow_exception(error);
    } catch (const ToolSetsUnavailable& unavailable) {
        // Only the first reason is reported, even if there are several.
        if (!unavailable.reasons().isEmpty()) return unavailable.reasons().first().second;
    } catch (...) {
    }
    return QString();
}

std::optional<QString> runFailureText(const RunOutcome& outcome, const QString& modelLabel,
                                      const AiSettings& settings) {
    if (!outcome.failure) return std::nullopt;
    switch (*outcome.failure) {
        case ExpansionFailure::unsupportedModel:
            return modelLabel +
                   QStringLiteral(" did not use the tools this needs. Check that your runtime supports tool calling.");
        case ExpansionFailure::error:
            // A failure of this kind may come without an exception; there is then nothing to
            // describe.
            if (!outcome.error) return QString();
            return describeAiError(outcome.error, settings.baseUrl, settings.providerId).text;
        case ExpansionFailure::unavailable: {
            const QString reason = unavailableReasonOf(outcome.error);
            return reason.isEmpty() ? QString() : surveyRefusalText(reason);
        }
        case ExpansionFailure::timeout:
        case ExpansionFailure::undecided:
        case ExpansionFailure::rejected:
        case ExpansionFailure::budget:
            return QString();
    }
    return QString();
}

std::optional<AnalysisPace> updatedPace(const std::optional<AnalysisPace>& old, const QList<RequestStats>& requests) {
    qint64 n = 0;
    double seconds = 0;
    for (const RequestStats& request : requests) {
        if (request.elapsed.count() <= 0) continue;
        ++n;
        // Converted through microseconds so that fractions count: 1,500,000 of them add 1.5
        // seconds.
        seconds += double(std::chrono::duration_cast<std::chrono::microseconds>(request.elapsed).count()) / 1e6;
    }
    // Without a timed request the old pace is returned unchanged, which may be none.
    if (n == 0) return old;
    if (old && old->samples > 0) {
        // Example: an old mean of 2.0 s over 100 samples weighs 50. Ten new requests taking 40 s
        // together give (2.0 * 50 + 40) / 60, about 2.33 s, and 110 samples.
        const double weight = double(std::min<qint64>(old->samples, 50));
        return AnalysisPace{(old->seconds * weight + seconds) / (weight + double(n)), old->samples + n};
    }
    // No usable old pace, so this is the plain mean: 2, 3 and 4 seconds give 3.0 with 3 samples.
    return AnalysisPace{seconds / double(n), n};
}

}  // namespace tarnwell
