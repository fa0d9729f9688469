/*
 * Describes a node's context menu as plain data and works out where to open it. The entries are
 * collected in groups according to the node and the inputs, then joined into one list in which a
 * default-made entry marks a separator. Shortcuts are looked up by entry id in a single table,
 * which the action bar reads too, so both show the same keys. The position is computed separately
 * for each axis.
 */
#include "app/editor/node_context_menu.h"

#include <QHash>

#include <algorithm>

namespace tarnwell {

namespace {

// Where a menu of `length` starts along one axis between `low` and `high`: after the pointer, else
// ending just before it, else shifted back to end at `high` (never starting before `low`).
int menuStart(int pointer, int length, int low, int high) {
    // Between 0 and 1000, a menu of 300 opens at 600 for a pointer at 600, and at 500 for a
    // pointer at 800. One of 900 with the pointer at 500 fits neither way and starts at 100; one
    // of 1200 starts at 0 and runs past the end.
    if (pointer + length <= high) return pointer;
    if (pointer - length >= low) return pointer - length;
    return std::max(low, high - length);
}

NodeMenuEntry entry(const char* id, const QString& label, const char* icon) {
    NodeMenuEntry made;
    made.id = QString::fromLatin1(id);
    made.label = label;
    made.icon = QString::fromLatin1(icon);
    // Looked up from the id, so an entry gains a shortcut by being added to the table below and
    // not at its call site.
    made.shortcut = nodeEntryShortcut(made.id);
    return made;
}

const char* markIcon(AnalysisMarkKind kind) {
    switch (kind) {
        case AnalysisMarkKind::stale:
            return "update";
        case AnalysisMarkKind::incomplete:
            return "warning_amber";
        case AnalysisMarkKind::truncated:
            return "more_horiz";
    }
    return "help_outline";
}

}  // namespace

// The table is built on the first call and kept. An id it does not hold gives an empty sequence,
// meaning no shortcut.
QKeySequence nodeEntryShortcut(const QString& entryId) {
    // The keys of canvasNodeKeyFor and canvasShortcutFor; Tab stands for Insert as well.
    static const QHash<QString, QKeySequence> keys{
        {QStringLiteral("rename"), QKeySequence(Qt::Key_F2)},
        {QStringLiteral("add_child"), QKeySequence(Qt::Key_Tab)},
        {QStringLiteral("toggle_collapse"), QKeySequence(Qt::Key_Space)},
        {QStringLiteral("cut"), QKeySequence(Qt::CTRL | Qt::Key_X)},
        {QStringLiteral("copy"), QKeySequence(Qt::CTRL | Qt::Key_C)},
        {QStringLiteral("paste"), QKeySequence(Qt::CTRL | Qt::Key_V)},
        {QStringLiteral("delete"), QKeySequence(Qt::Key_Delete)},
    };
    return keys.value(entryId);
}

QList<NodeMenuEntry> nodeContextMenuEntries(const NodeMenuInputs& inputs) {
    const MapNode& node = inputs.node;
    QList<QList<NodeMenuEntry>> groups;

    // Each reference into `groups` is good only until the next emplaceBack, which may move the
    // lists. Finish filling one group before starting another.
    QList<NodeMenuEntry>& structure = groups.emplaceBack();
    structure.append(entry("rename", QStringLiteral("Rename"), "edit"));
    structure.append(entry("add_child", QStringLiteral("Add child"), "add_circle_outline"));
    // A leaf has nothing to fold away or to realign.
    if (inputs.hasChildren) {
        // Both forms share one id, and with it the shortcut and the handling; only label and icon
        // follow the node's state.
        structure.append(node.collapsed ? entry("toggle_collapse", QStringLiteral("Expand"), "unfold_more")
                                        : entry("toggle_collapse", QStringLiteral("Collapse"), "unfold_less"));
        structure.append(entry("realign_children", QStringLiteral("Realign children"), "format_align_left"));
    }

    QList<NodeMenuEntry>& clipboard = groups.emplaceBack();
    // For a sheet's root with nothing to paste this group stays empty, and the joining loop at the
    // end drops it together with its separator.
    if (!inputs.isSheetRoot) {
        clipboard.append(entry("cut", QStringLiteral("Cut"), "content_cut"));
        clipboard.append(entry("copy", QStringLiteral("Copy"), "content_copy"));
    }
    if (inputs.canPaste) clipboard.append(entry("paste", QStringLiteral("Paste"), "content_paste"));

    QList<NodeMenuEntry>& look = groups.emplaceBack();
    look.append(entry("style", QStringLiteral("Style"), "palette"));
    look.append(entry("icons", QStringLiteral("Edit icons"), "sentiment_satisfied_alt"));
    look.append(entry("properties", QStringLiteral("Properties"), "info"));
    if (!inputs.marks.isEmpty()) {
        // Several marks still give a single entry, whose icon comes from the first mark in the
        // list.
        NodeMenuEntry marks =
            entry("analysis_marks", QStringLiteral("Why is this marked?"), markIcon(inputs.marks.first().kind));
        marks.key = QStringLiteral("node_analysis_marks");
        look.append(marks);
    }

    QList<NodeMenuEntry>& fields = groups.emplaceBack();
    // A note of nothing but whitespace counts as no note, so the entry then reads "Add note".
    const bool hasNote = node.noteHtml && !node.noteHtml->trimmed().isEmpty();
    fields.append(entry("note", hasNote ? QStringLiteral("Edit note") : QStringLiteral("Add note"), "edit_note"));
    fields.append(entry("link", QStringLiteral("Edit link"), "link"));
    fields.append(entry("tags", QStringLiteral("Edit tags"), "sell"));
    fields.append(entry("attributes", QStringLiteral("Edit attributes"), "tune"));
    fields.append(entry("details", QStringLiteral("Edit details"), "notes"));

    QList<NodeMenuEntry>& ai = groups.emplaceBack();
    ai.append(entry("ai_extend", QStringLiteral("Extend with AI"), "auto_fix_high"));
    // Hidden leaves the entry out, busy shows it disabled with the progress message as its
    // subtitle, and any other phase offers it normally.
    if (inputs.extendFromCode.phase != ExtendFromCodePhase::hidden) {
        NodeMenuEntry fromCode = entry("ai_extend_code", QStringLiteral("Extend from code"), "code");
        fromCode.key = QStringLiteral("node_extend_from_code");
        if (inputs.extendFromCode.phase == ExtendFromCodePhase::busy) {
            fromCode.enabled = false;
            fromCode.subtitle = inputs.extendFromCode.busyMessage;
        }
        ai.append(fromCode);
    }
    ai.append(entry("ai_note", QStringLiteral("Add note with AI"), "note_add"));
    ai.append(entry("ai_chat", QStringLiteral("Chat about node with AI"), "chat_bubble_outline"));
    NodeMenuEntry papers = entry("find_papers", QStringLiteral("Find papers"), "menu_book");
    // Stays in the list when unavailable, with a subtitle giving the reason, so the feature can
    // still be discovered.
    papers.enabled = inputs.findPapersEnabled;
    if (!papers.enabled) papers.subtitle = QStringLiteral("Article data is off \u2014 turn it on in Settings");
    ai.append(papers);

    QList<NodeMenuEntry>& sharing = groups.emplaceBack();
    NodeMenuEntry share = entry("share_branch", QStringLiteral("Share this branch"), "lock");
    share.key = QStringLiteral("node_share_subtree");
    sharing.append(share);

    QList<NodeMenuEntry>& removal = groups.emplaceBack();
    NodeMenuEntry remove = entry("delete", QStringLiteral("Delete"), "delete_outline");
    remove.destructive = true;
    // The canvas never deletes a sheet's root.
    remove.enabled = !inputs.isSheetRoot;
    removal.append(remove);

    QList<NodeMenuEntry> entries;
    // A separator goes in front of a non-empty group only when something precedes it, so the menu
    // never starts or ends with one and never has two in a row. A root with nothing to paste has
    // six filled groups and so five separators.
    for (const QList<NodeMenuEntry>& group : groups) {
        if (group.isEmpty()) continue;
        if (!entries.isEmpty()) entries.append(NodeMenuEntry{});
        entries.append(group);
    }
    return entries;
}

QPoint contextMenuPosition(QPoint pointer, QSize menu, const QRect& screen) {
    // The upper limit is left plus width because QRect::right() is one less: for a screen starting
    // at 0 and 1920 wide it returns 1919, and a menu that fits exactly would be moved.
    return {menuStart(pointer.x(), menu.width(), screen.left(), screen.left() + screen.width()),
            menuStart(pointer.y(), menu.height(), screen.top(), screen.top() + screen.height())};
}

}  // namespace tarnwell
