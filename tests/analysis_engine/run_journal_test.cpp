// The run journal's entries as they are stored: key order, optional keys and nulls, and which
// nodes get an entry.

#include "app/analysis/engine/run_journal.h"
#include "app/model/role_palette.h"
#include "app/model/stored_json.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Exercises both directions of the run journal: builder functions turn changes into
// AnalysisRunEvent entries, and readers fold a list of such entries into one RunJournal. The
// writing tests compare compact JSON text for most entries, so a reordered key fails them as
// surely as a wrong value. The reading tests pass hand-written payloads, malformed ones among
// them, and check the folded state. readStoredRunJournal takes database rows instead of events and
// is held to what readRunJournal gives for the same rows. Entry order matters to the readers,
// because later entries replace or extend what earlier ones left.
QString text(const AnalysisRunEvent& event) { return fromUtf8(compactJson(event.payload)); }

// An absent value has two forms here, and they are not interchangeable. An added node without a
// hash leaves the key "hash" out, as n2 does, while a move without an old parent writes
// "from":null.
TEST(RunJournal, EntriesKeepTheirKeyOrderOptionalKeysAndNulls) {
    struct Case {
        const char* name;
        AnalysisRunEvent entry;
        QString kind;
        QString payload;
    };
    // The builders' argument order differs from the stored key order, so values are easy to swap.
    // An added node is given as hash, id, key but stored as key, id, hash; the parent's id comes
    // before its key; and markedEntry takes the values before first and the new ones last, though
    // "set" is stored ahead of "before". "stackOwned" appears when the flag is passed as true and
    // is absent when the argument is left out.
    const QList<Case> cases{
        {"nodes added by a run",
         nodesAddedEntry({"c1"}, {}, {{QStringLiteral("t:1"), "n1", "unit.a"}, {std::nullopt, "n2", "unit.b"}}, "p",
                         "layer.p"),
         "nodesAdded",
         R"({"parentKey":"layer.p","parentId":"p","nodes":[{"key":"unit.a","id":"n1","hash":"t:1"},)"
         R"({"key":"unit.b","id":"n2"}],"contributions":["c1"],"edges":[]})"},
        {"nodes added by hand", nodesAddedEntry({}, {"e1"}, {}, "p", "layer.p", true), "nodesAdded",
         R"({"parentKey":"layer.p","parentId":"p","nodes":[],"contributions":[],"edges":["e1"],"stackOwned":true})"},
        {"a move from a parent off the sheet", nodeMovedEntry("unit.a", "n1", std::nullopt, "p"), "nodeMoved",
         R"({"key":"unit.a","nodeId":"n1","from":null,"to":"p"})"},
        {"marks set and removed",
         markedEntry({{"twl.analysisStale", QStringLiteral("T0")}, {"twl.analysisRunId", std::nullopt}}, "", "n1",
                     {{"twl.analysisStale", std::nullopt}, {"twl.analysisRunId", QStringLiteral("r2")}}),
         "marked",
         R"({"key":"","nodeId":"n1","set":{"twl.analysisStale":null,"twl.analysisRunId":"r2"},)"
         R"("before":{"twl.analysisStale":"T0","twl.analysisRunId":null}})"},
        {"an update without a new style",
         nodeUpdatedEntry("t:1", std::nullopt, OrderedJson{{"text", "Old"}}, {"c"}, "k", "n"), "nodeUpdated",
         R"({"key":"k","nodeId":"n","before":{"text":"Old"},"after":{"hash":"t:1"},"contributions":["c"]})"},
        {"a reanalysis", reanalysisEntry({"r1", "r0"}, true), "reanalysis",
         R"({"basedOn":["r1","r0"],"everything":true})"},
        {"unexplored folders", unexploredEntry({{"src/tools", 7}}), "unexplored",
         R"({"folders":[{"path":"src/tools","sourceFiles":7}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.kind, c.kind);
        EXPECT_EQ(text(c.entry), c.payload);
        // A builder fills in kind and payload only: the sequence number stays 0 and the time stays
        // empty.
        EXPECT_EQ(c.entry.seq, 0);
        EXPECT_FALSE(c.entry.at);
    }
}

// The text is derived from the id, so node("both", ...) carries "Title both", which the update
// test expects back as the replaced text. Style, icons, tags and detail keep their defaults unless
// a test sets them afterwards.
MapNode node(const QString& id, QList<NodeAttribute> attributes) {
    MapNode made;
    made.id = id;
    made.sheetId = QStringLiteral("s1");
    made.text = QStringLiteral("Title ") + id;
    made.attributes = std::move(attributes);
    return made;
}

// An entry needs two things: the id must be among the written ids, and the node must exist in the
// document as it was before. Four changes go in and two entries come out.
TEST(RunJournal, MarkedEntriesNameOnlyWrittenNodesOfTheDocumentWithTheirValuesBefore) {
    MapDocument before;
    before.nodes = {node("a", {{"twl.analysisKey", "unit.a"}, {"twl.analysisStale", "T0"}}), node("adopted", {})};
    // "a" and "adopted" meet both conditions. "unit.new" is written but has no node in the earlier
    // document, so there are no values before to record. "unwritten" is in neither place.
    const ReservedAttributeUpdates changes{{"a", {{"twl.analysisStale", std::nullopt}}},
                                           {"adopted", {{"twl.analysisKey", QStringLiteral("unit.x")}}},
                                           {"unit.new", {{"twl.analysisKey", QStringLiteral("unit.new")}}},
                                           {"unwritten", {{"twl.analysisStale", std::nullopt}}}};
    const QList<AnalysisRunEvent> entries = markedEntries(before, changes, {"a", "adopted", "unit.new"});
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(text(entries[0]),
              R"({"key":"unit.a","nodeId":"a","set":{"twl.analysisStale":null},"before":{"twl.analysisStale":"T0"}})");
    // The entry's key comes from the node's attributes before the change, not from the change
    // itself. "adopted" had no twl.analysisKey, so its key is empty even though this very change
    // sets unit.x, and the missing old value is recorded as null.
    EXPECT_EQ(text(entries[1]),
              R"({"key":"","nodeId":"adopted","set":{"twl.analysisKey":"unit.x"},"before":{"twl.analysisKey":null}})");
}

// Two nodes share the id "a", and only the later one has an analysis key. A lookup that stopped at
// the first would record an empty key and the value "first" instead of unit.a and "last".
TEST(RunJournal, MarkedEntriesReadTheValuesBeforeFromTheLastNodeWithTheId) {
    MapDocument before;
    before.nodes = {node("a", {{"twl.analysisStale", "first"}}), node("b", {}),
                    node("a", {{"twl.analysisKey", "unit.a"}, {"twl.analysisStale", "last"}})};
    const ReservedAttributeUpdates changes{{"a", {{"twl.analysisStale", std::nullopt}}}};
    const QList<AnalysisRunEvent> entries = markedEntries(before, changes, {"a"});
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(
        text(entries[0]),
        R"({"key":"unit.a","nodeId":"a","set":{"twl.analysisStale":null},"before":{"twl.analysisStale":"last"}})");
}

// Three updates are reported and one gives an entry. "hashOnly" changes nothing but its hash, and
// "later" has no node in nodesBefore to take old values from.
TEST(RunJournal, UpdatedEntriesRecordTheReplacedFieldsOnly) {
    MapNode styled = node("both", {{"twl.analysisKey", "unit.both"}});
    styled.icons = {"star"};
    styled.tags = {"t1"};
    // The detail is filled in although no update touches it, so that its absence from the "before"
    // keys below shows that untouched fields are left out.
    styled.detailHtml = QStringLiteral("<p>Old</p>");
    QHash<QString, MapNode> nodesBefore{{"both", styled}, {"hashOnly", node("hashOnly", {})}};

    ExpansionChanges changes;
    // The title change accounts for "text" in the recorded values. The role change accounts for
    // four more, since it replaces style, icons and tags together with the role.
    changes.report.updated = {
        {"both",
         "unit.both",
         {{ReconcileField::title, QStringLiteral("New")}, {ReconcileField::role, QStringLiteral("entity")}}},
        {"hashOnly", "unit.h", {{ReconcileField::hash, QStringLiteral("t:1")}}},
        {"later", "unit.later", {{ReconcileField::title, QStringLiteral("Later")}}},
    };
    changes.attributes = {{"both", {{"twl.analysisHash", QStringLiteral("t:compiled")}}}};
    EditBatchResult batch;
    batch.contributionRowIds = {"c1", "c2"};

    // The third argument maps node ids to hashes from set-attributes steps. It is empty here, so
    // the hash after the update falls back to t:compiled from changes.attributes.
    const QList<AnalysisRunEvent> entries = nodeUpdatedEntries(changes, nodesBefore, {}, batch);
    ASSERT_EQ(entries.size(), 1);
    const OrderedJson& payload = entries[0].payload;
    EXPECT_EQ(payload["key"], "unit.both");
    const OrderedJson& previous = payload["before"];
    QStringList keys;
    for (const auto& item : previous.items()) keys << fromUtf8(item.key());
    // The list is compared in order, because the payload is an ordered JSON object and its stored
    // text follows that order.
    EXPECT_EQ(keys, (QStringList{"text", "style", "icons", "tags", "role"}));
    EXPECT_EQ(previous["text"], "Title both");
    // A style is held as compact JSON text inside the payload, not as a nested object, so both
    // sides are compared as strings.
    EXPECT_EQ(previous["style"], compactJson(toJson(NodeStyle{})));
    EXPECT_EQ(previous["icons"], OrderedJson::array({"star"}));
    // The node had no role before. The key is kept with a null, which tells "had none" apart from
    // "not replaced", where the key would be missing.
    EXPECT_TRUE(previous["role"].is_null());
    EXPECT_EQ(payload["after"]["hash"], "t:compiled");
    EXPECT_EQ(payload["after"]["style"], compactJson(toJson(roleStyleFor("entity")->style)));
    EXPECT_EQ(payload["contributions"], OrderedJson::array({"c1", "c2"}));

    // With a set-attributes step for the node, its hash wins over the compiled one.
    const QList<AnalysisRunEvent> fromStep = nodeUpdatedEntries(changes, nodesBefore, {{"both", "t:step"}}, batch);
    EXPECT_EQ(fromStep[0].payload["after"]["hash"], "t:step");
}

// Parses a payload given as text, so that a test can state wrong types and missing keys directly.
// The sequence number and time keep their defaults; the order in the list decides which entry is
// first or last.
AnalysisRunEvent event(const char* kind, const char* payload) {
    AnalysisRunEvent made;
    made.kind = QString::fromLatin1(kind);
    made.payload = parseJson(payload);
    return made;
}

// Old values come from the first entry that names a field and new values from the last, so a
// series of changes to one node folds into a single change from its original to its final state.
// Unusable parts are dropped without stopping the read.
TEST(RunJournalReader, FoldsEntriesFirstBeforeLastAfterAndSkipsBadRows) {
    const QList<AnalysisRunEvent> events{
        event("nodesAdded", R"({"parentKey":"root","parentId":"r","nodes":[{"key":"a","id":"n1","hash":"t:1"},)"
                            R"({"key":"b","id":"n2"},{"key":7,"id":"bad"},"not a node",{"id":"nokey"}]})"),
        event("nodesAdded", R"({"nodes":[{"key":"x","id":"manual"}],"stackOwned":true})"),
        // Replaces n1's entry in its place.
        event("nodesAdded", R"({"nodes":[{"key":"a2","id":"n1","hash":7}]})"),
        event("nodesAdded", R"({"nodes":"not a list"})"),
        event("nodeUpdated", R"({"key":"k","nodeId":"u","before":{"text":"Old","detail":null},)"
                             R"("after":{"hash":"t:a","style":"{}"},"contributions":["c1","c2",5]})"),
        event("nodeUpdated", R"({"key":"k","nodeId":"u","before":{"text":"Between","role":"entity"},)"
                             R"("after":{"hash":"t:b"},"contributions":["c2","c3"]})"),
        event("nodeUpdated", R"({"key":"k","nodeId":"u","before":"not a map","after":{"hash":"t:bad"}})"),
        event("nodeUpdated", R"({"nodeId":"nokey","before":{"text":"x"},"contributions":["c9"]})"),
        event("nodeMoved", R"({"key":"k","nodeId":"m","from":"p0","to":"p1"})"),
        event("nodeMoved", R"({"key":"k","nodeId":"m","from":"p1","to":"p2"})"),
        event("nodeMoved", R"({"key":"k","nodeId":"off","from":null,"to":"p1"})"),
        event("nodeMoved", R"({"key":"k","nodeId":"m","from":3,"to":"p9"})"),
        event("marked", R"({"key":"","nodeId":"s","set":{"twl.analysisStale":"T1","twl.analysisRunId":"r2"},)"
                        R"("before":{"twl.analysisStale":null,"twl.analysisRunId":"r1"}})"),
        event("marked", R"({"key":"","nodeId":"s","set":{"twl.analysisStale":null,"twl.analysisRole":5},)"
                        R"("before":{"twl.analysisStale":"T1"}})"),
        event("marked", R"({"key":"","nodeId":"noBefore","set":{"twl.analysisHash":"t:2"}})"),
        event("marked", R"({"key":"","nodeId":"badSet","set":["twl.analysisHash"]})"),
        event("reanalysis", R"({"basedOn":["r1"],"everything":true})"),
        event("reanalysis", R"({"basedOn":"r0","everything":"yes"})"),
        event("bannerDismissed", R"({})"),
        event("unexplored", R"({"folders":[]})"),
    };
    const RunJournal journal = readRunJournal(events);

    // Of the first entry's five nodes, the one with a numeric key, the plain string and the one
    // without a key are dropped. The later entry for n1 keeps index 0 but replaces key and hash;
    // its hash 7 is no text, so n1 ends up without one and t:1 does not linger.
    ASSERT_EQ(journal.addedNodes.size(), 2);
    EXPECT_EQ(journal.addedNodes[0].nodeId, QStringLiteral("n1"));
    EXPECT_EQ(journal.addedNodes[0].key, QStringLiteral("a2"));
    EXPECT_FALSE(journal.addedNodes[0].hash);
    EXPECT_EQ(journal.addedNodes[1].nodeId, QStringLiteral("n2"));
    // Nodes of a stackOwned entry are collected by id alone and stay out of addedNodes, which is
    // why "manual" is not counted above.
    EXPECT_EQ(journal.stackOwnedIds, QSet<QString>{"manual"});

    ASSERT_EQ(journal.updates.size(), 1);
    const JournalNodeUpdate& update = journal.updates.value("u");
    // "Old" from the first entry outlasts "Between" from the second, while "role" is first named
    // by the second entry and so comes from there.
    EXPECT_EQ(update.before.value("text"), "Old");
    EXPECT_TRUE(update.before.value("detail").is_null());
    EXPECT_EQ(update.before.value("role"), "entity");
    // The new values fold separately: the second entry changes the hash to t:b but names no style,
    // so "{}" from the first remains. The third entry's t:bad is not taken, because its "before"
    // is not a map.
    EXPECT_EQ(update.afterHash, QStringLiteral("t:b"));
    EXPECT_EQ(update.afterStyle, QStringLiteral("{}"));
    // Ids are merged in order of first appearance: c2 occurs twice but is listed once, and the
    // number 5 is skipped. c9 is missing because its entry has no key and is dropped as a whole.
    EXPECT_EQ(journal.contributionIds, (QStringList{"c1", "c2", "c3"}));

    ASSERT_EQ(journal.moves.size(), 2);
    // Two moves, p0 to p1 and p1 to p2, fold into p0 to p2. The last entry for "m" has a number as
    // "from" and is dropped whole, so p9 does not become the target.
    EXPECT_EQ(journal.moves.value("m").from, QStringLiteral("p0"));
    EXPECT_EQ(journal.moves.value("m").to, QStringLiteral("p2"));
    // A null "from" is a valid value, meaning no old parent, and unlike the number 3 it does not
    // discard the entry.
    EXPECT_FALSE(journal.moves.value("off").from);

    ASSERT_EQ(journal.marks.size(), 2);
    const NodeMarkChanges& marks = journal.marks.value("s");
    // The twl.analysisRole mark is skipped for its numeric value, while the rest of that entry
    // still counts.
    ASSERT_EQ(marks.size(), 2);
    EXPECT_EQ(marks[0].first, QStringLiteral("twl.analysisStale"));
    // Stale was unset, then set to T1, then cleared. The first "before" and the last "set" are
    // both null, so both ends are empty, yet the mark stays in the list.
    EXPECT_FALSE(marks[0].second.before);
    EXPECT_FALSE(marks[0].second.set);
    EXPECT_EQ(marks[1].first, QStringLiteral("twl.analysisRunId"));
    EXPECT_EQ(marks[1].second.before, QStringLiteral("r1"));
    EXPECT_EQ(marks[1].second.set, QStringLiteral("r2"));
    ASSERT_EQ(journal.marks.value("noBefore").size(), 1);
    // An entry without a "before" map still counts, with its old value read as unset; one whose
    // "set" is a list adds no mark at all.
    EXPECT_FALSE(journal.marks.value("noBefore")[0].second.before);

    // The last reanalysis entry replaces the earlier one completely. Its "r0" is no list and its
    // "yes" no boolean, so they read as empty and false instead of falling back to r1 and true.
    ASSERT_TRUE(journal.reanalysis);
    EXPECT_TRUE(journal.reanalysis->basedOn.isEmpty());
    EXPECT_FALSE(journal.reanalysis->everything);
}

// The payload is an SqlValue rather than a string so that a case can store a null column.
SqlRow storedEvent(qint64 seq, const QString& kind, const SqlValue& payload) {
    return SqlRow{{QStringLiteral("seq"), seq},
                  {QStringLiteral("kind"), kind},
                  {QStringLiteral("payload_json"), payload},
                  {QStringLiteral("at_ms"), qint64(1'700'000'000'000)}};
}

// What the reader took of a journal, as one text that a failed comparison shows.
QString summary(const RunJournal& journal) {
    // Added nodes and contributions keep their order, since that order is part of the result. Sets
    // and hash keys have no fixed order and are sorted first, or equal journals could give
    // different texts.
    QStringList parts;
    for (const RevertNodePlan& added : journal.addedNodes)
        parts << added.nodeId + u'/' + added.key + u'/' + added.hash.value_or(QStringLiteral("(none)"));
    QStringList owned(journal.stackOwnedIds.cbegin(), journal.stackOwnedIds.cend());
    owned.sort();
    parts << QStringLiteral("owned:") + owned.join(u',');
    parts << QStringLiteral("contributions:") + journal.contributionIds.join(u',');
    // A move is represented by its node id alone, and an update shows through the contribution ids
    // it adds.
    QStringList moved = journal.moves.keys();
    moved.sort();
    parts << QStringLiteral("moves:") + moved.join(u',');
    return parts.join(u' ');
}

// The cases state no expected journal: readRunJournal over the parsed rows is the reference, and
// readStoredRunJournal must agree with it. The payloads range from the writer's exact form to
// small departures from it, such as spaces, escapes, reordered or repeated members and text cut
// short, where a reader that relied on the exact form could go wrong.
TEST(RunJournalReader, StoredRowsReadAsTheirEventsWhateverFormTheirTextsTake) {
    const QString added = QStringLiteral("nodesAdded");
    // Every case follows an entry in the writer's form, so that a node named again replaces it in place.
    const SqlRow first = storedEvent(
        1, added,
        QStringLiteral(R"({"parentKey":"root","parentId":"r","nodes":[{"key":"unit.a","id":"n1","hash":"t:1;d:2;n:3"},)"
                       R"({"key":"unit.b","id":"n2"}],"contributions":["c1"],"edges":["e1","e2"]})"));
    struct Case {
        const char* name;
        QString kind;
        SqlValue payload;
    };
    // In the first case n1 comes again as unit.a2 without a hash. The summary must begin with
    // n1/unit.a2/(none), still ahead of n2, and n3 follows them. Names such as n4 to n15 are new,
    // so a node taken by one reader and skipped by the other shows up as a difference.
    const QList<Case> cases{
        {"the writer's form", added,
         QStringLiteral(R"({"parentKey":"k","parentId":"p","nodes":[{"key":"unit.c","id":"n3","hash":"t:9"},)"
                        R"({"key":"unit.a2","id":"n1"}],"contributions":[],"edges":[]})")},
        {"as the builder writes it", added,
         fromUtf8(compactJson(
             nodesAddedEntry({"c"}, {"e"}, {{QStringLiteral("t:4"), "n4", "unit.d"}, {std::nullopt, "n2", "unit.b2"}},
                             "p", "layer.p")
                 .payload))},
        {"as the builder writes what the user added", added,
         fromUtf8(
             compactJson(nodesAddedEntry({}, {}, {{std::nullopt, "n1", "unit.a"}}, "p", "layer.p", true).payload))},
        {"nodes added by hand", added,
         QStringLiteral(R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"manual"}],"contributions":[],)"
                        R"("edges":["e"],"stackOwned":true})")},
        {"no nodes", added,
         QStringLiteral(R"({"parentKey":"","parentId":"p","nodes":[],"contributions":[],"edges":[]})")},
        {"not owned by the stack", added,
         QStringLiteral(R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n4"}],"contributions":[],)"
                        R"("edges":[],"stackOwned":false})")},
        {"an escaped quote", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n\"5"}],"contributions":[],"edges":[]})")},
        {"an escaped letter", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n\u00e9"}],"contributions":[],"edges":[]})")},
        {"a letter beyond ASCII", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"né"}],"contributions":[],"edges":[]})")},
        {"spaced", added,
         QStringLiteral(R"({"parentKey": "k", "parentId": "p", "nodes": [{"key": "unit.a3", "id": "n1"}], )"
                        R"("contributions": [], "edges": []})")},
        {"members in another order", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"id":"n6","key":"x","hash":"t:6"}],"contributions":[],"edges":[]})")},
        {"a member named twice", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n7","id":"n8"}],"contributions":[],"edges":[]})")},
        {"a member the writer does not write", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n9","hash":"h","at":1}],"contributions":[],"edges":[]})")},
        {"a key that is no text", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":7,"id":"n10"}],"contributions":[],"edges":[]})")},
        {"a control character", added,
         QStringLiteral("{\"parentKey\":\"k\",\"parentId\":\"p\",\"nodes\":[{\"key\":\"x\",\"id\":\"n\t11\"}],"
                        "\"contributions\":[],\"edges\":[]}")},
        {"cut short", added, QStringLiteral(R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n12"})")},
        {"text after the end", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n13"}],"contributions":[],"edges":[]} )")},
        {"contributions that are no texts", added,
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n14"}],"contributions":[3],"edges":[]})")},
        {"no payload", added, SqlValue()},
        {"another kind in the writer's form of added nodes", QStringLiteral("nodeMoved"),
         QStringLiteral(
             R"({"parentKey":"k","parentId":"p","nodes":[{"key":"x","id":"n15"}],"contributions":[],"edges":[]})")},
        {"a move", QStringLiteral("nodeMoved"), QStringLiteral(R"({"key":"k","nodeId":"m","from":"p0","to":"p1"})")},
        {"an update", QStringLiteral("nodeUpdated"),
         QStringLiteral(
             R"({"key":"k","nodeId":"u","before":{"text":"Old"},"after":{"hash":"t:a"},"contributions":["c2"]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers get the same two rows, one directly and one through
        // AnalysisRunEvent::fromRow, so a difference can only come from how the payload texts are
        // read.
        const QList<SqlRow> rows{first, storedEvent(2, c.kind, c.payload)};
        QList<AnalysisRunEvent> events;
        for (const SqlRow& row : rows) events << AnalysisRunEvent::fromRow(row);
        EXPECT_EQ(summary(readStoredRunJournal(rows)), summary(readRunJournal(events)));
    }
}

