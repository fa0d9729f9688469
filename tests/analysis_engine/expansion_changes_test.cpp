// What the proposed children of a node do to a sheet: new nodes, updates that never overwrite what
// the user changed, adoption of keyless nodes, moves back under the expanded node, and refusals.

#include "app/analysis/engine/expansion_changes.h"
#include "app/model/role_palette.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Feeds proposed children and an in-memory sheet to the expansion compiler and checks the four
// things it returns: edits, attribute changes, moves and a report. A test usually starts from
// baseSheet, adds nodes in the state it needs and calls compile, which builds a new index each
// time. Who wrote a title, detail or placement is decided by comparing the node's present state
// with the hash stored in its attributes, so tests imitate a user by changing a node after that
// hash was made. The results are only inspected, never applied to the nodes.
const QStringList kLevels{"system", "layer", "module", "unit"};
// Differs from the "run-1" that analysed() writes, so a refreshed run id can be told from one left
// alone.
const QString kRun = QStringLiteral("run-2");
const QString kTime = QStringLiteral("2026-01-02T03:04:05.678Z");

QString h(const QString& text) { return analysisHash8(text); }

// Carries no analysis attributes unless the caller passes them, so by default it stands for a node
// the user made. The creation time matters where two nodes hold the same key.
MapNode plainNode(const QString& id, std::optional<QString> parent, QList<NodeAttribute> attributes = {},
                  qint64 createdSeconds = 0) {
    MapNode made;
    made.id = id;
    made.mapId = QStringLiteral("m1");
    made.sheetId = QStringLiteral("s1");
    made.parentId = std::move(parent);
    made.text = QStringLiteral("Title ") + id;
    made.attributes = std::move(attributes);
    made.createdAt = Timestamp::fromSecondsSinceEpoch(createdSeconds);
    return made;
}

// A node as an earlier run wrote it: its hash matches its title, detail, note and `parentRef`.
MapNode analysed(const QString& id, const QString& parent, const QString& key, const QString& title,
                 const QString& parentRef, const QString& detailText = {}, qint64 createdSeconds = 1) {
    MapNode made = plainNode(id, parent, {}, createdSeconds);
    made.text = title;
    if (!detailText.isEmpty()) made.detailHtml = QStringLiteral("<p>") + detailText + QStringLiteral("</p>");
    // The parts are title, detail, note and parent, in that order. The parent part hashes the key
    // of the parent the run chose, not a node id. Passing a `parentRef` that differs from the key
    // of `parent` therefore imitates a node the user has moved since.
    const AnalysisHash hash{h(collapseWhitespace(title)), h(detailText), h(QString()), h(parentRef)};
    made.attributes = {{"twl.analysisKey", key},
                       {"twl.analysisRunId", "run-1"},
                       {"twl.analysisRunAt", "T1"},
                       {"twl.analysisHash", hash.format()}};
    return made;
}

// Two analysed siblings under the root: api is the default node to expand, and ui is the place for
// nodes that sit elsewhere.
QList<MapNode> baseSheet() {
    return {plainNode("root", std::nullopt, {{"twl.analysisKey", "root"}}),
            analysed("api", "root", "layer.api", "API", "root"), analysed("ui", "root", "layer.ui", "UI", "root")};
}

// The root id and sheet id must match those that baseSheet and plainNode put on the nodes.
SheetAnalysisIndex indexOf(const QList<MapNode>& nodes) {
    return buildSheetAnalysisIndex(nodes, kLevels, QStringLiteral("root"), QStringLiteral("s1"));
}

// The kind comes last here although NodeProposal holds it second, so that tests that don't care
// about roles can leave it out.
NodeProposal proposal(const QString& key, const QString& title, const QString& detail = {}, QStringList evidence = {},
                      const QString& kind = QStringLiteral("unit")) {
    return NodeProposal{key, kind, title, detail, std::move(evidence)};
}

// With the default expanded node, the parent key that goes into hashes is "layer.api", while moves
// and new children name the node id "api".
ExpansionChanges compile(const QList<NodeProposal>& proposals, const QList<MapNode>& nodes,
                         const QString& expanded = QStringLiteral("api")) {
    return compileExpansion(proposals, expanded, kTime, kRun, indexOf(nodes));
}

