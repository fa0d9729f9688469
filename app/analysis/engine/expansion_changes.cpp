/*
 * Compares the proposals for one expanded node with the sheet's index and compiles the difference
 * into edits, attribute writes, moves and a report; it changes nothing on the map itself. A
 * proposal updates the node that holds its key, else adopts a keyless child with the same title,
 * else creates a node. The stored hashes tell whether title, detail and parent are still as an
 * analysis left them, and only then are they overwritten. Existing children that no proposal took
 * up are reported as missing, not deleted.
 */
#include "app/analysis/engine/expansion_changes.h"

#include "app/analysis/project/evidence_files.h"
#include "app/model/reserved_attributes.h"

#include <QSet>

#include <algorithm>

namespace tarnwell {

namespace {

const QString kEvidence = QString::fromUtf16(kAnalysisEvidenceKey);

QString markKey(const char16_t* name) { return QString::fromUtf16(name); }

// Sets the key's value, in place when the key is already listed.
void put(ReservedAttributeChanges& changes, const QString& attribute, const std::optional<QString>& value) {
    // An entry without a value is stored like any other, because it stands for clearing the
    // attribute and must reach the writer.
    for (auto& [existing, existingValue] : changes)
        if (existing == attribute) {
            existingValue = value;
            return;
        }
    changes.append({attribute, value});
}

// Values in over win and base keeps its order: runId and hash A overlaid with hash B give runId
// and hash B.
ReservedAttributeChanges overlay(ReservedAttributeChanges base, const ReservedAttributeChanges& over) {
    for (const auto& [attribute, value] : over) put(base, attribute, value);
    return base;
}

bool isAncestorOf(const QString& candidate, const QString& nodeId, const SheetAnalysisIndex& index) {
    // The visited set ends the walk should the index hold a loop of parents, which would otherwise
    // never finish.
    QSet<QString> met{nodeId};
    for (auto parent = index.parentOf(nodeId); parent && !met.contains(*parent); parent = index.parentOf(*parent)) {
        if (*parent == candidate) return true;
        met.insert(*parent);
    }
    return false;
}

// Callers ask only once the owner is known not to be the analysis, so whatever is not the user's
// counts as lacking a baseline.
KeptReason keptReasonOf(FieldOwner owner) {
    return owner == FieldOwner::user ? KeptReason::userEdited : KeptReason::noBaseline;
}

MapEdit edit(MapEditAction action, const QString& nodeId, const QString& text) {
    MapEdit made;
    made.action = action;
    made.nodeId = nodeId;
    made.text = text;
    return made;
}

// Compiles one expansion and is good for one run, which moves the result out. It keeps references
// to the ids and the index, so those must outlive it.
class ExpansionCompiler {
public:
    ExpansionCompiler(const QString& expandedNodeId, const QString& runTime, const QString& runId,
                      const SheetAnalysisIndex& index)
        : expandedId_(expandedNodeId), runTime_(runTime), runId_(runId), index_(index) {
        const AnalysedNode* expanded = index.entryOf(expandedNodeId);
        parentRef_ = parentReference(expanded ? expanded->key : std::nullopt, expandedNodeId);
    }

    ExpansionChanges run(const QList<NodeProposal>& proposals) {
        // Refused proposals (parent missing, repeated key, cycle) leave no trace at all.
        if (!index_.isOnSheet(expandedId_)) return {};
        QSet<QString> seenKeys;
        for (const NodeProposal& proposal : proposals) {
            // The first proposal with a key wins; a repeat is dropped even if its content differs.
            if (seenKeys.contains(proposal.key)) continue;
            seenKeys.insert(proposal.key);
            compile(proposal);
        }
        // This has to follow the loop, since it relies on the nodes that the updates have claimed.
        reportMissing(seenKeys);
        return std::move(changes_);
    }

private:
    // A node that is the root, the expanded node or one of its ancestors cannot be placed below
    // the expanded node without the tree looping back on itself.
    bool closesCycle(const QString& nodeId) const {
        return nodeId == index_.rootNodeId || nodeId == expandedId_ || isAncestorOf(nodeId, expandedId_, index_);
    }

