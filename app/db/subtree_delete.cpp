// Deleting a node (and its descendants) with an undo snapshot, and putting the snapshot back.

#include "app/core/utf8_text.h"

#include "app/db/map_database.h"
#include "app/db/sqlite_connection.h"
#include "app/db/statement_group.h"
#include "app/db/stored_value.h"

#include <nlohmann/json.hpp>

#include <QSet>

#include <algorithm>
#include <utility>

namespace tarnwell {

namespace {

// For a stored row of either form.
template <class Row>
QString textOf(const Row& row, const char* column) {
    const SqlValue& value = row.value(QLatin1String(column));
    const QString* text = std::get_if<QString>(&value);
    return text ? *text : QString();
}

SqlArguments idArguments(const QStringList& ids) {
    SqlArguments arguments;
    arguments.reserve(ids.size());
    for (const QString& id : ids) arguments << id;
    return arguments;
}

QString textIn(CompactColumn& column, const CompactRow& row) {
    return sqlText(column.of(row)).value_or(QString());
}

QStringList idsOf(const QList<CompactRow>& rows) {
    CompactColumn id(QStringLiteral("id"));
    QStringList ids;
    ids.reserve(rows.size());
    for (const CompactRow& row : rows) ids << textIn(id, row);
    return ids;
}

QList<CompactRow> nodeRows(SqliteConnection& connection, const SqlFilter& chosen) {
    return queryCompactRows(connection, QStringLiteral("SELECT * FROM nodes WHERE ") + chosen.sql, chosen.arguments);
}

}  // namespace

QStringList memberIdsOf(const SqlValue& nodeIdsJson) {
    const QString* text = std::get_if<QString>(&nodeIdsJson);
    if (!text) return {};
    const nlohmann::json members = nlohmann::json::parse(text->toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!members.is_array()) return {};
    QStringList ids;
    for (const auto& member : members)
        ids << fromUtf8(member.is_string() ? member.get<std::string>() : member.dump());
    return ids;
}

// The children of the parents looked up in the transaction, in row order. A write of a node row
// (other than of its position) or a rollback may change any of them, so either drops them all: with
// the parent index a lookup again is cheap.
class NodeLinks {
public:
    struct Child {
        qint64 row;
        QString id;
    };

    explicit NodeLinks(TableWatch& watch) {
        // Position writes leave the parent as it is.
        rowWatch_ = QObject::connect(&watch, &TableWatch::nodeRowWritten, [this](qint64, bool positionOnly) {
            if (!positionOnly) forget();
        });
        rollbackWatch_ = QObject::connect(&watch, &TableWatch::rolledBack, [this] { forget(); });
    }
    ~NodeLinks() {
        QObject::disconnect(rowWatch_);
        QObject::disconnect(rollbackWatch_);
    }
    NodeLinks(const NodeLinks&) = delete;
    NodeLinks& operator=(const NodeLinks&) = delete;

    // While the links hold every parent's children, as a read of the whole table found them.
    bool isWhole() const { return whole_; }

    // The links as a read of the whole table found them, taken as current.
    void take(const NodeLinksRead& read) {
        children_.clear();
        QList<Child>* siblings = nullptr;
        const QString* parent = nullptr;
        for (const NodeLinksRead::Link& link : read.links) {
            if (!parent || *parent != link.parentId) {
                parent = &link.parentId;
                siblings = &children_[link.parentId];
            }
            siblings->append({link.row, link.id});
        }
        whole_ = true;
    }

    QList<Child> childrenOf(SqliteConnection& connection, const QString& parent) {
        if (const auto found = children_.constFind(parent); found != children_.constEnd()) return *found;
        if (whole_) return {};
        const SqlResult rows = connection.queryValues(
            QStringLiteral("SELECT rowid, id FROM nodes WHERE parent_id = ? ORDER BY rowid"), {parent});
        QList<Child> children;
        children.reserve(rows.rows.size());
        for (const QList<SqlValue>& row : rows.rows)
            children.append({storedInteger(row.at(0)), sqlText(row.at(1)).value_or(QString())});
        children_.insert(parent, children);
        return children;
    }

private:
    void forget() {
        children_.clear();
        whole_ = false;
    }

