/*
 * Holds one sheet of a map document with what is derived from it (node index, root, relations,
 * branch colours, layout, scene boxes) and turns user actions into commands on the map's undo
 * history. A document enters through the constructor or setDocument, is adopted, laid out and
 * announced by changed(). The node actions do not edit that document: they push a command, and the
 * new rows arrive when the document provider is invalidated and reloadDocument reads it again.
 * prepareSheet can do the heavy work on a worker beforehand, and its result is taken over when it
 * fits the sheet. While a drag or a context menu is open, a new document's layout is only marked
 * as pending.
 */
#include "app/editor/map_canvas_state.h"

#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/timestamp.h"
#include "app/core/uuid.h"
#include "app/core/worker.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/canvas_commands.h"
#include "app/editor/canvas_paths.h"
#include "app/editor/map_clipboard.h"
#include "app/editor/map_links_painter.h"
#include "app/editor/undo_actions.h"
#include "app/editor/undo_history.h"
#include "app/logging/logger.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <future>
#include <utility>
#include <vector>

namespace tarnwell {

namespace {

// A CanvasTimer on a single-shot QTimer, holding one callback at a time.
class QtCanvasTimer final : public CanvasTimer {
public:
    QtCanvasTimer() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Called through a copy, since the callback may start this timer again and so replace
            // fire_ while it is still running.
            auto fire = fire_;
            if (fire) fire();
        });
    }
    // Starting an active timer replaces both its callback and its due time; the earlier callback
    // is then not run.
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

}  // namespace

// The clock lambda shares ownership of the elapsed timer, so copies of the timing count from the
// same start. It reads milliseconds with their fraction: 1,500,000 ns gives 1.5.
CanvasTiming realCanvasTiming() {
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    return {[] { return std::make_unique<QtCanvasTimer>(); }, [clock] { return double(clock->nsecsElapsed()) / 1e6; }};
}

namespace {

// Work run on a free thread of the shared pool, else right away on this one. A pool thread that
// waits for it cannot starve the pool: it never waits for work that has not started. It is waited
// for when dropped, also when the caller throws, since it may read the caller's locals.
class Alongside {
public:
    template <class Work>
    explicit Alongside(Work work) {
        // Shared because a packaged_task can only be moved, while the pool takes a copyable
        // function. The task also keeps an exception of the work in its future instead of letting
        // it escape on a pool thread.
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
        done_ = task->get_future();
        // With no free thread tryStart returns false and the work is finished here, before the
        // constructor returns. What it throws still comes out of wait(), not out of the
        // constructor.
        if (!QThreadPool::globalInstance()->tryStart([task] { (*task)(); })) (*task)();
    }
    ~Alongside() {
        // The future is no longer valid once wait() has taken its result, so this blocks only when
        // wait() was not reached. An exception of the work is dropped in that case.
        if (done_.valid()) done_.wait();
    }
    Alongside(const Alongside&) = delete;
    Alongside& operator=(const Alongside&) = delete;
    // Rethrows what the work threw.
    void wait() { done_.get(); }

private:
    std::future<void> done_;
};

}  // namespace

