/*
 * Checks the context menu of a node as data: which entries it has, in which order and groups, how
 * they are labelled and enabled, which keys they show, and where the menu opens. Most tests fill a
 * NodeMenuInputs, pass it to nodeContextMenuEntries and inspect the returned list. The position
 * test works on plain rectangles. The last test joins the menu to the canvas by feeding each shown
 * key to the canvas key look-ups, so the two cannot drift apart unnoticed.
 */
#include "app/editor/node_context_menu.h"
#include "app/editor/canvas_viewport.h"

#include "editor_fixtures.h"

#include <QHash>

#include <gtest/gtest.h>

#include <variant>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Dividers become "|", so that a single list comparison covers the entries, their order and the
// grouping, including a doubled or missing divider.
QStringList idsOf(const QList<NodeMenuEntry>& entries) {
    QStringList ids;
    for (const NodeMenuEntry& entry : entries) ids.append(entry.isDivider() ? QStringLiteral("|") : entry.id);
    return ids;
}

// The result points into the given list and is valid only while that list lives. It is null when
// no entry has the id, which the tests use to check that an entry is absent.
const NodeMenuEntry* entryOf(const QList<NodeMenuEntry>& entries, const QString& id) {
    for (const NodeMenuEntry& entry : entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

// Everything but the node keeps its default, and the tests rely on that: no children, nothing to
// paste, no marks, article data off and no entry for extending from code.
NodeMenuInputs inputsFor(MapNode node) {
    NodeMenuInputs inputs;
    inputs.node = std::move(node);
    return inputs;
}

TEST(NodeContextMenuTest, EntriesComeInGroupsSeparatedByOneDivider) {
    // Switches on the conditions that add entries: children bring collapse and realign, a filled
    // clipboard brings paste, and a mark brings the entry that explains it.
    NodeMenuInputs inputs = inputsFor(makeNode("a", "root"));
    inputs.hasChildren = true;
    inputs.canPaste = true;
    AnalysisMarkInfo incomplete;
    incomplete.kind = AnalysisMarkKind::incomplete;
    inputs.marks = {incomplete};
    const QStringList expected = {"rename", "add_child", "toggle_collapse", "realign_children", "|",
                                  "cut", "copy", "paste", "|",
                                  "style", "icons", "properties", "analysis_marks", "|",
                                  "note", "link", "tags", "attributes", "details", "|", "ai_extend", "ai_note", "ai_chat", "find_papers", "|", "share_branch", "|", "delete"};
    EXPECT_EQ(idsOf(nodeContextMenuEntries(inputs)), expected);

    // The same inputs with those conditions off, and now for a sheet's root. The whole group of
    // cut, copy and paste falls away, and its divider must go with it, so that one "|" and not two
    // stands between "add_child" and "style". Delete stays in the list; a later test checks that
    // it is disabled.
    inputs.hasChildren = false;
    inputs.canPaste = false;
    inputs.marks.clear();
    inputs.isSheetRoot = true;
    const QStringList root = {"rename", "add_child", "|", "style", "icons", "properties", "|",
                              "note", "link", "tags", "attributes", "details", "|", "ai_extend", "ai_note", "ai_chat", "find_papers", "|", "share_branch", "|", "delete"};
    EXPECT_EQ(idsOf(nodeContextMenuEntries(inputs)), root)
        << "a sheet's root is neither cut nor copied, and a leaf is neither collapsed nor realigned";
}

TEST(NodeContextMenuTest, LabelsFollowTheNodesState) {
    // An empty collapseLabel means that the toggle must be absent. A note of white space only
    // counts as no note, so its label is "Add note". Having children decides whether there is a
    // toggle at all, so a leaf whose stored state is collapsed gets none.
    const struct {
        const char* what;
        bool collapsed;
        bool hasChildren;
        std::optional<QString> note;
        std::optional<QString> collapseLabel;
        QString noteLabel;
    } cases[] = {
        {"expanded, no note", false, true, std::nullopt, QStringLiteral("Collapse"), "Add note"},
        {"collapsed, blank note", true, true, QStringLiteral("  \n "), QStringLiteral("Expand"), "Add note"},
        {"with a note", false, true, QStringLiteral("<p>x</p>"), QStringLiteral("Collapse"), "Edit note"},
        {"a leaf", false, false, std::nullopt, std::nullopt, "Add note"},
        {"a leaf stored as collapsed", true, false, std::nullopt, std::nullopt, "Add note"},
    };
    for (const auto& c : cases) {
        MapNode node = makeNode("a", "root");
        node.collapsed = c.collapsed;
        node.noteHtml = c.note;
        NodeMenuInputs inputs = inputsFor(node);
        inputs.hasChildren = c.hasChildren;
        const auto entries = nodeContextMenuEntries(inputs);
        const NodeMenuEntry* toggle = entryOf(entries, "toggle_collapse");
        // A missing entry is turned into an empty optional, so presence and label are checked in
        // one comparison and a null pointer is not followed.
        EXPECT_EQ(toggle ? std::optional<QString>(toggle->label) : std::nullopt, c.collapseLabel) << c.what;
        EXPECT_EQ(entryOf(entries, "note")->label, c.noteLabel) << c.what;
        EXPECT_EQ(entryOf(entries, "realign_children") != nullptr, c.hasChildren)
            << c.what << ": realign is offered exactly when the node has children";
    }
}

TEST(NodeContextMenuTest, TheMarksAndShareEntriesHaveTheirKeysAndTheRootsDeleteIsGreyed) {
    NodeMenuInputs inputs = inputsFor(makeNode("root"));
    inputs.isSheetRoot = true;
    AnalysisMarkInfo stale;
    stale.kind = AnalysisMarkKind::stale;
    inputs.marks = {stale};
    const auto entries = nodeContextMenuEntries(inputs);
    // The entry is looked up with an assertion first, because the lines after it follow the
    // pointer.
    ASSERT_TRUE(entryOf(entries, "analysis_marks"));
    EXPECT_EQ(entryOf(entries, "analysis_marks")->key, QStringLiteral("node_analysis_marks"));
    EXPECT_EQ(entryOf(entries, "analysis_marks")->label, QStringLiteral("Why is this marked?"));
    ASSERT_TRUE(entryOf(entries, "share_branch"));
    EXPECT_EQ(entryOf(entries, "share_branch")->key, QStringLiteral("node_share_subtree"));
    EXPECT_EQ(entryOf(entries, "share_branch")->label, QStringLiteral("Share this branch"));
    ASSERT_TRUE(entryOf(entries, "delete"));
    EXPECT_FALSE(entryOf(entries, "delete")->enabled);
    EXPECT_TRUE(entryOf(entries, "delete")->destructive);

    // Only this flag changes, which ties the disabled delete to being the sheet's root and not to
    // the mark or the missing parent.
    inputs.isSheetRoot = false;
    EXPECT_TRUE(entryOf(nodeContextMenuEntries(inputs), "delete")->enabled);
}

TEST(NodeContextMenuTest, ExtendFromCodeFollowsTheOfferRightAfterExtendWithAi) {
    const QString busyText = QStringLiteral("Analysing shop is using the model.");
    // Hidden leaves the entry out altogether, while busy keeps it visible but disabled, with the
    // reason as its subtitle. Ready has no subtitle, so the text can't linger once the model is
    // free.
    const struct {
        const char* what;
        ExtendFromCodeEntryState offer;
        bool present;
        bool enabled;
        QString subtitle;
    } cases[] = {
        {"hidden", {ExtendFromCodePhase::hidden, {}}, false, false, {}},
        {"ready", {ExtendFromCodePhase::ready, {}}, true, true, {}},
        {"busy", {ExtendFromCodePhase::busy, busyText}, true, false, busyText},
    };
    for (const auto& c : cases) {
        NodeMenuInputs inputs = inputsFor(makeNode("a", "root"));
        inputs.extendFromCode = c.offer;
        const auto entries = nodeContextMenuEntries(inputs);
        const QStringList ids = idsOf(entries);
        const NodeMenuEntry* fromCode = entryOf(entries, "ai_extend_code");
        ASSERT_EQ(fromCode != nullptr, c.present) << c.what;
        if (!fromCode) continue;
        // Both neighbours are checked, which pins the entry between "ai_extend" and "ai_note" with
        // no divider in between.
        EXPECT_EQ(ids.indexOf("ai_extend_code"), ids.indexOf("ai_extend") + 1) << c.what;
        EXPECT_EQ(ids.indexOf("ai_note"), ids.indexOf("ai_extend_code") + 1) << c.what;
        EXPECT_EQ(fromCode->label, QStringLiteral("Extend from code")) << c.what;
        EXPECT_EQ(fromCode->key, QStringLiteral("node_extend_from_code")) << c.what;
        EXPECT_EQ(fromCode->icon, QStringLiteral("code")) << c.what;
        EXPECT_EQ(fromCode->enabled, c.enabled) << c.what;
        EXPECT_EQ(fromCode->subtitle, c.subtitle) << c.what;
    }
}

TEST(NodeContextMenuTest, FindPapersIsGreyedWithItsReasonWhileArticleDataIsOff) {
    NodeMenuInputs inputs = inputsFor(makeNode("a", "root"));
    // The entry is copied because the list it is found in is a temporary that is gone at the end
    // of this statement; a kept pointer would dangle.
    const NodeMenuEntry off = *entryOf(nodeContextMenuEntries(inputs), "find_papers");
    EXPECT_EQ(off.label, QStringLiteral("Find papers"));
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.subtitle, QStringLiteral("Article data is off \u2014 turn it on in Settings"));

    inputs.findPapersEnabled = true;
    const NodeMenuEntry on = *entryOf(nodeContextMenuEntries(inputs), "find_papers");
    EXPECT_TRUE(on.enabled);
    EXPECT_TRUE(on.subtitle.isEmpty());
}

// Below and right of the pointer where it fits; else ending at the pointer; else shifted onto the
// screen, the second screen of two included.
TEST(NodeContextMenuTest, TheMenuOpensWhereItFitsNearThePointer) {
    // The second screen starts at x = 1280, so a position worked out from 0 instead of the
    // screen's own left edge would show up in the last row.
    const QRect screen(0, 0, 1280, 800);
    const QRect second(1280, 0, 1920, 1080);
    // Each axis is decided by itself. A menu 430 high at y = 370 ends at exactly 800 and still
    // fits; QRect::bottom() would be 799 there, so edges are best taken as top plus height. At y =
    // 400 it would end at 830 below or start at -30 above, so it moves to 800 - 430 = 370. On the
    // second screen 3100 + 200 passes the right edge at 3200, which gives 2900, and likewise 1000
    // - 430 = 570.
    const struct {
        QPoint pointer;
        QSize menu;
        QRect screen;
        QPoint at;
    } cases[] = {
        {{100, 100}, {200, 430}, screen, {100, 100}},
        {{100, 370}, {200, 430}, screen, {100, 370}},    // ends exactly at the bottom edge
        {{100, 700}, {200, 430}, screen, {100, 270}},    // above the pointer
        {{100, 400}, {200, 430}, screen, {100, 370}},    // neither: ends at the bottom edge, not at the top
        {{100, 400}, {200, 900}, screen, {100, 0}},      // taller than the screen: from its top
        {{1200, 100}, {200, 430}, screen, {1000, 100}},  // left of the pointer
        {{150, 100}, {1200, 430}, screen, {80, 100}},    // neither side: ends at the right edge
        {{3100, 1000}, {200, 430}, second, {2900, 570}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contextMenuPosition(c.pointer, c.menu, c.screen), c.at) << c.pointer.x() << "," << c.pointer.y();
}

}  // namespace

namespace {

// Each hint names the key that does the entry's work on the canvas, and every such key is named.
TEST(NodeContextMenuTest, EntriesWithACanvasKeyShowThatKey) {
    NodeMenuInputs inputs = inputsFor(makeNode("a", "root"));
    // Children and a filled clipboard are needed for the collapse and paste entries to appear at
    // all; without them the final comparison would miss their ids.
    inputs.hasChildren = true;
    inputs.canPaste = true;
    using Action = std::variant<CanvasNodeKey, CanvasShortcut>;
    const QHash<QString, Action> expected{
        {"rename", CanvasNodeKey::rename},        {"add_child", CanvasNodeKey::addChild},
        {"toggle_collapse", CanvasNodeKey::toggleCollapsed}, {"delete", CanvasNodeKey::remove},
        {"cut", CanvasShortcut::cut},             {"copy", CanvasShortcut::copy},
        {"paste", CanvasShortcut::paste},
    };
    QStringList hinted;
    for (const NodeMenuEntry& entry : nodeContextMenuEntries(inputs)) {
        if (entry.shortcut.isEmpty()) continue;
        hinted << entry.id;
        // The look-ups take one key with its modifiers, so a hint must be a single combination.
        // The assertion also protects the index on the next line.
        ASSERT_EQ(entry.shortcut.count(), 1) << qPrintable(entry.id);
        const QKeyCombination key = entry.shortcut[0];
        const auto nodeKey = canvasNodeKeyFor(key.key(), key.keyboardModifiers());
        const auto shortcut = canvasShortcutFor(key.key(), key.keyboardModifiers());
        // A key may belong to either of two look-ups, so the result is held as one variant. If
        // both know the key, the node key counts.
        const std::optional<Action> acted = nodeKey ? std::optional<Action>(*nodeKey)
                                            : shortcut ? std::optional<Action>(*shortcut)
                                                       : std::nullopt;
        // For an id that is not in the table, value() returns a default action, which could match
        // by chance. Such an entry is caught by the comparison of the id lists below.
        EXPECT_EQ(acted, std::optional<Action>(expected.value(entry.id))) << qPrintable(entry.id);
    }
    // A QHash gives its keys in no fixed order, so both lists are sorted before they are compared.
    hinted.sort();
    QStringList all = expected.keys();
    all.sort();
    EXPECT_EQ(hinted, all);
}

}  // namespace
