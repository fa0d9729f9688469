#pragma once
// Everything the canvas of one sheet remembers between frames. This state holds the document, the
// layout with its measurer and the boxes it shows, and the node actions; its parts hold the rest:
// the selection, the highlights, the view, the saved view, the drag, the clipboard, the field
// edits and the openers. No widgets: the canvas view forwards its input here and paints what this
// state says.

#include "app/core/providers.h"
#include "app/editor/analysis_marks.h"
#include "app/editor/canvas_clipboard.h"
#include "app/editor/canvas_drag.h"
#include "app/editor/canvas_highlights.h"
#include "app/editor/canvas_saved_view.h"
#include "app/editor/canvas_selection.h"
#include "app/editor/canvas_view_control.h"
#include "app/editor/commands/node_field_command.h"
#include "app/editor/layout_engine.h"
#include "app/editor/node_field_edits.h"
#include "app/editor/node_openers.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/sheet_node_index.h"
#include "app/editor/sheet_painter.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTransform>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace tarnwell {

class EditCommand;
class MapDatabase;
class ProviderScope;
class UndoHistory;

// A one-shot delay; tests fire it by hand.
class CanvasTimer {
public:
    virtual ~CanvasTimer() = default;
    virtual void start(int milliseconds, std::function<void()> fire) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// The canvas's timers and its monotonic time in milliseconds.
struct CanvasTiming {
    std::function<std::unique_ptr<CanvasTimer>()> makeTimer;
    std::function<double()> nowMs;
};
CanvasTiming realCanvasTiming();

// Node id → branch colour by the map's palette: the root's i-th child and everything below it get
// entry i (modulo its length); no entry for the root, floating branches or an empty palette.
QHash<QString, QColor> branchColoursOf(const QList<MapNode>& sheetNodes, const MapSettings& settings,
                                       const QString& rootId);

// The boxes of a laid-out sheet's nodes, filed for painting and hit tests.
struct SheetScene {
    // In the order the frame paints them.
    QList<SceneNode> nodes;
    // Node id → its index in `nodes`.
    QHash<QString, int> indexById;
    SceneGrid nodeGrid;
    SceneGrid linkGrid;
};
// The scene of the nodes at these centres, each with its link from its parent's centre. The boxes
// take the sizes given by node (as SheetPlacement::sceneSizes gives them), else measured ones.
SheetScene sheetSceneOf(const QList<MapNode>& sheetNodes, const NodeCentres& centres, const QString& rootId,
                        NodeSizeMeasurer& measurer, std::span<const QSizeF> sizes = {});
// The same, the centres looked up in the positions.
SheetScene sheetSceneOf(const QList<MapNode>& sheetNodes, const QHash<QString, QPointF>& positions,
                        const QString& rootId, NodeSizeMeasurer& measurer);

// A sheet's first layout, made away from the window's thread: measuring and laying out a large
// sheet would hold it for seconds, and filing its boxes and colouring its branches a good part of
// a second more. The sheet's nodes, its root, the measurer that measured them (a canvas takes a
// copy), their layout, their boxes, the relations between them and their branch colours.
struct PreparedSheet {
    QString sheetId;
    std::shared_ptr<const SheetNodeIndex> nodes;
    QString rootId;
    std::shared_ptr<const NodeSizeMeasurer> measurer;
    LayoutResult layout;
    SheetScene scene;
    QList<MapEdge> edges;
    QHash<QString, QColor> branchColours;
    std::shared_ptr<const TreeLinks> treeLinks;
};
// Sheets of fewer nodes are laid out on the window's thread, within a frame or two.
constexpr qsizetype kPreparedSheetMinimum = 20000;
// The nodes of the document's sheet at that index (clamped, as the canvas takes it).
qsizetype sheetNodeCount(const MapDocument& document, int sheetIndex);
// Measures and lays out the document's sheet at that index on a worker, with the given measurer
// (which nothing else may use meanwhile) or one made here.
QCoro::Task<std::shared_ptr<const PreparedSheet>> prepareSheet(MapDocument document, int sheetIndex,
                                                               std::shared_ptr<NodeSizeMeasurer> measurer = nullptr);

class MapCanvasState : public QObject {
    Q_OBJECT
public:
    // Measured sizes closer than this to the held ones cause no layout.
    static constexpr double kMeasureTolerance = 0.5;

    // `scope` gives the database, the map's undo history and the document reloads; without one the
    // canvas neither remembers its view nor edits.
    // Given `prepared` (made from this document's sheet), its layout is the first one.
    MapCanvasState(ProviderScope* scope, MapDocument document, int sheetIndex, CanvasTiming timing = realCanvasTiming(),
                   QObject* parent = nullptr, std::shared_ptr<const PreparedSheet> prepared = nullptr);
    ~MapCanvasState() override;
    // The timers of this canvas; its views take theirs from here too.
    const CanvasTiming& timing() const { return timing_; }
    ProviderScope* scope() const { return scope_; }
    // None without a scope or when the map's database cannot be opened.
    const std::shared_ptr<MapDatabase>& database() const { return database_; }

