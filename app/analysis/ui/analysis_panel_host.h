#pragma once
// What the analysis card host of an editor decides without a screen: which card it shows, the
// per-map requests to bring the panel back, and the outside services its cards reach.

#include "app/analysis/engine/run_standing.h"
#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/core/time_limit.h"

#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tarnwell {

// Counts the "Show the analysis panel" requests of a map; only its changes matter.
class ShowPanelRequests : public Notifier<int> {
public:
    void request() { setState(state() + 1); }
};
extern const ProviderFamily<ShowPanelRequests, QString> showPanelRequests;

enum class AnalysisCard { none, runPanel, banner, starting };

struct AnalysisCardInputs {
    // The controller's live session belongs to the host's map.
    bool liveSessionOfMap = false;
    // The map's pending action holds a token not yet cancelled.
    bool stopStartingOffered = false;
    // The sheet's run summary once loaded.
    std::optional<AnalysisRunSummary> summary;
    bool forceShow = false;
    QSet<QString> dismissedRunIds;
};

// Whether the summary stands for a run that stopped short whose banner is not dismissed (a forced
// show counts no dismissal).
bool summaryWantsBanner(const AnalysisCardInputs& inputs);
AnalysisCard chooseAnalysisCard(const AnalysisCardInputs& inputs);

// The outside actions of the cards and the menu; each replaceable as a whole.
struct AnalysisPanelSeams {
    // Whether code may go to the configured model; empty answers false, so nothing is sent.
    std::function<QCoro::Task<bool>(QPointer<QWidget> context, ProviderScope& scope)> confirmRemoteAiUse;
    // The folder dialog for a moved project folder; none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)> pickFolder;
    // The run panel's one-second wait and the clock of its elapsed time.
    Timer timer;
    std::shared_ptr<const Clock> clock;
};
extern const Provider<AnalysisPanelSeams> analysisPanelSeamsProvider;

// The seam's answer, false without one or when the context is gone.
QCoro::Task<bool> askRemoteAiUse(ProviderScope& scope, QPointer<QWidget> context);

}  // namespace tarnwell
