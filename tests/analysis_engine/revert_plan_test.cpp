// What a revert takes back and what it keeps, planned from a real run journal and map.

#include "app/analysis/engine/revert_plan.h"
#include "app/db/db_errors.h"
#include "app/model/role_palette.h"
#include "tests/analysis_engine/revert_fixture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::kRevertRun;
using test::runTask;

// Returns the first entry whose key matches exactly, so nullopt means the key is absent, not that
// its value is blank.
std::optional<QString> attributeOf(const QList<NodeAttribute>& attributes, const QString& key) {
    for (const NodeAttribute& attribute : attributes)
        if (attribute.key == key) return attribute.value;
    return std::nullopt;
}

// Gives a style as compact JSON text, the form in which the tests write it to the journal and
// expect it back for `style_json`.
QString styleText(const NodeStyle& style) { return fromUtf8(compactJson(toJson(style))); }

class RevertPlanTest : public test::RevertFixture {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. Without a plan the
    // test goes on with an empty one, and its later checks fail instead of reading an empty
    // optional.
    RevertPlan plan() {
        const std::optional<RevertPlan> built = runTask(buildRevertPlan(database_, kRevertRun));
        EXPECT_TRUE(built);
        return built.value_or(RevertPlan{});
    }

    // Nullopt has two meanings: the node goes, or the plan does not treat it as one of the run's
    // additions. Tests that need to tell them apart also look at `removalRoots`.
    static std::optional<RevertKeepReason> reasonOf(const RevertPlan& plan, const QString& id) {
        for (const auto& [nodeId, reason] : plan.keepReasons)
            if (nodeId == id) return reason;
        return std::nullopt;
    }

    // Checks the keep reason of each case's node; the ids of those that go, in case order.
    template <class Case>
    static QStringList goingAfterCheckingReasons(const RevertPlan& plan, const QList<Case>& cases) {
        // The order of this list matters, since callers compare it with `removalRoots` directly.
        // They therefore store the nodes in case order.
        QStringList goes;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.id);
            EXPECT_EQ(reasonOf(plan, c.id), c.reason);
            if (!c.reason) goes << c.id;
        }
        return goes;
    }
};

// Each case is a direct child of the root with no children, so its outcome depends on its own
// change alone. A case without a reason is expected to go.
TEST_F(RevertPlanTest, AddedNodesGoUnlessTheUserMadeThemOrSomethingBeneathThemTheirOwn) {
    struct Case {
        const char* id;
        std::function<void(MapNode&)> userChange;
        std::optional<RevertKeepReason> reason;
    };
    // The table also marks what does not count as a user's change: a link of blanks only, and the
    // icon "star" together with the tag "feature". The icon "smile" or the tag "mine" is enough to
    // keep a node.
    const QList<Case> cases{
        {"untouched", {}, std::nullopt},
        {"retitled", [](MapNode& n) { n.text = QStringLiteral("Mine"); }, RevertKeepReason::edited},
        {"detailed", [](MapNode& n) { n.detailHtml = QStringLiteral("<p>mine</p>"); }, RevertKeepReason::edited},
        {"noted", [](MapNode& n) { n.noteHtml = QStringLiteral("<p>note</p>"); }, RevertKeepReason::edited},
        {"userAttribute", [](MapNode& n) { n.attributes << NodeAttribute{"owner", "me"}; }, RevertKeepReason::edited},
        {"linked", [](MapNode& n) { n.link = QStringLiteral("https://example.org"); }, RevertKeepReason::edited},
        {"blankLink", [](MapNode& n) { n.link = QStringLiteral("  "); }, std::nullopt},
        {"userIcon", [](MapNode& n) { n.icons = {"smile"}; }, RevertKeepReason::edited},
        {"roleIcon", [](MapNode& n) { n.icons = {"star"}; n.tags = {"feature"}; }, std::nullopt},
        {"userTag", [](MapNode& n) { n.tags = {"mine"}; }, RevertKeepReason::edited},
        {"chatted", {}, RevertKeepReason::edited},
    };
    QList<MapNode> written;
    for (const Case& c : cases) {
        MapNode node = analysed(c.id, "root");
        // The copy for the journal must be taken before the user's change is applied. Taken
        // afterwards, both would agree on the changed content and the case would no longer
        // represent an edit.
        written << node;
        if (c.userChange) c.userChange(node);
        put(node);
    }
    // This node's content stays exactly as written, so the chat message is the one thing that can
    // keep it.
    addChatMessage(QStringLiteral("chatted"));
    journal({added(written)});

    const RevertPlan result = plan();
    const QStringList goes = goingAfterCheckingReasons(result, cases);
    EXPECT_EQ(result.removalRoots, goes);
    // Equal to the number of roots because no case has children: untouched, blankLink and roleIcon
    // make 3.
    EXPECT_EQ(result.removedCount, goes.size());
    // A kept addition becomes an ordinary node: its reserved attributes go, the user's stay.
    const AttributeRestore& kept = result.attributeRestores.value("userAttribute");
    ASSERT_EQ(kept.target.size(), 1);
    EXPECT_EQ(kept.target[0].key, QStringLiteral("owner"));
    // The three entries from `analysed` plus the user's "owner" make 4, so `current` is the full
    // list before the restore, reserved entries included.
    EXPECT_EQ(kept.current.size(), 4);
    // The run's root path is "/home/me/projects/shop/", so the trailing slash must not yield a
    // blank name.
    EXPECT_EQ(result.projectName, QStringLiteral("shop"));
}

