/*
 * Turns a batch of map edits into one ordered list of undoable commands, with the ids,
 * contribution rows and skipped indexes that describe the outcome. A first pass resolves node
 * references through a lookup table, refuses edits it cannot place and records the accepted ones
 * as a plan, while the content they leave behind is gathered for measuring. The layout then gives
 * new nodes their positions, and a second pass walks the plan, building commands from the node
 * state the earlier ones leave. The order matters: deletions are collected before edits are
 * compiled, positions are set before add commands are built, and realignment comes last.
 */
#include "app/edits/edit_compilation.h"

#include "app/core/uuid.h"
#include "app/db/content_preview.h"
#include "app/editor/commands/add_node_command.h"
#include "app/editor/commands/add_relation_command.h"
#include "app/editor/commands/append_detail_command.h"
#include "app/editor/commands/append_note_command.h"
#include "app/editor/commands/delete_node_command.h"
#include "app/editor/commands/html_paragraph.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/richtext/math_text.h"
#include "app/editor/commands/restyle_node_command.h"
#include "app/editor/commands/set_detail_command.h"
#include "app/editor/commands/set_icons_command.h"
#include "app/editor/commands/set_link_command.h"
#include "app/editor/commands/set_note_command.h"
#include "app/editor/commands/set_tags_command.h"
#include "app/editor/node_icons.h"
#include "app/model/role_palette.h"
#include "app/logging/logger.h"
#include "app/model/reserved_attributes.h"

#include <QRegularExpression>

#include <algorithm>

namespace tarnwell {

namespace {

const QString kRoleAttribute = QString::fromUtf16(kAnalysisRoleKey);

// An accepted edit with its reference resolved to a full id and its values cleaned. Just the
// fields its action uses are filled in. For a relation, nodeId is the source node, so the source
// is what gets reported as changed.
struct PlannedEdit {
    MapEditAction action;
    QString nodeId;
    std::optional<QString> text{};
    std::optional<QString> link{};
    std::optional<QString> html{};
    std::optional<QString> role{};
    std::optional<NodeStyle> style{};
    std::optional<QStringList> icons{};
    std::optional<QStringList> tags{};
    std::optional<QList<NodeAttribute>> attributes{};
    std::optional<MapEdge> relation{};
};

void appendOnce(QStringList& list, const QString& id) {
    if (!list.contains(id)) list.append(id);
}

// Keeps the order of the list. The end of a run uses it to take out nodes that were recorded
// before a later edit deleted them.
QStringList withoutIds(const QStringList& ids, const QSet<QString>& removed) {
    QStringList kept;
    for (const QString& id : ids)
        if (!removed.contains(id)) kept.append(id);
    return kept;
}

// Trimmed, without empty entries and repeats (the first stays).
QStringList cleanStringList(const QStringList& items) {
    // Entries are trimmed before they are compared, so " a" and "a" count as one. Case still
    // matters, which is why setIcons lowers its names before calling this.
    QStringList cleaned;
    for (const QString& item : items) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty() && !cleaned.contains(trimmed)) cleaned.append(trimmed);
    }
    return cleaned;
}

// The name is compared exactly as written, so callers pass it already trimmed and in lower case.
bool isDrawableIcon(const QString& name) { return nodeIconIds().contains(name); }

QStringList paperIdsIn(const QString& text) {
    // The version suffix lies outside the captured group: "see 2301.01234v2" yields "2301.01234".
    // The lookbehind keeps a match from starting inside a word or a longer number, so
    // "12301.01234" yields nothing, while an id after the slash of a URL is still found.
    static const QRegularExpression paperIdPattern(
        QStringLiteral(R"re((?<![\w.])(\d{4}\.\d{4,5}|[a-z][a-z\-]*(?:\.[A-Z]{2})?/\d{7})(?:v\d+)?)re"));
    QStringList ids;
    for (auto matches = paperIdPattern.globalMatch(text); matches.hasNext();) ids.append(matches.next().captured(1));
    return ids;
}

// Ids from the text come before those from the URL, and an id named in both appears twice. That
// does no harm to the check below, which tests membership.
QStringList citedIds(const std::optional<QString>& text, const std::optional<QString>& url) {
    return paperIdsIn(text.value_or(QString())) + paperIdsIn(url.value_or(QString()));
}

// Every paper id the texts name was returned by the run's paper tools, and they name at least one.
bool citesReturnedPaper(const std::optional<QSet<QString>>& returned, const std::optional<QString>& text,
                        const std::optional<QString>& url) {
    // Without a set of returned ids there is nothing to check against, so the citation does not
    // count. The set is expected to hold ids without a version, because paperIdsIn cuts the
    // version off.
    if (!returned) return false;
    const QStringList ids = citedIds(text, url);
    // std::all_of is true for an empty list, so without this test a text that names no paper would
    // count as citing a returned one.
    if (ids.isEmpty()) return false;
    return std::all_of(ids.cbegin(), ids.cend(), [&](const QString& id) { return returned->contains(id); });
}

// Stricter than paperIdsIn: the "arXiv:" prefix is required and the version is kept, so the link
// leads to the version cited. Naming one id twice still gives that id, but v1 and v2 of the same
// paper are two different strings and give none, as do two papers.
std::optional<QString> singleCitedPaper(const QString& text) {
    static const QRegularExpression arxivCitePattern(
        QStringLiteral(R"re(arXiv:\s?(\d{4}\.\d{4,5}(?:v\d+)?|[a-z-]+(?:\.[A-Z]{2})?/\d{7}))re"));
    QStringList cited;
    for (auto matches = arxivCitePattern.globalMatch(text); matches.hasNext();)
        appendOnce(cited, matches.next().captured(1));
    if (cited.size() != 1) return std::nullopt;
    return cited.first();
}

