#pragma once
// The chip the map library shows while an analysis of the map runs: "Analysing… " and the nodes
// so far, following the session's progress.

#include "app/analysis/ui/analysis_chip_widget.h"

#include <memory>

namespace tarnwell {

class AnalysisSession;

class RunningAnalysisLine : public AnalysisChip {
    Q_OBJECT
public:
    RunningAnalysisLine(std::shared_ptr<AnalysisSession> session, const QString& key, QWidget* parent = nullptr);

    bool follows(const std::shared_ptr<AnalysisSession>& session) const { return session_.lock() == session; }
    // Hidden while the session is not live or its run has ended.
    void refresh();

private:
    // The controller owns the session; the line only looks at it.
    std::weak_ptr<AnalysisSession> session_;
};

}  // namespace tarnwell
