#include "app/editor/node_context_menu.h"

#include <algorithm>

namespace tarnwell {

namespace {

// Where a menu of `length` starts along one axis between `low` and `high`: after the pointer, else
// ending just before it, else shifted back to end at `high` (never starting before `low`).
int menuStart(int pointer, int length, int low, int high) {
    if (pointer + length <= high) return pointer;
    if (pointer - length >= low) return pointer - length;
    return std::max(low, high - length);
}

NodeMenuEntry entry(const char* id, const QString& label, const QString& glyph) {
    NodeMenuEntry made;
    made.id = QString::fromLatin1(id);
    made.label = label;
    made.glyph = glyph;
    return made;
}

QString markGlyph(AnalysisMarkKind kind) {
    switch (kind) {
        case AnalysisMarkKind::stale: return QStringLiteral("\u23f2");
        case AnalysisMarkKind::incomplete: return QStringLiteral("\u26a0");
        case AnalysisMarkKind::truncated: return QStringLiteral("\u2026");
    }
    return {};
}

}  // namespace

QList<NodeMenuEntry> nodeContextMenuEntries(const NodeMenuInputs& inputs) {
    const MapNode& node = inputs.node;
    QList<QList<NodeMenuEntry>> groups;

    QList<NodeMenuEntry>& structure = groups.emplaceBack();
    structure.append(entry("rename", QStringLiteral("Rename"), QStringLiteral("\u270e")));
    structure.append(entry("add_child", QStringLiteral("Add child"), QStringLiteral("\u2295")));
    structure.append(node.collapsed ? entry("toggle_collapse", QStringLiteral("Expand"), QStringLiteral("\u21f3"))
                                    : entry("toggle_collapse", QStringLiteral("Collapse"), QStringLiteral("\u2195")));
    if (inputs.hasChildren)
        structure.append(entry("realign_children", QStringLiteral("Realign children"), QStringLiteral("\u2637")));

    QList<NodeMenuEntry>& clipboard = groups.emplaceBack();
    if (!inputs.isSheetRoot) {
        clipboard.append(entry("cut", QStringLiteral("Cut"), QStringLiteral("\u2702")));
        clipboard.append(entry("copy", QStringLiteral("Copy"), QStringLiteral("\u2750")));
    }
    if (inputs.canPaste) clipboard.append(entry("paste", QStringLiteral("Paste"), QStringLiteral("\u2913")));

    QList<NodeMenuEntry>& look = groups.emplaceBack();
    look.append(entry("style", QStringLiteral("Style"), QStringLiteral("\u25d0")));
    look.append(entry("icons", QStringLiteral("Edit icons"), QStringLiteral("\u263a")));
    look.append(entry("properties", QStringLiteral("Properties"), QStringLiteral("\u2139")));
    if (!inputs.marks.isEmpty()) {
        NodeMenuEntry marks =
            entry("analysis_marks", QStringLiteral("Why is this marked?"), markGlyph(inputs.marks.first().kind));
        marks.key = QStringLiteral("node_analysis_marks");
        look.append(marks);
    }

    QList<NodeMenuEntry>& fields = groups.emplaceBack();
    const bool hasNote = node.noteHtml && !node.noteHtml->trimmed().isEmpty();
    fields.append(entry("note", hasNote ? QStringLiteral("Edit note") : QStringLiteral("Add note"), QStringLiteral("\u270d")));
    fields.append(entry("link", QStringLiteral("Edit link"), QStringLiteral("\u2197")));
    fields.append(entry("tags", QStringLiteral("Edit tags"), QStringLiteral("\u2302")));
    fields.append(entry("attributes", QStringLiteral("Edit attributes"), QStringLiteral("\u2261")));
    fields.append(entry("details", QStringLiteral("Edit details"), QStringLiteral("\u2630")));

    QList<NodeMenuEntry>& ai = groups.emplaceBack();
    ai.append(entry("ai_extend", QStringLiteral("Extend with AI"), QStringLiteral("\u2728")));
    if (inputs.extendFromCode.phase != ExtendFromCodePhase::hidden) {
        NodeMenuEntry fromCode = entry("ai_extend_code", QStringLiteral("Extend from code"), QStringLiteral("</>"));
        fromCode.key = QStringLiteral("node_extend_from_code");
        if (inputs.extendFromCode.phase == ExtendFromCodePhase::busy) {
            fromCode.enabled = false;
            fromCode.subtitle = inputs.extendFromCode.busyMessage;
        }
        ai.append(fromCode);
    }
    ai.append(entry("ai_note", QStringLiteral("Add note with AI"), QStringLiteral("\u271a")));
    ai.append(entry("ai_chat", QStringLiteral("Chat about node with AI"), QStringLiteral("\U0001f4ac")));
    NodeMenuEntry papers = entry("find_papers", QStringLiteral("Find papers"), QStringLiteral("\U0001f4d6"));
    papers.enabled = inputs.findPapersEnabled;
    if (!papers.enabled) papers.subtitle = QStringLiteral("Article data is off \u2014 turn it on in Settings");
    ai.append(papers);

    QList<NodeMenuEntry>& sharing = groups.emplaceBack();
    NodeMenuEntry share = entry("share_branch", QStringLiteral("Share this branch"), QStringLiteral("\U0001f512"));
    share.key = QStringLiteral("node_share_subtree");
    sharing.append(share);

    QList<NodeMenuEntry>& removal = groups.emplaceBack();
    NodeMenuEntry remove = entry("delete", QStringLiteral("Delete"), QStringLiteral("\u2716"));
    remove.destructive = true;
    // The canvas never deletes a sheet's root.
    remove.enabled = !inputs.isSheetRoot;
    removal.append(remove);

    QList<NodeMenuEntry> entries;
    for (const QList<NodeMenuEntry>& group : groups) {
        if (group.isEmpty()) continue;
        if (!entries.isEmpty()) entries.append(NodeMenuEntry{});
        entries.append(group);
    }
    return entries;
}

QPoint contextMenuPosition(QPoint pointer, QSize menu, const QRect& screen) {
    return {menuStart(pointer.x(), menu.width(), screen.left(), screen.left() + screen.width()),
            menuStart(pointer.y(), menu.height(), screen.top(), screen.top() + screen.height())};
}

}  // namespace tarnwell