// The node's own entries first (one per key, the edit's value where it names the key), the edit's
// new keys after them, the node's reserved entries last and untouched.
QList<NodeAttribute> mergeEditedAttributes(const QList<NodeAttribute>& current, const QList<NodeAttribute>& edited) {
    // Example: a node with a=1 and b=2, edited with b=3 and c=4, ends as a=1, b=3, c=4, followed
    // by its reserved entries.
    QList<NodeAttribute> merged;
    QSet<QString> keys;
    for (const NodeAttribute& entry : current) {
        // Reserved entries are left out here because mergeReservedAttributes puts them back from
        // `current`; keeping them would list them twice.
        if (isReservedAttributeKey(entry.key) || keys.contains(entry.key)) continue;
        keys.insert(entry.key);
        const auto named = std::find_if(edited.cbegin(), edited.cend(),
                                        [&](const NodeAttribute& change) { return change.key == entry.key; });
        merged.append(named == edited.cend() ? entry : NodeAttribute{entry.key, named->value});
    }
    for (const NodeAttribute& change : edited) {
        // By now `keys` holds the node's own keys, so an edited entry whose value was already
        // taken over above is not appended again.
        if (keys.contains(change.key)) continue;
        keys.insert(change.key);
        merged.append(change);
    }
    return mergeReservedAttributes(current, merged);
}

// Works out the node as the edit leaves it, in memory. The run stores the result so that the next
// edit of the same node starts from it: two appended details stack up instead of the second
// replacing the first. An added node passes through unchanged because it was built complete when
// the edit was compiled.
MapNode applyEditToNode(const MapNode& node, const PlannedEdit& edit) {
    switch (edit.action) {
        case MapEditAction::renameNode: return node.copyWith({.text = edit.text});
        case MapEditAction::appendDetail:
            return node.copyWith({.detailHtml = appendHtmlParagraph(node.detailHtml, edit.text.value_or(QString()))});
        case MapEditAction::appendNote:
            return node.copyWith({.noteHtml = appendHtmlParagraph(node.noteHtml, edit.text.value_or(QString()))});
        // An absent field means "leave as is" to copyWith, so removing a link needs its own flag.
        case MapEditAction::setLink: return node.copyWith({.link = edit.link, .clearLink = !edit.link});
        case MapEditAction::setNote: return node.copyWith({.noteHtml = edit.html});
        case MapEditAction::setDetail: return node.copyWith({.detailHtml = edit.html});
        case MapEditAction::setStyle:
            // The role is stored as an attribute together with the looks it brings, so style,
            // icons, tags and role change within one edit.
            return node.copyWith({.style = edit.style,
                                  .icons = edit.icons,
                                  .tags = edit.tags,
                                  .attributes = applyReservedAttributeUpdates(node.attributes,
                                                                              {{kRoleAttribute, edit.role}})});
        case MapEditAction::setTags: return node.copyWith({.tags = edit.tags});
        case MapEditAction::setIcons: return node.copyWith({.icons = edit.icons});
        case MapEditAction::setAttributes:
            // The list can be dereferenced unchecked because a setAttributes edit is planned only
            // with at least one attribute left.
            return node.copyWith({.attributes = mergeEditedAttributes(node.attributes, *edit.attributes)});
        case MapEditAction::addChild:
        case MapEditAction::deleteNode:
        case MapEditAction::addRelation: return node;
    }
    return node;
}

// `before` must be the node as the preceding commands leave it, and `after` the result of
// applyEditToNode on it. Rename and append commands take the raw text, while the setters take the
// finished value from `after`. Relations get null here, since they have no node state to change;
// the run builds their command itself.
std::shared_ptr<EditCommand> commandForEdit(const std::shared_ptr<MapDatabase>& database, const UndoHistory& history,
                                            const MapNode& before, const MapNode& after, const PlannedEdit& edit,
                                            const QString& rootId) {
    switch (edit.action) {
        case MapEditAction::addChild: return std::make_shared<AddNodeCommand>(database, history, before);
        case MapEditAction::renameNode:
            return std::make_shared<RenameNodeCommand>(database, history, before, edit.text.value_or(QString()));
        case MapEditAction::deleteNode: return std::make_shared<DeleteNodeCommand>(database, history, before, rootId);
        case MapEditAction::appendDetail:
            return std::make_shared<AppendDetailCommand>(database, history, before, edit.text.value_or(QString()));
        case MapEditAction::appendNote:
            return std::make_shared<AppendNoteCommand>(database, history, before, edit.text.value_or(QString()));
        case MapEditAction::setLink: return std::make_shared<SetLinkCommand>(database, history, before, edit.link);
        case MapEditAction::setNote: return std::make_shared<SetNoteCommand>(database, history, before, after.noteHtml);
        case MapEditAction::setDetail:
            return std::make_shared<SetDetailCommand>(database, history, before, after.detailHtml);
        case MapEditAction::setStyle: {
            // Four commands run one after another on the same node, so each is given the state the
            // previous one leaves. Handing `before` to all of them would make the later ones start
            // from a style, icons or tags that have already changed.
            const MapNode restyled = before.copyWith({.style = after.style});
            const MapNode withIcons = restyled.copyWith({.icons = after.icons});
            const MapNode withTags = withIcons.copyWith({.tags = after.tags});
            CompoundCommand::Steps steps{
                std::make_shared<RestyleNodeCommand>(database, history, before, after.style),
                std::make_shared<SetIconsCommand>(database, history, restyled, after.icons),
                std::make_shared<SetTagsCommand>(database, history, withIcons, after.tags),
                std::make_shared<SetAttributesCommand>(database, history, withTags, after.attributes)};
            return std::make_shared<CompoundCommand>(std::move(steps), QStringLiteral("Style node"));
        }
        case MapEditAction::setTags: return std::make_shared<SetTagsCommand>(database, history, before, after.tags);
        case MapEditAction::setIcons: return std::make_shared<SetIconsCommand>(database, history, before, after.icons);
        case MapEditAction::setAttributes:
            return std::make_shared<SetAttributesCommand>(database, history, before, after.attributes);
        case MapEditAction::addRelation: break;
    }
    return nullptr;
}