// Each child of the root starts a branch and takes the next palette entry, starting over at the
// end: with three colours the fourth branch gets the first one again. Descendants take their
// branch's colour. The root, floating nodes and nodes hanging below a floating node get no entry.
// Palette entries that do not parse are skipped, and an empty palette gives an empty table.
QHash<QString, QColor> branchColoursOf(const QList<MapNode>& sheetNodes, const MapSettings& settings,
                                       const QString& rootId) {
    QList<QColor> palette;
    for (const QString& entry : settings.edgeColorConfiguration)
        if (const auto colour = colorFromHex(entry)) palette.append(*colour);
    QHash<QString, QColor> colours;
    if (palette.isEmpty()) return colours;
    // By index, each id hashed once: an id stands for the first node with it, and children hang from
    // the first node with their parent's id, in list order.
    const int n = int(sheetNodes.size());
    // The keys are views into the ids of sheetNodes, so this table is valid only while that list
    // stays alive and unchanged.
    QHash<QStringView, int> firstWithId;
    firstWithId.reserve(n);
    std::vector<int> idOf(n);
    for (int i = 0; i < n; ++i) {
        // Found or filed in one look-up.
        const qsizetype filed = firstWithId.size();
        // Indexing inserts a 0 for an unknown id, and the grown table tells that it was new. The
        // ids a, b, a give idOf 0, 1, 0.
        int& first = firstWithId[sheetNodes[i].id];
        if (firstWithId.size() != filed) first = i;
        idOf[i] = first;
    }
    std::vector<int> parentOf(n, -1);
    // Children are counted one slot after their parent, so that the running sum below turns the
    // counts into ranges: the children of p lie in childItems from childStart[p] up to, but not
    // including, childStart[p + 1].
    std::vector<int> childStart(n + 1, 0);
    // Siblings mostly follow one another: a run of nodes with one parent id looks it up once.
    const QString* runParentId = nullptr;
    int runParent = -1;
    for (int i = 0; i < n; ++i) {
        const MapNode& node = sheetNodes[i];
        // Floating nodes stay without a parent here even when they name one, which keeps them and
        // what hangs below them out of the branch walk.
        if (!node.parentId || node.nodeType == NodeType::floating) continue;
        if (!runParentId || *runParentId != *node.parentId) {
            runParentId = &*node.parentId;
            runParent = firstWithId.value(*node.parentId, -1);
        }
        if (runParent >= 0) {
            parentOf[i] = runParent;
            ++childStart[runParent + 1];
        }
    }
    // For four nodes with parents -1, 0, 0, 1 the counts 0, 2, 1, 0, 0 become 0, 2, 3, 3, 3: node
    // 0 owns items 0 and 1, node 1 owns item 2, and nodes 2 and 3 own none.
    for (int i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
    std::vector<int> childItems(childStart[n]);
    // The next free slot of each parent. It is a copy, because childStart is still needed to read
    // the ranges. Filling in list order keeps siblings in list order.
    std::vector<int> fill(childStart.begin(), childStart.end() - 1);
    for (int i = 0; i < n; ++i)
        if (parentOf[i] >= 0) childItems[fill[parentOf[i]]++] = i;

    const int root = firstWithId.value(rootId, -1);
    // By the first node with each id, its palette entry; -1 for none.
    std::vector<int> entryOf(n, -1);
    std::vector<int> stack;
    int branch = 0;
    for (int i = 0; i < n; ++i) {
        const MapNode& first = sheetNodes[i];
        if (!first.parentId || first.nodeType == NodeType::floating || *first.parentId != rootId) continue;
        // The counter moves on for each child row of the root, also for one that repeats an id
        // already coloured, so such a row uses up a palette entry.
        const int entry = int(branch++ % palette.size());
        // An explicit stack instead of recursion, so a very deep branch cannot exhaust the call
        // stack.
        stack.assign(1, i);
        while (!stack.empty()) {
            const int node = stack.back();
            stack.pop_back();
            // A parent cycle would bring a node back: each is coloured once.
            const int id = idOf[node];
            // The root is skipped as well, so a cycle leading back to it neither colours it nor
            // runs on into the other branches.
            if (entryOf[id] >= 0 || id == root) continue;
            entryOf[id] = entry;
            stack.insert(stack.end(), childItems.begin() + childStart[id], childItems.begin() + childStart[id + 1]);
        }
    }
    // Filed in list order, which reads the ids where they lie rather than all over the heap.
    colours.reserve(n);
    // Entries are kept at the first node with an id; a later node with the same id has -1 at its
    // own index and adds nothing.
    for (int i = 0; i < n; ++i)
        if (entryOf[i] >= 0) colours.insert(sheetNodes[i].id, palette[entryOf[i]]);
    return colours;
}

// Builds the boxes and grids used for drawing and hit tests. Nodes without a centre are left out,
// so scene.nodes can be shorter than the node list, and each scene node keeps its index in that
// list. With three nodes and the second unplaced, scene.nodes holds list indices 0 and 2, and the
// third node's id maps to 1. When sizes is not empty it needs an entry for each node of the list.
SheetScene sheetSceneOf(const QList<MapNode>& sheetNodes, const NodeCentres& placed, const QString& rootId,
                        NodeSizeMeasurer& measurer, std::span<const QSizeF> sizes) {
    const std::vector<std::optional<QPointF>>& centres = placed.own;
    const std::vector<std::optional<QPointF>>& parentCentres = placed.parents;
    const int n = int(sheetNodes.size());
    SheetScene scene;
    QList<QRectF> cards;
    // Indexed by the node list, unlike cards, which follows scene.nodes; the two grids therefore
    // count in different indices. A node without a placed parent keeps an empty rectangle.
    QList<QRectF> links(n);
    // Filed beside the boxes, which it does not need: a table of a large sheet's ids costs about
    // as much as the boxes and their grids.
    Alongside indexed([&] {
        // This may run on another thread, so it touches only indexById, while the loop below fills
        // the nodes. Both must go through the list in the same order and skip the same nodes, or
        // the ids would point at the wrong boxes.
        scene.indexById.reserve(n);
        int placedCount = 0;
        for (int i = 0; i < n; ++i)
            if (centres[i]) scene.indexById.insert(sheetNodes[i].id, placedCount++);
    });
    scene.nodes.reserve(n);
    cards.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto& centre = centres[i];
        if (!centre) continue;
        const MapNode& node = sheetNodes[i];
        const QSizeF size = sizes.empty() ? measurer.measure(node, node.id == rootId) : sizes[size_t(i)];
        // The card is centred on the node's position: centre (100, 50) with size 80 by 20 gives a
        // card whose top left corner is (60, 40).
        const QRectF card(*centre - QPointF(size.width() / 2, size.height() / 2), size);
        scene.nodes.append({i, card});
        cards.append(card);
        if (parentCentres[i]) links[i] = linkReach(*parentCentres[i], *centre);
    }
    scene.nodeGrid.build(cards);
    scene.linkGrid.build(links);
    // The table is written into scene, so it must be complete before scene is returned. This also
    // passes on an exception from the filing.
    indexed.wait();
    return scene;
}

SheetScene sheetSceneOf(const QList<MapNode>& sheetNodes, const QHash<QString, QPointF>& positions,
                        const QString& rootId, NodeSizeMeasurer& measurer) {
    return sheetSceneOf(sheetNodes, nodeCentresOf(sheetNodes, positions), rootId, measurer);
}

namespace {

// An index out of range gives the nearest sheet: of three sheets, 7 gives the last and -1 the
// first. Null is returned only for a document without sheets.
const MapSheet* sheetAt(const MapDocument& document, int sheetIndex) {
    if (document.sheets.isEmpty()) return nullptr;
    return &document.sheets[std::clamp(sheetIndex, 0, int(document.sheets.size()) - 1)];
}

// The sheet's root: the node with the sheet's root id, else its first node.
QString rootOfSheet(const MapSheet* sheet, const QList<MapNode>& nodes) {
    const QString rootId = sheet ? sheet->rootNodeId : QString();
    if (!nodes.isEmpty() &&
        std::none_of(nodes.cbegin(), nodes.cend(), [&](const MapNode& node) { return node.id == rootId; }))
        return nodes.constFirst().id;
    // Also reached for a sheet without nodes, so the returned id need not belong to a node.
    return rootId;
}

// The document's relations between two of these nodes.
QList<MapEdge> relationsOnSheet(const MapDocument& document, const QList<MapNode>& sheetNodes) {
    QList<MapEdge> relations;
    // Without relations the set of the sheet's ids need not be built.
    if (document.edges.isEmpty()) return relations;
    QSet<QString> onSheet;
    for (const MapNode& node : sheetNodes) onSheet.insert(node.id);
    for (const MapEdge& edge : document.edges)
        if (onSheet.contains(edge.sourceId) && onSheet.contains(edge.targetId)) relations.append(edge);
    return relations;
}

}  // namespace

// Counts without building the sheet's node list. reloadDocument uses it to decide whether a sheet
// is large enough to be prepared on a worker.
qsizetype sheetNodeCount(const MapDocument& document, int sheetIndex) {
    const MapSheet* sheet = sheetAt(document, sheetIndex);
    if (!sheet) return 0;
    return std::count_if(document.nodes.cbegin(), document.nodes.cend(),
                         [&](const MapNode& node) { return node.sheetId == sheet->id; });
}

