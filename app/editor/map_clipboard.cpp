/*
 * Prepares a cut or copied branch for its new place and decides where it may be pasted. Copying
 * and moving share one routine, which collects the branch from a flat node list, rewrites what
 * ties the nodes to their old surroundings and returns them as values; storing them, and removing
 * a cut original, is left to the caller. The remaining functions judge a clipboard entry against a
 * target node or map and word the notice for it.
 */
#include "app/editor/map_clipboard.h"

#include "app/core/clock.h"
#include "app/core/timestamp.h"
#include "app/core/uuid.h"

#include <QHash>

#include <algorithm>

namespace tarnwell {

namespace {

const QString kNodeLinkPrefix = QStringLiteral("node:");

// Builds the pasted nodes with each parent ahead of its children. The result is empty when the
// branch root is not among the source nodes.
QList<MapNode> branchForPaste(const QString& targetMapId, const QString& targetId, const QString& branchRootId,
                              const QString& targetSheetId, const QList<MapNode>& sourceNodes, const Clock& clock,
                              bool newIds) {
    // Both maps point into sourceNodes, which must stay unchanged while they are used.
    QHash<QString, const MapNode*> byId;
    QHash<QString, QList<const MapNode*>> children;
    for (const MapNode& node : sourceNodes) {
        byId.insert(node.id, &node);
        if (node.parentId) children[*node.parentId].append(&node);
    }
    if (!byId.contains(branchRootId)) return {};
    QList<const MapNode*> branch;
    QSet<QString> seen;
    QList<const MapNode*> queue{byId.value(branchRootId)};
    while (!queue.isEmpty()) {
        const MapNode* node = queue.takeFirst();
        // A cycle of parent ids would bring a node back.
        if (seen.contains(node->id)) continue;
        seen.insert(node->id);
        branch.append(node);
        // Children join the end of the queue in source order, so the walk goes level by level: a
        // root with children b and c, where b has child d, gives root, b, c, d.
        queue.append(children.value(node->id));
    }
    QHash<QString, QString> newIdOf;
    // The ids are settled before any node is copied, because a link or summary may name a node
    // that comes later in the branch. For a move each id maps to itself.
    for (const MapNode* node : branch) newIdOf.insert(node->id, newIds ? uuidV4() : node->id);
    const Timestamp now = Timestamp::now(clock);

    QList<MapNode> result;
    result.reserve(branch.size());
    for (const MapNode* source : branch) {
        MapNode copy = *source;
        copy.id = newIdOf.value(source->id);
        copy.mapId = targetMapId;
        copy.sheetId = targetSheetId;
        if (source->id == branchRootId)
            copy.parentId = targetId;
        else if (source->parentId && newIdOf.contains(*source->parentId))
            copy.parentId = newIdOf.value(*source->parentId);
        if (copy.link && copy.link->startsWith(kNodeLinkPrefix)) {
            const QString linked = copy.link->mid(kNodeLinkPrefix.size());
            // A link to a node inside the branch follows it to its new id; a link to a node
            // outside keeps its target.
            if (newIdOf.contains(linked)) copy.link = QString(kNodeLinkPrefix + newIdOf.value(linked));
        }
        // Ids outside the branch stay as they are, by the fallback value.
        for (QString& summarised : copy.summaryOf) summarised = newIdOf.value(summarised, summarised);
        // The old coordinates belong to the source's surroundings, so the pasted nodes carry none
        // and do not count as placed by hand.
        copy.positionX.reset();
        copy.positionY.reset();
        copy.positionManual = false;
        copy.modifiedAt = now;
        result.append(std::move(copy));
    }
    return result;
}

}  // namespace

const Provider<MapClipboardNotifier> clipboardProvider(QStringLiteral("clipboardProvider"), [](ProviderRef&) {
    return std::make_shared<MapClipboardNotifier>();
});

bool isCutFromSameSheet(const ClipboardEntry& entry, const MapNode& target) {
    return entry.mode == ClipboardMode::cut && entry.mapId == target.mapId && entry.sheetId == target.sheetId;
}

// Repeats passes over the list until one adds nothing, so the order of the nodes does not matter:
// with c (below b) listed before b (below the root), the first pass adds b and the second c. The
// set only grows, so a cycle of parent ids ends too. The root id is included even when no node has
// it.
QSet<QString> branchIds(const QString& rootId, const QList<MapNode>& nodes) {
    QSet<QString> ids{rootId};
    for (bool grew = true; grew;) {
        grew = false;
        for (const MapNode& node : nodes)
            if (node.parentId && ids.contains(*node.parentId) && !ids.contains(node.id)) {
                ids.insert(node.id);
                grew = true;
            }
    }
    return ids;
}

// Copies, and cuts from another sheet, may go onto any node while no paste is running. A cut
// within the sheet is refused when its root is gone, when it already hangs below the target, or
// when the target lies in the branch, the cut node included: the branch would become its own
// ancestor.
bool canPasteOnto(const std::optional<ClipboardEntry>& entry, bool pasteInFlight, const MapNode& target,
                  const QList<MapNode>& sheetNodes) {
    if (!entry || pasteInFlight) return false;
    if (!isCutFromSameSheet(*entry, target)) return true;
    const auto cut = std::find_if(sheetNodes.cbegin(), sheetNodes.cend(),
                                  [&entry](const MapNode& node) { return node.id == entry->nodeId; });
    if (cut == sheetNodes.cend() || cut->parentId == target.id) return false;
    return !branchIds(entry->nodeId, sheetNodes).contains(target.id);
}

// Fresh ids let the copy stand beside its source, even on the same sheet.
QList<MapNode> copyBranchForPaste(const QString& targetMapId, const QString& targetId, const QString& branchRootId,
                                  const QString& targetSheetId, const QList<MapNode>& sourceNodes, const Clock& clock) {
    return branchForPaste(targetMapId, targetId, branchRootId, targetSheetId, sourceNodes, clock, /*newIds=*/true);
}

// The ids are kept, so links from other nodes still name the moved ones.
QList<MapNode> moveBranchForPaste(const QString& targetMapId, const QString& targetId, const QString& branchRootId,
                                  const QString& targetSheetId, const QList<MapNode>& sourceNodes, const Clock& clock) {
    return branchForPaste(targetMapId, targetId, branchRootId, targetSheetId, sourceNodes, clock, /*newIds=*/false);
}

// The entry is matched by map alone, so the id is returned for whichever sheet of that map is
// asked about.
std::optional<QString> hiddenCutRootId(const std::optional<ClipboardEntry>& entry, const QString& mapId,
                                       bool showCutBranch) {
    if (showCutBranch || !entry || entry->mode != ClipboardMode::cut || entry->mapId != mapId) return std::nullopt;
    return entry->nodeId;
}

QString clipboardNoticeText(const ClipboardEntry& entry, bool inEditor) {
    const QString verb = entry.mode == ClipboardMode::cut ? QStringLiteral("Cut") : QStringLiteral("Copied");
    const QString hint = inEditor ? QStringLiteral("select a node and press Paste")
                                  : QStringLiteral("open a map, select a node and press Paste");
    return verb + QStringLiteral(" \"") + entry.title + QStringLiteral("\" \u2014 ") + hint;
}

}  // namespace tarnwell
