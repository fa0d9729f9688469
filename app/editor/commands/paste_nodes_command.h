#pragma once
// Pastes a copied or cut branch under a target. A copy becomes new nodes; undo takes them away and a
// redo restores what had hung on them when they were undone. A cut moves its nodes with their ids to
// the target's sheet or map, and with them their chats, contributions, relations inside the branch and
// the boundaries that hold nothing else; relations and boundaries that also reach nodes left behind
// stay when the target is in the same map and cannot follow into another one. Undo moves it all back.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <functional>
#include <memory>

namespace tarnwell {

// What the queued work of one paste keeps between its runs.
struct PasteSnapshots;

// Analysis marks survive only a cut whose sources all lie on the map and sheet of the first pasted node.
bool pasteKeepsAnalysisMarks(const QList<MapNode>& pastedNodes, const QList<MapNode>& cutSourceNodes);

class PasteNodesCommand final : public EditCommand {
public:
    // For a copy, `pastedNodes` are the branch's copies with new ids and `cutSourceNodes` is empty. For a
    // cut, `pastedNodes` are the source nodes as they will be at the target (same ids, branch root
    // first) and `cutSourceNodes` the same nodes as they are stored now. `onDone`
    // runs once the work of each execute and undo has ended (a cut from another map reloads that map).
    // Without a measurer the layout's default one measures.
    PasteNodesCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, QList<MapNode> pastedNodes,
                      QList<MapNode> sheetNodes, QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer,
                      QList<MapNode> cutSourceNodes = {}, std::function<void()> onDone = {});

    void execute() override;
    void undo() override;
    QString label() const override;

private:
    void whenDone();

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    QList<MapNode> pastedNodes_;
    QList<MapNode> sheetNodes_;
    QString rootId_;
    std::shared_ptr<NodeSizeMeasurer> measurer_;
    QList<MapNode> cutSourceNodes_;
    std::function<void()> onDone_;
    // Shared with the queued jobs, which fill and read it when they run.
    std::shared_ptr<PasteSnapshots> snapshots_;
};

}  // namespace tarnwell
