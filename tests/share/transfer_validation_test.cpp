/*
 * Feeds small hand-built transfers to validateTransfer and checks what comes back: a refusal with
 * an exact message, or a changed copy with its warnings and counts. Helpers build a minimal
 * accepted payload of one map, one or two sheets and their roots, and the tests then break or
 * enlarge parts of it. The node tree tests also pass their result to expectPlanningOrder, which
 * holds the returned order against the one orderNodesParentsFirst computes from the same rows.
 * Some tests keep the input beside the result to show that it was not changed. The last test
 * covers upgradeTransferPayload alone.
 */
#include "app/share/transfer_validation.h"
#include "app/core/map_file_characters.h"
#include "app/share/merge_plan.h"
#include "app/share/share_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tarnwell {
namespace {

// Expected warnings are compared word for word, one entry per moved or detached node, so a change
// of wording in the validator has to be made here as well.
const QString kLoop = QStringLiteral("A loop in the node structure was broken by moving a node to the root.");
const QString kDeep = QStringLiteral("A node was nested too deeply; it was moved to the root.");
const QString kMissing = QStringLiteral("A node pointed at a parent that is not in the file; it was moved to the root.");
const QString kDetached = QStringLiteral("The root node had a parent; it was detached.");

SqlValue text(const QString& value) { return value; }

SqlRow nodeRow(const QString& origin, const SqlValue& parent, const QString& sheet = QStringLiteral("s1")) {
    return {{"origin_id", origin}, {"parent_id", parent}, {"sheet_id", sheet}};
}

// One map "m", sheets s1 (root "r1") and, when asked, s2 (root "r2"), and the given nodes after the roots.
TransferPayload payloadWith(QList<CompactRow> nodes, bool twoSheets = false) {
    TransferPayload payload;
    payload.scope.mapOriginId = QStringLiteral("m");
    QList<CompactRow> sheets{{{"origin_id", text("s1")}, {"root_node_id", text("r1")}}};
    QList<CompactRow> roots{nodeRow("r1", SqlValue())};
    if (twoSheets) {
        sheets << SqlRow{{"origin_id", text("s2")}, {"root_node_id", text("r2")}};
        roots << nodeRow("r2", SqlValue(), "s2");
    }
    // The order matters to the tests: "maps" comes first, which noMap.tables.removeFirst() relies
    // on, and r1 is row 0 of "nodes", so a test's own nodes start at index 1, or at 2 with two
    // sheets.
    payload.tables = {{QStringLiteral("maps"), {{{"origin_id", text("m")}}}},
                      {QStringLiteral("sheets"), sheets},
                      {QStringLiteral("nodes"), roots + nodes}};
    return payload;
}

// Finds a table by name or appends an empty one, so a test can fill tables that payloadWith leaves
// out, such as "edges". The reference points into payload.tables: a later call that appends
// another table may move the list's storage and leave the reference dangling, so finish with one
// table before asking for the next.
QList<CompactRow>& rows(TransferPayload& payload, const QString& table) {
    for (TransferTable& carried : payload.tables)
        if (carried.name == table) return carried.rows;
    payload.tables.append({table, {}});
    return payload.tables.last().rows;
}

// Returns the parent of the first row with this origin id, so where an id occurs twice the later
// row is not looked at. An unknown id records a failure and yields null, which lets the remaining
// checks run.
SqlValue parentOf(const ValidatedTransfer& validated, const QString& origin) {
    for (const CompactRow& node : *validated.payload.rowsOf(QStringLiteral("nodes")))
        if (node.value("origin_id") == SqlValue(origin)) return node.value("parent_id");
    ADD_FAILURE() << "no node " << origin.toStdString();
    return {};
}

// A chain n1 (below r1) .. nCount, listed top down or bottom up.
QList<CompactRow> chain(int count, bool topDown) {
    QList<CompactRow> nodes;
    for (int i = 1; i <= count; ++i)
        nodes << nodeRow(QStringLiteral("n%1").arg(i), text(i == 1 ? QStringLiteral("r1") : QStringLiteral("n%1").arg(i - 1)));
    // Bottom up puts nCount first and n1 last, so the validator meets the deepest node before any
    // of its ancestors, and nodes.last() is n1.
    if (!topDown) std::reverse(nodes.begin(), nodes.end());
    return nodes;
}

QStringList originsOf(const QList<CompactRow>& nodes) {
    QStringList origins;
    for (const CompactRow& node : nodes) origins << sqlText(node.value("origin_id")).value_or(QStringLiteral("<none>"));
    return origins;
}

// The node order validation hands to planning is the one planning would work out from the
// repaired rows; none only where an origin id names more than one row.
void expectPlanningOrder(const ValidatedTransfer& validated) {
    const QList<CompactRow>& nodes = *validated.payload.rowsOf("nodes");
    QSet<QString> origins;
    for (const CompactRow& node : nodes)
        if (const auto origin = sqlText(node.value("origin_id"))) origins.insert(*origin);
    const qsizetype carried = std::count_if(nodes.cbegin(), nodes.cend(), [](const CompactRow& node) {
        return sqlText(node.value("origin_id")).has_value();
    });
    // Rows without a text id count on neither side. With r1, a, b and a second a there are 4
    // carried ids but 3 distinct ones, so the order must be absent. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    ASSERT_EQ(validated.nodesParentsFirst.has_value(), origins.size() == carried);
    if (!validated.nodesParentsFirst) return;
    QList<CompactRow> placed;
    for (const qsizetype at : *validated.nodesParentsFirst) placed << nodes.at(at);
    EXPECT_EQ(originsOf(placed), originsOf(orderNodesParentsFirst(nodes)));
}

// Passes only if validateTransfer throws Error, or a type derived from it, with exactly this
// message. Another exception type is not caught here and makes the surrounding test fail through
// GoogleTest's own handling.
template <class Error>
void expectRefused(const TransferPayload& payload, const QString& message) {
    try {
        validateTransfer(payload);
        ADD_FAILURE() << "accepted; expected " << message.toStdString();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), message);
    }
}