// The separator keeps the parts apart: without it "ab" + "c" and "a" + "bc" would give the same
// key. Direction counts, so a relation from A to B does not block one from B to A. Callers trim
// the label first.
QString relationKey(const QString& source, const QString& target, const QString& label) {
    return source + QChar(0x1f) + target + QChar(0x1f) + label;
}

// Good for a single run, because the tables, the plan and the result are filled as it goes and
// never reset. Several members are references to the caller's arguments, so the object must not
// outlive the call that made it.
class Compilation {
public:
    // The timestamp is read through database_, not the parameter, which has been moved from by
    // then; this relies on database_ being declared before now_. That one time is used for the
    // batch's new nodes and contribution rows alike.
    Compilation(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const QList<MapEdit>& edits,
                const std::optional<QSet<QString>>& returnedPaperIds, const MapDocument& document,
                std::shared_ptr<NodeSizeMeasurer> measurer, const QString& modelName, const QString& sheetId,
                const EditCompileOptions& options)
        : database_(std::move(database)),
          history_(history),
          edits_(edits),
          returnedPaperIds_(returnedPaperIds),
          document_(document),
          measurer_(std::move(measurer)),
          modelName_(modelName),
          options_(options),
          now_(Timestamp::now(database_->clock())),
          nodes_({}) {
        const MapSheet* sheet = nullptr;
        for (const MapSheet& candidate : document.sheets)
            if (candidate.id == sheetId) sheet = &candidate;
        // An unknown sheet id falls back on the first sheet. A document without sheets keeps the
        // id as given and gets an empty root id and no nodes to work on.
        if (!sheet && !document.sheets.isEmpty()) sheet = &document.sheets.first();
        sheetId_ = sheet ? sheet->id : sheetId;
        rootId_ = sheet ? sheet->rootNodeId : QString();
        // Uses the sheet chosen above and not the id passed in, so after a fallback the nodes, the
        // new rows and the relations agree on the sheet.
        sheetNodes_ = nodesOfSheet(document, sheetId_);
        nodes_ = WorkingNodes(sheetNodes_);
        // Read as const, so the list stays shared with the document and the working nodes.
        for (const MapNode& node : std::as_const(sheetNodes_)) sheetNodeIds_.append(node.id);
    }

    CompiledEditBatch run();

private:
    void fillResolutionTable();
    void resolveFocus();
    void collectDeletions();
    bool compile(const MapEdit& edit);

    std::optional<QString> lookup(const QString& text) const;
    std::optional<QString> resolve(MapEditAction action, const std::optional<QString>& text, bool useFocus) const;
    std::optional<QString> resolveLive(MapEditAction action, const std::optional<QString>& text, bool useFocus) const;
    bool insideFocus(const QString& id) const;
    void addRow(const QString& nodeId, const QString& kind, const QString& preview);

    bool compileAddChild(const MapEdit& edit);
    bool compileDelete(const MapEdit& edit);
    bool compileRelation(const MapEdit& edit);

    CompoundCommand::Steps reservedAttributeCommands();
    // The node as the commands planned so far leave it, or the working node when none has touched
    // it. The id must be known to the working nodes, since the result of find is dereferenced. The
    // reference may point into plannedStates_, where an insertion can invalidate it, so callers
    // that insert take a copy first.
    const MapNode& currentState(const QString& id) const {
        const auto planned = plannedStates_.constFind(id);
        return planned != plannedStates_.constEnd() ? *planned : *nodes_.find(id);
    }

    std::shared_ptr<MapDatabase> database_;
    const UndoHistory& history_;
    const QList<MapEdit>& edits_;
    const std::optional<QSet<QString>>& returnedPaperIds_;
    const MapDocument& document_;
    std::shared_ptr<NodeSizeMeasurer> measurer_;
    QString modelName_;
    const EditCompileOptions& options_;
    Timestamp now_;

    QString sheetId_;
    QString rootId_;
    QList<MapNode> sheetNodes_;
    QStringList sheetNodeIds_;
    // Maps the spellings a reference may have to a full node id: full and short ids, analysis
    // keys, aliases, and the temporary ids and keys of added children. It grows while edits are
    // compiled, so a child can be named by the edits after it.
    QHash<QString, QString> table_;
    WorkingNodes nodes_;
    std::optional<QString> focus_;
    // Whole branches, not just the nodes named, plus made-up ids for children that were refused
    // because their parent is deleted.
    QSet<QString> deleted_;
    // The nodes whose delete edit was accepted. deleted_ cannot tell a repeated delete from a
    // first one, because collectDeletions has filled it before the first edit is compiled.
    QSet<QString> acceptedDeletes_;
    QStringList deleteTargets_;
    QSet<QString> relationKeys_;
    // The running content of changed nodes. The layout measures from it, and later edits of the
    // same batch build on it, as a second appended detail or a style set after icons do.
    ContentUpdates updates_;
    QList<PlannedEdit> planned_;
    QStringList added_;
    QList<AiContributionsCompanion> rows_;
    QStringList contentIds_;
    // Filled while commands are built, not while edits are compiled; until then the running
    // content is in updates_.
    QHash<QString, MapNode> plannedStates_;
    CompiledEditBatch result_;
};

