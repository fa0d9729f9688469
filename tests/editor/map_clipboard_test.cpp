/*
 * Checks the clipboard of the map editor on small trees built by hand: where a paste is allowed,
 * which branch a waiting cut hides, which nodes make up a branch, and what a pasted copy or move
 * looks like. Those rules are called as plain functions, so the tests hand them the clipboard
 * entry and node lists directly. The last test instead shows two notice widgets that share one
 * notifier, changes the notifier and reads the widgets back.
 */
#include "app/editor/clipboard_notice_widget.h"
#include "app/editor/map_clipboard.h"
#include "editor_fixtures.h"
#include "tests/support/manual_clock.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

MapNode onSheet(const QString& id, const std::optional<QString>& parentId, const char* mapId = "m1",
                const char* sheetId = "s1") {
    MapNode node = makeNode(id, parentId);
    node.mapId = QString::fromLatin1(mapId);
    node.sheetId = QString::fromLatin1(sheetId);
    return node;
}

// root ─ a ─ a1 ─ a11 ;  root ─ b
QList<MapNode> sheet() {
    // Parents stand before their children here, so a test that must not depend on list order has
    // to reorder the list itself.
    return {onSheet("root", {}), onSheet("a", "root"), onSheet("a1", "a"), onSheet("a11", "a1"), onSheet("b", "root")};
}

ClipboardEntry entryOf(ClipboardMode mode, const char* nodeId, const char* mapId = "m1", const char* sheetId = "s1") {
    return {mode, QString::fromLatin1(mapId), QString::fromLatin1(sheetId), QString::fromLatin1(nodeId),
            QStringLiteral("Title")};
}

}  // namespace

TEST(CanPasteOnto, FollowsTheTargetRulesOfCopiesAndCuts) {
    const QList<MapNode> nodes = sheet();
    // Each of these two targets differs from map m1, sheet s1 in one part only, so a rule that
    // compares just the sheet or just the map gives a wrong answer for one of them.
    const MapNode otherSheet = onSheet("t", "r2", "m1", "s2");
    const MapNode otherMap = onSheet("t", "r2", "m2", "s1");
    struct Case {
        const char* name;
        std::optional<ClipboardEntry> entry;
        bool inFlight;
        MapNode target;
        bool allowed;
    };
    // An id that is not on the sheet gives a default node and no failure, so the table below may
    // only name ids that sheet() makes.
    const auto at = [&nodes](const char* id) {
        for (const MapNode& node : nodes)
            if (node.id == QLatin1String(id)) return node;
        return MapNode{};
    };
    for (const Case& c : {
             Case{"empty clipboard", std::nullopt, false, at("b"), false},
             Case{"copy onto another node", entryOf(ClipboardMode::copy, "a"), false, at("b"), true},
             Case{"copy onto the copied node", entryOf(ClipboardMode::copy, "a"), false, at("a"), true},
             Case{"copy onto its own descendant", entryOf(ClipboardMode::copy, "a"), false, at("a11"), true},
             Case{"copy while a cut paste waits", entryOf(ClipboardMode::copy, "a"), true, at("b"), false},
             Case{"cut onto a node elsewhere on the sheet", entryOf(ClipboardMode::cut, "a1"), false, at("b"), true},
             Case{"cut onto the sheet root", entryOf(ClipboardMode::cut, "a1"), false, at("root"), true},
             Case{"cut onto the cut node", entryOf(ClipboardMode::cut, "a1"), false, at("a1"), false},
             Case{"cut onto a node below it", entryOf(ClipboardMode::cut, "a1"), false, at("a11"), false},
             Case{"cut onto its own parent", entryOf(ClipboardMode::cut, "a1"), false, at("a"), false},
             Case{"cut whose node left the sheet", entryOf(ClipboardMode::cut, "gone"), false, at("b"), false},
             Case{"cut onto another sheet of the map", entryOf(ClipboardMode::cut, "a1"), false, otherSheet, true},
             Case{"cut onto another map", entryOf(ClipboardMode::cut, "a1"), false, otherMap, true},
             Case{"cut from another sheet onto a node of this one", entryOf(ClipboardMode::cut, "a1", "m1", "s2"),
                  false, at("a"), true},
         }) {
        // The sheet a target lies on is what the canvas of that target holds.
        const QList<MapNode> targetSheet = c.target.sheetId == QLatin1String("s1") && c.target.mapId == "m1"
                                               ? nodes
                                               : QList<MapNode>{c.target};
        EXPECT_EQ(canPasteOnto(c.entry, c.inFlight, c.target, targetSheet), c.allowed) << c.name;
    }
}

