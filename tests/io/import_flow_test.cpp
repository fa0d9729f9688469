// The import flow's steps without a database: choosing importers, reading candidates, splitting,
// baking, merging and the result text.

#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"
#include "tests/io/import_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QThread>

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

// Answers for exactly one extension and reads any bytes as an empty map, so importer lookup can be
// checked without parsing. canImport compares case-sensitively: "Plan.MM" reaches the "mm"
// importer only if the registry lower-cases the text before asking.
class ExtensionImporter final : public MapImporter {
public:
    explicit ExtensionImporter(QString extension) : extension_(std::move(extension)) {}
    bool canImport(const QString& extension) const override { return extension == extension_; }
    MapDocument read(const QByteArray&, const QString&) const override { return {}; }

private:
    QString extension_;
};

// Each row fixes one rule of the lookup. "backup.xmind.mm" goes by "mm" alone, a name without a
// dot counts whole as its extension, ".xmind" works with nothing before the dot, and "plan."
// leaves an empty extension that neither importer accepts. No match gives a null pointer, not an
// exception.
TEST(ImportFlowTest, ImporterByTheLowerCasedTextAfterTheLastDot) {
    const auto mm = std::make_shared<ExtensionImporter>("mm");
    const auto xmind = std::make_shared<ExtensionImporter>("xmind");
    const ImporterRegistry registry({mm, xmind});
    const struct {
        const char* name;
        const MapImporter* importer;
    } cases[] = {
        {"Plan.MM", mm.get()},         {"Plan.XMind", xmind.get()}, {"mm", mm.get()},
        {"backup.xmind.mm", mm.get()}, {"notes.txt", nullptr},      {"plan.mm.txt", nullptr},
        {".xmind", xmind.get()},       {"plan.", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(registry.importerFor(c.name), c.importer) << c.name;
}

// Titles in batch order, so one comparison checks the number of candidates, their order and their
// names.
QStringList titles(const QList<ImportCandidate>& candidates) {
    QStringList result;
    for (const ImportCandidate& candidate : candidates) result.append(candidate.map.title);
    return result;
}

// Seven files become three candidates and two failures. The M files hold positions 1, 0 and 1
// again; their map takes the place of b.sheet, the first of them chosen, and so stands before
// "plain" although a.sheet comes later in the list. The title "first sheet" comes from position 0,
// not from the file chosen first.
TEST(ImportFlowTest, SheetFilesOfOneMapComeTogetherWhereTheFirstOfThemStood) {
    const ImporterRegistry registry = testRegistry();
    LogCapture log;
    const QList<ChosenFile> files{
        sheetFile("b.sheet", "M", "second sheet", 1000, std::pair(1, 3)),
        sheetFile("plain.sheet", "P", "plain", 1000),
        ChosenFile{"broken.sheet", "{"},
        sheetFile("a.sheet", "M", "first sheet", 2000, std::pair(0, 3)),
        sheetFile("again.sheet", "M", "same position", 3000, std::pair(1, 3)),
        ChosenFile{"notes.txt", "text"},
        sheetFile("other.sheet", "N", "alone", 1000, std::pair(0, 1)),
    };
    NodeSizeMeasurer measurer;
    // The registry, not the flow, picks the importer: a null answer, as for notes.txt, makes the
    // file fail as unsupported while the others go on.
    const ImportBatch batch = runTask(
        readImportCandidates(files, [&](const QString& name) { return registry.importerFor(name); }, measurer));
    // Asserted rather than expected, because the lines below index into the candidates.
    ASSERT_EQ(titles(batch.candidates), (QStringList{"first sheet", "plain", "alone"}));
    const MapDocument& merged = batch.candidates[0].map;
    EXPECT_EQ(merged.id, "M");
    // Three M files arrived, but they cover only two positions of the three counted, so a repeated
    // position does not fill the gap.
    EXPECT_FALSE(batch.candidates[0].complete);
    ASSERT_EQ(merged.sheets.size(), 2);
    EXPECT_EQ(merged.sheets[0].displayOrder, 0);
    // again.sheet claims position 1 after b.sheet has taken it. The sheet chosen first stays, and
    // the later one adds neither a sheet nor a node.
    EXPECT_EQ(merged.sheets[1].title, "second sheet");
    EXPECT_EQ(merged.nodes.size(), 2);
    // plain.sheet carries no sheet count and is complete by itself; other.sheet counts one sheet
    // and brings it.
    EXPECT_TRUE(batch.candidates[1].complete);
    EXPECT_TRUE(batch.candidates[2].complete);
    // Failures keep the order in which the files were chosen, each with its own reason: "{" is
    // broken JSON, and no importer takes "txt".
    EXPECT_EQ(batch.failed, (QList<FailedFile>{{"broken.sheet", ImportFault::notJson},
                                                {"notes.txt", ImportFault::unsupported}}));
    // Only the file that an importer refused is logged with this message; the unsupported
    // notes.txt adds no such line. The position counts from one, so broken.sheet, third of seven,
    // gives position=3 files=7.
    const QStringList warnings = log.linesWith("[import] a chosen file was refused");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("err=FormatException reason=notJson file=broken.sheet position=3 files=7"))
        << warnings[0].toStdString();
    // The text of the exception itself, which SheetFileImporter sets when parsing fails, must stay
    // out of the log line.
    EXPECT_FALSE(warnings[0].contains("not a sheet file"));
}

// When files of one map disagree on the sheet count, the last file read decides. Two sheets arrive
// in each case: with counts 3 then 2 the map is complete, with 2 then 3 it lacks one.
TEST(ImportFlowTest, AMapIsCompleteWhenAsManySheetsArrivedAsTheLastFileCounts) {
    const ImporterRegistry registry = testRegistry();
    NodeSizeMeasurer measurer;
    const auto read = [&](const QList<ChosenFile>& files) {
        return runTask(
            readImportCandidates(files, [&](const QString& name) { return registry.importerFor(name); }, measurer));
    };
    const struct {
        int firstCount;
        int lastCount;
        bool complete;
    } cases[] = {{3, 2, true}, {2, 3, false}, {2, 2, true}};
    for (const auto& c : cases) {
        // Positions 0 and 1 differ, so both sheets survive the merge and only the counts vary
        // between the cases.
        const ImportBatch batch = read({sheetFile("a.sheet", "M", "a", 1, std::pair(0, c.firstCount)),
                                        sheetFile("b.sheet", "M", "b", 1, std::pair(1, c.lastCount))});
        ASSERT_EQ(batch.candidates.size(), 1);
        EXPECT_EQ(batch.candidates[0].complete, c.complete) << c.firstCount << " then " << c.lastCount;
    }
}

// Runs the real XMind importer through reading, splitting and layout. Every sheet written by
// xmindFile has a root and one child, hence two nodes for each map. The title "  Two\n words "
// arrives as "Two words", with its ends trimmed and inner whitespace runs made single spaces.
TEST(ImportFlowTest, XmindFilesBecomeOnePositionedMapPerSheet) {
    const ImporterRegistry registry = testRegistry();
    NodeSizeMeasurer measurer;
    const ImportBatch batch =
        runTask(readImportCandidates({xmindFile("three.xmind", {"One", "  Two\n words ", "Three"})},
                                     [&](const QString& name) { return registry.importerFor(name); }, measurer));
    ASSERT_EQ(titles(batch.candidates), (QStringList{"One", "Two words", "Three"}));
    QSet<QString> ids;
    for (const ImportCandidate& candidate : batch.candidates) {
        ids.insert(candidate.map.id);
        EXPECT_TRUE(candidate.complete);
        ASSERT_EQ(candidate.map.sheets.size(), 1);
        EXPECT_EQ(candidate.map.nodes.size(), 2);
        for (const MapNode& node : candidate.map.nodes) {
            // Splitting gives a map its id, and its nodes must follow, or they would point to a
            // map other than the one holding them.
            EXPECT_EQ(node.mapId, candidate.map.id);
            // Placed by the layout, relative to the root.
            if (node.parentId) {
                EXPECT_TRUE(node.positionX && node.positionY) << node.text.toStdString();
            }
        }
    }
    // A set drops duplicates, so three entries prove that no two maps share an id.
    EXPECT_EQ(ids.size(), 3);
}

// The sheet stand-in, noting the threads it read on and the names it was given.
class RecordingImporter final : public MapImporter {
public:
    bool canImport(const QString& extension) const override { return extension == QStringLiteral("sheet"); }
    // Notes the call before parsing, so a read that throws would still leave its name and thread
    // behind.
    MapDocument read(const QByteArray& bytes, const QString& fileName) const override {
        threads.append(QThread::currentThread());
        names.append(fileName);
        return SheetFileImporter().read(bytes, fileName);
    }
    // Mutable because read is const. The lists have no lock: they rely on files being read one
    // after another, and the tests look at them only once runTask has returned.
    mutable QList<QThread*> threads;
    mutable QStringList names;
};

// Writes a report as "done/total name". The name goes in last, so a "%1" inside a file name would
// not be replaced by a later arg call.
QString progressText(const ImportProgress& progress) {
    return QStringLiteral("%1/%2 %3").arg(progress.done).arg(progress.total).arg(progress.name);
}

// gone.sheet stands for a file whose bytes could not be fetched: it carries a stored exception
// instead of content. The flow must record it as unreadable and continue with c.sheet, never
// handing it to an importer.
TEST(ImportFlowTest, FilesAreReadOnWorkersOneByOneWithProgressAndUnreadableOnesAreNamed) {
    RecordingImporter importer;
    NodeSizeMeasurer measurer;
    LogCapture log;
    const QList<ChosenFile> files{
        sheetFile("a.sheet", "A", "first", 1000),
        ChosenFile{"gone.sheet", {},
                   std::make_exception_ptr(FileSystemException("Cannot open the file", "/x/gone.sheet"))},
        sheetFile("c.sheet", "C", "third", 1000),
    };
    QStringList reports;
    const ImportBatch batch =
        runTask(readImportCandidates(files, [&](const QString&) { return &importer; }, measurer, nullptr,
                                     [&](const ImportProgress& progress) { reports << progressText(progress); }));
    EXPECT_EQ(titles(batch.candidates), (QStringList{"first", "third"}));
    EXPECT_EQ(batch.failed, (QList<FailedFile>{{"gone.sheet", ImportFault::unreadable}}));
    // A report comes before each file and gives the number already finished, so a failed file
    // counts as done too. The closing report has the full count and an empty name, which leaves
    // the space at the end of "3/3 ".
    EXPECT_EQ(reports, (QStringList{"0/3 a.sheet", "1/3 gone.sheet", "2/3 c.sheet", "3/3 "}));
    EXPECT_EQ(importer.names, (QStringList{"a.sheet", "c.sheet"}));
    ASSERT_EQ(importer.threads.size(), 2);
    // Reading must not take place on the calling thread. The two reads may share a worker or use
    // different ones; the test does not fix which.
    for (QThread* thread : importer.threads) EXPECT_NE(thread, QThread::currentThread());
    const QStringList warnings = log.linesWith("[import] the chosen file could not be read");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("err=FileSystemException reason=unreadable file=gone.sheet position=2 files=3"))
        << warnings[0].toStdString();
}

