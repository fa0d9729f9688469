/*
 * Stacks the floating controls of the map editor over the view that draws the sheet, and connects
 * them to the canvas state. Button, menu, key and tap events become calls on the state or open a
 * panel or dialog. When the state reports a change, refreshOverlays reads it afresh, updates the
 * controls and ends in placeOverlays. A change of the view matrix alone takes a shorter path that
 * moves only what sits on nodes. Callbacks that run later hold node ids instead of node pointers,
 * because the document can change in between.
 */
#include "app/editor/map_canvas_area.h"

#include "app/core/async.h"
#include "app/editor/ai_change_notice_widget.h"
#include "app/editor/ai_edit_entries.h"
#include "app/editor/ai_review.h"
#include "app/editor/analysis_marks_panel.h"
#include "app/editor/canvas_hint_card_widget.h"
#include "app/editor/canvas_search.h"
#include "app/editor/clipboard_notice_widget.h"
#include "app/editor/collapsed_badge_widget.h"
#include "app/editor/editor_analysis_places.h"
#include "app/editor/layout_engine.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_canvas_view.h"
#include "app/editor/node_action_bar_widget.h"
#include "app/editor/node_context_menu_widget.h"
#include "app/editor/node_field_editor_dialog.h"
#include "app/editor/node_properties_panel.h"
#include "app/editor/node_rename_editor_widget.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/open_chat_panel.h"
#include "app/editor/share_dialog_opener.h"
#include "app/editor/undo_actions.h"
#include "app/editor/undo_history.h"
#include "app/editor/zoom_toolbar_widget.h"
#include "app/llm/article_data_settings.h"
#include "app/model/reserved_attributes.h"
#include "app/papers/paper_search_panel.h"
#include "app/search/embedding_progress_dialog.h"
#include "app/search/node_search_bar_widget.h"
#include "app/search/semantic_search.h"
#include "app/ui/app_dialog.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/dismissible_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace tarnwell {

namespace {

// Space kept between the floating controls and the area's edges.
constexpr int kEdgeGap = 16;
// Distance of the clipboard notice from the top edge; it is fixed and does not follow the search
// bar's height.
constexpr int kNoticeTop = 84;
// The AI change notice stands above the node action bar while a node is selected.
constexpr int kAiNoticeAboveBar = 72;

}  // namespace

