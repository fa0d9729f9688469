#include "app/analysis/engine/sheet_analysis_index.h"

#include "app/analysis/project/evidence_files.h"
#include "app/core/json.h"
#include "app/model/reserved_attributes.h"
#include "app/model/role_palette.h"
#include "app/model/stored_json.h"

#include <algorithm>

namespace tarnwell {

namespace {

std::optional<QString> nonEmpty(std::optional<QString> value) {
    if (value && value->isEmpty()) return std::nullopt;
    return value;
}

bool olderFirst(const AnalysedNode& a, const AnalysedNode& b) {
    if (a.createdAt != b.createdAt) return a.createdAt.microsecondsSinceEpoch() < b.createdAt.microsecondsSinceEpoch();
    return a.nodeId < b.nodeId;
}

bool styleMatchesRole(const MapNode& node, const std::optional<QString>& role) {
    const std::optional<RoleStyle> palette = role ? roleStyleFor(*role) : std::nullopt;
    const NodeStyle expected = palette ? palette->style : NodeStyle{};
    return compactJson(toJson(node.style)) == compactJson(toJson(expected));
}

}  // namespace

const AnalysedNode* SheetAnalysisIndex::entryOf(const QString& nodeId) const {
    const auto found = byId_.constFind(nodeId);
    return found == byId_.constEnd() ? nullptr : &*found;
}

const AnalysedNode* SheetAnalysisIndex::lookupKey(const QString& key,
                                                  const std::optional<QString>& preferredParentId) const {
    const auto found = byKey_.constFind(key);
    if (found == byKey_.constEnd() || found->isEmpty()) return nullptr;
    if (preferredParentId)
        for (const AnalysedNode& entry : *found)
            if (entry.parentId == preferredParentId) return &entry;
    return &found->first();
}

QList<const AnalysedNode*> SheetAnalysisIndex::childrenOf(const QString& nodeId) const {
    QList<const AnalysedNode*> children;
    for (const QString& childId : childIds_.value(nodeId))
        if (const AnalysedNode* entry = entryOf(childId)) children << entry;
    std::stable_sort(children.begin(), children.end(),
                     [](const AnalysedNode* a, const AnalysedNode* b) { return olderFirst(*a, *b); });
    return children;
}

QStringList SheetAnalysisIndex::descendantsOf(const QString& nodeId) const {
    QStringList found;
    QSet<QString> seen{nodeId};
    QStringList stack = childIds_.value(nodeId);
    while (!stack.isEmpty()) {
        const QString id = stack.takeFirst();
        if (seen.contains(id)) continue;
        seen.insert(id);
        found << id;
        stack << childIds_.value(id);
    }
    return found;
}

SheetAnalysisIndex buildSheetAnalysisIndex(const QList<MapNode>& nodes, const QStringList& levelNames,
                                           const QString& rootNodeId, const QString& sheetId) {
    SheetAnalysisIndex index;
    index.rootNodeId = rootNodeId;
    QHash<QString, const MapNode*> byId;
    // Sized once for the whole sheet: growing them node by node costs more than filling them.
    byId.reserve(nodes.size());
    index.parentOf_.reserve(nodes.size());
    index.childIds_.reserve(nodes.size());
    const auto onSheet = [&sheetId](const MapNode& node) { return node.sheetId == sheetId; };
    for (const MapNode& node : nodes)
        if (onSheet(node)) byId.insert(node.id, &node);
    for (const MapNode& node : nodes) {
        if (!onSheet(node)) continue;
        const bool parentOnSheet = node.parentId && byId.contains(*node.parentId);
        index.parentOf_.insert(node.id, parentOnSheet ? node.parentId : std::nullopt);
        if (parentOnSheet) index.childIds_[*node.parentId] << node.id;
    }
    const auto depthOf = [&index](const QString& id) {
        int depth = 0;
        QSet<QString> met{id};
        for (auto parent = index.parentOf_.value(id); parent && !met.contains(*parent);
             parent = index.parentOf_.value(*parent)) {
            met.insert(*parent);
            ++depth;
        }
        return depth;
    };

    for (const MapNode& node : nodes) {
        if (!onSheet(node)) continue;
        const std::optional<QString> key = nonEmpty(attributeValue(node, analysis_mark::key));
        const std::optional<QString> runId = nonEmpty(attributeValue(node, analysis_mark::runId));
        if (!key && !runId) continue;
        AnalysedNode entry;
        entry.nodeId = node.id;
        entry.key = key;
        entry.parentId = index.parentOf_.value(node.id);
        if (entry.parentId)
            entry.parentKey = nonEmpty(attributeValue(*byId.value(*entry.parentId), analysis_mark::key));
        const int depth = depthOf(node.id);
        if (depth < levelNames.size()) entry.levelKind = levelNames.at(depth);
        entry.title = node.text;
        entry.detailText = htmlToText(node.detailHtml);
        entry.noteText = htmlToText(node.noteHtml);
        entry.evidenceText = nonEmpty(attributeValue(node, kAnalysisEvidenceKey));
        entry.evidence = parseEvidenceList(entry.evidenceText);
        entry.role = nonEmpty(attributeValue(node, kAnalysisRoleKey));
        entry.runId = runId;
        entry.runAt = nonEmpty(attributeValue(node, analysis_mark::runAt));
        entry.stale = attributeValue(node, analysis_mark::stale);
        entry.hashText = nonEmpty(attributeValue(node, analysis_mark::hash));
        entry.hash = AnalysisHash::parse(entry.hashText);
        entry.styleMatchesRole = styleMatchesRole(node, entry.role);
        entry.createdAt = node.createdAt;
        if (key) {
            index.byId_.insert(node.id, entry);
            index.byKey_[*key] << entry;
        } else if (entry.parentId) {
            index.keylessByParent_[*entry.parentId] << entry;
        }
    }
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
        const qsizetype at = detail.indexOf(QStringLiteral("Evidence: "));
        return (at < 0 ? detail : detail.left(at)).trimmed();
    };
    QHash<QString, qsizetype> at;
    for (const AnalysedNode& entry : entries) {
        if (entry.stale) continue;
        ScopedNode node{*entry.key,  entry.parentKey, entry.nodeId, entry.title, withoutEvidence(entry.detailText),
                        entry.evidence, entry.runId.has_value(), {}};
        if (const auto known = at.constFind(node.key); known != at.constEnd()) {
            scope.nodes[*known] = std::move(node);
        } else {
            at.insert(node.key, scope.nodes.size());
            scope.nodes << std::move(node);
        }
    }
    return scope;
}

}  // namespace tarnwell
