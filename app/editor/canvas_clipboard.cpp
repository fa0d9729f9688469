/*
 * Takes a branch from copy or cut to an undoable paste. Copying and cutting only record an entry
 * in the shared notifier, whose change signal lays the sheet out again, and laidOutNodes then
 * leaves out a hidden cut branch. A paste goes one of two ways: a cut on the same sheet becomes a
 * reparent of its nodes, and the rest goes through a coroutine that may first read another map.
 * The reparent keeps the clipboard entry until the reload has been applied, while the coroutine
 * clears a cut as soon as its command is pushed.
 */
#include "app/editor/canvas_clipboard.h"

#include "app/core/async.h"
#include "app/core/clock.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/editor/canvas_commands.h"
#include "app/editor/map_canvas_state.h"
#include "app/logging/logger.h"

#include <QPointer>

namespace tarnwell {

namespace {

const QString kSourceGone = QStringLiteral("That node no longer exists, so there is nothing to paste");

}  // namespace

CanvasClipboard::CanvasClipboard(MapCanvasState& canvas, std::shared_ptr<MapClipboardNotifier> notifier)
    : canvas_(canvas), notifier_(std::move(notifier)) {
    // With the canvas as context object, Qt ends the connection when the canvas goes, even if the
    // shared notifier lives on.
    QObject::connect(notifier_.get(), &MapClipboardNotifier::changed, &canvas_, [this] { canvas_.layOutWhenFree(); });
}

QList<MapNode> CanvasClipboard::laidOutNodes() const {
    const QList<MapNode>& sheetNodes = canvas_.sheetNodes();
    const auto hidden = hiddenCutRootId(notifier_->state(), canvas_.mapId(), showCutBranch_);
    // The clipboard serves more than this sheet, so a cut root the canvas does not find leaves the
    // list whole.
    if (!hidden || !canvas_.findNode(*hidden)) return sheetNodes;
    const QSet<QString> left = branchIds(*hidden, sheetNodes);
    QList<MapNode> shown;
    for (const MapNode& node : sheetNodes)
        if (!left.contains(node.id)) shown.append(node);
    return shown;
}

void CanvasClipboard::put(const QString& nodeId, ClipboardMode mode) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || nodeId == canvas_.rootId()) return;
    if (mode == ClipboardMode::cut) {
        // The cut branch is about to leave the layout, so selection and drop target are cleared
        // before the clipboard change triggers it.
        canvas_.selection().clearQuietly();
        canvas_.drag().clearDropTarget();
    }
    // The clipboard's change lays the sheet out again.
    notifier_->set(ClipboardEntry{mode, node->mapId, node->sheetId, node->id, node->text});
}

void CanvasClipboard::copy(const QString& nodeId) { put(nodeId, ClipboardMode::copy); }

void CanvasClipboard::cut(const QString& nodeId) { put(nodeId, ClipboardMode::cut); }

bool CanvasClipboard::canPaste(const QString& targetId) const {
    const MapNode* target = canvas_.findNode(targetId);
    return target && canPasteOnto(notifier_->state(), pasteInFlight_, *target, canvas_.sheetNodes());
}

void CanvasClipboard::pasteOnto(const QString& targetId) {
    // The two dereferences below rest on this check: it has to refuse a target that is gone as
    // well as an empty clipboard.
    if (!canPaste(targetId)) return;
    // Target and entry are copied because the coroutine can suspend, and the sheet and the
    // clipboard may change meanwhile.
    const MapNode target = *canvas_.findNode(targetId);
    const ClipboardEntry entry = *notifier_->state();
    if (isCutFromSameSheet(entry, target))
        pasteCutWithinSheet(entry.nodeId, target);
    else
        detach(pasteFromClipboard(entry, target));
}

