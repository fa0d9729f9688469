// The map import end to end on an encrypted database, with the choice step scripted.

#include "app/db/map_database.h"
#include "app/io/freeplane_importer.h"
#include "app/io/freeplane_reader.h"
#include "app/io/freeplane_writer.h"
#include "app/io/zip_archive.h"

#include <QFile>
#include <QTimer>
#include "tests/db/map_fixture.h"
#include "tests/io/import_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

// Runs importMapFiles against the fixture's database with the screen's callbacks replaced by
// recorders and scripted answers, then checks the notices, the refreshes and the rows left behind.
// A test first sets the scripted members and, where the file must meet a map already stored, calls
// keepHere; import then builds a new context from those members and runs the task. Recorded
// notices, stays and choices pile up over several imports in one test, so later checks look at the
// last entry or clear the list first. The free functions further down build input files or read a
// file back without the database.
class ImportDatabaseTest : public MapFixture {
protected:
    // The progress callbacks, the cancel token and the many-maps question are copied into the
    // context here, so a test must set them before calling. The lambdas instead read registry_,
    // choice_ and screenShown_ when the import asks. Cancelling cancel_ during a run still takes
    // effect, since the copied token shares its state with the member.
    void import(const QList<ChosenFile>& files) {
        ImportFlowContext context;
        context.database = database_;
        context.importerFor = [this](const QString& name) { return registry_.importerFor(name); };
        context.chooseMaps = [this](QList<ImportArrival> arrivals) -> QCoro::Task<std::optional<QSet<QString>>> {
            // Recorded before answering, so a test can check what was offered even when the
            // scripted answer is a cancel.
            shownChoices_.append(arrivals);
            // Three answers matter here: nullopt cancels the import, an empty set keeps the maps
            // stored here, and a set of map ids lets the files replace those maps.
            co_return choice_;
        };
        context.showNotice = [this](const QString& text, NoticeStay stay) {
            notices_.append(text);
            stays_.append(stay);
        };
        context.refreshMapList = [this] { ++refreshes_; };
        context.screenShown = [this] { return screenShown_; };
        context.progress = progress_;
        context.writeProgress = writeProgress_;
        context.cancel = cancel_;
        context.askManyMaps = askManyMaps_;
        runTask(importMapFiles(context, files));
    }

    // The map as this system exported it, saved here.
    void keepHere(const QString& mapId, const QString& title, qint64 modifiedMs, int sheets = 1) {
        // The stored map is made from sheet files in the same way as the arriving ones, so both
        // sides carry the same map, sheet and node ids and the import recognises them as one map.
        const SheetFileImporter importer;
        QList<MapDocument> documents;
        // Sheet order counts from 0: with sheets = 3 the pairs are (0,3), (1,3) and (2,3), a full
        // set that merges into one document. The default of 1 gives (0,1), a map complete in a
        // single file.
        for (int order = 0; order < sheets; ++order)
            documents.append(importer.read(
                sheetFile("x.sheet", mapId, title, modifiedMs, std::pair(order, sheets)).bytes, "x.sheet"));
        runTask(database_->saveMapDocument(mergeSheetDocuments(documents)));
    }

    // The map must exist, because the result is dereferenced without a check.
    QString titleHere(const QString& mapId) { return runTask(database_->mapById(mapId))->title; }

    // Tests that import .mm files put defaultImporterRegistry() here before calling import.
    ImporterRegistry registry_ = testRegistry();
    // Starts as an empty set and not as nullopt: a test that scripts nothing gets an answered
    // choice that replaces no map, not a cancelled import.
    std::optional<QSet<QString>> choice_ = QSet<QString>{};
    QList<QList<ImportArrival>> shownChoices_;
    QStringList notices_;
    QList<NoticeStay> stays_;
    int refreshes_ = 0;
    bool screenShown_ = true;
    ImportProgressReport progress_;
    ImportProgressReport writeProgress_;
    CancelToken cancel_;
    // Empty in the tests that do not script it, as are the progress callbacks, so the import has
    // to run without them.
    ManyMapsQuestion askManyMaps_;
};

// The read error travels inside the ChosenFile as an exception_ptr. The import thus receives it as
// data about one file and can go on with the others.
std::exception_ptr unreadable(const QString& path) {
    return std::make_exception_ptr(FileSystemException(QStringLiteral("Cannot open the file"), path));
}

TEST_F(ImportDatabaseTest, ASingleUnsupportedFileIsOnlyReported) {
    import({{"notes.txt", "text"}});
    EXPECT_EQ(notices_, QStringList{"Unsupported format: notes.txt"});
    // Nothing was written, so the map list is not refreshed.
    EXPECT_EQ(refreshes_, 0);
    EXPECT_EQ(count("maps"), 0);
}