    QHash<QString, QList<Child>> children_;
    bool whole_ = false;
    QMetaObject::Connection rowWatch_;
    QMetaObject::Connection rollbackWatch_;
};

namespace {

// The descendants of a node as the recursive union took them: parent by parent, each once (so a
// cycle ends), none of `taken` nor anything reached only through them; those reached join `taken`.
struct Descendants {
    QString root;
    QList<NodeLinks::Child> nodes;
    // The place among `nodes` of the parent each was reached from, -1 for the root.
    QList<qsizetype> reachedFrom;
};

Descendants descendantsOf(const QString& nodeId, NodeLinks& links, SqliteConnection& connection,
                          QSet<QString>& taken) {
    Descendants reached{nodeId, {}, {}};
    for (qsizetype next = -1; next < reached.nodes.size(); ++next) {
        const QList<NodeLinks::Child> children =
            links.childrenOf(connection, next < 0 ? nodeId : reached.nodes.at(next).id);
        for (const NodeLinks::Child& child : children) {
            const qsizetype before = taken.size();
            taken.insert(child.id);
            if (taken.size() == before) continue;
            reached.nodes << child;
            reached.reachedFrom << next;
        }
    }
    return reached;
}

// The descendants of each root as one delete after another takes them: a node an earlier root took
// is gone for the later ones. All are found before any is taken, so the rows they take are not
// looked up again.
QCoro::Task<QList<Descendants>> descendantsOfEach(MapDatabase& database, NodeLinks& links, QStringList roots) {
    auto open = database.openConnection();
    SqliteConnection* connection = co_await open;
    QSet<QString> gone;
    QList<Descendants> found;
    found.reserve(roots.size());
    for (const QString& root : roots) {
        found << descendantsOf(root, links, *connection, gone);
        gone.insert(root);
    }
    co_return found;
}

// The depth of each of the rows (those of `reached`, each at the place given) as the chain of
// parent ids among the rows counts it, when each row's parent is the node it was reached from and
// no row is the root's: then the walk needs no search of the ids. None when a row is otherwise.
std::optional<QList<qsizetype>> depthsAsReached(const Descendants& reached, const QList<CompactRow>& rows,
                                                const QList<qsizetype>& placeOfRow) {
    if (reached.root.isEmpty()) return std::nullopt;
    QList<qsizetype> depthAt(reached.nodes.size(), -1);
    CompactColumn parentColumn(QStringLiteral("parent_id"));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const qsizetype place = placeOfRow[i];
        const qsizetype from = reached.reachedFrom[place];
        const SqlValue parentValue = parentColumn.of(rows[i]);
        const QString* parent = std::get_if<QString>(&parentValue);
        if (!parent || *parent != (from < 0 ? reached.root : reached.nodes[from].id)) return std::nullopt;
    }
    // Parents are reached before their children.
    for (qsizetype place = 0; place < depthAt.size(); ++place) {
        const qsizetype from = reached.reachedFrom[place];
        depthAt[place] = from < 0 ? 0 : depthAt[from] + 1;
    }
    QList<qsizetype> depths;
    depths.reserve(rows.size());
    for (const qsizetype place : placeOfRow) depths << depthAt[place];
    return depths;
}

// The rows of those descendants, by depth, and in the order reached within a depth. The links are
// current, so their row numbers find the rows without a search of the ids.
QCoro::Task<QList<CompactRow>> rowsByDepth(MapDatabase& database, Descendants reached) {
    if (reached.nodes.isEmpty()) co_return QList<CompactRow>();
    auto open = database.openConnection();
    SqliteConnection* connection = co_await open;
    QList<CompactRow> rows;
    // Each row's place among the reached, while every row read is the one its number was taken for.
    QList<qsizetype> placeOfRow;
    bool placed = true;
    CompactColumn idColumn(QStringLiteral("id"));
    for (qsizetype start = 0; start < reached.nodes.size(); start += kMaxIdsPerStatement) {
        const qsizetype count = std::min(kMaxIdsPerStatement, reached.nodes.size() - start);
        SqlArguments rowids;
        rowids.reserve(count);
        QList<qsizetype> byRow;
        byRow.reserve(count);
        for (qsizetype at = start; at < start + count; ++at) {
            rowids << reached.nodes.at(at).row;
            byRow << at;
        }
        std::sort(byRow.begin(), byRow.end(),
                  [&](qsizetype a, qsizetype b) { return reached.nodes.at(a).row < reached.nodes.at(b).row; });
        const QList<CompactRow> chunk = nodeRows(
            *connection,
            {QStringLiteral("rowid IN (") + placeholderList(count) + QStringLiteral(") ORDER BY rowid"), rowids});
        placed = placed && chunk.size() == count;
        for (qsizetype i = 0; placed && i < chunk.size(); ++i) {
            const QString id = textIn(idColumn, chunk[i]);
            placed = !id.isEmpty() && id != reached.root && id == reached.nodes.at(byRow[i]).id;
        }
        if (placed) placeOfRow << byRow;
        rows << chunk;
    }
    const qsizetype count = rows.size();
    std::optional<QList<qsizetype>> depths;
    if (placed) depths = depthsAsReached(reached, rows, placeOfRow);
    if (!depths) {
        // Each row's id and parent read once, not on every comparison.
        QHash<QString, qsizetype> placeOf;
        placeOf.reserve(reached.nodes.size());
        for (qsizetype i = 0; i < reached.nodes.size(); ++i) placeOf.insert(reached.nodes.at(i).id, i);
        QHash<QString, QString> parentOf;
        parentOf.reserve(count);
        QList<QString> ids;
        ids.reserve(count);
        CompactColumn parentColumn(QStringLiteral("parent_id"));
        for (const CompactRow& row : rows) {
            ids << textIn(idColumn, row);
            if (const auto text = sqlText(parentColumn.of(row))) parentOf.insert(ids.last(), *text);
        }
        // A cycle of parent ids stops counting once the count passes the number of rows.
        const auto depthOf = [&](const QString& id) {
            qsizetype depth = 0;
            QString parent = parentOf.value(id);
            while (parentOf.contains(parent) && depth <= count) {
                ++depth;
                parent = parentOf.value(parent);
            }
            return depth;
        };
        depths.emplace();
        placeOfRow.clear();
        for (const QString& id : ids) {
            *depths << depthOf(id);
            placeOfRow << placeOf.value(id);
        }
    }
    struct Rank {
        qsizetype depth;
        qsizetype place;
        qsizetype row;
    };
    std::vector<Rank> ranks;
    ranks.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) ranks.push_back({depths->at(i), placeOfRow.at(i), i});
    std::stable_sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
        return a.depth != b.depth ? a.depth < b.depth : a.place < b.place;
    });
    QList<CompactRow> sorted;
    sorted.reserve(count);
    for (const Rank& rank : ranks) sorted.append(std::move(rows[rank.row]));
    co_return sorted;
}