// Entered in order of priority: ids and short ids first, then analysis keys, then aliases, where
// the latter two never replace an entry already there. The reserved size is an estimate, such as
// 220 for 100 nodes and 10 edits, and the table may grow past it.
void Compilation::fillResolutionTable() {
    table_.reserve(2 * sheetNodes_.size() + 2 * edits_.size());
    for (const MapNode& node : std::as_const(sheetNodes_)) {
        table_.insert(node.id, node.id);
        const QString shortId = shortNodeId(node.id);
        // An id of eight characters or fewer is its own short id and was inserted just above, so
        // the comparison with node.id keeps that case from being logged as a clash.
        const auto taken = table_.constFind(shortId);
        if (taken != table_.constEnd() && *taken != node.id)
            logDebug(QStringLiteral("[apply] two nodes share a short id; the later wins"));
        table_.insert(shortId, node.id);
    }
    // A separate loop, so that the ids of the whole sheet are in before the first key is tried.
    // When two nodes share a key, the first keeps it.
    for (const MapNode& node : std::as_const(sheetNodes_))
        if (const auto key = analysisKeyOf(node); key && !table_.contains(*key)) table_.insert(*key, node.id);
    for (const auto& [alias, nodeId] : options_.keyAliases) {
        // A full id on this sheet is an entry that maps to itself. A short id maps to the longer
        // one, so an alias given with a short id is passed over.
        if (table_.value(nodeId) != nodeId) {
            logDebug(QStringLiteral("[apply] key alias names a node that is not on this sheet"));
            continue;
        }
        if (!table_.contains(alias)) table_.insert(alias, nodeId);
    }
}

// Runs before any edit is compiled, so the focus is a node the sheet already has and not one the
// batch adds. When it cannot be resolved, focus_ stays empty and edits that would fall back on it
// are dropped instead.
void Compilation::resolveFocus() {
    if (!options_.focusNodeId) return;
    const QString& given = *options_.focusNodeId;
    if (table_.contains(given))
        focus_ = table_.value(given);
    else if (table_.contains(shortNodeId(given)))
        focus_ = table_.value(shortNodeId(given));
    logDebug(focus_ ? QStringLiteral("[apply] focus node resolved") : QStringLiteral("[apply] focus node is not on this sheet"));
}

// Every edit naming a node inside a deleted branch is dropped, wherever it stands in the batch.
void Compilation::collectDeletions() {
    // A delete that names a child added by this same batch finds nothing yet, since the child is
    // not in the table; compileDelete marks that branch when it gets there.
    for (const MapEdit& edit : edits_) {
        if (edit.action != MapEditAction::deleteNode || !edit.nodeId) continue;
        const auto id = lookup(*edit.nodeId);
        // A sheet never loses its root; naming it must not take every other edit down with it.
        if (id && *id != rootId_) deleted_.insert(*id);
    }
    // The loop below inserts into deleted_, which would invalidate iterators over it, so it walks
    // a copy.
    const QSet<QString> roots = deleted_;
    for (const QString& id : roots)
        for (const QString& below : nodes_.descendantsOf(id)) deleted_.insert(below);
}

// Tries the text as given, then without its wrapping, then by its first eight characters. For
// "[1a2b3c4d-77]" the first two may miss while the third finds the node under "1a2b3c4d". The
// exact form goes first so that a key which itself contains brackets can still match.
std::optional<QString> Compilation::lookup(const QString& text) const {
    if (const auto found = table_.constFind(text); found != table_.constEnd()) return *found;
    const QString stripped = stripIdWrapping(text);
    if (const auto found = table_.constFind(stripped); found != table_.constEnd()) return *found;
    if (const auto found = table_.constFind(shortNodeId(stripped)); found != table_.constEnd()) return *found;
    return std::nullopt;
}

// With useFocus, the focus node stands in both when no id was given and when the given one is
// unknown. The node returned may be one the batch deletes; resolveLive adds that check.
std::optional<QString> Compilation::resolve(MapEditAction action, const std::optional<QString>& text,
                                            bool useFocus) const {
    const std::optional<QString> found = text ? lookup(*text) : std::nullopt;
    const LogFields fields{EnumLogField(QStringLiteral("action"), action),
                           BoolLogField(QStringLiteral("given"), text.has_value())};
    if (found) {
        logDebug(QStringLiteral("[apply] id resolved"), fields);
        return found;
    }
    if (useFocus && focus_) {
        logDebug(QStringLiteral("[apply] id did not resolve; focus node used"), fields);
        return focus_;
    }
    logDebug(QStringLiteral("[apply] id did not resolve; edit dropped"), fields);
    return std::nullopt;
}

std::optional<QString> Compilation::resolveLive(MapEditAction action, const std::optional<QString>& text,
                                                bool useFocus) const {
    auto id = resolve(action, text, useFocus);
    // Tested after the focus fallback, so an edit that landed on a focus node the batch deletes is
    // dropped too.
    if (id && deleted_.contains(*id)) {
        logDebug(QStringLiteral("[apply] node is deleted by this batch; edit dropped"),
                 {EnumLogField(QStringLiteral("action"), action)});
        return std::nullopt;
    }
    return id;
}