    void compile(const NodeProposal& proposal) {
        if (const AnalysedNode* existing = index_.lookupKey(proposal.key, expandedId_)) {
            update(proposal, *existing, false);
            return;
        }
        for (const AnalysedNode& keyless : index_.keylessChildrenOf(expandedId_)) {
            // Each keyless child is adopted once. With two children titled Parser and three
            // proposals of that title, the first two take one child each and the third creates a
            // node.
            if (keyless.title != proposal.title || adopted_.contains(keyless.nodeId)) continue;
            adopted_.insert(keyless.nodeId);
            update(proposal, keyless, true);
            return;
        }
        create(proposal);
    }

    void create(const NodeProposal& proposal) {
        const QString& k = proposal.key;
        MapEdit add;
        add.action = MapEditAction::addChild;
        add.parentId = expandedId_;
        add.text = proposal.title;
        // The new node has no id yet, so its key serves as the temporary one; the edits and
        // attributes below refer to it by that key.
        add.tempId = k;
        changes_.edits << add;
        if (!proposal.detail.isEmpty()) changes_.edits << edit(MapEditAction::appendDetail, k, proposal.detail);
        if (!proposal.evidence.isEmpty())
            changes_.edits << edit(MapEditAction::appendDetail, k, evidenceLine(proposal.evidence));
        if (const auto role = roleForKind(proposal.kind)) {
            MapEdit style;
            style.action = MapEditAction::setStyle;
            style.nodeId = k;
            style.role = *role;
            changes_.edits << style;
        }
        ReservedAttributeChanges attributes{{markKey(analysis_mark::key), k},
                                            {markKey(analysis_mark::runId), runId_},
                                            {markKey(analysis_mark::runAt), runTime_}};
        const QString evidence = encodeEvidenceList(proposal.evidence);
        // The encoded list is parsed back, so an evidence attribute that would read as empty is
        // not written.
        if (!parseEvidenceList(evidence).isEmpty()) attributes.append({kEvidence, evidence});
        // This is the baseline for later runs: a field whose current text still hashes to its part
        // here counts as untouched. Whitespace in the title is collapsed first, so respacing alone
        // is no edit.
        const AnalysisHash hash{analysisHash8(collapseWhitespace(proposal.title)),
                                analysisHash8(proposalDetailText(proposal)), analysisHash8(QString()),
                                analysisHash8(parentRef_)};
        attributes.append({markKey(analysis_mark::hash), hash.format()});
        changes_.attributes.append({k, attributes});
        changes_.report.added << k;
    }

    void keep(ReconcileField field, const QString& k, const QString& nodeId, KeptReason reason) {
        changes_.report.kept << KeptField{field, k, nodeId, reason};
    }

