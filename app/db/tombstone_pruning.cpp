/*
 * Goes through the readable maps one by one and picks the tombstones to drop, either because every
 * peer's version vector covers their revision or because they are past the age cutoff. The ids are
 * gathered first and deleted with one call for each map. Only deletions dropped by age reach the
 * horizon, through latestExpired.
 */
#include "app/db/tombstone_pruning.h"

#include "app/core/json.h"
#include "app/db/version_vector.h"
#include "app/logging/logger.h"

namespace tarnwell {

namespace {

// A peer's stored vector; anything but an object is refused.
VersionVector peerVector(const QString& text) {
    const OrderedJson json = parseJson(toUtf8(text), 64);
    if (!json.is_object()) throw FormatException(QStringLiteral("A peer's version vector is not an object"));
    return VersionVector::fromJson(json);
}

}  // namespace

QCoro::Task<> pruneTombstones(std::shared_ptr<MapDatabase> database) {
    // The cutoff lies 365 * 86,400 = 31,536,000 seconds before the database clock's present time.
    // The strict comparison below keeps a tombstone whose second equals the cutoff.
    const qint64 cutoffSeconds = Timestamp::now(database->clock()).secondsSinceEpoch() - kTombstoneLifetimeSeconds;
    auto readMaps = database->maps().selectReadable();
    const ReadableRows<DbMap> maps = co_await std::move(readMaps);
    for (const UnreadableRow& row : maps.unreadable)
        logWarn(QStringLiteral("[share] tombstones not pruned for a map whose row cannot be read"),
                {IdLogField(QStringLiteral("map"), row.text(QStringLiteral("id")).value_or(QString())),
                 ErrorLogField(QStringLiteral("err"), row.error)});
    for (const DbMap& map : maps.rows) {
        auto readTombstones = database->deletions().select({QStringLiteral("\"map_id\" = ?"), {map.id}});
        const QList<DbDeletion> tombstones = co_await std::move(readTombstones);
        if (tombstones.isEmpty()) continue;
        auto readPeers = database->syncPeersOfMap(map.id);
        const QList<DbSyncPeer> peers = co_await std::move(readPeers);
        QList<VersionVector> vectors;
        for (const DbSyncPeer& peer : peers) vectors << peerVector(peer.peerVectorJson);

        QStringList doomed;
        std::optional<Timestamp> latestExpired;
        for (const DbDeletion& tombstone : tombstones) {
            // all_of is true for an empty range, so without the isEmpty check a map with no peers
            // would lose all its tombstones at once; with it, they go by age alone.
            const bool seenByAll = !vectors.isEmpty() && std::all_of(vectors.begin(), vectors.end(), [&](const auto& v) {
                return v.covers({tombstone.revAuthor, tombstone.revCounter});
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
        // Empty here means that all peers had covered every dropped tombstone, so the horizon
        // stays where it is.
        if (!latestExpired) continue;
        auto raise = database->raiseTombstoneHorizon(map.id, *latestExpired);
        co_await std::move(raise);
    }
}

}  // namespace tarnwell
