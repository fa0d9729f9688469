// The order in which a run's nodes are handed out, how results fold back in, and the counters.

#include "app/analysis/engine/expansion_queue.h"
#include "app/core/errors.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Only the deepest level varies between tests. The other limits keep their defaults, so the twelve
// children and two attempts expected below are not set here.
RunLimits limitsOf(int maxLevel) {
    RunLimits limits;
    limits.maxLevel = maxLevel;
    return limits;
}

// The title is derived from the key, so proposal("api") is titled "Title api", which the ancestors
// test compares literally.
NodeProposal proposal(const QString& key, QStringList evidence = {}) {
    return NodeProposal{key, QStringLiteral("layer"), QStringLiteral("Title ") + key, QStringLiteral("detail"),
                        std::move(evidence)};
}

// Order and duplicates are kept as given. The tree-order test relies on the first and the cap test
// on the second.
QList<NodeProposal> proposals(const QStringList& keys) {
    QList<NodeProposal> list;
    for (const QString& key : keys) list << proposal(key);
    return list;
}

// An empty optional means there is no reason to stop, so with this check next() ends only when no
// node is left to hand out.
const StopCheck kGo = [] { return std::optional<AnalysisStopReason>(); };

// Hands out nodes until none is left; each is answered by `answer`.
QStringList drain(ExpansionQueue& queue, const std::function<void(ExpansionQueue&, const NodeSpec&)>& answer) {
    QStringList order;
    // next() puts its node in progress and throws if it is called again before a result is
    // recorded. `answer` must therefore record exactly one result for the key it is given. A node
    // that fails and is queued again shows up twice in the returned order.
    while (const auto target = queue.next(kGo)) {
        order << target->key;
        answer(queue, *target);
    }
    return order;
}

// Builds a node as a run store would give it back. An empty `parent` makes it a root, and
// `attempts` is what it had used up before the rebuild.
AnalysisRunNode stored(const QString& key, std::optional<QString> parent, int level, AnalysisNodeStatus status,
                       int attempts = 0) {
    AnalysisRunNode node;
    node.key = key;
    node.parentKey = std::move(parent);
    node.kind = QStringLiteral("layer");
    node.title = key;
    node.level = level;
    node.status = status;
    node.attempts = attempts;
    return node;
}

TEST(ExpansionQueue, LevelsComeInOrderAndEachLevelInTreeOrder) {
    ExpansionQueue queue(limitsOf(3));
    queue.addRoot(QStringLiteral("root"), QStringLiteral("system"), QStringLiteral("Project"));
    // Keys absent from this hash yield an empty list, so "a.1" and "b.1" are recorded as expanded
    // with no children.
    const QHash<QString, QStringList> tree{
        {"root", {"b", "a"}}, {"b", {"b.2", "b.1"}}, {"a", {"a.1"}}, {"b.2", {"b.2.x"}}};
    const QStringList order = drain(queue, [&](ExpansionQueue& q, const NodeSpec& target) {
        q.recordExpanded(target.key, proposals(tree.value(target.key)));
    });
    // Children added while a level is worked on wait for the next level; tree order, not key order.
    EXPECT_EQ(order, (QStringList{"root", "b", "a", "b.2", "b.1", "a.1"}));
    EXPECT_FALSE(queue.stopReason());
    // root is level 0, b is 1, b.2 is 2 and b.2.x is 3. A node at the maximum level is still added
    // to the tree but never handed out, which is why it is missing from the order above.
    EXPECT_EQ(queue.node(QStringLiteral("b.2.x"))->status, AnalysisNodeStatus::beyondDepth);
}