    // --- Parts ---
    CanvasSelection& selection() { return selection_; }
    const CanvasSelection& selection() const { return selection_; }
    CanvasHighlights& highlights() { return highlights_; }
    const CanvasHighlights& highlights() const { return highlights_; }
    CanvasViewControl& view() { return view_; }
    const CanvasViewControl& view() const { return view_; }
    CanvasSavedView& savedView() { return savedView_; }
    const CanvasSavedView& savedView() const { return savedView_; }
    CanvasDrag& drag() { return drag_; }
    const CanvasDrag& drag() const { return drag_; }
    CanvasClipboard& clipboard() { return clipboard_; }
    const CanvasClipboard& clipboard() const { return clipboard_; }
    NodeFieldEdits& fieldEdits() { return fieldEdits_; }
    NodeOpeners& openers() { return openers_; }

    // --- Document and layout ---
    const MapDocument& document() const { return document_; }
    QString mapId() const { return document_.id; }
    QString sheetId() const { return sheetId_; }
    QString rootId() const { return rootId_; }
    const QList<MapNode>& sheetNodes() const { return nodeIndex_->nodes(); }
    // A reloaded document: the dropped nodes go back to their layout places and the sheet is laid
    // out, or takes the layout `prepared` made of this document with a copy of this canvas's measurer.
    void setDocument(MapDocument document, std::shared_ptr<const PreparedSheet> prepared = nullptr);
    void recomputeLayout(bool firstView = false);
    // Lays the sheet out now, or once the drag ends or the context menu closes.
    void layOutWhenFree();
    const LayoutResult& layout() const { return layout_; }
    const std::shared_ptr<NodeSizeMeasurer>& measurer() const { return measurer_; }
    void setAiNodeIds(const QSet<QString>& ids);
    bool layoutPending() const { return layoutPending_; }
    // The node context menu blocks layouts until it closes.
    void setMenuOpen(bool open);
    // The shown sheet's nodes, its root and the measurer, for commands that move the nodes around a
    // resized one.
    ReflowContext reflowContext() const;

    // What a frame paints; valid until the next change of this state.
    SheetFrame frame(const CanvasPalette& palette) const;
    NodeBoxCache& boxes() { return boxes_; }
    // The boxes of the sheet's nodes at the layout's places, in the order the frame paints them.
    const QList<SceneNode>& scene() const { return scene_.nodes; }
    // Layout centres with the drag offsets applied; the layout's own hash while nothing is offset.
    const QHash<QString, QPointF>& displayPositions() const { return displayPositions_; }
    void rebuildDisplayPositions();
    // The nodes shown at their layout centres plus the offset (a drag step).
    void offsetDisplayPositions(const QSet<QString>& ids, QPointF offset);
    std::optional<QPointF> rootCentre() const;
    std::optional<QString> nodeAtViewportPoint(QPointF point) const;
    // The node whose analysis mark badge is under the point; it is tapped before any card.
    std::optional<QString> markBadgeAtViewportPoint(QPointF point) const;
    // A drawn node and its box in the scene where it is shown now.
    struct ShownNode {
        const MapNode* node = nullptr;
        QRectF rect;
        bool isRoot = false;
    };
    std::optional<ShownNode> shownNode(const QString& nodeId) const;

    // Runs a shortcut; undo and redo act on the map's history and reload the document. The branch an
    // undo brings back is selected once it shows.
    void runShortcut(CanvasShortcut shortcut);

    // --- Node actions (each pushes on the map's history and reloads the document) ---
    // The sheet node with this id in the current document.
    const MapNode* findNode(const QString& nodeId) const;
    // Adds a "New node" child, selects it and reports it with newNodeShown once it is laid out.
    void addChild(const QString& parentId);
    // The sheet's root is never deleted.
    bool canDelete(const QString& nodeId) const { return !nodeId.isEmpty() && nodeId != rootId_; }
    // Deletes the node's branch (after the user confirmed) and selects its next sibling, else its
    // previous one, else its parent.
    void deleteBranch(const QString& nodeId);
    // The pushed command, for an Undo offered right after; none when nothing was pushed.
    std::shared_ptr<EditCommand> realignChildren(const QString& nodeId);
    bool hasChildren(const QString& nodeId) const;
    // Brings the nodes of the AI change under review into view after the layout of the first reloaded
    // document that holds them all (a review starts before the reload that shows its change).
    void revealReviewedNodes() { revealReviewedPending_ = laidOutOnce_; }
    // A node without children is left as it is: there is nothing to fold.
    void toggleCollapsed(const QString& nodeId);
    // Plain text; blanks are trimmed and an unchanged or empty text pushes nothing.
    void renameNode(const QString& nodeId, const QString& text);
    QList<AnalysisMarkInfo> analysisMarksOfNode(const QString& nodeId) const;
    // Removes exactly the shown marks' attributes in one undoable step.
    void clearAnalysisMarks(const QString& nodeId);
    // Pushes the built command on the map's history and reloads the document; a refusal is told in
    // a message. Without a scope or database nothing is pushed and dropped nodes go back. While a
    // planned command waits to be pushed, this one is pushed after it.
    std::shared_ptr<EditCommand> pushCommand(
        const std::function<std::shared_ptr<EditCommand>(const UndoHistory&)>& build);
    // The same for a command built and planned on a worker, on what `build` took with it (a copy of
    // the sheet, a measurer of its own): a large sheet's planning would hold the window. It is
    // pushed in the order asked among the map's actions, and then `onPushed` runs.
    using PlannedBuild = std::function<std::shared_ptr<EditCommand>(const UndoHistory&)>;
    void pushPlanned(PlannedBuild build, std::function<void()> onPushed = {});
    // Selects the node once the next document is laid out: a dropped node only stands at its new
    // place then, and the view holds the selected node still across that layout.
    void selectAfterReload(QString nodeId) { selectAfterReload_ = std::move(nodeId); }