TEST_F(ImportDatabaseTest, AnUnsupportedFileAmongOthersIsNamedInTheResult) {
    import({{"notes.txt", "text"}, xmindFile("plan.xmind", {"Plan"})});
    EXPECT_EQ(notices_, QStringList{"Added 1 map. Import failed for notes.txt (unsupported format)."});
    EXPECT_EQ(refreshes_, 1);
    EXPECT_EQ(count("maps"), 1);
    // The files from xmindFile hold two nodes for each sheet title; the node counts in the other
    // tests rest on this too.
    EXPECT_EQ(count("nodes"), 2);
}

TEST_F(ImportDatabaseTest, UnreadableFilesAreNamedInANoticeThatStaysAndTheReadableOnesAreAdded) {
    LogCapture log;
    import({ChosenFile{"gone.xmind", {}, unreadable("/x/gone.xmind")}, xmindFile("plan.xmind", {"Plan"}),
            ChosenFile{"bad.xmind", "not a zip"}});
    EXPECT_EQ(notices_, QStringList{"Added 1 map. Import failed for gone.xmind (could not be read), bad.xmind (not a "
                                    "readable XMind archive)."});
    // A notice that lists failed files waits to be dismissed, so that the names can be read.
    EXPECT_EQ(stays_, QList<NoticeStay>{NoticeStay::untilDismissed});
    EXPECT_EQ(count("maps"), 1);
    const QStringList unread = log.linesWith("[import] the chosen file could not be read");
    ASSERT_EQ(unread.size(), 1);
    // Positions count from 1 over all chosen files, including those that were read: gone.xmind is
    // 1, plan.xmind 2 and bad.xmind 3.
    EXPECT_TRUE(unread[0].contains("file=gone.xmind position=1")) << unread[0].toStdString();
    // Tagged for the import, with the reason; the file's bytes never reach the log.
    const QStringList unparsed = log.linesWith("[import] a chosen file was refused");
    ASSERT_EQ(unparsed.size(), 1);
    EXPECT_TRUE(unparsed[0].contains("err=FormatException reason=notArchive file=bad.xmind position=3"))
        << unparsed[0].toStdString();
    EXPECT_TRUE(log.linesWith("[backup]").isEmpty());

    // Alone, an unreadable file is named as failed, not as a format nobody reads.
    import({ChosenFile{"lost.twshare", {}, unreadable("/x/lost.twshare")}});
    EXPECT_EQ(notices_.last(), "Import failed for lost.twshare (could not be read).");
    EXPECT_EQ(stays_.last(), NoticeStay::untilDismissed);
    // A notice without a list goes by itself.
    import({xmindFile("more.xmind", {"More"})});
    EXPECT_EQ(notices_.last(), "Imported \"More\"");
    EXPECT_EQ(stays_.last(), NoticeStay::briefly);
}

TEST_F(ImportDatabaseTest, ACancelWhileReadingWritesNothingAndTellsNothing) {
    QStringList reports;
    progress_ = [&](const ImportProgress& progress) {
        reports << progress.name;
        // The report for a.xmind has done = 0 and the one for b.xmind has done = 1, so the cancel
        // falls on the second file and c.xmind is never reported. Since a.xmind was already
        // reported and still no map is stored, writing cannot have begun during reading.
        if (progress.done == 1) cancel_.cancel();
    };
    import({xmindFile("a.xmind", {"A"}), xmindFile("b.xmind", {"B"}), xmindFile("c.xmind", {"C"})});
    EXPECT_EQ(reports, (QStringList{"a.xmind", "b.xmind"}));
    EXPECT_TRUE(notices_.isEmpty());
    EXPECT_EQ(refreshes_, 0);
    EXPECT_EQ(count("maps"), 0);
}

TEST_F(ImportDatabaseTest, NewMapsAreAddedWithTheirTitles) {
    import({xmindFile("plan.xmind", {"Plan"})});
    EXPECT_EQ(notices_, QStringList{"Imported \"Plan\""});
    import({xmindFile("three.xmind", {"One", "Two", "Three"})});
    // One new map is announced by its title, several from a single file by their number and the
    // file name.
    EXPECT_EQ(notices_.last(), "Imported 3 maps from \"three.xmind\"");
    EXPECT_EQ(count("maps"), 4);
    // A sheet of an XMind file becomes a map of its own with one sheet: 1 + 3 files' sheets give 4
    // maps, 4 sheets and 8 nodes.
    EXPECT_EQ(count("sheets"), 4);
    EXPECT_EQ(count("nodes"), 8);
    EXPECT_TRUE(shownChoices_.isEmpty());
    // Stored with the positions the layout gave them, relative to their roots.
    EXPECT_EQ(std::get<qint64>(scalar("SELECT COUNT(*) FROM nodes WHERE position_x IS NULL AND parent_id IS NOT NULL")),
              0);
}

