// Cut, copy and paste of branches on the canvas of one sheet.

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

QList<MapNode> MapCanvasState::laidOutNodes() const {
    const auto hidden = hiddenCutRootId(clipboard_->state(), mapId(), showCutBranch_);
    if (!hidden || !findNode(*hidden)) return sheetNodes_;
    const QSet<QString> left = branchIds(*hidden, sheetNodes_);
    QList<MapNode> shown;
    for (const MapNode& node : sheetNodes_)
        if (!left.contains(node.id)) shown.append(node);
    return shown;
}

void MapCanvasState::putOnClipboard(const QString& nodeId, ClipboardMode mode) {
    const MapNode* node = findNode(nodeId);
    if (!node || nodeId == rootId_) return;
    if (mode == ClipboardMode::cut) {
        selectedNodeId_.reset();
        dropTargetId_.reset();
    }
    // The clipboard's change lays the sheet out again.
    clipboard_->set(ClipboardEntry{mode, node->mapId, node->sheetId, node->id, node->text});
}

void MapCanvasState::copyNode(const QString& nodeId) { putOnClipboard(nodeId, ClipboardMode::copy); }

void MapCanvasState::cutNode(const QString& nodeId) { putOnClipboard(nodeId, ClipboardMode::cut); }

bool MapCanvasState::canPaste(const QString& targetId) const {
    const MapNode* target = findNode(targetId);
    return target && canPasteOnto(clipboard_->state(), pasteInFlight_, *target, sheetNodes_);
}

void MapCanvasState::pasteOnto(const QString& targetId) {
    if (!canPaste(targetId)) return;
    const MapNode target = *findNode(targetId);
    const ClipboardEntry entry = *clipboard_->state();
    if (isCutFromSameSheet(entry, target))
        pasteCutWithinSheet(entry.nodeId, target);
    else
        detach(pasteFromClipboard(entry, target));
}

void MapCanvasState::pasteCutWithinSheet(const QString& cutNodeId, const MapNode& target) {
    const QSet<QString> branch = branchIds(cutNodeId, sheetNodes_);
    QList<MapNode> moved;
    for (const MapNode& node : sheetNodes_) {
        if (!branch.contains(node.id)) continue;
        if (node.id == cutNodeId)
            moved.prepend(node);
        else
            moved.append(node);
    }
    if (!pushCommand([&](const UndoHistory& history) {
            return makeDropReparentCommand(history, database_, moved, target.id, sheetNodes_, rootId_, measurer_);
        }))
        return;
    pasteInFlight_ = true;
    Q_EMIT changed();
}

void MapCanvasState::onPastedCutShown() {
    pasteInFlight_ = false;
    showCutBranch_ = true;
    afterFrame([this] {
        showCutBranch_ = false;
        clipboard_->clear();
    });
}

QCoro::Task<> MapCanvasState::pasteFromClipboard(ClipboardEntry entry, MapNode target) {
    QPointer<MapCanvasState> guard(this);
    QList<MapNode> sources;
    if (entry.mapId == mapId()) {
        sources = document_.nodes;
    } else if (database_) {
        try {
            auto load = database_->loadMapDocument(entry.mapId);
            sources = (co_await load).nodes;
        } catch (...) {
            logWarn(QStringLiteral("[map] could not read the map to paste from"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    if (!guard) co_return;
    // The target may have gone while the source map was read; without a database nothing is pasted.
    if (!findNode(target.id) || !database_) co_return;
    // The map's clock, which a test can set.
    const Clock& clock = database_->clock();
    const bool cut = entry.mode == ClipboardMode::cut;
    const QList<MapNode> pasted =
        cut ? moveBranchForPaste(mapId(), target.id, entry.nodeId, sheetId_, sources, clock)
            : copyBranchForPaste(mapId(), target.id, entry.nodeId, sheetId_, sources, clock);
    if (pasted.isEmpty()) {
        clipboard_->clear();
        Q_EMIT message(kSourceGone);
        co_return;
    }
    QList<MapNode> cutNodes;
    if (cut) {
        QHash<QString, const MapNode*> byId;
        for (const MapNode& node : sources) byId.insert(node.id, &node);
        for (const MapNode& node : pasted) cutNodes.append(*byId.value(node.id));
    }
    std::function<void()> onDone;
    if (cut && entry.mapId != mapId() && scope_) {
        QPointer<ProviderScope> scope(scope_);
        onDone = [scope, sourceMapId = entry.mapId] {
            if (scope) scope->invalidate(mapDocumentProvider(sourceMapId));
        };
    }
    const bool pushed = pushCommand([&](const UndoHistory& history) {
        return makePasteCommand(history, database_, pasted, cutNodes, onDone, target.id, sheetNodes_, rootId_,
                                measurer_);
    }) != nullptr;
    if (pushed && cut) clipboard_->clear();
}

}  // namespace tarnwell