// Climbs the parent links from the node to the root; the focus node counts as inside its own
// branch. focus_ must be set, since it is dereferenced.
bool Compilation::insideFocus(const QString& id) const {
    std::optional<QString> current = id;
    // The step limit is just above the number of nodes, which is enough for the deepest chain and
    // ends the walk if the parent links form a loop.
    for (qsizetype step = 0; current && step <= nodes_.size() + 1; ++step) {
        if (*current == *focus_) return true;
        const MapNode* node = nodes_.find(*current);
        current = node ? node->parentId : std::nullopt;
    }
    return false;
}

// There is one row per contribution but one content id per node: two notes appended to the same
// node give two rows and one id. The content ids tell the layout which nodes to measure with the
// AI badge.
void Compilation::addRow(const QString& nodeId, const QString& kind, const QString& preview) {
    AiContributionsCompanion row;
    row.id = uuidV4();
    row.nodeId = nodeId;
    row.mapId = document_.id;
    row.contributionType = kind;
    row.modelName = modelName_;
    row.addedAt = now_;
    row.contentPreview = std::optional<QString>(contentPreview(preview));
    rows_.append(std::move(row));
    appendOnce(contentIds_, nodeId);
}

bool Compilation::compileAddChild(const MapEdit& edit) {
    // Uses resolve and not resolveLive, because a deleted parent must be told apart from a missing
    // one: its child's names still have to be registered below.
    std::optional<QString> parent = resolve(edit.action, edit.parentId, true);
    // A deleted parent is not swapped for the focus node, so the child goes down with the branch
    // it was meant for instead of turning up elsewhere.
    if (parent && !deleted_.contains(*parent) && focus_ && !insideFocus(*parent)) {
        logDebug(QStringLiteral("[apply] addChild parent is outside the focus subtree; focus node used"));
        parent = focus_;
    }
    const bool hasTempId = edit.tempId && !edit.tempId->isEmpty();
    const bool hasKey = edit.key && !edit.key->isEmpty();
    if (parent && deleted_.contains(*parent)) {
        logDebug(QStringLiteral("[apply] node is deleted by this batch; edit dropped"),
                 {EnumLogField(QStringLiteral("action"), edit.action)});
        // The never-added node is deleted too, so the edits that name it are dropped as well.
        const QString lost = uuidV4();
        // Without this id, a later edit naming the lost child would fail to resolve, and an append
        // or a grandchild would then land on the focus node. With it the name leads to a deleted
        // node and the edit is dropped, and grandchildren are lost in turn by the same path.
        deleted_.insert(lost);
        if (hasTempId) {
            table_.insert(*edit.tempId, lost);
            table_.insert(stripIdWrapping(*edit.tempId), lost);
        }
        if (hasKey && !table_.contains(*edit.key)) table_.insert(*edit.key, lost);
        return false;
    }
    // Reached without a parent when the reference failed and there is no focus node; the child is
    // then dropped and not hung under the root.
    if (!parent) return false;

    const QString newId = uuidV4();
    const QString text = edit.text.value_or(QString());
    std::optional<QString> link;
    // The link is also recorded as a content update, so the layout's updates match the node that
    // will be shown.
    if (const auto paper = singleCitedPaper(text)) {
        link = arxivAbsUrl(*paper);
        updates_.of(newId).link = link;
    }
    MapNode node;
    node.id = newId;
    node.mapId = document_.id;
    node.sheetId = sheetId_;
    node.parentId = parent;
    node.text = text;
    node.link = link;
    node.createdAt = now_;
    node.modifiedAt = now_;
    // Added at once, so that later edits can use it as a parent and the walks up and down the tree
    // see it. Its position is still unset here; placeAndReflow writes it into this working node.
    nodes_.add(node);

    table_.insert(newId, newId);
    table_.insert(shortNodeId(newId), newId);
    // Stored both as given and unwrapped, so a later reference matches in either form. A temporary
    // id replaces an older entry of the same name, while a key below gives way to one.
    if (hasTempId) {
        table_.insert(*edit.tempId, newId);
        table_.insert(stripIdWrapping(*edit.tempId), newId);
    }
    if (hasKey && !table_.contains(*edit.key)) table_.insert(*edit.key, newId);
    added_.append(newId);
    planned_.append({.action = edit.action, .nodeId = newId, .text = text});
    // Counts as a paper when the paper ids in the text were all returned by the run's tools;
    // otherwise it is an ordinary child.
    addRow(newId,
           citesReturnedPaper(returnedPaperIds_, edit.text, std::nullopt) ? QStringLiteral("paper")
                                                                          : QStringLiteral("child_node"),
           text);
    return true;
}

bool Compilation::compileDelete(const MapEdit& edit) {
    // Never falls back on the focus node: a mistyped id must not delete the branch the user is
    // working in.
    const auto id = resolve(edit.action, edit.nodeId, false);
    const MapNode* node = id ? nodes_.find(*id) : nullptr;
    if (node && *id == rootId_) {
        logDebug(QStringLiteral("[apply] the sheet's root is never deleted; edit dropped"));
        return false;
    }
    // deleted_ already holds whole branches, so a deleted parent means that deleting an ancestor
    // covers this node, even if that edit comes later. When a child is deleted at index 0 and its
    // parent at index 1, the first is skipped and one command removes both.
    const bool covered = node && node->parentId && deleted_.contains(*node->parentId);
    if (!node || covered || acceptedDeletes_.contains(*id)) {
        if (id) logDebug(QStringLiteral("[apply] node is already deleted by this batch; edit dropped"));
        return false;
    }
    acceptedDeletes_.insert(*id);
    deleteTargets_.append(*id);
    // Needed for nodes this batch added, which collectDeletions could not know: from here on,
    // edits that name them or the children added below them are dropped.
    deleted_.insert(*id);
    for (const QString& below : nodes_.descendantsOf(*id)) deleted_.insert(below);
    planned_.append({.action = edit.action, .nodeId = *id});
    return true;
}