// The report with done == 1 is the one made before b.sheet, and the token is set from inside it.
// That file is still read, and the flow stops before c.sheet. The run ends in Canceled instead of
// a batch, so even the finished a.sheet yields no candidate.
TEST(ImportFlowTest, ACancelStopsBeforeTheNextFileAndKeepsNothing) {
    RecordingImporter importer;
    NodeSizeMeasurer measurer;
    CancelToken cancel;
    const QList<ChosenFile> files{sheetFile("a.sheet", "A", "a", 1), sheetFile("b.sheet", "B", "b", 1),
                                  sheetFile("c.sheet", "C", "c", 1)};
    const auto cancelAtSecond = [&](const ImportProgress& progress) {
        if (progress.done == 1) cancel.cancel();
    };
    EXPECT_THROW(runTask(readImportCandidates(files, [&](const QString&) { return &importer; }, measurer, &cancel,
                                              cancelAtSecond)),
                 Canceled);
    EXPECT_EQ(importer.names, (QStringList{"a.sheet", "b.sheet"}));
}

// One map with three sheets, each with a root, an edge and a boundary, all belonging to "doc". The
// texts cover the choice of title: sheet 0 has a root text that outranks "ignored", sheet 1 has a
// blank root text and falls back to its own title, and sheet 2 has neither.
MapDocument threeSheetDocument() {
    MapDocument document;
    document.id = "doc";
    document.title = "whole";
    document.sourceFormat = SourceFormat::xmind;
    document.createdAt = Timestamp::fromSecondsSinceEpoch(100);
    document.modifiedAt = Timestamp::fromSecondsSinceEpoch(200);
    document.settings.edgeColorConfiguration = {"#ff0000"};
    const QStringList rootTexts{"  Root\n one ", " ", ""};
    const QStringList sheetTitles{"ignored", " Sheet\ttwo ", ""};
    for (int i = 0; i < 3; ++i) {
        const QString sheet = QStringLiteral("s%1").arg(i);
        document.sheets.append(MapSheet{sheet, "doc", sheetTitles[i], sheet + "-root", i});
        MapNode root;
        root.id = sheet + "-root";
        root.mapId = "doc";
        root.sheetId = sheet;
        root.text = rootTexts[i];
        document.nodes.append(root);
        // The edge joins the root to itself, which is enough here: the tests look only at the
        // sheet and map it belongs to.
        document.edges.append(MapEdge{sheet + "-edge", "doc", sheet, root.id, root.id, {}, {}});
        document.boundaries.append(MapBoundary{sheet + "-boundary", "doc", sheet, {root.id}, {}, {}});
    }
    // Named styles belong to the map, not to a sheet, so splitting has to copy this one into every
    // resulting map.
    document.namedStyles = {NamedStyle{"style", "doc", "Important", NodeStyle{}}};
    return document;
}

