#pragma once
// Everything the canvas of one sheet remembers between frames: the view matrix and its animation,
// the layout and measurer, the selection, the node drag with its drop target, the sizes painted
// nodes report, and the saving and restoring of the view. No widgets: the canvas view forwards
// its input here and paints what this state says.

#include "app/core/providers.h"
#include "app/editor/analysis_marks.h"
#include "app/editor/canvas_viewport.h"
#include "app/editor/commands/node_field_command.h"
#include "app/editor/layout_engine.h"
#include "app/editor/map_clipboard.h"
#include "app/editor/node_edit_dialogs.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/sheet_painter.h"
#include "app/model/map_document.h"
#include "app/papers/paper_services.h"
#include "app/gui/desktop_links.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTransform>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class EditCommand;
class IdSetNotifier;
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

class MapCanvasState : public QObject {
    Q_OBJECT
public:
    static constexpr int kViewAnimationMs = 200;
    static constexpr int kViewSaveDelayMs = 500;
    // Measured sizes closer than this to the held ones cause no layout.
    static constexpr double kMeasureTolerance = 0.5;
    // Keep-visible margin after a window resize.
    static constexpr double kVisibleMargin = 24;

    // `scope` gives the database, the map's undo history and the document reloads; without one the
    // canvas neither remembers its view nor edits.
    MapCanvasState(ProviderScope* scope, MapDocument document, int sheetIndex, CanvasTiming timing = realCanvasTiming(),
                   QObject* parent = nullptr);
    ~MapCanvasState() override;
    // The timers of this canvas; its views take theirs from here too.
    const CanvasTiming& timing() const { return timing_; }

    // --- Document and layout ---
    const MapDocument& document() const { return document_; }
    QString mapId() const { return document_.id; }
    QString sheetId() const { return sheetId_; }
    QString rootId() const { return rootId_; }
    const QList<MapNode>& sheetNodes() const { return sheetNodes_; }
    // A reloaded document: the dropped nodes go back to their layout places and the sheet is laid out.
    void setDocument(MapDocument document);
    void recomputeLayout(bool firstView = false);
    const LayoutResult& layout() const { return layout_; }
    const std::shared_ptr<NodeSizeMeasurer>& measurer() const { return measurer_; }
    void setAiNodeIds(const QSet<QString>& ids);
    bool layoutPending() const { return layoutPending_; }
    // The node context menu blocks layouts until it closes.
    void setMenuOpen(bool open);

    // What a frame paints; valid until the next change of this state.
    SheetFrame frame(const CanvasPalette& palette) const;
    NodeBoxCache& boxes() { return boxes_; }
    const QHash<QString, QPointF>& displayPositions() const;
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

    // --- View ---
    const QTransform& viewMatrix() const { return view_; }
    void setViewMatrix(const QTransform& matrix);
    QSizeF viewportSize() const { return viewportSize_; }
    void setViewportSize(QSizeF size);
    ViewInsets viewInsets() const;
    void setAnimationsEnabled(bool enabled) { animationsEnabled_ = enabled; }
    void zoomBy(double factor);
    void resetZoom();
    void fitSheet();
    void animateViewTo(const QTransform& target);
    void stopViewAnimation();
    bool isAnimating() const { return animationTarget_.has_value(); }
    std::optional<QTransform> animationTarget() const { return animationTarget_; }
    void centreOnNode(const QString& nodeId);
    void centreRoot();
    // Wheel or trackpad: pans by the delta, or zooms about the pointer with Control or Command held.
    // Ignored while interaction is locked; returns whether it acted.
    bool scroll(QPointF delta, bool zoomModifier, QPointF pointer);
    // Pinch and two-finger pan.
    void gestureStart(QPointF focal);
    void gestureUpdate(QPointF focal, double scale);
    void gestureEnd();
    // Runs a shortcut; undo and redo act on the map's history and reload the document.
    void runShortcut(CanvasShortcut shortcut);

    // --- Saved view ---
    bool viewReady() const { return viewReady_; }
    void scheduleViewStateSave();
    // Writes the view now (also run by the save timer and at disposal with a save pending).
    QCoro::Task<> saveViewState();

    // --- Selection ---
    std::optional<QString> selectedNodeId() const { return selectedNodeId_; }
    // Selects the node, or clears the selection when it is the selected one.
    void tapNode(const QString& nodeId);
    // Always leaves the node selected.
    void secondaryTapNode(const QString& nodeId);
    // The nodes of the shown sheet's AI change under review; the canvas draws them highlighted.
    void setHighlightedIds(QSet<QString> ids);
    const QSet<QString>& highlightedIds() const { return highlightedIds_; }
    // Those, and the nodes a running analysis is writing (the sheet's analysisHighlight).
    const QSet<QString>& shownHighlightIds() const { return shownHighlightIds_; }
    // Search hits drawn as hits while one is current; none current draws none.
    void setSearchHits(QSet<QString> ids, std::optional<QString> current);
    // Selects the node, or clears the selection with none.
    void selectNode(std::optional<QString> nodeId);
    // An arrow key: selects the parent, a child or a sibling of the selected node and scrolls it into
    // view when it is outside.
    void moveSelection(CanvasNodeKey arrow);