TEST(ExpansionQueue, FirstTriesComeBeforeRetriesAndARetryGoesToTheEnd) {
    // A and B pending, C failed from an earlier start: A, B, C; A fails again and comes last.
    const QList<AnalysisRunNode> nodes{
        stored("root", {}, 0, AnalysisNodeStatus::expanded, 1), stored("c", "root", 1, AnalysisNodeStatus::failed, 1),
        stored("a", "root", 1, AnalysisNodeStatus::pending), stored("b", "root", 1, AnalysisNodeStatus::pending)};
    // The stored list has the failed c ahead of the pending a and b. The rebuilt queue must not
    // follow that order blindly: nodes without an attempt go first.
    ExpansionQueue queue = ExpansionQueue::fromStoredNodes(nodes, limitsOf(2));
    const QStringList order = drain(queue, [](ExpansionQueue& q, const NodeSpec& target) {
        if (target.key == QStringLiteral("a"))
            q.recordFailure(target.key, ExpansionFailure::timeout);
        else
            q.recordLeaf(target.key, QStringLiteral("small"), true);
    });
    // a fails its first attempt and is queued behind c. c then uses its second attempt and becomes
    // a leaf, and a comes round once more.
    EXPECT_EQ(order, (QStringList{"a", "b", "c", "a"}));
    // A stored failed node keeps its attempts: C had one left.
    EXPECT_EQ(queue.node(QStringLiteral("c"))->attempts, 2);
    // The second timeout used up the last attempt of a, so it ends as incomplete instead of being
    // queued a third time.
    EXPECT_EQ(queue.node(QStringLiteral("a"))->status, AnalysisNodeStatus::incomplete);
}

// recordFailure returns whether the node will be tried again. That answer and the status go
// together: true leaves it failed, false makes it incomplete.
TEST(ExpansionQueue, FailuresAreRetriedUntilTheAttemptsAreUsedUp) {
    ExpansionQueue queue(limitsOf(1));
    queue.addRoot(QStringLiteral("root"), QStringLiteral("system"), QStringLiteral("P"));
    ASSERT_TRUE(queue.next(kGo));
    EXPECT_TRUE(queue.recordFailure(QStringLiteral("root"), ExpansionFailure::unavailable));
    EXPECT_EQ(queue.node(QStringLiteral("root"))->status, AnalysisNodeStatus::failed);
    ASSERT_TRUE(queue.next(kGo));
    EXPECT_FALSE(queue.recordFailure(QStringLiteral("root"), ExpansionFailure::rejected));
    const AnalysisRunNode root = *queue.node(QStringLiteral("root"));
    EXPECT_EQ(root.status, AnalysisNodeStatus::incomplete);
    // The latest failure replaces the earlier one, so the first attempt's `unavailable` is no
    // longer visible.
    EXPECT_EQ(root.failure, ExpansionFailure::rejected);
    EXPECT_EQ(root.attempts, 2);
    // An incomplete node is final. The root was the only node, so nothing is left to hand out.
    EXPECT_FALSE(queue.next(kGo));
}

TEST(ExpansionQueue, AStopLeavesTheNodeFirstAndForceHandsItOut) {
    ExpansionQueue queue(limitsOf(2));
    queue.addRoot(QStringLiteral("root"), QStringLiteral("system"), QStringLiteral("P"));
    // The returned node is not needed, but the call is: a result can be recorded only for the node
    // in progress.
    queue.next(kGo);
    queue.recordExpanded(QStringLiteral("root"), proposals({"x", "y"}));

    const StopCheck read = [] { return std::optional(AnalysisStopReason::readLimit); };
    // The stop check is asked before a node is handed out, so x stays at the head of the queue and
    // nothing is in progress. Asking again with the same check gives the same refusal.
    EXPECT_FALSE(queue.next(read));
    EXPECT_EQ(queue.stopReason(), AnalysisStopReason::readLimit);
    EXPECT_FALSE(queue.inProgress());
    EXPECT_FALSE(queue.next(read));

    // The second argument overrides the stop check even though it still reports a reason, and
    // handing out the node clears the stop reason noted earlier.
    const auto forced = queue.next(read, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->key, QStringLiteral("x"));
    EXPECT_FALSE(queue.stopReason());
    // With false as the last argument the leaf was settled without a request, so it costs no
    // attempt. With true, as for node c in the retry test, the count goes up by one.
    queue.recordLeaf(QStringLiteral("x"), QStringLiteral("deleted on the map"), false);
    EXPECT_EQ(queue.node(QStringLiteral("x"))->attempts, 0);
    // y follows x, so neither the refusals nor the forced call changed the order.
    EXPECT_EQ(queue.next(kGo)->key, QStringLiteral("y"));
}