// Both times fall in second 1,700,000,000, and the comparison ignores the 999 ms. A differing
// title does not count as a change either: the notice uses the file's title while the stored map
// keeps its own.
TEST_F(ImportDatabaseTest, AnUnchangedExportIsUpToDateAlsoWhenOnlyMillisecondsDiffer) {
    keepHere("M", "Plan", 1'700'000'000'000);
    import({sheetFile("plan.sheet", "M", "Plan (file)", 1'700'000'000'999, std::pair(0, 1))});
    EXPECT_EQ(notices_, QStringList{"“Plan (file)” is already up to date."});
    EXPECT_TRUE(shownChoices_.isEmpty());
    EXPECT_EQ(titleHere("M"), "Plan");
}

// The stored map is from second 2000 and the file from second 1000, so the file is the older one
// and the choice must be offered. The default empty choice then keeps the map here.
TEST_F(ImportDatabaseTest, AMapEditedHereAfterItsExportIsKeptUnlessChosen) {
    keepHere("M", "Mine", 2'000'000);
    import({sheetFile("plan.sheet", "M", "File", 1'000'000, std::pair(0, 1))});
    ASSERT_EQ(shownChoices_.size(), 1);
    ASSERT_EQ(shownChoices_[0].size(), 1);
    EXPECT_EQ(shownChoices_[0][0].arrival, MapArrival::hereNewer);
    EXPECT_EQ(shownChoices_[0][0].hereModifiedAt, Timestamp::fromSecondsSinceEpoch(2000));
    EXPECT_EQ(notices_, QStringList{"Kept 1 map."});
    EXPECT_EQ(titleHere("M"), "Mine");
}

TEST_F(ImportDatabaseTest, ChoosingTheFileReplacesTheMapHereWhole) {
    keepHere("M", "Mine", 1'000'000);
    // A chat message and an extra node exist only in the stored map. They show whether a
    // replacement removes old rows or merges into them.
    run("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) "
        "VALUES ('chat', 'M', 'M-sheet0-root', 'user', 'hi', 0)");
    addNode("extra", "M", QStringLiteral("M-sheet0-root"), "M-sheet0");
    choice_ = QSet<QString>{"M"};
    import({sheetFile("plan.sheet", "M", "File", 2'000'000, std::pair(0, 1))});
    ASSERT_EQ(shownChoices_.size(), 1);
    // Even a newer file, second 2000 against 1000, does not replace the map by itself; the map's
    // id has to be in the answer.
    EXPECT_EQ(shownChoices_[0][0].arrival, MapArrival::fileNewer);
    EXPECT_EQ(notices_, QStringList{"Updated 1 map."});
    EXPECT_EQ(titleHere("M"), "File");
    EXPECT_EQ(count("node_chat_messages"), 0);
    // The root from the file is left. The extra node would make this 2 if the old rows had
    // survived.
    EXPECT_EQ(count("nodes"), 1);
    EXPECT_EQ(count("maps"), 1);
}

TEST_F(ImportDatabaseTest, SomeSheetsOfAMapHereLeaveItAlone) {
    keepHere("M", "Mine", 1'000'000, 3);
    // The answer asks for the replacement on purpose: with 2 of 3 sheets in the files it must have
    // no effect, or the third sheet stored here would be lost.
    choice_ = QSet<QString>{"M"};
    import({sheetFile("a.sheet", "M", "File", 2'000'000, std::pair(0, 3)),
            sheetFile("b.sheet", "M", "File", 2'000'000, std::pair(1, 3))});
    ASSERT_EQ(shownChoices_.size(), 1);
    EXPECT_EQ(shownChoices_[0][0].arrival, MapArrival::incomplete);
    EXPECT_EQ(notices_, QStringList{"Kept 1 map."});
    EXPECT_EQ(titleHere("M"), "Mine");
    EXPECT_EQ(count("sheets"), 3);
}

// With no stored map under this id there is nothing to lose, so sheets 0 and 2 of 3 are added
// without a question and the gap stays.
TEST_F(ImportDatabaseTest, SomeSheetsOfAMapNotHereAreAdded) {
    import({sheetFile("a.sheet", "M", "File", 2'000'000, std::pair(0, 3)),
            sheetFile("c.sheet", "M", "File", 2'000'000, std::pair(2, 3))});
    EXPECT_TRUE(shownChoices_.isEmpty());
    EXPECT_EQ(notices_, QStringList{"Added 1 map."});
    EXPECT_EQ(count("sheets"), 2);
}

