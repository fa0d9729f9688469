#pragma once
// The node sets one sheet's canvas draws marked: the AI change under review, the nodes a running
// analysis is writing, the search hits and the stale analysis marks. With a scope they follow the
// sheet's aiTouchedNodeIds, analysisHighlight and analysisStaleNodes.

#include "app/core/providers.h"

#include <QSet>
#include <QString>

#include <optional>

namespace tarnwell {

class IdSetNotifier;
class MapCanvasState;

class CanvasHighlights {
public:
    explicit CanvasHighlights(MapCanvasState& canvas) : canvas_(canvas) {}

    // Applies the sheet's id sets now and whenever they change.
    void followSheet(ProviderScope& scope, const QString& sheetId);

    // The nodes of the shown sheet's AI change under review.
    void setReviewedIds(QSet<QString> ids);
    const QSet<QString>& reviewedIds() const { return reviewedIds_; }
    void setAnalysisIds(QSet<QString> ids);
    // Those two together: what the frame draws highlighted.
    const QSet<QString>& shownIds() const { return shownIds_; }

    // Search hits drawn as hits while one is current; none current draws none.
    void setSearchHits(QSet<QString> ids, std::optional<QString> current);
    const QSet<QString>& searchHitIds() const { return searchHitIds_; }
    const std::optional<QString>& currentHitId() const { return currentHitId_; }
    bool isDrawnAsHit(const QString& nodeId) const { return currentHitId_ && searchHitIds_.contains(nodeId); }

    // The nodes whose stale mark the analysis shows.
    void setStaleIds(QSet<QString> ids);
    const QSet<QString>& staleIds() const { return staleIds_; }

private:
    void followSheetIdSet(ProviderScope& scope, const ProviderFamily<IdSetNotifier, QString>& family,
                          const QString& sheetId, void (CanvasHighlights::*apply)(QSet<QString>));

    MapCanvasState& canvas_;
    QSet<QString> reviewedIds_;
    QSet<QString> analysisIds_;
    QSet<QString> shownIds_;
    QSet<QString> searchHitIds_;
    std::optional<QString> currentHitId_;
    QSet<QString> staleIds_;
};

}  // namespace tarnwell