    // Settles each field on its own and collects the differences. The working hash starts as the
    // stored one and takes a new part only where the node will match the proposal; a kept field
    // retains its old part, so it is not mistaken for the analysis's own text next time.
    void update(const NodeProposal& proposal, const AnalysedNode& x, bool adopted) {
        const QString& k = proposal.key;
        const QString& y = x.nodeId;
        // A refused node is left out of the updated and unchanged lists and gets no edits.
        if (closesCycle(y)) return;
        claimed_.insert(y);
        QList<FieldChange> fieldChanges;
        ReservedAttributeChanges attributes;
        AnalysisHash working = x.hash;

        if (adopted) {
            put(attributes, markKey(analysis_mark::key), k);
            fieldChanges << FieldChange{ReconcileField::key, k};
        }

        const QString proposedTitle = collapseWhitespace(proposal.title);
        // Equal titles refresh the baseline without an edit, even if it was missing or outdated,
        // so a user's title that the proposal agrees with belongs to the analysis from then on.
        if (collapseWhitespace(x.title) == proposedTitle) {
            working.t = analysisHash8(proposedTitle);
        } else if (const FieldOwner owner = fieldOwner(x.hash.t, collapseWhitespace(x.title));
                   owner == FieldOwner::analysis) {
            changes_.edits << edit(MapEditAction::renameNode, y, proposal.title);
            fieldChanges << FieldChange{ReconcileField::title, proposal.title};
            working.t = analysisHash8(proposedTitle);
        } else {
            keep(ReconcileField::title, k, y, keptReasonOf(owner));
        }

        const QString detail = proposalDetailText(proposal);
        // A proposal without detail leaves the existing text alone instead of clearing it.
        if (!detail.isEmpty()) {
            if (x.detailText == detail) {
                working.d = analysisHash8(detail);
            } else if (const FieldOwner owner = fieldOwner(x.hash.d, x.detailText); owner == FieldOwner::analysis) {
                QStringList lines;
                if (!proposal.detail.isEmpty()) lines << proposal.detail;
                if (!proposal.evidence.isEmpty()) lines << evidenceLine(proposal.evidence);
                // The first line replaces the old detail and the others are appended. The order
                // matters, as a later setDetail would wipe the lines before it.
                changes_.edits << edit(MapEditAction::setDetail, y, lines.first());
                for (qsizetype i = 1; i < lines.size(); ++i)
                    changes_.edits << edit(MapEditAction::appendDetail, y, lines.at(i));
                fieldChanges << FieldChange{ReconcileField::detail, detail};
                working.d = analysisHash8(detail);
            } else {
                keep(ReconcileField::detail, k, y, keptReasonOf(owner));
            }
        }

        // The round trip brings the proposal into the form the stored list was read in, so
        // differences of encoding alone cause no write. Evidence has no owner test; an empty list
        // removes the attribute.
        const QStringList evidence = parseEvidenceList(encodeEvidenceList(proposal.evidence));
        if (evidence != x.evidence) {
            const std::optional<QString> value =
                evidence.isEmpty() ? std::nullopt : std::optional<QString>(encodeEvidenceList(evidence));
            put(attributes, kEvidence, value);
            fieldChanges << FieldChange{ReconcileField::evidence, value};
        }

        // Role has no part in the hash, so an unaltered style is the sign that it may be changed.
        // A kind without a role leaves the style as it is.
        if (const auto role = roleForKind(proposal.kind); role && role != x.role) {
            if (x.styleMatchesRole) {
                MapEdit style;
                style.action = MapEditAction::setStyle;
                style.nodeId = y;
                style.role = *role;
                changes_.edits << style;
                fieldChanges << FieldChange{ReconcileField::role, *role};
            } else {
                keep(ReconcileField::role, k, y, KeptReason::userEdited);
            }
        }

        if (x.stale) {
            put(attributes, markKey(analysis_mark::stale), std::nullopt);
            fieldChanges << FieldChange{ReconcileField::stale, std::nullopt};
        }

        // A missing note baseline is filled in only while the note is empty; existing text without
        // one is left that way, as its origin is unknown.
        if (!working.n && x.noteText.isEmpty()) working.n = analysisHash8(QString());

        bool toMove = false;
        if (x.parentId == expandedId_) {
            working.p = analysisHash8(parentRef_);
        } else {
            // The node sits under another parent. It is moved only if the recorded parent still
            // matches the current one; otherwise someone else placed it and it stays.
            const FieldOwner owner = fieldOwner(x.hash.p, parentReference(x.parentKey, x.parentId));
            if (owner == FieldOwner::analysis)
                toMove = true;
            else
                keep(ReconcileField::parent, k, y, keptReasonOf(owner));
        }

        // For a node about to move, this text still carries the old parent's part; the new one
        // goes into the move's attributes below.
        const QString hashText = working.format();
        if (hashText != x.hashText.value_or(QString())) {
            put(attributes, markKey(analysis_mark::hash), hashText);
            fieldChanges << FieldChange{ReconcileField::hash, hashText};
        }

        // An unchanged node gets no run id or time either, so it keeps those of the run that last
        // altered it.
        if (fieldChanges.isEmpty() && !toMove) {
            changes_.report.unchanged << k;
            return;
        }
        // Read before the run and parent entries are added, so that a pure move does not count as
        // changed content and its attributes travel with the move alone.
        const bool contentChanged = !fieldChanges.isEmpty();
        ReservedAttributeChanges runAttributes;
        if (x.runId != runId_) runAttributes.append({markKey(analysis_mark::runId), runId_});
        if (x.runAt != runTime_) runAttributes.append({markKey(analysis_mark::runAt), runTime_});
        if (!runAttributes.isEmpty()) fieldChanges << FieldChange{ReconcileField::run, runId_};
        if (toMove) {
            // The content write keeps the hash for the old parent and the move brings the one for
            // the new parent, so each fits the node's place at its own step.
            AnalysisHash moved = working;
            moved.p = analysisHash8(parentRef_);
            ReservedAttributeChanges moveAttributes = runAttributes;
            moveAttributes.append({markKey(analysis_mark::hash), moved.format()});
            changes_.moves << ExpansionMove{y, k, x.parentId, expandedId_, moveAttributes};
            fieldChanges << FieldChange{ReconcileField::parent, expandedId_};
        }
        if (contentChanged) {
            const ReservedAttributeChanges written = overlay(runAttributes, attributes);
            if (!written.isEmpty()) changes_.attributes.append({y, written});
        }
        changes_.report.updated << UpdatedNode{y, k, fieldChanges};
    }