// The reference is the node id for an existing node and the temporary id, which equals the
// proposed key, for a new one. An absent entry gives an empty list.
ReservedAttributeChanges attributesOf(const ExpansionChanges& changes, const QString& reference) {
    for (const auto& [ref, attributes] : changes.attributes)
        if (ref == reference) return attributes;
    return {};
}

// Returns nullopt both for an attribute that is not mentioned and for one that is to be removed;
// has() tells the two apart.
std::optional<QString> valueOf(const ReservedAttributeChanges& attributes, const QString& key) {
    for (const auto& [attribute, value] : attributes)
        if (attribute == key) return value;
    return std::nullopt;
}

bool has(const ReservedAttributeChanges& attributes, const QString& key) {
    for (const auto& entry : attributes)
        if (entry.first == key) return true;
    return false;
}

// Keeps the reported order, so comparing the result with a list also checks the order of the
// fields.
QList<ReconcileField> fieldsOf(const UpdatedNode& node) {
    QList<ReconcileField> fields;
    for (const FieldChange& change : node.changes) fields << change.field;
    return fields;
}

TEST(CompileExpansion, ANewNodeGetsItsEditsAndEveryAnalysisAttribute) {
    // The blanks, the repeated path, the empty entry and the odd spelling of the kind are
    // deliberate: each output below treats them differently.
    const ExpansionChanges changes =
        compile({proposal("unit.store", "Store", "Keeps rows.", {" src/store.cpp", "src/store.cpp", ""}, "Module ")},
                baseSheet());
    ASSERT_EQ(changes.edits.size(), 4);
    EXPECT_EQ(changes.edits[0].action, MapEditAction::addChild);
    EXPECT_EQ(changes.edits[0].parentId, QStringLiteral("api"));
    EXPECT_EQ(changes.edits[0].tempId, QStringLiteral("unit.store"));
    EXPECT_EQ(changes.edits[1].action, MapEditAction::appendDetail);
    EXPECT_EQ(changes.edits[1].text, QStringLiteral("Keeps rows."));
    // The visible line joins the evidence as given, which is why it has two blanks after the colon
    // and ends in a comma and a blank.
    EXPECT_EQ(changes.edits[2].text, QStringLiteral("Evidence:  src/store.cpp, src/store.cpp, "));
    EXPECT_EQ(changes.edits[3].action, MapEditAction::setStyle);
    // "Module " still finds its role despite the capital and the trailing blank.
    EXPECT_EQ(changes.edits[3].role, QStringLiteral("service"));

    const ReservedAttributeChanges attributes = attributesOf(changes, "unit.store");
    EXPECT_EQ(valueOf(attributes, "twl.analysisKey"), QStringLiteral("unit.store"));
    EXPECT_EQ(valueOf(attributes, "twl.analysisRunId"), kRun);
    EXPECT_EQ(valueOf(attributes, "twl.analysisRunAt"), kTime);
    // Unlike the visible line, the attribute is normalised: paths are trimmed, and empty and
    // repeated ones are dropped, so three entries become one.
    EXPECT_EQ(valueOf(attributes, "twl.analysisEvidence"), QStringLiteral("[\"src/store.cpp\"]"));
    // The detail hash covers both appended texts as one line with blanks collapsed and the end
    // trimmed, but the repeated path stays in it.
    const QString detail = QStringLiteral("Keeps rows. Evidence: src/store.cpp, src/store.cpp,");
    EXPECT_EQ(valueOf(attributes, "twl.analysisHash"),
              (AnalysisHash{h("Store"), h(detail), h(""), h("layer.api")}.format()));
    EXPECT_EQ(changes.report.added, QStringList{"unit.store"});
    EXPECT_TRUE(changes.moves.isEmpty());
}