bool Compilation::compileRelation(const MapEdit& edit) {
    if (!edit.sourceId || edit.sourceId->isEmpty() || !edit.targetId || edit.targetId->isEmpty()) return false;
    // Both ends must resolve by themselves, with no focus fallback, and a node cannot be related
    // to itself.
    const auto source = resolveLive(edit.action, edit.sourceId, false);
    const auto target = resolveLive(edit.action, edit.targetId, false);
    if (!source || !target || *source == *target) return false;
    const QString label = edit.label.value_or(QString()).trimmed();
    const QString key = relationKey(*source, *target, label);
    // The set starts with the sheet's own edges and takes in those of the batch, so a relation
    // repeated within the batch is skipped as well.
    if (relationKeys_.contains(key)) {
        logDebug(QStringLiteral("[apply] relation already exists; edit skipped"));
        return false;
    }
    relationKeys_.insert(key);
    MapEdge relation;
    relation.id = uuidV4();
    relation.mapId = document_.id;
    relation.sheetId = sheetId_;
    relation.sourceId = *source;
    relation.targetId = *target;
    // An empty label is left unset. The key treats absent and empty labels alike, so both forms
    // count as the same relation.
    if (!label.isEmpty()) relation.label = label;
    planned_.append({.action = edit.action, .nodeId = *source, .relation = relation});
    return true;
}

// Returns false for a refused edit, whose index is then reported as skipped. An accepted edit adds
// exactly one entry to the plan. Values are checked before the content updates are touched, so a
// refused edit leaves no trace in what the layout measures.
bool Compilation::compile(const MapEdit& edit) {
    const MapEditAction action = edit.action;
    switch (action) {
        case MapEditAction::addChild: return compileAddChild(edit);
        case MapEditAction::deleteNode: return compileDelete(edit);
        case MapEditAction::addRelation: return compileRelation(edit);
        case MapEditAction::renameNode: {
            const auto id = resolveLive(action, edit.nodeId, false);
            if (!id) return false;
            planned_.append({.action = action, .nodeId = *id, .text = edit.text});
            updates_.of(*id).text = edit.text;
            return true;
        }
        case MapEditAction::appendDetail:
        case MapEditAction::appendNote: {
            // Appended content may land on the focus node when the id fails. Renaming and setting
            // a note or detail, which overwrite what is there, do not fall back.
            const auto id = resolveLive(action, edit.nodeId, true);
            if (!id) return false;
            const QString text = edit.text.value_or(QString());
            planned_.append({.action = action, .nodeId = *id, .text = text});
            NodeContentUpdate& update = updates_.of(*id);
            const bool isDetail = action == MapEditAction::appendDetail;
            // The first append starts from the node's stored detail and later ones from the
            // running result: detail A with B and C appended is measured as A, B, C. For a note a
            // flag is enough, since just its presence affects the size.
            if (isDetail)
                update.detailHtml = appendHtmlParagraph(update.detailHtml ? update.detailHtml : nodes_.find(*id)->detailHtml, text);
            else
                update.noteTouched = true;
            addRow(*id, isDetail ? QStringLiteral("detail") : QStringLiteral("note"), text);
            return true;
        }
        case MapEditAction::setLink: {
            const auto id = resolveLive(action, edit.nodeId, true);
            if (!id) return false;
            planned_.append({.action = action, .nodeId = *id, .link = edit.url});
            updates_.of(*id).link = edit.url;
            addRow(*id,
                   citesReturnedPaper(returnedPaperIds_, edit.text, edit.url) ? QStringLiteral("paper")
                                                                              : QStringLiteral("link"),
                   edit.url.value_or(QString()));
            return true;
        }
        case MapEditAction::setNote:
        case MapEditAction::setDetail: {
            // Empty text is refused, so these edits can replace a note or detail but not clear it.
            if (!edit.text || edit.text->isEmpty()) return false;
            const auto id = resolveLive(action, edit.nodeId, false);
            if (!id) return false;
            // Appending to nothing turns the text into the same paragraph markup an append
            // produces.
            const QString html = appendHtmlParagraph(std::nullopt, *edit.text);
            planned_.append({.action = action, .nodeId = *id, .html = html});
            const bool isNote = action == MapEditAction::setNote;
            if (isNote)
                updates_.of(*id).noteTouched = true;
            else
                updates_.of(*id).detailHtml = html;
            addRow(*id, isNote ? QStringLiteral("note") : QStringLiteral("detail"), *edit.text);
            return true;
        }
        case MapEditAction::setStyle: {
            const QString role = edit.role.value_or(QString()).trimmed().toLower();
            if (role.isEmpty()) return false;
            const auto roleStyle = roleStyleFor(role);
            if (!roleStyle) {
                logDebug(QStringLiteral("[apply] role is not in the vocabulary; edit dropped"));
                return false;
            }
            const auto id = resolveLive(action, edit.nodeId, false);
            if (!id) return false;
            // Collects the icons and tags of the whole palette, so that giving a node a new role
            // also takes off the marks of its former one. If the old role brought icon x and the
            // new one brings y, a node with x and z ends with z and y.
            QStringList roleIcons;
            QStringList roleTags;
            for (const auto& [name, style] : rolePalette()) {
                roleIcons += style.icons;
                roleTags += style.tags;
            }
            NodeContentUpdate& update = updates_.of(*id);
            const MapNode& node = *nodes_.find(*id);
            QStringList icons;
            // Starts from icons an earlier edit of this batch set, if any, so that setting icons
            // and then a style keeps both. Tags work the same way.
            for (const QString& icon : update.icons.value_or(node.icons))
                if (!roleIcons.contains(icon)) icons.append(icon);
            icons += roleStyle->icons;
            QStringList tags;
            for (const QString& tag : update.tags.value_or(node.tags))
                if (!roleTags.contains(tag)) tags.append(tag);
            tags += roleStyle->tags;
            planned_.append({.action = action, .nodeId = *id, .role = role, .style = roleStyle->style, .icons = icons,
                             .tags = tags});
            update.style = roleStyle->style;
            update.icons = icons;
            update.tags = tags;
            return true;
        }
        case MapEditAction::setTags: {
            // The cleaned list replaces the node's tags as a whole. An empty one is refused, so
            // this edit cannot clear them.
            const QStringList tags = cleanStringList(edit.tags.value_or(QStringList()));
            if (tags.isEmpty()) return false;
            const auto id = resolveLive(action, edit.nodeId, false);
            if (!id) return false;
            planned_.append({.action = action, .nodeId = *id, .tags = tags});
            updates_.of(*id).tags = tags;
            return true;
        }
        case MapEditAction::setIcons: {
            // Lowered before cleaning, so that two spellings of a name that differ in case become
            // one entry.
            QStringList lowered;
            for (const QString& icon : edit.icons.value_or(QStringList())) lowered.append(icon.toLower());
            const QStringList cleaned = cleanStringList(lowered);
            if (cleaned.isEmpty()) return false;
            QStringList icons;
            // Names the canvas cannot draw are dropped one by one; the edit is refused only when
            // none is left.
            for (const QString& icon : cleaned)
                if (isDrawableIcon(icon)) icons.append(icon);
            if (icons.isEmpty()) {
                logDebug(QStringLiteral("[apply] no icon the canvas draws; edit dropped"));
                return false;
            }
            const auto id = resolveLive(action, edit.nodeId, false);
            if (!id) return false;
            planned_.append({.action = action, .nodeId = *id, .icons = icons});
            updates_.of(*id).icons = icons;
            return true;
        }
        case MapEditAction::setAttributes: {
            if (!edit.attributes || edit.attributes->isEmpty()) return false;
            QList<NodeAttribute> attributes;
            QSet<QString> keys;
            for (const auto& [key, value] : *edit.attributes) {
                const QString trimmed = key.trimmed();
                // Keys are compared after trimming, and the first of a repeated key wins. Reserved
                // keys are left out, so an ordinary edit cannot write them.
                if (trimmed.isEmpty() || isReservedAttributeKey(trimmed) || keys.contains(trimmed)) continue;
                keys.insert(trimmed);
                attributes.append({trimmed, value});
            }
            if (attributes.isEmpty()) {
                logDebug(QStringLiteral("[apply] only reserved attributes named; edit dropped"));
                return false;
            }
            const auto id = resolveLive(action, edit.nodeId, false);
            if (!id) return false;
            // No content update is recorded, because attributes are not part of what the layout
            // measures.
            planned_.append({.action = action, .nodeId = *id, .attributes = attributes});
            return true;
        }
    }
    return false;
}