TEST(ExpansionQueue, TheCapCutsButRepeatedKeysAreDroppedWithoutTakingAPlace) {
    struct Case {
        const char* name;
        QStringList keys;
        int children;
        int cut;
        QStringList logs;
    };
    // Keys n0 to n13, two more than the twelve children one node may get.
    QStringList fourteen;
    for (int i = 0; i < 14; ++i) fourteen << QStringLiteral("n%1").arg(i);
    // Starts from n0 to n11, then adds one key repeated within the same answer and one that is
    // already on the map. Both are inserted ahead of the last new keys: if they took a place under
    // the cap, n10 and n11 would be cut and the counts would read 2 instead of 0.
    QStringList repeats = fourteen.mid(0, 12);
    repeats.insert(3, QStringLiteral("n1"));
    repeats.insert(5, QStringLiteral("root"));
    const Case cases[] = {
        {"fourteen new keys", fourteen, 12, 2, {"children beyond the cap on one node were cut kept=12 cut=2"}},
        {"a repeat and the root's key among twelve new",
         repeats,
         12,
         0,
         {"children with a key already on the map were dropped dropped=2"}},
        {"only known keys", {"root", "root"}, 0, 0, {"children with a key already on the map were dropped dropped=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpansionQueue queue(limitsOf(2));
        queue.addRoot(QStringLiteral("root"), QStringLiteral("system"), QStringLiteral("P"));
        queue.next(kGo);
        // The capture starts after the root is handed out and is new for each case, so the lines
        // counted below come from this one recording.
        test::LogCapture log;
        const QList<AnalysisRunNode> added = queue.recordExpanded(QStringLiteral("root"), proposals(c.keys));
        EXPECT_EQ(added.size(), c.children);
        const AnalysisRunNode root = *queue.node(QStringLiteral("root"));
        // The root counts as expanded even when no child survives, as in the last case. An answer
        // made only of known keys does not turn it into a leaf.
        EXPECT_EQ(root.status, AnalysisNodeStatus::expanded);
        EXPECT_EQ(root.droppedChildren, c.cut);
        // The node is listed once however many of its children were cut.
        EXPECT_EQ(queue.truncatedKeys().size(), c.cut > 0 ? 1 : 0);
        QStringList warnings = log.linesWith(QStringLiteral("[analysis] children"));
        // This has to be an ASSERT, because the loop below indexes c.logs by the position of the
        // warning.
        ASSERT_EQ(warnings.size(), c.logs.size());
        for (qsizetype i = 0; i < warnings.size(); ++i)
            EXPECT_TRUE(warnings[i].contains(c.logs[i])) << warnings[i].toStdString();
    }
}

// Results taken over from an earlier run follow other rules than a fresh answer. The cap does not
// apply and no attempt is used, but known keys are still dropped.
TEST(ExpansionQueue, CarriedOverResultsAreNotCappedAndCountAsSkipped) {
    ExpansionQueue queue(limitsOf(3));
    queue.addRoot(QStringLiteral("root"), QStringLiteral("system"), QStringLiteral("P"));
    queue.next(kGo);
    QStringList many;
    // Fifteen children are three above the cap that recordExpanded applies.
    for (int i = 0; i < 15; ++i) many << QStringLiteral("c%1").arg(i);
    UnchangedNode unchanged{{{QStringLiteral("a.cpp"), EvidenceStamp{1, 2}}}, proposals(many), std::nullopt};
    // The sixteenth proposal repeats the root's own key, so fifteen nodes are added.
    unchanged.children << proposal(QStringLiteral("root"));
    EXPECT_EQ(queue.recordCarriedOver(QStringLiteral("root"), unchanged).size(), 15);
    const AnalysisRunNode root = *queue.node(QStringLiteral("root"));
    EXPECT_EQ(root.status, AnalysisNodeStatus::expanded);
    EXPECT_EQ(root.attempts, 0);
    EXPECT_EQ(root.droppedChildren, 0);
    // The stamps are kept on the node, so a later run can again test whether its evidence has
    // changed.
    EXPECT_EQ(root.evidenceStamps, unchanged.evidenceStamps);

    queue.next(kGo);
    // No children and a leaf reason: the reason is what makes this a leaf, where the root above
    // had none and became expanded.
    queue.recordCarriedOver(QStringLiteral("c0"), UnchangedNode{{}, {}, QStringLiteral("nothing inside")});
    EXPECT_EQ(queue.node(QStringLiteral("c0"))->status, AnalysisNodeStatus::leaf);
    EXPECT_EQ(queue.carriedOverKeys(), (QStringList{"root", "c0"}));
    const RunCounters counters = RunCounters::of(queue);
    EXPECT_EQ(counters.skipped, 2);
    EXPECT_EQ(counters.requests, 0);
    EXPECT_EQ(counters.truncated, 0);
}

TEST(ExpansionQueue, TheSpecCarriesAncestorsSiblingsAndEvidenceHints) {
    ExpansionQueue queue(limitsOf(3));
    queue.addRoot(QStringLiteral("root"), QStringLiteral("system"), QStringLiteral("Project"));
    queue.next(kGo);
    // Only api gets evidence. Its list a to d is what its children inherit as hints further down.
    queue.recordExpanded(QStringLiteral("root"),
                         {proposal("api", {"a", "b", "c", "d"}), proposal("ui"), proposal("db")});
    queue.next(kGo);
    // api's children are level 2, so ui and db at level 1 must still be answered before api.http
    // comes up.
    queue.recordExpanded(QStringLiteral("api"), {proposal("api.http", {"d", "e", "f", "g", "h"}), proposal("api.rpc")});
    queue.next(kGo);
    queue.recordLeaf(QStringLiteral("ui"), QStringLiteral("small"), true);
    queue.next(kGo);
    queue.recordLeaf(QStringLiteral("db"), QStringLiteral("small"), true);

    const auto target = queue.next(kGo);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->key, QStringLiteral("api.http"));
    EXPECT_EQ(target->level, 2);
    // Ancestors run from the root down to the direct parent and leave out the node itself.
    EXPECT_EQ(target->ancestors, (QList<NodeAncestor>{{"root", "system", "Project"}, {"api", "layer", "Title api"}}));
    EXPECT_EQ(target->siblingKeys, QStringList{QStringLiteral("api.rpc")});
    // The node's own evidence d to h comes first, then the parent's is added without repeating d.
    // The list ends at six places, so a still fits while b and c do not.
    EXPECT_EQ(target->places, (QStringList{"d", "e", "f", "g", "h", "a"}));

    // api.http has no result yet, and a second node may not be handed out beside it.
    EXPECT_THROW(queue.next(kGo), StateError);
    try {
        queue.recordLeaf(QStringLiteral("api.rpc"), QStringLiteral("x"), true);
        // Reached only if the wrong key was accepted without a throw.
        ADD_FAILURE();
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The node api.rpc is not the one being expanded (api.http)."));
    }
    // The refused recording changed nothing: the node is still handed out.
    EXPECT_EQ(queue.inProgress(), QStringLiteral("api.http"));
}

TEST(ExpansionQueue, ADepthOfOneExpandsOnlyTheRoot) {
    ExpansionQueue queue(limitsOf(1));
    queue.addRoot(QStringLiteral("root"), QStringLiteral("system"), QStringLiteral("P"));
    // A tree has one root; a second is refused before anything is added, as the counters below
    // still see one node.
    EXPECT_THROW(queue.addRoot(QStringLiteral("again"), QStringLiteral("system"), QStringLiteral("P")), StateError);
    EXPECT_EQ(RunCounters::of(queue), (RunCounters{0, 0, 1, 1, 0, 0, 1, 0, 0, 0}));
    queue.next(kGo);
    // The children would be level 1, which is already the maximum, so they are added as
    // beyondDepth straight away.
    for (const AnalysisRunNode& child : queue.recordExpanded(QStringLiteral("root"), proposals({"a", "b"})))
        EXPECT_EQ(child.status, AnalysisNodeStatus::beyondDepth);
    EXPECT_FALSE(queue.next(kGo));
    // Running out of nodes is a normal end and leaves no stop reason.
    EXPECT_FALSE(queue.stopReason());
    // The tree now holds three nodes, though just one of them was expanded and one request was
    // made.
    EXPECT_EQ(RunCounters::of(queue), (RunCounters{0, 1, 1, 3, 1, 0, 0, 1, 0, 0}));
}

TEST(ExpansionQueue, StoredNodesMustListParentsFirstAndOneRoot) {
    try {
        // b names a parent that comes later in the list. Parents have to come first, so the error
        // names both keys.
        ExpansionQueue::fromStoredNodes(
            {stored("root", {}, 0, AnalysisNodeStatus::expanded), stored("b", "a", 2, AnalysisNodeStatus::pending),
             stored("a", "root", 1, AnalysisNodeStatus::expanded)},
            limitsOf(3));
        ADD_FAILURE();
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The node b comes before its parent a."));
    }
    try {
        // The second node without a parent is refused, whatever its status.
        ExpansionQueue::fromStoredNodes(
            {stored("root", {}, 0, AnalysisNodeStatus::expanded), stored("other", {}, 0, AnalysisNodeStatus::pending)},
            limitsOf(3));
        ADD_FAILURE();
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Two roots: root, other."));
    }
}

TEST(ExpansionQueue, CountersOfARebuiltRun) {
    AnalysisRunNode carried = stored("a", "root", 1, AnalysisNodeStatus::expanded);
    // Zero attempts together with evidence stamps describe a node whose result was taken over, so
    // it counts as skipped.
    carried.evidenceStamps = {{QStringLiteral("x"), EvidenceStamp{1, 1}}};
    AnalysisRunNode cut = stored("b", "root", 1, AnalysisNodeStatus::expanded, 1);
    cut.droppedChildren = 3;
    // Seven nodes, three of them expanded. The attempts add up to six: 2 for root, 1 for b, 2 for
    // c and 1 for b.1.
    ExpansionQueue queue = ExpansionQueue::fromStoredNodes(
        {stored("root", {}, 0, AnalysisNodeStatus::expanded, 2), carried, cut,
         stored("c", "root", 1, AnalysisNodeStatus::incomplete, 2), stored("a.1", "a", 2, AnalysisNodeStatus::pending),
         stored("b.1", "b", 2, AnalysisNodeStatus::failed, 1), stored("b.2", "b", 2, AnalysisNodeStatus::beyondDepth)},
        limitsOf(2));
    EXPECT_EQ(queue.carriedOverKeys(), QStringList{QStringLiteral("a")});
    // Level 2 is the run's maximum, so its open nodes are not counted as still to do.
    EXPECT_EQ(RunCounters::of(queue), (RunCounters{0, 1, 1, 7, 3, 1, 0, 6, 1, 1}));
    EXPECT_EQ(queue.keysWithStatus().value(AnalysisNodeStatus::expanded), (QStringList{"root", "a", "b"}));
    // c has used up its attempts and the remaining open nodes, a.1 and b.1, sit at the maximum
    // level, so nothing can be handed out.
    EXPECT_FALSE(queue.next(kGo));
}

}  // namespace
}  // namespace tarnwell
