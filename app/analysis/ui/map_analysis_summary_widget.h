#pragma once
// The "Analysis" section at the end of the map info: where the map's analysis came from and how
// its latest run ended.

#include "app/analysis/engine/analysis_providers.h"
#include "app/analysis/ui/map_analysis_texts.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarnwell {

class AnalysisSession;

// Shows nothing for a map that has no analysis run. Only its content is shown and hidden, never the
// section, which is made before the dialog takes it.
class MapAnalysisSummary : public QWidget {
    Q_OBJECT
public:
    MapAnalysisSummary(ProviderScope& scope, QString mapId, QWidget* parent = nullptr);

private:
    static QCoro::Task<> showFacts(QPointer<MapAnalysisSummary> section, int generation,
                                   std::shared_ptr<MapOverviewFuture> overview,
                                   std::shared_ptr<RunSummaryFuture> summary,
                                   std::shared_ptr<AnalysisSession> session);
    void reload();
    void showLines();

    QPointer<ProviderScope> scope_;
    QString mapId_;
    QWidget* content_;
    QVBoxLayout* lines_;
    QPushButton* fullPath_;
    std::optional<MapAnalysisFacts> facts_;
    int generation_ = 0;
};

}  // namespace tarnwell