// The view is built from state_, so state_ has to be declared before view_ in the class: members
// are initialised in the order of declaration, not in the order of this list. The scope may be
// null, and then the parts that depend on it are left out.
MapCanvasArea::MapCanvasArea(ProviderScope* scope, MapDocument document, int sheetIndex, QWidget* parent,
                             std::shared_ptr<const PreparedSheet> prepared)
    : QWidget(parent),
      scope_(scope),
      state_(new MapCanvasState(scope, std::move(document), sheetIndex, realCanvasTiming(), this, std::move(prepared))),
      view_(new MapCanvasView(state_, this)) {
    setObjectName(QStringLiteral("map_canvas_area"));
    // Focus given to the area goes on to the view, which is where the map's keys arrive.
    setFocusProxy(view_);

    // The two zoom factors cancel each other: 1.25 × 0.8 = 1, so one step in and one step out
    // multiply the scale by 1.
    zoomToolbar_ = new ZoomToolbar({[this] { state_->view().zoomBy(1.25); }, [this] { state_->view().zoomBy(0.8); },
                                    [this] { state_->view().resetZoom(); }, [this] { state_->view().fitSheet(); }},
                                   this);
    hintCard_ = new CanvasHintCard(this);
    aiNotice_ = new CanvasOverlay(
        [this] {
            if (scope_) detach(dismissAiReview(*scope_, state_->mapId(), false));
        },
        [this] { state_->runShortcut(CanvasShortcut::undo); }, this);
    aiNotice_->hide();
    // The search reads its parts from the scope. Without one there is no bar, which is why
    // refreshOverlays and placeOverlays test searchBar_ before using it.
    if (scope_) makeSearchBar();

    state_->fieldEdits().setDialogs(makeNodeEditDialogs(this));
    NodeActionCallbacks actions;
    // Makes a button callback out of a method that takes a node id. The selection is read when the
    // button is pressed, not when the bar is built, and without a selection nothing happens. The
    // inner lambda copies the method pointer, since it outlives this constructor.
    const auto onSelected = [this](void (MapCanvasArea::*action)(const QString&)) {
        return [this, action] {
            if (const auto id = state_->selection().nodeId()) (this->*action)(*id);
        };
    };
    // The same for the edits that live in the state's field edits object.
    const auto onSelectedEdit = [this](void (NodeFieldEdits::*edit)(const QString&)) {
        return [this, edit] {
            if (const auto id = state_->selection().nodeId()) (state_->fieldEdits().*edit)(*id);
        };
    };
    actions.onRename = onSelectedEdit(&NodeFieldEdits::editText);
    actions.onDelete = onSelected(&MapCanvasArea::confirmDelete);
    actions.onStyle = onSelectedEdit(&NodeFieldEdits::editStyle);
    actions.onEditIcons = onSelectedEdit(&NodeFieldEdits::editIcons);
    actions.onEditNote = onSelectedEdit(&NodeFieldEdits::editNote);
    actions.onEditLink = onSelectedEdit(&NodeFieldEdits::editLink);
    actions.onEditTags = onSelectedEdit(&NodeFieldEdits::editTags);
    actions.onEditAttributes = onSelectedEdit(&NodeFieldEdits::editAttributes);
    actions.onEditDetails = onSelectedEdit(&NodeFieldEdits::editDetail);
    // Written out because openNodeProperties has a second parameter; its default value is not part
    // of the method pointer's type, so onSelected cannot take it.
    actions.onProperties = [this] {
        if (const auto id = state_->selection().nodeId()) openNodeProperties(*id);
    };
    actions.onChat = onSelected(&MapCanvasArea::openNodeChat);
    actions.onExtendWithAi = onSelected(&MapCanvasArea::openExtendNode);
    actions.onExtendFromCode = onSelected(&MapCanvasArea::extendFromCode);
    actions.onAddNoteWithAi = onSelected(&MapCanvasArea::openResearchPanel);
    actions.onFindPapers = [this] {
        if (const auto id = state_->selection().nodeId()) state_->openers().openFindPapers(*id);
    };
    if (scope_) {
        state_->openers().setFindPapersOpener([this](QList<GroundingQuery> queries) {
            if (scope_) openPaperSearchPanel(*scope_, this, std::move(queries));
        });
        // The entries follow the article-data switch.
        connect(scope_->read(articleDataSettingsProvider).get(), &NotifierBase::changed, this,
                &MapCanvasArea::refreshOverlays);
        // And the Extend-from-code entry follows the model and the map's project folder.
        if (const auto& watch = scope_->read(editorAnalysisPlacesProvider)->watchExtendFromCodeOffers)
            watch(this, state_->mapId(), [this] { refreshOverlays(); });
    }
    actions.onAddChild = [this] {
        if (const auto id = state_->selection().nodeId()) state_->addChild(*id);
    };
    actions.onToggleCollapse = [this] {
        if (const auto id = state_->selection().nodeId()) state_->toggleCollapsed(*id);
    };
    actions.onCut = [this] {
        if (const auto id = state_->selection().nodeId()) state_->clipboard().cut(*id);
    };
    actions.onCopy = [this] {
        if (const auto id = state_->selection().nodeId()) state_->clipboard().copy(*id);
    };
    actions.onPaste = [this] {
        if (const auto id = state_->selection().nodeId()) state_->clipboard().pasteOnto(*id);
    };
    actions.onDeselect = [this] { state_->selection().select(std::nullopt); };
    // The callbacks are moved into the bar here, so one assigned to actions after this line would
    // not reach it.
    actionBar_ = new NodeActionBar(std::move(actions), this);
    actionBar_->hide();
    clipboardNotice_ = new ClipboardNotice(state_->clipboard().notifier(), /*inEditor=*/true, this);
    // The notice's space in the view insets changes with it.
    connect(state_->clipboard().notifier().get(), &MapClipboardNotifier::changed, this,
            &MapCanvasArea::refreshOverlays);

    connect(state_, &MapCanvasState::changed, this, &MapCanvasArea::refreshOverlays);
    // Zooming and panning change no content, so this skips refreshOverlays, which would work out
    // the collapse badges again at each step. Only the scale shown and the widgets tied to nodes
    // follow.
    connect(state_, &MapCanvasState::viewMatrixChanged, this, [this] {
        zoomToolbar_->setScale(state_->view().matrix().m11());
        placeBadges();
        placeRenameEditor();
    });
    // A new node gets the editor laid over its box, while a rename asked for in the view goes
    // through the field edits.
    connect(state_, &MapCanvasState::newNodeShown, this, &MapCanvasArea::startRename);
    connect(view_, &MapCanvasView::renameRequested, this,
            [this](const QString& nodeId) { state_->fieldEdits().editText(nodeId); });
    connect(view_, &MapCanvasView::contextMenuRequested, this, &MapCanvasArea::showNodeContextMenu);
    connect(view_, &MapCanvasView::noteTapped, this, &MapCanvasArea::openResearchPanel);
    connect(view_, &MapCanvasView::linkTapped, this, [this](const QString& nodeId) {
        const MapNode* node = state_->findNode(nodeId);
        if (node && node->link) state_->openers().openLink(*node->link);
    });
    connect(view_, &MapCanvasView::analysisMarksTapped, this, &MapCanvasArea::showAnalysisMarks);
    connect(view_, &MapCanvasView::nodeKeyPressed, this, &MapCanvasArea::runNodeKey);
    connect(view_, &MapCanvasView::contributionsTapped, this,
            [this](const QString& nodeId) { openNodeProperties(nodeId, true); });
    // The connections above react only to later changes, so the first fill is made by hand. It has
    // to come last, since it touches the widgets created above.
    refreshOverlays();
}

