// The template catalogue and the document builder (also used for blank maps).

#include "app/library/map_templates.h"

#include "app/library/map_tile_text.h"
#include "app/core/text_helpers.h"

#include <QDateTime>
#include <QSet>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Checks the built-in map templates, the builder for blank maps and the date line shown on a map
// tile. The template tests pick a catalogue entry, build a document with this shared clock and
// walk its nodes to verify tree shape, ids and notes. Node order matters throughout: a parent
// comes before its children, and the first node is the root.
const SystemClock kClock;

// Returns a reference into the list from mapTemplates(), so it relies on that list outliving the
// call. An unknown id throws, which fails the test at the lookup and not at a later check.
const MapTemplate& templateWithId(const QString& id) {
    for (const MapTemplate& entry : mapTemplates())
        if (entry.id == id) return entry;
    throw std::out_of_range("no template");
}

// Repeated ids collapse in the set, so comparing its size with the number of objects reveals a
// duplicate.
QSet<QString> allIds(const MapDocument& document) {
    QSet<QString> ids{document.id};
    for (const MapSheet& sheet : document.sheets) ids << sheet.id;
    for (const MapNode& node : document.nodes) ids << node.id;
    return ids;
}

TEST(MapTemplatesTest, CatalogueOrderAndTrees) {
    struct Expected {
        const char* id;
        const char* documentTitle;
        int nodes;
    };
    const Expected expected[] = {
        {"study", "Topic", 8}, {"tour", "How Tarnwell works", 12}, {"reading", "Book / paper", 8}, {"decision", "Decision", 13}};
    // Has to stop the test on a mismatch, because the loop below indexes four entries.
    ASSERT_EQ(mapTemplates().size(), 4);
    for (int i = 0; i < 4; ++i) {
        const MapTemplate& entry = mapTemplates().at(i);
        EXPECT_EQ(entry.id, QString::fromLatin1(expected[i].id));
        const MapDocument document = entry.build(kClock);
        SCOPED_TRACE(entry.id.toStdString());
        EXPECT_EQ(document.nodes.size(), expected[i].nodes);
        EXPECT_EQ(document.title, QString::fromLatin1(expected[i].documentTitle));
        ASSERT_EQ(document.sheets.size(), 1);
        const MapSheet& sheet = document.sheets.first();
        EXPECT_EQ(sheet.title, document.title);
        EXPECT_EQ(sheet.mapId, document.id);
        // One pass collects the nodes without a parent and the ids met so far. A child listed
        // before its parent fails, as the parent's id is not in seen yet.
        QStringList parentless;
        QSet<QString> seen;
        for (const MapNode& node : document.nodes) {
            if (!node.parentId) parentless << node.id;
            else EXPECT_TRUE(seen.contains(*node.parentId)) << "each node after its parent";
            seen << node.id;
            EXPECT_EQ(node.mapId, document.id);
            EXPECT_EQ(node.sheetId, sheet.id);
            EXPECT_EQ(node.createdAt, document.createdAt);
            EXPECT_FALSE(node.positionX);
        }
        // Comparing whole lists proves two things at once: there is a single root, and it is the
        // one the sheet names.
        EXPECT_EQ(parentless, QStringList{sheet.rootNodeId});
        EXPECT_EQ(document.nodes.first().text, document.title);
        // The 2 stands for the document and its one sheet, so "study" with 8 nodes must give 10
        // ids.
        EXPECT_EQ(allIds(document).size(), document.nodes.size() + 2) << "ids are distinct";
    }
    EXPECT_EQ(templateWithId("tour").subtitle, QStringLiteral("A short tour \u2014 try asking one of its nodes a question"));
}

