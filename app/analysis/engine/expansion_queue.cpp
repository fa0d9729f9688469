/*
 * Keeps the tree of nodes of one analysis run and hands them out one at a time for expansion. A
 * caller seeds it with a root or rebuilds it from stored nodes, then alternates next with a record
 * method or release, because only one node may be out at once. The record methods change a copy of
 * that node and write it back through put; new children wait until the level walk reaches them.
 * The run counters are computed afresh from the node list and hold no state of their own.
 */
#include "app/analysis/engine/expansion_queue.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"

#include <algorithm>

namespace tarnwell {

namespace {

// Caps the hints of a node and its parent together, not each of them.
constexpr qsizetype kMaxEvidenceHints = 6;

// With a maxLevel of 3, nodes on levels 0 to 2 start as pending and a node on level 3 is
// beyondDepth: it stays in the tree but is not handed out. The bound must match the loop in
// takeUpNextLevel.
AnalysisRunNode newNode(const QString& key, const QString& kind, const QString& title, int level,
                        const RunLimits& limits) {
    AnalysisRunNode node;
    node.key = key;
    node.kind = kind;
    node.title = title;
    node.level = level;
    node.status = level < limits.maxLevel ? AnalysisNodeStatus::pending : AnalysisNodeStatus::beyondDepth;
    return node;
}

}  // namespace

bool isHardFailure(ExpansionFailure failure) {
    // There is no default case, so a compiler that checks switches can point out a new enumerator
    // here. The return below the switch treats an unlisted value as hard.
    switch (failure) {
        case ExpansionFailure::unsupportedModel:
        case ExpansionFailure::timeout:
        case ExpansionFailure::unavailable:
        case ExpansionFailure::error:
            return true;
        case ExpansionFailure::undecided:
        case ExpansionFailure::rejected:
        case ExpansionFailure::budget:
            return false;
    }
    return true;
}

ExpansionQueue::ExpansionQueue(RunLimits limits) : limits_(std::move(limits)) {}

// Statuses and attempts are taken as stored, not worked out again from the limits. The current
// level stays at -1, so the first call of next searches from the root down and picks up failed
// nodes as retries.
ExpansionQueue ExpansionQueue::fromStoredNodes(const QList<AnalysisRunNode>& nodes, RunLimits limits) {
    ExpansionQueue queue(std::move(limits));
    for (const AnalysisRunNode& node : nodes) {
        if (!node.parentKey) {
            if (queue.rootKey_)
                throw ArgumentError(QStringLiteral("Two roots: ") + *queue.rootKey_ + QStringLiteral(", ") + node.key +
                                    u'.');
            queue.rootKey_ = node.key;
        } else {
            if (!queue.nodes_.contains(*node.parentKey))
                throw ArgumentError(QStringLiteral("The node ") + node.key +
                                    QStringLiteral(" comes before its parent ") + *node.parentKey + u'.');
            queue.children_[*node.parentKey] << node.key;
        }
        queue.put(node);
        // Carried-over nodes are inferred: a finished node that has evidence stamps but no
        // attempts got its result without a request.
        const bool done = node.status == AnalysisNodeStatus::expanded || node.status == AnalysisNodeStatus::leaf;
        if (done && node.attempts == 0 && !node.evidenceStamps.isEmpty()) queue.carriedOver_ << node.key;
    }
    return queue;
}

void ExpansionQueue::put(const AnalysisRunNode& node) {
    // Only a new key joins the order, so updating a node keeps its position in the lists built
    // from order_.
    if (!nodes_.contains(node.key)) order_ << node.key;
    nodes_.insert(node.key, node);
}

void ExpansionQueue::addRoot(const QString& key, const QString& kind, const QString& title) {
    if (rootKey_) throw StateError(QStringLiteral("The queue already has its root."));
    rootKey_ = key;
    put(newNode(key, kind, title, 0, limits_));
}

// Skips levels without pending or failed nodes and moves currentLevel_ only when it finds work.
// Keys are gathered in tree order, not in the order they were added: if A fails and is retried
// after its sibling B, A's children still come before B's.
bool ExpansionQueue::takeUpNextLevel() {
    if (!rootKey_) return false;
    for (int level = currentLevel_ + 1; level < limits_.maxLevel; ++level) {
        // Pre-order walk that stops descending at the level sought.
        QStringList stack{*rootKey_};
        while (!stack.isEmpty()) {
            const QString key = stack.takeLast();
            const AnalysisRunNode& node = nodes_[key];
            if (node.level == level) {
                if (node.status == AnalysisNodeStatus::pending)
                    pendingKeys_ << key;
                else if (node.status == AnalysisNodeStatus::failed)
                    retryKeys_ << key;
                continue;
            }
            const QStringList& children = children_.value(key);
            // Pushed in reverse because takeLast pops from the end: for children a, b, c the stack
            // receives c, b, a, and a is visited first.
            for (auto child = children.crbegin(); child != children.crend(); ++child) stack << *child;
        }
        if (!pendingKeys_.isEmpty() || !retryKeys_.isEmpty()) {
            currentLevel_ = level;
            return true;
        }
    }
    return false;
}

std::optional<NodeSpec> ExpansionQueue::next(const StopCheck& stopCheck, bool force) {
    if (inProgress_)
        throw StateError(QStringLiteral("The node ") + *inProgress_ + QStringLiteral(" is still being expanded."));
    // Cleared on each call, so an empty result without a stop reason means that no work is left.
    stopReason_.reset();
    while (pendingKeys_.isEmpty() && retryKeys_.isEmpty())
        if (!takeUpNextLevel()) return std::nullopt;
    // Asked only once there is work, so an exhausted queue reports no stop reason. The key has not
    // been taken yet, so after a stop it is still first in line for a later call.
    if (!force && stopCheck) {
        if (const auto reason = stopCheck()) {
            stopReason_ = reason;
            return std::nullopt;
        }
    }
    inProgress_ = !pendingKeys_.isEmpty() ? pendingKeys_.takeFirst() : retryKeys_.takeFirst();
    return specOf(nodes_[*inProgress_]);
}

NodeSpec ExpansionQueue::specOf(const AnalysisRunNode& node) const {
    NodeSpec target;
    target.key = node.key;
    target.kind = node.kind;
    target.level = node.level;
    target.title = node.title;
    const AnalysisRunNode* parent = node.parentKey ? this->node(*node.parentKey) : nullptr;
    QSet<QString> seen{node.key};
    // Climbs to the root, prepending each ancestor, so the list runs from the root to the direct
    // parent. The seen set ends the climb if the parent links form a loop.
    for (const AnalysisRunNode* up = parent; up && !seen.contains(up->key);
         up = up->parentKey ? this->node(*up->parentKey) : nullptr) {
        seen.insert(up->key);
        target.ancestors.prepend(NodeAncestor{up->key, up->kind, up->title});
    }
    if (parent)
        for (const QString& sibling : children_.value(parent->key))
            if (sibling != node.key) target.siblingKeys << sibling;
    // The node's own evidence goes first and so survives the cap. With 4 own places and 5 of the
    // parent, one of them shared, 8 remain after removing duplicates and the first 6 are kept: the
    // 4 own and 2 of the parent.
    QStringList hints = node.evidence;
    if (parent) hints << parent->evidence;
    hints.removeDuplicates();
    target.places = hints.mid(0, kMaxEvidenceHints);
    return target;
}

AnalysisRunNode ExpansionQueue::takeInProgress(const QString& key) {
    // An empty inProgress_ also differs from the key, so recording twice, or without a call of
    // next, throws before any node is changed.
    if (inProgress_ != key)
        throw StateError(QStringLiteral("The node ") + key + QStringLiteral(" is not the one being expanded (") +
                         inProgress_.value_or(QString()) + QStringLiteral(")."));
    inProgress_.reset();
    return nodes_.value(key);
}

AnalysisRunNode ExpansionQueue::childOf(const AnalysisRunNode& parent, const NodeProposal& proposal) const {
    AnalysisRunNode child = newNode(proposal.key, proposal.kind, proposal.title, parent.level + 1, limits_);
    child.parentKey = parent.key;
    child.detail = proposal.detail;
    child.evidence = proposal.evidence;
    return child;
}

QList<AnalysisRunNode> ExpansionQueue::recordExpanded(const QString& key, const QList<NodeProposal>& proposals) {
    AnalysisRunNode node = takeInProgress(key);
    QList<AnalysisRunNode> added;
    int dropped = 0;
    int cut = 0;
    // Each child is stored at once, so a repeated key within the same proposals is dropped as well
    // and uses no place under the cap. With a cap of 3 and proposals a, b, b, c, d, the nodes a, b
    // and c are added, the second b is dropped and d is cut.
    for (const NodeProposal& proposal : proposals) {
        if (nodes_.contains(proposal.key)) {
            ++dropped;
        } else if (added.size() < limits_.maxChildrenPerNode) {
            added << childOf(node, proposal);
            put(added.last());
            children_[key] << proposal.key;
        } else {
            ++cut;
        }
    }
    if (dropped > 0)
        logWarn(QStringLiteral("[analysis] children with a key already on the map were dropped"),
                {IntLogField(QStringLiteral("dropped"), dropped)});
    if (cut > 0)
        logWarn(QStringLiteral("[analysis] children beyond the cap on one node were cut"),
                {IntLogField(QStringLiteral("kept"), added.size()), IntLogField(QStringLiteral("cut"), cut)});
    node.status = AnalysisNodeStatus::expanded;
    node.attempts += 1;
    // Counts only children cut by the cap; duplicates are not a truncation.
    node.droppedChildren = cut;
    node.failure.reset();
    put(node);
    return added;
}

QList<AnalysisRunNode> ExpansionQueue::recordCarriedOver(const QString& key, const UnchangedNode& result) {
    AnalysisRunNode node = takeInProgress(key);
    QList<AnalysisRunNode> added;
    // Unlike recordExpanded, this applies no cap and adds no attempt, since no request was made.
    for (const NodeProposal& proposal : result.children) {
        if (nodes_.contains(proposal.key)) continue;
        added << childOf(node, proposal);
        put(added.last());
        children_[key] << proposal.key;
    }
    // Stamps without attempts are what fromStoredNodes later recognises a carried-over node by.
    node.evidenceStamps = result.evidenceStamps;
    node.droppedChildren = 0;
    node.failure.reset();
    node.leafReason = result.leafReason.value_or(QString());
    node.status = result.leafReason ? AnalysisNodeStatus::leaf : AnalysisNodeStatus::expanded;
    put(node);
    if (!carriedOver_.contains(key)) carriedOver_ << key;
    return added;
}

void ExpansionQueue::recordLeaf(const QString& key, const QString& reason, bool countsAsAttempt) {
    AnalysisRunNode node = takeInProgress(key);
    node.leafReason = reason;
    node.failure.reset();
    node.status = AnalysisNodeStatus::leaf;
    if (countsAsAttempt) node.attempts += 1;
    put(node);
}

bool ExpansionQueue::recordFailure(const QString& key, ExpansionFailure failure) {
    AnalysisRunNode node = takeInProgress(key);
    node.attempts += 1;
    node.failure = failure;
    // With maxAttempts 2, the first failure leaves 1 attempt and the node is queued again; the
    // second reaches 2 and makes it incomplete for good.
    const bool retry = node.attempts < limits_.maxAttempts;
    node.status = retry ? AnalysisNodeStatus::failed : AnalysisNodeStatus::incomplete;
    put(node);
    if (retry) retryKeys_ << key;
    return retry;
}

// The key has already left its list and the node keeps its status, so this queue does not hand it
// out again, but one rebuilt from the nodes does.
void ExpansionQueue::release() { inProgress_.reset(); }

QSet<QString> ExpansionQueue::keys() const { return QSet<QString>(order_.begin(), order_.end()); }

QList<AnalysisRunNode> ExpansionQueue::nodeList() const {
    QList<AnalysisRunNode> list;
    list.reserve(order_.size());
    for (const QString& key : order_) list << nodes_.value(key);
    return list;
}

// A status that no node has gets no entry in the map.
QMap<AnalysisNodeStatus, QStringList> ExpansionQueue::keysWithStatus() const {
    QMap<AnalysisNodeStatus, QStringList> byStatus;
    for (const QString& key : order_) byStatus[nodes_.value(key).status] << key;
    return byStatus;
}

QStringList ExpansionQueue::truncatedKeys() const {
    QStringList truncated;
    for (const QString& key : order_)
        if (nodes_.value(key).droppedChildren > 0) truncated << key;
    return truncated;
}

// Null for an unknown key. The pointer leads into nodes_, so do not keep it across a call that
// stores nodes.
const AnalysisRunNode* ExpansionQueue::node(const QString& key) const {
    const auto found = nodes_.constFind(key);
    return found == nodes_.constEnd() ? nullptr : &*found;
}

RunCounters RunCounters::of(const ExpansionQueue& queue) {
    RunCounters counters;
    // Before the first level is taken up the current level is -1, which is reported as 0.
    counters.level = std::max(queue.currentLevel(), 0);
    const QStringList carried = queue.carriedOverKeys();
    for (const AnalysisRunNode& node : queue.nodeList()) {
        // A node being expanded keeps its pending or failed status and so counts as open. With one
        // expanded, one leaf, one failed and one pending node on the level, 2 of 4 are done.
        const bool open = node.status == AnalysisNodeStatus::pending || node.status == AnalysisNodeStatus::failed;
        if (node.level == counters.level) {
            ++counters.atLevel;
            if (!open) ++counters.doneAtLevel;
        }
        ++counters.nodes;
        if (node.status == AnalysisNodeStatus::expanded) ++counters.expanded;
        if (node.status == AnalysisNodeStatus::incomplete) ++counters.incomplete;
        // The level test matters for rebuilt queues: under a lower maxLevel, stored pending nodes
        // may lie too deep to be reached.
        if (open && node.level < queue.limits().maxLevel) ++counters.pending;
        counters.requests += node.attempts;
        if (node.droppedChildren > 0) ++counters.truncated;
    }
    counters.skipped = int(carried.size());
    return counters;
}

}  // namespace tarnwell
