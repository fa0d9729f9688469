/*
 * Works out what the search bar shows and where a step leads, purely from the state passed in.
 * Nothing is stored or changed here: the step functions return a new index for the caller to
 * apply. hitsOnCanvas narrows the hits to those laid out and moves the selection to match.
 */
#include "app/search/node_search_bar.h"

namespace tarnwell {

bool searchBarBusy(const SemanticSearchState& state, const EmbeddingTaskStatus& task) {
    return state.searching || state.indexing || isRunningPhase(task.phase);
}

QString searchStatusLine(const SemanticSearchState& state, const EmbeddingTaskStatus& task) {
    if (state.error) return *state.error;
    if (state.searching || state.indexing || !state.hits.isEmpty())
        return task.label.value_or(state.status.value_or(QString()));
    return state.status.value_or(task.label.value_or(QString()));
}

QString searchCounterText(const SemanticSearchState& state) {
    if (state.hits.isEmpty()) return {};
    return QString::number(state.selectedIndex ? *state.selectedIndex + 1 : 0) + QLatin1Char('/') +
           QString::number(state.hits.size());
}

std::optional<int> nextHitIndex(const SemanticSearchState& state) {
    const int count = int(state.hits.size());
    if (count == 0) return std::nullopt;
    // No selection counts as -1, so the first step lands on hit 0; from 4 of 5 hits it wraps to 0.
    return (state.selectedIndex.value_or(-1) + 1) % count;
}

std::optional<int> previousHitIndex(const SemanticSearchState& state) {
    const int count = int(state.hits.size());
    if (count == 0) return std::nullopt;
    // Adding the count first keeps the remainder from going negative: with 5 hits, index 0 gives
    // 4. No selection counts as 0 and so also leads to the last hit.
    return (state.selectedIndex.value_or(0) + count - 1) % count;
}

bool submitStepsToNextHit(const SemanticSearchState& state, const QString& text) {
    return text.trimmed() == state.query.trimmed() && !state.hits.isEmpty() && !state.searching && !state.indexing;
}

ShownHits hitsOnCanvas(const SemanticSearchState& state, const std::function<bool(const QString&)>& isLaidOut) {
    ShownHits shown;
    for (const QString& hit : state.hits)
        if (isLaidOut(hit)) shown.hits.append(hit);
    shown.dropped = shown.hits.size() != state.hits.size();
    if (!shown.dropped) {
        shown.selectedIndex = state.selectedIndex;
        return shown;
    }
    const std::optional<QString> selected = state.selectedHit();
    // The index is looked up again because dropped hits shift it: with a, b, c and c selected,
    // losing b moves the selection from 2 to 1. If the selected hit was dropped, or none was
    // selected, the first remaining hit is taken.
    const qsizetype at = selected ? shown.hits.indexOf(*selected) : -1;
    if (at >= 0) shown.selectedIndex = int(at);
    else if (!shown.hits.isEmpty()) shown.selectedIndex = 0;
    return shown;
}

}  // namespace tarnwell