TEST(MapTemplatesTest, DecisionTreeKeepsTwinNodesApart) {
    const MapDocument document = templateWithId("decision").build(kClock);
    QStringList prosParents;
    QStringList decisions;
    for (const MapNode& node : document.nodes) {
        if (node.text == QStringLiteral("Pros")) prosParents << *node.parentId;
        // One of the two is the root, whose text equals the document title "Decision".
        if (node.text == QStringLiteral("Decision")) decisions << node.id;
    }
    ASSERT_EQ(prosParents.size(), 2);
    EXPECT_NE(prosParents[0], prosParents[1]);
    ASSERT_EQ(decisions.size(), 2);
    EXPECT_NE(decisions[0], decisions[1]);
    // Depth-first: Option A, its Pros and Cons, then Option B.
    QStringList order;
    for (const MapNode& node : document.nodes) order << node.text;
    // Skips the root and the two nodes after it, then takes indices 3 to 9 of the 13 nodes.
    EXPECT_EQ(order.mid(3, 7), (QStringList{"Options", "Option A", "Pros", "Cons", "Option B", "Pros", "Cons"}));
}

TEST(MapTemplatesTest, NotesAreParagraphsOnlyWhenGiven) {
    const MapDocument document = templateWithId("study").build(kClock);
    for (const MapNode& node : document.nodes) {
        if (node.text == QStringLiteral("Concept 1")) {
            EXPECT_FALSE(node.noteHtml);
        }
        if (node.text == QStringLiteral("Sources")) {
            EXPECT_EQ(node.noteHtml, QStringLiteral("<p>Where this came from \u2014 lectures, papers, links.</p>"));
        }
    }
}

TEST(MapTemplatesTest, EveryBuildIsANewMap) {
    const MapTemplate& tour = templateWithId("tour");
    // Same template and same clock for both builds, so ids must not be derived from the title or
    // the position in the tree.
    const QSet<QString> first = allIds(tour.build(kClock));
    const QSet<QString> second = allIds(tour.build(kClock));
    EXPECT_FALSE(first.intersects(second));
}

TEST(MapTemplatesTest, BlankMapDefaults) {
    const MapDocument document = newMapDocument(QStringLiteral("Plans"), kClock);
    EXPECT_EQ(document.title, QStringLiteral("Plans"));
    EXPECT_EQ(document.sourceFormat, SourceFormat::native);
    // Equality requires a single clock reading for both fields; two separate readings could
    // differ.
    EXPECT_EQ(document.createdAt, document.modifiedAt);
    EXPECT_FALSE(document.lastOpened);
    ASSERT_EQ(document.sheets.size(), 1);
    ASSERT_EQ(document.nodes.size(), 1);
    const MapNode& root = document.nodes.first();
    EXPECT_EQ(root.id, document.sheets.first().rootNodeId);
    EXPECT_EQ(root.text, QStringLiteral("Plans"));
    EXPECT_FALSE(root.noteHtml);
    EXPECT_FALSE(root.parentId);
    EXPECT_TRUE(document.settings.showNoteIcons);
    EXPECT_FALSE(document.settings.fitToViewport);
}

TEST(MapTileTextTest, DateLineFollowsTheSort) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    DbMap map;
    // Noon keeps the calendar date well away from midnight, where a small shift in time would
    // change the expected text.
    map.modifiedAt = Timestamp::fromMillisecondsSinceEpoch(QDateTime(QDate(2024, 1, 2), QTime(12, 0)).toMSecsSinceEpoch());
    // The map was never opened, so even the lastOpened sort falls back to the change date.
    EXPECT_EQ(mapDateLine(map, MapSort::lastOpened, english), QStringLiteral("Changed Jan 2, 2024"));
    map.lastOpened = Timestamp::fromMillisecondsSinceEpoch(QDateTime(QDate(2024, 3, 5), QTime(12, 0)).toMSecsSinceEpoch());
    EXPECT_EQ(mapDateLine(map, MapSort::lastOpened, english), QStringLiteral("Opened Mar 5, 2024"));
    // The opening date is set by now, but a name sort still shows the change date.
    EXPECT_EQ(mapDateLine(map, MapSort::nameAsc, english), QStringLiteral("Changed Jan 2, 2024"));
    EXPECT_EQ(abbreviatedDate(map.modifiedAt, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("2. Jan. 2024"));
}

}  // namespace
}  // namespace tarnwell