TEST(HiddenCutRootId, OnlyACutOfThisMapHidesAndOnlyUntilItShowsAtItsNewPlace) {
    const auto cut = entryOf(ClipboardMode::cut, "a");
    // The id comes back only for a cut, on its own map, while the last argument is false. Each
    // check below changes one of these.
    EXPECT_EQ(hiddenCutRootId(cut, "m1", false), QString("a"));
    EXPECT_FALSE(hiddenCutRootId(cut, "m1", true)) << "the moved branch must show once reloaded";
    EXPECT_FALSE(hiddenCutRootId(cut, "m2", false)) << "a cut in one map hid nodes of another";
    EXPECT_FALSE(hiddenCutRootId(entryOf(ClipboardMode::copy, "a"), "m1", false));
    EXPECT_FALSE(hiddenCutRootId(std::nullopt, "m1", false));
}

TEST(BranchIds, CollectsEveryDescendantWhateverTheListOrder) {
    QList<MapNode> nodes = sheet();
    // The order becomes b, a11, a1, a, root. A single forward pass that adds nodes whose parent is
    // already collected would find a1 but miss a11, which it met too early.
    std::reverse(nodes.begin(), nodes.end());
    EXPECT_EQ(branchIds("a", nodes), (QSet<QString>{"a", "a1", "a11"}));
    EXPECT_EQ(branchIds("b", nodes), (QSet<QString>{"b"}));
}