    // --- Node actions (each pushes on the map's history and reloads the document) ---
    // The sheet node with this id in the current document.
    const MapNode* findNode(const QString& nodeId) const;
    // Adds a "New node" child, selects it and reports it with newNodeShown once it is laid out.
    void addChild(const QString& parentId);
    // The sheet's root is never deleted.
    bool canDelete(const QString& nodeId) const { return !nodeId.isEmpty() && nodeId != rootId_; }
    // Deletes the node's branch (after the user confirmed) and clears the selection.
    void deleteBranch(const QString& nodeId);
    // The pushed command, for an Undo offered right after; none when nothing was pushed.
    std::shared_ptr<EditCommand> realignChildren(const QString& nodeId);
    void toggleCollapsed(const QString& nodeId);
    // Plain text; blanks are trimmed and an unchanged or empty text pushes nothing.
    void renameNode(const QString& nodeId, const QString& text);

    // --- Clipboard ---
    // The program's clipboard; its changes lay the sheet out again, as a cut branch of this map hides.
    const std::shared_ptr<MapClipboardNotifier>& clipboard() const { return clipboard_; }
    // Neither acts on the sheet's root. A cut hides its branch from the sheet until it is pasted.
    void copyNode(const QString& nodeId);
    void cutNode(const QString& nodeId);
    bool canPaste(const QString& targetId) const;
    // A cut from this sheet moves under the target; a copy, or a cut from another sheet or map, is read
    // from its map and pasted there (a cut keeps its ids and what hangs on them).
    void pasteOnto(const QString& targetId);
    // A cut pasted on this sheet waits for its reload.
    bool pasteInFlight() const { return pasteInFlight_; }
    // --- Field edits: the field's dialog, then the node looked up again, then one command ---
    void setNodeEditDialogs(NodeEditDialogs dialogs) { editDialogs_ = std::move(dialogs); }
    const NodeEditDialogs& nodeEditDialogs() const { return editDialogs_; }
    void setUrlOpener(UrlOpener opener) { urlOpener_ = std::move(opener); }
    // The shown sheet's nodes, its root and the measurer, for commands that move the nodes around a
    // resized one.
    ReflowContext reflowContext() const;
    // The node text dialog; a blank or unchanged answer changes nothing.
    void renameNode(const QString& nodeId);
    void editIcons(const QString& nodeId);
    // An emptied note, detail or link is removed.
    void editNote(const QString& nodeId);
    void editLink(const QString& nodeId);
    void editTags(const QString& nodeId);
    // Reserved attributes are neither shown nor changed.
    void editAttributes(const QString& nodeId);
    void editDetail(const QString& nodeId);
    void editStyle(const QString& nodeId);
    // Only web and mail addresses are opened; every refusal or failure is told in a message.
    void openNodeLink(const QString& link);

    // --- Find papers: the panel opens with the node's weighted path queries ---
    void setFindPapersOpener(std::function<void(QList<GroundingQuery>)> opener) { findPapersOpener_ = std::move(opener); }
    void openFindPapers(const QString& nodeId);

    // --- Analysis marks ---
    // The nodes of this sheet whose stale mark the analysis shows; with a scope the canvas follows
    // the sheet's analysisStaleNodes.
    void setStaleNodeIds(QSet<QString> ids);
    const QSet<QString>& staleNodeIds() const { return staleIds_; }
    QList<AnalysisMarkInfo> analysisMarksOfNode(const QString& nodeId) const;
    // Removes exactly the shown marks' attributes in one undoable step.
    void clearAnalysisMarks(const QString& nodeId);

    // --- Drag ---
    bool interactionLocked() const;
    std::optional<QString> dragNodeId() const { return dragNodeId_; }
    std::optional<QString> dropTargetId() const { return dropTargetId_; }
    const QSet<QString>& draggedIds() const { return draggedIds_; }
    QPointF dragDelta() const { return dragDelta_; }
    void startNodeDrag(const QString& nodeId);
    // `delta` is the pointer's movement since the last update, in scene units.
    void dragUpdate(QPointF delta);
    void endNodeDrag();

