/*
 * Turns a list of typed writes into the full list of tables affected, and runs a callback when one
 * of a watched set is among them. Deletes are followed through the rule table until no new table
 * turns up, so a delete of a sheet reaches node chat messages by way of nodes. The watch side does
 * no widening itself and relies on the emitted list having been expanded already.
 */
#include "app/db/table_change.h"

#include <array>
#include <utility>

namespace tarnwell {

namespace {

// A delete (or a change of any kind) in the first table also deletes in the second.
constexpr std::array<std::pair<TableId, TableId>, 16> kCascadeRules{{
    {TableId::maps, TableId::sheets},
    {TableId::maps, TableId::nodes},
    {TableId::sheets, TableId::nodes},
    {TableId::maps, TableId::edges},
    {TableId::sheets, TableId::edges},
    {TableId::maps, TableId::namedStyles},
    {TableId::maps, TableId::boundaries},
    {TableId::sheets, TableId::boundaries},
    {TableId::maps, TableId::aiContributions},
    {TableId::maps, TableId::nodeChatMessages},
    {TableId::nodes, TableId::nodeChatMessages},
    {TableId::maps, TableId::mapChatMessages},
    {TableId::maps, TableId::deletions},
    {TableId::maps, TableId::syncPeers},
    {TableId::maps, TableId::mapVersionVectors},
    {TableId::maps, TableId::mapViewStates},
}};

}  // namespace

QList<TableChange> expandTableChanges(const QList<TableChange>& changes) {
    // Every typed insert and update outside a batch comes alone, and only deletes cascade.
    if (changes.size() == 1 && changes.first().kind && *changes.first().kind != ChangeKind::remove) return changes;
    // The pending list is a stack, so the last change given comes out first. A delete of sheets
    // yields sheets, boundaries, edges, nodes, nodeChatMessages.
    QList<TableChange> pending = changes;
    QList<TableChange> seen;
    while (!pending.isEmpty()) {
        const TableChange change = pending.takeLast();
        // The same change can be queued twice: deletes of nodes and sheets given together queue
        // nodes again, and the second copy is dropped here.
        if (!seen.contains(change)) seen.append(change);
        if (change.kind && *change.kind != ChangeKind::remove) continue;
        for (const auto& [from, to] : kCascadeRules) {
            const TableChange widened{to, ChangeKind::remove};
            if (change.table == from && !seen.contains(widened)) pending.append(widened);
        }
    }
    return seen;
}

QMetaObject::Connection watchTables(TableWatch& watch, QList<TableId> tables, QObject* context,
                                    std::function<void()> rerun) {
    return QObject::connect(&watch, &TableWatch::tablesChanged, context,
                            [tables = std::move(tables), rerun = std::move(rerun)](const QList<TableChange>& changes) {
                                for (const TableChange& change : changes) {
                                    if (tables.contains(change.table)) {
                                        rerun();
                                        // One signal may name several watched tables; returning
                                        // here keeps it to a single rerun.
                                        return;
                                    }
                                }
                            });
}

}  // namespace tarnwell