// Does the whole of a sheet's work on a worker and returns it as one read-only result. A given
// measurer is used on that worker, so nothing else may use it meanwhile; reloadDocument passes a
// copy for this reason.
QCoro::Task<std::shared_ptr<const PreparedSheet>> prepareSheet(MapDocument document, int sheetIndex,
                                                               std::shared_ptr<NodeSizeMeasurer> measurer) {
    // The base font is the application's, read on its thread.
    if (!measurer) measurer = std::make_shared<NodeSizeMeasurer>();
    auto work = runOnWorker([document = std::move(document), sheetIndex, measurer]() {
        auto prepared = std::make_shared<PreparedSheet>();
        const MapSheet* sheet = sheetAt(document, sheetIndex);
        prepared->sheetId = sheet ? sheet->id : QString();
        const QList<MapNode> nodes = nodesOfSheet(document, prepared->sheetId);
        prepared->rootId = rootOfSheet(sheet, nodes);
        // nodes and prepared are declared before the Alongside objects and so outlive them: if a
        // later step throws, the destructors wait while the data they read still exists.
        Alongside indexed([&] { prepared->nodes = std::make_shared<const SheetNodeIndex>(nodes); });
        // Measured once here; the placement takes these sizes, and the scene below takes its own
        // from the placement instead of measuring again.
        const std::vector<QSizeF> sizes = measurer->measureAhead(nodes, prepared->rootId);
        // The colours and relations need no layout, so they are made beside it.
        Alongside coloured([&] {
            prepared->edges = relationsOnSheet(document, nodes);
            prepared->branchColours = branchColoursOf(nodes, document.settings, prepared->rootId);
        });
        const SheetPlacement placement(nodes, prepared->rootId, *measurer, sizes);
        // The positions' table is made beside the boxes, which read the placement by node.
        Alongside positioned([&] { prepared->layout = placement.result(); });
        const NodeCentres centres = placement.nodeCentres();
        prepared->scene = sheetSceneOf(nodes, centres, prepared->rootId, *measurer, placement.sceneSizes());
        // The tree links read both the positions and the branch colours, so these waits must come
        // before them.
        positioned.wait();
        coloured.wait();
        indexed.wait();
        prepared->treeLinks = treeLinksOf(nodes, prepared->layout.positions, prepared->branchColours, centres);
        // Kept with the result because the canvas copies it as its own measurer and later compares
        // its AI node ids, to see whether the prepared boxes still hold.
        prepared->measurer = measurer;
        return std::shared_ptr<const PreparedSheet>(std::move(prepared));
    });
    co_return co_await std::move(work);
}

// The order in the body matters: adoptDocument sets the sheet id and root that the database reads,
// the highlights and the layout need, and AI node ids that can be read at once reach the measurer
// before the first layout.
MapCanvasState::MapCanvasState(ProviderScope* scope, MapDocument document, int sheetIndex, CanvasTiming timing,
                               QObject* parent, std::shared_ptr<const PreparedSheet> prepared)
    : QObject(parent),
      scope_(scope),
      timing_(std::move(timing)),
      sheetIndex_(sheetIndex),
      prepared_(std::move(prepared)),
      // A copy: the prepared one's fonts were matched on the worker's thread.
      measurer_(prepared_ ? std::make_shared<NodeSizeMeasurer>(*prepared_->measurer) : std::make_shared<NodeSizeMeasurer>()),
      boxes_(measurer_),
      savedView_(*this),
      view_(*this),
      frameTimer_(timing_.makeTimer()),
      selection_(*this),
      highlights_(*this),
      drag_(*this),
      clipboard_(*this, scope ? scope->read(clipboardProvider) : std::make_shared<MapClipboardNotifier>()),
      fieldEdits_(*this),
      openers_(*this) {
    // Sizes of drawn boxes flow back to the measurer from here, except for nodes that
    // reportsSizeOf leaves out because they are shown in a passing state.
    boxes_.setLaidOut([this](const MapNode& node, bool, QSizeF size) {
        if (reportsSizeOf(node.id)) onNodeMeasured(node, size, measurer_->showsAiBadge(node));
    });
    adoptDocument(std::move(document));
    readDatabase();
    if (scope_ && !sheetId_.isEmpty()) highlights_.followSheet(*scope_, sheetId_);
    if (scope_)
        connect(scope_, &ProviderScope::invalidated, this, [this](const QString& name, const QString& argument) {
            // The signal tells of every invalidated provider, so both the name and the map id must
            // match.
            if (name != QStringLiteral("mapDocumentProvider") || argument != mapId()) return;
            // Told once the undo's writes settled: a reload begun from here on shows them.
            if (undosRunWhenUndoAsked_ && !selectRestoredFromReload_ &&
                scope_->read(undoHistoryFor(mapId()))->undosRun() > *undosRunWhenUndoAsked_)
                selectRestoredFromReload_ = reloadGeneration_ + 1;
            // Put off to the frame timer, so the document is not replaced in the middle of the
            // call that invalidated it.
            afterFrame([this] { reloadDocument(); });
        });
    recomputeLayout(true);
}

// Queued frame steps hold a bare pointer to this object, so the timer must be stopped before the
// members go.
MapCanvasState::~MapCanvasState() {
    view_.stopAnimation();
    frameTimer_->stop();
    savedView_.close();
}

// Replaces the document and the tables derived from it, but not the layout. Until a layout or
// rebuildScene follows, scene_ still indexes the previous node list, so the caller must do one of
// them before the scene is read.
void MapCanvasState::adoptDocument(MapDocument document) {
    // The rows of a large map take long enough to free to be felt on the event loop.
    releaseOnWorker(std::exchange(document_, std::move(document)));
    const MapSheet* sheet = sheetAt(document_, sheetIndex_);
    sheetId_ = sheet ? sheet->id : QString();
    // Prepared data counts only when it was made for the sheet now shown; otherwise the tables are
    // made here.
    const bool fromPrepared = prepared_ && prepared_->sheetId == sheetId_;
    // A large sheet's index was made on the worker that prepared it, and the one before goes there.
    releaseOnWorker(
        std::exchange(nodeIndex_, fromPrepared && prepared_->nodes
                                      ? prepared_->nodes
                                      : std::make_shared<const SheetNodeIndex>(nodesOfSheet(document_, sheetId_))));
    // Looked for among the new nodes, which is why the index is replaced first.
    rootId_ = fromPrepared ? prepared_->rootId : rootOfSheet(sheet, sheetNodes());
    if (fromPrepared) {
        sheetEdges_ = prepared_->edges;
        branchColours_ = prepared_->branchColours;
    } else {
        sheetEdges_ = relationsOnSheet(document_, sheetNodes());
        branchColours_ = branchColoursOf(sheetNodes(), document_.settings, rootId_);
    }
}

