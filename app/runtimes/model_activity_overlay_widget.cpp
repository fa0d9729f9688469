/*
 * Keeps at most one layer over the child widget and rebuilds it whenever the model activity or the
 * closing flag changes. The constructor connects both notifiers to follow() and calls it once, so
 * a state that already holds is shown from the start.
 */
#include "app/runtimes/model_activity_overlay_widget.h"

#include "app/core/clock.h"
#include "app/llm/model_activity.h"
#include "app/runtimes/runtime_state.h"
#include "app/ui/ai_waiting_widget.h"

#include <QVBoxLayout>

namespace tarnwell {

ModelActivityOverlay::ModelActivityOverlay(QWidget* child, std::shared_ptr<ModelMemoryActivities> activities,
                                           std::shared_ptr<ClosingFlagNotifier> closing,
                                           std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent), activities_(std::move(activities)), closing_(std::move(closing)), clock_(std::move(clock)) {
    setObjectName(QStringLiteral("model-activity-overlay"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    connect(activities_.get(), &NotifierBase::changed, this, &ModelActivityOverlay::follow);
    connect(closing_.get(), &NotifierBase::changed, this, &ModelActivityOverlay::follow);
    follow();
}

ModelActivityOverlay::~ModelActivityOverlay() = default;

void ModelActivityOverlay::follow() {
    // The QPointer becomes null with the deletion, so topLayer() answers null if nothing replaces
    // the layer.
    delete layer_;
    std::optional<ModelMemoryShown> shown;
    // The start is reckoned back from the stopwatch: a layer rebuilt 5 seconds into an activity
    // still counts from 5.
    if (const auto& activity = activities_->state())
        shown = ModelMemoryShown{modelMemoryTitle(*activity), modelMemoryExplanation(activity->kind),
                                 clock_->now() - std::chrono::milliseconds(activity->stopwatch.elapsed())};
    if (closing_->state())
        layer_ = new ClosingOverlay(shown, clock_, this);
    else if (shown)
        layer_ = new LocalModelStatusBanner(*shown, clock_, this);
    else
        return;
    layer_->show();
}

}  // namespace tarnwell
