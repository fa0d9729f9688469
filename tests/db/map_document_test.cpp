// Whole maps: save then load, the stamps of a save, failures, and the document provider.

#include "app/db/db_errors.h"
#include "app/db/map_document_provider.h"
#include "app/db/map_rows.h"
#include "app/db/stamped_upserts.h"
#include "app/model/model_errors.h"
#include "app/model/stored_json.h"
#include "tests/db/map_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/map_document_text.h"
#include "tests/support/run_task.h"

#include <functional>
#include <vector>

namespace tarnwell {
namespace {

using test::runTask;

Timestamp at(qint64 seconds) { return Timestamp::fromSecondsSinceEpoch(seconds); }

// A plain node on the map "map"; a null parent makes it a root. The text is "Node " and the id,
// which the damage tests look for in the error message, as in "Node n5000". A node for another map
// needs its mapId replaced afterwards.
MapNode node(const QString& id, const QString& sheetId, const std::optional<QString>& parentId) {
    MapNode node;
    node.id = id;
    node.mapId = QStringLiteral("map");
    node.sheetId = sheetId;
    node.parentId = parentId;
    node.text = QStringLiteral("Node ") + id;
    node.createdAt = at(1'700'000'000);
    node.modifiedAt = at(1'700'000'100);
    return node;
}

// Every record kind on two sheets, with optional fields both set and left out.
MapDocument richDocument() {
    // The ids and counts here are relied on further down. The four nodes shift the page limits of
    // largeDocument, and the two sheets take two counter values in
    // SaveTakesOneCounterValuePerBatchAndSheet, so adding a node or a sheet means adjusting those
    // tests.
    MapDocument document;
    document.id = QStringLiteral("map");
    // Holds characters outside ASCII, among them one that takes two QChars and four bytes of
    // UTF-8, so a wrong text conversion on the way in or out shows up.
    document.title = QStringLiteral("Plans – “quoted” 🌱");
    document.sourceFormat = SourceFormat::xmind;
    document.createdAt = at(1'600'000'000);
    document.modifiedAt = at(1'600'000'500);
    document.lastOpened = at(1'600'000'900);
    document.settings.edgeColorConfiguration = {QStringLiteral("#FF0000"), QStringLiteral("#00FF00")};
    document.settings.autoCompactLayout = true;
    document.settings.showNoteIcons = false;
    // The fourth value names the sheet's root node and has to match a node below, "a1" for the
    // first sheet and "b1" for the second.
    document.sheets = {{QStringLiteral("s1"), QStringLiteral("map"), QStringLiteral("First"), QStringLiteral("a1"), 0},
                       {QStringLiteral("s2"), QStringLiteral("map"), QStringLiteral("Second"), QStringLiteral("b1"), 1}};
    // The one node with its optional fields filled; the other three leave them out, so both forms
    // pass through the same save.
    MapNode rich = node(QStringLiteral("a2"), QStringLiteral("s1"), QStringLiteral("a1"));
    rich.noteHtml = QStringLiteral("<p>note</p>");
    rich.detailHtml = QStringLiteral("<p>detail</p>");
    rich.imageRef = QStringLiteral("img.png");
    rich.link = QStringLiteral("node:b1");
    rich.positionX = 10.5;
    rich.positionY = -3.0;
    rich.collapsed = true;
    rich.positionSide = PositionSide::topOrLeft;
    rich.positionManual = true;
    rich.nodeType = NodeType::summary;
    rich.style.shape = NodeShape::diamond;
    rich.style.color = QStringLiteral("#112233");
    rich.style.bold = true;
    rich.style.fontSize = 14.0;
    rich.edgeStyle = NodeEdgeStyle{EdgeStyleType::sharp, QStringLiteral("#445566"), 2.0, DashPattern::dotted};
    rich.icons = {QStringLiteral("star"), QStringLiteral("flag")};
    rich.tags = {QStringLiteral("t1")};
    rich.attributes = {{QStringLiteral("k"), QStringLiteral("v")}, {QStringLiteral("twl.origin"), QStringLiteral("x")}};
    rich.cloud = CloudStyle{QStringLiteral("#AABBCC"), CloudShape::star};
    rich.localisedStyleRef = QStringLiteral("Important");
    rich.task = NodeTask{3, 50, QStringLiteral("ann"), at(1'650'000'000)};
    rich.summaryOf = {QStringLiteral("a1")};
    document.nodes = {node(QStringLiteral("a1"), QStringLiteral("s1"), std::nullopt), rich,
                      node(QStringLiteral("b1"), QStringLiteral("s2"), std::nullopt),
                      node(QStringLiteral("b2"), QStringLiteral("s2"), QStringLiteral("b1"))};
    ArrowLinkStyle arrow;
    arrow.shape = ArrowLinkShape::straight;
    arrow.endArrow = ArrowType::circle;
    arrow.labelFontSize = 9.0;
    // The first relation has a label and a changed style, the second neither, so a missing label
    // must come back as missing and not as an empty text.
    document.edges = {{QStringLiteral("e1"), QStringLiteral("map"), QStringLiteral("s1"), QStringLiteral("a1"),
                       QStringLiteral("a2"), QStringLiteral("label"), arrow},
                      {QStringLiteral("e2"), QStringLiteral("map"), QStringLiteral("s2"), QStringLiteral("b1"),
                       QStringLiteral("b2"), std::nullopt, ArrowLinkStyle{}}};
    NodeStyle named;
    named.italic = true;
    document.namedStyles = {{QStringLiteral("ns1"), QStringLiteral("map"), QStringLiteral("Important"), named}};
    // The first boundary has a title and a style, the second has null for both.
    document.boundaries = {{QStringLiteral("bd1"), QStringLiteral("map"), QStringLiteral("s1"),
                            {QStringLiteral("a1"), QStringLiteral("a2")}, QStringLiteral("Group"), named},
                           {QStringLiteral("bd2"), QStringLiteral("map"), QStringLiteral("s2"),
                            {QStringLiteral("b2")}, std::nullopt, std::nullopt}};
    return document;
}

// The rich document and 9,000 more nodes under its first root: more than two pages of a paged load.
MapDocument largeDocument() {
    MapDocument document = richDocument();
    // Gives 9,004 nodes in all. At 4,096 rows a page that is two full pages and a third of 812.
    for (int i = 0; i < 9000; ++i)
        document.nodes.append(node(QStringLiteral("n%1").arg(i), QStringLiteral("s1"), QStringLiteral("a1")));
    return document;
}

// A second map, "Other", with nothing in it.
MapDocument otherMap() {
    MapDocument other = MapDocument::empty(QStringLiteral("other"));
    // The title also sets this map apart from the bare MapDocument::empty, which saveMapDocument
    // refuses as the placeholder of an unread map.
    other.title = QStringLiteral("Other");
    return other;
}

// The message of the load's DamagedMapError, empty when it fails otherwise or not at all.
QString damageReported(QCoro::Task<MapDocument> load) {
    try {
        // The loaded document is dropped, since the message of a failure is all the callers want.
        runTask(std::move(load));
    } catch (const DamagedMapError& error) {
        // Other exceptions end in the empty text below. The tests compare with a full sentence, so
        // a wrong kind of failure and a load that succeeds both show as a mismatch.
        return error.message();
    } catch (...) {
    }
    return {};
}

// GoogleTest makes a new fixture object for each test. Tests below that count a table's rows or
// expect a first counter of 1 rest on starting with an empty database.
class MapDocuments : public test::MapFixture {};

TEST_F(MapDocuments, SaveThenLoadGivesTheSameDocument) {
    const MapDocument document = richDocument();
    runTask(database_->saveMapDocument(document));
    const MapDocument loaded = runTask(database_->loadMapDocument("map"));
    // Compared through a text form of the whole document, so a mismatch prints both sides; a field
    // which that form leaves out would go unnoticed here.
    EXPECT_EQ(test::mapDocumentText(loaded), test::mapDocumentText(document));
}

// A large map loaded for the editor: the event loop runs between its pages of nodes, a write
// issued meanwhile waits for the load's end (the load reads one state of the file), and the
// document is the one saved, nodes in the order written.
TEST_F(MapDocuments, ALargeMapLoadsBetweenTurnsOfTheEventLoopAndReadsOneState) {
    const MapDocument document = largeDocument();
    runTask(database_->saveMapDocument(document));
    auto load = std::make_shared<LoadedMapDocument>("map");
    // The load holds a share of the object it fills, and the test keeps its own to ask for the
    // state and the document.
    LoadedMapDocument::start(load, makeKeptMapDocument(database_, "map"));
    EXPECT_EQ(load->state(), MapDocumentState::loading) << "the load waits for a turn";
    // The write starts inside the queued call but is awaited much later, so its task has to live
    // out here.
    std::optional<QCoro::Task<>> write;
    QObject receiver;
    // A queued call runs when the event loop gets a turn and not before. Were the load to finish
    // without giving one, write would still be empty at the check below.
    QMetaObject::invokeMethod(
        &receiver,
        [&] {
            write.emplace(database_->runStatement(QStringLiteral("DELETE FROM nodes WHERE id = 'n8999'")));
            EXPECT_FALSE(write->isReady()) << "the write waits for the load";
        },
        Qt::QueuedConnection);
    const MapDocument loaded = runTask(load->document());
    // Has to stop the test, because the task is taken out of the optional further down.
    ASSERT_TRUE(write.has_value()) << "the event loop ran during the load";
    // The deleted node "n8999" is the last one written and lies on the last page. Had the write
    // slipped in between two pages, the node would be missing here.
    EXPECT_EQ(test::mapDocumentText(loaded), test::mapDocumentText(document)) << "read before the write";
    runTask(std::move(*write));
    // The held write did take effect once the load was over: exactly one node fewer.
    EXPECT_EQ(runTask(database_->loadMapDocument(QStringLiteral("map"))).nodes.size(), document.nodes.size() - 1);
    // No transaction set aside for the load's turns may be left behind.
    EXPECT_EQ(database_->suspendedTransactions(), 0);
}

// A damaged row on a later page fails a paged load and is named: the first page in row order that
// holds one tells it, and within a page a row that cannot be mapped comes before one that cannot
// be converted. Other maps stay readable.
TEST_F(MapDocuments, ADamagedRowOnALaterPageFailsAPagedLoadAndIsNamed) {
    // Pages of 4,096 rows: n0 .. n4091, n4092 .. n8187, n8188 .. n8999.
    const struct {
        // Broken JSON and '{}' in place of a list fail when a column is converted. 1e300 fails
        // earlier: it does not fit a 64-bit integer, so SQLite keeps it as a REAL even in an
        // INTEGER column, and the row cannot be mapped.
        std::vector<const char*> damage;
        // The last three cases settle which of two damaged rows is told. "n4500" and "n6000" share
        // the second page, so the unmappable "n6000" wins over the earlier row. "n5000" lies a
        // page before "n8500" and wins though it merely fails to convert. "n50" and "n100" share
        // the first page, so "n100" wins.
        const char* named;
    } cases[] = {
        {{"UPDATE nodes SET style_json = '{x' WHERE id = 'n5000'"}, "Node n5000"},
        {{"UPDATE nodes SET created_at = 1e300 WHERE id = 'n8500'"}, "Node n8500"},
        {{"UPDATE nodes SET rev_counter = 1e300 WHERE id = 'n7000'"}, "Node n7000"},
        {{"UPDATE nodes SET tags_json = '{}' WHERE id = 'n4500'",
          "UPDATE nodes SET modified_at = 1e300 WHERE id = 'n6000'"},
         "Node n6000"},
        {{"UPDATE nodes SET style_json = '{x' WHERE id = 'n5000'",
          "UPDATE nodes SET modified_at = 1e300 WHERE id = 'n8500'"},
         "Node n5000"},
        {{"UPDATE nodes SET modified_at = 1e300 WHERE id = 'n100'",
          "UPDATE nodes SET style_json = '{x' WHERE id = 'n50'"},
         "Node n100"},
    };
    // Saved once ahead of the loop; the damage touches other rows, so this map must open in each
    // case.
    runTask(database_->saveMapDocument(otherMap()));
    for (const auto& c : cases) {
        runTask(database_->saveMapDocument(largeDocument()));  // mends the previous case's damage
        for (const char* damage : c.damage) run(QString::fromUtf8(damage));
        // A new capture for each case, so lines logged for an earlier one are not counted.
        const test::LogCapture log;
        // The second argument asks for the load in pages; without it the map is read in one go.
        const QString paged = damageReported(database_->loadMapDocument("map", true));
        EXPECT_EQ(paged, QStringLiteral("The node \u201C") + QString::fromUtf8(c.named) +
                             QStringLiteral("\u201D of this map is damaged, so the map cannot be opened. Your other "
                                            "maps are safe."))
            << c.damage.front();
        // One line per failed load, also where two rows are damaged.
        EXPECT_EQ(log.linesWith(QStringLiteral("[map] a part of the map cannot be read")).size(), 1)
            << c.damage.front();
        // Read while the first map is still damaged, to show that the damage does not reach beyond
        // its own map.
        EXPECT_EQ(runTask(database_->loadMapDocument("other", true)).title, QStringLiteral("Other"));
    }
    // A load that fails between pages has to end its transaction just as a finished one does.
    EXPECT_EQ(database_->suspendedTransactions(), 0);
}

// Closed while a page of a paged load is being read: the load ends as one that finds the database
// closed, and the database stays closed.
TEST_F(MapDocuments, ADatabaseClosedDuringAPagedLoadEndsItAsClosed) {
    runTask(database_->saveMapDocument(largeDocument()));
    auto load = std::make_shared<LoadedMapDocument>("map");
    LoadedMapDocument::start(load, makeKeptMapDocument(database_, "map"));
    // Must hold before the close is queued: had the load already finished, the close would come
    // too late to interrupt anything.
    ASSERT_EQ(load->state(), MapDocumentState::loading);
    QObject receiver;
    // Waits in the event queue, so the database closes during a turn the load gives up and not
    // before the load has begun.
    QMetaObject::invokeMethod(&receiver, [&] { database_->close(); }, Qt::QueuedConnection);
    // Waiting for the document does not throw in this case. It yields the placeholder, and the
    // state is what tells a reader that nothing was read.
    const MapDocument placeholder = runTask(load->document());
    EXPECT_EQ(load->state(), MapDocumentState::databaseClosed);
    EXPECT_TRUE(isUnreadMapPlaceholder(placeholder));
    // Asked directly, the database reports the closure as an exception; turning it into a
    // placeholder is the work of LoadedMapDocument. It also shows that the interrupted load did
    // not open the database again.
    EXPECT_THROW(runTask(database_->loadMapDocument("map", true)), DatabaseClosedException);
}

// Rows of two maps written in turns share every page's range of rowids: each map's load gives its
// own rows only, in the order written, as the load in one read does.
TEST_F(MapDocuments, APagedLoadOfMapsWrittenInTurnsGivesEachItsOwnRowsInOrder) {
    runTask(database_->saveMapDocument(richDocument()));
    MapDocument other = otherMap();
    other.sheets = {{QStringLiteral("o1"), QStringLiteral("other"), QStringLiteral("Only"), QStringLiteral("o0"), 0}};
    other.nodes = {node(QStringLiteral("o0"), QStringLiteral("o1"), std::nullopt)};
    // The helper puts its nodes on "map", so the owner has to be corrected before the save.
    other.nodes[0].mapId = QStringLiteral("other");
    runTask(database_->saveMapDocument(other));
    // Inserts 9,000 nodes in one statement, odd numbers for "map" and even ones for "other".
    // Neighbouring rowids thus belong to different maps, which two separate saves would not bring
    // about.
    run(QStringLiteral("WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 8999) "
                       "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                       "SELECT 'n' || n, iif(n % 2, 'map', 'other'), iif(n % 2, 's1', 'o1'), iif(n % 2, 'a1', 'o0'), "
                       "'Node n' || n, 1700000000, 1700000000 + n FROM i"));
    const struct {
        const char* map;
        // The nodes that saveMapDocument wrote before the bulk insert, so they lead the expected
        // order.
        QStringList first;
        int odd;  // the numbered nodes' n % 2
    } cases[] = {
        {"map", {"a1", "a2", "b1", "b2"}, 1},
        {"other", {"o0"}, 0},
    };
    for (const auto& c : cases) {
        QStringList expected = c.first;
        // The remainder doubles as the starting number: 1 gives n1, n3 up to n8999, and 0 gives
        // n0, n2 up to n8998, 4,500 for each map.
        for (int n = c.odd; n < 9000; n += 2) expected << QStringLiteral("n%1").arg(n);
        const MapDocument paged = runTask(database_->loadMapDocument(QString::fromUtf8(c.map), true));
        QStringList ids;
        for (const MapNode& loaded : paged.nodes) ids << loaded.id;
        EXPECT_EQ(ids, expected) << c.map;
        // The ids prove the order; this compares the full content of the paged load with that of
        // the load in one read.
        EXPECT_EQ(test::mapDocumentText(paged),
                  test::mapDocumentText(runTask(database_->loadMapDocument(QString::fromUtf8(c.map)))))
            << c.map;
    }
}

// A large map saved with turns: the event loop runs while its rows go in, a statement issued
// meanwhile waits for the commit and then finds the map whole, and the map loads as saved.
TEST_F(MapDocuments, ALargeMapSavedWithTurnsLetsTheWindowAnswerAndHoldsOtherStatements) {
    MapDocument document = richDocument();
    // Sized from the constant that sets how many rows go in between two turns, so the save still
    // has to pause several times if that constant changes.
    for (int i = 0; i < 3 * int(kStampedRowsBetweenTurns); ++i)
        document.nodes.append(node(QStringLiteral("n%1").arg(i), QStringLiteral("s1"), QStringLiteral("a1")));
    // The second argument lets the save give turns to the event loop; the tests that leave it out
    // save without asking for them.
    auto save = database_->saveMapDocument(document, true);
    EXPECT_FALSE(save.isReady()) << "the save waits for a turn";
    bool answered = false;
    // Started in the queued call and awaited after the save, hence kept outside the lambda.
    std::optional<QCoro::Task<QList<SqlRow>>> count;
    QObject receiver;
    QMetaObject::invokeMethod(
        &receiver,
        [&] {
            answered = true;
            // Issued while rows are still going in. Its result is read after the save, so it shows
            // whether the statement saw a half-written map.
            count.emplace(database_->selectRows(QStringLiteral("SELECT count(*) AS n FROM nodes")));
        },
        Qt::QueuedConnection);
    runTask(std::move(save));
    EXPECT_TRUE(answered) << "the event loop ran during the save";
    ASSERT_TRUE(count.has_value());
    const QList<SqlRow> rows = runTask(std::move(*count));
    // Counts the whole table, which holds this one map. A count taken between two batches would be
    // smaller.
    EXPECT_EQ(std::get<qint64>(rows.first().value(QStringLiteral("n"))), document.nodes.size());
    EXPECT_EQ(test::mapDocumentText(runTask(database_->loadMapDocument("map"))), test::mapDocumentText(document));
    EXPECT_EQ(database_->suspendedTransactions(), 0);
}

// U+FEFF at the start of a text is the text's own character: a title of that one character
// came back empty once.
TEST_F(MapDocuments, TextsStartingWithFeffComeBackWhole) {
    const QString feff(QChar(0xFEFF));
    MapDocument document = richDocument();
    document.title = feff;
    document.sheets[0].title = feff + QStringLiteral("sheet");
    document.nodes[0].text = feff;
    // Two marks in a row: a reader that strips a leading one would still leave the other, so the
    // loss is seen as a shorter text and not as an empty one.
    document.nodes[1].text = feff + feff + QStringLiteral("two");
    document.nodes[1].noteHtml = feff + QStringLiteral("<p>note</p>");
    // Tags and attributes are stored inside JSON columns, so the mark takes a different way here
    // than in the plain text columns.
    document.nodes[1].tags = {feff + QStringLiteral("tag")};
    document.nodes[1].attributes = {{feff, feff + QStringLiteral("v")}};
    document.edges[0].label = feff;
    runTask(database_->saveMapDocument(document));
    const MapDocument loaded = runTask(database_->loadMapDocument("map"));
    // The title and this node's text consist of the mark alone, so they are also compared directly
    // and do not depend on how the text form shows them.
    EXPECT_EQ(loaded.title, feff);
    EXPECT_EQ(loaded.nodes[0].text, feff);
    EXPECT_EQ(test::mapDocumentText(loaded), test::mapDocumentText(document));
}

TEST_F(MapDocuments, NodesLoadInTheOrderTheyWereWrittenNotByTheirIds) {
    MapDocument document = richDocument();
    const MapNode root = node(QStringLiteral("r"), QStringLiteral("s1"), std::nullopt);
    // Replaces both sheets by one whose root is the new node "r".
    document.sheets = {{QStringLiteral("s1"), QStringLiteral("map"), QStringLiteral("First"), root.id, 0}};
    document.nodes = {root};
    // Siblings whose ids sort against their order, the way random ids do.
    for (const char* id : {"c", "a", "d", "b"}) document.nodes << node(QString::fromLatin1(id), "s1", root.id);
    // Relations and boundaries of the rich document name nodes that are no longer in it, so they
    // go as well.
    document.edges.clear();
    document.boundaries.clear();
    runTask(database_->saveMapDocument(document));
    // The id "0" sorts before the letters used above, yet the node is written last. It is not
    // added to document, so the second save does not know of it.
    const MapNode added = node(QStringLiteral("0"), QStringLiteral("s1"), root.id);
    runTask(database_->insertNode(nodesCompanionFromNode(added)));
    // Saving again keeps each row where it was.
    runTask(database_->saveMapDocument(document));

    // An order by id would put "0" first. If saving deleted and reinserted rows, the five nodes of
    // the document would get new rowids and land behind "0"; instead they keep their places, and
    // the node unknown to the document stays.
    QStringList order;
    for (const MapNode& loaded : runTask(database_->loadMapDocument("map")).nodes) order << loaded.id;
    EXPECT_EQ(order, QStringList({"r", "c", "a", "d", "b", "0"}));
}

// Neighbouring nodes mostly share their column JSON; each row must still get its own node's text,
// also where two values are close enough to compare equal as numbers, and whichever one field of a
// value differs from the row before.
TEST(NodeRows, EachRowCarriesTheJsonOfItsOwnNode) {
    using Change = void (*)(MapNode&);
    // Neighbours are picked to be easily confused. 0.0 and -0.0 compare equal as numbers but are
    // written differently, and -0.0 stands twice so that an unchanged neighbour occurs as well.
    // When a new field is added to one of these values, it needs an entry here, or a row that
    // wrongly takes over its neighbour's text would pass.
    const Change changes[] = {
        [](MapNode&) {},
        [](MapNode& n) { n.style.borderWidth = 0.0; },
        [](MapNode& n) { n.style.borderWidth = -0.0; },
        [](MapNode& n) { n.style.borderWidth = -0.0; },
        [](MapNode& n) { n.style.fontFamily = QStringLiteral("A"); },
        [](MapNode& n) { n.style.fontFamily = QStringLiteral("B"); },
        [](MapNode& n) { n.style.shape = NodeShape::oval; },
        [](MapNode& n) { n.style.color = QStringLiteral("#111111"); },
        [](MapNode& n) { n.style.backgroundColor = QStringLiteral("#222222"); },
        [](MapNode& n) { n.style.borderColor = QStringLiteral("#333333"); },
        [](MapNode& n) { n.style.borderDash = DashPattern::dotted; },
        [](MapNode& n) { n.style.borderWidthLikeEdge = true; },
        [](MapNode& n) { n.style.borderColorLikeEdge = true; },
        [](MapNode& n) { n.style.borderDashLikeEdge = true; },
        [](MapNode& n) { n.style.fontSize = 12.0; },
        [](MapNode& n) { n.style.bold = true; },
        [](MapNode& n) { n.style.italic = true; },
        [](MapNode& n) { n.style.strikethrough = true; },
        [](MapNode& n) { n.style.underline = true; },
        [](MapNode& n) { n.style.textAlign = TextAlign::right; },
        [](MapNode& n) { n.style.maxWidth = 200.0; },
        [](MapNode& n) { n.style.minWidth = 20.0; },
        [](MapNode& n) { n.style.uniformShape = true; },
        [](MapNode& n) { n.style.vgapQuantity = 3.0; },
        [](MapNode& n) { n.style.horizontalMargin = 4.0; },
        [](MapNode& n) { n.style.verticalMargin = 5.0; },
        [](MapNode& n) { n.style.iconSize = 16.0; },
        [](MapNode& n) { n.icons = {QStringLiteral("a")}; },
        [](MapNode& n) { n.icons = {QStringLiteral("b")}; },
        [](MapNode& n) { n.tags = {QStringLiteral("t")}; },
        [](MapNode& n) { n.summaryOf = {QStringLiteral("s")}; },
        [](MapNode& n) {
            n.attributes = {{QStringLiteral("k"), QStringLiteral("v")}};
        },
        [](MapNode& n) {
            n.attributes = {{QStringLiteral("k"), QStringLiteral("w")}};
        },
        [](MapNode& n) {
            // Differs from the entry before in the key alone, as that one differs from its own
            // predecessor in the value alone, so both halves of an attribute have to be compared.
            n.attributes = {{QStringLiteral("j"), QStringLiteral("w")}};
        },
        [](MapNode& n) { n.cloud = CloudStyle{}; },
        [](MapNode& n) {
            n.cloud = CloudStyle{QStringLiteral("#000000"), CloudShape::star};
        },
        [](MapNode& n) {
            // The same colour as before with another shape, so comparing the colour is not enough.
            n.cloud = CloudStyle{QStringLiteral("#000000"), CloudShape::arc};
        },
        [](MapNode& n) { n.edgeStyle = NodeEdgeStyle{}; },
        [](MapNode& n) { n.edgeStyle = NodeEdgeStyle{EdgeStyleType::sharp}; },
        [](MapNode& n) {
            n.edgeStyle = NodeEdgeStyle{EdgeStyleType::bezier, QStringLiteral("#444444")};
        },
        [](MapNode& n) {
            n.edgeStyle = NodeEdgeStyle{EdgeStyleType::bezier, std::nullopt, 2.0};
        },
        [](MapNode& n) {
            // After a width of 2.0 come -0.0 and then 0.0, the pair of equal numbers with
            // different texts again, this time inside an optional.
            n.edgeStyle = NodeEdgeStyle{EdgeStyleType::bezier, std::nullopt, -0.0};
        },
        [](MapNode& n) {
            n.edgeStyle = NodeEdgeStyle{EdgeStyleType::bezier, std::nullopt, 0.0};
        },
        [](MapNode& n) {
            n.edgeStyle = NodeEdgeStyle{EdgeStyleType::bezier, std::nullopt, 0.0, DashPattern::dashed};
        },
        [](MapNode& n) { n.task = NodeTask{}; },
        [](MapNode& n) { n.task = NodeTask{1}; },
        [](MapNode& n) {
            n.task = NodeTask{std::nullopt, 50};
        },
        [](MapNode& n) {
            n.task = NodeTask{std::nullopt, std::nullopt, QStringLiteral("Ann")};
        },
        [](MapNode& n) {
            n.task = NodeTask{{}, {}, {}, Timestamp::fromMicrosecondsSinceEpoch(1'000'000, true)};
        },
        [](MapNode& n) {
            // The same number of microseconds as the entry before with the second argument
            // flipped; the next entry keeps the flag and moves on by one microsecond.
            n.task = NodeTask{{}, {}, {}, Timestamp::fromMicrosecondsSinceEpoch(1'000'000, false)};
        },
        [](MapNode& n) {
            n.task = NodeTask{{}, {}, {}, Timestamp::fromMicrosecondsSinceEpoch(1'000'001, false)};
        },
        [](MapNode&) {},
    };
    // Starts from a default node each time, so a change does not pile up on earlier ones and two
    // neighbours differ in nothing but their own changes.
    const auto changed = [](Change change) {
        MapNode node;
        node.id = QStringLiteral("n");
        change(node);
        return node;
    };
    // Each change once right after the one before it, then once between unchanged nodes.
    QList<MapNode> nodes;
    for (const Change change : changes) nodes << changed(change);
    // Here each changed node is followed by a default one, so the way back to the unset value is
    // tried for every change too.
    for (const Change change : changes) nodes << changed(change) << MapNode{};
    // The rows must be built in list order, one call after another, because the row built just
    // before is what could leak into the next.
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const MapNode& node = nodes[i];
        const NodesCompanion row = nodesCompanionFromNode(node);
        // The expected text is written afresh from this node, so text carried over from a
        // neighbour shows as a difference; the index tells which entry it was.
        EXPECT_EQ(row.styleJson.value(), storedJsonText(node.style)) << i;
        EXPECT_EQ(row.iconsJson.value(), storedJsonText(node.icons)) << i;
        EXPECT_EQ(row.tagsJson.value(), storedJsonText(node.tags)) << i;
        EXPECT_EQ(row.summaryOfJson.value(), storedJsonText(node.summaryOf)) << i;
        EXPECT_EQ(row.attributesJson.value(), storedJsonText(node.attributes)) << i;
        // A node without a cloud must give a null column and not the JSON of an empty cloud. The
        // same holds for the edge style and the task below.
        EXPECT_EQ(row.cloudJson.value(), node.cloud ? std::optional(storedJsonText(*node.cloud)) : std::nullopt) << i;
        EXPECT_EQ(row.edgeStyleJson.value(),
                  node.edgeStyle ? std::optional(storedJsonText(*node.edgeStyle)) : std::nullopt)
            << i;
        EXPECT_EQ(row.taskJson.value(), node.task ? std::optional(storedJsonText(*node.task)) : std::nullopt) << i;
    }
}

// The counterpart of the node test for relations, which have a single JSON column, the style.
TEST(EdgeRows, EachRowCarriesTheJsonOfItsOwnEdge) {
    using Change = void (*)(ArrowLinkStyle&);
    // The widths 0.0 and -0.0 stand side by side for the same reason as in the node test: equal as
    // numbers, different as text.
    const Change changes[] = {
        [](ArrowLinkStyle&) {},
        [](ArrowLinkStyle& s) { s.shape = ArrowLinkShape::straight; },
        [](ArrowLinkStyle& s) { s.color = QStringLiteral("#555555"); },
        [](ArrowLinkStyle& s) { s.width = 0.0; },
        [](ArrowLinkStyle& s) { s.width = -0.0; },
        [](ArrowLinkStyle& s) { s.transparency = 80; },
        [](ArrowLinkStyle& s) { s.dash = DashPattern::closeDots; },
        [](ArrowLinkStyle& s) { s.startArrow = ArrowType::circle; },
        [](ArrowLinkStyle& s) { s.endArrow = ArrowType::none; },
        [](ArrowLinkStyle& s) { s.labelFontSize = 9.0; },
        [](ArrowLinkStyle& s) { s.labelFontFamily = QStringLiteral("Serif"); },
    };
    const auto changed = [](Change change) {
        MapEdge edge;
        change(edge.style);
        return edge;
    };
    QList<MapEdge> edges;
    for (const Change change : changes) edges << changed(change);
    // Alternates with default relations, so each changed style is also followed by an unchanged
    // one.
    for (const Change change : changes) edges << changed(change) << MapEdge{};
    for (qsizetype i = 0; i < edges.size(); ++i)
        EXPECT_EQ(edgesCompanionFromEdge(edges[i]).styleJson.value(), storedJsonText(edges[i].style)) << i;
}

// The counters follow the order of writing: the map takes 1, the two sheets 2 and 3, then nodes 4,
// edges 5, named styles 6 and boundaries 7, which leaves 8 as the next. All rows of a batch share
// its value, whatever their number.
TEST_F(MapDocuments, SaveTakesOneCounterValuePerBatchAndSheet) {
    runTask(database_->saveMapDocument(richDocument()));
    // map, two sheets, nodes, edges, named styles, boundaries.
    EXPECT_EQ(scalar("SELECT rev_counter_next FROM maps WHERE id = 'map'"), SqlValue(qint64(8)));
    const struct {
        const char* table;
        qint64 counter;
    } cases[] = {{"maps", 1}, {"nodes", 4}, {"edges", 5}, {"named_styles", 6}, {"boundaries", 7}};
    // DISTINCT folds the rows of a table into one value when they share a counter, as the four
    // nodes do with 4.
    for (const auto& entry : cases)
        EXPECT_EQ(scalar(QStringLiteral("SELECT DISTINCT rev_counter FROM ") + entry.table), SqlValue(entry.counter))
            << entry.table;
    EXPECT_EQ(rows("SELECT rev_counter FROM sheets ORDER BY rev_counter").size(), 2);
    runTask(database_->saveMapDocument(richDocument()));
    // Saving the same document again takes seven new values, 8 to 14, although nothing in it has
    // changed.
    EXPECT_EQ(scalar("SELECT rev_counter_next FROM maps WHERE id = 'map'"), SqlValue(qint64(15)));
}

TEST_F(MapDocuments, SaveKeepsEmbeddingsAndRowsNoLongerInTheDocument) {
    MapDocument document = richDocument();
    document.edges.clear();
    runTask(database_->saveMapDocument(document));
    // Written straight into the table, because the document saved here carries no embedding; a
    // save that replaced whole rows would wipe it.
    run("UPDATE nodes SET embedding = x'0102' WHERE id = 'a1'");
    // Taken after the first save, so the final check measures the second save alone.
    const SqlValue counterBefore = scalar("SELECT rev_counter_next FROM maps");
    // Drops "b2" from the document. Its row must survive, which is why four nodes are still
    // counted below.
    document.nodes.removeLast();
    // In contrast to a missing row, a field left empty in a record that is saved does overwrite:
    // last_opened becomes null.
    document.lastOpened.reset();
    runTask(database_->saveMapDocument(document));
    EXPECT_EQ(scalar("SELECT embedding FROM nodes WHERE id = 'a1'"), SqlValue(QByteArray("\x01\x02", 2)));
    EXPECT_EQ(count("nodes"), 4);
    EXPECT_TRUE(isNull(scalar("SELECT last_opened FROM maps")));
    EXPECT_EQ(count("edges"), 0);
    // map, two sheets, nodes, named styles, boundaries: no edges stamp for the empty list.
    EXPECT_EQ(std::get<qint64>(scalar("SELECT rev_counter_next FROM maps")), std::get<qint64>(counterBefore) + 6);
}

TEST_F(MapDocuments, FailureInTheLastStepLeavesNothingOfTheSave) {
    runTask(database_->saveMapDocument(richDocument()));
    const QList<SqlRow> mapsBefore = dump("maps");
    const QList<SqlRow> nodesBefore = dump("nodes");
    // Boundaries are the last batch of a save, so the earlier batches have gone through by the
    // time this fails. The rows exist from the first save, which is why the refusal is placed on
    // UPDATE and not on INSERT.
    failOn("UPDATE", "boundaries", "1");
    MapDocument changed = richDocument();
    changed.title = QStringLiteral("Changed");
    changed.nodes[0].text = QStringLiteral("Changed");
    // The error has to reach the caller, and the comparisons below show that the batches written
    // before it were taken back.
    EXPECT_THROW(runTask(database_->saveMapDocument(changed)), SqliteException);
    EXPECT_EQ(dump("maps"), mapsBefore);
    EXPECT_EQ(dump("nodes"), nodesBefore);
    EXPECT_EQ(test::mapDocumentText(runTask(database_->loadMapDocument("map"))), test::mapDocumentText(richDocument()));
}

// A failure the engine answers by rolling back the whole save (disk full, an I/O error) ends the
// save: nothing of it is written again outside the transaction, even where a second try would pass.
TEST_F(MapDocuments, ASaveTheEngineRolledBackWritesNothingMore) {
    // Refuses the node only as the stamped batch writes it, carrying its origin.
    run("CREATE TEMP TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.id = 'b1' AND NEW.origin_id IS NOT NULL "
        "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    // RAISE(ROLLBACK) ends the whole transaction and not just the statement. The trigger lets a
    // "b1" without an origin pass, so a second try that wrote the node unstamped would succeed and
    // leave a row for the counts below to find.
    EXPECT_THROW(runTask(database_->saveMapDocument(richDocument())), SqliteException);
    // The map, the sheets and two nodes come before "b1" in the save, so zero rows in these tables
    // also proves that the earlier batches are gone.
    for (const char* table : {"maps", "sheets", "nodes", "edges", "named_styles", "boundaries"})
        EXPECT_EQ(count(table), 0) << table;
}

TEST_F(MapDocuments, LoadFallsBackForForeignNamesAndMissingColumns) {
    addMap("m");
    addSheet("s1", "m");
    // Neither the unknown format nor the missing settings count as damage: the load falls back to
    // the native format and default settings.
    run("UPDATE maps SET source_format = 'word', properties_json = NULL");
    addNode("n", "m");
    // An unknown type, an empty side and null JSON columns each lead to the default, whereas
    // malformed JSON makes the load fail, as the damage tests show.
    run("UPDATE nodes SET node_type = 'strange', position_side = '', style_json = NULL, icons_json = NULL");
    // Names a sheet that does not exist. Such a relation is left out of the document without
    // failing the load.
    run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES ('lost', 'm', 'other', 'n', 'n')");
    const MapDocument document = runTask(database_->loadMapDocument("m"));
    EXPECT_EQ(document.sourceFormat, SourceFormat::native);
    EXPECT_EQ(toJsonText(document.settings), toJsonText(MapSettings{}));
    // Stops the test here if the node is missing, since the checks below index into the list.
    ASSERT_EQ(document.nodes.size(), 1);
    EXPECT_EQ(document.nodes[0].nodeType, NodeType::normal);
    EXPECT_EQ(document.nodes[0].positionSide, PositionSide::bottomOrRight);
    EXPECT_EQ(toJsonText(document.nodes[0].style), toJsonText(NodeStyle{}));
    EXPECT_TRUE(document.edges.isEmpty()) << "a relation on no sheet of the map is not loaded";
}

TEST_F(MapDocuments, LoadFailures) {
    try {
        runTask(database_->loadMapDocument("nowhere"));
        FAIL() << "no error";
    } catch (const Error& error) {
        // A map that does not exist is reported by its id, in words of its own and not as a
        // damaged map.
        EXPECT_EQ(error.message(), "Map nowhere not found");
    }
}

// One damaged row keeps its map closed; the message names the part in words, the log the details.
TEST_F(MapDocuments, ADamagedRowNamesItsPartOfTheMapAndLogsWhatTheReaderFound) {
    const struct {
        // Each statement spoils one row of the rich document. A node, sheet, style or boundary is
        // named by its text or title; "b2" has its text blanked as well, so the message must do
        // without a name.
        const char* damage;
        // The start of the message; the ending they share is added at the comparison.
        const char* said;
        const char* logged;  // table, row and the reader's error kind
    } cases[] = {
        {"UPDATE nodes SET style_json = '{x' WHERE id = 'a2'", "The node \u201CNode a2\u201D of this map is damaged",
         "table=nodes row=a2 err=StoredJsonSyntaxError"},
        {"UPDATE nodes SET created_at = 1e300 WHERE id = 'b1'", "The node \u201CNode b1\u201D of this map is damaged",
         "table=nodes row=b1 err=FormatException"},
        {"UPDATE nodes SET node_text = ' ', tags_json = '{}' WHERE id = 'b2'", "A node of this map is damaged",
         "table=nodes row=b2 err=StoredJsonTypeError"},
        {"UPDATE sheets SET display_order = 1e300 WHERE id = 's2'",
         "The sheet \u201CSecond\u201D of this map is damaged", "table=sheets row=s2"},
        {"UPDATE edges SET style_json = '[' WHERE id = 'e2'", "A relation of this map is damaged",
         "table=edges row=e2"},
        {"UPDATE named_styles SET style_json = 'nope'", "The style \u201CImportant\u201D of this map is damaged",
         "table=named_styles row=ns1"},
        {"UPDATE boundaries SET node_ids_json = '{\"a\": 1}' WHERE id = 'bd1'",
         "The boundary \u201CGroup\u201D of this map is damaged", "table=boundaries row=bd1"},
        {"UPDATE maps SET properties_json = '{\"autoCompactLayout\": \"yes\"}' WHERE id = 'map'",
         "The details of this map (its title, dates or settings) are damaged",
         "table=maps row=map err=StoredJsonTypeError"},
        {"UPDATE maps SET modified_at = 1e300 WHERE id = 'map'",
         "The details of this map (its title, dates or settings) are damaged",
         "table=maps row=map err=FormatException"},
    };
    runTask(database_->saveMapDocument(otherMap()));
    for (const auto& c : cases) {
        runTask(database_->saveMapDocument(richDocument()));  // mends the previous case's damage
        run(QString::fromUtf8(c.damage));
        const test::LogCapture log;
        try {
            runTask(database_->loadMapDocument("map"));
            // Records the failure and carries on, so one case that loads by mistake does not hide
            // the results of the rest.
            ADD_FAILURE() << "no error: " << c.damage;
        } catch (const DamagedMapError& error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(c.said) +
                                           QStringLiteral(", so the map cannot be opened. Your other maps are safe."))
                << c.damage;
            // The reader's own error stays attached to the one meant for the user.
            EXPECT_TRUE(error.cause()) << c.damage;
        }
        const QStringList lines = log.linesWith(QStringLiteral("[map] a part of the map cannot be read"));
        // Has to stop the test, as the line is indexed next; it also rules out that one damage is
        // logged twice.
        ASSERT_EQ(lines.size(), 1) << c.damage;
        EXPECT_TRUE(lines[0].contains(QStringLiteral("map=map ") + QString::fromUtf8(c.logged)))
            << lines[0].toStdString();
        EXPECT_FALSE(lines[0].contains(QStringLiteral("json.exception"))) << "no reader's text in the log";
        EXPECT_EQ(runTask(database_->loadMapDocument("other")).title, QStringLiteral("Other")) << c.damage;
    }
}

// Reading part of a map: only its own rows, in the order written, and a damaged row among those
// read is reported as a load reports it while one left unread stays unnoticed; the read that also
// gives every link does the same.
TEST_F(MapDocuments, PartsOfAMapReadOnlyItsRowsInTheOrderWritten) {
    runTask(database_->saveMapDocument(richDocument()));
    MapDocument other = MapDocument::empty(QStringLiteral("other"));
    // Lies on another map but has the parent "a1" of this one, and the filter below asks for it by
    // id. It must not turn up in any result.
    MapNode stranger = node(QStringLiteral("x"), QStringLiteral("s9"), QStringLiteral("a1"));
    stranger.mapId = other.id;
    other.nodes = {stranger};
    runTask(database_->saveMapDocument(other));
    // Sorts first by id but is written last, so the two orders can be told apart.
    const MapNode late = node(QStringLiteral("0"), QStringLiteral("s1"), QStringLiteral("a2"));
    runTask(database_->insertNode(nodesCompanionFromNode(late)));
    // Origins that sort against the order written, as the index on them does.
    run(QStringLiteral("UPDATE nodes SET origin_id = 'o' || (100 - rowid)"));

    // In the order written, with null for a root; the stranger "x" is absent.
    const QList<std::pair<QString, std::optional<QString>>> links{
        {"a1", std::nullopt}, {"a2", "a1"}, {"b1", std::nullopt}, {"b2", "b1"}, {"0", "a2"}};
    EXPECT_EQ(runTask(database_->parentLinksOfMap("map")), links);

    // Chooses "0" and "a2" by id and "b2" by its parent. "x" matches too but belongs to the other
    // map. Because of the bare OR, the condition stays within one map only if the reader brackets
    // it before adding its own.
    const SqlFilter chosen{QStringLiteral("id IN ('0', 'x', 'a2') OR parent_id = ?"), {QStringLiteral("b1")}};
    // Both ways of reading run through the same checks, so they must agree on rows, order and
    // errors.
    const std::function<QList<NodeReading>()> readers[] = {
        [&] { return runTask(database_->loadNodesWhere("map", chosen)); },
        [&] {
            // This read returns the links of the whole map along with the chosen nodes, so the
            // links are checked against the same list.
            auto [linksRead, nodes] = runTask(database_->linksAndNodesWhere("map", chosen));
            EXPECT_EQ(linksRead, links);
            return nodes;
        },
    };
    for (const auto& readNodes : readers) {
        QStringList read;
        for (const NodeReading& reading : readNodes()) read << reading.node.id;
        EXPECT_EQ(read, QStringList({"a2", "b2", "0"}));
    }

    // Expects both readers to fail and to name the node by its text, in the words a whole load
    // uses.
    const auto expectNamed = [&](const char* node) {
        for (const auto& readNodes : readers) {
            try {
                readNodes();
                ADD_FAILURE() << "no error";
            } catch (const DamagedMapError& error) {
                EXPECT_EQ(error.message(), QStringLiteral("The node \u201CNode ") + QString::fromLatin1(node) +
                                               QStringLiteral("\u201D of this map is damaged, so the map cannot be "
                                                              "opened. Your other maps are safe."));
            }
        }
    };
    run(QStringLiteral("UPDATE nodes SET style_json = '{x' WHERE id = 'b1'"));
    // "b1" is damaged but not chosen by the filter, so both readers still give their three nodes.
    for (const auto& readNodes : readers) EXPECT_EQ(readNodes().size(), 3);
    run(QStringLiteral("UPDATE nodes SET tags_json = '{}' WHERE id = 'b2'"));
    expectNamed("b2");
    // Of two rows that cannot be read at all, the one written first is named, though the index on
    // their origins comes to the other first.
    run(QStringLiteral("UPDATE nodes SET tags_json = NULL WHERE id = 'b2'"));
    // A row with rowid 2 got the origin "o98" and one with rowid 6 "o94". Going through the index
    // on origins would meet "0" before "a2", while the message has to name "a2", the one written
    // first.
    run(QStringLiteral("UPDATE nodes SET created_at = 1e300 WHERE id IN ('a2', '0')"));
    expectNamed("a2");
}

// Reading part of a map leaves an attribute list in the writer's plain form as its text, which
// reads as the list a whole load gives; any other list is read as the load reads it.
TEST_F(MapDocuments, PartsOfAMapLeavePlainAttributeListsAsTheirText) {
    runTask(database_->saveMapDocument(richDocument()));
    struct Case {
        const char* stored;
        // Whether the reader should hand back the stored text instead of a parsed list.
        bool leftAsText;
    };
    // Four lists fall outside the plain form: one with an escaped letter, one with a space, one
    // with the value before the key, and one with letters beyond ASCII. In the raw string the
    // escape reaches the database as six characters, while the last entry is an ordinary literal
    // whose escapes become the letters themselves.
    const Case cases[] = {
        {R"([{"key":"twl.analysisKey","value":"unit.a"},{"key":"owner","value":"me"}])", true},
        {"[]", true},
        {R"([{"key":"own\u0065r","value":"me"}])", false},
        {R"([ {"key":"owner","value":"me"}])", false},
        {R"([{"value":"me","key":"owner"}])", false},
        {"[{\"key\":\"Gr\u00f6\u00dfe\",\"value\":\"1\"}]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'a2'"), {QString::fromUtf8(c.stored)});
        // The node as the whole load gives it, which serves as the measure for the partial read.
        MapNode loaded;
        for (const MapNode& node : runTask(database_->loadMapDocument("map")).nodes)
            if (node.id == QStringLiteral("a2")) loaded = node;
        const QList<NodeReading> read =
            runTask(database_->loadNodesWhere("map", {QStringLiteral("id = ?"), {QStringLiteral("a2")}}));
        ASSERT_EQ(read.size(), 1);
        // Checks which way was taken; the comparison at the end checks that both ways lead to the
        // same node.
        EXPECT_EQ(read[0].attributesText.has_value(), c.leftAsText);
        MapNode node = read[0].node;
        if (read[0].attributesText) {
            // The list stays empty when the text is given, so code that uses a NodeReading has to
            // look at attributesText before it trusts an empty list.
            EXPECT_TRUE(node.attributes.isEmpty());
            EXPECT_EQ(*read[0].attributesText, QString::fromUtf8(c.stored));
            // Parsing the kept text completes the copy, which must then equal the node of the
            // whole load.
            node.attributes = fromJsonText<QList<NodeAttribute>>(c.stored);
        }
        EXPECT_EQ(toJsonText(node), toJsonText(loaded));
    }
}

TEST_F(MapDocuments, ThePlaceholderOfAnUnreadMapIsNeverSaved) {
    runTask(database_->saveMapDocument(richDocument()));
    // This is the document a reader gets when the database was closed before the map was read.
    // Saving it under the same id must be refused, or the stored title would give way to the
    // placeholder's.
    EXPECT_THROW(runTask(database_->saveMapDocument(MapDocument::empty("map"))), StateError);
    EXPECT_EQ(runTask(database_->loadMapDocument("map")).title, richDocument().title);
}

TEST_F(MapDocuments, ProviderTellsAClosedDatabaseFromALoadedMap) {
    runTask(database_->saveMapDocument(richDocument()));
    auto loaded = std::make_shared<LoadedMapDocument>("map");
    LoadedMapDocument::start(loaded, makeKeptMapDocument(database_, "map"));
    EXPECT_EQ(runTask(loaded->document()).title, richDocument().title);
    EXPECT_EQ(loaded->state(), MapDocumentState::loaded);
    // Every reader gets the whole document, not just the first one.
    EXPECT_EQ(runTask(loaded->document()).nodes.size(), richDocument().nodes.size());
    // A map that is missing ends as failed and throws to whoever waits for it, unlike the closed
    // database below.
    auto missing = std::make_shared<LoadedMapDocument>("nowhere");
    LoadedMapDocument::start(missing, makeKeptMapDocument(database_, "nowhere"));
    EXPECT_THROW(runTask(missing->document()), StateError);
    EXPECT_EQ(missing->state(), MapDocumentState::failed);

    database_->close();
    // Started after the close: waiting gives the placeholder without an exception, and the state
    // databaseClosed tells it from a map that was really loaded.
    auto late = std::make_shared<LoadedMapDocument>("map");
    LoadedMapDocument::start(late, makeKeptMapDocument(database_, "map"));
    const MapDocument placeholder = runTask(late->document());
    EXPECT_EQ(late->state(), MapDocumentState::databaseClosed);
    EXPECT_TRUE(isUnreadMapPlaceholder(placeholder));
}

}  // namespace
}  // namespace tarnwell