TEST_F(ImportDatabaseTest, CancellingTheChoiceWritesNothing) {
    keepHere("M", "Mine", 1'000'000);
    // A cancelled choice stops the whole import. new.xmind meets no stored map and would need no
    // decision, yet it is not written either.
    choice_ = std::nullopt;
    import({xmindFile("new.xmind", {"New"}), sheetFile("plan.sheet", "M", "File", 2'000'000, std::pair(0, 1))});
    EXPECT_EQ(shownChoices_.size(), 1);
    EXPECT_TRUE(notices_.isEmpty());
    EXPECT_EQ(refreshes_, 0);
    EXPECT_EQ(count("maps"), 1);
    EXPECT_EQ(titleHere("M"), "Mine");
}

// The times set the cases: U is 1000 s here against 2000 s in the file and is chosen; K is 3000 s
// against 2000 s and is not; S1 and S2 match at 1000 s. With the new map that makes five arrivals,
// and five maps afterwards, since an update adds none.
TEST_F(ImportDatabaseTest, EveryKindOfArrivalIsCountedInOneNotice) {
    keepHere("U", "Update me", 1'000'000);
    keepHere("K", "Keep me", 3'000'000);
    keepHere("S1", "Same", 1'000'000);
    keepHere("S2", "Same too", 1'000'000);
    choice_ = QSet<QString>{"U"};
    import({xmindFile("new.xmind", {"New"}), sheetFile("u.sheet", "U", "Updated", 2'000'000, std::pair(0, 1)),
            sheetFile("k.sheet", "K", "Kept", 2'000'000, std::pair(0, 1)),
            sheetFile("s1.sheet", "S1", "Same", 1'000'000, std::pair(0, 1)),
            sheetFile("s2.sheet", "S2", "Same", 1'000'000, std::pair(0, 1))});
    ASSERT_EQ(shownChoices_.size(), 1);
    // Every arrival is shown, the plain ones too.
    EXPECT_EQ(shownChoices_[0].size(), 5);
    EXPECT_EQ(notices_, QStringList{"Added 1 map, updated 1 map, kept 1 map, 2 maps already up to date."});
    EXPECT_EQ(titleHere("U"), "Updated");
    EXPECT_EQ(titleHere("K"), "Keep me");
    EXPECT_EQ(count("maps"), 5);
}

TEST_F(ImportDatabaseTest, AFailedWriteIsReportedAndEarlierMapsStay) {
    // Makes the insert fail for this one title, so the first map goes through and the second fails
    // in the middle of the import.
    failOn("INSERT", "maps", "NEW.title = 'Broken'");
    LogCapture log;
    import({xmindFile("good.xmind", {"Good"}), xmindFile("broken.xmind", {"Broken"})});
    ASSERT_EQ(notices_.size(), 1);
    EXPECT_TRUE(notices_[0].startsWith("Import failed: SqliteException: ")) << notices_[0].toStdString();
    EXPECT_EQ(log.linesWith("[import] import failed").size(), 1);
    // Good was committed before Broken was tried, and the failure does not undo it.
    EXPECT_EQ(count("maps"), 1);
    // The failed map's own transaction left nothing of it.
    EXPECT_EQ(count("nodes"), 2);
}

// A click on Cancel arrives through the event loop: between two maps it must get its turn, and
// what was written before it stays and is told.
TEST_F(ImportDatabaseTest, WritingShowsProgressLetsTheLoopRunBetweenMapsAndStopsAtACancel) {
    QStringList reports;
    writeProgress_ = [&](const ImportProgress& progress) {
        reports << QStringLiteral("%1/%2 %3").arg(progress.done).arg(progress.total).arg(progress.name);
        // A zero timer runs only when the event loop gets a turn. Queued by the report before the
        // first map, it cancels before the second map if the loop really turns between them;
        // otherwise all three would be stored.
        if (progress.done == 0) QTimer::singleShot(0, [this] { cancel_.cancel(); });
    };
    import({xmindFile("three.xmind", {"One", "Two", "Three"})});
    // The closing report has an empty name and done equal to total, even though the cancel left
    // two maps unwritten.
    EXPECT_EQ(reports, (QStringList{"0/3 One", "3/3 "}));
    EXPECT_EQ(count("maps"), 1);
    EXPECT_EQ(titleHere(std::get<QString>(scalar("SELECT id FROM maps"))), QStringLiteral("One"));
    // The count covers what was committed before the cancel, and the list is refreshed for it.
    EXPECT_EQ(notices_, QStringList{"Added 1 map."});
    EXPECT_EQ(refreshes_, 1);
}