// Each sheet must take along its own nodes, edges and boundaries, with their map ids rewritten,
// while format, times and settings are carried over unchanged.
TEST(ImportFlowTest, SplittingGivesEachSheetItsOwnMap) {
    const QList<MapDocument> maps = splitXmindSheets(threeSheetDocument());
    ASSERT_EQ(maps.size(), 3);
    EXPECT_EQ(maps[0].title, "Root one");
    EXPECT_EQ(maps[1].title, "Sheet two");
    EXPECT_EQ(maps[2].title, "");
    QSet<QString> styleIds;
    for (int i = 0; i < 3; ++i) {
        const MapDocument& map = maps[i];
        const QString sheet = QStringLiteral("s%1").arg(i);
        EXPECT_NE(map.id, "doc");
        ASSERT_EQ(map.sheets.size(), 1);
        EXPECT_EQ(map.sheets[0].id, sheet);
        EXPECT_EQ(map.sheets[0].mapId, map.id);
        // The sheets stood at orders 0, 1 and 2; each is now alone in its map and starts again at
        // 0.
        EXPECT_EQ(map.sheets[0].displayOrder, 0);
        ASSERT_EQ(map.nodes.size(), 1);
        EXPECT_EQ(map.nodes[0].mapId, map.id);
        ASSERT_EQ(map.edges.size(), 1);
        EXPECT_EQ(map.edges[0].sheetId, sheet);
        EXPECT_EQ(map.edges[0].mapId, map.id);
        ASSERT_EQ(map.boundaries.size(), 1);
        EXPECT_EQ(map.boundaries[0].mapId, map.id);
        ASSERT_EQ(map.namedStyles.size(), 1);
        EXPECT_EQ(map.namedStyles[0].name, "Important");
        EXPECT_EQ(map.namedStyles[0].mapId, map.id);
        styleIds.insert(map.namedStyles[0].id);
        EXPECT_EQ(map.sourceFormat, SourceFormat::xmind);
        EXPECT_EQ(map.modifiedAt, Timestamp::fromSecondsSinceEpoch(200));
        EXPECT_EQ(map.settings.edgeColorConfiguration, QStringList{"#ff0000"});
    }
    // Every copy of the style needs an id of its own. Reusing "style" in even one map would fail
    // the second check.
    EXPECT_EQ(styleIds.size(), 3);
    EXPECT_FALSE(styleIds.contains("style"));
    MapDocument single = threeSheetDocument();
    // Only the list of sheets is cut, which is enough to take the single-sheet path: a document
    // with one sheet keeps its id "doc".
    single.sheets.resize(1);
    EXPECT_EQ(splitXmindSheets(single).first().id, "doc");
}

