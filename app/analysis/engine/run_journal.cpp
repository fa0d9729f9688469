/*
 * Turns the map changes of a run into journal entries, each a kind with a JSON payload, and folds
 * stored entries back into one RunJournal that says what was added, updated, moved and marked.
 * Both readers hand the entries on one by one, and what an earlier entry left decides how a later
 * one merges: values from before a change are kept from the first entry, values after it from the
 * last. The entries must therefore come oldest first. An entry that lacks a part its reader needs
 * is passed over without an error, so one bad payload does not cost the rest of the journal.
 */
#include "app/analysis/engine/run_journal.h"

#include "app/analysis/engine/analysis_attributes.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/model/reserved_attributes.h"
#include "app/model/role_palette.h"
#include "app/model/stored_json.h"

#include <algorithm>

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

// Writes a missing value as JSON null instead of leaving the member out, so that a reader can tell
// "there was no value" from "nothing was recorded".
OrderedJson textOrNull(const std::optional<QString>& text) {
    return text ? OrderedJson(toUtf8(*text)) : OrderedJson(nullptr);
}

// A change without a value becomes null under its attribute; if an attribute occurs twice, the
// later value stands.
OrderedJson attributeObject(const ReservedAttributeChanges& changes) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [attribute, value] : changes) object[toUtf8(attribute)] = textOrNull(value);
    return object;
}

QString styleText(const NodeStyle& style) { return fromUtf8(compactJson(toJson(style))); }

std::optional<QString> changeValue(const UpdatedNode& node, ReconcileField field) {
    for (const FieldChange& change : node.changes)
        if (change.field == field) return change.value;
    return std::nullopt;
}

// The hash the changes set on this node. The search goes on after a group that has no hash
// attribute, since the same node may be listed again further on.
std::optional<QString> compiledHash(const ExpansionChanges& changes, const QString& nodeId) {
    for (const auto& [reference, attributes] : changes.attributes) {
        if (reference != nodeId) continue;
        for (const auto& [attribute, value] : attributes)
            if (attribute == QStringLiteral("twl.analysisHash")) return value;
    }
    return std::nullopt;
}

}  // namespace

// The order of the members is part of the format: readPlainNodesAdded matches this exact text. If
// the two drift apart, entries are still read, but each one then goes through the JSON reader.
AnalysisRunEvent nodesAddedEntry(const QStringList& contributionIds, const QStringList& relationIds,
                                 const QList<AddedNodeRecord>& nodes, const QString& parentId, const QString& parentKey,
                                 bool stackOwned) {
    OrderedJson records = OrderedJson::array();
    for (const AddedNodeRecord& node : nodes) {
        OrderedJson record{{"key", toUtf8(node.key)}, {"id", toUtf8(node.id)}};
        // Left out when there is none, not written as null, because the plain scan knows only a
        // text here.
        if (node.hash) record["hash"] = toUtf8(*node.hash);
        records.push_back(std::move(record));
    }
    OrderedJson payload{{"parentKey", toUtf8(parentKey)},
                        {"parentId", toUtf8(parentId)},
                        {"nodes", std::move(records)},
                        {"contributions", texts(contributionIds)},
                        {"edges", texts(relationIds)}};
    // Written only when true; the readers take a missing member as false.
    if (stackOwned) payload["stackOwned"] = true;
    return entry(journal_kind::nodesAdded, std::move(payload));
}

// The style goes in only when the update changed it, so that folding this entry leaves the style
// of an earlier one in place. The reader drops the whole entry unless "before" is an object.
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

// An absent "from" is written as null and must not be left out: readNodeMoved ignores an entry
// without that member.
AnalysisRunEvent nodeMovedEntry(const QString& key, const QString& nodeId, const std::optional<QString>& from,
                                const QString& to) {
    return entry(
        journal_kind::nodeMoved,
        OrderedJson{{"key", toUtf8(key)}, {"nodeId", toUtf8(nodeId)}, {"from", textOrNull(from)}, {"to", toUtf8(to)}});
}

// "set" and "before" use null for an attribute without a value, so that a mark newly put on a node
// can be told from one that replaced another.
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

