#pragma once
// The payload a share file carries, read from the database: a whole map or chosen branches, with
// local ids rewritten to origin ids so the receiver matches rows across copies. Taking a snapshot
// marks the map shared, so that from then on its deletions leave tombstones.

#include "app/db/map_database.h"
#include "app/db/version_vector.h"
#include "app/share/transfer_payload.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnwell {

struct NodeParentLink {
    QString id;
    std::optional<QString> parentId;
};

struct BranchSelection {
    QStringList ancestors;  // root first, none of them a member
    QStringList members;    // the anchors and their descendants, in the order met
};

// Anchors that are not nodes are ignored. Walks stop 512 levels below an anchor and 512 above it.
BranchSelection selectBranch(const QStringList& anchorIds, const QList<NodeParentLink>& links);

// The columns of a synced table that hold ids of other rows, map_id included.
QStringList referenceColumns(const QString& table);
// The column holding a JSON list of node ids: boundaries' members, a summary node's nodes.
std::optional<QString> idListColumn(const QString& table);
// The text elements of a JSON array held in a text; empty for anything else.
QStringList idsInJsonList(const SqlValue& value);

// The row as it travels: local-only columns dropped, ext_json entries spread out, references, id
// lists and node links in origin ids (a node link to a node outside the map becomes NULL).
SqlRow toTransferRow(const QHash<QString, QString>& idToOrigin, const SqlRow& row, const QString& table, bool whole);

// Whether a row of the table travels in a transfer of the nodes in `inShare` (or of the whole map).
bool rowInShare(const QSet<QString>& inShare, const SqlRow& row, const QString& table, bool whole);

// The node id of a "node:<id>" link, or none.
std::optional<QString> parseNodeLink(const SqlValue& value);

// Gives the map a participant id (and a revision counter) when it has none; no stamp is written.
QCoro::Task<> ensureShareParticipant(std::shared_ptr<MapDatabase> database, QString mapId);
// ensureShareParticipant, then shared_at = time, unstamped.
QCoro::Task<> markMapShared(std::shared_ptr<MapDatabase> database, QString mapId, Timestamp time);
// Every participant of the map's stored vector with a counter above 0.
QCoro::Task<VersionVector> loadMapVersionVector(std::shared_ptr<MapDatabase> database, QString mapId);

// The whole map when nodeIds is empty, else the branches rooted at those nodes with the nodes above
// them. Fails with StateError on a row without an id, a node without a sheet or a sheet without a root.
// The map is read a page at a time in one transaction, the event loop turning in between; the rows
// are rewritten on a worker.
QCoro::Task<TransferPayload> buildShareSnapshot(std::shared_ptr<MapDatabase> database, QStringList nodeIds,
                                                QString mapId);
// How many nodes the same snapshot would carry as members and as parents above them, taken the same
// way (the map is marked shared too); the rows are let go on the worker.
struct ShareScopeSize {
    int members = 0;
    int ancestors = 0;
};
QCoro::Task<ShareScopeSize> shareSnapshotScopeSize(std::shared_ptr<MapDatabase> database, QStringList nodeIds,
                                                   QString mapId);

}  // namespace tarnwell
