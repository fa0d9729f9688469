#pragma once
// The analysis card of an editor over the bottom centre of its canvas: the run panel of a live
// analysis of the map, the banner of an earlier run of the sheet that stopped short, the card of
// an action still starting, or nothing. It owns the cards' message, busy state and dismissals and
// runs their actions. One host per editor: it follows the canvas of whichever sheet is shown, so
// the run panel and the dismissals outlive a change of sheet and go with the editor.

#include "app/analysis/engine/analysis_providers.h"
#include "app/analysis/ui/analysis_panel_host.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

class DeferredDoubleNotifier;

class AnalysisResumeBanner;
class AnalysisRunController;
class AnalysisRunPanel;
class AnalysisStartingCard;
class PendingActionToken;

class AnalysisPanelHost : public QWidget {
    Q_OBJECT
public:
    AnalysisPanelHost(ProviderScope& scope, QWidget* parent);

    // Places the host over the bottom of the canvas area of the map's sheet.
    void attach(QWidget* canvasArea, const QString& mapId, const QString& sheetId);

    // The card on show, or nullptr.
    QWidget* card() const;
    AnalysisCard shownCard() const { return shown_; }
    bool isBusy() const { return busy_; }
    const std::optional<QString>& message() const { return message_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchMap();
    void watchController();
    void watchPendingToken();
    void loadSummary();
    void rebuild();
    void place();
    void clearCards(AnalysisCard keep);

    static QCoro::Task<> awaitSummary(QPointer<AnalysisPanelHost> host, std::shared_ptr<RunSummaryFuture> future,
                                      quint64 generation);
    static QCoro::Task<> guarded(QPointer<AnalysisPanelHost> host, QString mapId,
                                 std::function<QCoro::Task<std::optional<QString>>()> action);
    void runGuarded(std::function<QCoro::Task<std::optional<QString>>()> action);
    void resume();
    void revert();
    void relocate();
    void dismissRun(const QString& runId);
    void dismissPanel();
    void stopStarting();

    ProviderScope& scope_;
    QPointer<QWidget> area_;
    // How far the page's notices take up its bottom: the card stands above them.
    QPointer<DeferredDoubleNotifier> pageInset_;
    QString mapId_;
    QString sheetId_;
    std::optional<QString> message_;
    bool busy_ = false;
    QSet<QString> dismissed_;
    bool forceShow_ = false;
    std::optional<AnalysisRunSummary> summary_;
    quint64 summaryGeneration_ = 0;
    bool summaryReloadQueued_ = false;
    AnalysisCard shown_ = AnalysisCard::none;

    QPointer<AnalysisRunController> controller_;
    QMetaObject::Connection controllerChanged_;
    QList<QMetaObject::Connection> mapWatches_;
    QMetaObject::Connection tokenCancelled_;

    QPointer<AnalysisRunPanel> panel_;
    QPointer<AnalysisResumeBanner> banner_;
    QPointer<AnalysisStartingCard> starting_;
};

// Fills the editor's places for the analysis: the card host of each canvas and the map menu's
// analysis entries; the seams reach what lies outside (see AnalysisPanelSeams).
void installAnalysisPanels(ProviderScope& scope, AnalysisPanelSeams seams);

}  // namespace tarnwell
