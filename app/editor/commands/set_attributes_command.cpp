/*
 * Turns an attribute edit into two separate facts, whether the user entries changed and which
 * reserved keys changed, and queues a merge of these with the stored row. The merge reads the row,
 * rebuilds the list and writes it back inside one transaction. Undo takes the same path with the
 * lists swapped, so it too reverts just what the edit changed in the reserved entries and leaves
 * other reserved values as stored.
 */
#include "app/editor/commands/set_attributes_command.h"

#include "app/core/errors.h"
#include "app/model/reserved_attributes.h"
#include "app/model/stored_json.h"

#include <QSet>

namespace tarnwell {

namespace {

// Reserved key → value in list order; the first entry of a key counts.
QList<std::pair<QString, QString>> reservedEntries(const QList<NodeAttribute>& attributes) {
    QList<std::pair<QString, QString>> reserved;
    QSet<QString> seen;
    for (const NodeAttribute& attribute : attributes) {
        if (!isReservedAttributeKey(attribute.key) || seen.contains(attribute.key)) continue;
        seen.insert(attribute.key);
        reserved.append({attribute.key, attribute.value});
    }
    return reserved;
}

// None means the key is absent, which differs from an entry with an empty value.
std::optional<QString> valueOf(const QList<std::pair<QString, QString>>& entries, const QString& key) {
    for (const auto& [entryKey, value] : entries)
        if (entryKey == key) return value;
    return std::nullopt;
}

// Order counts: the same entries in another order are a change.
bool sameEntries(const QList<NodeAttribute>& a, const QList<NodeAttribute>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
    return true;
}

// Lists just the keys whose first value differs. From a=1, b=2, d=4 to b=3, c=5, d=4, all
// reserved, the changes are a to none, b to 3 and c to 5; d is left out, so the merge keeps
// whatever value is stored for it.
ReservedAttributeChanges reservedChanges(const QList<NodeAttribute>& from, const QList<NodeAttribute>& to) {
    const auto before = reservedEntries(from);
    const auto after = reservedEntries(to);
    QStringList keys;
    for (const auto& entry : before) keys.append(entry.first);
    for (const auto& entry : after)
        if (!keys.contains(entry.first)) keys.append(entry.first);
    ReservedAttributeChanges changes;
    for (const QString& key : keys) {
        const std::optional<QString> next = valueOf(after, key);
        if (valueOf(before, key) != next) changes.append({key, next});
    }
    return changes;
}

}  // namespace

QList<NodeAttribute> applyReservedAttributeUpdates(const QList<NodeAttribute>& stored,
                                                   const ReservedAttributeChanges& changes) {
    // All keys are checked before the list is built, so one bad key rejects the whole set of
    // changes.
    for (const auto& change : changes)
        if (!isReservedAttributeKey(change.first)) throw ArgumentError(QStringLiteral("not a reserved attribute name"));
    const auto changeOf = [&changes](const QString& key) -> const std::pair<QString, std::optional<QString>>* {
        for (const auto& change : changes)
            if (change.first == key) return &change;
        return nullptr;
    };
    QList<NodeAttribute> updated;
    QSet<QString> placed;
    for (const NodeAttribute& attribute : stored) {
        const auto* change = changeOf(attribute.key);
        if (!change) {
            updated.append(attribute);
            continue;
        }
        if (placed.contains(attribute.key)) continue;
        placed.insert(attribute.key);
        if (change->second) updated.append({attribute.key, *change->second});
    }
    // Handles keys the stored list lacks; removing such a key does nothing.
    for (const auto& [key, value] : changes)
        if (!placed.contains(key) && value) updated.append({key, *value});
    return updated;
}

// The row's current list with the user entries of `to` when they changed and the reserved changes
// applied; nothing when the node is gone.
QCoro::Task<> mergeStoredAttributes(std::shared_ptr<MapDatabase> database, QString nodeId, QString mapId,
                                    bool userChanged, QList<NodeAttribute> to, ReservedAttributeChanges changes) {
    // Built before the await: a braced list inside a co_await expression trips the compiler.
    SqlArguments arguments{nodeId};
    // Read when the queued work runs, not when the command is made, so earlier queued writes are
    // already in the row.
    const QList<SqlRow> rows =
        co_await database->selectRows(QStringLiteral("SELECT attributes_json FROM nodes WHERE id = ?"), arguments);
    if (rows.isEmpty()) co_return;
    const SqlValue storedText = rows.first().value(QStringLiteral("attributes_json"));
    // A value that is not text, such as NULL, counts as an empty list.
    const QList<NodeAttribute> stored =
        std::holds_alternative<QString>(storedText)
            ? fromJsonText<QList<NodeAttribute>>(std::get<QString>(storedText).toStdString())
            : QList<NodeAttribute>();
    // The reserved entries the row must end up with; the loops below only decide where each one
    // stands.
    const auto updatedReserved = reservedEntries(applyReservedAttributeUpdates(stored, changes));

    QList<NodeAttribute> result;
    QSet<QString> placed;
    // When the user entries changed, `to` supplies them and the order; otherwise the stored list
    // supplies both.
    const QList<NodeAttribute>& source = userChanged ? to : stored;
    for (const NodeAttribute& attribute : source) {
        if (!isReservedAttributeKey(attribute.key)) {
            result.append(attribute);
        } else if (!placed.contains(attribute.key)) {
            // The value comes from the merged entries, never from the source list. If `to` still
            // holds k=1 as before the edit but the row now has k=7, the result is k=7; a reserved
            // key the row no longer has is dropped.
            const std::optional<QString> value = valueOf(updatedReserved, attribute.key);
            if (!value) continue;
            placed.insert(attribute.key);
            result.append({attribute.key, *value});
        }
    }
    // Reserved entries that the source does not mention, such as one stored since the edit was
    // made, go to the end instead of being lost.
    for (const auto& entry : updatedReserved)
        if (!placed.contains(entry.first)) result.append({entry.first, entry.second});

    NodesCompanion row;
    row.attributesJson = storedJsonText(result);
    row.modifiedAt = Timestamp::now(database->clock());
    NodeUpdates updates{{nodeId, row}};
    co_await database->applyNodeUpdates(mapId, updates);
}

void SetAttributesCommand::apply(const QList<NodeAttribute>& from, const QList<NodeAttribute>& to) {
    const bool userChanged = !sameEntries(userAttributes(from), userAttributes(to));
    // The changes are computed now, from the command's two lists; only merging them waits for the
    // queue.
    queue_->enqueue([database = database_, nodeId = node_.id, mapId = node_.mapId, userChanged, to,
                     changes = reservedChanges(from, to)]() {
        // The coroutine takes its parameters by value, so they live in its own frame across the
        // awaits, whatever happens to the lambda that started it.
        return database->inTransaction(
            [=] { return mergeStoredAttributes(database, nodeId, mapId, userChanged, to, changes); });
    });
}

}  // namespace tarnwell
