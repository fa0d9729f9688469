#pragma once
// What the controls floating over the canvas show, computed without widgets: the zoom column's
// enabled buttons and percentage, and the "+N" badges beside collapsed nodes.

#include "app/editor/node_size_measurer.h"
#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <functional>

namespace tarnwell {

namespace zoom_controls {
// Just inside the view's scale limits, so a scale rounded there still counts as at the limit.
inline bool canZoomIn(double scale) { return scale < 3.999999; }
inline bool canZoomOut(double scale) { return scale > 0.100001; }
int percentOf(double scale);
}  // namespace zoom_controls

// One badge per collapsed node with children, in scene coordinates.
struct CollapseBadge {
    QString nodeId;
    QPointF centre;
    double halfWidth = 0;
    int hiddenCount = 0;
    bool leftOfParent = false;
    friend bool operator==(const CollapseBadge&, const CollapseBadge&) = default;
};

// In document order: the collapsed sheet nodes with at least one child and a display position. The
// root is measured as the root.
QList<CollapseBadge> collapseBadgesOf(const QList<MapNode>& sheetNodes, const QHash<QString, QPointF>& positions,
                                      const QString& rootId, NodeSizeMeasurer& measurer);

// The badge's box of `size` beside its node: 6 px of the canvas outside the node's edge on its
// side, centred vertically on the node. `centre`, `halfWidth` and `size` are already in the
// coordinates of the result, which show the canvas at `scale`.
QRectF collapseBadgeRect(QPointF centre, double halfWidth, bool leftSide, QSizeF size, double scale);

enum class ExtendFromCodePhase { hidden, ready, busy };
struct ExtendFromCodeEntryState {
    ExtendFromCodePhase phase = ExtendFromCodePhase::hidden;
    // While busy: what holds the model.
    QString busyMessage;
    friend bool operator==(const ExtendFromCodeEntryState&, const ExtendFromCodeEntryState&) = default;
};

// What the node action bar offers for the selected node.
struct NodeActionBarInputs {
    MapNode node;
    // Collapse and Expand are offered only on a node with children.
    bool hasChildren = false;
    bool canCutOrCopy = false;
    bool canPaste = false;
    // The sheet's root offers no Delete.
    bool canDelete = false;
    bool findPapersEnabled = false;
    ExtendFromCodeEntryState extendFromCode;
};

// One callback per action; an action without one is not offered at all.
struct NodeActionCallbacks {
    std::function<void()> onRename, onAddChild, onToggleCollapse, onStyle, onCut, onCopy, onPaste, onDelete;
    std::function<void()> onExtendWithAi, onExtendFromCode, onAddNoteWithAi, onChat, onFindPapers;
    std::function<void()> onEditNote, onEditLink, onEditTags, onEditAttributes, onEditDetails;
    std::function<void()> onEditIcons, onProperties, onDeselect;
};

// One item of the bar's "AI actions" or "Manual edits" menu.
struct NodeActionMenuEntry {
    QString value;
    QString title;
    QString subtitle;
    bool enabled = true;
    QString key;
    std::function<void()> run;
    // The Material icon's name.
    QString icon;
};

QList<NodeActionMenuEntry> aiActionEntries(const NodeActionBarInputs& inputs, const NodeActionCallbacks& callbacks);
QList<NodeActionMenuEntry> manualEditEntries(const MapNode& node, const NodeActionCallbacks& callbacks);

}  // namespace tarnwell
