#pragma once
// The canvas of one sheet with the controls that float over it: the zoom column, the node action bar
// of the selected node, the "+N" badges of collapsed nodes, the hint over an empty sheet and the
// in-place rename editor of a newly added node, and the node's context menu. The editor page places one per shown sheet (a new sheet index makes a new
// area) and keeps its bottom controls above whatever is docked at the bottom edge.

#include "app/editor/canvas_overlays.h"
#include "app/editor/canvas_viewport.h"
#include "app/model/map_document.h"

#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QWidget>

namespace tarnwell {

class AppDialog;
class CanvasHintCard;
class CanvasOverlay;
class CanvasSearch;
class NodeSearchBar;
class ClipboardNotice;
class CollapsedBadge;
class MapCanvasState;
struct PreparedSheet;
class MapCanvasView;
class NodeActionBar;
class NodeRenameEditor;
class ProviderScope;
class ZoomToolbar;

class MapCanvasArea : public QWidget {
    Q_OBJECT
public:
    // Given `prepared` (made from this document's sheet), the canvas starts from its layout.
    MapCanvasArea(ProviderScope* scope, MapDocument document, int sheetIndex, QWidget* parent = nullptr,
                  std::shared_ptr<const PreparedSheet> prepared = nullptr);
    ~MapCanvasArea() override;

    MapCanvasState* state() const { return state_; }
    MapCanvasView* view() const { return view_; }

    // Height taken at the bottom edge by a docked panel or a notice; 0 when none.
    void setBottomInset(double height);
    double bottomInset() const { return bottomInset_; }

    // --- Node actions (also reached from menus outside the action bar) ---
    void startRename(const QString& nodeId);
    // Asks "Delete node?" first; never for the sheet's root.
    void confirmDelete(const QString& nodeId);
    // Realigns and offers Undo on the "Branch realigned" notice.
    void realignChildren(const QString& nodeId);
    // The node's analysis marks with what can be done about them; nothing when it has none.
    void showAnalysisMarks(const QString& nodeId);
    // The read-only panel of the node's link, tags, attributes, detail and note; from the node's AI
    // badge it opens at the AI contributions.
    void openNodeProperties(const QString& nodeId, bool showContributions = false);
    // The node's chat page, with the sheet's nodes.
    void openNodeChat(const QString& nodeId);
    // The node's "Extend with AI" dialog and its "AI Research" panel.
    void openExtendNode(const QString& nodeId);
    void openResearchPanel(const QString& nodeId);
    // Opens Extend from code on an analysed node; while the model is busy it only says what holds it.
    void extendFromCode(const QString& nodeId);
    // Opens the share dialog for the node's branch.
    void shareBranch(const QString& nodeId);
    // The node's context menu at the pointer; layouts wait until it closes.
    void showNodeContextMenu(const QString& nodeId, QPoint globalPosition);
    // What a chosen menu entry does.
    void runNodeMenuEntry(const QString& nodeId, const QString& entryId);
    // What a node key does to the selected node; nothing while the in-place rename editor is open.
    void runNodeKey(CanvasNodeKey key);
    // The open context menu, if any.
    QMenu* contextMenu() const { return contextMenu_; }

    // --- The floating controls, for the page and for tests ---
    ZoomToolbar* zoomToolbar() const { return zoomToolbar_; }
    // Shown only while a node is selected.
    NodeActionBar* actionBar() const { return actionBar_; }
    CanvasHintCard* hintCard() const { return hintCard_; }
    // The keep-or-undo notice of an AI change on this sheet; hidden while there is none.
    CanvasOverlay* aiChangeNotice() const { return aiNotice_; }
    // The semantic search of this sheet and its bar; absent without a provider scope.
    NodeSearchBar* searchBar() const { return searchBar_; }
    CanvasSearch* canvasSearch() const { return canvasSearch_; }
    NodeRenameEditor* renameEditor() const;
    CollapsedBadge* collapsedBadge(const QString& nodeId) const { return badges_.value(nodeId); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void makeSearchBar();
    void refreshOverlays();
    bool findPapersEnabled() const;
    // Hidden until the code analysis offers it.
    ExtendFromCodeEntryState extendFromCodeOfferOf(const MapNode& node) const;
    void placeOverlays();
    void placeBadges();
    void placeRenameEditor();
    void endRename();

    ProviderScope* scope_;
    MapCanvasState* state_;
    MapCanvasView* view_;
    ZoomToolbar* zoomToolbar_;
    NodeActionBar* actionBar_;
    ClipboardNotice* clipboardNotice_;
    CanvasHintCard* hintCard_;
    CanvasOverlay* aiNotice_;
    NodeSearchBar* searchBar_ = nullptr;
    CanvasSearch* canvasSearch_ = nullptr;
    QHash<QString, CollapsedBadge*> badges_;
    QList<CollapseBadge> badgeLayouts_;
    QPointer<NodeRenameEditor> renameEditor_;
    QPointer<AppDialog> deleteDialog_;
    QPointer<QMenu> contextMenu_;
    double bottomInset_ = 0;
};

}  // namespace tarnwell
