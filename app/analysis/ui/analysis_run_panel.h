#pragma once
// The card of the live or just-ended analysis run under the canvas: headline, level line, counts
// line and bar, with Stop / Skip / Resume / Revert / Dismiss. One widget for the run's whole life,
// updated in place on each change of the progress and each second while the run goes on; when it
// goes away it lets an index pass still in flight end.

#include "app/analysis/engine/analysis_progress.h"
#include "app/analysis/project/extend_from_code.h"

#include <QFrame>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tarnwell {

class BusySpinner;

// The cards under the canvas share this look.
void shapeAsAnalysisCard(QFrame* card);
// Draws the widget's text in the colour (a role of the theme: primary, muted or error).
void setTextColour(QWidget* widget, const QColor& colour);

// Empty callbacks are not given: their buttons are not shown.
struct RunPanelCallbacks {
    std::function<void()> onDismiss;
    std::function<void()> onResume;
    std::function<void()> onRevert;
    std::function<void()> onStopStarting;
};

class AnalysisRunPanel : public QFrame {
    Q_OBJECT
public:
    AnalysisRunPanel(std::shared_ptr<AnalysisProgressNotifier> progress, Timer timer,
                     std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);
    ~AnalysisRunPanel() override;

    // Moves the listener to another notifier.
    void setProgressNotifier(std::shared_ptr<AnalysisProgressNotifier> progress);
    // `message` is the host's; `stalePass` the result of the session's stale pass, when it ran.
    void setInputs(RunPanelCallbacks callbacks, std::optional<QString> message,
                   std::optional<StalePassResult> stalePass);
    void refresh();

    const std::shared_ptr<AnalysisProgressNotifier>& progressNotifier() const { return progress_; }
    bool ticking() const { return clock_.ticking(); }

Q_SIGNALS:
    // The card's height may have changed.
    void refreshed();

private:
    void listen();
    void clickStop();

    std::shared_ptr<AnalysisProgressNotifier> progress_;
    QMetaObject::Connection listener_;
    std::shared_ptr<const Clock> time_;
    RunElapsedClockState clock_;
    RunPanelCallbacks callbacks_;
    std::optional<QString> message_;
    std::optional<StalePassResult> stalePass_;

    BusySpinner* spinner_;
    QLabel* mark_;
    QLabel* headline_;
    QPushButton* skip_;
    QPushButton* stop_;
    QWidget* actions_;
    QPushButton* resume_;
    QPushButton* revert_;
    QPushButton* dismiss_;
    QLabel* level_;
    QLabel* counts_;
    QProgressBar* bar_;
};

}  // namespace tarnwell
