/*
 * Compares the keyed nodes of one sheet with the keys a run found and works out which stale marks
 * to set and which to remove. computeStaleChanges does the comparison without writing: it reads an
 * index and returns lists plus attribute changes. runStalePass feeds it from the writer, stores
 * the changes, then loads the map again so that the marks shown come from the stored document.
 * Removals survive both reasons for skipping; only new marks are held back.
 */
#include "app/analysis/engine/stale_pass.h"

#include "app/analysis/engine/expansion_writer.h"
#include "app/logging/logger.h"
#include "app/model/map_document.h"
#include "app/model/reserved_attributes.h"

#include <algorithm>

namespace tarnwell {

namespace {

// Below this many, marks are always set; from it on they must stay at or under half the analysed nodes.
constexpr int kAlwaysMarkable = 6;

QString staleKey() { return QString::fromUtf16(analysis_mark::stale); }

}  // namespace

StalePassResult computeStaleChanges(bool complete, const QSet<QString>& keysFound, const QSet<QString>& expandedKeys,
                                    const QString& staleValue, const QString& runId, const SheetAnalysisIndex& index) {
    QList<AnalysedNode> entries = index.keyedEntries();
    // The entries come out of a hash, so sorting by key gives the result lists a repeatable order
    // across different keys.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AnalysedNode& a, const AnalysedNode& b) { return *a.key < *b.key; });
    // Size of the older analysis that the limit below is measured against. An entry without a run
    // id counts too, since an empty optional differs from runId.
    int analysedElsewhere = 0;
    for (const AnalysedNode& entry : entries)
        if (entry.nodeId != index.rootNodeId && entry.runId != runId) ++analysedElsewhere;

    StalePassResult result;
    QStringList toMark;
    for (const AnalysedNode& entry : entries) {
        // Comes before the completeness test: finding a key is proof enough to lift its mark, even
        // when the run broke off.
        if (keysFound.contains(*entry.key)) {
            if (entry.stale) {
                result.changes.append({entry.nodeId, {{staleKey(), std::nullopt}}});
                result.unmarked.append({*entry.key, entry.nodeId});
            }
            continue;
        }
        // A missing key says something only if its parent was expanded in this run, so nodes under
        // unexpanded parents are left alone.
        const bool candidate = complete && entry.nodeId != index.rootNodeId && entry.runId && entry.runId != runId &&
                               entry.parentKey && expandedKeys.contains(*entry.parentKey);
        if (!candidate) continue;
        if (entry.stale)
            result.stillStale << entry.nodeId;
        else
            toMark << entry.nodeId;
    }
    if (!complete) {
        result.stillStale.clear();
        result.skipped = StaleSkip::runIncomplete;
        return result;
    }
    // Counts each node to be marked and its keyed descendants once, though only the nodes in
    // toMark would get the mark.
    QSet<QString> reach;
    for (const QString& nodeId : toMark) {
        reach.insert(nodeId);
        for (const QString& below : index.descendantsOf(nodeId))
            if (index.entryOf(below)) reach.insert(below);
    }
    // With 10 nodes analysed elsewhere, a reach of 5 is marked and 6 is withheld; with 12, a reach
    // of 6 equals half and is still marked.
    const bool tooMany = reach.size() >= kAlwaysMarkable && reach.size() > analysedElsewhere * 0.5;
    if (tooMany) {
        result.withheld = toMark;
        result.skipped = StaleSkip::tooMany;
        return result;
    }
    for (const QString& nodeId : toMark) result.changes.append({nodeId, {{staleKey(), staleValue}}});
    result.marked = toMark;
    return result;
}

QSet<QString> staleMarkedNodeIds(const QList<MapNode>& nodes) {
    QSet<QString> ids;
    for (const MapNode& node : nodes) {
        if (!analysisKeyOf(node)) continue;
        const bool stale = std::any_of(node.attributes.begin(), node.attributes.end(),
                                       [](const NodeAttribute& attribute) { return attribute.key == staleKey(); });
        if (stale) ids.insert(node.id);
    }
    return ids;
}

QCoro::Task<std::optional<StalePassResult>> runStalePass(ExpansionWriter& writer, StalePassInput input,
                                                         std::function<void(const QSet<QString>&)> showStaleMarks) {
    if (input.mapGone || writer.writeError()) co_return std::nullopt;
    try {
        const std::optional<MapDocument> document = co_await writer.loadMap();
        if (!document) co_return std::nullopt;
        const ExpansionWriterSetup& setup = writer.setup();
        const QSet<QString> keysFound = writer.seenKeys() | input.nodeKeys;
        const StalePassResult result = computeStaleChanges(input.complete, keysFound, input.expandedKeys, setup.runTime,
                                                           setup.runId, writer.sheetIndex(*document));
        if (!result.isEmpty()) {
            auto marks = writer.applyMarks(*document, result.changes, input.rootKey);
            co_await marks;
        }
        LogFields fields{BoolLogField(QStringLiteral("complete"), input.complete),
                         IntLogField(QStringLiteral("marked"), result.marked.size()),
                         IntLogField(QStringLiteral("unmarked"), result.unmarked.size()),
                         IntLogField(QStringLiteral("stillStale"), result.stillStale.size()),
                         IntLogField(QStringLiteral("withheld"), result.withheld.size())};
        if (result.skipped) fields.push_back(EnumLogField(QStringLiteral("skipped"), *result.skipped));
        logDebug(QStringLiteral("[analysis] stale pass"), fields);
        // showStaleMarks gets the full set, possibly empty, even when this pass changed nothing.
        if (const std::optional<MapDocument> after = co_await writer.loadMap(); after && showStaleMarks)
            showStaleMarks(staleMarkedNodeIds(nodesOfSheet(*after, setup.sheetId)));
        co_return result;
    } catch (...) {
        // A failure in the reload or the callback lands here too, so none does not prove that no
        // mark was written.
        logError(QStringLiteral("[analysis] the stale pass failed"), std::current_exception());
        co_return std::nullopt;
    }
}

}  // namespace tarnwell