TEST(TransferValidationTest, ShapeRefusals) {
    TransferPayload twoMaps = payloadWith({});
    rows(twoMaps, "maps") << SqlRow{{"origin_id", text("m")}};
    expectRefused<ShareMalformed>(twoMaps, "a transfer must contain exactly one map; this one has 2");
    TransferPayload noMap = payloadWith({});
    noMap.tables.removeFirst();
    expectRefused<ShareMalformed>(noMap, "a transfer must contain exactly one map; this one has 0");
    TransferPayload noSheet = payloadWith({});
    rows(noSheet, "sheets").clear();
    expectRefused<ShareMalformed>(noSheet, "a transfer must contain at least one sheet");

    // A map row under another origin would be filed as, or overwrite, another map.
    TransferPayload otherOrigin = payloadWith({});
    otherOrigin.scope.mapOriginId = QStringLiteral("another-map");
    expectRefused<ShareMalformed>(otherOrigin, "the map row's origin id is not the one the transfer names");
    TransferPayload noOrigin = payloadWith({});
    rows(noOrigin, "maps").first() = CompactRow();  // the map row without its only column
    expectRefused<ShareMalformed>(noOrigin, "the map row's origin id is not the one the transfer names");
}

TEST(TransferValidationTest, StampsAndTimesNoCopyCanHoldAreRefused) {
    struct Case {
        const char* table;
        const char* column;
        SqlValue value;
        const char* message;  // empty: accepted
    };
    // The counter bound is inclusive: 2^53 passes and 2^53 + 1 does not. Doubles far out of range,
    // such as 1e300 and 1e30, must be refused just like integers, and dates are bounded on both
    // sides of zero. The same oversized counter is accepted in "future_table", so the check does
    // not reach every table.
    const Case cases[] = {
        {"nodes", "rev_counter", qint64(1) << 53, ""},
        {"nodes", "rev_counter", (qint64(1) << 53) + 1, "nodes has a counter above 2^53"},
        {"edges", "rev_counter", 1e300, "edges has a counter above 2^53"},
        {"nodes", "modified_at", qint64(9'000'000'000'000), ""},
        {"nodes", "modified_at", qint64(10'000'000'000'000), "nodes.modified_at is outside the range of dates"},
        {"maps", "created_at", qint64(-10'000'000'000'000), "maps.created_at is outside the range of dates"},
        {"ai_contributions", "added_at", 1e30, "ai_contributions.added_at is outside the range of dates"},
        {"future_table", "rev_counter", (qint64(1) << 53) + 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column);
        TransferPayload payload = payloadWith({nodeRow("n1", text("r1"))});
        QList<CompactRow>& target = rows(payload, QString::fromLatin1(c.table));
        // Tables that payloadWith does not fill, such as "edges", get one row to carry the value;
        // otherwise the value goes into the last existing row, which is n1 in "nodes".
        if (target.isEmpty()) target << SqlRow{{"origin_id", text("x")}};
        target.last().insert(QString::fromLatin1(c.column), c.value);
        if (*c.message) expectRefused<ShareMalformed>(payload, QString::fromLatin1(c.message));
        else EXPECT_NO_THROW(validateTransfer(payload));
    }
}