NodeRenameEditor* MapCanvasArea::renameEditor() const { return renameEditor_; }

bool MapCanvasArea::findPapersEnabled() const {
    return scope_ && scope_->read(articleDataSettingsProvider)->state().enabled;
}

// Gives the default state when there is no scope or no offer function. The action bar, the context
// menu and the marks panel ask it for what they show, and extendFromCode asks again before it
// opens anything.
ExtendFromCodeEntryState MapCanvasArea::extendFromCodeOfferOf(const MapNode& node) const {
    if (!scope_) return {};
    const auto& offer = scope_->read(editorAnalysisPlacesProvider)->extendFromCodeOffer;
    return offer ? offer(state_->mapId(), node) : ExtendFromCodeEntryState{};
}

// The steps below run before the base class deletes the remaining children. The state is one of
// them, and that deletion takes no account of which child still reads another.
MapCanvasArea::~MapCanvasArea() {
    // A menu closing during teardown must not reach the state.
    if (contextMenu_) contextMenu_->disconnect();
    // An open editor must not commit into a state being torn down when it loses focus.
    if (renameEditor_) renameEditor_->cancel();
    // The view reads the state until it is gone.
    delete view_;
}

// An unchanged height returns early and spares a new placement. A negative height is stored as it
// is and counts as 0 when the overlays are placed.
void MapCanvasArea::setBottomInset(double height) {
    if (height == bottomInset_) return;
    bottomInset_ = height;
    placeOverlays();
}

// The overlays are placed after the base class has handled the event, and their places are
// computed from the new width and height.
void MapCanvasArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    view_->setGeometry(rect());
    placeOverlays();
}

