/*
 * Grows one analysed node of a map sheet with children that a code agent proposes, with a review
 * between the asking and the writing. A session is created by start, which finds the sheet's run,
 * checks the node and prepares the project; expand then asks the agent and turns its answer into a
 * proposal, and apply compiles the accepted children again and writes them as one edit batch,
 * followed by a journal entry. Each of these three steps loads the map afresh through locateNode,
 * so an edit made in between is seen. The methods share setup_, and both propose and apply go
 * through compile, so the review and the write follow the same rules. linkManualExpansion wraps a
 * session in a prepare and an expand function around one shared slot.
 */
#include "app/analysis/engine/manual_expansion.h"

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/engine/analysis_progress.h"
#include "app/analysis/engine/expansion_request.h"
#include "app/analysis/engine/expansion_writer.h"
#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/run_journal.h"
#include "app/analysis/engine/run_limits.h"
#include "app/analysis/engine/run_store.h"
#include "app/analysis/project/folder_survey_texts.h"
#include "app/core/errors.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/llm/failure_texts.h"
#include "app/logging/logger.h"
#include "app/model/reserved_attributes.h"

#include <algorithm>

namespace tarnwell {

namespace {

const QString kManualMark = QString::fromUtf16(kAnalysisManualKey);
const QString kNoAnalysis = QStringLiteral("This sheet has no analysis on this computer to extend it from.");
const QString kNodeGone = QStringLiteral("This node is no longer on the map, so there is nothing to extend.");
const QString kNotAnalysed = QStringLiteral("This node is not part of the analysis, so it cannot be extended from code.");
const QString kNothingNew = QStringLiteral("There is nothing new to add here.");
const QString kModelStoppedAnswering = QStringLiteral("The model or its server stopped answering.");
const QString kTookTooLong = QStringLiteral("The model took too long to answer. Try again.");
const QString kUnsettled = QStringLiteral("The model did not settle on what is beneath this node. Try again.");

// Caps the hints sent with a request. The node's own evidence is listed before its parent's, so
// the parent's is cut first.
constexpr int kMaxEvidenceHints = 6;
// The fields a review shows for an updated child.
constexpr ReconcileField kShownUpdateFields[] = {ReconcileField::title, ReconcileField::detail, ReconcileField::role,
                                                 ReconcileField::stale};

QString markName(const char16_t* mark) { return QString::fromUtf16(mark); }

// Looks at the key alone, so an attribute with an empty value counts as present.
bool hasAttribute(const MapNode& node, QStringView key) {
    return std::any_of(node.attributes.begin(), node.attributes.end(),
                       [key](const NodeAttribute& attribute) { return attribute.key == key; });
}

// Lays `changes` over the entry of the reference (the later value of a key wins), or appends one.
void mergeAttributes(ReservedAttributeUpdates& updates, const QString& reference,
                     const ReservedAttributeChanges& changes) {
    // Without this check an empty change list would still append an entry for the reference.
    if (changes.isEmpty()) return;
    for (auto& [target, existing] : updates) {
        if (target != reference) continue;
        for (const auto& [key, value] : changes) {
            const auto same = std::find_if(existing.begin(), existing.end(),
                                           [&key](const auto& entry) { return entry.first == key; });
            // With an existing entry [x=1] and the changes [x=2, y=3], the entry ends as [x=2,
            // y=3].
            if (same != existing.end())
                same->second = value;
            else
                existing.append({key, value});
        }
        // Falling out of the loop would append a second entry for the same reference.
        return;
    }
    updates.append({reference, changes});
}

// The walk up the parent chain over the sheet: each analysis ancestor, nearest first.
QList<const AnalysedNode*> analysisAncestorsOf(const SheetAnalysisIndex& index, const QString& nodeId) {
    QList<const AnalysedNode*> ancestors;
    // Starting with the node itself keeps it out of its own ancestors, and the set ends the walk
    // if the parent links form a loop.
    QSet<QString> met{nodeId};
    std::optional<QString> up = index.parentOf(nodeId);
    while (up && !met.contains(*up)) {
        met.insert(*up);
        // A node without an analysis key is stepped over but the walk goes on above it. For a
        // keyed root, an unkeyed node and then this node, the result is just the root, so the node
        // counts as level 1 although it sits two links down.
        if (const AnalysedNode* entry = index.entryOf(*up); entry && entry->key) ancestors << entry;
        up = index.parentOf(*up);
    }
    return ancestors;
}

QString answerName(const ManualExpansionResult& result) {
    return std::visit(
        [](const auto& kind) -> QString {
            using Kind = std::decay_t<decltype(kind)>;
            // The kinds are told apart at compile time; the last return is what remains for
            // ManualExpansionStopped, so a new alternative in the variant would also be logged as
            // "stopped" until it gets its own line.
            if constexpr (std::is_same_v<Kind, ManualExpansionProposal>) return QStringLiteral("proposal");
            if constexpr (std::is_same_v<Kind, ManualExpansionEmpty>) return QStringLiteral("empty");
            if constexpr (std::is_same_v<Kind, ManualExpansionFailed>) return QStringLiteral("failed");
            return QStringLiteral("stopped");
        },
        result);
}

}  // namespace

QString extendFromCodeLabel(const QString& nodeTitle, int changes) {
    // For a node titled Parser, 1 gives: Extend "Parser" from code (1 change). 3 gives "(3
    // changes)", and 0 takes the plural too.
    return QStringLiteral("Extend \"") + nodeTitle + QStringLiteral("\" from code (") + QString::number(changes) +
           QStringLiteral(" change") + (changes == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(")");
}

QString lastLevelText(const QString& levelName) {
    return QStringLiteral("A ") + levelName + QStringLiteral(" is the last level of this lens: there is nothing beneath it to find.");
}

ExtendFromCodeEntryState extendFromCodeOffer(bool openerRegistered, const MapNode& node,
                                             const std::optional<QString>& projectFolder,
                                             const ModelActivity& activity) {
    // The default state is returned before the model's activity is looked at, so a node that
    // cannot be extended never shows a busy notice.
    if (!openerRegistered || !analysisKeyOf(node) || !projectFolder) return {};
    if (activity.blocks(AiActivityKind::analysis)) {
        const std::optional<ModelBusyNotice> notice =
            modelBusyText(activity, AiActivityKind::analysis, QStringLiteral("extend from code"));
        // The phase is busy even when no notice text is available; the message is then empty.
        return {ExtendFromCodePhase::busy, notice ? notice->message : QString()};
    }
    return {ExtendFromCodePhase::ready, QString()};
}

ManualExpansion::ManualExpansion(Setup setup) : setup_(std::move(setup)) {}

// Reads the lens from the prepared config, so setup_.config must be set before any method that
// needs levels is called.
const LensInfo& ManualExpansion::lens() const { return lensInfoOf(setup_.config->lens); }

// Refusals come back as values, while an exception from the store or the preparation passes to the
// caller. After each await the token and the scope are checked again, because either may have
// ended while the coroutine was suspended.
QCoro::Task<ManualExpansionStart> ManualExpansion::start(ProviderScope& scope, CancelToken cancel, QString mapId,
                                                         QString nodeId, QString sheetId) {
    // The scope is held by reference and may be destroyed during an await. From the first await
    // on, go through this guarded pointer and test it first; the database is fetched now so that
    // it stays held whatever happens to the scope.
    const QPointer<ProviderScope> alive(&scope);
    const std::shared_ptr<MapDatabase> database = scope.read(mapDatabaseProvider);
    const auto stopped = [&cancel, &alive] { return cancel.isCanceled() || !alive; };

    auto lookUp = AnalysisRunStore(database).runOfSheet(mapId, sheetId);
    const std::optional<AnalysisRun> run = co_await lookUp;
    if (stopped()) co_return ManualExpansionRefused{kManualTryAgain};
    // A run whose lens text cannot be parsed is treated like a sheet without a run.
    const std::optional<AnalysisLens> lens = run ? parseAnalysisLens(run->lens) : std::nullopt;
    if (!lens) co_return ManualExpansionRefused{kNoAnalysis};

    // The node is checked before the project is prepared, so a missing node or one at the last
    // level is refused without the cost of walking the folder.
    auto locate = locateNode(database, lensInfoOf(*lens), mapId, nodeId, sheetId);
    const ManualNodeLookup located = co_await locate;
    if (stopped()) co_return ManualExpansionRefused{kManualTryAgain};
    if (const auto* refusal = std::get_if<QString>(&located)) co_return ManualExpansionRefused{*refusal};

    // The folder, the model and its window are checked as for analysing again, then the project is walked.
    auto prepare = alive->read(analysisActionsProvider)
                       ->reprepareProject(cancel, kFolderMovedCannotAnalyseAgain, *lens, kManualTryAgain, run->rootPath);
    const Preparation prepared = co_await prepare;
    if (stopped()) co_return ManualExpansionRefused{kManualTryAgain};
    if (const auto* refused = std::get_if<ActionRefused>(&prepared)) co_return ManualExpansionRefused{refused->message};
    const PreparedProject& project = std::get<PreparedProject>(prepared);

    const OpenedCodeAgentSession agent = (*alive->read(codeAgentSessionFactory))(
        project.config, project.settings, withMapLanguage(project.config, run->language));
    logDebug(QStringLiteral("[analysis] manual expansion ready"),
             {TextLogField(QStringLiteral("lens"), name(*lens)),
              TextLogField(QStringLiteral("model"), project.settings.model)});
    // The fields are filled by position, and the three ids are all plain strings: Setup takes map,
    // sheet, node, whereas start takes map, node, sheet. A swap would compile and then look for
    // the wrong node.
    Setup setup{database, mapId, sheetId, nodeId, *run, project.config, project.settings, agent.session, agent.close};
    co_return ManualExpansionReady{std::make_shared<ManualExpansion>(std::move(setup))};
}

// Gives either the text to show or the node with everything the later steps need. It is static
// because start calls it before a session exists.
QCoro::Task<ManualNodeLookup> ManualExpansion::locateNode(std::shared_ptr<MapDatabase> database, LensInfo lens,
                                                          QString mapId, QString nodeId, QString sheetId) {
    auto mapRow = database->mapById(mapId);
    // A map that is gone is answered like a missing node, before its document is loaded.
    if (!co_await mapRow) co_return kNodeGone;
    auto load = database->loadMapDocument(mapId);
    MapDocument document = co_await load;
    const auto sheet = std::find_if(document.sheets.begin(), document.sheets.end(),
                                    [&sheetId](const MapSheet& candidate) { return candidate.id == sheetId; });
    const auto node = std::find_if(document.nodes.begin(), document.nodes.end(), [&](const MapNode& candidate) {
        // The sheet has to match as well, so a node that was moved to another sheet counts as gone
        // from this one.
        return candidate.id == nodeId && candidate.sheetId == sheetId;
    });
    if (sheet == document.sheets.end() || node == document.nodes.end()) co_return kNodeGone;
    if (!analysisKeyOf(*node)) co_return kNotAnalysed;

    const QStringList levelNames(lens.levels.begin(), lens.levels.end());
    SheetAnalysisIndex index = buildSheetAnalysisIndex(document.nodes, levelNames, sheet->rootNodeId, sheetId);
    // The level is the number of keyed ancestors, not the depth on the sheet, so unkeyed nodes in
    // between do not push the node down a level.
    const int level = int(analysisAncestorsOf(index, nodeId).size());
    // Levels count from 0. With four levels a node at level 2 can still get children at level 3,
    // while a node at level 3 is refused.
    if (level >= int(lens.levels.size()) - 1) co_return lastLevelText(lens.lastLevel());
    // The iterator points into document.nodes, so the node is copied out before the document is
    // moved into the result.
    MapNode found = *node;
    co_return ManualExpansionNode{level, std::move(document), std::move(found), std::move(index)};
}

// Describes the node to the agent from the sheet as it stands: its key, level and title, the chain
// above it, the keys beside it and the places to look first.
NodeSpec ManualExpansion::buildRequest(const ManualExpansionNode& located) const {
    const SheetAnalysisIndex& index = located.index;
    const LensInfo& info = lens();
    // The sheet's root goes by the title from the config in the request, whatever title the map
    // shows for it, both as the node itself and as an ancestor.
    const QString rootTitle = setup_.config->rootNodeSpec().title;
    const auto titleOf = [&](const QString& nodeId, const QString& title) {
        return nodeId == index.rootNodeId ? rootTitle : title;
    };
    // A level past the end takes the last level's name, which keeps at() within range.
    const auto kindAt = [&info](int level) {
        return level < int(info.levels.size()) ? info.levels.at(size_t(level)) : info.lastLevel();
    };

    NodeSpec request;
    const AnalysedNode* entry = index.entryOf(located.node.id);
    // The index entry's key comes first, then the key read from the node itself. An empty key is
    // left only when neither has one, which locateNode has already refused.
    request.key = entry && entry->key ? *entry->key : analysisKeyOf(located.node).value_or(QString());
    request.level = located.level;
    request.kind = kindAt(located.level);
    request.title = titleOf(located.node.id, located.node.text);

    const QList<const AnalysedNode*> ancestors = analysisAncestorsOf(index, located.node.id);
    // The walk gives the nearest ancestor first, but the request lists the outermost first, and
    // the position there is also the level. For [C, B, A] the loop writes A at level 0, B at level
    // 1 and C at level 2.
    for (qsizetype i = ancestors.size() - 1, position = 0; i >= 0; --i, ++position) {
        const AnalysedNode* ancestor = ancestors.at(i);
        // The key can be dereferenced because analysisAncestorsOf keeps only entries that have
        // one.
        request.ancestors << NodeAncestor{*ancestor->key, kindAt(int(position)), titleOf(ancestor->nodeId, ancestor->title)};
    }
    // The nearest keyed ancestor serves as the parent, even if unkeyed nodes lie between. Its
    // other children give the sibling keys, leaving out the node itself and any copy that carries
    // the same key. A node without such an ancestor gets no siblings.
    const AnalysedNode* parent = ancestors.isEmpty() ? nullptr : ancestors.first();
    if (parent)
        for (const AnalysedNode* sibling : index.childrenOf(parent->nodeId))
            if (sibling->nodeId != located.node.id && *sibling->key != request.key) request.siblingKeys << *sibling->key;

    QStringList hints = entry ? entry->evidence : QStringList();
    if (parent) hints << parent->evidence;
    // Duplicates go before the cut so they do not use up places, and the first occurrence stays.
    // Four hints of the node and five different ones of the parent give the node's four and the
    // parent's first two.
    hints.removeDuplicates();
    request.places = hints.mid(0, kMaxEvidenceHints);
    return request;
}

// Reports trouble as a result rather than an exception: a failed read of the map and a failed
// request both end as ManualExpansionFailed.
QCoro::Task<ManualExpansionResult> ManualExpansion::expand(CancelToken cancel) {
    // Keeps the session alive while this coroutine is suspended, even if the caller drops its
    // pointer. It requires that the object is owned by a shared_ptr, as start arranges.
    const std::shared_ptr<ManualExpansion> self = shared_from_this();
    ManualNodeLookup located;
    try {
        auto locate = locateNode(setup_.database, lens(), setup_.mapId, setup_.nodeId, setup_.sheetId);
        located = co_await locate;
    } catch (...) {
        logError(QStringLiteral("[analysis] the node of a manual expansion could not be read"), std::current_exception());
        co_return ManualExpansionFailed{kManualTryAgain, std::nullopt};
    }
    if (const auto* refusal = std::get_if<QString>(&located)) co_return ManualExpansionFailed{*refusal, std::nullopt};
    const ManualExpansionNode& node = std::get<ManualExpansionNode>(located);

    // The node's own children may be proposed again; every other key of the sheet is taken.
    QSet<QString> ownChildren;
    for (const AnalysedNode* child : node.index.childrenOf(node.node.id)) ownChildren.insert(*child->key);
    QSet<QString> taken;
    // With the keys A, B and C on the sheet, and C the child of the node A being extended, A and B
    // are taken and C stays free.
    for (const AnalysedNode& entry : node.index.keyedEntries())
        if (!ownChildren.contains(*entry.key)) taken.insert(*entry.key);
    QStringList takenKeys(taken.begin(), taken.end());
    // The order of a set is not stable, so sorting gives the same list for the same sheet.
    takenKeys.sort();

    // The prompt lists what the sheet already holds beneath the node, as a run's would.
    const AnalysedNode* root = node.index.entryOf(node.index.rootNodeId);
    const QString rootKey = root && root->key ? *root->key : QStringLiteral("root");
    // The index is captured by value because the provider stays in the config after this call has
    // returned. Each further expand replaces it with one over the sheet as it is then.
    setup_.config->scopeProvider = [index = node.index, rootKey](const NodeSpec& target) {
        return expansionScopeOf(index, rootKey, target.key);
    };

    const NodeSpec request = buildRequest(node);
    ExpansionResult outcome;
    try {
        auto asking = requestExpansion(setup_.agentSession, request, cancel, setup_.run.digest, takenKeys);
        outcome = co_await asking;
    } catch (...) {
        // A thrown error is put into the same form as a reported one, so failureResult words both.
        outcome = ExpansionFailed{ExpansionFailure::error, std::current_exception(), RequestStats()};
    }

    // Stopped is the starting value, so an outcome that is none of the three kinds below is
    // returned as stopped.
    ManualExpansionResult result = ManualExpansionStopped{};
    if (const auto* expanded = std::get_if<ExpansionExpanded>(&outcome))
        result = propose(node, request, expanded->proposals);
    else if (const auto* leaf = std::get_if<ExpansionLeaf>(&outcome))
        result = ManualExpansionEmpty{leaf->reason};
    else if (const auto* failed = std::get_if<ExpansionFailed>(&outcome))
        result = failureResult(*failed);
    logDebug(QStringLiteral("[analysis] manual expansion answered"),
             {IntLogField(QStringLiteral("level"), node.level), TextLogField(QStringLiteral("answer"), answerName(result)),
              IntLogField(QStringLiteral("toolCalls"), statsOf(outcome).toolCalls)});
    co_return result;
}

// Picks the message for a failed request. Only an error that describeAiError puts into words can
// carry details.
ManualExpansionFailed ManualExpansion::failureResult(const ExpansionFailed& failed) const {
    switch (failed.failure) {
        case ExpansionFailure::unsupportedModel:
            return {analysisModelLabel(setup_.aiSettings) +
                        QStringLiteral(" did not use the tools this needs. Check that your runtime supports tool calling."),
                    std::nullopt};
        case ExpansionFailure::unavailable:
            return {surveyRefusalText(unavailableReasonOf(failed.error)), std::nullopt};
        case ExpansionFailure::timeout:
            return {kTookTooLong, std::nullopt};
        case ExpansionFailure::error: {
            if (!failed.error) return {kModelStoppedAnswering, std::nullopt};
            try {
                // The type inside an exception_ptr shows only when it is rethrown. The empty
                // handler below lets everything that is not a bare text go on to describeAiError.
                std::rethrow_exception(failed.error);
            } catch (const QString&) {
                // A bare text says no more than that the answers stopped.
                return {kModelStoppedAnswering, std::nullopt};
            } catch (...) {
            }
            const FailureTexts texts =
                describeAiError(failed.error, setup_.aiSettings.baseUrl, setup_.aiSettings.providerId);
            // Empty details become none, so a caller can tell by presence alone whether there is
            // something to show.
            return {texts.text, texts.details.isEmpty() ? std::nullopt : std::optional(texts.details)};
        }
        case ExpansionFailure::undecided:
        case ExpansionFailure::rejected:
        case ExpansionFailure::budget:
            return {kUnsettled, std::nullopt};
    }
    // Reached only for a value that matches no case, since each case above returns.
    return {kUnsettled, std::nullopt};
}

// Works out the changes for the given children and the marks of the extended node itself. Nothing
// is written, so propose can call it for the review and apply again for the write.
ManualCompile ManualExpansion::compile(const ManualExpansionNode& located, const QList<NodeProposal>& children,
                                       int leftOut) const {
    ManualCompile compiled;
    compiled.changes = compileExpansion(children, located.node.id, runAt(located.index), setup_.run.id, located.index);
    const QString incomplete = markName(analysis_mark::incomplete);
    const QString truncated = markName(analysis_mark::truncated);
    // An entry without a value clears the mark. This one is cleared whenever the node has it,
    // however many children were left out.
    if (hasAttribute(located.node, incomplete)) compiled.ownMarks.append({incomplete, std::nullopt});
    // A leftOut of 3 sets the mark to "3", replacing an older count. A leftOut of 0 clears a mark
    // the node has, and without one no entry is made, so nothing counts as a change.
    if (leftOut > 0)
        compiled.ownMarks.append({truncated, QString::number(leftOut)});
    else if (hasAttribute(located.node, truncated))
        compiled.ownMarks.append({truncated, std::nullopt});
    return compiled;
}

// Builds what the review shows: the children are cut to the cap, compiled against the map, and the
// report is sorted into additions, updates, kept fields and a count of those found again.
ManualExpansionProposal ManualExpansion::propose(const ManualExpansionNode& located, const NodeSpec& request,
                                                 QList<NodeProposal> children) const {
    const int cap = RunLimits::fromJson(setup_.run.maxLevel, setup_.run.limits).maxChildrenPerNode;
    ManualExpansionProposal proposal;
    proposal.request = request;
    // With a cap of 12 and 15 children, the first 12 stay in the agent's order and leftOut is 3.
    // The cut comes before compile, so the report does not mention the dropped ones.
    if (children.size() > cap) {
        proposal.leftOut = int(children.size()) - cap;
        children.resize(cap);
    }
    // This is the list apply compiles later; toAdd, toUpdate and kept are for showing and are not
    // read there.
    proposal.children = children;
    const ManualCompile compiled = compile(located, children, proposal.leftOut);
    const ExpansionReport& report = compiled.changes.report;

    for (const NodeProposal& child : children)
        if (report.added.contains(child.key)) proposal.toAdd << child;
    for (const UpdatedNode& updated : report.updated) {
        ProposalUpdate update;
        update.nodeId = updated.nodeId;
        for (const ReconcileField field : kShownUpdateFields)
            if (updated.touches(field)) update.fields << field;
        // An update that touches none of the shown fields is counted as found again. Its child
        // stays in proposal.children, so apply still compiles it.
        if (update.fields.isEmpty()) {
            ++proposal.foundAgain;
            continue;
        }
        for (const FieldChange& change : updated.changes)
            if (change.field == ReconcileField::title) update.newTitle = change.value;
        const AnalysedNode* entry = located.index.entryOf(updated.nodeId);
        update.currentTitle = entry ? entry->title : QString();
        proposal.toUpdate << update;
    }
    for (const KeptField& kept : report.kept) {
        // A kept parent is not shown in the review.
        if (kept.field == ReconcileField::parent) continue;
        // The report has one entry per field, the review one per node, so fields of the same node
        // are gathered under its first entry.
        auto same = std::find_if(proposal.kept.begin(), proposal.kept.end(),
                                 [&kept](const ProposalKept& entry) { return entry.nodeId == kept.nodeId; });
        if (same == proposal.kept.end()) {
            const AnalysedNode* entry = located.index.entryOf(kept.nodeId);
            proposal.kept << ProposalKept{{}, kept.nodeId, entry ? entry->title : QString()};
            // Appending may move the list's storage, so the iterator is taken anew instead of
            // reusing the old end.
            same = std::prev(proposal.kept.end());
        }
        if (!same->fields.contains(kept.field)) same->fields << kept.field;
    }
    // Added to the updates already counted above, so it must not be an assignment.
    proposal.foundAgain += int(report.unchanged.size());
    // Clearing a mark is a change in its own right: it makes hasChanges true even when no child is
    // new or updated.
    proposal.marksCleared = std::any_of(compiled.ownMarks.begin(), compiled.ownMarks.end(),
                                        [](const auto& mark) { return !mark.second.has_value(); });
    return proposal;
}

// Looks for the stamp in three places: the sheet's root, then the first keyed entry in key order
// that has one, then the run's start time.
QString ManualExpansion::runAt(const SheetAnalysisIndex& index) const {
    const QString& runId = setup_.run.id;
    const auto stampOf = [&runId](const AnalysedNode* entry) -> std::optional<QString> {
        // An entry from another run does not count, even if it carries a time.
        if (entry && entry->runId == runId && entry->runAt) return entry->runAt;
        return std::nullopt;
    };
    if (const std::optional<QString> root = stampOf(index.entryOf(index.rootNodeId))) return *root;
    QStringList keys;
    for (const AnalysedNode& entry : index.keyedEntries()) keys << *entry.key;
    keys.removeDuplicates();
    // Sorting makes the choice independent of the order in which the index lists its entries. If a
    // and b both carry a stamp of this run, a's is used.
    keys.sort();
    for (const QString& key : keys)
        if (const std::optional<QString> stamp = stampOf(index.lookupKey(key))) return *stamp;
    return formatRunTimestamp(setup_.run.startedAt);
}

QCoro::Task<ManualApplyResult> ManualExpansion::apply(ManualExpansionProposal proposal,
                                                      std::shared_ptr<NodeSizeMeasurer> measurer,
                                                      std::shared_ptr<UndoHistory> history) {
    const std::shared_ptr<ManualExpansion> self = shared_from_this();
    auto locate = locateNode(setup_.database, lens(), setup_.mapId, setup_.nodeId, setup_.sheetId);
    ManualNodeLookup located = co_await locate;
    // Nothing has been written yet, so a node that was removed or moved during the review ends in
    // a plain refusal.
    if (const auto* refusal = std::get_if<QString>(&located)) co_return ManualApplyRefused{*refusal};
    ManualExpansionNode& node = std::get<ManualExpansionNode>(located);

    // The map may have changed since the review: the write follows the map as it is now.
    const ManualCompile compiled = compile(node, proposal.children, proposal.leftOut);
    ReservedAttributeUpdates attributes = compiled.changes.attributes;
    // The extended node is addressed by its id, while the added ones below go by key, since their
    // ids are known only once the batch has run.
    mergeAttributes(attributes, node.node.id, compiled.ownMarks);
    const ReservedAttributeChanges manual{{kManualMark, QStringLiteral("1")}};
    for (const QString& key : compiled.changes.report.added) mergeAttributes(attributes, key, manual);

    KeyAliases aliases;
    QStringList keys;
    for (const AnalysedNode& entry : node.index.keyedEntries()) keys << *entry.key;
    keys.removeDuplicates();
    keys.sort();
    // The keys come from the index itself, so the lookup finds an entry. A key that occurs twice
    // on the sheet gets one alias, to the node lookupKey picks.
    for (const QString& key : keys) aliases.append({key, node.index.lookupKey(key)->nodeId});

    EditBatchRequest request;
    request.database = setup_.database;
    request.labelFor = [title = node.node.text](int changes) { return extendFromCodeLabel(title, changes); };
    request.edits = compiled.changes.edits;
    request.keyAliases = std::move(aliases);
    // The document is moved away here, so anything that needs it has to come before this line.
    request.document = std::move(node.document);
    request.measurer = std::move(measurer);
    request.modelName = setup_.aiSettings.model;
    request.reservedAttributes = std::move(attributes);
    request.sheetId = setup_.sheetId;
    request.undoHistory = std::move(history);
    auto applying = applyMapEditBatch(std::move(request));
    const EditBatchResult batch = co_await applying;
    // A batch without an undo entry is reported as nothing new, and no journal entry is made for
    // it.
    if (!batch.undoEntry) co_return ManualApplyRefused{kNothingNew};

    // The journal follows the batch because it needs the ids of the new nodes. By then the edit
    // stands, so a failure here is logged inside writeJournal and does not change the result.
    auto journal = writeJournal(proposal.request.key, compiled.changes.edits, batch);
    co_await journal;
    logDebug(QStringLiteral("[analysis] manual expansion applied"),
             {IntLogField(QStringLiteral("added"), batch.addedNodeIds.size()),
              IntLogField(QStringLiteral("changed"), batch.changedNodeIds.size()),
              IntLogField(QStringLiteral("skipped"), batch.skipped.size())});
    co_return ManualApplyDone{batch};
}

QCoro::Task<> ManualExpansion::writeJournal(QString parentKey, QList<MapEdit> edits, EditBatchResult batch) {
    try {
        QList<std::pair<QString, QString>> added;
        try {
            added = bindNewNodes(edits, batch);
        } catch (const StateError&) {
            // Edits and new nodes that do not pair up name nothing the journal could trust.
            co_return;
        }
        // A batch that only updated nodes or changed marks leaves no journal entry.
        if (added.isEmpty()) co_return;
        const QHash<QString, QString> hashes = attributeNodeHashes(batch);
        QList<AddedNodeRecord> records;
        // A node without a hash in the batch is still recorded, with the hash left unset.
        for (const auto& [key, nodeId] : added)
            records << AddedNodeRecord{hashes.contains(nodeId) ? std::optional(hashes.value(nodeId)) : std::nullopt,
                                       nodeId, key};
        const QList<AnalysisRunEvent> entry{
            nodesAddedEntry(batch.contributionRowIds, batch.relationIds, records, setup_.nodeId, parentKey, true)};
        auto append = AnalysisRunStore(setup_.database).appendEvents(setup_.run.id, entry);
        co_await append;
    } catch (...) {
        logWarn(QStringLiteral("[analysis] the journal of a manual expansion was not written"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
}

QCoro::Task<> ManualExpansion::close() {
    if (closed_) co_return;
    // Set before the await, so a second call that arrives while the first is still closing returns
    // at once. It also stays set if closing fails, so there is no second attempt.
    closed_ = true;
    const std::shared_ptr<ManualExpansion> self = shared_from_this();
    try {
        auto closing = setup_.closeAgentSession();
        co_await closing;
    } catch (...) {
        logError(QStringLiteral("[analysis] a manual expansion did not close"), std::current_exception());
    }
}

ManualExpansionLink linkManualExpansion(ProviderScope& scope, QString mapId, QString nodeId, QString sheetId) {
    ManualExpansionLink link;
    // A pointer to a pointer: prepare fills the inner one later, and expand and the holder of the
    // link then see the same session through the outer one.
    link.session = std::make_shared<std::shared_ptr<ManualExpansion>>();
    // The session's stream is listened to once; each run's listener is swapped in here.
    auto listener = std::make_shared<std::function<void(const AgentEvent&)>>();
    const QPointer<ProviderScope> alive(&scope);
    link.seam.prepare = [alive, session = link.session, listener, mapId, nodeId,
                         sheetId](CancelToken cancel) -> QCoro::Task<std::optional<QString>> {
        // No text means no refusal, so a repeated prepare keeps the running session and reports
        // success.
        if (*session) co_return std::nullopt;
        if (!alive) co_return kManualTryAgain;
        auto starting = ManualExpansion::start(*alive, cancel, mapId, nodeId, sheetId);
        const ManualExpansionStart started = co_await starting;
        if (const auto* refused = std::get_if<ManualExpansionRefused>(&started)) co_return refused->message;
        const std::shared_ptr<ManualExpansion> ready = std::get<ManualExpansionReady>(started).expansion;
        // The slot is still empty at this point, so the session has to be closed here or nobody
        // else would do it. A cancelled start is not a refusal and therefore gives no text.
        if (cancel.isCanceled()) {
            // Stopped or closed while the project was being prepared: the session is not kept.
            auto closing = ready->close();
            co_await closing;
            co_return std::nullopt;
        }
        *session = ready;
        (*session)->toolEvents().listen([listener](const AgentEvent& event) {
            // Outside an expand the inner function is empty, and events that arrive then are
            // dropped.
            if (*listener) (*listener)(event);
        });
        co_return std::nullopt;
    };
    link.seam.expand = [session = link.session, listener](
                           CancelToken cancel, std::function<void(const AgentEvent&)> onEvent) -> QCoro::Task<std::any> {
        if (!*session) throw StateError(QStringLiteral("Extend from code was not started."));
        *listener = std::move(onEvent);
        auto expanding = (*session)->expand(cancel);
        ManualExpansionResult result = co_await expanding;
        *listener = nullptr;
        // The any holds the whole ManualExpansionResult variant, so the receiver must cast to that
        // type and not to one of its alternatives.
        co_return std::any(std::move(result));
    };
    return link;
}

}  // namespace tarnwell