    // --- Measured sizes ---
    void onNodeMeasured(const MapNode& node, QSizeF size, bool hasAiBadge);
    void flushMeasuredSizes();
    const QHash<QString, PresizedBox>& measuredSizes() const { return measuredSizes_; }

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

public:
    // Runs the step after the next frame.
    void afterFrame(std::function<void()> step);

private:
    void adoptDocument(MapDocument document);
    void readDatabase();
    void followAiNodeIds();
    // Applies the sheet's id set now and whenever it changes.
    void followSheetIdSet(const ProviderFamily<IdSetNotifier, QString>& family,
                          void (MapCanvasState::*apply)(QSet<QString>));
    void setAnalysisHighlightIds(QSet<QString> ids);
    void restoreSavedView();
    void applyRestoredView();
    // Without a saved view: the root at the centre, at a scale that keeps the sheet clear of the overlays.
    void showRootFirst();
    void tickAnimation();
    QTransform zoomBase() const;
    // The boxes of the sheet's nodes at the layout's places, filed for painting and hit tests.
    void rebuildScene();
    void rebuildDisplayPositions();
    void fileSceneInGrids();
    // The boxes of one layout as the canvas shows them, by node id.
    struct ShownBoxes {
        QHash<QString, QPointF> positions;
        QList<SceneNode> scene;
        QHash<QString, int> sceneIndex;
    };
    std::optional<QPointF> anchorPoint(const QString& nodeId, const ShownBoxes& shown) const;
    void keepAnchorInPlace(const ShownBoxes& previous);
    void keepAnchorVisible();
    void reloadDocument();
    std::shared_ptr<EditCommand> pushCommand(
        const std::function<std::shared_ptr<EditCommand>(const UndoHistory&)>& build);
    std::optional<QPointF> rootCentre() const;
    QRectF draggedSceneArea() const;
    bool reportsSizeOf(const QString& nodeId) const;
    void putOnClipboard(const QString& nodeId, ClipboardMode mode);
    void pasteCutWithinSheet(const QString& cutNodeId, const MapNode& target);
    QCoro::Task<> pasteFromClipboard(ClipboardEntry entry, MapNode target);
    // The sheet nodes the layout shows: without a cut branch of this map.
    QList<MapNode> laidOutNodes() const;
    void onPastedCutShown();

    ProviderScope* scope_;
    CanvasTiming timing_;
    MapDocument document_;
    int sheetIndex_ = 0;
    QString sheetId_;
    QString rootId_;
    QList<MapNode> sheetNodes_;
    QList<MapEdge> sheetEdges_;
    QHash<QString, QColor> branchColours_;

    std::shared_ptr<MapDatabase> database_;
    struct SavedViewSlot {
        bool done = false;
        std::optional<SavedView> view;
        std::function<void()> whenDone;
    };
    std::shared_ptr<SavedViewSlot> savedView_;
    std::unique_ptr<CanvasTimer> saveTimer_;
    bool viewReady_ = false;
    bool restorePending_ = false;

    QTransform view_;
    QSizeF viewportSize_;
    bool animationsEnabled_ = true;
    std::optional<QTransform> animationBegin_;
    std::optional<QTransform> animationTarget_;
    double animationStartMs_ = 0;
    std::unique_ptr<CanvasTimer> animationTimer_;
    std::optional<QTransform> gestureStartMatrix_;
    QPointF gestureStartFocal_;

    LayoutResult layout_;
    bool laidOutOnce_ = false;
    bool layoutPending_ = false;
    bool menuOpen_ = false;
    std::shared_ptr<NodeSizeMeasurer> measurer_;
    NodeBoxCache boxes_;
    QList<SceneNode> scene_;
    QHash<QString, int> sceneIndexById_;
    SceneGrid nodeGrid_;
    SceneGrid linkGrid_;
    QHash<QString, PresizedBox> measuredSizes_;
    bool measureFlushScheduled_ = false;
    std::unique_ptr<CanvasTimer> frameTimer_;
    std::vector<std::function<void()>> frameSteps_;

    std::optional<QString> selectedNodeId_;
    QSet<QString> highlightedIds_;
    QSet<QString> analysisHighlightIds_;
    // The union of the two above: what the frame draws highlighted.
    QSet<QString> shownHighlightIds_;
    QSet<QString> searchHitIds_;
    std::optional<QString> currentHitId_;
    QSet<QString> staleIds_;
    std::optional<QString> addedNodeId_;

    std::shared_ptr<MapClipboardNotifier> clipboard_;
    bool pasteInFlight_ = false;
    bool showCutBranch_ = false;

    std::optional<QString> dragNodeId_;
    QPointF dragDelta_;
    QSet<QString> draggedIds_;
    QHash<QString, QPointF> dragStartPositions_;
    QList<MapNode> dragSheetNodes_;
    QHash<QString, QPointF> dragPositions_;
    QRectF dragBranchArea_;
    QRectF dragParentArea_;
    std::optional<QString> dropTargetId_;
    bool justDropped_ = false;
    QSet<QString> pendingDropIds_;
    QPointF pendingDropDelta_;
    // Layout centres with the drag offsets applied; the layout's own hash while nothing is offset.
    QHash<QString, QPointF> displayPositions_;

    // Field edits.
    using FieldCommandBuilder = std::function<std::shared_ptr<EditCommand>(const UndoHistory&, const MapNode&)>;
    // The answer's steps: the node found again (else nothing), then the built command pushed.
    void pushFieldEdit(const QString& nodeId, const FieldCommandBuilder& build);
    // The callback a field dialog answers: nothing once this canvas is gone, else the answer's steps
    // with a command built from the node as it is now and the answer.
    template <class Answer>
    DialogAnswer<Answer> fieldAnswer(
        const QString& nodeId,
        std::function<std::shared_ptr<EditCommand>(const UndoHistory&, const MapNode&, const Answer&)> build);
    NodeEditDialogs editDialogs_;
    std::function<void(QList<GroundingQuery>)> findPapersOpener_;
    UrlOpener urlOpener_ = platformUrlOpener();
};

}  // namespace tarnwell
