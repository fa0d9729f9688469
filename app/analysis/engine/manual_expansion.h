#pragma once
// Extend from code: one analysed node grown by hand. The agent reads the project again for that
// node as a run would, its children are proposed for review, and an accepted proposal becomes one
// undoable edit whose new nodes belong to the undo history, so reverting the analysis keeps them.

#include "app/analysis/engine/code_agent_session.h"
#include "app/analysis/engine/event_stream.h"
#include "app/analysis/engine/expansion_changes.h"
#include "app/analysis/engine/expansion_request.h"
#include "app/analysis/engine/run_records.h"
#include "app/analysis/engine/sheet_analysis_index.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/extend_from_code.h"
#include "app/core/cancel_token.h"
#include "app/editor/canvas_overlays.h"
#include "app/edits/edit_batch.h"
#include "app/llm/model_activity.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

class MapDatabase;
class NodeSizeMeasurer;
class ProviderScope;
class UndoHistory;

inline const QString kManualTryAgain = QStringLiteral("Extending from code could not be started. Try again.");

// "Extend "<title>" from code (<n> change(s))".
QString extendFromCodeLabel(const QString& nodeTitle, int changes);
// The refusal for a node at the lens's last level.
QString lastLevelText(const QString& levelName);

// How the node menu offers "Extend from code": hidden without a registered opener, for a node
// without an analysis key and while the map's project folder is unknown; busy (with the notice)
// while the model is held by something that blocks an analysis; else ready.
ExtendFromCodeEntryState extendFromCodeOffer(bool openerRegistered, const MapNode& node,
                                             const std::optional<QString>& projectFolder,
                                             const ModelActivity& activity);

// The node found on its sheet, with its analysis level and the sheet's index.
struct ManualExpansionNode {
    int level = 0;
    MapDocument document;
    MapNode node;
    SheetAnalysisIndex index;
};
// A refusal text or the node.
using ManualNodeLookup = std::variant<QString, ManualExpansionNode>;

struct ProposalUpdate {
    // Among title, detail, role and stale, in that order.
    QList<ReconcileField> fields;
    std::optional<QString> newTitle;
    QString nodeId;
    QString currentTitle;
};

struct ProposalKept {
    // Among title, detail and role: where the user's version stays.
    QList<ReconcileField> fields;
    QString nodeId;
    QString currentTitle;
};

struct ManualExpansionProposal {
    NodeSpec request;
    // After the per-node cap.
    QList<NodeProposal> children;
    int leftOut = 0;
    QList<NodeProposal> toAdd;
    QList<ProposalUpdate> toUpdate;
    QList<ProposalKept> kept;
    int foundAgain = 0;
    bool marksCleared = false;

    bool hasChanges() const { return !toAdd.isEmpty() || !toUpdate.isEmpty() || marksCleared || leftOut > 0; }
};
struct ManualExpansionEmpty {
    QString reason;
};
struct ManualExpansionFailed {
    QString message;
    // The technical lines of a described model error; none for the fixed texts.
    std::optional<QString> details;
};
struct ManualExpansionStopped {};
using ManualExpansionResult =
    std::variant<ManualExpansionProposal, ManualExpansionEmpty, ManualExpansionFailed, ManualExpansionStopped>;

struct ManualApplyDone {
    EditBatchResult batch;
};
struct ManualApplyRefused {
    QString message;
};
using ManualApplyResult = std::variant<ManualApplyDone, ManualApplyRefused>;

// The proposal's changes compiled against the map as it is, with the expanded node's own marks.
struct ManualCompile {
    ExpansionChanges changes;
    ReservedAttributeChanges ownMarks;
};

class ManualExpansion;
struct ManualExpansionReady {
    std::shared_ptr<ManualExpansion> expansion;
};
struct ManualExpansionRefused {
    QString message;
};
using ManualExpansionStart = std::variant<ManualExpansionReady, ManualExpansionRefused>;

// One Extend from code session; it lives as long as its review.
class ManualExpansion : public std::enable_shared_from_this<ManualExpansion> {
public:
    struct Setup {
        std::shared_ptr<MapDatabase> database;
        QString mapId;
        QString sheetId;
        QString nodeId;
        AnalysisRun run;
        std::shared_ptr<CodebaseAnalysisConfig> config;
        AiSettings aiSettings;
        std::shared_ptr<CodeAgentSession> agentSession;
        std::function<QCoro::Task<>()> closeAgentSession;
    };
    explicit ManualExpansion(Setup setup);

    // Checks the run, the node, the folder and the model, and prepares the project.
    static QCoro::Task<ManualExpansionStart> start(ProviderScope& scope, CancelToken cancel, QString mapId,
                                                   QString nodeId, QString sheetId);
    static QCoro::Task<ManualNodeLookup> locateNode(std::shared_ptr<MapDatabase> database, LensInfo lens, QString mapId,
                                                    QString nodeId, QString sheetId);

    QCoro::Task<ManualExpansionResult> expand(CancelToken cancel);
    // Compiles the proposal again against the map as it is now and pushes it as one undoable edit.
    // An error of the batch or the database reaches the caller.
    QCoro::Task<ManualApplyResult> apply(ManualExpansionProposal proposal, std::shared_ptr<NodeSizeMeasurer> measurer,
                                         std::shared_ptr<UndoHistory> history);
    // The second and later calls do nothing.
    QCoro::Task<> close();

    // The agent events of the session's requests.
    EventStream<AgentEvent>& toolEvents() { return setup_.agentSession->events(); }

    NodeSpec buildRequest(const ManualExpansionNode& located) const;
    ManualExpansionProposal propose(const ManualExpansionNode& located, const NodeSpec& request,
                                    QList<NodeProposal> children) const;
    ManualCompile compile(const ManualExpansionNode& located, const QList<NodeProposal>& children, int leftOut) const;
    ManualExpansionFailed failureResult(const ExpansionFailed& failed) const;
    // The twl.analysisRunAt that new nodes share with the run's existing ones.
    QString runAt(const SheetAnalysisIndex& index) const;

    const AnalysisRun& run() const { return setup_.run; }
    const AiSettings& aiSettings() const { return setup_.aiSettings; }
    bool isClosed() const { return closed_; }

private:
    const LensInfo& lens() const;
    QCoro::Task<> writeJournal(QString parentKey, QList<MapEdit> edits, EditBatchResult batch);

    Setup setup_;
    bool closed_ = false;
};

// The screen's seam over one session: prepare starts it (once; a refused start, or one whose token
// fired meanwhile, leaves none, so the next prepare starts afresh), expand runs it and hands the
// ManualExpansionResult over as std::any.
// `session` holds the started session for apply and close.
struct ManualExpansionLink {
    ManualExpansionSeam seam;
    std::shared_ptr<std::shared_ptr<ManualExpansion>> session;
};
ManualExpansionLink linkManualExpansion(ProviderScope& scope, QString mapId, QString nodeId, QString sheetId);

}  // namespace tarnwell