// However its attribute list is stored (the writer's form, escaped, spaced, reordered, repeated or
// extra members, non-ASCII keys), a node is planned as the list it reads as.
TEST_F(RevertPlanTest, AttributeListsArePlannedAsTheyReadInEveryStoredForm) {
    using Entries = QList<std::pair<QString, QString>>;
    struct Case {
        const char* id;
        // Put after the run's own entries, as stored.
        const char* extra;
        std::optional<RevertKeepReason> reason;
        // The entries a kept node is left with.
        Entries userEntries;
    };
    const auto edited = RevertKeepReason::edited;
    const QList<Case> cases{
        {"plain", "", std::nullopt, {}},
        {"reservedSpaced", R"({"key":"  TWL.note","value":"x"})", std::nullopt, {}},
        {"userPlain", R"({"key":"owner","value":"me"})", edited, {{"owner", "me"}}},
        {"reservedEscaped", R"({"key":"twl.\u006eote","value":"x"})", std::nullopt, {}},
        {"userEscaped", R"({"key":"own\u0065r","value":"me"})", edited, {{"owner", "me"}}},
        {"userQuoted", R"({"key":"a\"b","value":"me"})", edited, {{"a\"b", "me"}}},
        {"userNonAscii", "{\"key\":\"Gr\u00f6\u00dfe\",\"value\":\"1\"}", edited, {{"Gr\u00f6\u00dfe", "1"}}},
        {"spaced", R"( {"key" : "owner", "value" : "me"} )", edited, {{"owner", "me"}}},
        {"valueFirst", R"({"value":"me","key":"owner"})", edited, {{"owner", "me"}}},
        {"extraMember", R"({"key":"twl.note","value":"x","by":"owner"})", std::nullopt, {}},
        {"repeatedToReserved", R"({"key":"owner","key":"twl.note","value":"x"})", std::nullopt, {}},
        {"repeatedToUser", R"({"key":"twl.note","key":"owner","value":"x"})", edited, {{"owner", "x"}}},
    };
    QList<MapNode> written;
    QHash<QString, QString> stored;
    for (const Case& c : cases) {
        const MapNode node = analysed(c.id, "root");
        written << node;
        put(node);
        QString text = QString::fromStdString(toJsonText(node.attributes));
        // Drops the closing bracket and appends the extra entry, so [A,B,C] becomes [A,B,C,extra].
        // The comma is valid because `analysed` always supplies three entries. The extra text is
        // not normalised, which is the point of the test.
        if (*c.extra) text = text.chopped(1) + u',' + QString::fromUtf8(c.extra) + u']';
        // Written with SQL because `put` would serialise the list again and lose the odd form.
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = ?"), {text, node.id});
        stored.insert(node.id, text);
    }
    // Nodes the journal does not name are chosen by what their attributes read as.
    for (const auto& [id, text] :
         {std::pair{"unjournaled", R"([{"key":"twl.analysis\u0052unId","value":"r1"}])"},
          std::pair{"manualEscaped",
                    R"([{"key":"twl.analysisRunId","value":"r1"},{"key":"twl.analysis\u004danual","value":"1"}])"}}) {
        // Both nodes start without attributes and get their stored text by update. They are left
        // out of `written`, so the journal does not name them and their attributes alone decide.
        const QString nodeId = QString::fromLatin1(id);
        put(plain(nodeId, QStringLiteral("root")));
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = ?"), {QString::fromUtf8(text), nodeId});
    }
    journal({added(written)});

    const RevertPlan result = plan();
    // Checks each case's reason while collecting the ids, then compares the roots in the same
    // order.
    EXPECT_EQ(result.removalRoots, goingAfterCheckingReasons(result, cases));
    for (const Case& c : cases) {
        if (!c.reason) continue;
        SCOPED_TRACE(c.id);
        // `target` must hold just the user's entries with their escapes resolved, while `current`
        // must equal the whole stored text once parsed, including the reserved entries and their
        // order.
        const AttributeRestore restore = result.attributeRestores.value(c.id);
        Entries target;
        for (const NodeAttribute& entry : restore.target) target.append({entry.key, entry.value});
        EXPECT_EQ(target, c.userEntries);
        Entries current;
        for (const NodeAttribute& entry : restore.current) current.append({entry.key, entry.value});
        Entries read;
        for (const NodeAttribute& entry : fromJsonText<QList<NodeAttribute>>(toUtf8(stored.value(c.id))))
            read.append({entry.key, entry.value});
        EXPECT_EQ(current, read);
    }
    // Carrying the run's id escaped, and never recorded: kept as the user's. Marked manual: not the run's.
    EXPECT_EQ(reasonOf(result, "unjournaled"), edited);
    // No reason alone would also fit a node that goes, so the next check rules that out as well.
    EXPECT_FALSE(reasonOf(result, "manualEscaped"));
    EXPECT_FALSE(result.removalRoots.contains(QStringLiteral("manualEscaped")));

    // A list that does not read stops the plan, whatever else the node holds.
    for (const char* damaged : {R"([{"key":"twl.analysisRunId","value":"r1"},"owner"])",
                                R"([{"key":"twl.analysisRunId","value":"r1"},{"key":"owner","value":2}])",
                                R"([{"key":"twl.analysisRunId","value":"r1"}]])"}) {
        SCOPED_TRACE(damaged);
        // The three texts hold a bare string among the entries, a number as a value, and a surplus
        // closing bracket. Each overwrites the same node, so a single list is damaged at a time,
        // and the failure must reach the caller as an exception rather than as an absent plan.
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'plain'"), {QString::fromUtf8(damaged)});
        EXPECT_THROW(runTask(buildRevertPlan(database_, kRevertRun)), DamagedMapError);
    }
}