// Each map is written in a turn of its own: no map waits for the loop to finish the others.
TEST_F(ImportDatabaseTest, EveryWrittenMapIsFollowedByATurnOfTheEventLoop) {
    int turns = 0;
    QStringList seen;
    // The count of turns is noted before the next timer is queued, so a report sees the timers of
    // earlier reports if they have run. Three maps give three reports and a closing one: 0, 1, 2,
    // 3. Without a turn between two maps a number would repeat.
    writeProgress_ = [&](const ImportProgress& progress) {
        seen << QString::number(turns);
        QTimer::singleShot(0, [&turns] { ++turns; });
        static_cast<void>(progress);
    };
    import({xmindFile("three.xmind", {"One", "Two", "Three"})});
    EXPECT_EQ(seen, (QStringList{"0", "1", "2", "3"}));
    EXPECT_EQ(count("maps"), 3);
}

// A map of many nodes: its rows take a while to write, so the loop turns while they go in (and a
// statement issued then waits for the map's commit); the map arrives whole.
TEST_F(ImportDatabaseTest, TheLoopTurnsWhileTheRowsOfALargeMapAreWritten) {
    registry_ = defaultImporterRegistry();
    QByteArray file = R"(<map version="1.0.1"><node TEXT="Root">)";
    const int children = 1000;
    for (int i = 0; i < children; ++i) file += R"(<node TEXT="Child )" + QByteArray::number(i) + R"("/>)";
    file += "</node></map>";
    bool turnedWhileWriting = false;
    // Holds the query's task outside the timer callback, so it can be started during the write and
    // awaited after the import.
    std::optional<QCoro::Task<QList<SqlRow>>> counted;
    writeProgress_ = [&](const ImportProgress& progress) {
        // The closing report has done = 1 and must not queue a second query, which would overwrite
        // the first.
        if (progress.done != 0) return;
        QTimer::singleShot(0, [&] {
            // No connection is ready while the map's transaction holds it, so a null here shows
            // that the timer ran in the middle of the write and not after it.
            turnedWhileWriting = database_->readyConnection() == nullptr;
            counted.emplace(database_->selectRows(QStringLiteral("SELECT count(*) AS n FROM nodes")));
        });
    };
    import({ChosenFile{"large.mm", file, {}}});
    EXPECT_TRUE(turnedWhileWriting);
    ASSERT_TRUE(counted.has_value());
    // The query waited for the commit and therefore sees the full map: 1000 children and the root,
    // 1001 rows. A smaller number would mean it had read a half-written map.
    EXPECT_EQ(std::get<qint64>(runTask(std::move(*counted)).first().value("n")), children + 1);
    EXPECT_EQ(notices_, QStringList{"Imported \"Root\""});
    // The pauses that let the loop turn must leave no transaction suspended once the import is
    // over.
    EXPECT_EQ(database_->suspendedTransactions(), 0);
}

TEST_F(ImportDatabaseTest, AFileOfMoreThanAHundredMapsIsAddedOnlyWhenTheAnswerSaysSo) {
    QStringList sheets;
    for (int i = 1; i <= 101; ++i) sheets << QStringLiteral("Sheet %1").arg(i);
    QStringList asked;
    bool answer = false;
    // Captures by reference, so changing answer later changes the reply of the copy already in the
    // context.
    askManyMaps_ = [&](QString fileName, qsizetype mapCount) -> QCoro::Task<bool> {
        asked << QStringLiteral("%1 %2").arg(fileName).arg(mapCount);
        co_return answer;
    };
    // A hundred are added without a question.
    import({xmindFile("hundred.xmind", sheets.mid(0, 100))});
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(count("maps"), 100);

    import({xmindFile("many.xmind", sheets), xmindFile("plan.xmind", {"Plan"})});
    EXPECT_EQ(asked, QStringList{"many.xmind 101"});
    // The first import left 100 maps. The refused file adds none and plan.xmind one, giving 101;
    // the accepted file then brings 101 more, 202 in all. A refusal skips that file alone and is
    // not mentioned in the notice.
    EXPECT_EQ(count("maps"), 101);
    EXPECT_EQ(notices_.last(), "Added 1 map.");

    answer = true;
    import({xmindFile("many.xmind", sheets)});
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(count("maps"), 202);
    EXPECT_EQ(notices_.last(), "Imported 101 maps from \"many.xmind\"");
}

TEST_F(ImportDatabaseTest, AScreenClosedMeanwhileEndsTheImportQuietly) {
    // With the screen gone there is nobody to tell, and the import also stops before writing.
    screenShown_ = false;
    import({xmindFile("plan.xmind", {"Plan"})});
    EXPECT_TRUE(notices_.isEmpty());
    EXPECT_EQ(count("maps"), 0);
}