    // --- Measured sizes ---
    void onNodeMeasured(const MapNode& node, QSizeF size, bool hasAiBadge);
    void flushMeasuredSizes();
    const QHash<QString, PresizedBox>& measuredSizes() const { return measuredSizes_; }

    // Runs the step after the next frame.
    void afterFrame(std::function<void()> step);

Q_SIGNALS:
    // Anything shown changed: repaint everything.
    void changed();
    // Only this scene area changed (a drag step).
    void sceneAreaChanged(const QRectF& sceneArea);
    void viewMatrixChanged();
    // A user text to show, such as a refused drop.
    void message(const QString& text);
    // A node this canvas added is now shown; the page starts its rename.
    void newNodeShown(const QString& nodeId);
    // A reloaded document of this sheet was applied.
    void documentApplied();

private:
    void adoptDocument(MapDocument document);
    void readDatabase();
    void followAiNodeIds();
    // The boxes of the sheet's nodes at the layout's places, filed for painting and hit tests.
    void rebuildScene();
    void reloadDocument();
    // False, with dropped nodes sent back, when this canvas cannot edit.
    bool canPush();
    // A copy that a worker may measure with while this canvas measures with its own.
    std::shared_ptr<NodeSizeMeasurer> measurerForWorker() const;
    bool reportsSizeOf(const QString& nodeId) const;

    ProviderScope* scope_;
    CanvasTiming timing_;
    MapDocument document_;
    int sheetIndex_ = 0;
    // Until the next layout.
    std::shared_ptr<const PreparedSheet> prepared_;
    // Only the newest reload is shown: an older one may end after it.
    quint64 reloadGeneration_ = 0;
    QString sheetId_;
    QString rootId_;
    // The sheet's nodes, never null.
    std::shared_ptr<const SheetNodeIndex> nodeIndex_ = std::make_shared<const SheetNodeIndex>(QList<MapNode>());
    QList<MapEdge> sheetEdges_;
    QHash<QString, QColor> branchColours_;
    std::shared_ptr<MapDatabase> database_;

    LayoutResult layout_;
    bool laidOutOnce_ = false;
    bool layoutPending_ = false;
    bool menuOpen_ = false;
    std::shared_ptr<NodeSizeMeasurer> measurer_;
    NodeBoxCache boxes_;
    SheetScene scene_;
    std::shared_ptr<const TreeLinks> treeLinks_;
    // The nodes as the last layout placed them: the next layout reads their old parents here, also
    // when a document applied while the layout waited has already replaced the scene's nodes.
    std::shared_ptr<const SheetNodeIndex> laidOutNodes_;
    QHash<QString, QPointF> displayPositions_;
    QHash<QString, PresizedBox> measuredSizes_;
    bool measureFlushScheduled_ = false;
    // A size reported since the last flush differs from the one the layout had.
    bool measuredSizesMoveNodes_ = false;
    std::optional<QString> addedNodeId_;
    std::optional<QString> selectAfterReload_;
    // The undo shortcut selects the branch its undo brings back once a document shows it: the undos
    // run when it was asked, and the generation of the first reload begun after the undo's writes
    // settled, past which nothing more is looked for.
    std::optional<quint64> undosRunWhenUndoAsked_;
    std::optional<quint64> selectRestoredFromReload_;
    // The root of the branch deleted last, until a document without it shows: an undo that comes
    // first brings back a branch this canvas never stopped showing.
    std::optional<QString> deletedNotShownYet_;
    bool revealReviewedPending_ = false;

    // The parts; the timers are made in this order: the view save, the animation, the frame steps.
    CanvasSavedView savedView_;
    CanvasViewControl view_;
    std::unique_ptr<CanvasTimer> frameTimer_;
    std::vector<std::function<void()>> frameSteps_;
    CanvasSelection selection_;
    CanvasHighlights highlights_;
    CanvasDrag drag_;
    CanvasClipboard clipboard_;
    NodeFieldEdits fieldEdits_;
    NodeOpeners openers_;
};

}  // namespace tarnwell