// Covers how one kept node affects its surroundings: its added ancestors stay to hold it, while
// untouched siblings still go. A branch that goes is named by its topmost node alone.
TEST_F(RevertPlanTest, BranchesGoWholeAndKeptDescendantsKeepTheirAddedAncestors) {
    // a ─ a1 (untouched) ─ a11; a ─ a2 (retitled); b ─ manual (added by the user's own edit);
    // c ─ user (a plain child the user added); d ─ d1 (untouched).
    const QList<MapNode> nodes{analysed("a", "root"),  analysed("a1", "a"), analysed("a11", "a1"),
                               analysed("a2", "a"),    analysed("b", "root"), analysed("c", "root"),
                               analysed("d", "root"),  analysed("d1", "d")};
    for (const MapNode& node : nodes) put(node);
    // Changes the title after storing, so the hash in the node and in the journal still describes
    // the text as written.
    run(QStringLiteral("UPDATE nodes SET node_text = 'Mine' WHERE id = 'a2'"));
    MapNode manual = plain("manual", QStringLiteral("b"));
    // Carries a key and the run's id like an addition, but no hash. What sets it apart is its own
    // journal entry, recorded with `stackOwned` true.
    manual.attributes = {{"twl.analysisKey", "unit.manual"}, {"twl.analysisRunId", kRevertRun}};
    put(manual);
    put(plain("user", QStringLiteral("c")));
    journal({added(nodes), added({manual}, /*stackOwned=*/true)});

    const RevertPlan result = plan();
    EXPECT_EQ(result.removalRoots, (QStringList{"a1", "d"}));
    // Two roots but four nodes: a1 with a11, and d with d1.
    EXPECT_EQ(result.removedCount, 4);
    EXPECT_EQ(reasonOf(result, "a2"), RevertKeepReason::edited);
    EXPECT_EQ(reasonOf(result, "a"), RevertKeepReason::holdsKept);
    EXPECT_EQ(reasonOf(result, "b"), RevertKeepReason::holdsKept);
    EXPECT_EQ(reasonOf(result, "c"), RevertKeepReason::holdsKept);
    // The user's own node gets no reason since it is not the analysis's to take back, yet it is
    // enough to keep b above it.
    EXPECT_FALSE(reasonOf(result, "manual"));
    // The four are a2, a, b and c. The nodes manual and user hold their parents in place without
    // being listed.
    EXPECT_EQ(result.keepReasons.size(), 4);
}