    void reportMissing(const QSet<QString>& proposedKeys) {
        for (const AnalysedNode* child : index_.childrenOf(expandedId_)) {
            // A child whose key was proposed is not missing, even when another node took the
            // proposal or the update was refused. The key is read unchecked, so childrenOf must
            // list only children that have one.
            if (claimed_.contains(child->nodeId) || proposedKeys.contains(*child->key)) continue;
            // When several nodes carry the same key, only the one that the index resolves it to is
            // reported.
            const AnalysedNode* holder = index_.lookupKey(*child->key);
            if (holder && holder->nodeId == child->nodeId)
                changes_.report.missing << MissingChild{*child->key, child->nodeId};
        }
    }

    const QString& expandedId_;
    const QString& runTime_;
    const QString& runId_;
    const SheetAnalysisIndex& index_;
    QString parentRef_;
    QSet<QString> adopted_;
    QSet<QString> claimed_;
    ExpansionChanges changes_;
};

}  // namespace

bool UpdatedNode::touches(ReconcileField field) const {
    return std::any_of(changes.begin(), changes.end(), [field](const FieldChange& c) { return c.field == field; });
}

// Nodes with kept fields are covered, since they also end up as updated or unchanged; missing
// children and refused proposals are not.
QStringList ExpansionReport::reportedKeys() const {
    QStringList keys = added;
    for (const UpdatedNode& node : updated) keys << node.key;
    keys << unchanged;
    return keys;
}

ExpansionChanges compileExpansion(const QList<NodeProposal>& proposals, const QString& expandedNodeId,
                                  const QString& runTime, const QString& runId, const SheetAnalysisIndex& index) {
    return ExpansionCompiler(expandedNodeId, runTime, runId, index).run(proposals);
}

// Joins the moves' attributes into the other writes so that a node gets one entry. If node X has a
// title change and a move, its hash for the old parent is replaced by the move's; a node that only
// moves gets an entry of its own.
ReservedAttributeUpdates mergeMoveAttributes(ReservedAttributeUpdates attributes, const QList<ExpansionMove>& moves) {
    for (const ExpansionMove& move : moves) {
        bool merged = false;
        for (auto& [reference, changes] : attributes)
            if (reference == move.nodeId) {
                changes = overlay(changes, move.attributes);
                merged = true;
                break;
            }
        if (!merged) attributes.append({move.nodeId, move.attributes});
    }
    return attributes;
}

NodeProposal proposalFromRunNode(const AnalysisRunNode& node) {
    return NodeProposal{node.key, node.kind, node.title, node.detail, node.evidence};
}

}  // namespace tarnwell