// The node's row (when there is one) and the given descendants' rows leave with what hangs on
// them: chat messages, contribution rows, relations and boundary memberships.
QCoro::Task<DeletedSubtreeSnapshot> removeSubtree(MapDatabase& database, QString nodeId,
                                                  std::optional<Descendants> descendants) {
    DeletedSubtreeSnapshot snapshot;
    {
        auto open = database.openConnection();
        SqliteConnection* connection = co_await open;
        snapshot.nodes = nodeRows(*connection, {QStringLiteral("id = ?"), {nodeId}});
    }
    const bool ownFound = !snapshot.nodes.isEmpty();
    if (descendants) {
        auto readDescendants = rowsByDepth(database, *descendants);
        snapshot.nodes << co_await readDescendants;
    }
    QStringList ids = idsOf(snapshot.nodes);
    if (!ownFound) ids.prepend(nodeId);
    const QList<QStringList> chunks = chunksOf(ids);

    QSet<QString> edgeIds;
    // What each chunk's reads found: a delete whose read found no row would take none, as nothing
    // below adds such rows, so it is left out.
    struct Found {
        bool chats;
        bool contributions;
        bool edges;
    };
    QList<Found> found;
    found.reserve(chunks.size());
    for (const QStringList& chunk : chunks) {
        const QString marks = placeholderList(chunk.size());
        const SqlArguments arguments = idArguments(chunk);
        auto readChats = database.selectRows(
            QStringLiteral("SELECT * FROM node_chat_messages WHERE node_id IN (") + marks + u')', arguments);
        const QList<SqlRow> chats = co_await readChats;
        snapshot.nodeChatMessages << chats;
        auto readContributions = database.selectRows(
            QStringLiteral("SELECT * FROM ai_contributions WHERE node_id IN (") + marks + u')', arguments);
        const QList<SqlRow> contributions = co_await readContributions;
        snapshot.aiContributions << contributions;
        auto readEdges = database.selectRows(QStringLiteral("SELECT * FROM edges WHERE source_id IN (") + marks +
                                                 QStringLiteral(") OR target_id IN (") + marks + u')',
                                             arguments + arguments);
        const QList<SqlRow> edges = co_await readEdges;
        found.append({!chats.isEmpty(), !contributions.isEmpty(), !edges.isEmpty()});
        for (const SqlRow& edge : edges) {
            if (edgeIds.contains(textOf(edge, "id"))) continue;
            edgeIds.insert(textOf(edge, "id"));
            snapshot.edges << edge;
        }
    }

    // The map comes from any deleted row, so descendants leave their boundaries even when the
    // node's own row is already gone.
    const QString mapId = snapshot.nodes.isEmpty() ? QString() : textOf(snapshot.nodes.first(), "map_id");
    if (!mapId.isEmpty()) {
        auto readBoundaries = database.selectRows(QStringLiteral("SELECT * FROM boundaries WHERE map_id = ?"), {mapId});
        const QList<SqlRow> boundaries = co_await readBoundaries;
        const QSet<QString> deleted = boundaries.isEmpty() ? QSet<QString>() : QSet<QString>(ids.cbegin(), ids.cend());
        for (const SqlRow& boundary : boundaries) {
            const QStringList members = memberIdsOf(boundary.value(QStringLiteral("node_ids_json")));
            QStringList removed;
            QStringList remaining;
            for (const QString& member : members) {
                if (!deleted.contains(member))
                    remaining << member;
                else if (!removed.contains(member))
                    removed << member;
            }
            if (removed.isEmpty()) continue;
            snapshot.boundaryRemovals.append({boundary, removed});
            if (!remaining.isEmpty()) {
                auto update = database.updateBoundaryMembers(boundary, remaining);
                co_await update;
            } else {
                const SqlFilter condition{QStringLiteral("id = ?"), {textOf(boundary, "id")}};
                auto remove = database.deleteWithTombstones(TableId::boundaries, condition);
                co_await remove;
            }
        }
    }

    for (qsizetype at = 0; at < chunks.size(); ++at) {
        const QStringList& chunk = chunks[at];
        const QString marks = placeholderList(chunk.size());
        const SqlArguments arguments = idArguments(chunk);
        if (found[at].chats) {
            auto chats = database.runStatement(
                QStringLiteral("DELETE FROM node_chat_messages WHERE node_id IN (") + marks + u')', arguments);
            co_await chats;
        }
        if (found[at].contributions) {
            auto contributions = database.runStatement(
                QStringLiteral("DELETE FROM ai_contributions WHERE node_id IN (") + marks + u')', arguments);
            co_await contributions;
        }
        if (found[at].edges) {
            const SqlFilter touching{
                QStringLiteral("source_id IN (") + marks + QStringLiteral(") OR target_id IN (") + marks + u')',
                arguments + arguments};
            auto edgesGone = database.deleteWithTombstones(TableId::edges, touching);
            co_await edgesGone;
        }
        const SqlFilter chosen{QStringLiteral("id IN (") + marks + u')', arguments};
        auto nodesGone = database.deleteWithTombstones(TableId::nodes, chosen);
        co_await nodesGone;
    }
    co_return snapshot;
}

}  // namespace