// Returns an empty array when the file cannot be opened. Callers assert that it is not empty, so a
// missing fixture fails there and not in a later check. TW_MINDMAP_FIXTURES must expand to a
// string literal, because it is joined with the slash at compile time.
QByteArray fixture(const char* name) {
    QFile file(QStringLiteral(TW_MINDMAP_FIXTURES "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Files this program exported keep their node styles as written.
bool keepsNodeStyles(const QByteArray& file) {
    return FreeplaneImporter().readMaps(file, QStringLiteral("x.mm"), nullptr).keepsNodeStyles;
}

TEST_F(ImportDatabaseTest, FreeplaneFilesOfOtherProgramsAreAddedAndExportsComeBackUpToDate) {
    registry_ = defaultImporterRegistry();
    const QByteArray freemind = fixture("freemind_1_0.mm");
    ASSERT_FALSE(freemind.isEmpty());
    // The file comes from another program and lacks this program's app data. The upper-case
    // extension in the next import also checks that the format is found regardless of case.
    EXPECT_FALSE(keepsNodeStyles(freemind));
    import({{"FreeMind.MM", freemind}});
    ASSERT_EQ(notices_.size(), 1);
    EXPECT_TRUE(notices_[0].startsWith("Imported \"")) << notices_[0].toStdString();
    ASSERT_EQ(count("maps"), 1);

    // This program's export of that map, imported again, meets the same map.
    const QString mapId = std::get<QString>(scalar("SELECT id FROM maps"));
    // The export is made from the stored map, so the file carries the stored map's id and time.
    // Importing it therefore meets an equal map and adds no second one.
    const MapDocument stored = runTask(database_->loadMapDocument(mapId));
    const QByteArray exported = writeFreeplaneSheet(stored, stored.sheets.first().id);
    EXPECT_TRUE(keepsNodeStyles(exported));
    import({{"export.mm", exported}});
    EXPECT_EQ(notices_.last(), QStringLiteral("“%1” is already up to date.").arg(stored.title));
    EXPECT_EQ(count("maps"), 1);
    EXPECT_TRUE(shownChoices_.isEmpty());
}

// Programs that write this format write such references; the file was refused for one once.
TEST_F(ImportDatabaseTest, CharactersMapFilesMayNotHoldAreLeftOutAndNamedInANoticeThatStays) {
    registry_ = defaultImporterRegistry();
    const QByteArray file = fixture("freemind_forbidden_characters.mm");
    ASSERT_FALSE(file.isEmpty());
    import({{"fm-flash-index.mm", file}});
    EXPECT_EQ(notices_, QStringList{"Imported \"Flash index\". 1 character that map files may not hold was left out "
                                    "of fm-flash-index.mm."});
    EXPECT_EQ(stays_.last(), NoticeStay::untilDismissed);
    EXPECT_EQ(count("nodes"), 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE node_text = 'Rebuild the index after a crash'"), SqlValue(qint64(1)));

    QByteArray two = file;
    // Adds a raw control byte and a numeric reference to U+FFFE, neither of which XML allows. With
    // the one already in the fixture that makes 3. Both are dropped without a space in their
    // place, so the text reads as before and the next query finds it twice, once per imported
    // file.
    two.replace("Count erase cycles", "Count\x01 erase cycles&#xFFFE;");
    import({{"two.mm", two}, xmindFile("plan.xmind", {"Plan"})});
    EXPECT_EQ(notices_.last(), "Added 2 maps. 3 characters that map files may not hold were left out of two.mm.");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE node_text = 'Count erase cycles'"), SqlValue(qint64(2)));

    // Malformed for any other reason, the file is still refused.
    QByteArray broken = file;
    // Leaving out characters must not turn into accepting damaged files: without its closing tag
    // the map is still refused.
    broken.replace("</map>", "");
    import({{"broken.mm", broken}});
    EXPECT_EQ(notices_.last(), "Import failed for broken.mm (not well-formed XML).");
}

// The node texts in file order and the named styles, as a file reads.
QStringList fileOrder(const QByteArray& file) {
    ManualClock clock;
    const MapDocument document = readFreeplaneMap(file, QStringLiteral("x.mm"), clock);
    QStringList order;
    for (const MapNode& node : document.nodes) order << node.text;
    for (const NamedStyle& style : document.namedStyles) order << QStringLiteral("style ") + style.name;
    return order;
}

TEST_F(ImportDatabaseTest, EveryImportOfAFileExportsInTheFilesOrder) {
    registry_ = defaultImporterRegistry();
    QByteArray file = R"(<map version="1.0.1"><node TEXT="Root"><hook NAME="MapStyle"><map_styles>)";
    // The names are out of alphabetical order, and the file is imported twice, so an order that
    // depended on the stored ids could show up as a difference between the two exports.
    for (const char* style : {"Zeta", "Alpha", "Mid", "Beta", "Omega"})
        file += QByteArray(R"(<stylenode LOCALIZED_TEXT=")") + style + R"(" COLOR="#102030"/>)";
    file += "</map_styles></hook>";
    for (int i = 1; i <= 8; ++i) {
        const QByteArray text = "C" + QByteArray::number(i);
        file += R"(<node TEXT=")" + text + R"("><node TEXT=")" + text + R"( a"/><node TEXT=")" + text + R"( b"/></node>)";
    }
    file += "</node></map>";
    import({{"one.mm", file}});
    import({{"two.mm", file}});
    const QList<SqlRow> maps = rows(QStringLiteral("SELECT id FROM maps"));
    ASSERT_EQ(maps.size(), 2);
    QList<QStringList> exported;
    for (const SqlRow& map : maps) {
        const MapDocument stored = runTask(database_->loadMapDocument(std::get<QString>(map.value("id"))));
        exported << fileOrder(writeFreeplaneSheet(stored, stored.sheets.first().id));
    }
    // The nodes as the file has them; the named styles in one order, whatever the stored ids.
    const QStringList nodes = fileOrder(file).mid(0, 25);
    EXPECT_EQ(exported[0].mid(0, 25), nodes);
    EXPECT_EQ(exported[0], exported[1]);
}

// Writes the sheet order before the count: map m with sheetOrder 2 and sheetCount 3 gives "m 2/3".
QString metaText(const std::optional<FreeplaneSheetMeta>& meta) {
    return meta ? QStringLiteral("%1 %2/%3").arg(meta->mapId).arg(meta->sheetOrder).arg(meta->sheetCount)
                : QStringLiteral("none");
}

// What a file says of itself counts only from a map object in the app data of the first element
// named exactly "node", also where the root node's name carries a prefix.
TEST(ImportAppDataTest, OnlyAMapObjectInTheRootNodesAppDataCounts) {
    const QByteArray meta =
        R"x(<tarnwell DATA="{&quot;map&quot;:{&quot;mapId&quot;:&quot;m&quot;,&quot;sheetCount&quot;:3,&quot;sheetOrder&quot;:2}}"/>)x";
    // The two results are checked separately, since a map object without a mapId yields no sheet
    // data but still keeps the node styles. A number in place of the object, or text that is not
    // JSON, counts for neither. In the last two cases the same app data is ignored inside x:node
    // and accepted in the plain node that follows it.
    const struct {
        QByteArray file;
        const char* sheet;
        bool keepsStyles;
    } cases[] = {
        {"<map><node TEXT=\"r\">" + meta + "</node></map>", "m 2/3", true},
        {R"x(<map><node TEXT="r"><tarnwell DATA="{&quot;map&quot;:{&quot;title&quot;:&quot;t&quot;}}"/></node></map>)x",
         "none", true},
        {R"x(<map><node TEXT="r"><tarnwell DATA="{&quot;map&quot;:7}"/></node></map>)x", "none", false},
        {R"x(<map><node TEXT="r"><tarnwell DATA="not json"/></node></map>)x", "none", false},
        {R"x(<map><node TEXT="r"/></map>)x", "none", false},
        {"<map><x:node xmlns:x=\"u\">" + meta + "</x:node></map>", "none", false},
        {"<map><x:node xmlns:x=\"u\" TEXT=\"r\"/><node>" + meta + "</node></map>", "m 2/3", true},
    };
    const FreeplaneImporter importer(std::make_shared<ManualClock>());
    for (const auto& c : cases) {
        const ImportedMaps read = importer.readMaps(c.file, QStringLiteral("x.mm"), nullptr);
        ASSERT_EQ(read.maps.size(), 1) << c.file.toStdString();
        EXPECT_EQ(metaText(read.sheetMeta), QLatin1String(c.sheet)) << c.file.toStdString();
        EXPECT_EQ(read.keepsNodeStyles, c.keepsStyles) << c.file.toStdString();
    }
}

// Levels counts topics from the root down, not JSON brackets. The loops open and close levels - 1
// wrappers around an empty innermost topic: 2 gives
// [{"rootTopic":{"children":{"attached":[{}]}}}].
QByteArray nestedJsonTopics(int levels) {
    QByteArray json = R"([{"rootTopic":)";
    for (int i = 0; i < levels - 1; ++i) json += R"({"children":{"attached":[)";
    json += "{}";
    for (int i = 0; i < levels - 1; ++i) json += "]}}";
    return json + "}]";
}

TEST_F(ImportDatabaseTest, EachHostileFileFailsAloneAndIsNamedWithWhatIsWrong) {
    // Several entries sit just past a limit: the bomb is one byte over kMaxMindMapInputBytes, and
    // the lying archive holds as much but states 100. The two timestamps fail at different steps:
    // 1e308 fits a double and fails as a date, while 1e400 does not fit and fails as JSON. The
    // UTF-16 bytes are given with a length because they contain zeros.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* reason;
    } cases[] = {
        {"invalid-utf8.xmind", xmindWith("content.json", "[{\"rootTopic\":{\"title\":\"\xC3\x28\"}}]"), "not UTF-8 text"},
        {"utf16.xmind", xmindWith("content.json", QByteArray("\xFF\xFE[\0{\0}\0]\0", 8)), "not UTF-8 text"},
        {"latin1.xmind", xmindWith("content.json", "[{\"rootTopic\":{\"title\":\"Caf\xE9\"}}]"), "not UTF-8 text"},
        {"bomb.xmind", buildZip({{"content.json", "", kMaxMindMapInputBytes + 1}}), "larger than 256 MiB"},
        {"lying-size.xmind", buildZip({{"content.json", "", kMaxMindMapInputBytes + 1, 100u}}),
         "an archive entry larger than the archive states"},
        {"parent-folder.xmind", xmindWith("../content.json", R"([{"rootTopic":{"title":"x"}}])"), "no map in the archive"},
        {"duplicate.xmind", buildZip({{"content.json", "[]"}, {"content.json", R"([{"rootTopic":{}}])"}}),
         "not a readable XMind archive"},
        {"nested.xmind", xmindWith("content.json", nestedJsonTopics(100'000)), "nested too deep"},
        {"levels-514.xmind", xmindWith("content.json", nestedJsonTopics(514)), "nested too deep"},
        {"placeholder.xmind", xmindWith("content.json", R"([{"rootTopic":{"title":"Warning","children":{"attached":[
            {"title":"This file can not be opened normally"}]}}}])"), "only XMind's warning page"},
        {"timestamp.xmind", xmindWith("content.json", R"([{"rootTopic":{"title":"t","timestamp":1e308}}])"),
         "a date out of range"},
        {"number-overflow.xmind", xmindWith("content.json", R"([{"rootTopic":{"title":"t","timestamp":1e400}}])"),
         "not valid JSON"},
        {"not-a-zip.xmind", QByteArray("PK\x03\x04 but nothing else"), "not a readable XMind archive"},
        {"doctype.xmind", xmindWith("content.xml", "<!DOCTYPE x><xmap-content/>"), "a DOCTYPE, which is not accepted"},
    };
    qint64 maps = 0;
    for (const auto& c : cases) {
        // Cleared in each round, so the comparison sees the notice of this case alone.
        notices_.clear();
        import({xmindFile("good.xmind", {"Good"}), ChosenFile{c.name, c.bytes}});
        EXPECT_EQ(notices_, QStringList{QStringLiteral("Added 1 map. Import failed for %1 (%2).").arg(c.name, c.reason)});
        // Rises by exactly one per case: the good file is stored as a new map each time, and the
        // bad one beside it adds nothing.
        EXPECT_EQ(count("maps"), ++maps) << c.name;
    }
}

// The log names the byte of the file where it went wrong, the file's own mark counted.
TEST_F(ImportDatabaseTest, ARefusedFileIsLoggedWithItsReasonAndTheByteWhereItIsWrong) {
    registry_ = defaultImporterRegistry();
    LogCapture log;
    // XML predefines no nbsp entity and the file declares none, so the reference is not
    // well-formed. It starts at byte 22: 3 for the byte order mark, 5 for the map tag, 12 up to
    // the opening quote and 2 for the text before it. An offset counted after the mark would be
    // 19.
    const QByteArray file = "\xEF\xBB\xBF<map><node TEXT=\"a &nbsp; b\"/></map>";
    import({{"odd.mm", file}});
    EXPECT_EQ(notices_, QStringList{"Import failed for odd.mm (not well-formed XML)."});
    const QStringList lines = log.linesWith("[import] a chosen file was refused");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("err=FormatException reason=notXml offset=%1 file=odd.mm")
                                      .arg(file.indexOf("&nbsp;"))))
        << lines[0].toStdString();
    // A refused file is logged as a warning, as the import itself carries on.
    EXPECT_TRUE(lines[0].contains(" WARN ")) << lines[0].toStdString();
}

}  // namespace
}  // namespace tarnwell::test