// Brings the overlays in line with the state as it is now. It may run repeatedly without a
// difference in the state: widgets are updated, shown and hidden, and badges are reused by node
// id.
void MapCanvasArea::refreshOverlays() {
    // A control of an overlay that goes away hands the focus on to the next widget along, which may
    // be the search box; the keys belong to the map again.
    const QPointer<QWidget> focused = QApplication::focusWidget();
    const bool inSearch = searchBar_ && searchBar_->isAncestorOf(focused);
    // Focus in the search bar does not count, so a refresh does not pull the user out of a query.
    // Focus on the view needs no handing back.
    const bool onOverlay = focused && focused != view_ && isAncestorOf(focused) && !inSearch;
    zoomToolbar_->setScale(state_->view().matrix().m11());
    const std::optional<CanvasHint> hint = canvasHintFor(state_->sheetNodes());
    if (hint) hintCard_->setHint(*hint);
    hintCard_->setVisible(hint.has_value());
    const int aiChanges = int(state_->highlights().reviewedIds().size());
    aiNotice_->setCount(aiChanges);
    aiNotice_->setVisible(aiChanges > 0);

    const auto selected = state_->selection().nodeId();
    // A selected id whose node is no longer in the sheet is treated like no selection, and the bar
    // is hidden.
    const MapNode* node = selected ? state_->findNode(*selected) : nullptr;
    if (node) {
        const NodeActionBarInputs& shown = actionBar_->inputs();
        const bool canDelete = state_->canDelete(node->id);
        const bool hasChildren = state_->hasChildren(node->id);
        const bool canPaste = state_->clipboard().canPaste(node->id);
        const bool findPapers = findPapersEnabled();
        const ExtendFromCodeEntryState extendFromCode = extendFromCodeOfferOf(*node);
        // The bar gets new inputs only when it was hidden or one of these values differs. A
        // further input that can change for the same node has to be added to this comparison too,
        // or the bar would go on showing its old value.
        if (actionBar_->isHidden() || shown.node.id != node->id || shown.node.collapsed != node->collapsed ||
            shown.hasChildren != hasChildren || shown.canDelete != canDelete || shown.canPaste != canPaste ||
            shown.findPapersEnabled != findPapers || shown.extendFromCode != extendFromCode) {
            NodeActionBarInputs inputs;
            inputs.node = *node;
            inputs.canCutOrCopy = node->id != state_->rootId();
            inputs.canDelete = canDelete;
            inputs.hasChildren = hasChildren;
            inputs.canPaste = canPaste;
            inputs.findPapersEnabled = findPapers;
            inputs.extendFromCode = extendFromCode;
            actionBar_->setInputs(inputs);
        }
        actionBar_->show();
    } else {
        actionBar_->hide();
    }

    // The badges sit on their nodes: none before the sheet is drawn.
    badgeLayouts_ = view_->showsSheet() ? collapseBadgesOf(state_->sheetNodes(), state_->displayPositions(),
                                                           state_->rootId(), measurerOrDefault(state_->measurer()))
                                        : QList<CollapseBadge>();
    // Wanted badges are taken out of the old table and reused, and what stays behind is deleted
    // after the loop. With old badges on a and b and wanted ones on b and c, b is kept with a new
    // count, c is created and a is deleted. Reuse keeps the widget, and with it any focus it has.
    QHash<QString, CollapsedBadge*> kept;
    for (const CollapseBadge& wanted : badgeLayouts_) {
        CollapsedBadge* badge = badges_.take(wanted.nodeId);
        const QString nodeId = wanted.nodeId;
        // Holds its own copy of the id, because the badge calls it long after this loop has ended.
        const auto expand = [this, nodeId] { state_->toggleCollapsed(nodeId); };
        if (!badge) {
            badge = new CollapsedBadge(nodeId, wanted.hiddenCount, expand, this);
            badge->show();
        } else {
            badge->setHiddenCount(wanted.hiddenCount);
        }
        kept.insert(nodeId, badge);
    }
    qDeleteAll(badges_);
    badges_ = std::move(kept);

    // The node being renamed is gone, so there is nothing to commit the text to.
    if (renameEditor_ && !state_->findNode(renameEditor_->nodeId())) renameEditor_->cancel();
    // The pointer is guarded: it turns null when its widget was deleted above, as a badge may be,
    // and it differs from the current focus when its widget was hidden. If the widget still has
    // the focus, it is left alone.
    if (onOverlay && (!focused || QApplication::focusWidget() != focused)) view_->setFocus(Qt::OtherFocusReason);
    // Comes last because the places depend on the size hints, and those on the contents set above.
    placeOverlays();
}

// Requires a scope. The search object does the work and the bar only displays its state, so the
// bar's callbacks pass straight on to it.
void MapCanvasArea::makeSearchBar() {
    // The search is tied to this map and to the sheet on show at this moment through the key.
    canvasSearch_ = new CanvasSearch(
        state_, scope_->read(semanticSearchFor(SheetKey{state_->mapId(), state_->sheetId()})),
        scope_->read(semanticIndexTaskProvider), this);
    NodeSearchActions actions;
    actions.submit = [this](const QString& text) { canvasSearch_->submit(text); };
    actions.clear = [this] { canvasSearch_->clear(); };
    actions.previous = [this] { canvasSearch_->previous(); };
    actions.next = [this] { canvasSearch_->next(); };
    actions.cancel = [this] { canvasSearch_->cancel(); };
    actions.details = [this] {
        auto* dialog = new EmbeddingProgressDialog(canvasSearch_->task(), [this] { canvasSearch_->cancel(); }, this);
        // Each request builds a new dialog, which deletes itself when closed.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        openBlockingDialog(dialog);
    };
    searchBar_ = new NodeSearchBar(new QLineEdit, std::move(actions), this);
    // Reads the state of the search and of the index task at the time of the call. The connection
    // below keeps a copy, since this local ends with the function.
    const auto show = [this] { searchBar_->showState(canvasSearch_->shownState(), canvasSearch_->task()->state()); };
    connect(canvasSearch_, &CanvasSearch::shownStateChanged, this, [this, show] {
        show();
        placeOverlays();  // the bar's height follows its status row
    });
    // Fills the bar once by hand, before the first signal arrives.
    show();
}