TEST(CompileExpansion, RefusedProposalsLeaveNoTrace) {
    QList<MapNode> nodes = baseSheet();
    // Gives the chain root, api, deep, so that a proposal can clash with the expanded node itself
    // and with the nodes above it.
    nodes << analysed("deep", "api", "unit.deep", "Deep", "layer.api");
    struct Case {
        const char* name;
        QList<NodeProposal> proposals;
        QString expanded;
        QStringList added;
    };
    const QList<Case> cases{
        {"the root's key", {proposal("root", "Root")}, "deep", {}},
        {"the expanded node's key", {proposal("unit.deep", "Deep")}, "deep", {}},
        {"an ancestor's key", {proposal("layer.api", "API")}, "deep", {}},
        {"a key repeated in the batch", {proposal("unit.a", "A"), proposal("unit.a", "Again")}, "deep", {"unit.a"}},
        {"an expanded node that is not on the sheet", {proposal("unit.b", "B")}, "gone", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExpansionChanges changes = compile(c.proposals, nodes, c.expanded);
        EXPECT_EQ(changes.report.added, c.added);
        // An accepted proposal costs one edit here, the addChild: it has no detail or evidence,
        // and the kind "unit" brings no style edit.
        EXPECT_EQ(changes.edits.size(), c.added.isEmpty() ? 0 : 1);
        EXPECT_EQ(changes.attributes.size(), c.added.size());
        EXPECT_TRUE(changes.report.updated.isEmpty());
        EXPECT_TRUE(changes.report.unchanged.isEmpty());
        EXPECT_TRUE(changes.moves.isEmpty());
    }
}

TEST(CompileExpansion, FieldsTheUserChangedAreKeptAndTheirHashPartsStay) {
    QList<MapNode> nodes = baseSheet();
    // The hash is made from the old title and detail; the two assignments below then break the
    // match, as a user's edit would.
    MapNode edited = analysed("x", "api", "unit.x", "Old title", "layer.api", "Old detail.");
    edited.text = QStringLiteral("My title");
    edited.detailHtml = QStringLiteral("<p>My <b>detail</b></p>");
    nodes << edited;

    const ExpansionChanges changes = compile({proposal("unit.x", "New title", "New detail.")}, nodes);
    for (const MapEdit& edit : changes.edits) {
        EXPECT_NE(edit.action, MapEditAction::renameNode);
        EXPECT_NE(edit.action, MapEditAction::setDetail);
    }
    ASSERT_EQ(changes.report.kept.size(), 2);
    EXPECT_EQ(changes.report.kept[0], (KeptField{ReconcileField::title, "unit.x", "x", KeptReason::userEdited}));
    EXPECT_EQ(changes.report.kept[1], (KeptField{ReconcileField::detail, "unit.x", "x", KeptReason::userEdited}));
    // Nothing else changed: the node stays as it is, old t and d included.
    EXPECT_EQ(changes.report.unchanged, QStringList{"unit.x"});
    // No new run id or hash may be written either. If t were renewed to match "My title", the
    // user's title would look like the analysis's own and could be replaced later.
    EXPECT_TRUE(changes.attributes.isEmpty());
}

TEST(CompileExpansion, ATitleThatDiffersOnlyInBlanksIsNotRenamedButTakesTheProposalsHash) {
    QList<MapNode> nodes = baseSheet();
    MapNode node = analysed("x", "api", "unit.x", "Old", "layer.api");
    // The stored t belongs to "Old", so this title counts as changed by the user, yet with blanks
    // collapsed it equals the proposed one.
    node.text = QStringLiteral("Store\n  of   rows");
    nodes << node;
    const ExpansionChanges changes = compile({proposal("unit.x", "Store of rows")}, nodes);
    EXPECT_TRUE(changes.edits.isEmpty());
    ASSERT_EQ(changes.report.updated.size(), 1);
    // The title is neither renamed nor kept; only t moves from the hash of "Old" to that of "Store
    // of rows", and that change brings the new run id and time with it.
    EXPECT_EQ(fieldsOf(changes.report.updated[0]), (QList<ReconcileField>{ReconcileField::hash, ReconcileField::run}));
    const ReservedAttributeChanges attributes = attributesOf(changes, "x");
    EXPECT_EQ(AnalysisHash::parse(valueOf(attributes, "twl.analysisHash")).t, h("Store of rows"));
    EXPECT_EQ(valueOf(attributes, "twl.analysisRunId"), kRun);
    EXPECT_EQ(valueOf(attributes, "twl.analysisRunAt"), kTime);
}

TEST(CompileExpansion, AnAnalysisWrittenTitleAndDetailAreReplaced) {
    QList<MapNode> nodes = baseSheet();
    nodes << analysed("x", "api", "unit.x", "Old", "layer.api", "Old detail.");
    const ExpansionChanges changes = compile({proposal("unit.x", "New", "New detail.", {"a.cpp"})}, nodes);
    ASSERT_EQ(changes.edits.size(), 3);
    EXPECT_EQ(changes.edits[0].action, MapEditAction::renameNode);
    EXPECT_EQ(changes.edits[0].nodeId, QStringLiteral("x"));
    // setDetail must come before the appendDetail for the evidence, since replacing the detail
    // afterwards would wipe out the evidence line.
    EXPECT_EQ(changes.edits[1].action, MapEditAction::setDetail);
    EXPECT_EQ(changes.edits[1].text, QStringLiteral("New detail."));
    EXPECT_EQ(changes.edits[2].action, MapEditAction::appendDetail);
    EXPECT_EQ(changes.edits[2].text, QStringLiteral("Evidence: a.cpp"));
    ASSERT_EQ(changes.report.updated.size(), 1);
    EXPECT_EQ(fieldsOf(changes.report.updated[0]),
              (QList<ReconcileField>{ReconcileField::title, ReconcileField::detail, ReconcileField::evidence,
                                     ReconcileField::hash, ReconcileField::run}));
    // d covers the new detail and its evidence line joined by a blank, so it matches the text the
    // node has once both edits are applied.
    EXPECT_EQ(AnalysisHash::parse(valueOf(attributesOf(changes, "x"), "twl.analysisHash")),
              (AnalysisHash{h("New"), h("New detail. Evidence: a.cpp"), h(""), h("layer.api")}));
}

TEST(CompileExpansion, WithoutABaselineNothingIsOverwrittenButMarksAreStillWritten) {
    QList<MapNode> nodes = baseSheet();
    MapNode node =
        plainNode("x", QStringLiteral("ui"),
                  {{"twl.analysisKey", "unit.x"}, {"twl.analysisRunId", "run-1"}, {"twl.analysisStale", "T0"}});
    node.text = QStringLiteral("Something else");
    node.detailHtml = QStringLiteral("<p>Other</p>");
    nodes << node;
    const ExpansionChanges changes = compile({proposal("unit.x", "Store", "Rows.", {"b.cpp"}, "module")}, nodes);
    QList<KeptField> expectedKept{{ReconcileField::title, "unit.x", "x", KeptReason::noBaseline},
                                  {ReconcileField::detail, "unit.x", "x", KeptReason::noBaseline},
                                  {ReconcileField::parent, "unit.x", "x", KeptReason::noBaseline}};
    EXPECT_EQ(changes.report.kept, expectedKept);
    // The node stays under ui although api is expanded, because no stored parent part shows that a
    // run put it there.
    EXPECT_TRUE(changes.moves.isEmpty());
    ASSERT_EQ(changes.edits.size(), 1);
    EXPECT_EQ(changes.edits[0].action, MapEditAction::setStyle);
    const ReservedAttributeChanges attributes = attributesOf(changes, "x");
    EXPECT_EQ(valueOf(attributes, "twl.analysisEvidence"), QStringLiteral("[\"b.cpp\"]"));
    // An entry without a value asks for removal, so the stale mark goes away now that the node is
    // proposed again.
    EXPECT_TRUE(has(attributes, "twl.analysisStale"));
    EXPECT_FALSE(valueOf(attributes, "twl.analysisStale"));
    // Only n could be established: the node has no note.
    EXPECT_EQ(valueOf(attributes, "twl.analysisHash"), QStringLiteral("n:") + h(""));
    EXPECT_EQ(fieldsOf(changes.report.updated[0]),
              (QList<ReconcileField>{ReconcileField::evidence, ReconcileField::role, ReconcileField::stale,
                                     ReconcileField::hash, ReconcileField::run}));
}

TEST(CompileExpansion, OnlyKeylessNodesWithARunIdAreAdoptedEachOnce) {
    QList<MapNode> nodes = baseSheet();
    // Has a run id but no key, so a proposal can only reach it through its title.
    MapNode keyless = plainNode("k", QStringLiteral("api"), {{"twl.analysisRunId", "run-1"}}, 5);
    keyless.text = QStringLiteral("Cache");
    keyless.detailHtml = QStringLiteral("<p>User words</p>");
    MapNode userNode = plainNode("u", QStringLiteral("api"), {}, 6);
    userNode.text = QStringLiteral("Queue");
    nodes << keyless << userNode;
    // Both cache proposals carry the title of k. The first takes the node, so the second has to
    // add a new one; "Queue" also adds one, since u has no run id.
    const ExpansionChanges changes = compile(
        {proposal("unit.cache", "Cache", "Caches."), proposal("unit.cache2", "Cache"), proposal("unit.queue", "Queue")},
        nodes);
    EXPECT_EQ(changes.report.added, (QStringList{"unit.cache2", "unit.queue"}));
    ASSERT_EQ(changes.report.updated.size(), 1);
    const UpdatedNode& adopted = changes.report.updated[0];
    EXPECT_EQ(adopted.nodeId, QStringLiteral("k"));
    EXPECT_EQ(adopted.changes.first(), (FieldChange{ReconcileField::key, QStringLiteral("unit.cache")}));
    EXPECT_EQ(valueOf(attributesOf(changes, "k"), "twl.analysisKey"), QStringLiteral("unit.cache"));
    // The title is equal and needs no mention, but without a hash the detail "User words" must not
    // give way to "Caches.".
    EXPECT_EQ(changes.report.kept,
              (QList<KeptField>{{ReconcileField::detail, "unit.cache", "k", KeptReason::noBaseline}}));
}

TEST(CompileExpansion, AnEmptyDetailWithoutEvidenceLeavesTheDetailAlone) {
    QList<MapNode> nodes = baseSheet();
    MapNode node = analysed("x", "api", "unit.x", "X", "layer.api", "Kept.");
    node.detailHtml = QStringLiteral("<p>Changed by the user</p>");
    nodes << node;
    // The user's detail differs from the stored hash, but with nothing proposed for it there is no
    // conflict to report as kept.
    const ExpansionChanges changes = compile({proposal("unit.x", "X")}, nodes);
    EXPECT_TRUE(changes.edits.isEmpty());
    EXPECT_TRUE(changes.report.kept.isEmpty());
    EXPECT_EQ(changes.report.unchanged, QStringList{"unit.x"});
}

TEST(CompileExpansion, EvidenceChangesOnlyWhenTheNormalisedListDiffers) {
    struct Case {
        const char* name;
        QStringList proposed;
        bool changed;
        // In a changed case, nullopt means that the attribute is removed; in an unchanged case the
        // value is not looked at.
        std::optional<QString> value;
    };
    const QList<Case> cases{
        {"blanks and repeats", {" a.cpp", "a.cpp ", "b.cpp", ""}, false, std::nullopt},
        {"another order", {"b.cpp", "a.cpp"}, true, QStringLiteral("[\"b.cpp\",\"a.cpp\"]")},
        {"no evidence any more", {}, true, std::nullopt},
    };
    // The stored list is a.cpp, b.cpp. The first case normalises to just that and writes nothing,
    // while the second has the same paths in another order and still counts as a change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<MapNode> nodes = baseSheet();
        MapNode node = analysed("x", "api", "unit.x", "X", "layer.api", "Evidence: a.cpp, b.cpp");
        node.attributes << NodeAttribute{"twl.analysisEvidence", "[\"a.cpp\",\"b.cpp\"]"};
        nodes << node;
        NodeProposal p = proposal("unit.x", "X", {}, c.proposed);
        const ExpansionChanges changes = compile({p}, nodes);
        const ReservedAttributeChanges attributes = attributesOf(changes, "x");
        EXPECT_EQ(has(attributes, "twl.analysisEvidence"), c.changed);
        if (c.changed) {
            EXPECT_EQ(valueOf(attributes, "twl.analysisEvidence"), c.value);
        }
    }
}