// Baking fills in what a node leaves unset from the style it names. The first node keeps its own
// #00ff00 over the #ff0000 of "Note" but gains italic from it. A reference to a missing style, or
// none at all, leaves the node's own style as it was.
TEST(ImportFlowTest, BakingPutsTheNamedStyleUnderTheNodesOwn) {
    MapDocument map;
    NodeStyle bold;
    bold.bold = true;
    bold.color = "#111111";
    NodeStyle italicRed;
    italicRed.italic = true;
    italicRed.color = "#ff0000";
    NodeStyle later;
    later.fontSize = 20;
    map.namedStyles = {NamedStyle{"1", "m", "Heading", bold}, NamedStyle{"2", "m", "Note", italicRed},
                       NamedStyle{"3", "m", "Heading", later}};
    MapNode ownColour;
    ownColour.localisedStyleRef = "Note";
    ownColour.style.color = "#00ff00";
    MapNode heading;
    heading.localisedStyleRef = "Heading";
    MapNode unknown;
    unknown.localisedStyleRef = "Missing";
    unknown.style.underline = true;
    MapNode plain;
    plain.style.strikethrough = true;
    map.nodes = {ownColour, heading, unknown, plain};

    const MapDocument baked = bakeNamedStyles(map);
    EXPECT_EQ(baked.nodes[0].style.color, "#00ff00");
    EXPECT_TRUE(baked.nodes[0].style.italic);
    // Baking adds to the node's style without using up its source: the reference stays, and so do
    // all three named styles.
    EXPECT_EQ(baked.nodes[0].localisedStyleRef, "Note");
    // The later of two styles with one name wins.
    EXPECT_EQ(baked.nodes[1].style.fontSize, 20);
    // The later "Heading" replaces the earlier one as a whole; bold from the first is not mixed
    // in.
    EXPECT_FALSE(baked.nodes[1].style.bold);
    EXPECT_TRUE(baked.nodes[2].style.underline);
    EXPECT_TRUE(baked.nodes[3].style.strikethrough);
    EXPECT_EQ(baked.namedStyles.size(), 3);
}