// fold has no branch for this kind, so these folders stay in the stored events and do not reach a
// RunJournal.
AnalysisRunEvent unexploredEntry(const QList<UnexploredFolder>& folders) {
    OrderedJson list = OrderedJson::array();
    for (const UnexploredFolder& folder : folders)
        list.push_back(OrderedJson{{"path", toUtf8(folder.path)}, {"sourceFiles", folder.sourceFiles}});
    return entry(journal_kind::unexplored, OrderedJson{{"folders", std::move(list)}});
}

// Content hash by node id, taken from the node each attribute command of the batch received. With
// several commands for one node the last one wins; without an undo entry the result is empty.
QHash<QString, QString> attributeNodeHashes(const EditBatchResult& batch) {
    QHash<QString, QString> hashes;
    if (!batch.undoEntry) return hashes;
    for (const std::shared_ptr<EditCommand>& step : batch.undoEntry->commands())
        if (const auto* attributes = dynamic_cast<const SetAttributesCommand*>(step.get()))
            hashes.insert(attributes->receivedNode().id, nodeContentHash(attributes->receivedNode()).format());
    return hashes;
}

// One entry for each updated node whose title, detail or role changed. `nodesBefore` must hold the
// nodes as they were before the batch, as the "before" values are read from it; a node missing
// there gets no entry. Every entry carries the contribution ids of the whole batch, and the reader
// removes the repeats.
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
        // Holds only the fields this update touched. A title change alone gives just "text", so
        // nothing is recorded for the detail or the style.
        OrderedJson before = OrderedJson::object();
        if (title) before["text"] = toUtf8(node.text);
        if (detail) before["detail"] = textOrNull(node.detailHtml);
        std::optional<QString> afterStyle;
        // A role change records style, icons, tags and the role attribute together. The style
        // after it is known only if the palette has one for the new role; otherwise the entry has
        // no "style" under "after".
        if (role) {
            before["style"] = toUtf8(styleText(node.style));
            before["icons"] = texts(node.icons);
            before["tags"] = texts(node.tags);
            before["role"] = textOrNull(attributeValue(node, kAnalysisRoleKey));
            if (const auto palette = roleStyleFor(changeValue(updated, ReconcileField::role).value_or(QString())))
                afterStyle = styleText(palette->style);
        }
        // Three sources in order: the node an attribute command received, the hash the changes set
        // for the node, and last the content hash of the node from `nodesBefore`.
        const QString afterHash = attributeHashes.contains(node.id)
                                      ? attributeHashes.value(node.id)
                                      : compiledHash(changes, node.id).value_or(nodeContentHash(node).format());
        entries << nodeUpdatedEntry(afterHash, afterStyle, before, batch.contributionRowIds, updated.key, node.id);
    }
    return entries;
}

// One entry for each change whose node was both found in `before` and written. The old values come
// from `before`, so it must be the document from ahead of the write.
QList<AnalysisRunEvent> markedEntries(const MapDocument& before, const ReservedAttributeUpdates& changes,
                                      const QStringList& writtenNodeIds) {
    if (changes.isEmpty()) return {};
    // Only the changed nodes are looked up, each as the last node with its id.
    QHash<QString, const MapNode*> nodes;
    nodes.reserve(changes.size());
    // Seeding the wanted ids with null lets a single pass over the document fill them in. An id
    // the pass does not meet stays null and is skipped below.
    for (const auto& [nodeId, set] : changes) nodes.insert(nodeId, nullptr);
    for (const MapNode& node : before.nodes)
        if (const auto changed = nodes.find(node.id); changed != nodes.end()) *changed = &node;
    QList<AnalysisRunEvent> entries;
    for (const auto& [nodeId, set] : changes) {
        const MapNode* node = nodes.value(nodeId);
        if (!node || !writtenNodeIds.contains(nodeId)) continue;
        ReservedAttributeChanges previous;
        for (const auto& [attribute, value] : set) previous.append({attribute, attributeValue(*node, attribute)});
        // May come out empty for a node without a key; readMarked goes by the node id and does not
        // ask for the key.
        const QString key = attributeValue(*node, analysis_mark::key).value_or(QString());
        entries << markedEntry(previous, key, nodeId, set);
    }
    return entries;
}

