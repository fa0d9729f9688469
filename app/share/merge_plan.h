#pragma once
// Compares a received transfer with the local copy of its map, row by row through revision stamps
// and version vectors, and says what an import would add, overwrite, delete and keep. Planning
// only reads; applying the plan is a separate step.

#include "app/db/compact_row.h"
#include "app/db/sqlite_connection.h"
#include "app/db/map_database.h"
#include "app/db/version_vector.h"
#include "app/share/transfer_payload.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace tarnwell {

struct LocalRow {
    QString localId;
    QString originId;
    RevisionStamp stamp;
    // Whole seconds; none when the row has no integer modified_at (only maps and nodes carry one).
    std::optional<qint64> modifiedAt;
    CompactRow values;
};

// A local tombstone: the row it stands for is gone here, and a received copy of it is compared
// with the deletion as with a local row.
struct LocalTombstone {
    RevisionStamp stamp;
    qint64 deletedAt = 0;  // whole seconds
    SqlRow row;            // the deletions row as stored, kept for undo
};

using OriginIndex = QHash<QString, LocalRow>;

struct LocalSyncSnapshot {
    std::optional<QString> localMapId;
    QHash<QString, OriginIndex> rows;  // table to origin id to row
    QHash<QString, QHash<QString, LocalTombstone>> tombstones;  // table to origin id
    VersionVector localVector;
    std::optional<Timestamp> lastSyncedWithSender;
    // The file's state as the rows were read, on the connection that read them; none when the reads
    // cannot vouch for it (inside a transaction, which could still be rolled back) or when two rows
    // share an origin, so the rows above do not hold every row read.
    std::optional<ContentVersion> readMark;
};

enum class CausalRelation { alreadySeen, incomingWins, localWins, concurrent };
enum class RefusalReason { senderForgotDeletions };
// "RefusalReason.senderForgotDeletions"
QString refusalText(RefusalReason reason);

struct RowChange {
    QString table;
    QString originId;
    CompactRow values;                   // transfer form
    std::optional<CompactRow> previous;  // the local row an update replaces
    // The local tombstone an add overrides; applying removes it, undo puts it back.
    std::optional<SqlRow> revivedTombstone;
};

struct RowDeletion {
    QString table;
    QString originId;
    QString localId;
    CompactRow row;
};

struct NodeReparent {
    QString originId;
    QString localId;
    QString oldParentId;
    std::optional<QString> newParentId;
};

struct KeptRow {
    QString table;
    QString originId;
};
struct MergeConflict {
    QString table;
    QString originId;
};

struct MergePlan {
    QList<RowChange> adds;
    QList<RowChange> updates;
    QList<KeptRow> kept;
    QList<RowDeletion> deletions;
    QList<MergeConflict> conflicts;
    QStringList warnings;
    QList<NodeReparent> reparents;
    VersionVector mergedVector;
    QString senderParticipantId;
    VersionVector incomingVector;
    QString scopeMapOriginId;
    std::optional<QString> localMapId;
    bool isNewMap = false;
    QList<TransferTable> tables;
    std::optional<RefusalReason> refusal;
    // Received tombstones this copy does not hold yet; they are stored so the deletions travel on.
    QList<TransferTombstone> tombstones;
    // A row holds one tombstone here, so a received deletion that beats the stored one takes its
    // place; else an edit between the two deletions would revive the row on this copy alone.
    struct TombstoneReplacement {
        TransferTombstone incoming;
        SqlRow previous;  // the deletions row as stored, put back on undo
    };
    QList<TombstoneReplacement> replacedTombstones;
    // The merged vector says more than the local one. A plan that changes no row may still have to
    // be applied for this, or the copies' vectors never meet.
    bool raisesVector = false;
    // What planning read of the local map: applying uses it instead of reading the map again while
    // the file is as it was then, and lets it go.
    std::shared_ptr<const LocalSyncSnapshot> localReading;

    bool onlyAdds() const;
    bool changesNothing() const;
};

// Which side of a row is newer, given what each copy has seen.
CausalRelation causalRelation(const RevisionStamp& incoming, const RevisionStamp& local, const VersionVector& localVector,
                              const VersionVector& incomingVector);
// Whether the incoming side wins a concurrent pair: the later time when both sides have one, else
// the greater author, else the greater counter. Both copies decide a crossing pair alike.
bool incomingWinsTie(std::optional<qint64> incomingTime, const RevisionStamp& incoming, std::optional<qint64> localTime,
                     const RevisionStamp& local);

// The nodes of a payload with every carried parent before its children; rows without a text
// origin id are left out, and a parent loop is cut where it closes.
QList<CompactRow> orderNodesParentsFirst(const QList<CompactRow>& nodes);
// The places 0 .. n-1 in the order orderNodesParentsFirst gives nodes, from each place's parent
// place (-1 for none).
QList<qsizetype> parentsFirst(const std::vector<qsizetype>& parentAt);

// Deleted node origin id to the origin id of its nearest surviving ancestor (none at the top).
using ReparentTargets = QHash<QString, std::optional<QString>>;

// Deletes what hangs on the deleted nodes (contributions, node chats, touching relations) and
// returns the surviving local children that must move to their nearest surviving ancestor.
QList<NodeReparent> planDeletionCascade(QList<RowDeletion>& deletions, QHash<QString, QSet<QString>>& deleted,
                                        const LocalSyncSnapshot& snapshot, ReparentTargets& reparentTargets);

MergePlan refusedMergePlan(const TransferPayload& payload, const LocalSyncSnapshot& snapshot);
// `nodesParentsFirst`: the places of the payload's node rows in the order orderNodesParentsFirst
// gives them, where already known (as validation knows them).
MergePlan planMerge(const TransferPayload& payload, const LocalSyncSnapshot& snapshot,
                    const QList<qsizetype>* nodesParentsFirst = nullptr);

QCoro::Task<LocalSyncSnapshot> loadLocalSyncSnapshot(std::shared_ptr<MapDatabase> database, QString mapOriginId,
                                                     QString senderParticipantId);
QCoro::Task<MergePlan> planMergeFromDatabase(std::shared_ptr<MapDatabase> database, TransferPayload payload,
                                             std::optional<QList<qsizetype>> nodesParentsFirst = std::nullopt);

}  // namespace tarnwell
