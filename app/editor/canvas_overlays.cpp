/*
 * Works out what the canvas overlays show as plain values and keeps no state between calls.
 * Collapse badges are gathered from the sheet's nodes in scene coordinates; collapseBadgeRect then
 * gives a badge its box, once the caller has mapped centre and half width to the coordinates it
 * draws in. The two menu builders turn callbacks into entries in a fixed order: an entry without a
 * callback is dropped, while one that cannot be used just now stays in the list, disabled.
 */
#include "app/editor/canvas_overlays.h"

#include <cmath>

namespace tarnwell {

// Rounds to the nearest percent: 0.666 gives 67, and 3.999999, just short of the upper limit,
// already reads 400.
int zoom_controls::percentOf(double scale) { return int(std::lround(scale * 100)); }

QList<CollapseBadge> collapseBadgesOf(const QList<MapNode>& sheetNodes, const QHash<QString, QPointF>& positions,
                                      const QString& rootId, NodeSizeMeasurer& measurer) {
    // Only the children of shown collapsed nodes are counted: a large sheet has few of those, and
    // the overlays are refreshed on every change of the canvas.
    QHash<QString, int> childCounts;
    // The zero entries mark whose children the next pass counts; a parent missing from the hash is
    // ignored there.
    for (const MapNode& node : sheetNodes)
        if (node.collapsed && positions.contains(node.id)) childCounts.insert(node.id, 0);
    if (childCounts.isEmpty()) return {};
    // Direct children only: a collapsed node with two children that have three each counts 2, not
    // 8.
    for (const MapNode& node : sheetNodes)
        if (node.parentId)
            if (const auto counted = childCounts.find(*node.parentId); counted != childCounts.end()) ++*counted;
    QList<CollapseBadge> badges;
    for (const MapNode& node : sheetNodes) {
        if (!node.collapsed) continue;
        const int children = childCounts.value(node.id);
        const auto at = positions.constFind(node.id);
        if (children == 0 || at == positions.constEnd()) continue;
        CollapseBadge badge{node.id, *at, measurer.measure(node, node.id == rootId).width() / 2, children, false};
        // Without a parent, or with one that has no position, the badge stays on the right; so it
        // does when both have the same x.
        if (node.parentId) {
            const auto parent = positions.constFind(*node.parentId);
            badge.leftOfParent = parent != positions.constEnd() && at->x() < parent->x();
        }
        badges.append(badge);
    }
    return badges;
}

// The gap grows with the scale, while `size` is used as given. With centre (100, 50), half width
// 40, size 20 x 16 and scale 2 the gap is 12: the box starts at x 152 on the right side or 28 on
// the left, and at y 42.
QRectF collapseBadgeRect(QPointF centre, double halfWidth, bool leftSide, QSizeF size, double scale) {
    const double top = centre.y() - size.height() / 2;
    const double gap = 6 * scale;
    const double left = leftSide ? centre.x() - halfWidth - gap - size.width() : centre.x() + halfWidth + gap;
    return {QPointF(left, top), size};
}

QList<NodeActionMenuEntry> aiActionEntries(const NodeActionBarInputs& inputs, const NodeActionCallbacks& callbacks) {
    QList<NodeActionMenuEntry> entries;
    // An empty std::function tests false, so this is the one place where an action without a
    // callback falls out, and the entries below need no check of their own.
    const auto add = [&entries](NodeActionMenuEntry entry) {
        if (entry.run) entries.append(std::move(entry));
    };
    // The braces fill the entry by position: value, title, subtitle, enabled, key, run, icon.
    // Several neighbours are strings, so a swapped pair would still compile.
    add({QStringLiteral("research"),
         QStringLiteral("Extend with AI"),
         {},
         true,
         {},
         callbacks.onExtendWithAi,
         QStringLiteral("auto_fix_high")});
    const ExtendFromCodeEntryState& extend = inputs.extendFromCode;
    // Hidden leaves the entry out even when its callback is set. Busy keeps it, disabled, with the
    // busy message as its subtitle.
    if (extend.phase != ExtendFromCodePhase::hidden) {
        const bool busy = extend.phase == ExtendFromCodePhase::busy;
        add({QStringLiteral("ai_extend_code"), QStringLiteral("Extend from code"),
             busy ? extend.busyMessage : QString(), !busy, QStringLiteral("node_extend_from_code"),
             callbacks.onExtendFromCode, QStringLiteral("code")});
    }
    add({QStringLiteral("add_note_ai"),
         QStringLiteral("Add note with AI"),
         {},
         true,
         {},
         callbacks.onAddNoteWithAi,
         QStringLiteral("note_add")});
    add({QStringLiteral("chat"),
         QStringLiteral("Chat about node with AI"),
         {},
         true,
         {},
         callbacks.onChat,
         QStringLiteral("chat_bubble_outline")});
    // Stays in the menu when switched off, so that the subtitle can say where to turn it on.
    add({QStringLiteral("find_papers"),
         QStringLiteral("Find papers"),
         inputs.findPapersEnabled ? QString() : QStringLiteral("Article data is off \u2014 turn it on in Settings"),
         inputs.findPapersEnabled,
         {},
         callbacks.onFindPapers,
         QStringLiteral("menu_book")});
    return entries;
}

QList<NodeActionMenuEntry> manualEditEntries(const MapNode& node, const NodeActionCallbacks& callbacks) {
    // Blank text counts as no note, but the HTML is not parsed: markup around nothing, such as an
    // empty paragraph, still counts as one.
    const bool hasNote = node.noteHtml && !node.noteHtml->trimmed().isEmpty();
    QList<NodeActionMenuEntry> entries;
    const auto add = [&entries](NodeActionMenuEntry entry) {
        if (entry.run) entries.append(std::move(entry));
    };
    add({QStringLiteral("note"),
         hasNote ? QStringLiteral("Edit note manually") : QStringLiteral("Add note manually"),
         {},
         true,
         QStringLiteral("manual-edits-note-item"),
         callbacks.onEditNote,
         QStringLiteral("edit_note")});
    add({QStringLiteral("link"),
         QStringLiteral("Edit link"),
         {},
         true,
         QStringLiteral("manual-edits-link-item"),
         callbacks.onEditLink,
         QStringLiteral("link")});
    add({QStringLiteral("tags"),
         QStringLiteral("Edit tags"),
         {},
         true,
         QStringLiteral("manual-edits-tags-item"),
         callbacks.onEditTags,
         QStringLiteral("sell")});
    add({QStringLiteral("attributes"),
         QStringLiteral("Edit attributes"),
         {},
         true,
         QStringLiteral("manual-edits-attributes-item"),
         callbacks.onEditAttributes,
         QStringLiteral("tune")});
    add({QStringLiteral("details"),
         QStringLiteral("Edit details"),
         {},
         true,
         QStringLiteral("manual-edits-details-item"),
         callbacks.onEditDetails,
         QStringLiteral("notes")});
    return entries;
}

}  // namespace tarnwell
