#pragma once
// Pastes a copied or cut branch as new nodes under a target. A cut also deletes its source nodes once
// the copies are stored; undo takes the copies away and brings the sources back, and a redo restores
// what had hung on the copies when they were undone.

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
    // `pastedNodes` are the branch's copies with new ids; `cutSourceNodes` is empty for a copy. `onDone`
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
