#include "app/analysis/engine/run_journal.h"

#include "app/analysis/engine/analysis_attributes.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/model/role_palette.h"
#include "app/model/stored_json.h"

namespace tarnwell {

namespace {

AnalysisRunEvent entry(const char* kind, OrderedJson payload) {
    AnalysisRunEvent event;
    event.kind = QString::fromLatin1(kind);
    event.payload = std::move(payload);
    return event;
}

OrderedJson texts(const QStringList& list) {
    OrderedJson array = OrderedJson::array();
    for (const QString& text : list) array.push_back(toUtf8(text));
    return array;
}

OrderedJson textOrNull(const std::optional<QString>& text) {
    return text ? OrderedJson(toUtf8(*text)) : OrderedJson(nullptr);
}

OrderedJson attributeObject(const ReservedAttributeChanges& changes) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [attribute, value] : changes) object[toUtf8(attribute)] = textOrNull(value);
    return object;
}

std::optional<QString> attributeOf(const MapNode& node, const QString& key) {
    for (const NodeAttribute& attribute : node.attributes)
        if (attribute.key == key) return attribute.value;
    return std::nullopt;
}

QString styleText(const NodeStyle& style) { return fromUtf8(compactJson(toJson(style))); }

std::optional<QString> changeValue(const UpdatedNode& node, ReconcileField field) {
    for (const FieldChange& change : node.changes)
        if (change.field == field) return change.value;
    return std::nullopt;
}

std::optional<QString> compiledHash(const ExpansionChanges& changes, const QString& nodeId) {
    for (const auto& [reference, attributes] : changes.attributes) {
        if (reference != nodeId) continue;
        for (const auto& [attribute, value] : attributes)
            if (attribute == QStringLiteral("twl.analysisHash")) return value;
    }
    return std::nullopt;
}

}  // namespace

AnalysisRunEvent nodesAddedEntry(const QStringList& contributionIds, const QStringList& relationIds,
                                 const QList<AddedNodeRecord>& nodes, const QString& parentId, const QString& parentKey,
                                 bool stackOwned) {
    OrderedJson records = OrderedJson::array();
    for (const AddedNodeRecord& node : nodes) {
        OrderedJson record{{"key", toUtf8(node.key)}, {"id", toUtf8(node.id)}};
        if (node.hash) record["hash"] = toUtf8(*node.hash);
        records.push_back(std::move(record));
    }
    OrderedJson payload{{"parentKey", toUtf8(parentKey)},
                        {"parentId", toUtf8(parentId)},
                        {"nodes", std::move(records)},
                        {"contributions", texts(contributionIds)},
                        {"edges", texts(relationIds)}};
    if (stackOwned) payload["stackOwned"] = true;
    return entry(journal_kind::nodesAdded, std::move(payload));
}

AnalysisRunEvent nodeUpdatedEntry(const QString& afterHash, const std::optional<QString>& afterStyle,
                                  const OrderedJson& before, const QStringList& contributionIds, const QString& key,
                                  const QString& nodeId) {
    OrderedJson after{{"hash", toUtf8(afterHash)}};
    if (afterStyle) after["style"] = toUtf8(*afterStyle);
    return entry(journal_kind::nodeUpdated, OrderedJson{{"key", toUtf8(key)},
                                                        {"nodeId", toUtf8(nodeId)},
                                                        {"before", before},
                                                        {"after", std::move(after)},
                                                        {"contributions", texts(contributionIds)}});
}

AnalysisRunEvent nodeMovedEntry(const QString& key, const QString& nodeId, const std::optional<QString>& from,
                                const QString& to) {
    return entry(
        journal_kind::nodeMoved,
        OrderedJson{{"key", toUtf8(key)}, {"nodeId", toUtf8(nodeId)}, {"from", textOrNull(from)}, {"to", toUtf8(to)}});
}