// The documents are passed as c, a, b with orders 2, 0, 1, so neither the title nor the sheets may
// follow the argument order. The title comes from a, the lowest sheet.
TEST(ImportFlowTest, MergingOrdersSheetsAndKeepsTheFirstStyleOfEachName) {
    const auto sheetDocument = [](QString id, qint64 order, QString styleName) {
        MapDocument document;
        document.id = "M";
        document.title = id;
        document.sheets = {MapSheet{id, "M", id, id + "-root", order}};
        document.nodes = {MapNode{}};
        document.nodes[0].id = id + "-root";
        document.namedStyles = {NamedStyle{id + "-style", "M", styleName, NodeStyle{}}};
        return document;
    };
    const MapDocument merged = mergeSheetDocuments(
        {sheetDocument("c", 2, "Shared"), sheetDocument("a", 0, "Own"), sheetDocument("b", 1, "Shared")});
    EXPECT_EQ(merged.title, "a");
    QStringList sheets;
    for (const MapSheet& sheet : merged.sheets) sheets.append(sheet.id);
    EXPECT_EQ(sheets, (QStringList{"a", "b", "c"}));
    EXPECT_EQ(merged.nodes[0].id, "a-root");
    ASSERT_EQ(merged.namedStyles.size(), 2);
    // Both b and c bring a style named "Shared". The one from b stays because its sheet comes
    // first, although c was passed first.
    EXPECT_EQ(merged.namedStyles[1].id, "b-style");
}

