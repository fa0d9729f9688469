// The run journal's entries as they are stored: key order, optional keys and nulls, and which
// nodes get an entry.

#include "app/analysis/engine/run_journal.h"
#include "app/model/role_palette.h"
#include "app/model/stored_json.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

QString text(const AnalysisRunEvent& event) { return fromUtf8(compactJson(event.payload)); }

TEST(RunJournal, EntriesKeepTheirKeyOrderOptionalKeysAndNulls) {
    struct Case {
        const char* name;
        AnalysisRunEvent entry;
        QString kind;
        QString payload;
    };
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
        EXPECT_EQ(c.entry.seq, 0);
        EXPECT_FALSE(c.entry.at);
    }
}

MapNode node(const QString& id, QList<NodeAttribute> attributes) {
    MapNode made;
    made.id = id;
    made.sheetId = QStringLiteral("s1");
    made.text = QStringLiteral("Title ") + id;
    made.attributes = std::move(attributes);
    return made;
}

TEST(RunJournal, MarkedEntriesNameOnlyWrittenNodesOfTheDocumentWithTheirValuesBefore) {
    MapDocument before;
    before.nodes = {node("a", {{"twl.analysisKey", "unit.a"}, {"twl.analysisStale", "T0"}}), node("adopted", {})};
    const ReservedAttributeUpdates changes{{"a", {{"twl.analysisStale", std::nullopt}}},
                                           {"adopted", {{"twl.analysisKey", QStringLiteral("unit.x")}}},
                                           {"unit.new", {{"twl.analysisKey", QStringLiteral("unit.new")}}},
                                           {"unwritten", {{"twl.analysisStale", std::nullopt}}}};
    const QList<AnalysisRunEvent> entries = markedEntries(before, changes, {"a", "adopted", "unit.new"});
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(text(entries[0]),
              R"({"key":"unit.a","nodeId":"a","set":{"twl.analysisStale":null},"before":{"twl.analysisStale":"T0"}})");
    EXPECT_EQ(text(entries[1]),
              R"({"key":"","nodeId":"adopted","set":{"twl.analysisKey":"unit.x"},"before":{"twl.analysisKey":null}})");
}

TEST(RunJournal, UpdatedEntriesRecordTheReplacedFieldsOnly) {
    MapNode styled = node("both", {{"twl.analysisKey", "unit.both"}});
    styled.icons = {"star"};
    styled.tags = {"t1"};
    styled.detailHtml = QStringLiteral("<p>Old</p>");
    QHash<QString, MapNode> nodesBefore{{"both", styled}, {"hashOnly", node("hashOnly", {})}};

    ExpansionChanges changes;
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

    const QList<AnalysisRunEvent> entries = nodeUpdatedEntries(changes, nodesBefore, {}, batch);
    ASSERT_EQ(entries.size(), 1);
    const OrderedJson& payload = entries[0].payload;
    EXPECT_EQ(payload["key"], "unit.both");
    const OrderedJson& previous = payload["before"];
    QStringList keys;
    for (const auto& item : previous.items()) keys << fromUtf8(item.key());
    EXPECT_EQ(keys, (QStringList{"text", "style", "icons", "tags", "role"}));
    EXPECT_EQ(previous["text"], "Title both");
    EXPECT_EQ(previous["style"], compactJson(toJson(NodeStyle{})));
    EXPECT_EQ(previous["icons"], OrderedJson::array({"star"}));
    EXPECT_TRUE(previous["role"].is_null());
    EXPECT_EQ(payload["after"]["hash"], "t:compiled");
    EXPECT_EQ(payload["after"]["style"], compactJson(toJson(roleStyleFor("entity")->style)));
    EXPECT_EQ(payload["contributions"], OrderedJson::array({"c1", "c2"}));

    // With a set-attributes step for the node, its hash wins over the compiled one.
    const QList<AnalysisRunEvent> fromStep = nodeUpdatedEntries(changes, nodesBefore, {{"both", "t:step"}}, batch);
    EXPECT_EQ(fromStep[0].payload["after"]["hash"], "t:step");
}

}  // namespace
}  // namespace tarnwell
