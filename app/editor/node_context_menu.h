#pragma once
// The rows of a node's context menu, computed without widgets: which entries a node offers, in
// which order and groups, and which are greyed.

#include "app/editor/analysis_marks.h"
#include "app/editor/canvas_overlays.h"
#include "app/model/map_node.h"

#include <QKeySequence>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

namespace tarnwell {

struct NodeMenuEntry {
    // What choosing the entry answers; empty for a divider between groups.
    QString id;
    QString label;
    // The Material icon's name.
    QString icon;
    // A second line: a reason or a hint.
    QString subtitle;
    bool enabled = true;
    // The element's key when it has one other than the id.
    QString key;
    // Shown in the error colour.
    bool destructive = false;
    // The key that does the same on the canvas, shown beside the label; empty where there is none.
    QKeySequence shortcut;

    bool isDivider() const { return id.isEmpty(); }
    friend bool operator==(const NodeMenuEntry&, const NodeMenuEntry&) = default;
};

struct NodeMenuInputs {
    MapNode node;
    bool hasChildren = false;
    bool isSheetRoot = false;
    // The marks shown on the node (a stale mark only when its sheet counts it stale).
    QList<AnalysisMarkInfo> marks;
    // The clipboard holds something this node may take.
    bool canPaste = false;
    // Article data is on.
    bool findPapersEnabled = false;
    ExtendFromCodeEntryState extendFromCode;
};

// The canvas key of a menu entry ("rename": F2, "cut": Ctrl+X, ...), empty for an entry without one.
QKeySequence nodeEntryShortcut(const QString& entryId);

// The entries in order, one divider between two groups that both offer something.
QList<NodeMenuEntry> nodeContextMenuEntries(const NodeMenuInputs& inputs);

// The top-left corner of a menu of `menu` size opened at `pointer` on a screen area: below and right
// of the pointer; above it or left of it on the side where it does not fit; shifted inside the screen
// when it fits on neither side (a menu taller than the screen starts at its top).
QPoint contextMenuPosition(QPoint pointer, QSize menu, const QRect& screen);

}  // namespace tarnwell