TEST(CompileExpansion, ANodeTheAnalysisPlacedElsewhereMovesBackWithItsHashTheUsersStays) {
    QList<MapNode> nodes = baseSheet();
    // Sits under ui, and its stored parent part says layer.ui too, so a run placed it there and a
    // run may move it.
    nodes << analysed("byRun", "ui", "unit.run", "Run", "layer.ui");
    // Also sits under ui, but its stored parent part says layer.api, so the user must have moved
    // it away from api.
    MapNode byUser = analysed("byUser", "ui", "unit.user", "User", "layer.api");
    nodes << byUser << analysed("child", "byRun", "unit.child", "Child", "unit.run");
    const ExpansionChanges changes = compile({proposal("unit.run", "Run"), proposal("unit.user", "User")}, nodes);
    // Only the proposed node is listed; its child gets no move of its own.
    ASSERT_EQ(changes.moves.size(), 1);
    const ExpansionMove& move = changes.moves[0];
    EXPECT_EQ(move.nodeId, QStringLiteral("byRun"));
    EXPECT_EQ(move.from, QStringLiteral("ui"));
    EXPECT_EQ(move.to, QStringLiteral("api"));
    EXPECT_EQ(valueOf(move.attributes, "twl.analysisRunId"), kRun);
    // p must follow the move. If it still held the hash of layer.ui, the next run would take the
    // node for one the user had moved.
    EXPECT_EQ(AnalysisHash::parse(valueOf(move.attributes, "twl.analysisHash")).p, h("layer.api"));
    // Only a move: no attribute entry of its own, the move carries them.
    EXPECT_FALSE(has(attributesOf(changes, "byRun"), "twl.analysisHash"));
    EXPECT_EQ(fieldsOf(changes.report.updated[0]),
              (QList<ReconcileField>{ReconcileField::run, ReconcileField::parent}));
    EXPECT_EQ(changes.report.kept,
              (QList<KeptField>{{ReconcileField::parent, "unit.user", "byUser", KeptReason::userEdited}}));

    // Merging turns the attributes carried by the move into an ordinary entry for byRun. It is the
    // only one, as the kept node has no attribute changes.
    const ReservedAttributeUpdates merged = mergeMoveAttributes(changes.attributes, changes.moves);
    ASSERT_EQ(merged.size(), 1);
    EXPECT_EQ(merged[0].first, QStringLiteral("byRun"));
}