AnalysisRunEvent markedEntry(const ReservedAttributeChanges& before, const QString& key, const QString& nodeId,
                             const ReservedAttributeChanges& set) {
    return entry(journal_kind::marked, OrderedJson{{"key", toUtf8(key)},
                                                   {"nodeId", toUtf8(nodeId)},
                                                   {"set", attributeObject(set)},
                                                   {"before", attributeObject(before)}});
}

AnalysisRunEvent reanalysisEntry(const QStringList& basedOn, bool everything) {
    return entry(journal_kind::reanalysis, OrderedJson{{"basedOn", texts(basedOn)}, {"everything", everything}});
}

AnalysisRunEvent unexploredEntry(const QList<UnexploredFolder>& folders) {
    OrderedJson list = OrderedJson::array();
    for (const UnexploredFolder& folder : folders)
        list.push_back(OrderedJson{{"path", toUtf8(folder.path)}, {"sourceFiles", folder.sourceFiles}});
    return entry(journal_kind::unexplored, OrderedJson{{"folders", std::move(list)}});
}

QHash<QString, QString> attributeNodeHashes(const EditBatchResult& batch) {
    QHash<QString, QString> hashes;
    if (!batch.undoEntry) return hashes;
    for (const std::shared_ptr<EditCommand>& step : batch.undoEntry->commands())
        if (const auto* attributes = dynamic_cast<const SetAttributesCommand*>(step.get()))
            hashes.insert(attributes->receivedNode().id, nodeContentHash(attributes->receivedNode()).format());
    return hashes;
}

QList<AnalysisRunEvent> nodeUpdatedEntries(const ExpansionChanges& changes, const QHash<QString, MapNode>& nodesBefore,
                                           const QHash<QString, QString>& attributeHashes,
                                           const EditBatchResult& batch) {
    QList<AnalysisRunEvent> entries;
    for (const UpdatedNode& updated : changes.report.updated) {
        const auto found = nodesBefore.constFind(updated.nodeId);
        const bool title = updated.touches(ReconcileField::title);
        const bool detail = updated.touches(ReconcileField::detail);
        const bool role = updated.touches(ReconcileField::role);
        if (found == nodesBefore.constEnd() || !(title || detail || role)) continue;
        const MapNode& node = *found;
        OrderedJson before = OrderedJson::object();
        if (title) before["text"] = toUtf8(node.text);
        if (detail) before["detail"] = textOrNull(node.detailHtml);
        std::optional<QString> afterStyle;
        if (role) {
            before["style"] = toUtf8(styleText(node.style));
            before["icons"] = texts(node.icons);
            before["tags"] = texts(node.tags);
            before["role"] = textOrNull(attributeOf(node, QStringLiteral("twl.analysisRole")));
            if (const auto palette = roleStyleFor(changeValue(updated, ReconcileField::role).value_or(QString())))
                afterStyle = styleText(palette->style);
        }
        const QString afterHash = attributeHashes.contains(node.id)
                                      ? attributeHashes.value(node.id)
                                      : compiledHash(changes, node.id).value_or(nodeContentHash(node).format());
        entries << nodeUpdatedEntry(afterHash, afterStyle, before, batch.contributionRowIds, updated.key, node.id);
    }
    return entries;
}

QList<AnalysisRunEvent> markedEntries(const MapDocument& before, const ReservedAttributeUpdates& changes,
                                      const QStringList& writtenNodeIds) {
    QHash<QString, const MapNode*> nodes;
    for (const MapNode& node : before.nodes) nodes.insert(node.id, &node);
    QList<AnalysisRunEvent> entries;
    for (const auto& [nodeId, set] : changes) {
        const MapNode* node = nodes.value(nodeId);
        if (!node || !writtenNodeIds.contains(nodeId)) continue;
        ReservedAttributeChanges previous;
        for (const auto& [attribute, value] : set) previous.append({attribute, attributeOf(*node, attribute)});
        const QString key = attributeOf(*node, QStringLiteral("twl.analysisKey")).value_or(QString());
        entries << markedEntry(previous, key, nodeId, set);
    }
    return entries;
}

}  // namespace tarnwell