void CanvasClipboard::pasteCutWithinSheet(const QString& cutNodeId, const MapNode& target) {
    const QList<MapNode>& sheetNodes = canvas_.sheetNodes();
    const QSet<QString> branch = branchIds(cutNodeId, sheetNodes);
    QList<MapNode> moved;
    for (const MapNode& node : sheetNodes) {
        if (!branch.contains(node.id)) continue;
        // makeDropReparentCommand takes the first node as the branch root, whatever the sheet
        // order. With child c stored before the cut root b, c is appended, then b is prepended,
        // giving b, c.
        if (node.id == cutNodeId)
            moved.prepend(node);
        else
            moved.append(node);
    }
    if (!canvas_.pushCommand([&](const UndoHistory& history) {
            return makeDropReparentCommand(history, canvas_.database(), moved, target.id, canvas_.sheetNodes(),
                                           canvas_.rootId(), canvas_.measurer());
        }))
        return;
    // Set only once a command was pushed; otherwise a later, unrelated reload would empty the
    // clipboard.
    pasteInFlight_ = true;
    Q_EMIT canvas_.changed();
}

void CanvasClipboard::onDocumentApplied() {
    if (!pasteInFlight_) return;
    pasteInFlight_ = false;
    showCutBranch_ = true;
    // The entry outlives the frame in which the branch reappears. The flag must drop back to
    // false, or it would still apply to the next cut.
    canvas_.afterFrame([this] {
        showCutBranch_ = false;
        notifier_->clear();
    });
}

QCoro::Task<> CanvasClipboard::pasteFromClipboard(ClipboardEntry entry, MapNode target) {
    // The canvas can be destroyed during the co_await, so after it no member is touched until this
    // guard has been checked. The database and map id are held as locals for the same reason.
    QPointer<MapCanvasState> guard(&canvas_);
    const std::shared_ptr<MapDatabase> database = canvas_.database();
    const QString mapId = canvas_.mapId();
    QList<MapNode> sources;
    if (entry.mapId == mapId) {
        sources = canvas_.document().nodes;
    } else if (database) {
        try {
            auto load = database->loadMapDocument(entry.mapId);
            sources = (co_await load).nodes;
        } catch (...) {
            // A failed read ends here with sources left empty, and control goes on to the checks
            // below.
            logWarn(QStringLiteral("[map] could not read the map to paste from"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    if (!guard) co_return;
    // The target may have gone while the source map was read; without a database nothing is pasted.
    if (!canvas_.findNode(target.id) || !database) co_return;
    // The map's clock, which a test can set.
    const Clock& clock = database->clock();
    const bool cut = entry.mode == ClipboardMode::cut;
    const QString sheetId = canvas_.sheetId();
    const QList<MapNode> pasted = cut ? moveBranchForPaste(mapId, target.id, entry.nodeId, sheetId, sources, clock)
                                      : copyBranchForPaste(mapId, target.id, entry.nodeId, sheetId, sources, clock);
    if (pasted.isEmpty()) {
        notifier_->clear();
        Q_EMIT canvas_.message(kSourceGone);
        co_return;
    }
    QList<MapNode> cutNodes;
    if (cut) {
        // The pointers lead into sources, which stays unchanged while they are used. The lookup
        // relies on a cut keeping its ids, so that each pasted id has its original there.
        QHash<QString, const MapNode*> byId;
        for (const MapNode& node : sources) byId.insert(node.id, &node);
        for (const MapNode& node : pasted) cutNodes.append(*byId.value(node.id));
    }
    std::function<void()> onDone;
    if (cut && entry.mapId != mapId && canvas_.scope()) {
        // The source map's document also changes when a cut leaves it. The command may outlive the
        // scope, hence the weak pointer.
        QPointer<ProviderScope> scope(canvas_.scope());
        onDone = [scope, sourceMapId = entry.mapId] {
            if (scope) scope->invalidate(mapDocumentProvider(sourceMapId));
        };
    }
    const bool pushed = canvas_.pushCommand([&](const UndoHistory& history) {
        return makePasteCommand(history, database, pasted, cutNodes, onDone, target.id, canvas_.sheetNodes(),
                                canvas_.rootId(), canvas_.measurer());
    }) != nullptr;
    // A copy stays on the clipboard to be pasted again, and so does a cut whose command was not
    // pushed.
    if (pushed && cut) notifier_->clear();
}

}  // namespace tarnwell