// Computes the places from the area's size, the view insets and the size hints. Each raise puts
// its widget above those raised before, so the order of the blocks is also the stacking order: the
// search bar is raised first and the node action bar last.
void MapCanvasArea::placeOverlays() {
    const ViewInsets insets = state_->view().insets();
    // The room kept free at the bottom. An inset of 40 gives 40 + 16 = 56, and a negative inset
    // gives 16.
    const double bottomReserve = std::max(0.0, bottomInset_) + kEdgeGap;
    if (searchBar_) {
        // At a width of 300 the bar gets at most 300 − 32 = 268. The inner max keeps the width
        // from going negative in a very narrow area.
        const int barWidth = std::min(NodeSearchBar::kMaxWidth, std::max(0, width() - 2 * kEdgeGap));
        const int barHeight = searchBar_->sizeHint().height();
        searchBar_->setGeometry((width() - barWidth) / 2, kEdgeGap, barWidth, barHeight);
        searchBar_->raise();
    }

    const ZoomControlsMode zoomMode = zoomControlsMode(height());
    zoomToolbar_->setVisible(zoomMode != ZoomControlsMode::hidden);
    if (zoomMode != ZoomControlsMode::hidden) {
        const double available = height() - insets.top - bottomReserve;
        // The form is set before sizeHint is read, because the hint is that of the current form.
        zoomToolbar_->setCompact(zoomMode == ZoomControlsMode::compact);
        // A full column that the overlays would cut off is no use either.
        if (zoomToolbar_->sizeHint().height() > available) zoomToolbar_->setCompact(true);
        const QSize zoomSize = zoomToolbar_->sizeHint();
        // The column is centred in the free height. With height 600, top inset 80, reserve 16 and
        // a column of 200, 504 is free and the top is 80 + 152 = 232. With height 250 only 154 is
        // free, so the top would be 80, and the limit below moves it up to 250 − 200 = 50.
        const double top = insets.top + std::max(0.0, (available - zoomSize.height()) / 2);
        // On a low canvas the column keeps inside it rather than below the top overlays' room.
        const double inside = std::max(0.0, std::min(top, double(height() - zoomSize.height())));
        zoomToolbar_->setGeometry(width() - kEdgeGap - zoomSize.width(), int(inside), zoomSize.width(),
                                  zoomSize.height());
        zoomToolbar_->raise();
    }

    // Outside the empty sheet, the card stands above the action bar's place. With height 600,
    // reserve 16, a bar of 48 and a card of 60, its top is 600 − 16 − 48 − 16 − 60 = 460. The
    // bar's height counts even while the bar is hidden, so selecting a node does not make the card
    // jump.
    const QSize hint = hintCard_->sizeHint();
    // A lone root stands in the middle: its hint keeps below it, clear of the action bar's place.
    const int hintTop = hintCard_->hint() == CanvasHint::emptySheet
                            ? (height() - hint.height()) / 2
                            : int(height() - bottomReserve - actionBar_->sizeHint().height() - kEdgeGap - hint.height());
    hintCard_->setGeometry((width() - hint.width()) / 2, hintTop, hint.width(), hint.height());
    hintCard_->raise();

    const int noticeHeight = clipboardNotice_->sizeHint().height();
    clipboardNotice_->setGeometry(kEdgeGap, kNoticeTop, std::max(0, width() - 2 * kEdgeGap), noticeHeight);
    clipboardNotice_->raise();

    const int aiNoticeHeight = aiNotice_->sizeHint().height();
    // With height 600, no bottom inset and a notice of 40, the top is 600 − 72 − 40 = 488 while a
    // node is selected and 600 − 16 − 40 = 544 otherwise. The selection has to lead to a new
    // placement for this to follow.
    const double aiNoticeGap = state_->selection().nodeId() ? kAiNoticeAboveBar : kEdgeGap;
    aiNotice_->setGeometry(kEdgeGap, int(height() - std::max(0.0, bottomInset_) - aiNoticeGap - aiNoticeHeight),
                           std::max(0, width() - 2 * kEdgeGap), aiNoticeHeight);
    aiNotice_->raise();

    const QSize bar = actionBar_->sizeHint();
    // A bar wider than the area is narrowed to the width less one gap: 300 gives 284, which leaves
    // 8 on each side after centring.
    const int barWidth = std::min(bar.width(), std::max(0, width() - kEdgeGap));
    actionBar_->setGeometry((width() - barWidth) / 2, int(height() - bottomReserve - bar.height()), barWidth,
                            bar.height());
    actionBar_->raise();

    placeBadges();
    placeRenameEditor();
}

// Works from the layouts stored by the last refreshOverlays. They are in sheet coordinates, so
// after a pan or zoom it is enough to map them through the new matrix.
void MapCanvasArea::placeBadges() {
    const QTransform& view = state_->view().matrix();
    // The horizontal factor is used as the scale for both directions, which holds as long as the
    // matrix neither rotates nor stretches the sheet.
    const double scale = view.m11();
    for (const CollapseBadge& wanted : badgeLayouts_) {
        CollapsedBadge* badge = badges_.value(wanted.nodeId);
        if (!badge) continue;
        // Set before the size hint is read below, so that a hint depending on the scale is up to
        // date.
        badge->setScale(scale);
        const QRectF at = collapseBadgeRect(view.map(wanted.centre), wanted.halfWidth * scale, wanted.leftOfParent,
                                            badge->sizeHint(), scale);
        // Rounded outwards to whole pixels, so no edge of the badge is cut: 10.3 to 20.2 becomes
        // 10 to 21.
        badge->setGeometry(at.toAlignedRect());
    }
}