namespace {

// Points into `object`, so the result must not outlive it. Null when there is no such member.
const OrderedJson* member(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// None both for a missing member and for one that is not a text.
std::optional<QString> textMember(const OrderedJson& object, const char* key) {
    const OrderedJson* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return fromUtf8(value->get<std::string>());
}

bool isTextOrNull(const OrderedJson& value) { return value.is_string() || value.is_null(); }

// Null and other types both give none, so a caller that must tell them apart checks isTextOrNull
// first.
std::optional<QString> textOrNone(const OrderedJson& value) {
    return value.is_string() ? std::optional(fromUtf8(value.get<std::string>())) : std::nullopt;
}

// `positions` maps a node id to its index in `addedNodes` and has to stay the same map for the
// whole fold. A repeated id replaces the earlier plan in its old place: A, B, A gives two plans,
// the newer A and then B. Nodes owned by the stack go only into the id set and get no plan.
void addNodes(const QList<AddedNodeRecord>& nodes, bool ownedByStack, RunJournal& journal,
              QHash<QString, qsizetype>& positions) {
    for (const AddedNodeRecord& node : nodes) {
        if (ownedByStack) {
            journal.stackOwnedIds.insert(node.id);
            continue;
        }
        RevertNodePlan added{node.id, node.key, node.hash};
        // One lookup per node: the entry is made when the id is new.
        const qsizetype known = positions.size();
        // A new id gets the value 0 here, which is also the index of the first node, so the value
        // cannot show whether the id is new; only the grown size can.
        qsizetype& position = positions[node.id];
        if (positions.size() == known) {
            journal.addedNodes[position] = std::move(added);
        } else {
            position = journal.addedNodes.size();
            journal.addedNodes << std::move(added);
        }
    }
}

// Skips a node without a text id or key and keeps the others. A "stackOwned" that is not a boolean
// counts as false.
void readNodesAdded(const OrderedJson& payload, RunJournal& journal, QHash<QString, qsizetype>& positions) {
    const OrderedJson* nodes = member(payload, "nodes");
    if (!nodes || !nodes->is_array()) return;
    const OrderedJson* stackOwned = member(payload, "stackOwned");
    const bool ownedByStack = stackOwned && stackOwned->is_boolean() && stackOwned->get<bool>();
    QList<AddedNodeRecord> records;
    records.reserve(qsizetype(nodes->size()));
    for (const OrderedJson& node : *nodes) {
        if (!node.is_object()) continue;
        std::optional<QString> id = textMember(node, "id");
        std::optional<QString> key = textMember(node, "key");
        if (!id || !key) continue;
        records.append({textMember(node, "hash"), std::move(*id), std::move(*key)});
    }
    addNodes(records, ownedByStack, journal, positions);
}

// The nodes of a nodesAdded text exactly as nodesAddedEntry writes it, every text printable ASCII
// without escapes, and whether the stack owns them; false for any other text, which only the JSON
// reader can judge.
bool readPlainNodesAdded(QStringView text, QList<AddedNodeRecord>& records, bool& ownedByStack) {
    // Each literal below holds the quote that opens a text, while plainString goes past the one
    // that closes it.
    // `{"parentKey":"p","parentId":"1","nodes":[{"key":"a","id":"2"}],"contributions":[],"edges":[]}`
    // gives one record with key a, id 2 and no hash, not owned by the stack.
    PlainJsonScan scan(text);
    QStringView parent;
    // Goes over a list of texts without keeping them: the journal takes neither contributions nor
    // edges from a nodesAdded entry, but their form must still match.
    const auto plainList = [&scan] {
        if (!scan.take(u"[")) return false;
        if (scan.take(u"]")) return true;
        QStringView entry;
        while (true) {
            if (!scan.take(u"\"") || !scan.plainString(entry)) return false;
            if (scan.take(u"]")) return true;
            if (!scan.take(u",")) return false;
        }
    };
    if (!scan.take(u"{\"parentKey\":\"") || !scan.plainString(parent) || !scan.take(u",\"parentId\":\"") ||
        !scan.plainString(parent) || !scan.take(u",\"nodes\":["))
        return false;
    if (!scan.take(u"]")) {
        while (true) {
            QStringView key;
            QStringView id;
            QStringView hash;
            if (!scan.take(u"{\"key\":\"") || !scan.plainString(key) || !scan.take(u",\"id\":\"") ||
                !scan.plainString(id))
                return false;
            const bool hashed = scan.take(u",\"hash\":\"");
            if (hashed && !scan.plainString(hash)) return false;
            if (!scan.take(u"}")) return false;
            records.append({hashed ? std::optional(hash.toString()) : std::nullopt, id.toString(), key.toString()});
            if (scan.take(u"]")) break;
            if (!scan.take(u",")) return false;
        }
    }
    if (!scan.take(u",\"contributions\":") || !plainList() || !scan.take(u",\"edges\":") || !plainList()) return false;
    ownedByStack = scan.take(u",\"stackOwned\":true");
    // Text left over also means false. By then `records` and `ownedByStack` may be filled, so the
    // caller must drop them on false.
    return scan.take(u"}") && scan.atEnd();
}

// Merges into the update already held for the node. The key is required for a valid entry but is
// not kept.
void readNodeUpdated(const OrderedJson& payload, RunJournal& journal) {
    const std::optional<QString> nodeId = textMember(payload, "nodeId");
    const OrderedJson* before = member(payload, "before");
    if (!nodeId || !textMember(payload, "key") || !before || !before->is_object()) return;
    JournalNodeUpdate& update = journal.updates[*nodeId];
    for (const auto& item : before->items()) {
        const QString field = fromUtf8(item.key());
        // The first value wins, as it is the one from before the run's first change. A title going
        // from A to B and then from B to C leaves A here.
        if (!update.before.contains(field)) update.before.insert(field, item.value());
    }
    if (const OrderedJson* after = member(payload, "after"); after && after->is_object()) {
        // The last hash and style win; an entry without one of them leaves the earlier value.
        if (auto hash = textMember(*after, "hash")) update.afterHash = std::move(hash);
        if (auto style = textMember(*after, "style")) update.afterStyle = std::move(style);
    }
    // Entries of one batch repeat the same ids, so each id is added once, in the order of first
    // sight.
    if (const OrderedJson* contributions = member(payload, "contributions"); contributions && contributions->is_array())
        for (const OrderedJson& id : *contributions)
            if (id.is_string() && !journal.contributionIds.contains(fromUtf8(id.get<std::string>())))
                journal.contributionIds << fromUtf8(id.get<std::string>());
}

// Joins the moves of a node into one: from P to Q and then from Q to R becomes from P to R. A null
// "from" is valid, a missing one is not.
void readNodeMoved(const OrderedJson& payload, RunJournal& journal) {
    const std::optional<QString> nodeId = textMember(payload, "nodeId");
    const std::optional<QString> to = textMember(payload, "to");
    const OrderedJson* from = member(payload, "from");
    if (!nodeId || !to || !from || !isTextOrNull(*from)) return;
    const auto known = journal.moves.find(*nodeId);
    if (known != journal.moves.end()) known->to = *to;
    else journal.moves.insert(*nodeId, NodeMove{textOrNone(*from), *to});
}

// Replaces an earlier basis as a whole instead of merging with it. Missing members give
// `everything` false and an empty list.
void readReanalysis(const OrderedJson& payload, RunJournal& journal) {
    ReanalysisBasis basis;
    const OrderedJson* everything = member(payload, "everything");
    basis.everything = everything && everything->is_boolean() && everything->get<bool>();
    if (const OrderedJson* basedOn = member(payload, "basedOn"); basedOn && basedOn->is_array())
        for (const OrderedJson& id : *basedOn)
            if (id.is_string()) basis.basedOn << fromUtf8(id.get<std::string>());
    journal.reanalysis = std::move(basis);
}

// Keeps one change for each attribute of a node. If a mark goes from none to x and then from x to
// y, the result is none before and y set.
void readMarked(const OrderedJson& payload, RunJournal& journal) {
    const std::optional<QString> nodeId = textMember(payload, "nodeId");
    const OrderedJson* set = member(payload, "set");
    if (!nodeId || !set || !set->is_object()) return;
    const OrderedJson* before = member(payload, "before");
    NodeMarkChanges& changes = journal.marks[*nodeId];
    for (const auto& item : set->items()) {
        if (!isTextOrNull(item.value())) continue;
        const QString key = fromUtf8(item.key());
        const std::optional<QString> value = textOrNone(item.value());
        const auto earlier = std::find_if(changes.begin(), changes.end(),
                                          [&key](const auto& change) { return change.first == key; });
        if (earlier != changes.end()) {
            // Only the new value is taken over; the previous one still dates from the first entry.
            earlier->second.set = value;
            continue;
        }
        // Stays none when the entry has no "before", or holds null or no member for this
        // attribute.
        std::optional<QString> previous;
        if (before && before->is_object()) previous = textMember(*before, item.key().c_str());
        changes.append({key, MarkChange{previous, value}});
    }
}

}  // namespace

// Searches the plans in order, so nodes known only as owned by the stack give null. The pointer
// goes stale once `addedNodes` changes.
const RevertNodePlan* RunJournal::addedNode(const QString& nodeId) const {
    for (const RevertNodePlan& added : addedNodes)
        if (added.nodeId == nodeId) return &added;
    return nullptr;
}

namespace {

// Sends an entry to the reader for its kind. Other kinds, and payloads that are not objects,
// change nothing.
void fold(const AnalysisRunEvent& event, RunJournal& journal, QHash<QString, qsizetype>& addedPositions) {
    if (!event.payload.is_object()) return;
    if (event.kind == QLatin1String(journal_kind::nodesAdded))
        readNodesAdded(event.payload, journal, addedPositions);
    else if (event.kind == QLatin1String(journal_kind::nodeUpdated))
        readNodeUpdated(event.payload, journal);
    else if (event.kind == QLatin1String(journal_kind::nodeMoved))
        readNodeMoved(event.payload, journal);
    else if (event.kind == QLatin1String(journal_kind::reanalysis))
        readReanalysis(event.payload, journal);
    else if (event.kind == QLatin1String(journal_kind::marked))
        readMarked(event.payload, journal);
}

}  // namespace

RunJournal readRunJournal(const QList<AnalysisRunEvent>& events) {
    RunJournal journal;
    QHash<QString, qsizetype> addedPositions;
    for (const AnalysisRunEvent& event : events) fold(event, journal, addedPositions);
    return journal;
}

// Gives the same journal as readRunJournal, but straight from the rows, so that plain nodesAdded
// payloads are scanned without building a JSON tree. The rows must be in the order in which the
// entries were written.
RunJournal readStoredRunJournal(const QList<SqlRow>& rows) {
    RunJournal journal;
    QHash<QString, qsizetype> addedPositions;
    const QString kindColumn = QStringLiteral("kind");
    const QString payloadColumn = QStringLiteral("payload_json");
    for (const SqlRow& row : rows) {
        // Both values are held in locals because the text pointers below point into them.
        const SqlValue kind = row.value(kindColumn);
        const SqlValue payload = row.value(payloadColumn);
        const QString* kindText = std::get_if<QString>(&kind);
        const QString* payloadText = std::get_if<QString>(&payload);
        if (kindText && payloadText && *kindText == QLatin1String(journal_kind::nodesAdded)) {
            // Fresh for each row, so what a failed scan has already collected is dropped and not
            // added a second time by the JSON reader.
            QList<AddedNodeRecord> records;
            bool ownedByStack = false;
            if (readPlainNodesAdded(*payloadText, records, ownedByStack)) {
                addNodes(records, ownedByStack, journal, addedPositions);
                continue;
            }
        }
        // Takes other kinds, columns that are not texts and nodesAdded payloads the scan refused.
        // It shares `addedPositions` with the scan, so a repeated node is found whichever way it
        // was first read.
        fold(AnalysisRunEvent::fromRow(row), journal, addedPositions);
    }
    return journal;
}

}  // namespace tarnwell