// A branch deeper than the stack has room for frames is planned without recursion: whole when
// untouched, kept to the root when its deepest node was edited.
TEST_F(RevertPlanTest, AChainOfFiftyThousandAddedNodesIsPlannedWithoutRecursion) {
    constexpr int kDepth = 50'000;
    QList<MapNode> chain;
    QString parent = QStringLiteral("root");
    for (int i = 0; i < kDepth; ++i) {
        chain << analysed(QStringLiteral("n%1").arg(i), parent);
        // After the loop `parent` is the id of the deepest node, n49999, which the later edit
        // relies on.
        parent = chain.last().id;
    }
    QList<NodesCompanion> rows;
    for (const MapNode& node : chain) rows << nodesCompanionFromNode(node);
    // Stores all rows in one call instead of 50,000 separate `put` calls.
    runTask(database_->insertNodes(rows));
    journal({added(chain)});

    RevertPlan result = plan();
    // The whole chain hangs from n0, so this one root accounts for all 50,000 removed nodes.
    EXPECT_EQ(result.removalRoots, QStringList{QStringLiteral("n0")});
    EXPECT_EQ(result.removedCount, kDepth);

    // Editing the deepest node is the hardest case, because the result has to travel up through
    // every other node of the chain.
    run(QStringLiteral("UPDATE nodes SET node_text = 'Mine' WHERE id = '%1'").arg(parent));
    result = plan();
    EXPECT_TRUE(result.removalRoots.isEmpty());
    // One node, n49999, is edited and the other 49,999 hold it, so every node of the chain has a
    // reason.
    EXPECT_EQ(result.keepReasons.size(), kDepth);
    EXPECT_EQ(reasonOf(result, QStringLiteral("n0")), RevertKeepReason::holdsKept);
}

