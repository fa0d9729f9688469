/*
 * Indexes the nodes of one sheet that carry analysis marks, and answers questions about their
 * keys, parents and children. buildSheetAnalysisIndex numbers the sheet's nodes by row, lays the
 * tree out in flat arrays of rows, and then builds an entry for each marked node, which needs the
 * finished parent rows. The lookups read those arrays and tables without changing them.
 * expansionScopeOf reduces the keyed entries to one current node per key.
 */
#include "app/analysis/engine/sheet_analysis_index.h"

#include "app/analysis/project/evidence_files.h"
#include "app/core/json.h"
#include "app/model/reserved_attributes.h"
#include "app/model/role_palette.h"
#include "app/model/stored_json.h"

#include <algorithm>

namespace tarnwell {

namespace {

// Treats an attribute stored as empty text like a missing one.
std::optional<QString> nonEmpty(std::optional<QString> value) {
    if (value && value->isEmpty()) return std::nullopt;
    return value;
}

// The node id breaks ties, so nodes created at the same moment still sort the same way whatever
// order they arrive in.
bool olderFirst(const AnalysedNode& a, const AnalysedNode& b) {
    if (a.createdAt != b.createdAt) return a.createdAt.microsecondsSinceEpoch() < b.createdAt.microsecondsSinceEpoch();
    return a.nodeId < b.nodeId;
}

// Styles are compared by their JSON text. A node with no role, or with a role the palette does not
// know, matches when it has the default style.
bool styleMatchesRole(const MapNode& node, const std::optional<QString>& role) {
    const std::optional<RoleStyle> palette = role ? roleStyleFor(*role) : std::nullopt;
    const NodeStyle expected = palette ? palette->style : NodeStyle{};
    return compactJson(toJson(node.style)) == compactJson(toJson(expected));
}

}  // namespace

// Finds keyed nodes only; a node marked with just a run id gives null. The pointer leads into the
// index and lasts no longer than the index stays unchanged.
const AnalysedNode* SheetAnalysisIndex::entryOf(const QString& nodeId) const {
    const auto found = byId_.constFind(nodeId);
    return found == byId_.constEnd() ? nullptr : &*found;
}

// Several nodes may share a key. The oldest one under the preferred parent wins, else the oldest
// of all: with copies under A (older) and B, preferring B gives B's copy and preferring C gives
// A's.
const AnalysedNode* SheetAnalysisIndex::lookupKey(const QString& key,
                                                  const std::optional<QString>& preferredParentId) const {
    const auto found = byKey_.constFind(key);
    if (found == byKey_.constEnd() || found->isEmpty()) return nullptr;
    if (preferredParentId)
        for (const AnalysedNode& entry : *found)
            if (entry.parentId == preferredParentId) return &entry;
    return &found->first();
}

// Empty for an unknown id, for a top node and for a node whose parent is not on this sheet.
std::optional<QString> SheetAnalysisIndex::parentOf(const QString& nodeId) const {
    const int row = rowOf_.value(nodeId, -1);
    if (row < 0) return std::nullopt;
    const int parent = parentRow_[static_cast<std::size_t>(row)];
    if (parent < 0) return std::nullopt;
    return ids_.at(parent);
}

// A row's children lie in childRows_ from childStart_[row] up to, but not including,
// childStart_[row + 1]. They come in the order of the node list, marked or not.
QStringList SheetAnalysisIndex::childIds(const QString& nodeId) const {
    const int row = rowOf_.value(nodeId, -1);
    if (row < 0) return {};
    QStringList ids;
    const auto at = static_cast<std::size_t>(row);
    ids.reserve(childStart_[at + 1] - childStart_[at]);
    for (int i = childStart_[at]; i < childStart_[at + 1]; ++i) ids << ids_.at(childRows_[static_cast<std::size_t>(i)]);
    return ids;
}

// Children without a key have no entry and are left out.
QList<const AnalysedNode*> SheetAnalysisIndex::childrenOf(const QString& nodeId) const {
    QList<const AnalysedNode*> children;
    for (const QString& childId : childIds(nodeId))
        if (const AnalysedNode* entry = entryOf(childId)) children << entry;
    std::stable_sort(children.begin(), children.end(),
                     [](const AnalysedNode* a, const AnalysedNode* b) { return olderFirst(*a, *b); });
    return children;
}

// Goes breadth first, since ids are taken from the front and added at the back: with children b
// and c, and d under b, the answer is b, c, d. The seen set starts with the node itself, so a loop
// of parents ends and the node is not its own descendant.
QStringList SheetAnalysisIndex::descendantsOf(const QString& nodeId) const {
    QStringList found;
    QSet<QString> seen{nodeId};
    QStringList stack = childIds(nodeId);
    while (!stack.isEmpty()) {
        const QString id = stack.takeFirst();
        if (seen.contains(id)) continue;
        seen.insert(id);
        found << id;
        stack << childIds(id);
    }
    return found;
}

SheetAnalysisIndex buildSheetAnalysisIndex(const QList<MapNode>& nodes, const QStringList& levelNames,
                                           const QString& rootNodeId, const QString& sheetId) {
    SheetAnalysisIndex index;
    index.rootNodeId = rootNodeId;
    // One table by id for the whole sheet and the rest by row: every later question about a node
    // asks for its last row, as a table filled row by row would answer.
    std::vector<const MapNode*> rows;
    rows.reserve(static_cast<std::size_t>(nodes.size()));
    index.rowOf_.reserve(nodes.size());
    index.ids_.reserve(nodes.size());
    for (const MapNode& node : nodes) {
        // Nodes of other sheets get no row, so a parent on another sheet later counts as no
        // parent.
        if (node.sheetId != sheetId) continue;
        // A repeated id overwrites its row here but still adds to ids_ and rows, so the three keep
        // the same row numbers.
        index.rowOf_.insert(node.id, static_cast<int>(rows.size()));
        index.ids_ << node.id;
        rows.push_back(&node);
    }
    const std::size_t count = rows.size();
    // Each row's parent, and the row whose children it counts among: the parent id's last row.
    std::vector<int> parentOfRow(count, -1);
    index.childStart_.assign(count + 1, 0);
    // A second loop, because a parent may come after its child in the list and needs its row
    // first.
    for (std::size_t r = 0; r < count; ++r) {
        const std::optional<QString>& parentId = rows[r]->parentId;
        if (!parentId) continue;
        parentOfRow[r] = index.rowOf_.value(*parentId, -1);
        // Counted one slot further on, so that the running sum below turns counts into starts. For
        // rows a, b and c under a, and d under b, the counts 0 2 1 0 0 become 0 2 3 3 3, and
        // childRows_ becomes 1 2 3.
        if (parentOfRow[r] >= 0) ++index.childStart_[static_cast<std::size_t>(parentOfRow[r]) + 1];
    }
    for (std::size_t r = 0; r < count; ++r) index.childStart_[r + 1] += index.childStart_[r];
    index.childRows_.resize(static_cast<std::size_t>(index.childStart_[count]));
    // The next free slot for each row's children. It is a copy, because filling moves these
    // positions on while childStart_ must keep the starts.
    std::vector<int> fill(index.childStart_.begin(), index.childStart_.end() - 1);
    for (std::size_t r = 0; r < count; ++r)
        if (parentOfRow[r] >= 0)
            index.childRows_[static_cast<std::size_t>(fill[static_cast<std::size_t>(parentOfRow[r])]++)] =
                static_cast<int>(r);
    // A node's parent is the one its id's last row names.
    index.parentRow_.assign(count, -1);
    for (std::size_t r = 0; r < count; ++r)
        index.parentRow_[r] =
            parentOfRow[static_cast<std::size_t>(index.rowOf_.value(index.ids_.at(static_cast<qsizetype>(r))))];
    // Holds the number of the last walk that met each row, which saves clearing the list for every
    // node.
    std::vector<int> met(count, 0);
    int stamp = 0;
    // Counts the steps up to the top, so a node without a parent has depth 0. A loop of parents
    // ends at the first row met twice. The id must belong to the sheet, as an unknown one would
    // read as row 0.
    const auto depthOf = [&index, &met, &stamp](const QString& id) {
        int depth = 0;
        const int start = index.rowOf_.value(id);
        met[static_cast<std::size_t>(start)] = ++stamp;
        for (int parent = index.parentRow_[static_cast<std::size_t>(start)];
             parent >= 0 && met[static_cast<std::size_t>(parent)] != stamp;
             parent = index.parentRow_[static_cast<std::size_t>(parent)]) {
            met[static_cast<std::size_t>(parent)] = stamp;
            ++depth;
        }
        return depth;
    };

    for (const MapNode* row : rows) {
        const MapNode& node = *row;
        const std::optional<QString> key = nonEmpty(attributeValue(node, analysis_mark::key));
        const std::optional<QString> runId = nonEmpty(attributeValue(node, analysis_mark::runId));
        // Either mark is enough to make a node part of the analysis.
        if (!key && !runId) continue;
        AnalysedNode entry;
        entry.nodeId = node.id;
        entry.key = key;
        entry.parentId = index.parentOf(node.id);
        if (entry.parentId)
            entry.parentKey = nonEmpty(attributeValue(
                *rows[static_cast<std::size_t>(index.rowOf_.value(*entry.parentId))], analysis_mark::key));
        const int depth = depthOf(node.id);
        // With three level names, depths 0 to 2 get a name and depth 3 gets none.
        if (depth < levelNames.size()) entry.levelKind = levelNames.at(depth);
        entry.title = node.text;
        entry.detailText = htmlToText(node.detailHtml);
        entry.noteText = htmlToText(node.noteHtml);
        entry.evidenceText = nonEmpty(attributeValue(node, kAnalysisEvidenceKey));
        entry.evidence = parseEvidenceList(entry.evidenceText);
        entry.role = nonEmpty(attributeValue(node, kAnalysisRoleKey));
        entry.runId = runId;
        entry.runAt = nonEmpty(attributeValue(node, analysis_mark::runAt));
        // Kept even when empty, unlike its neighbours, because expansionScopeOf asks only whether
        // the mark is present.
        entry.stale = attributeValue(node, analysis_mark::stale);
        entry.hashText = nonEmpty(attributeValue(node, analysis_mark::hash));
        entry.hash = AnalysisHash::parse(entry.hashText);
        entry.styleMatchesRole = styleMatchesRole(node, entry.role);
        entry.createdAt = node.createdAt;
        // A node with just a run id is filed under its parent, and without a parent it is filed
        // nowhere.
        if (key) {
            index.byId_.insert(node.id, entry);
            index.byKey_[*key] << entry;
        } else if (entry.parentId) {
            index.keylessByParent_[*entry.parentId] << entry;
        }
    }
    // lookupKey takes the first entry as the oldest, so the lists must be sorted before the index
    // is handed out.
    for (auto& list : index.byKey_) std::stable_sort(list.begin(), list.end(), olderFirst);
    for (auto& list : index.keylessByParent_) std::stable_sort(list.begin(), list.end(), olderFirst);
    return index;
}

ExpansionScope expansionScopeOf(const SheetAnalysisIndex& index, const QString& rootKey, const QString& key) {
    ExpansionScope scope;
    scope.key = key;
    scope.rootKey = rootKey;
    QList<AnalysedNode> entries = index.keyedEntries();
    // Oldest first, so that of nodes sharing a key the newest is told.
    std::sort(entries.begin(), entries.end(), [](const AnalysedNode& a, const AnalysedNode& b) {
        return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.nodeId < b.nodeId;
    });
    // The detail the analysis wrote, without its evidence line.
    const auto withoutEvidence = [](const QString& detail) {
        // Cuts at the first match: "Reads input. Evidence: a.cpp" becomes "Reads input.", and a
        // detail that begins with the label becomes empty.
        const qsizetype at = detail.indexOf(QStringLiteral("Evidence: "));
        return (at < 0 ? detail : detail.left(at)).trimmed();
    };
    QHash<QString, qsizetype> at;
    for (const AnalysedNode& entry : entries) {
        // Skipped before the key is compared, so a stale newer node does not replace an older one
        // that still holds.
        if (entry.stale) continue;
        ScopedNode node{*entry.key,
                        entry.parentKey,
                        entry.nodeId,
                        entry.title,
                        withoutEvidence(entry.detailText),
                        entry.evidence,
                        entry.runId.has_value(),
                        {}};
        // The newer node takes over the older one's place in the list: k, m and a later k give the
        // newer k first, then m.
        if (const auto known = at.constFind(node.key); known != at.constEnd()) {
            scope.nodes[*known] = std::move(node);
        } else {
            // The size is read before the append, which makes it the position the node is about to
            // get.
            at.insert(node.key, scope.nodes.size());
            scope.nodes << std::move(node);
        }
    }
    return scope;
}

}  // namespace tarnwell
