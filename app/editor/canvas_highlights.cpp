/*
 * Keeps the sets of marked nodes and signals the canvas to redraw when they are set. Sets for
 * review, analysis and stale marks can come from per-sheet notifiers through followSheet(), while
 * search hits are handed in directly.
 */
#include "app/editor/canvas_highlights.h"

#include "app/editor/ai_review.h"
#include "app/editor/analysis_sheet_states.h"
#include "app/editor/map_canvas_state.h"

namespace tarnwell {

void CanvasHighlights::followSheet(ProviderScope& scope, const QString& sheetId) {
    followSheetIdSet(scope, aiTouchedNodeIds, sheetId, &CanvasHighlights::setReviewedIds);
    followSheetIdSet(scope, analysisHighlight, sheetId, &CanvasHighlights::setAnalysisIds);
    followSheetIdSet(scope, analysisStaleNodes, sheetId, &CanvasHighlights::setStaleIds);
}

void CanvasHighlights::followSheetIdSet(ProviderScope& scope, const ProviderFamily<IdSetNotifier, QString>& family,
                                        const QString& sheetId, void (CanvasHighlights::*apply)(QSet<QString>)) {
    const auto ids = scope.read(family(sheetId));
    (this->*apply)(ids->state());
    // The connection holds only a weak pointer, since a shared one stored in the notifier's own
    // connection would keep it alive. With the canvas as context, Qt drops the connection when the
    // canvas is destroyed.
    std::weak_ptr<IdSetNotifier> weak = ids;
    QObject::connect(ids.get(), &IdSetNotifier::changed, &canvas_, [this, weak, apply] {
        if (const auto held = weak.lock()) (this->*apply)(held->state());
    });
}

void CanvasHighlights::setReviewedIds(QSet<QString> ids) {
    // Going from {a, b} to {a} counts as fresh; the same set again or an empty one doesn't, so
    // neither triggers a reveal.
    const bool fresh = !ids.isEmpty() && ids != reviewedIds_;
    reviewedIds_ = std::move(ids);
    shownIds_ = reviewedIds_ | analysisIds_;
    // A change to review is one to look at: it may have landed off screen or under the overlays.
    if (fresh) canvas_.revealReviewedNodes();
    Q_EMIT canvas_.changed();
}

void CanvasHighlights::setAnalysisIds(QSet<QString> ids) {
    analysisIds_ = std::move(ids);
    // Rebuilt from both sets, so an id leaving the analysis stays shown while it is under review.
    shownIds_ = reviewedIds_ | analysisIds_;
    Q_EMIT canvas_.changed();
}

void CanvasHighlights::setSearchHits(QSet<QString> ids, std::optional<QString> current) {
    // Stepping to another current hit within the same set still gets through and redraws.
    if (ids == searchHitIds_ && current == currentHitId_) return;
    searchHitIds_ = std::move(ids);
    currentHitId_ = std::move(current);
    Q_EMIT canvas_.changed();
}

void CanvasHighlights::setStaleIds(QSet<QString> ids) {
    staleIds_ = std::move(ids);
    Q_EMIT canvas_.changed();
}

}  // namespace tarnwell
