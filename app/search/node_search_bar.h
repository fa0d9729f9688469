#pragma once
// What the editor's search bar shows and does with the sheet's search state and the index task:
// busy, the status line, the "k/n" counter, stepping through the hits and what Enter does.

#include "app/search/semantic_index_task.h"
#include "app/search/semantic_search.h"

namespace tarnwell {

bool searchBarBusy(const SemanticSearchState& state, const EmbeddingTaskStatus& task);
// The error; else while working or holding hits the task's text before the state's; else the
// state's before the task's; else empty.
QString searchStatusLine(const SemanticSearchState& state, const EmbeddingTaskStatus& task);
// "k/n", k being the selected position from 1 (0 without a selection); empty without hits.
QString searchCounterText(const SemanticSearchState& state);
// Wrapping steps; none without hits.
std::optional<int> nextHitIndex(const SemanticSearchState& state);
std::optional<int> previousHitIndex(const SemanticSearchState& state);
// Enter on the query already searched, with hits and nothing running, steps to the next hit.
bool submitStepsToNextHit(const SemanticSearchState& state, const QString& text);

// The hits that have a layout position on the canvas, with the selection carried over.
struct ShownHits {
    QStringList hits;
    std::optional<int> selectedIndex;
    bool dropped = false;
};
ShownHits hitsOnCanvas(const SemanticSearchState& state, const std::function<bool(const QString&)>& isLaidOut);

}  // namespace tarnwell
