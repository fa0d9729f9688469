#pragma once
// The card of an earlier run of the sheet that was stopped or interrupted: how it ended, what is
// left, the host's message, and Keep as is / Revert / Resume (or Stop while an action starts).

#include "app/analysis/engine/run_standing.h"

#include <QFrame>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace tarnwell {

// Empty optional callbacks are not given: their buttons are not shown.
struct ResumeBannerCallbacks {
    std::function<void()> onResume;
    std::function<void()> onRevert;
    std::function<void()> onKeep;
    std::function<void()> onRelocate;
    std::function<void()> onStopStarting;
};

class AnalysisResumeBanner : public QFrame {
    Q_OBJECT
public:
    explicit AnalysisResumeBanner(QWidget* parent = nullptr);

    // While busy, every button but Stop is disabled.
    void setBanner(const AnalysisRunSummary& summary, bool busy, const std::optional<QString>& message,
                   ResumeBannerCallbacks callbacks);

private:
    ResumeBannerCallbacks callbacks_;
    QLabel* headline_;
    QLabel* detail_;
    QLabel* problem_;
    QPushButton* relocate_;
    QPushButton* keep_;
    QPushButton* revert_;
    QPushButton* resume_;
    QPushButton* stop_;
};

}  // namespace tarnwell