// A database that cannot be read does not stop the sheet from being shown. database_ then stays
// empty, AI contributions are not followed, and canPush refuses edits.
void MapCanvasState::readDatabase() {
    if (scope_) {
        try {
            database_ = scope_->read(mapDatabaseProvider);
        } catch (...) {
            logWarn(QStringLiteral("[map] the view cannot be remembered"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    savedView_.read();
    if (database_) followAiNodeIds();
}

void MapCanvasState::followAiNodeIds() {
    QPointer<ProviderScope> scope(scope_);
    QPointer<MapCanvasState> guard(this);
    const QString map = mapId();
    // Run once now and again on each matching invalidation. It holds guarded pointers, so a late
    // call does nothing when the scope or the canvas is gone.
    const auto load = [scope, guard, map] {
        if (!scope || !guard) return;
        // What the coroutine needs is passed as parameters, not captured: captures live in the
        // lambda object, which is gone once the coroutine is suspended, while parameters are kept
        // in the coroutine's frame.
        detach([](std::shared_ptr<ContributedNodeIds> reader, QPointer<MapCanvasState> guard) -> QCoro::Task<> {
            try {
                auto read = reader->value();
                const QSet<QString> ids = co_await read;
                // The canvas may have been destroyed during the wait. An unchanged set costs
                // nothing, since setAiNodeIds returns early.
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

void MapCanvasState::setDocument(MapDocument document, std::shared_ptr<const PreparedSheet> prepared) {
    // Taken before the document is replaced; the old nodes are needed below to choose the next
    // selection and to find what an undo brought back.
    QList<MapNode> before = sheetNodes();
    // Set before adoptDocument, which reads it. Passing none also drops a prepared sheet left from
    // before, so it cannot be applied to this document.
    prepared_ = std::move(prepared);
    // Its measurer measured the new nodes too, from this one's inputs.
    if (prepared_) measurer_ = std::make_shared<NodeSizeMeasurer>(*prepared_->measurer);
    adoptDocument(std::move(document));
    // A selected node that is gone (an undone add, a redone delete) hands the selection on before
    // the layout, so that the view holds a node that stays.
    if (const auto selected = selection_.nodeId(); selected && !findNode(*selected)) {
        // The next selection is chosen from the old list, so it needs to know which of those nodes
        // no longer exist.
        QSet<QString> gone;
        for (const MapNode& node : before)
            if (!findNode(node.id)) gone.insert(node.id);
        selection_.clearQuietly();
        if (const auto next = selectionAfterRemoval(*selected, before, gone)) selection_.select(*next);
    }
    boxes_.reset(measurer_);
    drag_.releaseDroppedNodes();
    clipboard_.onDocumentApplied();
    // Moving nodes under a drag or an open menu would pull them away from the pointer, so the
    // layout is only noted; setMenuOpen runs it when the menu closes.
    if (drag_.isDragging() || menuOpen_) {
        layoutPending_ = true;
        // Until then the old places show the new nodes: the scene indexes the node list.
        rebuildScene();
    } else {
        recomputeLayout();
    }
    if (revealReviewedPending_ && !layoutPending_) {
        // The view moves only when all reviewed nodes are on the sheet and laid out; otherwise the
        // request stays for a later document.
        const QSet<QString>& reviewed = highlights_.reviewedIds();
        QSet<QString> held;
        held.reserve(sheetNodes().size());
        for (const MapNode& node : std::as_const(sheetNodes())) held.insert(node.id);
        if (held.contains(reviewed)) {
            revealReviewedPending_ = false;
            view_.reveal(reviewed);
        }
    }
    // The undo has run when the history's counter has passed the value noted by runShortcut: noted
    // 4, now 5. Until then the note stays, and a document that arrives earlier changes nothing
    // here.
    if (undosRunWhenUndoAsked_ && scope_ && scope_->read(undoHistoryFor(mapId()))->undosRun() > *undosRunWhenUndoAsked_) {
        std::optional<QString> restored = restoredBranchRoot(before, sheetNodes());
        // When a delete was undone before any document without the branch was shown, the old and
        // new lists look alike and the comparison finds nothing. The remembered id names the node
        // in that case.
        if (!restored && deletedNotShownYet_ && findNode(*deletedNotShownYet_)) restored = deletedNotShownYet_;
        if (restored) selection_.select(*restored);
        // An undo that brought nothing back (a rename's) is done with once the reload after its writes shows.
        if (restored || (selectRestoredFromReload_ && reloadGeneration_ >= *selectRestoredFromReload_)) {
            undosRunWhenUndoAsked_.reset();
            selectRestoredFromReload_.reset();
            deletedNotShownYet_.reset();
        }
    }
    // The delete has now been shown, so a later undo is found by comparing the lists.
    if (deletedNotShownYet_ && !findNode(*deletedNotShownYet_)) deletedNotShownYet_.reset();
    // Used up by this document even when it does not hold the node, so an old request cannot move
    // the selection later.
    if (const auto dropped = std::exchange(selectAfterReload_, std::nullopt); dropped && findNode(*dropped))
        selection_.select(*dropped);
    // Handed over only after the last use of the old nodes.
    releaseOnWorker(std::move(before));
    Q_EMIT changed();
    Q_EMIT documentApplied();
    // Emitted last, so listeners meet a canvas that already holds the new document. When this
    // document lacks the node, the id is kept for a later one.
    if (addedNodeId_ && findNode(*addedNodeId_)) Q_EMIT newNodeShown(*std::exchange(addedNodeId_, std::nullopt));
}

// Each call takes a new generation number, and a result is applied only while its number is the
// latest. If reloads 5 and 6 overlap and 5 finishes last, it is dropped instead of bringing back
// older rows.
void MapCanvasState::reloadDocument() {
    if (!scope_) return;
    const auto loaded = scope_->read(mapDocumentProvider(mapId()));
    QPointer<MapCanvasState> guard(this);
    detach([](std::shared_ptr<LoadedMapDocument> loaded, QPointer<MapCanvasState> guard,
              quint64 generation) -> QCoro::Task<> {
        try {
            auto read = loaded->document();
            MapDocument document = co_await read;
            if (!guard || guard->reloadGeneration_ != generation || isUnreadMapPlaceholder(document)) co_return;
            std::shared_ptr<const PreparedSheet> prepared;
            if (sheetNodeCount(document, guard->sheetIndex_) >= kPreparedSheetMinimum) {
                // A large sheet is laid out on a worker, with the sizes this canvas measured.
                const std::shared_ptr<NodeSizeMeasurer> measurer = guard->measurer_;
                // The worker gets a copy, while this canvas goes on measuring with its own. The
                // pointer kept above serves to notice a change: new inputs put another measurer in
                // its place.
                auto prepare = prepareSheet(document, guard->sheetIndex_, std::make_shared<NodeSizeMeasurer>(*measurer));
                prepared = co_await prepare;
                // Checked again, as the canvas may have gone or a newer reload begun while the
                // sheet was being prepared.
                if (!guard || guard->reloadGeneration_ != generation) co_return;
                // Sizes measured meanwhile are not in that layout: this one lays the sheet out itself.
                if (guard->measurer_ != measurer || prepared->sheetId != guard->sheetId_) prepared.reset();
            }
            guard->setDocument(std::move(document), std::move(prepared));
        } catch (...) {
            logWarn(QStringLiteral("[map] could not reload the map"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
        // Dropped nodes must not stay locked in place when no document comes.
        if (guard && guard->reloadGeneration_ == generation && guard->drag_.holdsDroppedNodes()) {
            guard->drag_.releaseDroppedNodes();
            guard->rebuildDisplayPositions();
            Q_EMIT guard->changed();
        }
    }(loaded, guard, ++reloadGeneration_));
}

// Lays the sheet out, from the prepared sheet when it fits and by computing otherwise, and then
// rebuilds what depends on the positions. The first view restores the saved one; a later layout
// keeps the view's anchor in place, so the sheet does not jump.
void MapCanvasState::recomputeLayout(bool firstView) {
    const bool hadLayout = laidOutOnce_;
    // Copied before anything is replaced. It uses laidOutNodes_ rather than nodeIndex_, since
    // adoptDocument may already have changed the index while these boxes still refer to the older
    // list.
    ShownBoxes previous{layout_.positions, scene_.nodes, scene_.indexById, laidOutNodes_};
    layoutPending_ = false;
    const QList<MapNode> nodes = clipboard_.laidOutNodes();
    // Taken out, so it serves a single layout; the next one computes from the current state.
    const auto prepared = std::exchange(prepared_, nullptr);
    // isSharedWith asks whether both lists are the same storage, which is quick for any size. If
    // the clipboard hands on a changed list, it has storage of its own and the prepared layout is
    // not used.
    const bool fromPrepared =
        prepared && prepared->nodes && nodes.isSharedWith(prepared->nodes->nodes()) && rootId_ == prepared->rootId;
    if (fromPrepared) {
        layout_ = prepared->layout;
    } else {
        // Later layouts find most sizes cached; the first measures every node.
        if (!hadLayout) measurer_->measureAhead(nodes, rootId_);
        layout_ = computeSheetLayout(nodes, rootId_, measurer_.get());
    }
    // The prepared boxes hold while AI badges known by now have not resized any.
    if (fromPrepared && measurer_->aiNodeIds() == prepared->measurer->aiNodeIds()) {
        scene_ = prepared->scene;
        treeLinks_ = prepared->treeLinks;
        rebuildDisplayPositions();
    } else {
        // The positions may still come from the prepared sheet here; only the boxes and links are
        // made again with the current sizes.
        rebuildScene();
    }
    // Remembers the list that the scene's indices refer to, for the comparison at the next layout.
    laidOutNodes_ = nodeIndex_;
    laidOutOnce_ = true;
    if (firstView)
        afterFrame([this] { savedView_.restore(); });
    else if (hadLayout)
        view_.keepAnchorInPlace(previous, ShownBoxes{layout_.positions, scene_.nodes, scene_.indexById, laidOutNodes_});
    // The last hold on the boxes laid out before.
    releaseOnWorker(std::move(previous));
    Q_EMIT changed();
}

// For layouts that can wait. During a drag or an open menu only the wish is noted, and several
// such wishes end in one layout.
void MapCanvasState::layOutWhenFree() {
    if (drag_.isDragging() || menuOpen_)
        layoutPending_ = true;
    else
        recomputeLayout();
}

// Makes boxes and links from the positions as they stand, without a new layout. The centres are
// looked up once and serve both.
void MapCanvasState::rebuildScene() {
    const NodeCentres centres = nodeCentresOf(sheetNodes(), layout_.positions);
    scene_ = sheetSceneOf(sheetNodes(), centres, rootId_, *measurer_);
    treeLinks_ = treeLinksOf(sheetNodes(), layout_.positions, branchColours_, centres);
    rebuildDisplayPositions();
}

// The equal set is let through without work, or each refresh of the AI rows would lay the sheet
// out again.
void MapCanvasState::setAiNodeIds(const QSet<QString>& ids) {
    if (ids == measurer_->aiNodeIds()) return;
    // A new measurer is made instead of changing the old one. reloadDocument relies on this: a
    // different pointer tells it that its prepared layout used old inputs.
    measurer_ = measurer_->withInputs(ids, measuredSizes_);
    boxes_.reset(measurer_);
    // Known before the first layout (a synchronous read), the badges wait for it.
    if (laidOutOnce_) recomputeLayout();
}

// Closing the menu runs the layout held back meanwhile. If a drag is still going on, it stays
// pending.
void MapCanvasState::setMenuOpen(bool open) {
    menuOpen_ = open;
    if (!open && layoutPending_ && !drag_.isDragging()) recomputeLayout();
}

ReflowContext MapCanvasState::reflowContext() const { return ReflowContext{sheetNodes(), rootId_, measurer_}; }

// The frame mostly points into this object's members, so it is valid only until the document,
// layout, drag or highlights next change. Use it at once and do not keep it.
SheetFrame MapCanvasState::frame(const CanvasPalette& palette) const {
    SheetFrame frame;
    frame.nodes = &sheetNodes();
    frame.relations = &sheetEdges_;
    frame.scene = &scene_.nodes;
    frame.positions = &displayPositions_;
    frame.offsetIds = drag_.offsetIds();
    frame.offset = drag_.offset();
    frame.rootId = rootId_;
    frame.branchColours = &branchColours_;
    frame.nodeGrid = &scene_.nodeGrid;
    frame.linkGrid = &scene_.linkGrid;
    frame.treeLinks = treeLinks_.get();
    frame.selectedId = selection_.nodeId();
    frame.dropTargetId = drag_.dropTargetId();
    frame.highlightedIds = &highlights_.shownIds();
    frame.searchHitIds = &highlights_.searchHitIds();
    frame.currentHitId = highlights_.currentHitId();
    frame.staleIds = &highlights_.staleIds();
    frame.palette = palette;
    return frame;
}

// Maps the point back through the view's matrix: with scale 2 and shift 10, viewport x 110 is
// scene x 50. A matrix that cannot be inverted gives no node. The hit test answers with an index
// into the sheet's node list, not into the scene's boxes.
std::optional<QString> MapCanvasState::nodeAtViewportPoint(QPointF point) const {
    bool invertible = false;
    const QTransform inverse = view_.matrix().inverted(&invertible);
    if (!invertible) return std::nullopt;
    const SheetFrame shown = frame(CanvasPalette{});
    const auto index = nodeAtScenePoint(shown, inverse.map(point));
    if (!index) return std::nullopt;
    return sheetNodes()[*index].id;
}

std::optional<QString> MapCanvasState::markBadgeAtViewportPoint(QPointF point) const {
    bool invertible = false;
    const QTransform inverse = view_.matrix().inverted(&invertible);
    if (!invertible) return std::nullopt;
    // The default palette will do, since only the place of the badge is asked for and nothing is
    // painted.
    const auto index = markBadgeAtScenePoint(frame(CanvasPalette{}), inverse.map(point));
    if (!index) return std::nullopt;
    return sheetNodes()[*index].id;
}

// Goes from the id to the box and from the box to the node list, as the two are indexed
// differently. An unplaced node gives nothing. The returned node pointer goes into the current
// list and must not be kept past the next document.
std::optional<MapCanvasState::ShownNode> MapCanvasState::shownNode(const QString& nodeId) const {
    const auto at = scene_.indexById.constFind(nodeId);
    if (at == scene_.indexById.constEnd()) return std::nullopt;
    const SceneNode& scene = scene_.nodes[*at];
    QRectF rect = scene.rect;
    // The scene's boxes stay at their laid-out places during a drag; the offset is added only when
    // a box is asked for.
    if (const QSet<QString>* offsetIds = drag_.offsetIds(); offsetIds && offsetIds->contains(nodeId))
        rect.translate(drag_.offset());
    return ShownNode{&sheetNodes()[scene.index], rect, nodeId == rootId_};
}

// Starts from the layout each time, so the drag offset is applied once and does not pile up on an
// earlier one.
void MapCanvasState::rebuildDisplayPositions() {
    displayPositions_ = layout_.positions;
    const QSet<QString>* ids = drag_.offsetIds();
    if (!ids) return;
    const QPointF offset = drag_.offset();
    for (const QString& id : *ids) {
        const auto at = displayPositions_.find(id);
        if (at != displayPositions_.end()) *at += offset;
    }
}

// Moves only the given nodes, for which no full copy of the positions is needed. The offset counts
// from the laid-out place: a node laid out at x 100 and offset by 5 and then by 8 stands at 108,
// not 113. Ids without a position are skipped.
void MapCanvasState::offsetDisplayPositions(const QSet<QString>& ids, QPointF offset) {
    for (const QString& id : ids) {
        const auto at = layout_.positions.constFind(id);
        if (at != layout_.positions.constEnd()) displayPositions_[id] = *at + offset;
    }
}

std::optional<QPointF> MapCanvasState::rootCentre() const {
    const auto at = layout_.positions.constFind(rootId_);
    if (at == layout_.positions.constEnd()) return std::nullopt;
    return *at;
}

void MapCanvasState::runShortcut(CanvasShortcut shortcut) {
    switch (shortcut) {
        case CanvasShortcut::zoomIn:
            // The two zoom factors undo each other, as 1.25 times 0.8 is 1.
            view_.zoomBy(1.25);
            return;
        case CanvasShortcut::zoomOut:
            view_.zoomBy(0.8);
            return;
        case CanvasShortcut::resetZoom:
            view_.resetZoom();
            return;
        case CanvasShortcut::fitSheet:
            view_.fitSheet();
            return;
        // The history's counter is noted before the undo starts, so that setDocument can tell from
        // a higher count that it ran and select what it brought back. With nothing to undo and no
        // command waiting, no new note is made.
        case CanvasShortcut::undo:
            if (!scope_) return;
            // A command still being planned is the one the undo takes back.
            if (const auto history = scope_->read(undoHistoryFor(mapId())); history->canUndo() || history->turnsWaiting())
                undosRunWhenUndoAsked_ = history->undosRun();
            // Undo is awaited in a coroutine, while redo below is done within the call. The guard
            // lets a failure be told only if the canvas still exists.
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
            if (const auto selected = selection_.nodeId()) clipboard_.cut(*selected);
            return;
        case CanvasShortcut::copy:
            if (const auto selected = selection_.nodeId()) clipboard_.copy(*selected);
            return;
        case CanvasShortcut::paste:
            if (const auto selected = selection_.nodeId()) clipboard_.pasteOnto(*selected);
            return;
    }
}

// Runs steps in the order they were queued, on a timer with zero delay. One run of the timer
// serves all steps queued before it fires.
void MapCanvasState::afterFrame(std::function<void()> step) {
    frameSteps_.push_back(std::move(step));
    if (frameTimer_->isActive()) return;
    frameTimer_->start(0, [this] {
        // Steps queued while these run wait for the next frame.
        auto steps = std::move(frameSteps_);
        // A vector that was moved from is in an unspecified state, so it is emptied explicitly
        // before the steps queue new ones.
        frameSteps_.clear();
        for (auto& run : steps) run();
    });
}

namespace {

// The push of a built command on the map's history, run in its turn; a refusal is told by the
// canvas, when it is still there. `pushed`, when given, says whether it was pushed.
UndoHistory::Callback pushInTurn(QPointer<ProviderScope> scope, QPointer<MapCanvasState> canvas, QString mapId,
                                 std::shared_ptr<EditCommand> command, std::function<void()> onPushed = {},
                                 std::shared_ptr<bool> pushed = nullptr) {
    return [scope, canvas, mapId, command, onPushed, pushed] {
        // An empty command is what pushPlanned hands on when its build failed: the turn then
        // passes without a push.
        if (!scope || !command) return;
        try {
            pushAndReload(*scope, mapId, command);
            if (pushed) *pushed = true;
            // Only with the canvas alive, since the callbacks given here, such as addChild's, use
            // a bare pointer to it.
            if (canvas && onPushed) onPushed();
        } catch (const UserFacingError& error) {
            if (canvas) Q_EMIT canvas->message(error.message());
        } catch (...) {
            logWarn(QStringLiteral("[cmd] canvas action failed"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    };
}

}  // namespace

// More than a test: when an edit is refused, no reload will follow to settle nodes dropped by a
// drag, so they are put back to their laid-out places here.
bool MapCanvasState::canPush() {
    if (scope_ && database_) return true;
    drag_.releaseDroppedNodes();
    rebuildDisplayPositions();
    Q_EMIT changed();
    return false;
}

// A copy, since planning runs on a worker while the canvas goes on using its own measurer.
std::shared_ptr<NodeSizeMeasurer> MapCanvasState::measurerForWorker() const {
    return std::make_shared<NodeSizeMeasurer>(*measurer_);
}

// Builds the command on this thread, within the call, so build may capture by reference. Returns
// the command when it was pushed or is waiting for its turn, and null when it was refused or
// failed.
std::shared_ptr<EditCommand> MapCanvasState::pushCommand(
    const std::function<std::shared_ptr<EditCommand>(const UndoHistory&)>& build) {
    if (!canPush()) return nullptr;
    try {
        const auto history = scope_->read(undoHistoryFor(mapId()));
        auto command = build(*history);
        // Run now unless a command planned before waits to be pushed.
        auto pushed = std::make_shared<bool>(false);
        // Read before inTurn, which may run the push at once. A waiting command counts as accepted
        // here, although its push happens later.
        const bool waits = history->turnsWaiting();
        history->inTurn(pushInTurn(scope_, this, mapId(), command, {}, pushed));
        return waits || *pushed ? command : nullptr;
    } catch (const UserFacingError& error) {
        Q_EMIT message(error.message());
    } catch (...) {
        logWarn(QStringLiteral("[cmd] canvas action failed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    return nullptr;
}

// For commands whose planning is too slow for this thread. build runs on a worker after this call
// has returned, so it must own copies of what it reads and may not use the canvas. onPushed runs
// only after a successful push.
void MapCanvasState::pushPlanned(PlannedBuild build, std::function<void()> onPushed) {
    if (!canPush()) return;
    std::shared_ptr<UndoHistory> history;
    try {
        history = scope_->read(undoHistoryFor(mapId()));
    } catch (...) {
        logWarn(QStringLiteral("[cmd] canvas action failed"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        return;
    }
    // Reserved before the planning starts, so commands are pushed in the order of the user's
    // actions. A quick rename after a slow delete waits for the delete, however soon its own plan
    // is ready.
    const UndoHistory::TurnId turn = history->reserveTurn();
    detach([](PlannedBuild build, std::shared_ptr<UndoHistory> history, UndoHistory::TurnId turn,
              QPointer<ProviderScope> scope, QPointer<MapCanvasState> canvas, QString mapId,
              std::function<void()> onPushed) -> QCoro::Task<> {
        std::shared_ptr<EditCommand> command;
        try {
            auto plan = runOnWorker([build = std::move(build), history] {
                std::shared_ptr<EditCommand> built = build(*history);
                // Done on the worker as well, so the later push has less to do.
                built->planAhead();
                return built;
            });
            command = co_await plan;
        } catch (const UserFacingError& error) {
            if (canvas) Q_EMIT canvas->message(error.message());
        } catch (...) {
            logWarn(QStringLiteral("[cmd] canvas action failed"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
        // Taken also when nothing was built, so that the actions after it go on.
        history->takeTurn(turn, pushInTurn(scope, canvas, mapId, std::move(command), std::move(onPushed)));
    }(std::move(build), history, turn, scope_, this, mapId(), std::move(onPushed)));
}

// --- Node actions ---

const MapNode* MapCanvasState::findNode(const QString& nodeId) const { return nodeIndex_->find(nodeId); }

// The parent is copied into the build, because the pointer found here belongs to a node list that
// the next document replaces.
void MapCanvasState::addChild(const QString& parentId) {
    const MapNode* parent = findNode(parentId);
    if (!parent || !canPush()) return;
    MapNode child;
    child.id = uuidV4();
    child.mapId = parent->mapId;
    child.sheetId = parent->sheetId;
    child.parentId = parent->id;
    child.text = QStringLiteral("New node");
    // The map's clock, which a test can set.
    child.createdAt = Timestamp::now(database_->clock());
    child.modifiedAt = child.createdAt;
    const QString childId = child.id;
    pushPlanned(
        [database = database_, parentNode = *parent, child, nodes = sheetNodes(), rootId = rootId_,
         measurer = measurerForWorker()](const UndoHistory& history) {
            return makeAddChildCommand(history, database, parentNode, child, nodes, rootId, measurer);
        },
        [this, childId] {
            // Set only once the push succeeded, so a refused add leaves no trace. setDocument
            // announces the node when a document holding it arrives.
            addedNodeId_ = childId;
            selection_.select(childId);
        });
}

void MapCanvasState::deleteBranch(const QString& nodeId) {
    const MapNode* found = findNode(nodeId);
    if (!found || !canDelete(nodeId)) return;
    // Chosen while the branch is still in the list; its own nodes are passed as removed, so none
    // of them is picked.
    const auto next = selectionAfterRemoval(nodeId, sheetNodes(), branchIds(nodeId, sheetNodes()));
    pushPlanned([database = database_, node = *found, nodes = sheetNodes(), rootId = rootId_,
                 measurer = measurerForWorker()](const UndoHistory& history) {
        return makeDeleteBranchCommand(history, database, node, nodes, rootId, measurer);
    });
    // The branch stays on the sheet until the reload. An undo that comes before then could not be
    // found by comparing documents, so setDocument falls back on this id.
    deletedNotShownYet_ = nodeId;
    selection_.select(next);
}

// Pushed directly rather than planned, so the caller gets the command itself back. Null means an
// unknown node or a refused push.
std::shared_ptr<EditCommand> MapCanvasState::realignChildren(const QString& nodeId) {
    if (!findNode(nodeId)) return nullptr;
    const auto directChildren =
        std::count_if(sheetNodes().cbegin(), sheetNodes().cend(), [&nodeId](const MapNode& node) { return node.parentId == nodeId; });
    logDebug(QStringLiteral("[realign] menu action"),
             {IdLogField(QStringLiteral("node"), nodeId), IntLogField(QStringLiteral("directChildren"), directChildren)});
    return pushCommand([&](const UndoHistory& history) {
        return makeRealignCommand(history, database_, nodeId, sheetNodes(), rootId_, measurer_);
    });
}

bool MapCanvasState::hasChildren(const QString& nodeId) const { return nodeIndex_->hasChildren(nodeId); }

// A node without children has nothing to fold, so no command is made for it.
void MapCanvasState::toggleCollapsed(const QString& nodeId) {
    const MapNode* found = findNode(nodeId);
    if (!found || !hasChildren(nodeId)) return;
    pushPlanned([database = database_, node = *found, nodes = sheetNodes(), rootId = rootId_,
                 measurer = measurerForWorker()](const UndoHistory& history) {
        return makeToggleCollapsedCommand(history, database, node, nodes, rootId, measurer);
    });
}

void MapCanvasState::renameNode(const QString& nodeId, const QString& text) {
    const MapNode* found = findNode(nodeId);
    const QString trimmed = text.trimmed();
    // Blank or unchanged text makes no command and so no undo step: " Plan " on a node named
    // "Plan" does nothing.
    if (!found || trimmed.isEmpty() || trimmed == found->text) return;
    pushPlanned([database = database_, node = *found, trimmed, nodes = sheetNodes(), rootId = rootId_,
                 measurer = measurerForWorker()](const UndoHistory& history) {
        return makeRenameCommand(history, database, node, trimmed, nodes, rootId, measurer);
    });
}

// --- Analysis marks ---

QList<AnalysisMarkInfo> MapCanvasState::analysisMarksOfNode(const QString& nodeId) const {
    const MapNode* node = findNode(nodeId);
    // Staleness is not read from the node itself but from the highlights, so it is passed in
    // beside it.
    return node ? analysisMarksOf(*node, highlights_.staleIds().contains(nodeId)) : QList<AnalysisMarkInfo>{};
}

void MapCanvasState::clearAnalysisMarks(const QString& nodeId) {
    const MapNode* found = findNode(nodeId);
    const auto marks = analysisMarksOfNode(nodeId);
    if (!found || marks.isEmpty()) return;
    const MapNode node = *found;
    // Removes just the marks found above, through a command on the history like other edits.
    pushCommand([&](const UndoHistory& history) {
        return makeSetAttributesCommand(history, database_, node, attributesWithoutMarks(node, marks));
    });
}

// --- Measured sizes ---

bool MapCanvasState::reportsSizeOf(const QString& nodeId) const {
    // A node that is selected, dragged, a drop target, highlighted or drawn as a search hit does
    // not report, so a size that belongs to such a passing state does not get into the layout.
    return !selection_.isSelected(nodeId) && !drag_.isDragged(nodeId) && drag_.dropTargetId() != nodeId &&
           !highlights_.shownIds().contains(nodeId) && !highlights_.isDrawnAsHit(nodeId);
}

// Takes the size a node was really drawn with. Sizes are collected here and handed on together by
// one flush per frame, as a first paint can report many nodes.
void MapCanvasState::onNodeMeasured(const MapNode& node, QSizeF size, bool hasAiBadge) {
    const auto near = [](QSizeF a, QSizeF b) {
        return std::abs(a.width() - b.width()) < kMeasureTolerance && std::abs(a.height() - b.height()) < kMeasureTolerance;
    };
    // Ties the size to what it was measured for: the node, whether it is the root, and its AI
    // badge. When one of these changes, the held entry no longer matches and is replaced.
    const QString signature = sizeSignature(node, node.id == rootId_, hasAiBadge);
    const auto held = measuredSizes_.constFind(node.id);
    if (held != measuredSizes_.constEnd() && held->signature == signature && near(held->size, size)) return;
    // A first frame reports the sizes its layout measured: handing those on moves no node.
    if (!near(measurer_->measure(node, node.id == rootId_), size)) measuredSizesMoveNodes_ = true;
    measuredSizes_.insert(node.id, PresizedBox{signature, size});
    if (measureFlushScheduled_) return;
    measureFlushScheduled_ = true;
    afterFrame([this] { flushMeasuredSizes(); });
}

// The flag is cleared first, so a size reported from here on schedules another flush. The sizes
// are also published under the sheet's id.
void MapCanvasState::flushMeasuredSizes() {
    measureFlushScheduled_ = false;
    if (scope_) scope_->read(measuredSizesBySheet(sheetId_))->publish(measuredSizes_);
    // Replaced even when no node moves; a reload still preparing its layout sees the new pointer
    // and drops that layout.
    measurer_ = measurer_->withInputs(measurer_->aiNodeIds(), measuredSizes_);
    // Only sizes that differ from the measured ones call for a layout. The flag may be cleared
    // even if the layout has to wait, since layoutPending_ then remembers it.
    if (std::exchange(measuredSizesMoveNodes_, false)) layOutWhenFree();
}

}  // namespace tarnwell