// Built after the plan's commands, because it starts from the state they leave. The references go
// through the same table as those of edits, so they may name a child the batch has just added by
// its temporary id or key.
CompoundCommand::Steps Compilation::reservedAttributeCommands() {
    CompoundCommand::Steps steps;
    for (const auto& [reference, updates] : options_.reservedAttributes) {
        const auto id = lookup(reference);
        // The check against the working nodes is required by currentState, which dereferences what
        // it finds.
        if (!id || deleted_.contains(*id) || !nodes_.find(*id)) {
            logDebug(QStringLiteral("[apply] reserved attributes name no node; not written"));
            continue;
        }
        ReservedAttributeChanges kept;
        for (const auto& change : updates)
            if (isReservedAttributeKey(change.first)) kept.append(change);
        // Changes outside the reserved namespace are left out with a warning, and the remaining
        // ones are still written.
        if (kept.size() < updates.size())
            logWarn(QStringLiteral("[apply] attribute outside the reserved namespace not written"),
                    {IntLogField(QStringLiteral("ignored"), updates.size() - kept.size())});
        if (kept.isEmpty()) continue;
        // A copy, because the insertion below could invalidate a reference into plannedStates_.
        // Storing the new state there lets a second entry for the same node build on the first.
        const MapNode node = currentState(*id);
        QList<NodeAttribute> attributes = applyReservedAttributeUpdates(node.attributes, kept);
        steps.append(std::make_shared<SetAttributesCommand>(database_, history_, node, attributes));
        plannedStates_.insert(*id, node.copyWith({.attributes = std::move(attributes)}));
        appendOnce(result_.attributeNodeIds, *id);
    }
    return steps;
}

