/*
 * Checks the sizes given to the boxes of map nodes: the padding, limits and shapes that make up a
 * box, the signature that decides whether a kept size still applies, and the cache that measuring
 * ahead on helper threads fills. Small builders make the nodes, from a single titled one to lists
 * large enough to be handed out. Tests of kept sizes compare a measurer that has a history with a
 * fresh one, so a stale answer shows as a difference. The text layout and the reduction of HTML to
 * lines are also tested by themselves.
 */
#include "app/editor/node_size_measurer.h"

#include "app/editor/node_shape_geometry.h"
#include "tests/editor/editor_fixtures.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>

namespace tarnwell {
namespace {

using test::makeNode;

// Each node made here has the id n. Badge sets and reported sizes are keyed by id, so a test that
// needs two nodes told apart by them has to give one another id.
MapNode titled(const QString& text) {
    MapNode node = makeNode(QStringLiteral("n"));
    node.text = text;
    return node;
}

// Builds the expected title font from the application font without asking a measurer, so the
// metrics taken from it are an independent expectation.
QFont titleFont(double pixelSize, bool bold = false) {
    QFont font = fontOfPixelSize(QGuiApplication::font(), pixelSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

TEST(NodeSizeMeasurer, PlainTitleIsPaddedByMarginsAndBorder) {
    NodeSizeMeasurer measurer;
    const QFontMetricsF metrics(titleFont(13));
    const QSizeF size = measurer.measure(titled(QStringLiteral("Hello")), false);
    // The 24 is the left and right margin together and the 2 the border on both sides; 40 by 28 is
    // the smallest box. A title 30 wide gives 30 + 24 + 2 = 56, while one 10 wide would give 36
    // and is raised to 40.
    EXPECT_NEAR(size.width(), std::max(40.0, metrics.horizontalAdvance(QStringLiteral("Hello")) + 24 + 2), 0.5);
    EXPECT_NEAR(size.height(), std::max(28.0, metrics.height() + 12 + 2), 0.01);
}

TEST(NodeSizeMeasurer, EmptyTitleMeasuresAsUntitledButKeepsItsOwnSignature) {
    NodeSizeMeasurer measurer;
    const MapNode empty = titled(QString());
    const MapNode untitled = titled(QStringLiteral("(untitled)"));
    EXPECT_EQ(measurer.measure(empty, false), measurer.measure(untitled, false));
    // The two nodes look alike but are different content, so they must not share a signature even
    // though their sizes agree.
    EXPECT_NE(measurer.signatureOf(empty, false), measurer.signatureOf(untitled, false));
}

TEST(NodeSizeMeasurer, BadgesTakeTitleWidthAndGiveItBackToTheBox) {
    MapNode plain = titled(QStringLiteral("Short"));
    MapNode badged = plain;
    // An engaged but empty note still counts as a note, so it brings its badge.
    badged.noteHtml = QString();
    badged.link = QStringLiteral("https://example.org");
    // The AI badge is given by id, and both nodes have the same id. The plain node therefore needs
    // a measurer of its own, or it would get the badge too.
    NodeSizeMeasurer measurer({badged.id});
    NodeSizeMeasurer plainMeasurer;
    EXPECT_NEAR(measurer.measure(badged, false).width() - plainMeasurer.measure(plain, false).width(), 44, 0.01);

    SCOPED_TRACE("a long title wraps 44 px earlier, so the box stays within its limit");
    MapNode longTitle = badged;
    longTitle.text = QStringLiteral("a title long enough to wrap over several lines of the node box");
    const NodeBoxLayout box = measurer.layoutBox(longTitle, false);
    // The default limit of 200 less margins, border and badges leaves 200 - 24 - 2 - 44 = 130 for
    // the title.
    EXPECT_LE(box.content.title.size.width(), 200 - 24 - 2 - 44);
    EXPECT_LE(box.size.width(), 200);
    ASSERT_EQ(box.content.badges.size(), 3);
    EXPECT_EQ(box.content.badges[2].kind, NodeBadge::ai);
}

TEST(NodeSizeMeasurer, IconRowCountsAtMostFiveIcons) {
    NodeSizeMeasurer measurer;
    MapNode five = titled(QStringLiteral("i"));
    five.icons = {"star", "flag", "idea", "help", "stop"};
    MapNode six = five;
    six.icons << QStringLiteral("coffee");
    // At the default font size of 13 this is 0.9 * 13 = 11.7, within the clamp. Each icon takes 2
    // more, so five take 5 * 13.7 = 68.5 and the box is 68.5 + 26 = 94.5 wide. The one-letter
    // title is narrower than that, so the icon row sets the width.
    const double iconSize = std::clamp(0.9 * 13, 10.0, 18.0);
    const QSizeF fiveSize = measurer.measure(five, false);
    // The sixth icon must not change the size, since it is not laid out.
    EXPECT_EQ(fiveSize, measurer.measure(six, false));
    EXPECT_NEAR(fiveSize.width(), 5 * (iconSize + 2) + 26, 0.01);
    EXPECT_NEAR(fiveSize.height() - measurer.measure(titled(QStringLiteral("i")), false).height(), iconSize + 2, 0.01);
    EXPECT_EQ(measurer.layoutBox(six, false).content.iconIds.size(), 5);
}

TEST(NodeSizeMeasurer, FiveTagsShowThreeChipsAndACount) {
    NodeSizeMeasurer measurer;
    MapNode node = titled(QStringLiteral("tagged"));
    node.tags = {"alpha", "beta", "gamma", "delta", "epsilon"};
    const NodeBoxLayout box = measurer.layoutBox(node, false);
    QStringList chipTexts;
    // value(0) yields an empty line for a chip without any, so a missing text fails the comparison
    // below instead of reading past the end.
    for (const auto& chip : box.content.chips) chipTexts << chip.text.lines.value(0).text;
    EXPECT_EQ(chipTexts, QStringList({"alpha", "beta", "gamma", "+2"}));
    EXPECT_GT(box.size.height(), measurer.measure(titled(QStringLiteral("tagged")), false).height());
}

TEST(NodeSizeMeasurer, RootIsWideBoldAndNeverCut) {
    NodeSizeMeasurer measurer;
    // 600 characters, far more than four lines hold at either width limit, so the plain node has
    // to be cut and the root has to grow.
    const QString longTitle = QStringLiteral("word ").repeated(120);
    MapNode node = titled(longTitle);
    // A limit below 320 does not narrow the root: its title still has to come out wider than 250.
    // The plain node does obey the 100, and is cut after four lines with an ellipsis (U+2026).
    node.style.maxWidth = 100;
    const NodeBoxLayout root = measurer.layoutBox(node, true);
    const NodeBoxLayout plain = measurer.layoutBox(node, false);
    EXPECT_LE(root.size.width(), 320);
    EXPECT_GT(root.content.title.size.width(), 250);
    EXPECT_EQ(root.content.title.font.weight(), QFont::Bold);
    EXPECT_GT(root.content.title.lines.size(), 4);
    EXPECT_FALSE(root.content.title.lines.last().text.endsWith(QChar(0x2026)));
    EXPECT_EQ(plain.content.title.lines.size(), 4);
    EXPECT_TRUE(plain.content.title.lines.last().text.endsWith(QChar(0x2026)));
    // A limit above 320 does widen the root, so its own limit works only upwards.
    node.style.maxWidth = 500;
    const double wide = measurer.layoutBox(node, true).size.width();
    EXPECT_LE(wide, 500);
    EXPECT_GT(wide, 420);
}

TEST(NodeSizeMeasurer, DetailParagraphsShowAsOneLine) {
    NodeSizeMeasurer measurer;
    MapNode node = titled(QStringLiteral("d"));
    // The end of a paragraph becomes a space in the detail, not a second line.
    node.detailHtml = QStringLiteral("<p>a</p><p>b</p>");
    const NodeBoxLayout box = measurer.layoutBox(node, false);
    ASSERT_TRUE(box.content.detail.has_value());
    ASSERT_EQ(box.content.detail->lines.size(), 1);
    EXPECT_EQ(box.content.detail->lines[0].text, QStringLiteral("a b"));
    EXPECT_TRUE(box.content.detail->font.italic());

    // Markup that holds only blanks must leave no detail block at all, rather than an empty line
    // that adds height.
    node.detailHtml = QStringLiteral("<p> </p>");
    EXPECT_FALSE(measurer.layoutBox(node, false).content.detail.has_value());
}

TEST(NodeSizeMeasurer, ShapesGrowAroundTheirContent) {
    // The oval grows both sides by the same factor: 100 * 1.43 = 143 and 20 * 1.43 = 28.6. The
    // callout adds 8 to the height alone and the parallelogram 12.4 to the width alone.
    const QSizeF oval = shapeOuterSize(NodeShape::oval, QSizeF(100, 20));
    EXPECT_NEAR(oval.width(), 143, 1e-9);
    EXPECT_NEAR(oval.height(), 28.6, 1e-9);
    EXPECT_EQ(shapeOuterSize(NodeShape::callout, QSizeF(100, 20)), QSizeF(100, 28));
    EXPECT_EQ(shapeOuterSize(NodeShape::parallelogram, QSizeF(100, 20)), QSizeF(112.4, 20));
    // The content width stops at 1 here, so the text layout is not handed a zero or negative
    // width.
    EXPECT_EQ(shapeContentWidth(NodeShape::hexagon, 10, 100), 1);

    SCOPED_TRACE("a measured shaped node is its content's outer size plus the border");
    NodeSizeMeasurer measurer;
    MapNode node = titled(QStringLiteral("Shaped"));
    node.style.shape = NodeShape::diamond;
    // The border is not part of what the shape grows around. It is taken off first, 1 on each
    // side, the rest is grown, and the border is put back in the comparison below.
    const QSizeF content = measurer.measureBox(node, false, 1000, true) - QSizeF(2, 2);
    const QSizeF outer = shapeOuterSize(NodeShape::diamond, content);
    EXPECT_EQ(measurer.measure(node, false), QSizeF(outer.width() + 2, outer.height() + 2));
}

TEST(NodeSizeMeasurer, ReportedSizesCountOnlyWhileTheSignatureHolds) {
    const MapNode node = titled(QStringLiteral("Reported"));
    MapNode changed = node;
    changed.text = QStringLiteral("Changed");
    // A reported size is filed under the node's id together with the signature it was taken for.
    // It counts only if the signature of the node being measured is the same, so a new title or
    // the root flag sets it aside.
    NodeSizeMeasurer measurer({}, {{node.id, {sizeSignature(node, false, false), QSizeF(333, 77)}}});
    EXPECT_EQ(measurer.measure(node, false), QSizeF(333, 77));
    EXPECT_NE(measurer.measure(changed, false), QSizeF(333, 77));
    EXPECT_NE(measurer.measure(node, true), QSizeF(333, 77));
}

TEST(NodeSizeMeasurer, ASizeMeasuredBeforeGivesWayToEveryChangeThatResizesTheNode) {
    // Starts with a detail, a tag and an icon, so that the cases below can alter or remove them as
    // well as add to them.
    MapNode node = titled(QStringLiteral("Reported"));
    node.detailHtml = QStringLiteral("detail");
    node.tags = {QStringLiteral("tag")};
    node.icons = {QStringLiteral("star")};
    // An arbitrary size, so a reported answer can be told from a computed one.
    const QSizeF reported(333, 77);
    struct Case {
        const char* name;
        std::function<void(MapNode&)> change;
    };
    // Some changes keep the length or even the letters: Reported becomes Rexorted, and tag becomes
    // gat. A signature built from lengths or counts would miss them. A new field that affects the
    // size needs both a place in the signature and a case here.
    const QList<Case> cases{
        {"title of the same length", [](MapNode& n) { n.text[2] = u'x'; }},
        {"detail", [](MapNode& n) { n.detailHtml = QStringLiteral("other detail"); }},
        {"no detail", [](MapNode& n) { n.detailHtml.reset(); }},
        {"icons", [](MapNode& n) { n.icons << QStringLiteral("flag"); }},
        {"tag renamed", [](MapNode& n) { n.tags[0] = QStringLiteral("gat"); }},
        {"note", [](MapNode& n) { n.noteHtml = QString(); }},
        {"link", [](MapNode& n) { n.link = QStringLiteral("https://example.org"); }},
        {"font size", [](MapNode& n) { n.style.fontSize = 20; }},
        {"font family", [](MapNode& n) { n.style.fontFamily = QStringLiteral("DejaVu Serif"); }},
        {"bold", [](MapNode& n) { n.style.bold = true; }},
        {"italic", [](MapNode& n) { n.style.italic = true; }},
        {"width limit", [](MapNode& n) { n.style.maxWidth = 60; }},
        {"horizontal margin", [](MapNode& n) { n.style.horizontalMargin = 30; }},
        {"vertical margin", [](MapNode& n) { n.style.verticalMargin = 20; }},
        {"border", [](MapNode& n) { n.style.borderWidth = 4; }},
        {"shape", [](MapNode& n) { n.style.shape = NodeShape::oval; }},
    };
    NodeSizeMeasurer measurer({}, {{node.id, {sizeSignature(node, false, false), reported}}});
    NodeSizeMeasurer fresh;
    // Measured in turns, so each change meets the size the unchanged node left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Confirms that the reported size is in force again before the next change, so a size left
        // by the previous case cannot make this one pass.
        ASSERT_EQ(measurer.measure(node, false), reported);
        MapNode changed = node;
        c.change(changed);
        EXPECT_EQ(measurer.measure(changed, false), fresh.computeSize(changed, false));
    }
    EXPECT_EQ(measurer.measure(node, true), fresh.computeSize(node, true)) << "the root is measured as the root";

    SCOPED_TRACE("a new reported size of the same signature replaces the one measured before");
    ASSERT_EQ(measurer.measure(node, false), reported);
    // The same signature now comes with another size. The earlier one has been handed out by the
    // first measurer, and must not win over the new report.
    const auto next = measurer.withInputs({}, {{node.id, {sizeSignature(node, false, false), QSizeF(200, 50)}}});
    EXPECT_EQ(next->measure(node, false), QSizeF(200, 50));
}

// Title and detail joined by a blank read Foo bar baz for both nodes, so the signature has to keep
// the fields apart. Both nodes also have the same id, so the second measure must not return the
// size of the first.
TEST(NodeSizeMeasurer, SignaturesOfDifferentTextsNeverCollide) {
    MapNode a = titled(QStringLiteral("Foo"));
    a.detailHtml = QStringLiteral("bar baz");
    MapNode b = titled(QStringLiteral("Foo bar"));
    b.detailHtml = QStringLiteral("baz");
    EXPECT_NE(sizeSignature(a, false, false), sizeSignature(b, false, false));
    NodeSizeMeasurer measurer;
    EXPECT_NE(measurer.measure(a, false), measurer.measure(b, false));
}

TEST(NodeSizeMeasurer, WidthLimitBelowTheMinimumBoxGivesTheMinimumBox) {
    NodeSizeMeasurer measurer;
    MapNode node = titled(QStringLiteral("A fairly long title"));
    const QSizeF unstyled = measurer.computeSize(node, false);
    // A limit that is small, negative or zero is still a limit, and the box falls back to the
    // smallest width of 40. The title wraps inside it, so the height is only bounded from below.
    for (double maxWidth : {10.0, -5.0, 0.0}) {
        node.style.maxWidth = maxWidth;
        const QSizeF size = measurer.computeSize(node, false);
        EXPECT_EQ(size.width(), 40) << maxWidth;
        EXPECT_GE(size.height(), 28);
    }
    // NaN compares false with any number, so an ordinary clamp would not catch it. It has to count
    // as no limit at all, which gives the size of the unstyled node.
    node.style.maxWidth = std::nan("");
    EXPECT_EQ(measurer.computeSize(node, false), unstyled);
}

TEST(NodeSizeMeasurer, CacheDropsItsOldestEntriesWhenFull) {
    NodeSizeMeasurer measurer;
    MapNode node = titled(QStringLiteral("x"));
    // The numbers are distinct titles and so distinct signatures, which makes each measure add one
    // entry until the cache is exactly full.
    for (int i = 0; i < NodeSizeMeasurer::kCacheLimit; ++i) {
        node.text = QString::number(i);
        measurer.measure(node, false);
    }
    EXPECT_EQ(measurer.cachedSizeCount(), NodeSizeMeasurer::kCacheLimit);
    node.text = QStringLiteral("one more");
    measurer.measure(node, false);
    // The trim comes before the new entry is counted. With a limit of 100 and a trim of 25, for
    // example, 100 - 25 + 1 = 76 entries would remain.
    EXPECT_EQ(measurer.cachedSizeCount(), NodeSizeMeasurer::kCacheLimit - NodeSizeMeasurer::kCacheTrim + 1);
}

// Titles and styles that take every path of the box layout, each title under each style.
QList<MapNode> variedNodes() {
    // The titles cover wrapping and cutting, markup and entities, emoji joined from several code
    // points, the three kinds of line break, right-to-left and Chinese text, a word without a
    // break, trailing blanks and combining accents.
    const QStringList titles{
        QStringLiteral("Plain"),
        QString(),
        QStringLiteral("A title long enough to wrap over several lines and be cut after the fourth of them"),
        QStringLiteral("<b>Rich</b> &amp; <i>marked</i> up"),
        QStringLiteral("Launch \U0001F680 team \U0001F469\u200D\U0001F4BB"),
        QStringLiteral("first\nsecond\r\nthird\rfourth"),
        QStringLiteral("\u05E9\u05DC\u05D5\u05DD and \u0645\u0631\u062D\u0628\u0627"),
        QStringLiteral("\u601D\u7EF4\u5BFC\u56FE\u7684\u8282\u70B9"),
        QStringLiteral("Supercalifragilisticexpialidociousandthensomemoreletters"),
        QStringLiteral("trailing blanks   "),
        QStringLiteral("e\u0301le\u0300ve and fi ligatures"),
    };
    // Each entry changes one aspect of a fresh node, save the last, which sets a note and a link.
    // The tests pick nodes by index, so inserting a title or style here changes which node they
    // get.
    const QList<std::function<void(MapNode&)>> styles{
        [](MapNode&) {},
        [](MapNode& n) { n.style.bold = true; },
        [](MapNode& n) { n.style.italic = true; },
        [](MapNode& n) { n.style.fontFamily = QStringLiteral("DejaVu Serif"); },
        [](MapNode& n) { n.style.fontSize = 21.4; },
        [](MapNode& n) { n.style.maxWidth = 90; },
        [](MapNode& n) { n.style.shape = NodeShape::oval; },
        [](MapNode& n) { n.style.shape = NodeShape::diamond; },
        [](MapNode& n) {
            n.tags = {"alpha", "beta", "gamma", "delta"};
        },
        [](MapNode& n) { n.detailHtml = QStringLiteral("<p>detail</p><p>more detail that wraps twice</p>"); },
        [](MapNode& n) {
            n.icons = {"star", "flag"};
        },
        [](MapNode& n) {
            n.noteHtml = QStringLiteral("<p>note</p>");
            n.link = QStringLiteral("https://example.org");
        },
    };
    // Eleven titles under twelve styles in two rounds make 264 nodes. The index is round * 132 +
    // title * 12 + style, so node 30 is the long title as an oval (2 * 12 + 6), and its id is n30.
    QList<MapNode> nodes;
    for (int round = 0; round < 2; ++round)
        for (const QString& title : titles)
            for (const auto& style : styles) {
                MapNode node = makeNode(QStringLiteral("n%1").arg(nodes.size()));
                // The second round alters the title, so its nodes do not simply repeat the
                // signatures of the first.
                node.text = round == 0 ? title : title + QStringLiteral(" 2");
                style(node);
                nodes.append(node);
            }
    return nodes;
}

// Lets the measurer hand work to helper threads even on a machine with one core.
class PoolOfFour {
public:
    // The global pool is shared by the whole process, so the earlier limit is read before it is
    // changed and the destructor puts it back. The object must be a named local: a temporary would
    // restore the limit at once.
    PoolOfFour() : before_(QThreadPool::globalInstance()->maxThreadCount()) {
        QThreadPool::globalInstance()->setMaxThreadCount(4);
    }
    ~PoolOfFour() { QThreadPool::globalInstance()->setMaxThreadCount(before_); }

private:
    int before_;
};

TEST(NodeSizeMeasurer, SizesMeasuredAheadOnHelperThreadsAreTheSerialOnes) {
    const PoolOfFour pool;
    // Not const, as the twin is appended below.
    QList<MapNode> nodes = variedNodes();
    // A twin signs like its original and is cached once.
    MapNode twin = nodes[5];
    // The id is not part of the signature, so a new id leaves the twin with the signature of node
    // 5.
    twin.id = QStringLiteral("twin");
    nodes.append(twin);
    // Guards the point of the test: a list below this minimum need not be handed to helper
    // threads.
    ASSERT_GE(nodes.size(), NodeSizeMeasurer::kMeasureAheadMinimum);
    const QSet<QString> ai{nodes[7].id, nodes[40].id};
    for (const QString& rootId : {nodes[30].id, QStringLiteral("missing")}) {
        SCOPED_TRACE(rootId == nodes[30].id ? "root in the list" : "no node has the root id: the first is the root");
        // States the expected root rule separately from the measurer: the node with the root id,
        // or the first node if none has it.
        const auto isRoot = [&](qsizetype i) { return rootId == nodes[30].id ? i == 30 : i == 0; };
        // The set counts equal signatures once, as the cache should, so its size is the expected
        // number of entries even with the twin in the list.
        QSet<QString> signatures;
        for (qsizetype i = 0; i < nodes.size(); ++i)
            signatures.insert(sizeSignature(nodes[i], isRoot(i), ai.contains(nodes[i].id)));

        NodeSizeMeasurer ahead(ai);
        ahead.measureAhead(nodes, rootId);
        EXPECT_EQ(ahead.cachedSizeCount(), signatures.size());
        NodeSizeMeasurer serial(ai);
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            // Widths and heights are compared exactly, with no tolerance. A size must not depend
            // on which thread computed it, or the layout could shift between runs.
            const QSizeF got = ahead.measure(nodes[i], isRoot(i));
            const QSizeF want = serial.computeSize(nodes[i], isRoot(i));
            EXPECT_EQ(got.width(), want.width()) << i << ": " << qPrintable(nodes[i].text);
            EXPECT_EQ(got.height(), want.height()) << i << ": " << qPrintable(nodes[i].text);
        }
        // Reading the sizes back must add no entry. A higher count means that a lookup missed and
        // the size was computed on this thread.
        EXPECT_EQ(ahead.cachedSizeCount(), signatures.size()) << "a size measured ahead was computed again";
    }
}

// A sheet larger than the cache's usual bound, of nodes titled by their numbers.
QList<MapNode> numberedSheet() {
    QList<MapNode> nodes;
    // The excess has to be more than zero, so that the sheet really passes the bound that single
    // measure calls keep to.
    const int count = NodeSizeMeasurer::kCacheLimit + 500;
    nodes.reserve(count);
    for (int i = 0; i < count; ++i) {
        MapNode node = makeNode(QStringLiteral("n%1").arg(i));
        // Distinct titles give distinct signatures, so the cache should hold one entry for each
        // node.
        node.text = QString::number(i);
        nodes.append(node);
    }
    return nodes;
}

// A sheet larger than the cache's bound: every size is measured ahead and kept, so the layout
// after computes none of them again on its own thread.
TEST(NodeSizeMeasurer, ASheetLargerThanTheCacheIsMeasuredAheadWhole) {
    const PoolOfFour pool;
    const QList<MapNode> nodes = numberedSheet();
    const int count = static_cast<int>(nodes.size());
    NodeSizeMeasurer measurer;
    measurer.measureAhead(nodes, nodes.first().id);
    // Measuring ahead may take the cache over its limit. Trimming here would drop sizes that the
    // layout is about to ask for.
    EXPECT_EQ(measurer.cachedSizeCount(), count);
    // Samples the second node, the middle and the last. Node 0 was measured as the root, so asking
    // for it as a plain node would be a miss.
    for (const qsizetype i : {qsizetype(1), qsizetype(count / 2), qsizetype(count - 1)})
        EXPECT_EQ(measurer.measure(nodes[i], false), NodeSizeMeasurer().computeSize(nodes[i], false)) << i;
    EXPECT_EQ(measurer.cachedSizeCount(), count) << "a size measured ahead was computed again";
}

// The sizes measured ahead are filed by signature, oldest first: a node of another id signed like
// one of them finds its size there, until the cache trims the oldest.
TEST(NodeSizeMeasurer, SizesMeasuredAheadServeOtherNodesOfTheirSignatureUntilTrimmed) {
    const PoolOfFour pool;
    const QList<MapNode> nodes = numberedSheet();
    const int count = static_cast<int>(nodes.size());
    NodeSizeMeasurer measurer;
    measurer.measureAhead(nodes, nodes.first().id);
    // Only the id differs, so anything kept for the original's id cannot answer, and the size has
    // to be found by its signature.
    const auto copyOf = [&](int i) {
        MapNode copy = nodes[i];
        copy.id = QStringLiteral("copy%1").arg(i);
        return copy;
    };
    struct Case {
        const char* name;
        // An index into the sheet, or -1 for a title that is not in it.
        int node;
        // Whether the cache has to compute its size again.
        bool computed;
    };
    // The first measure files a new size past the bound, which trims the oldest ones.
    const Case cases[] = {
        {"newest before the trim", count - 1, false},
        {"a new title past the bound", -1, true},
        {"oldest, trimmed", 0, true},
        {"last of the trimmed", NodeSizeMeasurer::kCacheTrim - 1, true},
        {"first kept", NodeSizeMeasurer::kCacheTrim, false},
        {"newest, kept", count - 2, false},
    };
    // The order of the cases matters. The first looks before anything is trimmed, the second sets
    // off the trim, and the rest look at what it left. Each case that computes files its size too,
    // and is expected to add just one entry, so it must not set off another trim.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapNode node = c.node < 0 ? titled(QStringLiteral("one more")) : copyOf(c.node);
        const int before = measurer.cachedSizeCount();
        EXPECT_EQ(measurer.measure(node, false), NodeSizeMeasurer().computeSize(node, false));
        if (c.node < 0) {
            // One entry is added and the oldest are dropped in the same call, so the count falls
            // by one less than the trim.
            EXPECT_EQ(measurer.cachedSizeCount(), before + 1 - NodeSizeMeasurer::kCacheTrim);
            continue;
        }
        // The count tells a hit from a miss: a size found leaves it as it was, a size computed
        // adds one. The size alone could not show this, being the same either way.
        EXPECT_EQ(measurer.cachedSizeCount(), before + (c.computed ? 1 : 0));
    }
}

// What measuring ahead keeps of a node must give way as what a measure call kept does: to a change
// of the node, to its being the root, to a new badge, and to another node of its id.
TEST(NodeSizeMeasurer, ANodeMeasuredAheadGivesWayToEveryChangeThatResizesIt) {
    const PoolOfFour pool;
    QList<MapNode> nodes = variedNodes();
    // Shares its id with node 0 but not its content. Whatever is kept by id has to be checked
    // against the node itself, or one of the two would get the other's size.
    MapNode sameId = titled(QStringLiteral("Another node with the id of the first, and a longer title"));
    sameId.id = nodes[0].id;
    nodes.append(sameId);
    ASSERT_GE(nodes.size(), NodeSizeMeasurer::kMeasureAheadMinimum);
    const QString rootId = nodes[3].id;
    NodeSizeMeasurer fresh;

    NodeSizeMeasurer ahead;
    ahead.measureAhead(nodes, rootId);
    EXPECT_EQ(ahead.measure(nodes[0], false), fresh.computeSize(nodes[0], false));
    EXPECT_EQ(ahead.measure(nodes.last(), false), fresh.computeSize(nodes.last(), false)) << "same id, other node";
    EXPECT_EQ(ahead.measure(nodes[3], true), fresh.computeSize(nodes[3], true));
    // The root flag has to be checked in both directions, as a root has another width limit,
    // weight and line limit than the same node elsewhere.
    EXPECT_EQ(ahead.measure(nodes[4], true), fresh.computeSize(nodes[4], true)) << "measured ahead as no root";
    EXPECT_EQ(ahead.measure(nodes[3], false), fresh.computeSize(nodes[3], false)) << "measured ahead as the root";
    // The id stays the same, so an entry kept for node 5 is found and has to be turned down
    // because of the title.
    MapNode retitled = nodes[5];
    retitled.text = QStringLiteral("A new title, long enough to wrap");
    EXPECT_EQ(ahead.measure(retitled, false), fresh.computeSize(retitled, false));
    MapNode restyled = nodes[6];
    restyled.style.fontSize = 30;
    EXPECT_EQ(ahead.measure(restyled, false), fresh.computeSize(restyled, false));

    SCOPED_TRACE("a measurer made with a new badge from one that measured ahead");
    NodeSizeMeasurer plain;
    plain.measureAhead(nodes, rootId);
    // The new measurer gets the badge for node 8 alone. Node 8 must be measured again with it,
    // while node 9 must come out as it would without any badge.
    const auto badged = plain.withInputs({nodes[8].id}, {});
    EXPECT_EQ(badged->measure(nodes[8], false), NodeSizeMeasurer({nodes[8].id}).computeSize(nodes[8], false));
    EXPECT_EQ(badged->measure(nodes[9], false), fresh.computeSize(nodes[9], false));
}

// A measurer that measured a sheet before measures the sheet as changed since as a fresh one does:
// nodes it kept unchanged keep their sizes, every other one is measured again, whether a few
// nodes changed (measured on this thread) or most of them (handed out).
TEST(NodeSizeMeasurer, SizesMeasuredAheadOverNodesKeptBeforeAreAFreshMeasurersOnes) {
    const PoolOfFour pool;
    const QList<MapNode> before = variedNodes();
    const QString rootId = before[3].id;
    struct Case {
        const char* name;
        std::function<void(QList<MapNode>&)> change;
        // The AI ids and reported sizes the measurer is given after measuring `before`.
        QSet<QString> ai{};
        // Whether node 0 gets a reported size that a computed one is not expected to match.
        bool reportFirst = false;
    };
    // The edits reach from none to all nodes and include changes of position, so a size kept for a
    // place in the list rather than for its node would show up as wrong.
    const QList<Case> cases{
        {"nothing changed", [](QList<MapNode>&) {}},
        {"a few fields changed",
         [](QList<MapNode>& n) {
             n[5].text = QStringLiteral("A new title, long enough to wrap over lines");
             n[6].style.fontSize = 30;
             n[7].tags.append(QStringLiteral("extra"));
             n[8].detailHtml = QStringLiteral("<p>now with a detail</p>");
             n[9].icons.clear();
             n[10].noteHtml.reset();
         }},
        {"nodes moved, dropped and added, an id repeated",
         [](QList<MapNode>& n) {
             n.move(20, 60);
             // The second removal counts in the list already shortened. After the move, place 30
             // holds n31, and once that is gone place 31 holds n33, so n31 and n33 go and n32
             // stays.
             n.removeAt(30);
             n.removeAt(31);
             MapNode added = titled(QStringLiteral("A node added since"));
             added.id = QStringLiteral("added");
             n.insert(40, added);
             MapNode sameId = titled(QStringLiteral("Another node with a kept id and its own title"));
             sameId.id = n[50].id;
             n.insert(51, sameId);
         }},
        {"another node of the root's id comes first, the root measured before is no root now",
         [](QList<MapNode>& n) {
             MapNode first = titled(QStringLiteral("A new root"));
             // Two nodes now have the root id. The first in the list is the root, so the old n3,
             // measured as the root before, has to be measured again as a plain node.
             first.id = n[3].id;
             n.insert(0, first);
         }},
        {"badges and reported sizes given since", [](QList<MapNode>&) {}, {QStringLiteral("n11"), QStringLiteral("n12")},
         true},
        {"every title changed",
         [](QList<MapNode>& n) {
             for (MapNode& node : n) node.text += QStringLiteral(" again");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto measurer = std::make_shared<NodeSizeMeasurer>();
        measurer->measureAhead(before, rootId);
        // Also measures each node singly, so the measurer has sizes kept by both routes before the
        // list changes.
        for (qsizetype i = 0; i < before.size(); ++i) measurer->measure(before[i], before[i].id == rootId);
        QList<MapNode> nodes = before;
        c.change(nodes);
        QHash<QString, PresizedBox> reported;
        // Signed without the AI badge, which is right for node 0: only n11 and n12 get one in this
        // case. A signature with the wrong flag would leave the report unused.
        if (c.reportFirst)
            reported.insert(nodes[0].id, {sizeSignature(nodes[0], nodes[0].id == rootId, false), QSizeF(333, 77)});
        if (!c.ai.isEmpty() || !reported.isEmpty()) measurer = measurer->withInputs(c.ai, reported);
        // A copy, as the canvas hands its measurer to the worker.
        NodeSizeMeasurer ahead(*measurer);
        // The result has one size for each node, in the order of the list, and is checked here as
        // well as the sizes that later measure calls return.
        const std::vector<QSizeF> sizes = ahead.measureAhead(nodes, rootId);
        ASSERT_EQ(qsizetype(sizes.size()), nodes.size());
        // Takes the first node with the root id, which settles the case where two have it. The
        // root id is still in the list in each case, so the search does find one.
        const qsizetype root = std::find_if(nodes.cbegin(), nodes.cend(),
                                            [&](const MapNode& node) { return node.id == rootId; }) -
                               nodes.cbegin();
        // Gets the same badges and reported sizes, so the only difference left is what the other
        // measurer kept from before.
        NodeSizeMeasurer fresh(c.ai, reported);
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            const QSizeF want = fresh.measure(nodes[i], i == root);
            EXPECT_EQ(sizes[size_t(i)], want) << i << ": " << qPrintable(nodes[i].text);
            EXPECT_EQ(ahead.measure(nodes[i], i == root), want) << i << " measured after";
        }
        if (c.reportFirst) {
            EXPECT_EQ(sizes[0], QSizeF(333, 77));
        }
        // Goes back to the old list with the original measurer. The copy may share sizes with it,
        // but must not change what it answers for nodes as they were.
        for (qsizetype i = 0; i < before.size(); ++i)
            EXPECT_EQ(measurer->measure(before[i], before[i].id == rootId), fresh.measure(before[i], before[i].id == rootId))
                << i << ": the copy measured ahead, the original keeps what it held";
    }
}

TEST(NodeSizeMeasurer, EachBoxGetsTheFontsOfItsOwnStyleWhateverWasMeasuredBefore) {
    const QFont base = QGuiApplication::font();
    struct Case {
        const char* name;
        NodeStyle style;
        bool isRoot;
    };
    // Makes a style from a default one and a single change, so each case names only what sets it
    // apart.
    const auto styled = [](auto change) {
        NodeStyle style;
        change(style);
        return style;
    };
    const QList<Case> cases{
        {"plain", NodeStyle{}, false},
        {"root", NodeStyle{}, true},
        {"bold", styled([](NodeStyle& s) { s.bold = true; }), false},
        {"italic", styled([](NodeStyle& s) { s.italic = true; }), false},
        {"bold italic", styled([](NodeStyle& s) { s.bold = s.italic = true; }), false},
        {"family", styled([](NodeStyle& s) { s.fontFamily = QStringLiteral("DejaVu Serif"); }), false},
        {"size", styled([](NodeStyle& s) { s.fontSize = 9.4; }), false},
        {"large", styled([](NodeStyle& s) { s.fontSize = 30; }), false},
    };
    NodeSizeMeasurer measurer;
    // Forwards, then backwards: a font kept from an earlier box must never stand in for another.
    for (const bool backwards : {false, true})
        for (qsizetype k = 0; k < cases.size(); ++k) {
            const Case& c = cases[backwards ? cases.size() - 1 - k : k];
            SCOPED_TRACE(c.name);
            MapNode node = titled(QStringLiteral("Styled title"));
            node.style = c.style;
            // A tag and a detail make the box use its chip and detail fonts as well as the title
            // font.
            node.tags = {QStringLiteral("tag")};
            node.detailHtml = QStringLiteral("detail");
            const double size = nodeFontSize(c.style, c.isRoot);
            QFont title = fontOfPixelSize(base, size);
            title.setWeight(c.style.bold || c.isRoot ? QFont::Bold : QFont::Normal);
            title.setItalic(c.style.italic);
            if (c.style.fontFamily) title.setFamilies({*c.style.fontFamily});
            // The detail font follows the title but stays between 9 and 11: a title of 13 gives
            // 11, one of 9.4 gives 7.4 raised to 9, and one of 30 gives 28 lowered to 11. The
            // title's family, weight and slant do not carry over, and the detail is always italic.
            QFont detail = fontOfPixelSize(base, std::clamp(size - 2, 9.0, 11.0));
            detail.setItalic(true);

            const NodeBoxLayout box = measurer.layoutBox(node, c.isRoot);
            EXPECT_EQ(box.content.title.font, title);
            ASSERT_TRUE(box.content.detail.has_value());
            EXPECT_EQ(box.content.detail->font, detail);
            ASSERT_EQ(box.content.chips.size(), 1);
            // Chips keep a size of 9 whatever the style of the node.
            EXPECT_EQ(box.content.chips[0].text.font, fontOfPixelSize(base, 9));
            // The width inside the default margins and border.
            const TextBlock laidOut = layoutTextBlock(node.text, title, nodeWidthLimit(c.style, c.isRoot) - 26,
                                                      c.isRoot ? std::nullopt : std::optional<int>(4));
            EXPECT_EQ(box.content.title.size, laidOut.size);
        }
}

TEST(NodeSizeMeasurer, AMeasurerWithNewInputsKeepsTheComputedSizesAndHonoursTheNewOnes) {
    const MapNode reported = titled(QStringLiteral("Reported"));
    MapNode badged = titled(QStringLiteral("Badged"));
    badged.id = QStringLiteral("badged");
    NodeSizeMeasurer first;
    const QSizeF plainBadged = first.measure(badged, false);
    // The result is not needed. The call puts a computed size in the cache, which the size
    // reported below then has to override.
    first.measure(reported, false);

    const auto next =
        first.withInputs({badged.id}, {{reported.id, {sizeSignature(reported, false, false), QSizeF(333, 77)}}});
    // Taking over the sizes computes nothing, so the counts must agree before the new measurer is
    // used.
    EXPECT_EQ(next->cachedSizeCount(), first.cachedSizeCount());
    EXPECT_EQ(next->measure(reported, false), QSizeF(333, 77)) << "a reported size comes before a kept one";
    EXPECT_NEAR(next->measure(badged, false).width() - plainBadged.width(), 14, 0.01)
        << "the AI badge changes the signature, so the kept size without it is not used";
    EXPECT_EQ(next->baseFont(), first.baseFont());
}

TEST(NodeSizeMeasurer, MeasurersMadeFromOneAnotherShareTheSizesEitherComputes) {
    const MapNode first = titled(QStringLiteral("First"));
    MapNode second = titled(QStringLiteral("Second"));
    second.id = QStringLiteral("second");
    NodeSizeMeasurer origin;
    const auto derived = origin.withInputs({second.id}, {});
    const QSizeF firstSize = derived->measure(first, false);
    EXPECT_EQ(origin.cachedSizeCount(), 1) << "the size the derived measurer computed is the origin's too";
    // The origin finds the size that the derived measurer filed, so the count stays at 1.
    EXPECT_EQ(origin.measure(first, false), firstSize);
    EXPECT_EQ(origin.cachedSizeCount(), 1);

    SCOPED_TRACE("a badge of the derived measurer signs its own size");
    const QSizeF badged = derived->measure(second, false);
    EXPECT_NEAR(badged.width() - origin.measure(second, false).width(), 14, 0.01);
    // First, Second with its badge and Second without it: three signatures in one shared cache,
    // whichever measurer computed them.
    EXPECT_EQ(derived->cachedSizeCount(), 3);
}

// The ink of a text block painted at `at` on an image whose logical density is `dpi`.
QRect paintedInk(const TextBlock& block, QPointF at, QSize size, int dpi) {
    QImage image(size, QImage::Format_ARGB32);
    // An inch is 0.0254 metres and Qt takes whole dots per metre, so 96 dpi becomes 96 / 0.0254 =
    // 3779.5, rounded to 3780.
    const int dotsPerMeter = qRound(dpi / 0.0254);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter painter(&image);
        painter.setPen(Qt::black);
        block.paint(painter, at);
    }
    QRect ink;
    // Collects the bounds of the pixels darker than 200 of 255, which leaves out the faintest
    // antialiased edges. Uniting with a null rectangle gives the other one, so the first dark
    // pixel starts the bounds, and an image without ink returns an empty rectangle.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 200) ink |= QRect(x, y, 1, 1);
    return ink;
}

TEST(NodeSizeMeasurer, PaintedTextFitsTheMeasuredBoxOnAnyScreenDensity) {
    NodeSizeMeasurer measurer;
    MapNode node = titled(QStringLiteral("Painted and measured text agree on every screen density"));
    node.tags = {QStringLiteral("density")};
    const NodeBoxLayout box = measurer.layoutBox(node, false);
    ASSERT_GT(box.content.title.lines.size(), 1);
    ASSERT_EQ(box.content.chips.size(), 1);
    const auto& chip = box.content.chips[0];
    // The entries refer to text blocks inside box, which has to outlive them. The chip's text
    // starts 4 right of and 1 below the chip's corner.
    const struct {
        const char* name;
        const TextBlock& block;
        QPointF at;
    } blocks[] = {{"title", box.content.title, box.content.titlePos},
                  {"tag chip", chip.text, chip.rect.topLeft() + QPointF(4, 1)}};
    // Leaves 40 spare pixels to the right and below, so text that overruns the box shows up as ink
    // there instead of being clipped unseen.
    const QSize canvas = (box.size + QSizeF(40, 40)).toSize();
    for (const auto& [name, block, at] : blocks) {
        SCOPED_TRACE(name);
        // One pixel for antialiased glyph edges.
        const QRectF measured = QRectF(at, block.size).adjusted(-1, -1, 1, 1);
        const QRect atStandard = paintedInk(block, at, canvas, 96);
        // Without this check, empty ink at each density would agree with itself and the comparison
        // below would mean nothing.
        ASSERT_FALSE(atStandard.isEmpty());
        for (int dpi : {96, 120, 144}) {
            const QRect ink = paintedInk(block, at, canvas, dpi);
            EXPECT_TRUE(measured.contains(QRectF(ink))) << dpi << " dpi: ink " << qPrintable(
                QStringLiteral("%1,%2 %3x%4").arg(ink.x()).arg(ink.y()).arg(ink.width()).arg(ink.height()));
            // Stricter than fitting the box: the ink must be the same to the pixel, so a font that
            // scales with the density of the device fails even where there is room.
            EXPECT_EQ(ink, atStandard) << dpi << " dpi";
        }
    }
}

TEST(NodeTextLayout, LineBreaksOfEveryKindStartANewLine) {
    const QFont font = titleFont(13);
    const struct {
        QString text;
        QStringList lines;
    } cases[] = {
        {QStringLiteral("no break at all"), {"no break at all"}},
        {QStringLiteral("first\nsecond\r\nthird\rfourth"), {"first", "second", "third", "fourth"}},
        {QStringLiteral("a\n\nb"), {"a", "", "b"}},
        {QStringLiteral("old\rMac"), {"old", "Mac"}},
    };
    for (const auto& [text, lines] : cases) {
        // The width of 1000 is far beyond these texts, so the lines come from the breaks in the
        // text and not from wrapping. A carriage return with a line feed counts as one break, and
        // an empty line is kept.
        const TextBlock block = layoutTextBlock(text, font, 1000);
        QStringList shown;
        for (const TextBlock::Line& line : block.lines) shown << line.text;
        EXPECT_EQ(shown, lines) << qPrintable(text);
    }
}

// A word too wide for its line breaks after a joining symbol, not at the last letter that fits.
TEST(NodeTextLayout, AWordWiderThanTheLineBreaksAfterItsSymbols) {
    const QFont font = fontOfPixelSize(QGuiApplication::font(), 13);
    const QFontMetricsF metrics(font);
    struct Case {
        QString text;
        QString fits;  // the line width is this text's and a little more
        QStringList lines;
    };
    // In the path, layout_engine is itself too wide for a line the width of src/editor/, so it is
    // broken once more after the underscore. The last case has no symbols and wraps between words
    // as usual.
    const Case cases[] = {
        {QStringLiteral("Configuration&Deployment: stages"), QStringLiteral("Configuration&"),
         {"Configuration&", "Deployment:", "stages"}},
        {QStringLiteral("src/editor/layout_engine"), QStringLiteral("src/editor/"), {"src/editor/", "layout_", "engine"}},
        {QStringLiteral("plain words stay whole"), QStringLiteral("plain words"), {"plain words", "stay whole"}},
    };
    for (const Case& c : cases) {
        // The 4 extra pixels keep rounding from pushing the fitting text to the next line.
        const TextBlock block = layoutTextBlock(c.text, font, metrics.horizontalAdvance(c.fits) + 4);
        QStringList shown;
        // A line broken at a blank may keep that blank at its end, which does not matter here.
        for (const TextBlock::Line& line : block.lines) shown << line.text.trimmed();
        EXPECT_EQ(shown, c.lines) << qPrintable(c.text);
    }
    // Without a symbol to break at, a word still breaks where the line ends, and nothing is lost.
    const QString long_ = QStringLiteral("Supercalifragilisticexpialidocious");
    const TextBlock block = layoutTextBlock(long_, font, metrics.horizontalAdvance(QStringLiteral("Supercali")) + 2);
    QString joined;
    for (const TextBlock::Line& line : block.lines) joined += line.text;
    // Joined without trimming, so a letter dropped or doubled at a break would show.
    EXPECT_EQ(joined, long_);
    EXPECT_GT(block.lines.size(), 1);
}

TEST(NodeSizeMeasurer, HtmlToLines) {
    struct Case {
        QString html;
        bool singleLine;
        QString expected;
    };
    // As one line, each break becomes a blank, so four in a row leave four blanks; as several
    // lines, a longer run shrinks to one empty line. Blanks at the ends go, including one from a
    // non-breaking space. An escaped tag must come out as the text <b>, so entities can be decoded
    // only after the real tags are removed.
    const QList<Case> cases{
        {"<p>a</p><p>b</p>", true, "a b"},
        {"<p>a</p><p>b</p>", false, "a\nb"},
        {"one<BR/>two<br>three", false, "one\ntwo\nthree"},
        {"<ul><li>x</li><li>y</li></ul>", false, "x\ny"},
        {"a<br><br><br><br>b", false, "a\n\nb"},
        {"a<br><br><br><br>b", true, "a    b"},
        {"&amp; &lt;b&gt; &quot;q&quot;&nbsp;", false, "& <b> \"q\""},
        {"  <span>padded</span>  ", false, "padded"},
    };
    for (const Case& c : cases) EXPECT_EQ(htmlToLines(c.html, c.singleLine), c.expected) << qPrintable(c.html);
}

}  // namespace
}  // namespace tarnwell
