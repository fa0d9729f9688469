/*
 * Decides which analysis card a map shows and provides the hooks through which its panel and
 * dialogs are reached. Cards are tried in a fixed order, and the first that applies wins.
 */
#include "app/analysis/ui/analysis_panel_host.h"

namespace tarnwell {

const ProviderFamily<ShowPanelRequests, QString> showPanelRequests(
    QStringLiteral("showPanelRequests"), [](ProviderRef&, const QString&) { return std::make_shared<ShowPanelRequests>(); });

bool summaryWantsBanner(const AnalysisCardInputs& inputs) {
    if (!inputs.summary) return false;
    const AnalysisRunStanding standing = inputs.summary->standing;
    if (standing != AnalysisRunStanding::stoppedByUser && standing != AnalysisRunStanding::stoppedAtLimit &&
        standing != AnalysisRunStanding::interrupted)
        return false;
    // Forcing overrides a dismissal but not the standing: a finished or failed run still gets no
    // banner.
    if (inputs.forceShow) return true;
    // A dismissal counts from either place, the summary's own flag or the ids passed in.
    return !inputs.summary->bannerDismissed && !inputs.dismissedRunIds.contains(inputs.summary->run.run.id);
}

AnalysisCard chooseAnalysisCard(const AnalysisCardInputs& inputs) {
    // A live session outranks a banner, and a banner outranks the starting card.
    if (inputs.liveSessionOfMap) return AnalysisCard::runPanel;
    if (summaryWantsBanner(inputs)) return AnalysisCard::banner;
    if (inputs.stopStartingOffered) return AnalysisCard::starting;
    return AnalysisCard::none;
}

const Provider<AnalysisPanelSeams> analysisPanelSeamsProvider(QStringLiteral("analysisPanelSeamsProvider"),
                                                              [](ProviderRef&) {
                                                                  return std::make_shared<AnalysisPanelSeams>();
                                                              });

QCoro::Task<bool> askRemoteAiUse(ProviderScope& scope, QPointer<QWidget> context) {
    const std::shared_ptr<AnalysisPanelSeams> seams = scope.read(analysisPanelSeamsProvider);
    // Without a function to ask with, the answer is no.
    if (!seams->confirmRemoteAiUse || context.isNull()) co_return false;
    auto ask = seams->confirmRemoteAiUse(context, scope);
    const bool agreed = co_await ask;
    // A yes counts only while the asking widget still exists.
    co_return agreed && !context.isNull();
}

}  // namespace tarnwell
