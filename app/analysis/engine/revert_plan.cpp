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
// cannot exhaust the stack. `childrenOf(node)` lists a node's children; `known(node)` gives an answer
// that needs no walk, or marks the node as being decided (so that a cycle ends) and gives none;
// `decide(node, anyChild, everyChild)` answers a node once its children are answered.
template <class Node, class Children, class Known, class Decide>
bool answerBranch(const Node& start, Children childrenOf, Known known, Decide decide) {
    struct Open {
        Node id;
        QList<Node> children;
        qsizetype next = 0;
        bool anyChild = false;
        bool everyChild = true;
    };
    if (const std::optional<bool> answer = known(start)) return *answer;
    std::vector<Open> open{{start, childrenOf(start)}};
    while (true) {
        Open& top = open.back();
        if (top.next < top.children.size()) {
            const Node child = top.children[top.next++];
            if (const std::optional<bool> answer = known(child)) {
                top.anyChild = top.anyChild || *answer;
                top.everyChild = top.everyChild && *answer;
            } else {
                open.push_back({child, childrenOf(child)});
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
    // Each node id has one place: that of its last row among the links, or after them for a node
    // read that the links lack. The rules work on places, so that an id is looked up once.
    QHash<QString, qsizetype> placeOf;
    // By place: the id, the parent id (none after the links), the node's last reading in `nodes`
    // (-1 when not read), and whether it is the root of a sheet.
    QStringList idAt;
    QList<std::optional<QString>> parentIdAt;
    QList<qsizetype> readingAt;
    QList<bool> rootAt;
    // The place of each of `nodes`.
    QList<qsizetype> placeOfReading;
    // The places of the links come first.
    qsizetype linkedPlaces = 0;

    qsizetype place(const QString& nodeId) const { return placeOf.value(nodeId, -1); }
    NodeReading* readingOf(qsizetype place) {
        return place < 0 || readingAt[place] < 0 ? nullptr : &nodes[readingAt[place]];
    }
    qsizetype newPlace(const QString& nodeId) {
        const qsizetype place = idAt.size();
        placeOf.insert(nodeId, place);
        idAt << nodeId;
        parentIdAt << std::nullopt;
        readingAt << -1;
        rootAt << false;
        return place;
    }
};

// The places of the links: a later row of an id takes the place of an earlier one, as a map keyed
// by id would.
void placeLinks(PlanInputs& in) {
    const qsizetype count = in.links.size();
    in.placeOf.reserve(count);
    in.idAt.reserve(count);
    in.parentIdAt.reserve(count);
    for (const auto& [nodeId, parentId] : in.links) {
        const qsizetype known = in.placeOf.size();
        qsizetype& place = in.placeOf[nodeId];
        if (in.placeOf.size() == known) {
            in.parentIdAt[place] = parentId;
            continue;
        }
        place = in.idAt.size();
        in.idAt << nodeId;
        in.parentIdAt << parentId;
    }
    in.linkedPlaces = in.idAt.size();
    in.readingAt = QList<qsizetype>(in.idAt.size(), -1);
    in.rootAt = QList<bool>(in.idAt.size(), false);
}

// The place of each link's row, in row order.
QList<qsizetype> placesOfRows(const PlanInputs& in) {
    QList<qsizetype> places;
    places.reserve(in.links.size());
    // Without repeated ids the rows are the places.
    const bool distinct = in.placeOf.size() == in.links.size();
    for (qsizetype row = 0; row < in.links.size(); ++row) places << (distinct ? row : in.place(in.links[row].first));
    return places;
}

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

struct Candidates {
    QList<RevertNodePlan> plans;
    // The place of each, and by place the candidate's index (-1 for none).
    QList<qsizetype> places;
    QList<qsizetype> atPlace;
};

// The journal's additions on the map (their places given), then the nodes the run wrote without a
// journal entry.
Candidates candidatesOf(PlanInputs& in, const QList<qsizetype>& addedPlaces) {
    Candidates chosen;
    chosen.atPlace = QList<qsizetype>(in.idAt.size(), -1);
    const auto choose = [&](qsizetype place, RevertNodePlan plan) {
        chosen.atPlace[place] = chosen.plans.size();
        chosen.plans << std::move(plan);
        chosen.places << place;
    };
    for (qsizetype i = 0; i < in.journal.addedNodes.size(); ++i) {
        const qsizetype place = addedPlaces[i];
        if (!in.readingOf(place) || in.rootAt[place] || chosen.atPlace[place] >= 0) continue;
        choose(place, in.journal.addedNodes[i]);
    }
    QSet<QString> changed;
    for (auto it = in.journal.updates.cbegin(); it != in.journal.updates.cend(); ++it) changed.insert(it.key());
    for (auto it = in.journal.moves.cbegin(); it != in.journal.moves.cend(); ++it) changed.insert(it.key());
    for (auto it = in.journal.marks.cbegin(); it != in.journal.marks.cend(); ++it) changed.insert(it.key());
    const qint64 startSecond = in.run.startedAt.secondsSinceEpoch();
    for (qsizetype at = 0; at < in.nodes.size(); ++at) {
        const MapNode& node = in.nodes[at].node;
        const qsizetype place = in.placeOfReading[at];
        if (chosen.atPlace[place] >= 0 || in.rootAt[place] || in.journal.stackOwnedIds.contains(node.id)) continue;
        if (hasAttribute(node, kManual) || attributeValue(node, kRunId) != in.run.id) continue;
        if (changed.contains(node.id) || node.createdAt.secondsSinceEpoch() < startSecond) continue;
        choose(place, RevertNodePlan{node.id, analysisKeyOf(node).value_or(QString()), std::nullopt});
    }
    return chosen;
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
    std::shared_ptr<const NodeLinksRead> tableLinks;
    auto linksAndNodes = database->linksAndNodesWhere(mapId, mayCarryRun(runId), &tableLinks);
    std::tie(in.links, in.nodes) = co_await linksAndNodes;
    placeLinks(in);
    const QList<qsizetype> rowPlaces = placesOfRows(in);
    // The rows read come in row order, as the links do, so most are found by walking the links.
    qsizetype row = 0;
    const auto placeReadings = [&](qsizetype from) {
        for (qsizetype at = from; at < in.nodes.size(); ++at) {
            const QString& nodeId = in.nodes[at].node.id;
            while (row < in.links.size() && in.links[row].first != nodeId) ++row;
            qsizetype place = row < in.links.size() ? rowPlaces[row] : in.place(nodeId);
            if (place < 0) place = in.newPlace(nodeId);
            in.readingAt[place] = at;
            in.placeOfReading << place;
        }
    };
    placeReadings(0);
    // The journal's nodes mostly carry the run's id; only the others are read by their ids.
    QList<qsizetype> addedPlaces;
    addedPlaces.reserve(in.journal.addedNodes.size());
    for (const RevertNodePlan& added : in.journal.addedNodes) addedPlaces << in.place(added.nodeId);
    QList<bool> named(in.idAt.size(), false);
    QSet<QString> namedElsewhere;
    QStringList unread;
    const auto name = [&](const QString& nodeId, qsizetype place) {
        if (place >= 0 ? in.readingAt[place] >= 0 || std::exchange(named[place], true)
                       : namedElsewhere.contains(nodeId))
            return;
        if (place < 0) namedElsewhere.insert(nodeId);
        unread << nodeId;
    };
    for (qsizetype i = 0; i < addedPlaces.size(); ++i) name(in.journal.addedNodes[i].nodeId, addedPlaces[i]);
    for (auto it = in.journal.updates.cbegin(); it != in.journal.updates.cend(); ++it)
        name(it.key(), in.place(it.key()));
    for (auto it = in.journal.marks.cbegin(); it != in.journal.marks.cend(); ++it) name(it.key(), in.place(it.key()));
    if (!unread.isEmpty()) {
        auto namedNodes = database->loadNodesWhere(mapId, columnInIds(QStringLiteral("id"), unread));
        const qsizetype from = in.nodes.size();
        in.nodes << co_await namedNodes;
        row = in.links.size();
        placeReadings(from);
        // A node the links lack has a place only now.
        for (qsizetype i = 0; i < addedPlaces.size(); ++i)
            if (addedPlaces[i] < 0) addedPlaces[i] = in.place(in.journal.addedNodes[i].nodeId);
    }
    for (const QString& rootId : in.rootIds)
        if (const qsizetype place = in.place(rootId); place >= 0) in.rootAt[place] = true;
    QList<bool> journalAdded(in.idAt.size(), false);
    for (const qsizetype place : addedPlaces)
        if (place >= 0) journalAdded[place] = true;
    // The rules look into the attributes of the nodes the journal did not add.
    for (qsizetype at = 0; at < in.nodes.size(); ++at)
        if (!journalAdded[in.placeOfReading[at]]) withAttributes(in.nodes[at]);

    const Candidates candidates = candidatesOf(in, addedPlaces);
    QStringList candidateIds;
    QSet<QString> touched;
    QStringList unhashedKeys;
    for (qsizetype i = 0; i < candidates.plans.size(); ++i) {
        const RevertNodePlan& candidate = candidates.plans[i];
        candidateIds << candidate.nodeId;
        const NodeReading& reading = *in.readingOf(candidates.places[i]);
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
    plan.tableLinks = std::move(tableLinks);

    // Parents as they will be once the run's moves are undone; only the links have parents.
    const auto isLinked = [&](qsizetype place) { return place >= 0 && place < in.linkedPlaces; };
    for (auto it = in.journal.moves.cbegin(); it != in.journal.moves.cend(); ++it) {
        const QString& nodeId = it.key();
        const NodeMove& move = it.value();
        const qsizetype place = in.place(nodeId);
        if (!isLinked(place) || candidates.atPlace[place] >= 0) continue;
        if (!move.from || !isLinked(in.place(*move.from)) || in.parentIdAt[place] != move.to) continue;
        in.parentIdAt[place] = move.from;
        plan.fieldRestores[nodeId].insert(QStringLiteral("parent_id"), *move.from);
    }
    // The children of each place, in row order, and the parent's place (-1 for none); a parent
    // outside the links has a place when read.
    QList<QList<qsizetype>> childrenAt(in.idAt.size());
    QList<qsizetype> parentPlaceAt(in.idAt.size(), -1);
    {
        // Siblings mostly follow one another, and a chain's parent is the row before.
        const QString* lastParent = nullptr;
        qsizetype lastParentPlace = -1;
        for (qsizetype row = 0; row < rowPlaces.size(); ++row) {
            const qsizetype place = rowPlaces[row];
            const std::optional<QString>& parent = in.parentIdAt[place];
            if (!parent) continue;
            if (!lastParent || *lastParent != *parent) {
                const bool rowBefore = row > 0 && in.idAt[rowPlaces[row - 1]] == *parent;
                lastParentPlace = rowBefore ? rowPlaces[row - 1] : in.place(*parent);
                lastParent = &*parent;
            }
            parentPlaceAt[place] = lastParentPlace;
            if (lastParentPlace >= 0) childrenAt[lastParentPlace] << place;
        }
    }
    const auto candidateAt = [&](qsizetype place) -> const RevertNodePlan* {
        const qsizetype index = place < 0 ? -1 : candidates.atPlace[place];
        return index < 0 ? nullptr : &candidates.plans[index];
    };

    const auto edited = [&](qsizetype place) {
        const RevertNodePlan& candidate = *candidateAt(place);
        const MapNode& node = in.readingOf(place)->node;
        if (userTouched.contains(candidate.nodeId)) return true;
        if (candidate.hash) return AnalysisHash::parse(candidate.hash).userChanged(node);
        const auto recorded = recordedByKey.constFind(candidate.key);
        return differsFromRecord(node, recorded == recordedByKey.cend() ? nullptr : &*recorded);
    };
    // By place: 1 stays, 0 goes (also while being decided, so that a cycle goes), -1 not decided.
    QList<qint8> stays(in.idAt.size(), -1);
    const auto knownStay = [&](qsizetype place) -> std::optional<bool> {
        if (!candidateAt(place)) return true;
        if (stays[place] >= 0) return stays[place] == 1;
        stays[place] = 0;
        return std::nullopt;
    };
    const auto decideStay = [&](qsizetype place, bool childStays, bool) {
        std::optional<RevertKeepReason> reason;
        if (edited(place)) reason = RevertKeepReason::edited;
        else if (childStays) reason = RevertKeepReason::holdsKept;
        if (reason) plan.keepReasons.append({in.idAt[place], *reason});
        stays[place] = reason ? 1 : 0;
        return reason.has_value();
    };
    const auto children = [&](qsizetype place) { return childrenAt[place]; };
    for (const qsizetype place : candidates.places) answerBranch(place, children, knownStay, decideStay);

    // Each branch counted on its own; a node met again (a cycle) counts once.
    QList<qsizetype> countedFor(in.idAt.size(), -1);
    const auto branchSize = [&](qsizetype root) {
        int size = 0;
        QList<qsizetype> pending{root};
        while (!pending.isEmpty()) {
            const qsizetype place = pending.takeLast();
            if (countedFor[place] == root) continue;
            countedFor[place] = root;
            ++size;
            pending << childrenAt[place];
        }
        return size;
    };
    const auto goes = [&](qsizetype place) { return candidateAt(place) && stays[place] != 1; };
    for (qsizetype i = 0; i < candidates.plans.size(); ++i) {
        const qsizetype place = candidates.places[i];
        if (!goes(place)) continue;
        if (goes(parentPlaceAt[place])) continue;
        plan.removalRoots << candidates.plans[i].nodeId;
        plan.removedCount += branchSize(place);
    }

    // Kept additions become ordinary nodes: they lose every reserved attribute.
    for (const auto& [nodeId, reason] : plan.keepReasons) {
        const MapNode& node = withAttributes(*in.readingOf(in.place(nodeId)));
        const QList<NodeAttribute> ordinary = userAttributes(node.attributes);
        if (ordinary.size() != node.attributes.size()) plan.attributeRestores.insert(nodeId, {ordinary, node.attributes});
    }
    // A mark goes back only while the attribute still holds the marked value.
    for (auto it = in.journal.marks.cbegin(); it != in.journal.marks.cend(); ++it) {
        const qsizetype place = in.place(it.key());
        NodeReading* reading = in.readingOf(place);
        if (!reading || candidateAt(place)) continue;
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
        const qsizetype place = in.place(it.key());
        NodeReading* reading = in.readingOf(place);
        if (!reading || candidateAt(place)) continue;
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
                if (std::holds_alternative<QString>(nodeId) && candidateAt(in.place(std::get<QString>(nodeId))))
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
        if (answerBranch(
                node.id, [&](const QString& id) { return childrenOf.value(id); }, knownBelonging, decideBelonging))
            result.insert(node.id);
    co_return result;
}

}  // namespace tarnwell