TEST(CopyBranchForPaste, GivesNewIdsBreadthFirstAndRewiresLinksAndSummariesInsideTheBranch) {
    // x ─ x1 (─ x11), x2 ; outside: o
    MapNode x = onSheet("x", "root", "m2", "s9");
    // The source gets a manual position so that the empty positions expected of the copies show
    // that it was dropped.
    x.positionX = 10;
    x.positionY = 20;
    x.positionManual = true;
    // x comes first in the result but points at x11, the last one, so the new ids of the whole
    // branch must be known before links are rewritten.
    x.link = QStringLiteral("node:x11");
    MapNode x1 = onSheet("x1", "x", "m2", "s9");
    x1.link = QStringLiteral("node:o");
    MapNode x11 = onSheet("x11", "x1", "m2", "s9");
    // This address merely ends in node:x. It must survive unchanged, although x is copied.
    x11.link = QStringLiteral("https://example.org/node:x");
    MapNode x2 = onSheet("x2", "x", "m2", "s9");
    x2.summaryOf = {QStringLiteral("x1"), QStringLiteral("o")};
    x2.text = QStringLiteral("Summary");
    const MapNode o = onSheet("o", "root", "m2", "s9");
    // x11 stands before its ancestors and the outsider o lies in between, so the order of the
    // result has to come from the tree.
    const QList<MapNode> sources{x11, o, x, x1, x2};
    ManualClock clock;

    const QList<MapNode> copies = copyBranchForPaste("m1", "target", "x", "s1", sources, clock);
    ASSERT_EQ(copies.size(), 4);
    QHash<QString, QString> newIdOf;
    const QStringList order{"x", "x1", "x2", "x11"};
    // Pairs each source with its copy by position, which is right only for breadth-first order:
    // x11, two levels down, comes after x2.
    for (int i = 0; i < order.size(); ++i) newIdOf.insert(order[i], copies[i].id);
    EXPECT_EQ(QSet<QString>(newIdOf.cbegin(), newIdOf.cend()).size(), 4);
    for (const QString& id : newIdOf) EXPECT_FALSE(order.contains(id)) << "a copy kept its source's id";

    EXPECT_EQ(copies[0].parentId, QString("target"));
    EXPECT_EQ(copies[1].parentId, newIdOf.value("x"));
    EXPECT_EQ(copies[3].parentId, newIdOf.value("x1"));
    EXPECT_EQ(copies[0].link, QString("node:" + newIdOf.value("x11")));
    EXPECT_EQ(copies[1].link, QString("node:o")) << "a link out of the branch must stay";
    EXPECT_EQ(copies[3].link, QString("https://example.org/node:x"));
    EXPECT_EQ(copies[2].summaryOf, (QStringList{newIdOf.value("x1"), "o"}));
    EXPECT_EQ(copies[2].text, QString("Summary"));
    // The comparison with modifiedAt needs a clock that stands still between the paste and this
    // reading.
    const Timestamp now = Timestamp::now(clock);
    for (const MapNode& copy : copies) {
        EXPECT_EQ(copy.mapId, QString("m1"));
        EXPECT_EQ(copy.sheetId, QString("s1"));
        EXPECT_FALSE(copy.positionX || copy.positionY);
        EXPECT_FALSE(copy.positionManual);
        EXPECT_EQ(copy.modifiedAt, now);
    }

    const QList<MapNode> again = copyBranchForPaste("m1", "target", "x", "s1", sources, clock);
    EXPECT_NE(again[0].id, copies[0].id) << "a second paste must give independent copies";
    EXPECT_TRUE(copyBranchForPaste("m1", "target", "gone", "s1", sources, clock).isEmpty());

    // A move keeps the ids, so links inside the branch stay valid as they are and only the branch
    // root gets a new parent.
    const QList<MapNode> moved = moveBranchForPaste("m1", "target", "x", "s1", sources, clock);
    ASSERT_EQ(moved.size(), 4);
    EXPECT_EQ(moved[0].id, QString("x"));
    EXPECT_EQ(moved[0].link, QString("node:x11"));
    EXPECT_EQ(moved[0].parentId, QString("target"));
    EXPECT_EQ(moved[3].parentId, QString("x1"));
}

TEST(ClipboardNotice, ShowsWhatTheClipboardHoldsAndCancelEmptiesIt) {
    auto clipboard = std::make_shared<MapClipboardNotifier>();
    QWidget host;
    // The host owns both notices as their Qt parent. It is declared after the clipboard and so is
    // destroyed first.
    auto& library = *new ClipboardNotice(clipboard, /*inEditor=*/false, &host);
    const auto& editor = *new ClipboardNotice(clipboard, /*inEditor=*/true, &host);
    library.resize(2000, 40);
    host.resize(2000, 100);
    host.show();
    EXPECT_FALSE(library.isVisible());

    clipboard->set({ClipboardMode::cut, "m1", "s1", "a", "Budget"});
    // No events are processed between set() and this check, so the notice has to react within the
    // call.
    EXPECT_TRUE(library.isVisible());
    EXPECT_EQ(library.message(), QString("Cut \"Budget\" \u2014 open a map, select a node and press Paste"));
    EXPECT_EQ(editor.message(), QString("Cut \"Budget\" \u2014 select a node and press Paste"));
    clipboard->set({ClipboardMode::copy, "m1", "s1", "a", "Budget"});
    EXPECT_EQ(editor.message(), QString("Copied \"Budget\" \u2014 select a node and press Paste"));

    // At this width the message no longer fits, and the label has to end in an ellipsis, U+2026.
    library.resize(300, 40);
    QCoreApplication::processEvents();
    const auto* text = library.findChild<QLabel*>("clipboard_notice_text");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->text().startsWith(QString("Copied \"Budget\"")) && text->text().endsWith(QChar(0x2026)))
        << text->text().toStdString() << " in " << text->width();

    QTest::mouseClick(library.findChild<QPushButton*>("clipboard_notice_cancel"), Qt::LeftButton);
    EXPECT_FALSE(clipboard->state());
    EXPECT_FALSE(library.isVisible());
}
