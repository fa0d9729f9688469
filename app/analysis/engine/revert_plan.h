#pragma once
// What reverting the latest analysis run of a sheet takes back, decided before anything changes:
// the nodes the run added that go (with their branches), those that stay and why, the fields and
// reserved attributes written back, and the AI contributions withdrawn. Whatever the user has made
// their own since the run stays.

#include "app/analysis/engine/run_journal.h"
#include "app/analysis/engine/run_standing.h"
#include "app/db/sql_value.h"
#include "app/model/map_node.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

class AnalysisRunStore;
class MapDatabase;
struct MapDocument;
struct NodeLinksRead;

enum class RevertKeepReason {
    // The user changed the node, or it carries something only a user adds.
    edited,
    // As the analysis wrote it, but at least one of its children stays.
    holdsKept,
};

struct AttributeRestore {
    // The list to write.
    QList<NodeAttribute> target;
    // The list the node had when the plan was made.
    QList<NodeAttribute> current;
};

// `nodes` column (parent_id, node_text, detail_html, style_json, icons_json, tags_json) → the value
// to write back (text or NULL).
using NodeFieldRestore = QMap<QString, SqlValue>;

// Built once, never changed.
struct RevertPlan {
    QString runId;
    QString mapId;
    // The last path component of the run's project folder.
    QString projectName;
    // Each deleted with its whole branch, in this order.
    QStringList removalRoots;
    // The nodes in those branches.
    int removedCount = 0;
    // One per added node that stays, in the order decided.
    QList<std::pair<QString, RevertKeepReason>> keepReasons;
    QMap<QString, AttributeRestore> attributeRestores;
    QMap<QString, NodeFieldRestore> fieldRestores;
    QStringList contributionIds;
    // The links of the whole node table as the plan read them, for the revert to take while the
    // file has not changed since.
    std::shared_ptr<const NodeLinksRead> tableLinks;
};

// "Stop the analysis first." while going, "This analysis was already reverted." once reverted, else
// none: a revert may be offered exactly when this is none.
std::optional<QString> revertRefusal(AnalysisRunStanding standing);

// The nodes of the list that carry what only a user adds: an attribute outside "twl.", a link, an
// icon or tag that no analysis role gives, or a node chat message.
QCoro::Task<QSet<QString>> nodesWithUserAdditions(std::shared_ptr<MapDatabase> database, QList<MapNode> nodes);

// None when the run, its map id or its map row is gone.
QCoro::Task<std::optional<RevertPlan>> buildRevertPlan(std::shared_ptr<MapDatabase> database, QString runId);

// The plan of the sheet's latest run, or none when there is none or it may not be reverted.
QCoro::Task<std::optional<RevertPlan>> planRevert(std::shared_ptr<MapDatabase> database, LiveSessionReader liveSession,
                                                  QString mapId, QString sheetId);

// Nodes of the sheet that the run wrote but never recorded among its run nodes and that may go
// with everything beneath them: no stack-owned, manual, user-touched or user-edited node is among
// them or beneath them, and never the sheet's root. Every such id, not only the top-most.
QCoro::Task<QSet<QString>> unrecordedNodesOfRun(std::shared_ptr<MapDatabase> database, const AnalysisRunStore& store,
                                                MapDocument document, QString sheetId, QString rootNodeId,
                                                StoredRun run);

}  // namespace tarnwell