// The order of steps is fixed: the table must exist before the focus and the deletions can be
// resolved, and existing relations and deletions must be known before the first edit is compiled.
CompiledEditBatch Compilation::run() {
    fillResolutionTable();
    logDebug(QStringLiteral("[apply] applying edits"),
             {IntLogField(QStringLiteral("edits"), edits_.size()), IntLogField(QStringLiteral("nodes"), sheetNodes_.size())});
    resolveFocus();
    for (const MapEdge& edge : edgesOfSheet(document_, sheetId_))
        relationKeys_.insert(relationKey(edge.sourceId, edge.targetId, edge.label.value_or(QString()).trimmed()));
    collectDeletions();

    // Skipped edits are reported by their index in the list the caller passed in.
    for (int i = 0; i < edits_.size(); ++i)
        if (!compile(edits_[i])) result_.skipped.append(SkippedEdit{i});

    // Drops the rows of children that were added and then deleted within the batch; their rows
    // were made before the delete was reached.
    rows_.removeIf([&](const AiContributionsCompanion& row) { return deleted_.contains(row.nodeId.value()); });
    // Created once every edit is compiled, since it reads the finished content updates and
    // deletions. It holds pointers to members of this object and so must not outlive the run.
    BatchLayout layout({.database = database_,
                        .history = &history_,
                        .sheetNodeIds = sheetNodeIds_,
                        .rootId = rootId_,
                        .nodes = &nodes_,
                        .updates = &updates_,
                        .addedIds = added_,
                        .contentNodeIds = contentIds_,
                        .deleteTargets = deleteTargets_,
                        .measurer = measurer_,
                        .scope = options_.layoutScope});
    result_.commands = layout.expand();
    // Must run before the loop below: it writes the new nodes' positions into the working nodes,
    // from which the add commands take the rows they insert. The move it returns is held back and
    // appended after the edits' commands.
    const std::shared_ptr<EditCommand> reflow = layout.placeAndReflow();

    // Held beside the list, so that a long batch does not search the list for every edit.
    QSet<QString> changed;
    changed.reserve(planned_.size());
    for (const PlannedEdit& edit : planned_) {
        if (edit.action == MapEditAction::addRelation) {
            result_.commands.append(std::make_shared<AddRelationCommand>(database_, history_, *edit.relation));
            result_.relationIds.append(edit.relation->id);
        } else {
            // A copy, because the insertion at the end of this branch could invalidate a
            // reference. For an added child this is the working node, with the position the layout
            // gave it.
            const MapNode before = currentState(edit.nodeId);
            const MapNode after = applyEditToNode(before, edit);
            result_.commands.append(commandForEdit(database_, history_, before, after, edit, rootId_));
            // A new row is inserted without a link; the cited paper's link is written right after it.
            if (edit.action == MapEditAction::addChild && before.link)
                result_.commands.append(std::make_shared<SetLinkCommand>(
                    database_, history_, before.copyWith({.clearLink = true}), before.link));
            // The stored state includes the link of a new child, so later edits of that child
            // start from a node that has it.
            plannedStates_.insert(edit.nodeId, after);
        }
        // Deletes do not count as changes. A relation counts for its source node.
        if (edit.action != MapEditAction::deleteNode && !changed.contains(edit.nodeId)) {
            changed.insert(edit.nodeId);
            result_.changedNodeIds.append(edit.nodeId);
        }
        // Counts plan entries, so applied and skipped edits together add up to the edits passed
        // in. The extra link command of a new child and the reserved attribute commands are not
        // counted.
        ++result_.appliedCount;
    }
    result_.commands += reservedAttributeCommands();
    // Null when no node has to move aside. It precedes the realignment, which works on the
    // assembled edits and closes the list.
    if (reflow) result_.commands.append(reflow);
    result_.commands += layout.realign();

    // Children that were added and deleted again keep their commands, but they are not reported to
    // the caller.
    result_.addedNodeIds = withoutIds(added_, deleted_);
    result_.changedNodeIds = withoutIds(result_.changedNodeIds, deleted_);
    result_.contentNodeIds = withoutIds(contentIds_, deleted_);
    result_.contributionRows = rows_;
    return result_;
}

}  // namespace

// Runs the same scan that decides whether a citation counts as a paper, so the ids come without a
// version and may repeat.
QStringList citedPaperIds(const MapEdit& edit) { return citedIds(edit.text, edit.url); }

// An id shorter than eight characters is returned whole. The resolution table stores this form and
// lookup searches by it, so both rely on the same length.
QString shortNodeId(const QString& id) { return id.left(8); }

// Peels nested pairs one at a time, from the outside in: a quoted "[ab12]" loses the quotes, then
// the brackets, and gives ab12. An unmatched bracket, as in "[ab12", stays.
QString stripIdWrapping(const QString& text) {
    static constexpr std::pair<char16_t, char16_t> kPairs[] = {{u'[', u']'}, {u'(', u')'}, {u'<', u'>'},
                                                               {u'"', u'"'}, {u'\'', u'\''}, {u'`', u'`'}};
    QString stripped = text.trimmed();
    // A single quote character is its own first and last character, so without the length test it
    // would count as a pair. The test also keeps front() and back() off an empty string.
    while (stripped.size() >= 2) {
        const bool wrapped = std::any_of(std::begin(kPairs), std::end(kPairs), [&](const auto& pair) {
            return stripped.front() == QChar(pair.first) && stripped.back() == QChar(pair.second);
        });
        if (!wrapped) break;
        stripped = stripped.mid(1, stripped.size() - 2).trimmed();
    }
    return stripped;
}

// Makes a fresh Compilation for each call, which lives just until its run returns. The document is
// read and not modified; the changes exist as commands in the returned batch.
CompiledEditBatch compileMapEdits(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                  const QList<MapEdit>& edits, const std::optional<QSet<QString>>& returnedPaperIds,
                                  const MapDocument& document, std::shared_ptr<NodeSizeMeasurer> measurer,
                                  const QString& modelName, const QString& sheetId, const EditCompileOptions& options) {
    return Compilation(std::move(database), history, edits, returnedPaperIds, document, std::move(measurer), modelName,
                       sheetId, options)
        .run();
}

}  // namespace tarnwell