TEST(CompileExpansion, ANodeWithNothingToChangeKeepsItsRunAndMissingChildrenAreReported) {
    QList<MapNode> nodes = baseSheet();
    nodes << analysed("same", "api", "unit.same", "Same", "layer.api");
    // An analysed child of the expanded node that no proposal names; it is reported as missing,
    // but no edit or attribute touches it.
    nodes << analysed("gone", "api", "unit.gone", "Gone", "layer.api", {}, 2);
    nodes << analysed("dup1", "api", "unit.dup", "Dup", "layer.api", {}, 3);
    // Comes last in the list but was created at second 0, before dup1 at second 3, so age and not
    // position decides who holds the key.
    nodes << analysed("dup0", "ui", "unit.dup", "Dup", "layer.ui", {}, 0);
    const ExpansionChanges changes = compile({proposal("unit.same", "Same")}, nodes);
    EXPECT_EQ(changes.report.unchanged, QStringList{"unit.same"});
    EXPECT_TRUE(changes.attributes.isEmpty());
    EXPECT_TRUE(changes.edits.isEmpty());
    // dup1's key is held by an older node elsewhere, so it is not reported.
    EXPECT_EQ(changes.report.missing, (QList<MissingChild>{{"unit.gone", "gone"}}));
}

TEST(CompileExpansion, ARoleIsReplacedOnlyWhileTheStyleIsTheRolesOwn) {
    QList<MapNode> nodes = baseSheet();
    MapNode plain = analysed("plain", "api", "unit.plain", "Plain", "layer.api");
    MapNode styled = analysed("styled", "api", "unit.styled", "Styled", "layer.api");
    // The hash has no part for style, so a style that differs from what the role itself gives is
    // the sign of a user's change.
    styled.style.bold = true;
    nodes << plain << styled;
    const ExpansionChanges changes = compile(
        {proposal("unit.plain", "Plain", {}, {}, "entity"), proposal("unit.styled", "Styled", {}, {}, "entity")},
        nodes);
    // Both nodes get the same proposed kind, but only the one with untouched style receives the
    // role; the bold one is reported as kept.
    ASSERT_EQ(changes.edits.size(), 1);
    EXPECT_EQ(changes.edits[0].nodeId, QStringLiteral("plain"));
    EXPECT_EQ(changes.edits[0].role, QStringLiteral("entity"));
    EXPECT_EQ(changes.report.kept,
              (QList<KeptField>{{ReconcileField::role, "unit.styled", "styled", KeptReason::userEdited}}));
}

}  // namespace
}  // namespace tarnwell