// Ties builders and readers together, so that a key renamed on one side only fails here even if
// that side's own expectations were changed along with it.
TEST(RunJournalReader, ReadsBackWhatTheBuildersWrite) {
    QList<AnalysisRunEvent> written{
        nodesAddedEntry({"c"}, {}, {{QStringLiteral("t:1"), "n1", "unit.a"}}, "p", "layer.p"),
        nodeUpdatedEntry("t:2", QStringLiteral("{}"), OrderedJson{{"text", "Old"}}, {"c"}, "layer.p", "p"),
        nodeMovedEntry("unit.b", "n2", QStringLiteral("q"), "p"),
        markedEntry({{"twl.analysisStale", std::nullopt}}, "unit.b", "n2", {{"twl.analysisStale", QStringLiteral("T")}}),
        reanalysisEntry({"r0"}, false),
    };
    // Stored and read back as the run store does.
    for (AnalysisRunEvent& entry : written) entry.payload = parseJson(compactJson(entry.payload));
    const RunJournal journal = readRunJournal(written);
    ASSERT_EQ(journal.addedNodes.size(), 1);
    EXPECT_EQ(journal.addedNodes[0].hash, QStringLiteral("t:1"));
    EXPECT_EQ(journal.updates.value("p").before.value("text"), "Old");
    EXPECT_EQ(journal.moves.value("n2").from, QStringLiteral("q"));
    EXPECT_EQ(journal.marks.value("n2")[0].second.set, QStringLiteral("T"));
    EXPECT_EQ(journal.reanalysis->basedOn, QStringList{"r0"});
    // Both the added and the updated entry name "c", and the merged list holds it once.
    EXPECT_EQ(journal.contributionIds, QStringList{"c"});
}

}  // namespace
}  // namespace tarnwell
