#include "app/analysis/engine/revert_plan.h"

#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/engine/run_store.h"
#include "app/db/map_database.h"
#include "app/db/statement_group.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/model/reserved_attributes.h"
#include "app/model/role_palette.h"
#include "app/model/stored_json.h"

#include <algorithm>
#include <functional>
#include <tuple>

namespace tarnwell {

namespace {

const QString kManual = QString::fromUtf16(kAnalysisManualKey);
const QString kRole = QString::fromUtf16(kAnalysisRoleKey);
const QString kRunId = QString::fromUtf16(analysis_mark::runId);
const QString kHash = QString::fromUtf16(analysis_mark::hash);

bool hasAttribute(const MapNode& node, const QString& key) { return attributeValue(node, key).has_value(); }

// Answers `start` and the nodes below it children first, without recursion, so that a deep branch
// cannot exhaust the stack. `known(id)` gives an answer that needs no walk, or marks the node as
// being decided (so that a cycle ends) and gives none; `decide(id, anyChild, everyChild)` answers a
// node once its children are answered.
template <class Known, class Decide>
bool answerBranch(const QString& start, const QHash<QString, QStringList>& childrenOf, Known known, Decide decide) {
    struct Open {
        QString id;
        QStringList children;
        qsizetype next = 0;
        bool anyChild = false;
        bool everyChild = true;
    };
    if (const std::optional<bool> answer = known(start)) return *answer;
    std::vector<Open> open{{start, childrenOf.value(start)}};
    while (true) {
        Open& top = open.back();
        if (top.next < top.children.size()) {
            const QString child = top.children[top.next++];
            if (const std::optional<bool> answer = known(child)) {
                top.anyChild = top.anyChild || *answer;
                top.everyChild = top.everyChild && *answer;
            } else {
                open.push_back({child, childrenOf.value(child)});
            }
            continue;
        }
        const bool answer = decide(top.id, top.anyChild, top.everyChild);
        open.pop_back();
        if (open.empty()) return answer;
        open.back().anyChild = open.back().anyChild || answer;
        open.back().everyChild = open.back().everyChild && answer;
    }
}

// What the analysis roles give a node; anything else on it was put there by the user.
const QSet<QString>& roleIcons() {
    static const QSet<QString> icons = [] {
        QSet<QString> all;
        for (const auto& [name, style] : rolePalette())
            for (const QString& icon : style.icons) all.insert(icon);
        return all;
    }();
    return icons;
}

const QSet<QString>& roleTags() {
    static const QSet<QString> tags = [] {
        QSet<QString> all;
        for (const auto& [name, style] : rolePalette())
            for (const QString& tag : style.tags) all.insert(tag);
        return all;
    }();
    return tags;
}

bool anyUserAttribute(const QList<NodeAttribute>& attributes) {
    return std::any_of(attributes.cbegin(), attributes.cend(),
                       [](const NodeAttribute& a) { return !isReservedAttributeKey(a.key); });
}

// A link, or an icon or tag that no analysis role gives.
bool carriesUserMarks(const MapNode& node) {
    const bool linked = !node.link.value_or(QString()).trimmed().isEmpty();
    const bool userIcon = std::any_of(node.icons.cbegin(), node.icons.cend(),
                                      [](const QString& icon) { return !roleIcons().contains(icon); });
    const bool userTag =
        std::any_of(node.tags.cbegin(), node.tags.cend(), [](const QString& tag) { return !roleTags().contains(tag); });
    return linked || userIcon || userTag;
}

// `touched` and the nodes of `ids` that have a node chat message.
QCoro::Task<QSet<QString>> withNodeChats(std::shared_ptr<MapDatabase> database, QStringList ids,
                                         QSet<QString> touched) {
    for (const QStringList& chunk : chunksOf(ids)) {
        const SqlFilter inChunk = columnInIds(QStringLiteral("node_id"), chunk);
        auto select = database->selectRows(
            QStringLiteral("SELECT DISTINCT node_id FROM node_chat_messages WHERE ") + inChunk.sql, inChunk.arguments);
        for (const SqlRow& row : co_await select) {
            const SqlValue id = row.value(QStringLiteral("node_id"));
            if (std::holds_alternative<QString>(id)) touched.insert(std::get<QString>(id));
        }
    }
    co_return touched;
}

QString styleText(const NodeStyle& style) { return fromUtf8(compactJson(toJson(style))); }

// The last path component, trailing separators ignored.
QString lastPathComponent(const QString& path) {
    const QStringList parts = QString(path).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// The text entries of a JSON list (none for anything else), followed by the entries the user added
// since the analysis wrote the node: those of `current` that neither the list nor any role holds.
QString listKeepingUserEntries(const OrderedJson& before, const QStringList& current, const QSet<QString>& fromRoles) {
    QStringList entries;
    if (before.is_array())
        for (const OrderedJson& entry : before)
            if (entry.is_string()) entries << fromUtf8(entry.get<std::string>());
    for (const QString& entry : current)
        if (!entries.contains(entry) && !fromRoles.contains(entry)) entries << entry;
    return storedJsonText(entries);
}

std::optional<QString> jsonText(const OrderedJson& value) {
    return value.is_string() ? std::optional(fromUtf8(value.get<std::string>())) : std::nullopt;
}

SqlValue textOrNull(const OrderedJson& value) {
    return value.is_string() ? SqlValue(fromUtf8(value.get<std::string>())) : SqlValue();
}

// A candidate without a journal hash is judged against what the run recorded for its key: the
// title, the detail as the run writes it from the recorded detail and evidence, and an empty note.
bool differsFromRecord(const MapNode& node, const AnalysisRunNode* recorded) {
    if (!recorded) return true;
    if (node.text != recorded->title) return true;
    if (!htmlToText(node.noteHtml).isEmpty()) return true;
    const NodeProposal proposal{recorded->key, recorded->kind, recorded->title, recorded->detail, recorded->evidence};
    return htmlToText(node.detailHtml) != proposalDetailText(proposal);
}

struct PlanInputs {
    AnalysisRun run;
    RunJournal journal;
    QSet<QString> rootIds;
    // Every node of the map with its parent, in the order written.
    ParentLinks links;
    // Only the nodes the rules look at: those that may carry the run's id in the order written,
    // then the others the journal names. Of most, only the keys of the attributes matter, so plain
    // attribute lists stay unread until a rule looks further.
    QList<NodeReading> nodes;
    QHash<QString, NodeReading*> nodeById;
};

const MapNode& withAttributes(NodeReading& reading) {
    if (const std::optional<QString> text = std::exchange(reading.attributesText, std::nullopt))
        reading.node.attributes = fromJsonText<QList<NodeAttribute>>(toUtf8(*text));
    return reading.node;
}

bool hasUserAttribute(const NodeReading& reading) {
    if (!reading.attributesText) return anyUserAttribute(reading.node.attributes);
    bool user = false;
    forEachPlainAttribute(*reading.attributesText,
                          [&user](QStringView key, QStringView) { user = user || !isReservedAttributeKey(key); });
    return user;
}

// The nodes whose attributes may hold the run's id: its text as the attribute list is written,
// quotes included, so that other ids it is part of do not match.
SqlFilter mayCarryRun(const QString& runId) {
    return {QStringLiteral("instr(attributes_json, ?) > 0"), {fromUtf8(compactJson(OrderedJson(toUtf8(runId))))}};
}

// The nodes the journal added, updated or marked.
QStringList journalNodeIds(const RunJournal& journal) {
    QStringList ids;
    for (const RevertNodePlan& added : journal.addedNodes) ids << added.nodeId;
    for (auto it = journal.updates.cbegin(); it != journal.updates.cend(); ++it) ids << it.key();
    for (auto it = journal.marks.cbegin(); it != journal.marks.cend(); ++it) ids << it.key();
    return ids;
}

// The journal's additions on the map, then the nodes the run wrote without a journal entry.
QList<RevertNodePlan> candidatesOf(const PlanInputs& in) {
    QList<RevertNodePlan> candidates;
    QSet<QString> chosen;
    for (const RevertNodePlan& added : in.journal.addedNodes) {
        if (!in.nodeById.contains(added.nodeId) || in.rootIds.contains(added.nodeId)) continue;
        if (chosen.contains(added.nodeId)) continue;
        chosen.insert(added.nodeId);
        candidates << added;
    }
    QSet<QString> changed;
    for (auto it = in.journal.updates.cbegin(); it != in.journal.updates.cend(); ++it) changed.insert(it.key());
    for (auto it = in.journal.moves.cbegin(); it != in.journal.moves.cend(); ++it) changed.insert(it.key());
    for (auto it = in.journal.marks.cbegin(); it != in.journal.marks.cend(); ++it) changed.insert(it.key());
    const qint64 startSecond = in.run.startedAt.secondsSinceEpoch();
    for (const NodeReading& reading : in.nodes) {
        const MapNode& node = reading.node;
        if (chosen.contains(node.id) || in.rootIds.contains(node.id) || in.journal.stackOwnedIds.contains(node.id))
            continue;
        if (hasAttribute(node, kManual) || attributeValue(node, kRunId) != in.run.id) continue;
        if (changed.contains(node.id) || node.createdAt.secondsSinceEpoch() < startSecond) continue;
        chosen.insert(node.id);
        candidates << RevertNodePlan{node.id, analysisKeyOf(node).value_or(QString()), std::nullopt};
    }
    return candidates;
}

}  // namespace

std::optional<QString> revertRefusal(AnalysisRunStanding standing) {
    switch (standing) {
    case AnalysisRunStanding::going:
        return QStringLiteral("Stop the analysis first.");
    case AnalysisRunStanding::reverted:
        return QStringLiteral("This analysis was already reverted.");
    default:
        return std::nullopt;
    }
}

QCoro::Task<QSet<QString>> nodesWithUserAdditions(std::shared_ptr<MapDatabase> database, QList<MapNode> nodes) {
    QSet<QString> touched;
    QStringList ids;
    for (const MapNode& node : nodes) {
        ids << node.id;
        if (anyUserAttribute(node.attributes) || carriesUserMarks(node)) touched.insert(node.id);
    }
    auto chats = withNodeChats(std::move(database), std::move(ids), std::move(touched));
    co_return co_await chats;
}

namespace {

QCoro::Task<std::optional<RevertPlan>> planOfRun(std::shared_ptr<MapDatabase> database, AnalysisRun run) {
    if (run.mapId.isEmpty()) co_return std::nullopt;
    const QString runId = run.id;
    const QString mapId = run.mapId;
    auto mapRow = database->mapById(mapId);
    if (!(co_await mapRow)) co_return std::nullopt;
    const AnalysisRunStore store(database);

    PlanInputs in;
    in.run = std::move(run);
    auto events = store.eventRowsOf(runId, -1);
    in.journal = readStoredRunJournal(co_await events);
    auto sheets = database->sheetsOfMap(mapId);
    for (const DbSheet& sheet : co_await sheets) in.rootIds.insert(sheet.rootNodeId);
    auto linksAndNodes = database->linksAndNodesWhere(mapId, mayCarryRun(runId));
    std::tie(in.links, in.nodes) = co_await linksAndNodes;
    // The journal's nodes mostly carry the run's id; only the others are read by their ids.
    QSet<QString> read;
    read.reserve(in.nodes.size());
    for (const NodeReading& reading : in.nodes) read.insert(reading.node.id);
    QStringList unread;
    for (const QString& nodeId : journalNodeIds(in.journal))
        if (!read.contains(nodeId)) {
            read.insert(nodeId);
            unread << nodeId;
        }
    if (!unread.isEmpty()) {
        auto named = database->loadNodesWhere(mapId, columnInIds(QStringLiteral("id"), unread));
        in.nodes << co_await named;
    }
    QSet<QString> journalAdded;
    for (const RevertNodePlan& added : in.journal.addedNodes) journalAdded.insert(added.nodeId);
    for (NodeReading& reading : in.nodes) {
        in.nodeById.insert(reading.node.id, &reading);
        // The rules look into the attributes of the nodes the journal did not add.
        if (!journalAdded.contains(reading.node.id)) withAttributes(reading);
    }

    const QList<RevertNodePlan> candidates = candidatesOf(in);
    QHash<QString, const RevertNodePlan*> candidateById;
    QStringList candidateIds;
    QSet<QString> touched;
    QStringList unhashedKeys;
    for (const RevertNodePlan& candidate : candidates) {
        candidateById.insert(candidate.nodeId, &candidate);
        candidateIds << candidate.nodeId;
        const NodeReading& reading = *in.nodeById.value(candidate.nodeId);
        if (hasUserAttribute(reading) || carriesUserMarks(reading.node)) touched.insert(candidate.nodeId);
        if (!candidate.hash) unhashedKeys << candidate.key;
    }
    auto additions = withNodeChats(database, std::move(candidateIds), std::move(touched));
    const QSet<QString> userTouched = co_await additions;
    // What the run recorded is needed only for candidates the journal gives no hash.
    QHash<QString, AnalysisRunNode> recordedByKey;
    if (!unhashedKeys.isEmpty()) {
        unhashedKeys.removeDuplicates();
        auto recorded = store.nodeRowsByKey(runId, unhashedKeys);
        const QHash<QString, SqlRow> rows = co_await recorded;
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            recordedByKey.insert(it.key(), AnalysisRunNode::fromRow(*it));
    }

    RevertPlan plan;
    plan.runId = runId;
    plan.mapId = mapId;
    plan.projectName = lastPathComponent(in.run.rootPath);

    // Parents as they will be once the run's moves are undone.
    QHash<QString, std::optional<QString>> parentOf;
    parentOf.reserve(in.links.size());
    for (const auto& [nodeId, parentId] : in.links) parentOf.insert(nodeId, parentId);
    for (auto it = in.journal.moves.cbegin(); it != in.journal.moves.cend(); ++it) {
        const QString& nodeId = it.key();
        const NodeMove& move = it.value();
        if (!parentOf.contains(nodeId) || candidateById.contains(nodeId)) continue;
        if (!move.from || !parentOf.contains(*move.from) || parentOf.value(nodeId) != move.to) continue;
        parentOf[nodeId] = move.from;
        plan.fieldRestores[nodeId].insert(QStringLiteral("parent_id"), *move.from);
    }
    QHash<QString, QStringList> childrenOf;
    for (const auto& [nodeId, parentId] : in.links)
        if (const std::optional<QString> parent = parentOf.value(nodeId)) childrenOf[*parent] << nodeId;

    const auto edited = [&](const RevertNodePlan& candidate) {
        const MapNode& node = in.nodeById.value(candidate.nodeId)->node;
        if (userTouched.contains(candidate.nodeId)) return true;
        if (candidate.hash) return AnalysisHash::parse(candidate.hash).userChanged(node);
        const auto recorded = recordedByKey.constFind(candidate.key);
        return differsFromRecord(node, recorded == recordedByKey.cend() ? nullptr : &*recorded);
    };
    QHash<QString, bool> stays;
    const auto knownStay = [&](const QString& nodeId) -> std::optional<bool> {
        if (!candidateById.contains(nodeId)) return true;
        if (const auto known = stays.constFind(nodeId); known != stays.constEnd()) return *known;
        // Going while decided, so that a cycle goes.
        stays.insert(nodeId, false);
        return std::nullopt;
    };
    const auto decideStay = [&](const QString& nodeId, bool childStays, bool) {
        std::optional<RevertKeepReason> reason;
        if (edited(*candidateById.value(nodeId))) reason = RevertKeepReason::edited;
        else if (childStays) reason = RevertKeepReason::holdsKept;
        if (reason) plan.keepReasons.append({nodeId, *reason});
        stays.insert(nodeId, reason.has_value());
        return reason.has_value();
    };
    for (const RevertNodePlan& candidate : candidates) answerBranch(candidate.nodeId, childrenOf, knownStay, decideStay);

    const auto branchSize = [&](const QString& nodeId) {
        int size = 0;
        QSet<QString> counted;
        QStringList pending{nodeId};
        while (!pending.isEmpty()) {
            const QString id = pending.takeLast();
            if (counted.contains(id)) continue;
            counted.insert(id);
            ++size;
            pending << childrenOf.value(id);
        }
        return size;
    };
    const auto goes = [&](const QString& nodeId) { return candidateById.contains(nodeId) && !stays.value(nodeId); };
    for (const RevertNodePlan& candidate : candidates) {
        if (!goes(candidate.nodeId)) continue;
        const std::optional<QString> parent = parentOf.value(candidate.nodeId);
        if (parent && goes(*parent)) continue;
        plan.removalRoots << candidate.nodeId;
        plan.removedCount += branchSize(candidate.nodeId);
    }

    // Kept additions become ordinary nodes: they lose every reserved attribute.
    for (const auto& [nodeId, reason] : plan.keepReasons) {
        const MapNode& node = withAttributes(*in.nodeById.value(nodeId));
        const QList<NodeAttribute> ordinary = userAttributes(node.attributes);
        if (ordinary.size() != node.attributes.size()) plan.attributeRestores.insert(nodeId, {ordinary, node.attributes});
    }
    // A mark goes back only while the attribute still holds the marked value.
    for (auto it = in.journal.marks.cbegin(); it != in.journal.marks.cend(); ++it) {
        NodeReading* reading = in.nodeById.value(it.key());
        if (!reading || candidateById.contains(reading->node.id)) continue;
        const MapNode* node = &withAttributes(*reading);
        ReservedAttributeChanges restores;
        for (const auto& [key, change] : it.value())
            if (isReservedAttributeKey(key) && attributeValue(*node, key) == change.set && change.before != change.set)
                restores.append({key, change.before});
        if (!restores.isEmpty())
            plan.attributeRestores.insert(node->id,
                                          {applyReservedAttributeUpdates(node->attributes, restores), node->attributes});
    }
    // A field goes back only while it still holds exactly what the analysis wrote.
    for (auto it = in.journal.updates.cbegin(); it != in.journal.updates.cend(); ++it) {
        NodeReading* reading = in.nodeById.value(it.key());
        if (!reading || candidateById.contains(reading->node.id)) continue;
        const MapNode* node = &withAttributes(*reading);
        const JournalNodeUpdate& update = it.value();
        const AnalysisHash written = AnalysisHash::parse(update.afterHash);
        const AnalysisHash current = nodeContentHash(*node);
        NodeFieldRestore fields;
        if (update.before.contains(QStringLiteral("text")) && written.t && written.t == current.t)
            fields.insert(QStringLiteral("node_text"),
                          jsonText(update.before.value(QStringLiteral("text"))).value_or(QString()));
        if (update.before.contains(QStringLiteral("detail")) && written.d && written.d == current.d)
            fields.insert(QStringLiteral("detail_html"), textOrNull(update.before.value(QStringLiteral("detail"))));
        if (update.before.contains(QStringLiteral("style")) && update.afterStyle &&
            styleText(node->style) == *update.afterStyle) {
            fields.insert(QStringLiteral("style_json"), textOrNull(update.before.value(QStringLiteral("style"))));
            fields.insert(QStringLiteral("icons_json"),
                          listKeepingUserEntries(update.before.value(QStringLiteral("icons")), node->icons, roleIcons()));
            fields.insert(QStringLiteral("tags_json"),
                          listKeepingUserEntries(update.before.value(QStringLiteral("tags")), node->tags, roleTags()));
            const ReservedAttributeChanges role{{kRole, jsonText(update.before.value(QStringLiteral("role")))}};
            const auto restore = plan.attributeRestores.constFind(node->id);
            const QList<NodeAttribute> base =
                restore != plan.attributeRestores.constEnd() ? restore->target : node->attributes;
            plan.attributeRestores.insert(node->id, {applyReservedAttributeUpdates(base, role), node->attributes});
        }
        if (!fields.isEmpty()) plan.fieldRestores[node->id].insert(fields);
    }

    if (!in.journal.contributionIds.isEmpty()) {
        for (const QStringList& chunk : chunksOf(in.journal.contributionIds)) {
            const SqlFilter inChunk = columnInIds(QStringLiteral("id"), chunk);
            auto select = database->selectRows(
                QStringLiteral("SELECT id, node_id FROM ai_contributions WHERE ") + inChunk.sql, inChunk.arguments);
            for (const SqlRow& row : co_await select) {
                const SqlValue nodeId = row.value(QStringLiteral("node_id"));
                const SqlValue id = row.value(QStringLiteral("id"));
                if (!std::holds_alternative<QString>(id)) continue;
                if (std::holds_alternative<QString>(nodeId) && candidateById.contains(std::get<QString>(nodeId)))
                    continue;
                plan.contributionIds << std::get<QString>(id);
            }
        }
    }
    co_return plan;
}

}  // namespace

QCoro::Task<std::optional<RevertPlan>> buildRevertPlan(std::shared_ptr<MapDatabase> database, QString runId) {
    const AnalysisRunStore store(database);
    auto load = store.runById(runId);
    std::optional<AnalysisRun> run = co_await load;
    if (!run) co_return std::nullopt;
    auto build = planOfRun(std::move(database), std::move(*run));
    co_return co_await build;
}

QCoro::Task<std::optional<RevertPlan>> planRevert(std::shared_ptr<MapDatabase> database, LiveSessionReader liveSession,
                                                  QString mapId, QString sheetId) {
    const AnalysisRunStore store(database);
    auto latest = store.latestRunFor(mapId, sheetId);
    std::optional<AnalysisRun> run = co_await latest;
    if (!run || revertRefusal(runStanding(*run, liveSession))) co_return std::nullopt;
    auto build = planOfRun(std::move(database), std::move(*run));
    co_return co_await build;
}

QCoro::Task<QSet<QString>> unrecordedNodesOfRun(std::shared_ptr<MapDatabase> database, const AnalysisRunStore& store,
                                                MapDocument document, QString sheetId, QString rootNodeId,
                                                StoredRun run) {
    QSet<QString> recorded;
    for (const AnalysisRunNode& node : run.runNodes) recorded.insert(node.key);
    const QList<MapNode> sheetNodes = nodesOfSheet(document, sheetId);
    QList<MapNode> suspects;
    for (const MapNode& node : sheetNodes) {
        if (node.id == rootNodeId || attributeValue(node, kRunId) != run.run.id) continue;
        const std::optional<QString> key = analysisKeyOf(node);
        if (!key || !recorded.contains(*key)) suspects << node;
    }
    if (suspects.isEmpty()) co_return QSet<QString>();
    auto events = store.eventRowsOf(run.run.id, -1);
    const RunJournal journal = readStoredRunJournal(co_await events);
    auto additions = nodesWithUserAdditions(database, suspects);
    const QSet<QString> userTouched = co_await additions;

    QHash<QString, const MapNode*> suspectById;
    for (const MapNode& node : suspects) suspectById.insert(node.id, &node);
    QHash<QString, QStringList> childrenOf;
    for (const MapNode& node : sheetNodes)
        if (node.parentId) childrenOf[*node.parentId] << node.id;

    const auto mayGo = [&](const MapNode& node) {
        if (journal.stackOwnedIds.contains(node.id) || hasAttribute(node, kManual) || userTouched.contains(node.id))
            return false;
        const RevertNodePlan* added = journal.addedNode(node.id);
        const std::optional<QString> hash =
            added && added->hash ? added->hash : attributeValue(node, kHash);
        return hash && !AnalysisHash::parse(hash).userChanged(node);
    };
    QHash<QString, bool> belongs;
    const auto knownBelonging = [&](const QString& nodeId) -> std::optional<bool> {
        if (const auto known = belongs.constFind(nodeId); known != belongs.constEnd()) return *known;
        // Met again while being decided: it does not belong.
        belongs.insert(nodeId, false);
        return std::nullopt;
    };
    const auto decideBelonging = [&](const QString& nodeId, bool, bool allChildrenBelong) {
        const MapNode* node = suspectById.value(nodeId);
        const bool all = node && mayGo(*node) && allChildrenBelong;
        belongs.insert(nodeId, all);
        return all;
    };
    QSet<QString> result;
    for (const MapNode& node : suspects)
        if (answerBranch(node.id, childrenOf, knownBelonging, decideBelonging)) result.insert(node.id);
    co_return result;
}

}  // namespace tarnwell
