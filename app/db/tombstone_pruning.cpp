#include "app/db/tombstone_pruning.h"

#include "app/core/json.h"

#include <QHash>

namespace tarnwell {

namespace {

using VersionVector = QHash<QString, qint64>;

// A peer's vector: the participants with a counter above 0. Anything but an object is refused.
VersionVector versionVectorFromJson(const QString& text) {
    const OrderedJson json = parseJson(toUtf8(text), 64);
    if (!json.is_object()) throw FormatException(QStringLiteral("A peer's version vector is not an object"));
    VersionVector vector;
    for (const auto& [participant, counter] : json.items())
        if (counter.is_number_integer() && counter.get<qint64>() > 0) vector.insert(fromUtf8(participant), counter.get<qint64>());
    return vector;
}

bool covers(const VersionVector& vector, const DbDeletion& tombstone) {
    return vector.value(tombstone.revAuthor, 0) >= tombstone.revCounter;
}

}  // namespace

QCoro::Task<> pruneTombstones(std::shared_ptr<MapDatabase> database) {
    const qint64 cutoffSeconds = Timestamp::now(database->clock()).secondsSinceEpoch() - kTombstoneLifetimeSeconds;
    auto readMaps = database->maps().select();
    const QList<DbMap> maps = co_await std::move(readMaps);
    for (const DbMap& map : maps) {
        auto readTombstones = database->deletions().select({QStringLiteral("\"map_id\" = ?"), {map.id}});
        const QList<DbDeletion> tombstones = co_await std::move(readTombstones);
        if (tombstones.isEmpty()) continue;
        auto readPeers = database->syncPeersOfMap(map.id);
        const QList<DbSyncPeer> peers = co_await std::move(readPeers);
        QList<VersionVector> vectors;
        for (const DbSyncPeer& peer : peers) vectors << versionVectorFromJson(peer.peerVectorJson);

        QStringList doomed;
        std::optional<Timestamp> latestExpired;
        for (const DbDeletion& tombstone : tombstones) {
            const bool seenByAll = !vectors.isEmpty() && std::all_of(vectors.begin(), vectors.end(), [&](const auto& v) {
                return covers(v, tombstone);
            });
            if (seenByAll) {
                doomed << tombstone.id;
            } else if (tombstone.deletedAt.secondsSinceEpoch() < cutoffSeconds) {
                doomed << tombstone.id;
                if (!latestExpired || latestExpired->microsecondsSinceEpoch() < tombstone.deletedAt.microsecondsSinceEpoch())
                    latestExpired = tombstone.deletedAt;
            }
        }
        if (doomed.isEmpty()) continue;
        auto remove = database->deleteTombstones(doomed);
        co_await std::move(remove);
        if (!latestExpired) continue;
        auto raise = database->raiseTombstoneHorizon(map.id, *latestExpired);
        co_await std::move(raise);
    }
}

}  // namespace tarnwell