// Without a journal entry or a hash, a node is compared with the result the run recorded under the
// same key. Run id and creation time choose the candidates; title, detail and note then decide
// whether a candidate still is as written.
TEST_F(RevertPlanTest, NodesWrittenWithoutAJournalEntryAreFoundByRunAndCreationTime) {
    AnalysisRunNode recorded;
    recorded.key = QStringLiteral("unit.rows");
    recorded.parentKey = QStringLiteral("root");
    recorded.title = QStringLiteral("Rows");
    recorded.detail = QStringLiteral("Keeps rows.");
    recorded.evidence = {"src/rows.cpp"};
    recorded.level = 1;
    // The run made by the constructor has no recorded results. It is deleted first so that the
    // same id can be inserted again with one.
    runTask(store_.deleteRun(kRevertRun));
    addRun(kRevertRun, QStringLiteral("s1"), AnalysisRunState::finished, 100'500, {recorded});

    // Text and detail repeat the recorded title, detail and evidence in the form the run gives a
    // node: "Keeps rows." and src/rows.cpp become one paragraph. No hash is set, so the comparison
    // cannot fall back on it.
    const auto unrecorded = [](const QString& id, const QString& key) {
        MapNode node = plain(id, QStringLiteral("root"));
        node.text = QStringLiteral("Rows");
        node.detailHtml = QStringLiteral("<p>Keeps rows. Evidence: src/rows.cpp</p>");
        node.attributes = {{"twl.analysisKey", key}, {"twl.analysisRunId", kRevertRun}};
        return node;
    };
    MapNode asWritten = unrecorded("asWritten", "unit.rows");
    MapNode retitled = unrecorded("retitled", "unit.rows");
    retitled.text = QStringLiteral("My rows");
    MapNode noted = unrecorded("noted", "unit.rows");
    noted.noteHtml = QStringLiteral("<p>mine</p>");
    // The user rewrote the detail: kept, though the title and note are as written.
    MapNode detailed = unrecorded("detailed", "unit.rows");
    detailed.detailHtml = QStringLiteral("<p>My own notes on rows.</p>");
    // Its content matches the recorded result, but no result has this key, so there is nothing to
    // show it is unchanged and it is kept.
    MapNode unknownKey = unrecorded("unknownKey", "unit.other");
    MapNode keyless = unrecorded("keyless", "");
    MapNode early = unrecorded("early", "unit.rows");
    // The run started at 100,500 ms, and the limit is the start of that second, 100,000 ms. This
    // node is 1 ms too early, while asWritten sits exactly on the limit and counts.
    early.createdAt = Timestamp::fromMillisecondsSinceEpoch(99'999);
    MapNode otherRun = unrecorded("otherRun", "unit.rows");
    // Index 1 is the run id in the list built above, so this node belongs to another run.
    otherRun.attributes[1].value = QStringLiteral("r0");
    MapNode manual = unrecorded("manual", "unit.rows");
    manual.attributes << NodeAttribute{"twl.analysisManual", ""};
    MapNode marked = unrecorded("marked", "unit.rows");
    // At the start second itself: still a candidate.
    asWritten.createdAt = Timestamp::fromMillisecondsSinceEpoch(100'000);
    for (const MapNode& node : {asWritten, retitled, noted, detailed, unknownKey, keyless, early, otherRun, manual, marked})
        put(node);
    // The first list holds the values before the mark, nullopt meaning absent, and the last what
    // the run wrote. An entry that marks a node shows it was there already, so this node is not a
    // candidate although its run id and time fit. It appears in neither expected list below.
    journal({markedEntry({{"twl.analysisStale", std::nullopt}}, "unit.rows", "marked",
                         {{"twl.analysisStale", QStringLiteral("T")}})});

    const RevertPlan result = plan();
    EXPECT_EQ(result.removalRoots, QStringList{"asWritten"});
    // In document order, which is the order they were written in.
    const QList<std::pair<QString, RevertKeepReason>> kept{{"retitled", RevertKeepReason::edited},
                                                           {"noted", RevertKeepReason::edited},
                                                           {"detailed", RevertKeepReason::edited},
                                                           {"unknownKey", RevertKeepReason::edited},
                                                           {"keyless", RevertKeepReason::edited}};
    EXPECT_EQ(result.keepReasons, kept);
    // Not candidates: they keep their analysis attributes.
    for (const char* id : {"early", "otherRun", "manual"}) EXPECT_FALSE(result.attributeRestores.contains(id)) << id;
}

// The journal's additions are the run's whatever their attributes say; without the journal only
// the run's own id (not one it is part of, nor a node of another map) makes a node the run's.
TEST_F(RevertPlanTest, TheJournalOrTheRunsOwnIdOnThisMapMakesANodeTheRuns) {
    MapNode journalled = analysed("journalled", "root");
    // Removes the run id and leaves key and hash, so the journal alone ties this node to the run.
    journalled.attributes.removeAt(1);
    MapNode ownId = analysed("ownId", "root");
    MapNode longerId = analysed("longerId", "root");
    // Gives "r10", which begins with "r1". A search for the id as part of the text would wrongly
    // pick this node.
    longerId.attributes[1].value = kRevertRun + QStringLiteral("0");
    MapNode mentions = analysed("mentions", "root");
    // Holds the run's id as a value, but under a key other than twl.analysisRunId, so it must not
    // count either.
    mentions.attributes = {{"twl.analysisKey", "unit.mentions"}, {"twl.analysisRunAt", kRevertRun}};
    addMap(QStringLiteral("m2"));
    addSheet(QStringLiteral("s2"), QStringLiteral("m2"), QStringLiteral("elsewhere"));
    MapNode elsewhere = analysed("elsewhere", "root");
    elsewhere.mapId = QStringLiteral("m2");
    elsewhere.sheetId = QStringLiteral("s2");
    // This node is the root of sheet s2, so the parent that `analysed` gave it has to go.
    elsewhere.parentId.reset();
    // Has the run's id and a fitting creation time, but lies on map m2, which the run does not
    // cover.
    MapNode stranger = analysed("stranger", "elsewhere");
    stranger.mapId = QStringLiteral("m2");
    stranger.sheetId = QStringLiteral("s2");
    for (const MapNode& node : {journalled, ownId, longerId, mentions, elsewhere, stranger}) put(node);
    journal({added({journalled})});

    const RevertPlan result = plan();
    EXPECT_EQ(result.removalRoots, QStringList{"journalled"});
    EXPECT_EQ(result.removedCount, 1);
    // Not in the run's record, so judged as changed: kept, and no longer the analysis's.
    const QList<std::pair<QString, RevertKeepReason>> kept{{"ownId", RevertKeepReason::edited}};
    EXPECT_EQ(result.keepReasons, kept);
    // A kept candidate loses its analysis attributes. The nodes that were not the run's must not
    // appear here, or the revert would change nodes it has no claim to.
    EXPECT_EQ(result.attributeRestores.keys(), QStringList{"ownId"});
}

// Each change is undone by comparing the node now with what the journal says the run wrote. The
// test pairs changes still in place with ones the user has since altered; the latter must be
// missing from the plan.
TEST_F(RevertPlanTest, FieldsMovesAndMarksGoBackOnlyWhileTheyHoldWhatTheAnalysisWrote) {
    for (const char* id : {"oldParent", "newParent", "elsewhere"}) put(plain(id, QStringLiteral("root")));
    // Moves: back under oldParent; the user moved it on since; the former parent is gone or off the sheet.
    put(plain("moved", QStringLiteral("newParent")));
    // The journal says the run put it under newParent, but it now lies under elsewhere, so the
    // user's later move stands.
    put(plain("movedOn", QStringLiteral("elsewhere")));
    put(plain("fromGone", QStringLiteral("newParent")));
    put(plain("fromOff", QStringLiteral("newParent")));
    // Titles and details the run replaced; the user changed one of each since.
    MapNode titled = plain("titled", QStringLiteral("root"));
    titled.text = QStringLiteral("New title");
    MapNode titledThenEdited = plain("titledThenEdited", QStringLiteral("root"));
    titledThenEdited.text = QStringLiteral("User title");
    MapNode detailed = plain("detailed", QStringLiteral("root"));
    detailed.detailHtml = QStringLiteral("<p>New detail</p>");
    // A role the run gave; the user added an icon of their own since.
    const RoleStyle test = *roleStyleFor(QStringLiteral("test"));
    MapNode styled = plain("styled", QStringLiteral("root"));
    styled.style = test.style;
    // The icon list before the run is "smile" alone. The role's icons sit between it and the later
    // one, so the restore has to take out just those and keep the order of the rest.
    styled.icons = QStringList{"smile"} + test.icons + QStringList{"later"};
    styled.tags = test.tags;
    styled.attributes = {{"twl.analysisKey", "unit.styled"}, {"twl.analysisRole", "test"}};
    MapNode restyledByUser = styled;
    restyledByUser.id = QStringLiteral("restyledByUser");
    // Flipping bold makes the style differ from the one the run wrote. The node then keeps style,
    // icons, tags and role alike, and appears in neither restore map.
    restyledByUser.style.bold = !restyledByUser.style.bold;
    // Marks: still as marked; changed since; unchanged by the mark.
    MapNode stale = plain("stale", QStringLiteral("root"));
    stale.attributes = {{"twl.analysisKey", "unit.stale"}, {"twl.analysisStale", "T"}, {"twl.analysisRunId", "r1"}};
    MapNode staleAgain = plain("staleAgain", QStringLiteral("root"));
    // The run wrote "T" and the node now holds "T2", so the mark was changed since and stays.
    staleAgain.attributes = {{"twl.analysisKey", "unit.again"}, {"twl.analysisStale", "T2"}};
    for (const MapNode& node : {titled, titledThenEdited, detailed, styled, restyledByUser, stale, staleAgain}) put(node);

    MapNode titledAsWritten = titled;
    MapNode editedAsWritten = titledThenEdited;
    // The journal gets the hash of "Analysis title" while the stored node says "User title". The
    // mismatch is what shows the user's edit.
    editedAsWritten.text = QStringLiteral("Analysis title");
    const QString roleStyle = styleText(test.style);
    // The style is stored as JSON text inside the entry, not as a nested object. A null role means
    // there was none, so the role attribute is removed on restore.
    const OrderedJson styleBefore{{"style", toUtf8(styleText(NodeStyle{}))},
                                  {"icons", OrderedJson::array({"smile"})},
                                  {"tags", OrderedJson::array()},
                                  {"role", nullptr}};
    // In a move the former parent comes before the new one; "gone" names no node and nullopt
    // stands for a parent off the sheet, so neither move can be undone. In an update the third
    // argument holds the values before the run. The last two entries name no node to restore and
    // must leave the plan unaffected.
    journal({
        nodeMovedEntry("k", "moved", QStringLiteral("oldParent"), "newParent"),
        nodeMovedEntry("k", "movedOn", QStringLiteral("oldParent"), "newParent"),
        nodeMovedEntry("k", "fromGone", QStringLiteral("gone"), "newParent"),
        nodeMovedEntry("k", "fromOff", std::nullopt, "newParent"),
        nodeUpdatedEntry(hashOf(titledAsWritten), std::nullopt, OrderedJson{{"text", "Old title"}}, {}, "k", "titled"),
        nodeUpdatedEntry(hashOf(editedAsWritten), std::nullopt, OrderedJson{{"text", "Old"}}, {}, "k",
                         "titledThenEdited"),
        nodeUpdatedEntry(hashOf(detailed), std::nullopt, OrderedJson{{"detail", nullptr}}, {}, "k", "detailed"),
        nodeUpdatedEntry(hashOf(styled), roleStyle, styleBefore, {}, "unit.styled", "styled"),
        nodeUpdatedEntry(hashOf(restyledByUser), roleStyle, styleBefore, {}, "unit.styled", "restyledByUser"),
        markedEntry({{"twl.analysisStale", std::nullopt}, {"twl.analysisRunId", QStringLiteral("r0")}}, "unit.stale",
                    "stale", {{"twl.analysisStale", QStringLiteral("T")}, {"twl.analysisRunId", QStringLiteral("r1")}}),
        markedEntry({{"twl.analysisStale", std::nullopt}}, "unit.again", "staleAgain",
                    {{"twl.analysisStale", QStringLiteral("T")}}),
        reanalysisEntry({"r0"}, false),
        unexploredEntry({{"tools", 3}}),
    });

    const RevertPlan result = plan();
    EXPECT_TRUE(result.removalRoots.isEmpty());
    EXPECT_EQ(result.removedCount, 0);
    // The whole map is compared, so movedOn, fromGone, fromOff, titledThenEdited and
    // restyledByUser are also checked by being absent. A former detail of null becomes an SQL
    // null, not blank text.
    const QMap<QString, NodeFieldRestore> fields{
        {"moved", {{"parent_id", QStringLiteral("oldParent")}}},
        {"titled", {{"node_text", QStringLiteral("Old title")}}},
        {"detailed", {{"detail_html", SqlValue()}}},
        // The user's later icon stays; the role's icon and tag go.
        {"styled",
         {{"style_json", styleText(NodeStyle{})},
          {"icons_json", QStringLiteral(R"(["smile","later"])")},
          {"tags_json", QStringLiteral("[]")}}},
    };
    EXPECT_EQ(result.fieldRestores, fields);

    ASSERT_EQ(result.attributeRestores.keys(), (QStringList{"stale", "styled"}));
    // `value` returns a temporary; binding its member to a const reference keeps the temporary
    // alive to the end of the test.
    const QList<NodeAttribute>& unmarked = result.attributeRestores.value("stale").target;
    EXPECT_FALSE(attributeOf(unmarked, "twl.analysisStale"));
    // Each marked attribute goes back separately: the stale mark had no former value and
    // disappears, the run id returns from r1 to r0, and the key, which the mark did not touch,
    // stays.
    EXPECT_EQ(attributeOf(unmarked, "twl.analysisRunId"), QStringLiteral("r0"));
    EXPECT_EQ(attributeOf(unmarked, "twl.analysisKey"), QStringLiteral("unit.stale"));
    const QList<NodeAttribute>& unroled = result.attributeRestores.value("styled").target;
    EXPECT_FALSE(attributeOf(unroled, "twl.analysisRole"));
    EXPECT_EQ(attributeOf(unroled, "twl.analysisKey"), QStringLiteral("unit.styled"));
}

// Contributions are taken back one by one only for nodes that remain. Those of an added node are
// left out of the list.
TEST_F(RevertPlanTest, ContributionsOfKeptNodesGoUnlessTheirNodeIsAnAddition) {
    const MapNode addedNode = analysed("addedNode", "root");
    put(addedNode);
    MapNode updated = plain("updated", QStringLiteral("root"));
    put(updated);
    addContribution(QStringLiteral("c-updated"), QStringLiteral("updated"));
    addContribution(QStringLiteral("c-added"), QStringLiteral("addedNode"));
    addContribution(QStringLiteral("c-unnamed"), QStringLiteral("updated"));
    // The update names three contributions: c-added belongs to an addition, c-gone has no row, and
    // c-updated qualifies. The row c-unnamed is on the same node but not named by the journal, so
    // it is not the run's to remove.
    journal({added({addedNode}),
             nodeUpdatedEntry(hashOf(updated), std::nullopt, OrderedJson{{"text", "Old"}},
                              {"c-added", "c-updated", "c-gone"}, "k", "updated")});
    EXPECT_EQ(plan().contributionIds, QStringList{"c-updated"});
}

// Both cases give an empty optional rather than an exception, unlike a damaged attribute list.
TEST_F(RevertPlanTest, ThereIsNoPlanWithoutTheRunOrItsMap) {
    EXPECT_FALSE(runTask(buildRevertPlan(database_, QStringLiteral("nobody"))));
    runTask(database_->deleteMapAndRows(QStringLiteral("m1")));
    EXPECT_FALSE(runTask(buildRevertPlan(database_, kRevertRun)));
}

// The stored state alone cannot tell an interrupted run from one still going: both are stored as
// running. The live session decides, so the two cases differ in `live` only.
TEST_F(RevertPlanTest, OnlyTheLatestRunOfTheSheetWhileNeitherGoingNorRevertedHasAPlan) {
    struct Case {
        const char* name;
        AnalysisRunState state;
        bool live;
        std::optional<QString> refusal;
    };
    const QList<Case> cases{
        {"finished", AnalysisRunState::finished, false, std::nullopt},
        {"interrupted", AnalysisRunState::running, false, std::nullopt},
        {"going", AnalysisRunState::running, true, QStringLiteral("Stop the analysis first.")},
        {"reverted", AnalysisRunState::reverted, false, QStringLiteral("This analysis was already reverted.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(QStringLiteral("UPDATE analysis_runs SET state = ? WHERE id = ?"), {name(c.state), kRevertRun});
        const std::optional<LiveSessionState> session =
            c.live ? std::optional(LiveSessionState{kRevertRun, true, false}) : std::nullopt;
        // Captures the session by value, so the reader gives the same answer to both calls below.
        const LiveSessionReader live = [session] { return session; };
        const auto summary =
            runTask(computeRunSummary(database_, live, QStringLiteral("m1"), QStringLiteral("s1")));
        EXPECT_EQ(revertRefusal(summary->standing), c.refusal);
        const auto planned = runTask(planRevert(database_, live, QStringLiteral("m1"), QStringLiteral("s1")));
        // The refusal text and the plan come from separate calls and must agree: a plan exists
        // exactly when there is no refusal.
        EXPECT_EQ(planned.has_value(), !c.refusal);
        if (planned) {
            EXPECT_EQ(planned->runId, kRevertRun);
        }
    }
}

// Calls the search for unrecorded nodes directly, with no journal written. A suspect is returned
// only if it and everything beneath it are still as the run left them.
TEST_F(RevertPlanTest, UnrecordedNodesGoOnlyWithEverythingBeneathThem) {
    // Recorded: unit.kept. Suspects: loose (with a clean child), editedChild's parent, manualChild's parent,
    // touched (chat), noHash.
    AnalysisRunNode recordedNode;
    recordedNode.key = QStringLiteral("unit.kept");
    recordedNode.parentKey = QStringLiteral("root");
    runTask(store_.deleteRun(kRevertRun));
    addRun(kRevertRun, QStringLiteral("s1"), AnalysisRunState::cancelled, 100'500, {recordedNode});
    // Its key equals the one in the recorded result, so it is accounted for and not a suspect.
    MapNode recorded = analysed("recorded", "root", "unit.kept");
    MapNode loose = analysed("loose", "root");
    MapNode looseChild = analysed("looseChild", "loose");
    MapNode holdsEdited = analysed("holdsEdited", "root");
    MapNode editedChild = analysed("editedChild", "holdsEdited");
    // The hash was taken with the old title, so node and hash now disagree. This keeps the child
    // and, through it, the parent.
    editedChild.text = QStringLiteral("Mine");
    MapNode holdsManual = analysed("holdsManual", "root");
    MapNode manualChild = analysed("manualChild", "holdsManual");
    manualChild.attributes << NodeAttribute{"twl.analysisManual", "1"};
    MapNode touched = analysed("touched", "root");
    MapNode noHash = analysed("noHash", "root");
    // Removes the hash, the last entry. Without it nothing shows that the content is as written,
    // so the node is left out.
    noHash.attributes.removeLast();
    MapNode keyless = analysed("keyless", "root");
    // Clears the key but leaves the hash, which still matches, so the node can be returned without
    // a usable key.
    keyless.attributes[0].value.clear();
    for (const MapNode& node :
         {recorded, loose, looseChild, holdsEdited, editedChild, holdsManual, manualChild, touched, noHash, keyless})
        put(node);
    addChatMessage(QStringLiteral("touched"));

    const StoredRun stored = *runTask(store_.loadRun(kRevertRun));
    const QSet<QString> result = runTask(unrecordedNodesOfRun(database_, store_, document(), QStringLiteral("s1"),
                                                              QStringLiteral("root"), stored));
    // Unlike `removalRoots`, the set names every node, so looseChild is listed beside its parent.
    // The other seven of the ten stored nodes are left out.
    EXPECT_EQ(result, (QSet<QString>{"loose", "looseChild", "keyless"}));
}

}  // namespace
}  // namespace tarnwell