NodeLinks& MapDatabase::transactionLinks() {
    if (!nodeLinks_) nodeLinks_ = std::make_shared<NodeLinks>(*tableWatch_);
    return *nodeLinks_;
}

bool MapDatabase::adoptNodeLinks(const NodeLinksRead& read) {
    if (!connection_ || transactionDepth_ == 0) return false;
    NodeLinks& links = transactionLinks();
    if (links.isWhole()) return false;
    // A transaction takes its read lock at its first read, and only then sees other connections'
    // commits.
    connection_->queryValues(QStringLiteral("SELECT 1 FROM nodes LIMIT 1"));
    if (connection_->contentVersion() != read.version) return false;
    links.take(read);
    return true;
}

QCoro::Task<DeletedSubtreeSnapshot> MapDatabase::deleteSubtree(QString nodeId, bool withDescendants) {
    auto self = shared_from_this();
    auto work = inTransaction([this, nodeId, withDescendants]() -> QCoro::Task<DeletedSubtreeSnapshot> {
        std::optional<Descendants> descendants;
        if (withDescendants) {
            auto found = descendantsOfEach(*this, transactionLinks(), {nodeId});
            descendants = (co_await found).first();
        }
        auto remove = removeSubtree(*this, nodeId, std::move(descendants));
        co_return co_await remove;
    });
    co_return co_await work;
}