// Fills in only the title and the kind of arrival; the rest of the candidate stays at its
// defaults.
ImportArrival arrival(const QString& title, MapArrival kind) {
    ImportArrival a;
    a.candidate.map.title = title;
    a.arrival = kind;
    return a;
}

// The wording depends on how much happened. One file that only adds maps is named by title for one
// map and by file name for several. A lone map already up to date is named too. Everything else
// gets counts in the order added, updated, kept, up to date, followed by failures with their
// reasons.
TEST(ImportFlowTest, ResultTexts) {
    const QList<ChosenFile> one{{"plan.mm", {}}};
    const QList<ChosenFile> xmind{{"three.xmind", {}}};
    // Two chosen files rule out the "Imported" wording: two added maps read "Added 2 maps.", while
    // three from one file name that file.
    const QList<ChosenFile> two{{"notes.txt", {}}, {"plan.mm", {}}};
    const ImportArrival added = arrival("Plan", MapArrival::add);
    const ImportArrival current = arrival("Plan", MapArrival::upToDate);
    const struct {
        // The counts are passed beside the arrivals, and the rows keep both in step: in the mixed
        // row, 1 added, 2 up to date, 1 updated and 1 kept match its five arrivals. When nothing
        // arrived and nothing failed, the text is empty.
        int added;
        QList<FailedFile> failed;
        QList<ChosenFile> files;
        int kept;
        QList<ImportArrival> arrivals;
        int upToDate;
        int updated;
        QString text;
    } cases[] = {
        {1, {}, one, 0, {added}, 0, 0, "Imported \"Plan\""},
        {3, {}, xmind, 0, {added, added, added}, 0, 0, "Imported 3 maps from \"three.xmind\""},
        {1, {{"notes.txt", ImportFault::unsupported}}, two, 0, {added}, 0, 0,
         "Added 1 map. Import failed for notes.txt (unsupported format)."},
        {0, {}, one, 0, {current}, 1, 0, "“Plan” is already up to date."},
        {0, {}, one, 1, {arrival("Plan", MapArrival::hereNewer)}, 0, 0, "Kept 1 map."},
        {0, {}, one, 0, {arrival("Plan", MapArrival::fileNewer)}, 0, 1, "Updated 1 map."},
        {1, {}, one, 1, {added, current, current, arrival("x", MapArrival::fileNewer), arrival("y", MapArrival::hereNewer)},
         2, 1, "Added 1 map, updated 1 map, kept 1 map, 2 maps already up to date."},
        {0, {{"a.xmind", ImportFault::notArchive}, {"b.mm", ImportFault::notXml}}, two, 0, {}, 0, 0,
         "Import failed for a.xmind (not a readable XMind archive), b.mm (not well-formed XML)."},
        {0, {}, one, 0, {}, 0, 0, ""},
        {0, {}, two, 0, {current}, 1, 0, "“Plan” is already up to date."},
        {0, {{"b.mm", ImportFault::noRootNode}}, two, 0, {current}, 1, 0,
         "1 map already up to date. Import failed for b.mm (no root node)."},
        {2, {}, two, 0, {added, added}, 0, 0, "Added 2 maps."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(importResultText(c.added, c.failed, c.files, c.kept, c.arrivals, c.upToDate, c.updated), c.text)
            << c.text.toStdString();
}

// The text form puts the type name and a dot before the value, so renaming either one shows up
// here.
TEST(ImportFlowTest, ArrivalsHaveTheirTextForm) {
    EXPECT_EQ(printableName(MapArrival::fileNewer), "MapArrival.fileNewer");
    EXPECT_EQ(printableName(MapArrival::upToDate), "MapArrival.upToDate");
}

}  // namespace
}  // namespace tarnwell::test