TEST(TransferValidationTest, LimitsAreInclusive) {
    struct Case {
        const char* name;
        std::function<void(TransferPayload&)> grow;
        const char* message;  // empty: accepted
    };
    // Grows a table to a total of count rows, including those already there: "nodes" starts with
    // r1, so reaching 50000 adds 49999 rows, nodes-1 to nodes-49999.
    const auto addRows = [](const char* table, qsizetype count) {
        return [=](TransferPayload& payload) {
            QList<CompactRow>& target = rows(payload, QString::fromLatin1(table));
            for (qsizetype i = target.size(); i < count; ++i)
                target << SqlRow{{"origin_id", QStringLiteral("%1-%2").arg(QLatin1String(table)).arg(i)}};
        };
    };
    const auto addTombstones = [](qsizetype count) {
        return [=](TransferPayload& payload) {
            for (qsizetype i = 0; i < count; ++i) payload.tombstones.append({"nodes", QString::number(i), {"p", 1}, {}});
        };
    };
    // 'é' is one UTF-16 unit but two bytes in UTF-8, so 1048576 of them, 2097152 bytes, are
    // accepted only if the limit counts characters and not bytes. The row has no ends, which does
    // not matter here because only exceptions are checked.
    const auto addText = [](qsizetype length) {
        return [=](TransferPayload& payload) { rows(payload, "edges") << SqlRow{{"label", QString(length, u'é')}}; };
    };
    const auto both = [](auto first, auto second) {
        return [=](TransferPayload& payload) {
            first(payload);
            second(payload);
        };
    };
    // Besides the limits on single tables there is a shared one: 60000 map chats and 40000 node
    // chats make exactly 100000 and pass, and one contribution more is refused. The last case
    // breaks two limits at once and expects the message about rows, so the nodes have to be
    // counted before texts are measured.
    const Case cases[] = {
        {"50000 nodes", addRows("nodes", 50000), ""},
        {"50001 nodes", addRows("nodes", 50001), "nodes has 50001 rows; the limit is 50000"},
        {"50001 edges", addRows("edges", 50001), "edges has 50001 rows; the limit is 50000"},
        {"10000 boundaries", addRows("boundaries", 10000), ""},
        {"10001 boundaries", addRows("boundaries", 10001), "boundaries has 10001 rows; the limit is 10000"},
        {"5001 named styles", addRows("named_styles", 5001), "named_styles has 5001 rows; the limit is 5000"},
        {"50000 tombstones", addTombstones(50000), ""},
        {"50001 tombstones", addTombstones(50001), "too many deletion records"},
        {"100000 chats", both(addRows("map_chat_messages", 60000), addRows("node_chat_messages", 40000)), ""},
        {"100001 chats and contributions",
         both(both(addRows("map_chat_messages", 60000), addRows("node_chat_messages", 40000)),
              addRows("ai_contributions", 1)),
         "too many chat and contribution rows"},
        {"a text at the limit", addText(1048576), ""},
        {"a text past the limit", addText(1048577), "a single field is 1048577 characters; the limit is 1048576"},
        {"nodes are counted before texts", both(addText(1048577), addRows("nodes", 50001)),
         "nodes has 50001 rows; the limit is 50000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferPayload payload = payloadWith({});
        c.grow(payload);
        if (*c.message) expectRefused<ShareTooLarge>(payload, QString::fromLatin1(c.message));
        else EXPECT_NO_THROW(validateTransfer(payload));
    }
}

TEST(TransferValidationTest, NodeTreeRepairs) {
    struct Case {
        const char* name;
        QList<CompactRow> nodes;
        bool twoSheets;
        SqlValue firstRootParent;
        // An id that occurs twice cannot be checked here, as parentOf sees only its first row;
        // such cases list b alone.
        QList<std::pair<QString, SqlValue>> parents;  // expected parents after the repair
        QStringList warnings;
        QList<std::pair<QString, SqlValue>> movedSheets;  // every other node keeps its sheet
    };
    const SqlValue none;
    // Nodes are repaired in listed order, and later walks see earlier repairs. With a below b and
    // b below a, a is met first and moved to r1; b then reaches the root through a and keeps its
    // parent, giving one warning. If c, below a, is listed before that loop, its walk never ends
    // either, so c is moved first and then a, giving two. Parents resolve to the last row with
    // their id: when a is listed below r1 and again below b, the walk from b finds the second a,
    // and b is moved.
    const Case cases[] = {
        {"own parent", {nodeRow("a", text("a"))}, false, none, {{"a", text("r1")}}, {kLoop}, {}},
        {"two naming each other",
         {nodeRow("a", text("b")), nodeRow("b", text("a"))},
         false,
         none,
         {{"a", text("r1")}, {"b", text("a")}},
         {kLoop},
         {}},
        {"a node hanging below a loop it is not part of",
         {nodeRow("c", text("a")), nodeRow("a", text("b")), nodeRow("b", text("a"))},
         false,
         none,
         {{"c", text("r1")}, {"a", text("r1")}, {"b", text("a")}},
         {kLoop, kLoop},
         {}},
        {"missing parent", {nodeRow("a", text("nowhere"))}, false, none, {{"a", text("r1")}}, {kMissing}, {}},
        {"parent of the wrong type", {nodeRow("a", qint64(7))}, false, none, {{"a", text("r1")}}, {kMissing}, {}},
        {"sheet root with a parent",
         {nodeRow("a", text("r1"))},
         false,
         text("a"),
         {{"r1", none}, {"a", text("r1")}},
         {kDetached},
         {}},
        {"second sheet's orphan goes below the first root into its sheet, with what hangs below it",
         {nodeRow("kid", text("d"), "s2"), nodeRow("d", text("gone"), "s2"), nodeRow("grandkid", text("kid"), "s2"),
          nodeRow("stays", text("r2"), "s2")},
         true,
         none,
         {{"d", text("r1")}, {"kid", text("d")}, {"r2", none}},
         {kMissing},
         {{"d", text("s1")}, {"kid", text("s1")}, {"grandkid", text("s1")}}},
        {"a loop in the second sheet lands in the first",
         {nodeRow("x", text("y"), "s2"), nodeRow("y", text("x"), "s2")},
         true,
         none,
         {{"x", text("r1")}, {"y", text("x")}},
         {kLoop},
         {{"x", text("s1")}, {"y", text("s1")}}},
        {"no parent stays", {nodeRow("a", none)}, false, none, {{"a", none}}, {}, {}},
        {"a later row with the same origin id is the one walks pass",
         {nodeRow("a", text("r1")), nodeRow("b", text("a")), nodeRow("a", text("b"))},
         false,
         none,
         {{"b", text("r1")}},
         {kLoop},
         {}},
        {"an earlier row of an origin id walks as the row that replaces it",
         {nodeRow("a", text("b")), nodeRow("b", text("a")), nodeRow("a", text("r1"))},
         false,
         none,
         {{"b", text("a")}},
         {kLoop},
         {}},
        {"a chain ending at a node without parent",
         {nodeRow("top", none), nodeRow("a", text("top"))},
         false,
         none,
         {{"a", text("top")}},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferPayload payload = payloadWith(c.nodes, c.twoSheets);
        rows(payload, "nodes").first().insert("parent_id", c.firstRootParent);
        const ValidatedTransfer validated = validateTransfer(payload);
        for (const auto& [origin, parent] : c.parents) EXPECT_EQ(parentOf(validated, origin), parent) << origin.toStdString();
        EXPECT_EQ(validated.warnings, c.warnings);
        expectPlanningOrder(validated);
        const QList<CompactRow>& repaired = *validated.payload.rowsOf("nodes");
        // Repairs change nodes but neither drop nor reorder them, and the loop below depends on
        // that when it compares row i of the result with row i of the input.
        ASSERT_EQ(repaired.size(), payload.rowCount("nodes"));
        // An id that is not in this map must keep the sheet it came with. When the orphan d moves
        // from s2 to s1, kid and grandkid must follow, even though kid is listed before d; the
        // node "stays", below r2, must not.
        const QHash<QString, SqlValue> moved(c.movedSheets.cbegin(), c.movedSheets.cend());
        for (qsizetype i = 0; i < repaired.size(); ++i) {
            const QString origin = *sqlText(repaired[i].value("origin_id"));
            EXPECT_EQ(repaired[i].value("sheet_id"),
                      moved.value(origin, payload.rowsOf("nodes")->at(i).value("sheet_id")))
                << origin.toStdString();
        }
    }
}

TEST(TransferValidationTest, DeepChainsAreCutBelowTheFirstNodeWithMoreThan512Ancestors) {
    // n1 has one ancestor, r1, so n512 has 512 and n513 is the first with more. n513 itself stays
    // and the cut falls on n514, which goes below r1. Later nodes now reach the root through n514,
    // n600 with 87 ancestors, so one warning covers the whole chain.
    const ValidatedTransfer topDown = validateTransfer(payloadWith(chain(600, true)));
    EXPECT_EQ(topDown.warnings, QStringList{kDeep});
    EXPECT_EQ(parentOf(topDown, "n513"), text("n512"));
    EXPECT_EQ(parentOf(topDown, "n514"), text("r1"));
    EXPECT_EQ(parentOf(topDown, "n515"), text("n514"));
    EXPECT_EQ(parentOf(topDown, "n600"), text("n599"));

    expectPlanningOrder(topDown);

    // Listed bottom up, each node is walked while everything above it is still uncut. Moving n600
    // does not shorten n599's way up, so n600 to n514 are cut one by one: 600 - 514 + 1 = 87
    // warnings.
    const ValidatedTransfer bottomUp = validateTransfer(payloadWith(chain(600, false)));
    EXPECT_EQ(bottomUp.warnings, QStringList(87, kDeep)) << "n600 down to n514, each with its own warning";
    expectPlanningOrder(bottomUp);
    for (int i = 514; i <= 600; ++i) EXPECT_EQ(parentOf(bottomUp, QStringLiteral("n%1").arg(i)), text("r1")) << i;
    EXPECT_EQ(parentOf(bottomUp, "n513"), text("n512"));
}

TEST(TransferValidationTest, ChainsEndingOutsideTheFileAreCutOnlyPastTheDepthLimit) {
    struct Case {
        const char* name;
        int length;
        const char* topParent;  // the parent of n1, which the file does not carry
        QStringList warnings;
    };
    // In the first case n513 is walked first and lies too deep above an unknown id, so it is moved
    // for depth and n1 later for its missing parent. One node fewer leaves only the second
    // warning. The third chain is as long as the first but ends at r3, which a sheet names as its
    // root, and there no depth cut is expected.
    const Case cases[] = {
        {"513 below an id the file lacks", 513, "gone", {kDeep, kMissing}},
        {"512 below an id the file lacks", 512, "gone", {kMissing}},
        {"513 below a root the file lacks", 513, "r3", {kMissing}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<CompactRow> nodes = chain(c.length, false);
        nodes.last().insert("parent_id", text(QString::fromLatin1(c.topParent)));
        TransferPayload payload = payloadWith(nodes);
        rows(payload, "sheets") << SqlRow{{"origin_id", text("s3")}, {"root_node_id", text("r3")}};
        const ValidatedTransfer validated = validateTransfer(payload);
        EXPECT_EQ(validated.warnings, c.warnings);
        EXPECT_EQ(parentOf(validated, QStringLiteral("n%1").arg(c.length)),
                  text(c.warnings.size() == 2 ? QStringLiteral("r1") : QStringLiteral("n%1").arg(c.length - 1)));
        EXPECT_EQ(parentOf(validated, "n1"), text("r1"));
    }
}

TEST(TransferValidationTest, TheNodeOrderForPlanningPlacesEveryParentBeforeItsChildren) {
    struct Case {
        const char* name;
        QList<CompactRow> nodes;
        QStringList order;  // after the roots r1 and r2
    };
    // Both roots come before any of their children: kid, below r1, still follows r2. In the loop
    // case x is met first and moved below r1, and its children then follow in listed order, z
    // before y. The row whose origin id is the number 5 has no text id and gets no position in the
    // order.
    const Case cases[] = {
        {"children listed before their parents",
         {nodeRow("c", text("b")), nodeRow("b", text("a")), nodeRow("a", text("r2"), "s2")},
         {"a", "b", "c"}},
        {"a row without an origin id is left out, its child kept",
         {nodeRow("kid", text("r1")), SqlRow{{"origin_id", qint64(5)}, {"parent_id", text("r1")}}, nodeRow("k2", text("kid"))},
         {"kid", "k2"}},
        {"a loop broken below the first root, then walked from there",
         {nodeRow("x", text("y"), "s2"), nodeRow("z", text("x"), "s2"), nodeRow("y", text("x"), "s2")},
         {"x", "z", "y"}},
        {"a child of a missing parent after the nodes below it",
         {nodeRow("below", text("orphan")), nodeRow("orphan", text("gone"))},
         {"orphan", "below"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ValidatedTransfer validated = validateTransfer(payloadWith(c.nodes, /*twoSheets=*/true));
        ASSERT_TRUE(validated.nodesParentsFirst);
        QList<CompactRow> placed;
        for (const qsizetype at : *validated.nodesParentsFirst) placed << validated.payload.rowsOf("nodes")->at(at);
        EXPECT_EQ(originsOf(placed), QStringList({"r1", "r2"}) + c.order);
        expectPlanningOrder(validated);
    }
}

TEST(TransferValidationTest, RelationsAndBoundariesOutsideTheTransferAreDropped) {
    TransferPayload payload = payloadWith({nodeRow("a", text("r1")), nodeRow("b", text("a"))});
    // Only "in" has both ends among the nodes. "out" names an unknown target, and "typed" has a
    // number as its source, which matches no node id, so 2 links are dropped.
    rows(payload, "edges") = {{{"origin_id", text("in")}, {"source_id", text("a")}, {"target_id", text("b")}},
                              {{"origin_id", text("out")}, {"source_id", text("a")}, {"target_id", text("elsewhere")}},
                              {{"origin_id", text("typed")}, {"source_id", qint64(1)}, {"target_id", text("b")}}};
    // "partly" loses "outside" and stays with a and b. The other three are left without a known
    // node, because their ids are unknown, the text is not JSON or the entries are numbers, and
    // one warning counts all three.
    rows(payload, "boundaries") = {
        {{"origin_id", text("partly")}, {"node_ids_json", text(R"(["a", "outside", "b"])")}},
        {{"origin_id", text("outside")}, {"node_ids_json", text(R"(["x","y"])")}},
        {{"origin_id", text("unreadable")}, {"node_ids_json", text("not json")}},
        {{"origin_id", text("numbers")}, {"node_ids_json", text("[1,2]")}},
    };
    const ValidatedTransfer validated = validateTransfer(payload);
    const QList<CompactRow>& edges = *validated.payload.rowsOf("edges");
    ASSERT_EQ(edges.size(), 1);
    EXPECT_EQ(edges.first().value("origin_id"), text("in"));
    const QList<CompactRow>& boundaries = *validated.payload.rowsOf("boundaries");
    ASSERT_EQ(boundaries.size(), 1);
    EXPECT_EQ(boundaries.first().value("node_ids_json"), text(R"(["a","b"])"));
    EXPECT_EQ(validated.warnings,
              (QStringList{"2 link(s) pointed outside the transfer and were dropped.",
                           "3 grouping(s) referred to nodes that are not in the transfer and were dropped."}));
    EXPECT_EQ(payload.rowCount("edges"), 3) << "the input is left as it was";
}

TEST(TransferValidationTest, ABoundaryInsideTheTransferIsRewrittenOnlyWhereItsTextChanges) {
    TransferPayload payload = payloadWith({nodeRow("a", text("r1")), nodeRow("b", text("a"))});
    // Both rows name only known nodes. The first already has the compact form the validator writes
    // and keeps its text; the second loses its spaces but keeps b before a, and neither causes a
    // warning.
    rows(payload, "boundaries") = {
        {{"origin_id", text("as-written")}, {"node_ids_json", text(R"(["a","b"])")}},
        {{"origin_id", text("spaced")}, {"node_ids_json", text(R"([ "b" ,"a"])")}},
    };
    const ValidatedTransfer validated = validateTransfer(payload);
    const QList<CompactRow>& boundaries = *validated.payload.rowsOf("boundaries");
    ASSERT_EQ(boundaries.size(), 2);
    EXPECT_EQ(boundaries[0].value("node_ids_json"), text(R"(["a","b"])"));
    EXPECT_EQ(boundaries[1].value("node_ids_json"), text(R"(["b","a"])"));
    // Const access keeps this lookup from detaching implicitly shared Qt lists before the
    // addresses are compared.
    const QList<CompactRow>& given = *std::as_const(payload).rowsOf("boundaries");
    EXPECT_EQ(boundaries[0].values().data(), given[0].values().data()) << "the row stays shared with the input";
    EXPECT_EQ(given[1].value("node_ids_json"), text(R"([ "b" ,"a"])")) << "the input is left as it was";
    EXPECT_TRUE(validated.warnings.isEmpty());
}

TEST(TransferValidationTest, UnreadableFormattingIsCleared) {
    struct Case {
        const char* table;
        const char* column;
        SqlValue value;
        bool cleared;
    };
    // Columns ask for their own JSON shape: an object for style_json, an array for icons_json and
    // tags_json. An empty text, the text "null", a number or broken JSON is cleared to SQL null. A
    // cell that is already null is left alone without a warning, and node_text is not read as
    // JSON, so it may hold "{".
    const Case cases[] = {
        {"nodes", "style_json", text(""), true},        {"nodes", "style_json", text("[1]"), true},
        {"nodes", "style_json", text("{}"), false},     {"nodes", "icons_json", text("{}"), true},
        {"nodes", "tags_json", text(R"(["x"])"), false}, {"nodes", "task_json", qint64(3), true},
        {"maps", "properties_json", text("{"), true},   {"edges", "style_json", text("null"), true},
        {"named_styles", "style_json", SqlValue(), false}, {"nodes", "node_text", text("{"), false},
        {"nodes", "style_json", text(QString(70, u'[') + QString(70, u']')), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column);
        TransferPayload payload = payloadWith({nodeRow("a", text("r1"))});
        QList<CompactRow>& target = rows(payload, QString::fromLatin1(c.table));
        // The added row names node a as both ends because an edge with unknown ends would be
        // dropped, which would leave no last row to read and add a warning about links.
        if (target.isEmpty()) target << SqlRow{{"origin_id", text("x")}, {"source_id", text("a")}, {"target_id", text("a")}};
        target.last().insert(QString::fromLatin1(c.column), c.value);
        const ValidatedTransfer validated = validateTransfer(payload);
        const SqlValue after = validated.payload.rowsOf(QString::fromLatin1(c.table))->last().value(QString::fromLatin1(c.column));
        EXPECT_EQ(after, c.cleared ? SqlValue() : c.value);
        EXPECT_EQ(validated.warnings,
                  c.cleared ? QStringList{"1 piece(s) of formatting could not be read and were cleared. The content itself is intact."}
                            : QStringList{});
    }
}

TEST(TransferValidationTest, EachRowsFormattingIsReadOnItsOwn) {
    // Rows that repeat the text of the row before, and rows that do not, among one column's rows.
    const QList<std::pair<SqlValue, bool>> styles{
        {text("{}"), false}, {text("{}"), false}, {text("[1]"), true},  {text("[1]"), true},
        {text("{}"), false}, {qint64(7), true},   {text("{}"), false},  {text("{"), true},
        {SqlValue(), false}, {text("{"), true},   {text("{ }"), false}, {text(""), true},
    };
    QList<CompactRow> nodes;
    for (qsizetype i = 0; i < styles.size(); ++i) {
        SqlRow node = nodeRow(QStringLiteral("n%1").arg(i), text("r1"));
        node.insert("style_json", styles[i].first);
        nodes << node;
    }
    const ValidatedTransfer validated = validateTransfer(payloadWith(nodes));
    const QList<CompactRow>& repaired = *validated.payload.rowsOf("nodes");
    for (qsizetype i = 0; i < styles.size(); ++i)
        EXPECT_EQ(repaired[i + 1].value("style_json"), styles[i].second ? SqlValue() : styles[i].first) << i;
    EXPECT_EQ(
        validated.warnings,
        QStringList{"6 piece(s) of formatting could not be read and were cleared. The content itself is intact."});
}

TEST(TransferValidationTest, EachColumnsFormattingIsReadOnItsOwn) {
    // The same text in two columns of a row, readable in one of them only: a style is an object, a
    // list of tags an array.
    const struct Row {
        SqlValue text;
        bool styleCleared;
        bool tagsCleared;
    } cases[] = {
        {text("[1]"), true, false},
        {text("{}"), false, true},
        {text("{}"), false, true},
        {text("[1]"), true, false},
    };
    // A verdict remembered by text alone would go wrong with these rows, as the same text is
    // cleared in one column and kept in the other. Each of the four rows loses one cell, hence the
    // 4 in the warning.
    QList<CompactRow> nodes;
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SqlRow node = nodeRow(QStringLiteral("n%1").arg(i), text("r1"));
        node.insert("style_json", cases[i].text);
        node.insert("tags_json", cases[i].text);
        nodes << node;
    }
    const ValidatedTransfer validated = validateTransfer(payloadWith(nodes));
    const QList<CompactRow>& repaired = *validated.payload.rowsOf("nodes");
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(repaired[i + 1].value("style_json"), cases[i].styleCleared ? SqlValue() : cases[i].text);
        EXPECT_EQ(repaired[i + 1].value("tags_json"), cases[i].tagsCleared ? SqlValue() : cases[i].text);
    }
    EXPECT_EQ(
        validated.warnings,
        QStringList{"4 piece(s) of formatting could not be read and were cleared. The content itself is intact."});
}

// NUL, the other controls and U+FFFE came in as written: stored in titles, shown in notices and
// dropped without a word by the export.
TEST(TransferValidationTest, CharactersMapFilesMayNotHoldAreLeftOutOfEveryTextAndCounted) {
    const QString nul(QChar(0));
    TransferPayload payload = payloadWith({SqlRow{{"origin_id", text("n1")},
                                                  {"parent_id", text("r1")},
                                                  {"sheet_id", text("s1")},
                                                  {"node_text", text("be" + nul + "fore" + QChar(0xFFFE))},
                                                  {"note_html", text(QStringLiteral("<p>a\\u0000b</p>"))},
                                                  {"tags_json", text(QStringLiteral(R"(["x\u0001y","\\u0002","\u00e9","a\bb\fc"])"))}}});
    rows(payload, "maps")[0].insert("title", text(QStringLiteral("Plan") + QChar(0x1B)));
    const ValidatedTransfer validated = validateTransfer(payload);
    EXPECT_EQ(validated.leftOutCharacters, 6);
    const CompactRow& node = validated.payload.rowsOf("nodes")->last();
    EXPECT_EQ(node.value("node_text"), SqlValue(QStringLiteral("before")));
    // An escape is left out only where its column holds JSON; an escaped backslash escapes nothing.
    EXPECT_EQ(node.value("note_html"), SqlValue(QStringLiteral("<p>a\\u0000b</p>")));
    EXPECT_EQ(node.value("tags_json"), SqlValue(QStringLiteral(R"(["xy","\\u0002","\u00e9","abc"])")));
    EXPECT_EQ(validated.payload.rowsOf("maps")->first().value("title"), SqlValue(QStringLiteral("Plan")));

    // Ids lose them alike, so that the rows still name one another.
    TransferPayload ids = payloadWith({nodeRow("n" + nul + "1", text("r1"))});
    // The node id, the map id in the scope and the map row's id lose one NUL each, which makes the
    // 3 below. The scope must be treated like the row, or the two would no longer match and the
    // transfer would be refused.
    ids.scope.mapOriginId = "m" + nul;
    rows(ids, "maps")[0].insert("origin_id", text("m" + nul));
    const ValidatedTransfer cleaned = validateTransfer(ids);
    EXPECT_EQ(cleaned.leftOutCharacters, 3);
    EXPECT_EQ(cleaned.payload.scope.mapOriginId, QStringLiteral("m"));
    EXPECT_EQ(parentOf(cleaned, "n1"), SqlValue(QStringLiteral("r1")));
    EXPECT_EQ(validateTransfer(payloadWith({})).leftOutCharacters, 0);
}

// Left out, a character could make one row of two ids, or another key of a JSON key: the file is refused.
TEST(TransferValidationTest, IdsOrKeysThatLeavingOutWouldMakeOthersRefuseTheFile) {
    const QString nul(QChar(0));
    const QString ffff(QChar(0xFFFF));
    // Each list would end up with "n1" twice: from one altered id next to a plain one, from two
    // ids that both lose a character, and from a pair that is not adjacent, with the plain one
    // later.
    for (const auto& ids : {QStringList{"n1", "n" + nul + "1"}, QStringList{"n" + ffff + "1", "n1" + nul},
                            QStringList{"n2", "n1" + nul, "n3", "n1"}}) {
        QList<CompactRow> nodes;
        for (const QString& id : ids) nodes.append(nodeRow(id, text("r1")));
        EXPECT_THROW(validateTransfer(payloadWith(nodes)), ShareMalformed) << ids.join(u'|').toStdString();
    }
    // In a column's name, the value would go under a name that no column has, or another's.
    TransferPayload named = payloadWith({nodeRow("n1", text("r1"))});
    rows(named, "nodes").last().insert("node_text" + nul, text("hello"));
    EXPECT_THROW(validateTransfer(named), ShareMalformed);
    // Left out of a key of a JSON column, it would make a key of what was none.
    TransferPayload styled = payloadWith({nodeRow("n1", text("r1"))});
    rows(styled, "nodes").last().insert("style_json", text(QStringLiteral(R"({"bo\u0000ld":true})")));
    EXPECT_THROW(validateTransfer(styled), ShareMalformed);
    // Left out after a backslash or among the digits of an escape, it would make JSON of what was
    // none, or a character the text never held.
    const QString control(QChar(1));
    for (const QString& json :
         QStringList{"[\"\\" + control + "\",\",1]", "[\"a\\u00" + control + "41\"]", "[1," + control + "2]"}) {
        TransferPayload tagged = payloadWith({nodeRow("n1", text("r1"))});
        rows(tagged, "nodes").last().insert("tags_json", text(json));
        EXPECT_THROW(validateTransfer(tagged), ShareMalformed) << json.toStdString();
    }
    // Past the bound of escapes left out, before their cuts can grow to many times the column.
    TransferPayload escaped = payloadWith({nodeRow("n1", text("r1"))});
    rows(escaped, "nodes")
        .last()
        .insert("tags_json",
                text("[\"" + QStringLiteral("\\u0001y").repeated(qsizetype(kMaxLeftOutCharacters) + 1) + "\"]"));
    EXPECT_THROW(validateTransfer(escaped), ShareMalformed);
    // The same id written twice with one character stays one id, as it was.
    EXPECT_NO_THROW(validateTransfer(payloadWith({nodeRow("n" + nul + "1", text("r1")),
                                                  nodeRow("n2", text("n" + nul + "1"))})));
}

TEST(TransferValidationTest, UpgradeOnlyMovesOlderVersions) {
    TransferPayload old = payloadWith({nodeRow("a", text("r1"))});
    // Version 8 is raised to 10 with its tables unchanged, while 14 lies above that and must come
    // back as it is, not lowered to 10.
    old.dbSchemaVersion = 8;
    const TransferPayload upgraded = upgradeTransferPayload(old);
    EXPECT_EQ(upgraded.dbSchemaVersion, 10);
    EXPECT_EQ(upgraded.tables, old.tables);
    TransferPayload current = old;
    current.dbSchemaVersion = 14;
    EXPECT_EQ(upgradeTransferPayload(current), current);
}

}  // namespace
}  // namespace tarnwell
