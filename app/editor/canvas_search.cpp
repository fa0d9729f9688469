/*
 * Keeps a canvas and the semantic search of its sheet in step. A change of either runs refresh(),
 * which cuts the hits to nodes with a display position, sets the highlights and centres a newly
 * current hit. Writing the cut list back to the search waits for afterFrame, outside the signal
 * that refresh() is answering. The bar's actions go the other way: they act on the search, whose
 * change signal leads back to refresh().
 */
#include "app/editor/canvas_search.h"

#include "app/core/async.h"
#include "app/editor/map_canvas_state.h"

#include <QTimer>

namespace tarnwell {

CanvasSearch::CanvasSearch(MapCanvasState* canvas, std::shared_ptr<SemanticSearchNotifier> search,
                           std::shared_ptr<SemanticIndexTaskNotifier> task, QObject* parent)
    : QObject(parent), canvas_(canvas), search_(std::move(search)), task_(std::move(task)) {
    connect(search_.get(), &NotifierBase::changed, this, &CanvasSearch::refresh);
    connect(task_.get(), &NotifierBase::changed, this, &CanvasSearch::shownStateChanged);
    connect(canvas_, &MapCanvasState::changed, this, &CanvasSearch::refresh);
    connect(canvas_, &MapCanvasState::documentApplied, this, &CanvasSearch::onDocumentApplied);
    // The signals report later changes only; hits the search already holds are taken over here.
    refresh();
}

// The timer's callback holds its own reference to the search, since this object is gone when it
// runs.
CanvasSearch::~CanvasSearch() {
    // The canvas of this sheet is going (another sheet or map is shown, or the page closed).
    QTimer::singleShot(0, [search = search_] { search->cancelAndReset(); });
}

void CanvasSearch::refresh() {
    const SemanticSearchState& state = search_->state();
    const auto& positions = canvas_->displayPositions();
    const ShownHits shown = hitsOnCanvas(state, [&positions](const QString& id) { return positions.contains(id); });
    shown_ = state;
    shown_.hits = shown.hits;
    shown_.selectedIndex = shown.selectedIndex;
    if (shown.dropped) {
        const std::optional<QString> selected = state.selectedHit();
        canvas_->afterFrame([this, kept = shown.hits, selected] {
            const SemanticSearchState& now = search_->state();
            // The search may have moved on since the frame was asked for: no hits means there is
            // nothing left to cut, and an equal count that an earlier callback has already cut
            // them.
            if (now.hits.isEmpty() || now.hits.size() == kept.size()) return;
            // Found again by id, as indexes shift: with hits a, b, c and c selected, dropping a
            // moves the selection from 2 to 1.
            const qsizetype at = selected ? kept.indexOf(*selected) : -1;
            search_->replaceHits(kept, at >= 0 ? std::optional<int>(int(at)) : std::nullopt);
        });
    }
    const std::optional<QString> current = shown_.selectedHit();
    canvas_->highlights().setSearchHits(
        current ? QSet<QString>(shown_.hits.begin(), shown_.hits.end()) : QSet<QString>(), current);
    // refresh() also runs on every canvas change. Without this comparison, panning away would pull
    // the view straight back to the hit.
    if (current != lastFocusedHitId_) {
        lastFocusedHitId_ = current;
        if (current) canvas_->afterFrame([this, id = *current] { canvas_->view().centreOnNode(id); });
    }
    Q_EMIT shownStateChanged();
}

void CanvasSearch::onDocumentApplied() {
    const QString query = search_->state().query;
    if (query.trimmed().isEmpty()) return;
    canvas_->afterFrame([search = search_, query] { detach(search->runSemanticSearch(query, true)); });
}

void CanvasSearch::submit(const QString& text) {
    if (submitStepsToNextHit(search_->state(), text)) {
        next();
        return;
    }
    detach(search_->runSemanticSearch(text));
}

void CanvasSearch::next() {
    // No index means there is no hit to step to, and the selection stays.
    if (const std::optional<int> index = nextHitIndex(search_->state())) search_->selectHit(index);
}

void CanvasSearch::previous() {
    if (const std::optional<int> index = previousHitIndex(search_->state())) search_->selectHit(index);
}

void CanvasSearch::clear() {
    // Lets the next search centre on the same node again.
    lastFocusedHitId_.reset();
    search_->cancelAndReset();
}

void CanvasSearch::cancel() { search_->cancel(); }

}  // namespace tarnwell
