#pragma once
// The tools through which the analysis agent answers while it expands one node: they check what the
// model proposes and leave notes in the scan state, which the run engine turns into map changes
// once the agent run is over. Nothing here writes to the map.

#include "app/analysis/project/analysis_lens.h"
#include "app/core/json.h"
#include "app/llm/agent/agent_tools.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarnwell {

struct RelationBudget;

struct NodeProposal {
    QString key;
    QString kind;
    QString title;
    QString detail;
    QStringList evidence;

    bool operator==(const NodeProposal&) const = default;
};

struct AddNodesCheck {
    // Empty whenever there is a problem.
    QList<NodeProposal> accepted;
    QStringList problems;
};

struct NodeUpdateNote {
    QString key;
    QString mapNodeId;
    std::optional<QString> title;
    std::optional<QString> detail;
    std::optional<QStringList> evidence;
    // The node's values when the first note for the key was made.
    QString oldDetail;
    QStringList oldEvidence;

    bool operator==(const NodeUpdateNote&) const = default;
};

enum class RemovalMode { deleteNode, markStale };
QString name(RemovalMode mode);

enum class RemovalWhy { writtenThisRun, notFound, userEdited, userDescendants };
QString name(RemovalWhy why);
QString removalNote(RemovalWhy why);

struct NodeRemovalNote {
    QString key;
    RemovalMode mode = RemovalMode::markStale;

    bool operator==(const NodeRemovalNote&) const = default;
};

struct RelationNote {
    QString fromKey;
    QString toKey;
    QString verb;

    bool operator==(const RelationNote&) const = default;
};

struct CodebaseScanState {
    QList<NodeProposal> children;
    std::optional<QString> leafReason;
    // At most one per key.
    QList<NodeUpdateNote> nodeUpdates;
    QList<NodeRemovalNote> nodeRemovals;
    // Without repeats.
    QList<RelationNote> relations;

    void setChildren(const QList<NodeProposal>& proposals);
    void setLeaf(const QString& reason);
    void mergeUpdate(const NodeUpdateNote& note);
    void recordRemoval(const NodeRemovalNote& note, const QStringList& keysBeneath);
    // How many were new.
    int addRelations(const QList<RelationNote>& added);
};

// Lower-case dotted words of at most 80 characters.
bool isAnalysisKey(const QString& key);
// A dot between letters (a file or dotted name), or a slash in a title without spaces.
bool titleLooksLikePath(const QString& title);
// Trimmed, forward slashes, no line reference, no leading "./" or trailing "/"; empty when dropped.
QString normalizeEvidencePath(const QString& path);

AddNodesCheck validateAddNodes(const OrderedJson& nodes, const LensInfo& lens, const NodeSpec& node,
                               const QSet<QString>& existingKeys, const QSet<QString>& shownPaths);

// What the map tools of one request work on.
struct MapToolContext {
    AnalysisLens lens = AnalysisLens::architecture;
    QStringList allowedTools;
    std::shared_ptr<RelationBudget> relationBudget;
    NodeSpec node;
    std::shared_ptr<CodebaseScanState> state;
    QSet<QString> existingKeys;
    std::optional<ExpansionScope> scope;
};

// map_add_nodes and map_declare_leaf, then the optional tools the context allows, in that order.
QList<AgentTool> mapTools(std::shared_ptr<const MapToolContext> context);

}  // namespace tarnwell