QCoro::Task<QList<DeletedSubtreeSnapshot>> MapDatabase::deleteSubtrees(QStringList nodeIds) {
    auto self = shared_from_this();
    auto work = inTransaction([this, nodeIds]() -> QCoro::Task<QList<DeletedSubtreeSnapshot>> {
        auto found = descendantsOfEach(*this, transactionLinks(), nodeIds);
        QList<Descendants> descendants = co_await found;
        QList<DeletedSubtreeSnapshot> snapshots;
        for (qsizetype at = 0; at < nodeIds.size(); ++at) {
            auto remove = removeSubtree(*this, nodeIds.at(at), std::move(descendants[at]));
            snapshots << co_await remove;
        }
        co_return snapshots;
    });
    co_return co_await work;
}

QCoro::Task<> MapDatabase::restoreDeletedSubtree(DeletedSubtreeSnapshot snapshot) {
    auto self = shared_from_this();
    auto work = inTransaction([this, snapshot]() -> QCoro::Task<> {
        if (!snapshot.nodes.isEmpty()) {
            QList<NodesCompanion> rows;
            for (const CompactRow& row : snapshot.nodes) rows << toCompanion(mapRow<DbNode>(row));
            auto insert = insertNodes(std::move(rows));
            co_await insert;
        }
        for (const SqlRow& row : snapshot.edges) {
            auto upsert = upsertEdge(toCompanion(mapRow<DbEdge>(row)));
            co_await upsert;
        }
        for (const SqlRow& row : snapshot.nodeChatMessages) {
            auto upsert = upsertNodeChatMessage(toCompanion(mapRow<DbNodeChatMessage>(row)), /*skipStamp=*/true);
            co_await upsert;
        }
        for (const SqlRow& row : snapshot.aiContributions) {
            auto upsert = upsertAiContribution(toCompanion(mapRow<DbAiContribution>(row)), /*skipStamp=*/true);
            co_await upsert;
        }
        for (const BoundaryMemberRemoval& removal : snapshot.boundaryRemovals) {
            auto readCurrent = selectRows(QStringLiteral("SELECT * FROM boundaries WHERE id = ?"),
                                          {textOf(removal.boundary, "id")});
            const QList<SqlRow> current = co_await readCurrent;
            if (current.isEmpty()) {
                QList<BoundariesCompanion> rows{toCompanion(mapRow<DbBoundary>(removal.boundary))};
                auto write = writeBoundaryRows(std::move(rows));
                co_await write;
                continue;
            }
            const QStringList old = memberIdsOf(removal.boundary.value(QStringLiteral("node_ids_json")));
            const QStringList now = memberIdsOf(current.first().value(QStringLiteral("node_ids_json")));
            QStringList members;
            for (const QString& id : old)
                if (now.contains(id) || removal.removedNodeIds.contains(id)) members << id;
            for (const QString& id : now)
                if (!old.contains(id)) members << id;
            auto update = updateBoundaryMembers(current.first(), members);
            co_await update;
        }
    });
    co_await work;
}

}  // namespace tarnwell