// Opens the editor with the node's stored text and selects the node. The result goes back by id
// through renameNode, so no node pointer is kept while the user types.
void MapCanvasArea::startRename(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node) return;
    if (renameEditor_) renameEditor_->cancel();
    state_->selection().select(nodeId);
    renameEditor_ = new NodeRenameEditor(nodeId, node->text, [this, nodeId](const QString& text) {
        state_->renameNode(nodeId, text);
    }, this);
    // Queued, so that endRename runs from the event loop and not inside the editor's own key or
    // focus handling, where the editor is still in use.
    connect(renameEditor_, &NodeRenameEditor::finished, this, &MapCanvasArea::endRename, Qt::QueuedConnection);
    // Placed before it is shown, so it does not appear first at its default position.
    placeRenameEditor();
    renameEditor_->show();
    renameEditor_->raise();
    renameEditor_->setFocus(Qt::OtherFocusReason);
}

// Clearing the pointer matters beyond the editor itself: runNodeKey ignores the map's keys while
// it is set. The focus then returns to the view, so the keys arrive there again.
void MapCanvasArea::endRename() {
    if (renameEditor_) renameEditor_->deleteLater();
    renameEditor_ = nullptr;
    view_->setFocus(Qt::OtherFocusReason);
}

void MapCanvasArea::placeRenameEditor() {
    if (!renameEditor_) return;
    const auto shown = state_->shownNode(renameEditor_->nodeId());
    // A node that is not shown at the moment leaves the editor where it was.
    if (!shown) return;
    const QRect box = state_->view().matrix().mapRect(shown->rect).toAlignedRect();
    // Small nodes still get room to type: a box 80 wide gets an editor 160 wide, centred on it and
    // standing out about 40 on each side.
    const int editorWidth = std::max(box.width(), 160);
    const int editorHeight = renameEditor_->sizeHint().height();
    renameEditor_->setGeometry(box.center().x() - editorWidth / 2, box.center().y() - editorHeight / 2, editorWidth,
                               editorHeight);
}

void MapCanvasArea::confirmDelete(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    // While the question is open, a second request is ignored, for example when the delete key is
    // pressed again.
    if (!node || !state_->canDelete(nodeId) || deleteDialog_) return;
    // A leaf has no children to warn about.
    auto* message = new QLabel(QStringLiteral("Delete \"") + node->text +
                               (state_->hasChildren(nodeId) ? QStringLiteral("\" and all children?")
                                                            : QStringLiteral("\"?")));
    message->setWordWrap(true);
    // Node text may contain markup, and a label left to itself would guess the format and render
    // the tags.
    message->setTextFormat(Qt::PlainText);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setFlat(true);
    auto* confirm = new QPushButton(QStringLiteral("Delete"));
    confirm->setStyleSheet(QString::fromLatin1(kErrorButtonStyle));
    AppDialogParts parts;
    parts.title = new QLabel(QStringLiteral("Delete node?"));
    parts.content = message;
    parts.actions = {cancel, confirm};
    deleteDialog_ = new AppDialog(std::move(parts), this);
    deleteDialog_->setObjectName(QStringLiteral("delete_node_dialog"));
    deleteDialog_->setAttribute(Qt::WA_DeleteOnClose);
    deleteDialog_->setMaximumWidth(480);
    connect(cancel, &QPushButton::clicked, deleteDialog_, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, deleteDialog_, &QDialog::accept);
    // The node is looked up again: the document may have changed while the question was open.
    connect(deleteDialog_, &QDialog::accepted, this, [this, nodeId] { state_->deleteBranch(nodeId); });
    openBlockingDialog(deleteDialog_);
}

