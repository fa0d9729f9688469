#include "app/editor/map_canvas_state.h"

#include "app/chat/chat_prompt.h"
#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/timestamp.h"
#include "app/core/uuid.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/ai_review.h"
#include "app/editor/analysis_sheet_states.h"
#include "app/editor/canvas_commands.h"
#include "app/editor/canvas_paths.h"
#include "app/editor/map_links_painter.h"
#include "app/editor/undo_actions.h"
#include "app/editor/undo_history.h"
#include "app/logging/logger.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwell {

namespace {

constexpr int kAnimationFrameMs = 16;
// Where the root is taken to be when it has no layout position.
const QPointF kMissingRootCentre(3000, 3000);

class QtCanvasTimer final : public CanvasTimer {
public:
    QtCanvasTimer() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto fire = fire_;
            if (fire) fire();
        });
    }
    void start(int milliseconds, std::function<void()> fire) override {
        fire_ = std::move(fire);
        timer_.start(milliseconds);
    }
    void stop() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> fire_;
};

QCoro::Task<> readSavedView(std::shared_ptr<MapDatabase> database, QString mapId, QString sheetId,
                            std::shared_ptr<std::function<void(std::optional<SavedView>)>> done) {
    std::optional<SavedView> view;
    try {
        auto read = database->viewStateFor(mapId, sheetId);
        const std::optional<DbMapViewState> row = co_await read;
        if (row) view = SavedView{QPointF(row->centreDx, row->centreDy), row->scale};
    } catch (...) {
        logWarn(QStringLiteral("[map] could not read the saved view"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    (*done)(view);
}

}  // namespace

CanvasTiming realCanvasTiming() {
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    return {[] { return std::make_unique<QtCanvasTimer>(); }, [clock] { return double(clock->nsecsElapsed()) / 1e6; }};
}

QHash<QString, QColor> branchColoursOf(const QList<MapNode>& sheetNodes, const MapSettings& settings,
                                       const QString& rootId) {
    QList<QColor> palette;
    for (const QString& entry : settings.edgeColorConfiguration)
        if (const auto colour = colorFromHex(entry)) palette.append(*colour);
    QHash<QString, QColor> colours;
    if (palette.isEmpty()) return colours;
    QHash<QString, QList<const MapNode*>> children;
    for (const MapNode& node : sheetNodes)
        if (node.parentId && node.nodeType != NodeType::floating) children[*node.parentId].append(&node);
    const QList<const MapNode*> firstLevel = children.value(rootId);
    for (int i = 0; i < firstLevel.size(); ++i) {
        const QColor colour = palette[i % palette.size()];
        QList<const MapNode*> stack{firstLevel[i]};
        while (!stack.isEmpty()) {
            const MapNode* node = stack.takeLast();
            // A parent cycle would bring a node back: each is coloured once.
            if (colours.contains(node->id) || node->id == rootId) continue;
            colours.insert(node->id, colour);
            stack.append(children.value(node->id));
        }
    }
    return colours;
}

MapCanvasState::MapCanvasState(ProviderScope* scope, MapDocument document, int sheetIndex, CanvasTiming timing,
                               QObject* parent)
    : QObject(parent),
      scope_(scope),
      timing_(std::move(timing)),
      sheetIndex_(sheetIndex),
      savedView_(std::make_shared<SavedViewSlot>()),
      saveTimer_(timing_.makeTimer()),
      animationTimer_(timing_.makeTimer()),
      measurer_(std::make_shared<NodeSizeMeasurer>()),
      boxes_(measurer_),
      frameTimer_(timing_.makeTimer()) {
    boxes_.setLaidOut([this](const MapNode& node, bool, QSizeF size) {
        if (reportsSizeOf(node.id)) onNodeMeasured(node, size, measurer_->showsAiBadge(node));
    });
    adoptDocument(std::move(document));
    clipboard_ = scope_ ? scope_->read(clipboardProvider) : std::make_shared<MapClipboardNotifier>();
    connect(clipboard_.get(), &MapClipboardNotifier::changed, this, [this] {
        if (dragNodeId_ || menuOpen_)
            layoutPending_ = true;
        else
            recomputeLayout();
    });
    readDatabase();
    if (scope_ && !sheetId_.isEmpty()) {
        followSheetIdSet(aiTouchedNodeIds, &MapCanvasState::setHighlightedIds);
        followSheetIdSet(analysisHighlight, &MapCanvasState::setAnalysisHighlightIds);
        followSheetIdSet(analysisStaleNodes, &MapCanvasState::setStaleNodeIds);
    }
    if (scope_)
        connect(scope_, &ProviderScope::invalidated, this, [this](const QString& name, const QString& argument) {
            if (name == QStringLiteral("mapDocumentProvider") && argument == mapId()) afterFrame([this] { reloadDocument(); });
        });
    recomputeLayout(true);
}

MapCanvasState::~MapCanvasState() {
    savedView_->whenDone = nullptr;
    animationTimer_->stop();
    frameTimer_->stop();
    if (saveTimer_->isActive()) detach(saveViewState());
}

void MapCanvasState::adoptDocument(MapDocument document) {
    document_ = std::move(document);
    const int index = std::clamp(sheetIndex_, 0, std::max(0, int(document_.sheets.size()) - 1));
    const MapSheet* sheet = document_.sheets.isEmpty() ? nullptr : &document_.sheets[index];
    sheetId_ = sheet ? sheet->id : QString();
    sheetNodes_ = nodesOfSheet(document_, sheetId_);
    rootId_ = sheet ? sheet->rootNodeId : QString();
    if (!sheetNodes_.isEmpty() && std::none_of(sheetNodes_.cbegin(), sheetNodes_.cend(),
                                               [this](const MapNode& node) { return node.id == rootId_; }))
        rootId_ = sheetNodes_.first().id;
    sheetEdges_.clear();
    QSet<QString> onSheet;
    for (const MapNode& node : sheetNodes_) onSheet.insert(node.id);
    for (const MapEdge& edge : document_.edges)
        if (onSheet.contains(edge.sourceId) && onSheet.contains(edge.targetId)) sheetEdges_.append(edge);
    branchColours_ = branchColoursOf(sheetNodes_, document_.settings, rootId_);
}

void MapCanvasState::readDatabase() {
    if (scope_) {
        try {
            database_ = scope_->read(mapDatabaseProvider);
        } catch (...) {
            logWarn(QStringLiteral("[map] the view cannot be remembered"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    auto slot = savedView_;
    if (!database_) {
        slot->done = true;
        return;
    }
    auto done = std::make_shared<std::function<void(std::optional<SavedView>)>>([slot](std::optional<SavedView> view) {
        slot->view = view;
        slot->done = true;
        if (auto whenDone = std::move(slot->whenDone)) whenDone();
    });
    detach(readSavedView(database_, mapId(), sheetId_, done));

    followAiNodeIds();
}

void MapCanvasState::followAiNodeIds() {
    QPointer<ProviderScope> scope(scope_);
    QPointer<MapCanvasState> guard(this);
    const QString map = mapId();
    const auto load = [scope, guard, map] {
        if (!scope || !guard) return;
        detach([](std::shared_ptr<ContributedNodeIds> reader, QPointer<MapCanvasState> guard) -> QCoro::Task<> {
            try {
                auto read = reader->value();
                const QSet<QString> ids = co_await read;
                if (guard) guard->setAiNodeIds(ids);
            } catch (...) {
                logWarn(QStringLiteral("[map] could not read the AI contributions"),
                        {ErrorLogField(QStringLiteral("err"), std::current_exception())});
            }
        }(scope->read(aiContributedNodeIds(map)), guard));
    };
    load();
    // Rows written or deleted since (an applied change, a saved note, a review's Undo) move the badges.
    connect(scope_, &ProviderScope::invalidated, this, [load, map](const QString& name, const QString& argument) {
        if (name == QStringLiteral("aiContributedNodeIds") && argument == map) load();
    });
}

// --- Document and layout ---

void MapCanvasState::setDocument(MapDocument document) {
    adoptDocument(std::move(document));
    boxes_.reset(measurer_);
    pendingDropIds_.clear();
    pendingDropDelta_ = {};
    if (pasteInFlight_) onPastedCutShown();
    if (dragNodeId_ || menuOpen_) {
        layoutPending_ = true;
        // Until then the old places show the new nodes: the scene indexes the node list.
        rebuildScene();
    } else {
        recomputeLayout();
    }
    Q_EMIT changed();
    Q_EMIT documentApplied();
    if (addedNodeId_ && findNode(*addedNodeId_)) Q_EMIT newNodeShown(*std::exchange(addedNodeId_, std::nullopt));
}

void MapCanvasState::reloadDocument() {
    if (!scope_) return;
    const auto loaded = scope_->read(mapDocumentProvider(mapId()));
    QPointer<MapCanvasState> guard(this);
    detach([](std::shared_ptr<LoadedMapDocument> loaded, QPointer<MapCanvasState> guard) -> QCoro::Task<> {
        try {
            auto read = loaded->document();
            MapDocument document = co_await read;
            if (guard && !isUnreadMapPlaceholder(document)) guard->setDocument(std::move(document));
        } catch (...) {
            logWarn(QStringLiteral("[map] could not reload the map"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
        // Dropped nodes must not stay locked in place when no document comes.
        if (guard && !guard->pendingDropIds_.isEmpty()) {
            guard->pendingDropIds_.clear();
            guard->rebuildDisplayPositions();
            Q_EMIT guard->changed();
        }
    }(loaded, guard));
}

void MapCanvasState::recomputeLayout(bool firstView) {
    const bool hadLayout = laidOutOnce_;
    const ShownBoxes previous{layout_.positions, scene_, sceneIndexById_};
    layoutPending_ = false;
    layout_ = computeSheetLayout(laidOutNodes(), rootId_, measurer_.get());
    rebuildScene();
    laidOutOnce_ = true;
    if (firstView)
        afterFrame([this] { restoreSavedView(); });
    else if (hadLayout)
        keepAnchorInPlace(previous);
    Q_EMIT changed();
}

void MapCanvasState::rebuildScene() {
    scene_ = sceneNodesOf(sheetNodes_, layout_.positions, rootId_, *measurer_);
    sceneIndexById_.clear();
    for (int i = 0; i < scene_.size(); ++i) sceneIndexById_.insert(sheetNodes_[scene_[i].index].id, i);
    fileSceneInGrids();
    rebuildDisplayPositions();
}

void MapCanvasState::setAiNodeIds(const QSet<QString>& ids) {
    if (ids == measurer_->aiNodeIds()) return;
    measurer_ = std::make_shared<NodeSizeMeasurer>(ids, measuredSizes_, measurer_->baseFont());
    boxes_.reset(measurer_);
    // Known before the first layout (a synchronous read), the badges wait for it.
    if (laidOutOnce_) recomputeLayout();
}

void MapCanvasState::setMenuOpen(bool open) {
    menuOpen_ = open;
    if (!open && layoutPending_ && !dragNodeId_) recomputeLayout();
}

SheetFrame MapCanvasState::frame(const CanvasPalette& palette) const {
    SheetFrame frame;
    frame.nodes = &sheetNodes_;
    frame.relations = &sheetEdges_;
    frame.scene = &scene_;
    frame.positions = &displayPositions_;
    if (dragNodeId_) {
        frame.offsetIds = &draggedIds_;
        frame.offset = dragDelta_;
    } else if (!pendingDropIds_.isEmpty()) {
        frame.offsetIds = &pendingDropIds_;
        frame.offset = pendingDropDelta_;
    }
    frame.rootId = rootId_;
    frame.branchColours = &branchColours_;
    frame.nodeGrid = &nodeGrid_;
    frame.linkGrid = &linkGrid_;
    frame.selectedId = selectedNodeId_;
    frame.dropTargetId = dropTargetId_;
    frame.highlightedIds = &shownHighlightIds_;
    frame.searchHitIds = &searchHitIds_;
    frame.currentHitId = currentHitId_;
    frame.staleIds = &staleIds_;
    frame.palette = palette;
    return frame;
}

const QHash<QString, QPointF>& MapCanvasState::displayPositions() const { return displayPositions_; }

std::optional<QString> MapCanvasState::nodeAtViewportPoint(QPointF point) const {
    bool invertible = false;
    const QTransform inverse = view_.inverted(&invertible);
    if (!invertible) return std::nullopt;
    const SheetFrame shown = frame(CanvasPalette{});
    const auto index = nodeAtScenePoint(shown, inverse.map(point));
    if (!index) return std::nullopt;
    return sheetNodes_[*index].id;
}

std::optional<QString> MapCanvasState::markBadgeAtViewportPoint(QPointF point) const {
    bool invertible = false;
    const QTransform inverse = view_.inverted(&invertible);
    if (!invertible) return std::nullopt;
    const auto index = markBadgeAtScenePoint(frame(CanvasPalette{}), inverse.map(point));
    if (!index) return std::nullopt;
    return sheetNodes_[*index].id;
}

std::optional<MapCanvasState::ShownNode> MapCanvasState::shownNode(const QString& nodeId) const {
    const auto at = sceneIndexById_.constFind(nodeId);
    if (at == sceneIndexById_.constEnd()) return std::nullopt;
    const SceneNode& scene = scene_[*at];
    QRectF rect = scene.rect;
    if (dragNodeId_ && draggedIds_.contains(nodeId))
        rect.translate(dragDelta_);
    else if (pendingDropIds_.contains(nodeId))
        rect.translate(pendingDropDelta_);
    return ShownNode{&sheetNodes_[scene.index], rect, nodeId == rootId_};
}

void MapCanvasState::fileSceneInGrids() {
    QList<QRectF> cards;
    cards.reserve(scene_.size());
    for (const SceneNode& scene : scene_) cards.append(scene.rect);
    nodeGrid_.build(cards);
    QList<QRectF> links(sheetNodes_.size());
    for (int i = 0; i < sheetNodes_.size(); ++i) {
        const MapNode& node = sheetNodes_[i];
        if (!node.parentId) continue;
        const auto own = layout_.positions.constFind(node.id);
        const auto parent = layout_.positions.constFind(*node.parentId);
        if (own != layout_.positions.constEnd() && parent != layout_.positions.constEnd())
            links[i] = linkReach(*parent, *own);
    }
    linkGrid_.build(links);
}

void MapCanvasState::rebuildDisplayPositions() {
    displayPositions_ = layout_.positions;
    const QSet<QString>* ids = dragNodeId_ ? &draggedIds_ : &pendingDropIds_;
    const QPointF offset = dragNodeId_ ? dragDelta_ : pendingDropDelta_;
    for (const QString& id : *ids) {
        const auto at = displayPositions_.find(id);
        if (at != displayPositions_.end()) *at += offset;
    }
}

std::optional<QPointF> MapCanvasState::rootCentre() const {
    const auto at = layout_.positions.constFind(rootId_);
    if (at == layout_.positions.constEnd()) return std::nullopt;
    return *at;
}

// --- View ---

void MapCanvasState::setViewMatrix(const QTransform& matrix) {
    if (matrix == view_) return;
    view_ = matrix;
    scheduleViewStateSave();
    Q_EMIT viewMatrixChanged();
    Q_EMIT changed();
}

void MapCanvasState::setViewportSize(QSizeF size) {
    if (size == viewportSize_) return;
    viewportSize_ = size;
    if (restorePending_) {
        restoreSavedView();
    } else if (viewReady_) {
        keepAnchorVisible();
    }
    Q_EMIT changed();
}

ViewInsets MapCanvasState::viewInsets() const {
    ViewInsets insets;
    if (selectedNodeId_) insets.bottom += 64;
    // The keep-or-undo notice of an AI change.
    if (!highlightedIds_.isEmpty()) insets.bottom += 64;
    // The clipboard notice sits at the top.
    if (clipboard_->state()) insets.top += 56;
    return insets;
}

QTransform MapCanvasState::zoomBase() const { return animationTarget_.value_or(view_); }

void MapCanvasState::zoomBy(double factor) {
    const QPointF centre(viewportSize_.width() / 2, viewportSize_.height() / 2);
    animateViewTo(zoomAbout(zoomBase(), centre, factor));
}

void MapCanvasState::resetZoom() {
    const QTransform base = zoomBase();
    const QPointF centre(viewportSize_.width() / 2, viewportSize_.height() / 2);
    animateViewTo(zoomAbout(base, centre, 1 / viewScale(base)));
}

void MapCanvasState::fitSheet() {
    QRectF box;
    for (const SceneNode& node : scene_) box = box.isNull() ? node.rect : box.united(node.rect);
    if (scene_.isEmpty()) return;
    animateViewTo(fitMatrix(box, viewportSize_, viewInsets()));
}

void MapCanvasState::animateViewTo(const QTransform& target) {
    if (!animationsEnabled_) {
        stopViewAnimation();
        setViewMatrix(target);
        return;
    }
    animationBegin_ = view_;
    animationTarget_ = target;
    animationStartMs_ = timing_.nowMs();
    animationTimer_->start(kAnimationFrameMs, [this] { tickAnimation(); });
}

void MapCanvasState::tickAnimation() {
    if (!animationTarget_) return;
    const double t = (timing_.nowMs() - animationStartMs_) / kViewAnimationMs;
    if (t >= 1) {
        const QTransform end = *animationTarget_;
        animationTarget_.reset();
        setViewMatrix(end);
        return;
    }
    setViewMatrix(interpolateMatrix(*animationBegin_, *animationTarget_, easeOutCubic(t)));
    animationTimer_->start(kAnimationFrameMs, [this] { tickAnimation(); });
}

void MapCanvasState::stopViewAnimation() {
    animationTimer_->stop();
    animationTarget_.reset();
}

void MapCanvasState::centreOnNode(const QString& nodeId) {
    const auto at = displayPositions_.constFind(nodeId);
    if (at == displayPositions_.constEnd()) return;
    stopViewAnimation();
    setViewMatrix(centredOn(*at, viewScale(view_), viewportSize_));
}

void MapCanvasState::centreRoot() { centreOnNode(rootId_); }

void MapCanvasState::showRootFirst() {
    const auto root = displayPositions_.constFind(rootId_);
    if (root == displayPositions_.constEnd() || scene_.isEmpty()) return centreRoot();
    QRectF box;
    for (const SceneNode& node : scene_) box = box.isNull() ? node.rect : box.united(node.rect);
    // A sheet wider than the window would reach under the zoom column and the top bar: smaller then.
    stopViewAnimation();
    setViewMatrix(centredOn(*root, centredFitScale(box, *root, viewportSize_, viewInsets()), viewportSize_));
}

bool MapCanvasState::scroll(QPointF delta, bool zoomModifier, QPointF pointer) {
    if (interactionLocked()) return false;
    stopViewAnimation();
    if (zoomModifier)
        setViewMatrix(zoomAbout(view_, pointer, scrollZoomFactor(delta.y())));
    else
        setViewMatrix(panBy(view_, -delta));
    return true;
}

void MapCanvasState::gestureStart(QPointF focal) {
    if (interactionLocked()) return;
    stopViewAnimation();
    gestureStartMatrix_ = view_;
    gestureStartFocal_ = focal;
}

void MapCanvasState::gestureUpdate(QPointF focal, double scale) {
    if (!gestureStartMatrix_ || interactionLocked()) return;
    setViewMatrix(panBy(zoomAbout(*gestureStartMatrix_, gestureStartFocal_, scale), focal - gestureStartFocal_));
}

void MapCanvasState::gestureEnd() { gestureStartMatrix_.reset(); }

void MapCanvasState::runShortcut(CanvasShortcut shortcut) {
    switch (shortcut) {
        case CanvasShortcut::zoomIn:
            zoomBy(1.25);
            return;
        case CanvasShortcut::zoomOut:
            zoomBy(0.8);
            return;
        case CanvasShortcut::resetZoom:
            resetZoom();
            return;
        case CanvasShortcut::fitSheet:
            fitSheet();
            return;
        case CanvasShortcut::undo:
            if (!scope_) return;
            detach([](QPointer<ProviderScope> scope, QString mapId, QPointer<MapCanvasState> guard) -> QCoro::Task<> {
                try {
                    auto undo = undoLastCommand(*scope, mapId);
                    co_await undo;
                } catch (...) {
                    logWarn(QStringLiteral("[cmd] undo failed"),
                            {ErrorLogField(QStringLiteral("err"), std::current_exception())});
                    if (guard) Q_EMIT guard->message(QStringLiteral("Undo failed"));
                }
            }(QPointer<ProviderScope>(scope_), mapId(), QPointer<MapCanvasState>(this)));
            return;
        case CanvasShortcut::redo:
            if (!scope_) return;
            try {
                redoLastCommand(*scope_, mapId());
            } catch (...) {
                logWarn(QStringLiteral("[cmd] redo failed"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
                Q_EMIT message(QStringLiteral("Redo failed"));
            }
            return;
        case CanvasShortcut::cut:
            if (selectedNodeId_) cutNode(*selectedNodeId_);
            return;
        case CanvasShortcut::copy:
            if (selectedNodeId_) copyNode(*selectedNodeId_);
            return;
        case CanvasShortcut::paste:
            if (selectedNodeId_) pasteOnto(*selectedNodeId_);
            return;
    }
}

std::optional<QPointF> MapCanvasState::anchorPoint(const QString& nodeId, const ShownBoxes& shown) const {
    const auto at = shown.sceneIndex.constFind(nodeId);
    if (at == shown.sceneIndex.constEnd()) return std::nullopt;
    const QRectF box = shown.scene[*at].rect;
    const MapNode* node = findNode(nodeId);
    const auto parent = node && node->parentId ? shown.positions.constFind(*node->parentId) : shown.positions.constEnd();
    if (parent == shown.positions.constEnd()) return box.center();
    return QPointF(parent->x() <= box.center().x() ? box.left() : box.right(), box.center().y());
}

void MapCanvasState::keepAnchorInPlace(const ShownBoxes& previous) {
    // The selected node, or its nearest ancestor shown before and after (a node just added was not
    // shown before), else the root. Its edge towards its parent holds still: a renamed box grows
    // away from its parent, and holding its centre would move everything else.
    std::optional<QPointF> before;
    std::optional<QPointF> after;
    std::optional<QString> anchor = selectedNodeId_;
    for (int step = 0; anchor && step <= sheetNodes_.size() && !(before && after); ++step) {
        before = anchorPoint(*anchor, previous);
        after = anchorPoint(*anchor, ShownBoxes{layout_.positions, scene_, sceneIndexById_});
        const MapNode* node = findNode(*anchor);
        anchor = node ? node->parentId : std::nullopt;
    }
    if (!before || !after) {
        before = anchorPoint(rootId_, previous);
        after = anchorPoint(rootId_, ShownBoxes{layout_.positions, scene_, sceneIndexById_});
    }
    if (!before || !after) return;
    const QPointF d = *before - *after;
    if (std::hypot(d.x(), d.y()) < 0.01) return;
    const double s = viewScale(view_);
    setViewMatrix(QTransform(view_.m11(), view_.m12(), view_.m21(), view_.m22(), view_.dx() + d.x() * s,
                             view_.dy() + d.y() * s));
}

void MapCanvasState::keepAnchorVisible() {
    const QString anchor = selectedNodeId_.value_or(rootId_);
    const auto at = layout_.positions.constFind(anchor);
    if (at == layout_.positions.constEnd()) return;
    const QRectF inside = QRectF(QPointF(0, 0), viewportSize_)
                              .adjusted(kVisibleMargin, kVisibleMargin, -kVisibleMargin, -kVisibleMargin);
    if (!inside.contains(view_.map(*at))) centreOnNode(anchor);
}

void MapCanvasState::afterFrame(std::function<void()> step) {
    frameSteps_.push_back(std::move(step));
    if (frameTimer_->isActive()) return;
    frameTimer_->start(0, [this] {
        // Steps queued while these run wait for the next frame.
        auto steps = std::move(frameSteps_);
        frameSteps_.clear();
        for (auto& run : steps) run();
    });
}

// --- Saved view ---

void MapCanvasState::restoreSavedView() {
    restorePending_ = true;
    if (viewportSize_.width() <= 0 || viewportSize_.height() <= 0) return;
    if (!savedView_->done) {
        QPointer<MapCanvasState> guard(this);
        savedView_->whenDone = [guard] {
            if (guard && guard->restorePending_) guard->applyRestoredView();
        };
        return;
    }
    applyRestoredView();
}

void MapCanvasState::applyRestoredView() {
    restorePending_ = false;
    const auto root = rootCentre();
    std::optional<QTransform> matrix;
    if (root && savedView_->view) matrix = restoredViewMatrix(*savedView_->view, *root, viewportSize_, layout_.positions);
    if (matrix)
        setViewMatrix(*matrix);
    else
        showRootFirst();
    viewReady_ = true;
    scheduleViewStateSave();
}

void MapCanvasState::scheduleViewStateSave() {
    if (!viewReady_ || !database_) return;
    saveTimer_->stop();
    saveTimer_->start(kViewSaveDelayMs, [this] { detach(saveViewState()); });
}

QCoro::Task<> MapCanvasState::saveViewState() {
    // Everything of this state is read before the first suspension: disposal may follow at once.
    saveTimer_->stop();
    const std::shared_ptr<MapDatabase> database = database_;
    const auto root = rootCentre();
    if (!database || !root) co_return;
    if (viewportSize_.width() <= 0 || viewportSize_.height() <= 0) co_return;
    const SavedView view = viewportCentreInScene(view_, viewportSize_, *root);
    if (!view.isUsable()) co_return;
    const QString map = mapId();
    const QString sheet = sheetId_;
    try {
        auto save = database->saveViewState(map, sheet, view.centreOffset.x(), view.centreOffset.y(), view.scale);
        co_await save;
    } catch (...) {
        logWarn(QStringLiteral("[map] could not save the view"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

// --- Selection ---

void MapCanvasState::tapNode(const QString& nodeId) {
    if (selectedNodeId_ == nodeId)
        selectedNodeId_.reset();
    else
        selectedNodeId_ = nodeId;
    Q_EMIT changed();
}

void MapCanvasState::secondaryTapNode(const QString& nodeId) {
    selectedNodeId_ = nodeId;
    Q_EMIT changed();
}

void MapCanvasState::followSheetIdSet(const ProviderFamily<IdSetNotifier, QString>& family,
                                      void (MapCanvasState::*apply)(QSet<QString>)) {
    const auto ids = scope_->read(family(sheetId_));
    (this->*apply)(ids->state());
    std::weak_ptr<IdSetNotifier> weak = ids;
    connect(ids.get(), &IdSetNotifier::changed, this, [this, weak, apply] {
        if (const auto held = weak.lock()) (this->*apply)(held->state());
    });
}

void MapCanvasState::setHighlightedIds(QSet<QString> ids) {
    highlightedIds_ = std::move(ids);
    shownHighlightIds_ = highlightedIds_ | analysisHighlightIds_;
    Q_EMIT changed();
}

void MapCanvasState::setAnalysisHighlightIds(QSet<QString> ids) {
    analysisHighlightIds_ = std::move(ids);
    shownHighlightIds_ = highlightedIds_ | analysisHighlightIds_;
    Q_EMIT changed();
}

// --- Drag ---

bool MapCanvasState::interactionLocked() const {
    return dragNodeId_.has_value() || justDropped_ || !pendingDropIds_.isEmpty();
}

void MapCanvasState::startNodeDrag(const QString& nodeId) {
    if (interactionLocked() || !layout_.positions.contains(nodeId)) return;
    QSet<QString> dragged;
    if (nodeId == rootId_) {
        for (const MapNode& node : sheetNodes_) dragged.insert(node.id);
    } else {
        QHash<QString, QStringList> children;
        for (const MapNode& node : sheetNodes_)
            if (node.parentId) children[*node.parentId].append(node.id);
        QStringList stack{nodeId};
        while (!stack.isEmpty()) {
            const QString id = stack.takeLast();
            if (dragged.contains(id)) continue;
            dragged.insert(id);
            stack.append(children.value(id));
        }
    }
    dragNodeId_ = nodeId;
    draggedIds_ = dragged;
    dragDelta_ = {};
    dragStartPositions_.clear();
    for (const QString& id : dragged) {
        const auto at = layout_.positions.constFind(id);
        if (at != layout_.positions.constEnd()) dragStartPositions_.insert(id, *at);
    }
    dragSheetNodes_ = sheetNodes_;
    dragPositions_ = layout_.positions;
    dropTargetId_.reset();
    selectedNodeId_.reset();

    // The area a drag step repaints: the branch's boxes and the link to its parent.
    dragBranchArea_ = QRectF();
    for (const SceneNode& scene : scene_)
        if (dragged.contains(sheetNodes_[scene.index].id))
            dragBranchArea_ = dragBranchArea_.isNull() ? scene.rect : dragBranchArea_.united(scene.rect);
    dragParentArea_ = QRectF();
    for (const MapNode& node : sheetNodes_)
        if (node.id == nodeId && node.parentId && layout_.positions.contains(*node.parentId)) {
            const QPointF parent = layout_.positions.value(*node.parentId);
            dragParentArea_ = QRectF(parent, QSizeF(1, 1));
        }
    rebuildDisplayPositions();
    Q_EMIT changed();
}

QRectF MapCanvasState::draggedSceneArea() const {
    QRectF area = dragBranchArea_.translated(dragDelta_);
    if (!dragParentArea_.isNull()) area = area.united(dragParentArea_);
    if (dropTargetId_)
        if (const auto target = shownNode(*dropTargetId_)) area = area.united(target->rect);
    return area.adjusted(-kCardOverhang, -kCardOverhang, kCardOverhang, kCardOverhang);
}

void MapCanvasState::dragUpdate(QPointF delta) {
    if (!dragNodeId_) return;
    const QRectF before = draggedSceneArea();
    dragDelta_ += delta;
    const QPointF start = dragStartPositions_.value(*dragNodeId_, QPointF(0, 0));
    dropTargetId_ = findDropTarget(start + dragDelta_, *dragNodeId_ == rootId_, dragSheetNodes_, draggedIds_, dragPositions_);
    for (const QString& id : draggedIds_) {
        const auto at = layout_.positions.constFind(id);
        if (at != layout_.positions.constEnd()) displayPositions_[id] = *at + dragDelta_;
    }
    if (*dragNodeId_ == rootId_)
        Q_EMIT changed();
    else
        Q_EMIT sceneAreaChanged(before.united(draggedSceneArea()));
}

void MapCanvasState::endNodeDrag() {
    if (!dragNodeId_) return;
    const QString draggedId = *dragNodeId_;
    const QPointF root = rootCentre().value_or(kMissingRootCentre);
    QList<NodeMove> moves;
    QList<MapNode> moved;
    std::optional<QString> oldParent;
    for (const MapNode& node : sheetNodes_) {
        if (!draggedIds_.contains(node.id)) continue;
        if (node.id == draggedId) {
            moved.prepend(node);
            oldParent = node.parentId;
        } else {
            moved.append(node);
        }
        const auto start = dragStartPositions_.constFind(node.id);
        if (start == dragStartPositions_.constEnd()) continue;
        const QPointF was = *start - root;
        const QPointF now = *start + dragDelta_ - root;
        moves.append(NodeMove{node, now.x(), now.y(), node.positionX.value_or(was.x()), node.positionY.value_or(was.y())});
    }
    const QPointF delta = dragDelta_;
    const std::optional<QString> target = dropTargetId_;
    const QSet<QString> dragged = draggedIds_;

    dragNodeId_.reset();
    dropTargetId_.reset();
    dragDelta_ = {};
    draggedIds_.clear();
    dragStartPositions_.clear();
    dragSheetNodes_.clear();
    dragPositions_.clear();
    justDropped_ = true;
    afterFrame([this] {
        justDropped_ = false;
        Q_EMIT changed();
    });
    const bool layoutWasPending = layoutPending_;

    if (draggedId == rootId_) {
        rebuildDisplayPositions();
        setViewMatrix(panBy(view_, delta * viewScale(view_)));
    } else {
        if (!moves.isEmpty() || target) {
            pendingDropIds_ = dragged;
            pendingDropDelta_ = delta;
        }
        rebuildDisplayPositions();
        Q_EMIT changed();
        if (target && target != oldParent) {
            pushCommand([&](const UndoHistory& history) {
                return makeDropReparentCommand(history, database_, moved, *target, sheetNodes_, rootId_, measurer_);
            });
            return;
        }
        if (!moves.isEmpty()) {
            pushCommand([&](const UndoHistory& history) {
                return makeDropMoveCommand(history, database_, moves, draggedId);
            });
            return;
        }
    }
    if (layoutWasPending) recomputeLayout();
    Q_EMIT changed();
}

std::shared_ptr<EditCommand> MapCanvasState::pushCommand(
    const std::function<std::shared_ptr<EditCommand>(const UndoHistory&)>& build) {
    if (!scope_ || !database_) {
        pendingDropIds_.clear();
        rebuildDisplayPositions();
        Q_EMIT changed();
        return nullptr;
    }
    try {
        const auto history = scope_->read(undoHistoryFor(mapId()));
        auto command = build(*history);
        pushAndReload(*scope_, mapId(), command);
        return command;
    } catch (const UserFacingError& error) {
        Q_EMIT message(error.message());
    } catch (...) {
        logWarn(QStringLiteral("[cmd] canvas action failed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    return nullptr;
}

// --- Node actions ---

void MapCanvasState::selectNode(std::optional<QString> nodeId) {
    if (selectedNodeId_ == nodeId) return;
    selectedNodeId_ = std::move(nodeId);
    Q_EMIT changed();
}

void MapCanvasState::moveSelection(CanvasNodeKey arrow) {
    if (!selectedNodeId_) return;
    const auto next = nodeInDirection(*selectedNodeId_, arrow, sheetNodes_, layout_.positions);
    if (!next) return;
    selectNode(*next);
    keepAnchorVisible();
}

const MapNode* MapCanvasState::findNode(const QString& nodeId) const {
    const auto at = std::find_if(sheetNodes_.cbegin(), sheetNodes_.cend(),
                                 [&nodeId](const MapNode& node) { return node.id == nodeId; });
    return at == sheetNodes_.cend() ? nullptr : &*at;
}

void MapCanvasState::addChild(const QString& parentId) {
    const MapNode* parent = findNode(parentId);
    if (!parent) return;
    MapNode child;
    child.id = uuidV4();
    child.mapId = parent->mapId;
    child.sheetId = parent->sheetId;
    child.parentId = parent->id;
    child.text = QStringLiteral("New node");
    const QString childId = child.id;
    const MapNode parentNode = *parent;
    if (!pushCommand([&](const UndoHistory& history) {
            // The map's clock, which a test can set.
            child.createdAt = Timestamp::now(database_->clock());
            child.modifiedAt = child.createdAt;
            return makeAddChildCommand(history, database_, parentNode, child, sheetNodes_, rootId_, measurer_);
        }))
        return;
    addedNodeId_ = childId;
    selectNode(childId);
}

void MapCanvasState::deleteBranch(const QString& nodeId) {
    const MapNode* found = findNode(nodeId);
    if (!found || !canDelete(nodeId)) return;
    const MapNode node = *found;
    pushCommand([&](const UndoHistory& history) {
        return makeDeleteBranchCommand(history, database_, node, sheetNodes_, rootId_, measurer_);
    });
    selectNode(std::nullopt);
}

std::shared_ptr<EditCommand> MapCanvasState::realignChildren(const QString& nodeId) {
    if (!findNode(nodeId)) return nullptr;
    const auto directChildren =
        std::count_if(sheetNodes_.cbegin(), sheetNodes_.cend(), [&nodeId](const MapNode& node) { return node.parentId == nodeId; });
    logDebug(QStringLiteral("[realign] menu action"),
             {IdLogField(QStringLiteral("node"), nodeId), IntLogField(QStringLiteral("directChildren"), directChildren)});
    return pushCommand([&](const UndoHistory& history) {
        return makeRealignCommand(history, database_, nodeId, sheetNodes_, rootId_, measurer_);
    });
}

void MapCanvasState::toggleCollapsed(const QString& nodeId) {
    const MapNode* found = findNode(nodeId);
    if (!found) return;
    const MapNode node = *found;
    pushCommand([&](const UndoHistory& history) {
        return makeToggleCollapsedCommand(history, database_, node, sheetNodes_, rootId_, measurer_);
    });
}

void MapCanvasState::renameNode(const QString& nodeId, const QString& text) {
    const MapNode* found = findNode(nodeId);
    const QString trimmed = text.trimmed();
    if (!found || trimmed.isEmpty() || trimmed == found->text) return;
    const MapNode node = *found;
    pushCommand([&](const UndoHistory& history) {
        return makeRenameCommand(history, database_, node, trimmed, sheetNodes_, rootId_, measurer_);
    });
}

// --- Analysis marks ---

void MapCanvasState::setStaleNodeIds(QSet<QString> ids) {
    staleIds_ = std::move(ids);
    Q_EMIT changed();
}

QList<AnalysisMarkInfo> MapCanvasState::analysisMarksOfNode(const QString& nodeId) const {
    const MapNode* node = findNode(nodeId);
    return node ? analysisMarksOf(*node, staleIds_.contains(nodeId)) : QList<AnalysisMarkInfo>{};
}

void MapCanvasState::clearAnalysisMarks(const QString& nodeId) {
    const MapNode* found = findNode(nodeId);
    const auto marks = analysisMarksOfNode(nodeId);
    if (!found || marks.isEmpty()) return;
    const MapNode node = *found;
    pushCommand([&](const UndoHistory& history) {
        return makeSetAttributesCommand(history, database_, node, attributesWithoutMarks(node, marks));
    });
}

// --- Measured sizes ---

bool MapCanvasState::reportsSizeOf(const QString& nodeId) const {
    return selectedNodeId_ != nodeId && !draggedIds_.contains(nodeId) && dropTargetId_ != nodeId &&
           !shownHighlightIds_.contains(nodeId) && !(currentHitId_ && searchHitIds_.contains(nodeId));
}

void MapCanvasState::setSearchHits(QSet<QString> ids, std::optional<QString> current) {
    if (ids == searchHitIds_ && current == currentHitId_) return;
    searchHitIds_ = std::move(ids);
    currentHitId_ = std::move(current);
    Q_EMIT changed();
}

void MapCanvasState::onNodeMeasured(const MapNode& node, QSizeF size, bool hasAiBadge) {
    const QString signature = sizeSignature(node, node.id == rootId_, hasAiBadge);
    const auto held = measuredSizes_.constFind(node.id);
    if (held != measuredSizes_.constEnd() && held->signature == signature &&
        std::abs(held->size.width() - size.width()) < kMeasureTolerance &&
        std::abs(held->size.height() - size.height()) < kMeasureTolerance)
        return;
    measuredSizes_.insert(node.id, PresizedBox{signature, size});
    if (measureFlushScheduled_) return;
    measureFlushScheduled_ = true;
    afterFrame([this] { flushMeasuredSizes(); });
}

void MapCanvasState::flushMeasuredSizes() {
    measureFlushScheduled_ = false;
    if (scope_) scope_->read(measuredSizesBySheet(sheetId_))->publish(measuredSizes_);
    measurer_ = std::make_shared<NodeSizeMeasurer>(measurer_->aiNodeIds(), measuredSizes_, measurer_->baseFont());
    if (dragNodeId_ || menuOpen_) {
        layoutPending_ = true;
        return;
    }
    recomputeLayout();
}

void MapCanvasState::openFindPapers(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !findPapersOpener_) return;
    findPapersOpener_(pathSearchQueries(*node, sheetNodes_));
}

}  // namespace tarnwell
