#pragma once
// The progress of one analysis session as the panel shows it, folded from the run engine's events
// and the index pass after the run; the sentence that says why a run failed; and the stored pace,
// in which an old mean never outweighs 50 requests.

#include "app/analysis/engine/run_engine.h"
#include "app/analysis/engine/stale_pass.h"
#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/core/timestamp.h"
#include "app/settings/ai_settings.h"
#include "app/settings/code_analysis_defaults.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// Screens compare phases by this order.
enum class AnalysisPanelPhase { waiting, started, digest, surveyed, expanding, ended };

struct AnalysisProgress {
    QString projectName;
    QString modelLabel;
    AnalysisPanelPhase phase = AnalysisPanelPhase::waiting;
    std::optional<RunCounters> counters;
    std::optional<QString> nodeTitle;
    int attempt = 1;
    bool resuming = false;
    // The user asked the run to stop and it has not ended yet.
    bool stopping = false;
    std::optional<RunOutcome> outcome;
    std::optional<QString> failureText;
    std::optional<Timestamp> startedAt;
    std::optional<Timestamp> endedAt;
    bool indexing = false;
    int indexDone = 0;
    int indexTotal = 0;
    bool indexFailed = false;
};

struct AnalysisProgressSteps {
    std::function<void()> stop;
    std::function<void()> stopIndexing;
    std::function<std::optional<QString>(const RunOutcome&)> failureText;
};

// Does nothing once disposed.
class AnalysisProgressNotifier : public Notifier<AnalysisProgress> {
public:
    AnalysisProgressNotifier(QString projectName, QString modelLabel, AnalysisProgressSteps steps,
                             std::shared_ptr<const Clock> clock = nullptr);
    ~AnalysisProgressNotifier() override;

    // Replaces an earlier subscription.
    void listenTo(EventStream<EngineEvent>& events);
    // Events after the end event change nothing.
    void onEvent(const EngineEvent& event);
    // The user's stop: asks the session once.
    void stop();
    void indexProgress(int done, int total);
    void setIndexing(bool failed);
    void stopIndexing();
    void dispose();
    bool isDisposed() const { return disposed_; }

private:
    // Shared with the listener, which outlives neither the notifier nor a newer subscription.
    struct Subscription {
        AnalysisProgressNotifier* notifier = nullptr;
    };
    void cancelSubscription();

    AnalysisProgressSteps steps_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<Subscription> subscription_;
    bool disposed_ = false;
};

// Why the project's tools could not be offered ("platform", "folder", "empty", "window", ...), or ""
// when the error does not say.
QString unavailableReasonOf(std::exception_ptr error);

// Why the run failed in one sentence, by its failure; empty when the panel's own sentence fits
// better, none without a failure.
std::optional<QString> runFailureText(const RunOutcome& outcome, const QString& modelLabel, const AiSettings& settings);

// The old mean weighs at most 50 requests, so the pace follows a model that got faster or slower,
// while the sample count keeps growing. Requests without a measured time are not samples.
std::optional<AnalysisPace> updatedPace(const std::optional<AnalysisPace>& old, const QList<RequestStats>& requests);

}  // namespace tarnwell