// Without a command nothing was realigned that could be undone, so no message appears. The undo
// callback holds guarded copies and not this area, because the message belongs to the window and
// may be used after the area has gone.
void MapCanvasArea::realignChildren(const QString& nodeId) {
    const auto command = state_->realignChildren(nodeId);
    if (!command || !scope_) return;
    QPointer<ProviderScope> scope(scope_);
    const QString mapId = state_->mapId();
    // Held weakly, so the message does not keep the command alive once the history has dropped it.
    std::weak_ptr<EditCommand> pushed = command;
    showAppSnackBar(window(), QStringLiteral("Branch realigned"), QStringLiteral("Undo"), [scope, mapId, pushed] {
        if (!scope) return;
        const auto history = scope->read(undoHistoryFor(mapId));
        const auto realign = pushed.lock();
        // Undo goes ahead only while the realignment is still the newest command; after another
        // edit, undoLastCommand would take that edit back instead. The test of canUndo comes
        // before last, which must not be called on an empty stack.
        if (!realign || !history->canUndo() || history->undoStack().last() != realign) return;
        detach(undoLastCommand(*scope, mapId));
    });
}

// The panel gets the marks and the delete and extend permissions as they are at opening. The
// actions therefore check again: the callback looks the node up, and confirmDelete and
// extendFromCode repeat their own tests.
void MapCanvasArea::showAnalysisMarks(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    const auto marks = state_->analysisMarksOfNode(nodeId);
    if (!node || marks.isEmpty()) return;
    const bool extendReady = extendFromCodeOfferOf(*node).phase == ExtendFromCodePhase::ready;
    openAnalysisMarksPanel(this, node->text, marks, state_->canDelete(nodeId), extendReady, [this, nodeId](AnalysisMarkAction action) {
        if (!state_->findNode(nodeId)) return;
        switch (action) {
            case AnalysisMarkAction::clear: state_->clearAnalysisMarks(nodeId); return;
            case AnalysisMarkAction::deleteNode: confirmDelete(nodeId); return;
            case AnalysisMarkAction::extendFromCode: extendFromCode(nodeId); return;
        }
    });
}

// Opens without a scope too, unlike the chat and AI panels; the sources then carry a null one. A
// tap on the contributions passes true, while the bar and the menu leave the default.
void MapCanvasArea::openNodeProperties(const QString& nodeId, bool showContributions) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node) return;
    NodePropertiesSources sources;
    sources.scope = scope_;
    sources.mapId = state_->mapId();
    sources.reflow = state_->reflowContext();
    sources.showContributions = showContributions;
    openNodePropertiesPanel(this, *node, std::move(sources));
}

void MapCanvasArea::openNodeChat(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node || !scope_) return;
    openChatPanel(*scope_, this, ChatPanelInputs{state_->mapId(), state_->document(), *node, state_->sheetNodes()});
}

// The dialog is reached through a function found in the scope. If none is set there, the request
// ends without effect, as it does in openResearchPanel.
void MapCanvasArea::openExtendNode(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node || !scope_) return;
    if (const auto& open = scope_->read(aiEditEntriesProvider)->openExtendNode)
        open(this, *node, state_->sheetNodes(), state_->document(), state_->sheetId());
}

// A tap on a node's note leads here as well as the bar's button and the menu entry for an AI note.
void MapCanvasArea::openResearchPanel(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node || !scope_) return;
    if (const auto& open = scope_->read(aiEditEntriesProvider)->openResearch) open(this, *node, state_->reflowContext());
}

void MapCanvasArea::extendFromCode(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node || !scope_) return;
    const auto open = scope_->read(editorAnalysisPlacesProvider)->extendFromCodeOpener;
    if (!open || !analysisKeyOf(*node)) return;
    // Asked anew, since the offer may have changed after the menu or panel that led here was
    // opened. When it is busy, the user is told why and nothing opens.
    const ExtendFromCodeEntryState offer = extendFromCodeOfferOf(*node);
    if (offer.phase == ExtendFromCodePhase::busy) {
        showAppSnackBar(window(), offer.busyMessage);
        return;
    }
    open(this, state_->document(), state_->sheetId(), *node);
}

void MapCanvasArea::shareBranch(const QString& nodeId) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node || !scope_) return;
    const OpenShareDialog open = scope_->read(shareDialogOpenerProvider)->open;
    if (!open) return;
    // The node's text is turned from HTML into plain text for use as a name. If nothing but blanks
    // remains, the dialog is given "this node" instead.
    const QString text = htmlToLines(node->text, true).trimmed();
    detach(open(this, state_->mapId(), state_->document().title, {nodeId},
                text.isEmpty() ? QStringLiteral("this node") : text));
}

void MapCanvasArea::showNodeContextMenu(const QString& nodeId, QPoint globalPosition) {
    const MapNode* node = state_->findNode(nodeId);
    if (!node) return;
    // Closed before the new menu is marked open. The old menu's closing reports
    // setMenuOpen(false), and that must not arrive after the true set below.
    if (contextMenu_) contextMenu_->close();
    NodeMenuInputs inputs;
    inputs.node = *node;
    inputs.hasChildren = state_->hasChildren(nodeId);
    inputs.isSheetRoot = nodeId == state_->rootId();
    inputs.marks = state_->analysisMarksOfNode(nodeId);
    inputs.canPaste = state_->clipboard().canPaste(nodeId);
    inputs.findPapersEnabled = findPapersEnabled();
    inputs.extendFromCode = extendFromCodeOfferOf(*node);
    state_->setMenuOpen(true);
    // The namespace is needed: inside the class, the method of the same name hides the free
    // function.
    contextMenu_ = tarnwell::showNodeContextMenu(
        this, nodeContextMenuEntries(inputs), globalPosition,
        [this, nodeId](const QString& entryId) { runNodeMenuEntry(nodeId, entryId); },
        [this] { state_->setMenuOpen(false); });
}

// Keys do nothing without a selected node that still exists, or while the rename editor is open.
// The editing keys go through the menu's entries, so key and menu share one path with the same
// checks, and the arrow keys move the selection.
void MapCanvasArea::runNodeKey(CanvasNodeKey key) {
    const auto selected = state_->selection().nodeId();
    if (!selected || renameEditor_ || !state_->findNode(*selected)) return;
    const QString nodeId = *selected;
    switch (key) {
        case CanvasNodeKey::addChild: runNodeMenuEntry(nodeId, QStringLiteral("add_child")); return;
        case CanvasNodeKey::rename: runNodeMenuEntry(nodeId, QStringLiteral("rename")); return;
        case CanvasNodeKey::remove: runNodeMenuEntry(nodeId, QStringLiteral("delete")); return;
        case CanvasNodeKey::toggleCollapsed: runNodeMenuEntry(nodeId, QStringLiteral("toggle_collapse")); return;
        case CanvasNodeKey::left:
        case CanvasNodeKey::right:
        case CanvasNodeKey::up:
        case CanvasNodeKey::down:
            state_->selection().move(key);
            return;
    }
}

void MapCanvasArea::runNodeMenuEntry(const QString& nodeId, const QString& entryId) {
    using Action = std::function<void()>;
    // The ids have to agree with those of the context menu's entries and those runNodeKey passes.
    // The lambdas refer to nodeId by reference, so they must not be kept beyond this call; the
    // table is built and dropped within it.
    const QHash<QString, Action> actions = {
        {QStringLiteral("rename"), [&] { state_->fieldEdits().editText(nodeId); }},
        {QStringLiteral("add_child"), [&] { state_->addChild(nodeId); }},
        {QStringLiteral("toggle_collapse"), [&] { state_->toggleCollapsed(nodeId); }},
        {QStringLiteral("realign_children"), [&] { realignChildren(nodeId); }},
        {QStringLiteral("cut"), [&] { state_->clipboard().cut(nodeId); }},
        {QStringLiteral("copy"), [&] { state_->clipboard().copy(nodeId); }},
        {QStringLiteral("paste"), [&] { state_->clipboard().pasteOnto(nodeId); }},
        {QStringLiteral("style"), [&] { state_->fieldEdits().editStyle(nodeId); }},
        {QStringLiteral("icons"), [&] { state_->fieldEdits().editIcons(nodeId); }},
        {QStringLiteral("properties"), [&] { openNodeProperties(nodeId); }},
        {QStringLiteral("analysis_marks"), [&] { showAnalysisMarks(nodeId); }},
        {QStringLiteral("note"), [&] { state_->fieldEdits().editNote(nodeId); }},
        {QStringLiteral("link"), [&] { state_->fieldEdits().editLink(nodeId); }},
        {QStringLiteral("tags"), [&] { state_->fieldEdits().editTags(nodeId); }},
        {QStringLiteral("attributes"), [&] { state_->fieldEdits().editAttributes(nodeId); }},
        {QStringLiteral("details"), [&] { state_->fieldEdits().editDetail(nodeId); }},
        {QStringLiteral("ai_extend"), [&] { openExtendNode(nodeId); }},
        {QStringLiteral("ai_extend_code"), [&] { extendFromCode(nodeId); }},
        {QStringLiteral("ai_note"), [&] { openResearchPanel(nodeId); }},
        {QStringLiteral("ai_chat"), [&] { openNodeChat(nodeId); }},
        {QStringLiteral("find_papers"), [&] { state_->openers().openFindPapers(nodeId); }},
        {QStringLiteral("share_branch"), [&] { shareBranch(nodeId); }},
        {QStringLiteral("delete"), [&] { confirmDelete(nodeId); }},
    };
    // An unknown id yields an empty function, which tests as false, so nothing runs.
    if (const Action action = actions.value(entryId)) action();
}

}  // namespace tarnwell
