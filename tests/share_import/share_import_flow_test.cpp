// A received share file taken through the whole import, with scripted prompts and reviews.

#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/position_backfill.h"
#include "app/share/share_import_flow.h"
#include "app/share/share_snapshot.h"
#include "tests/share/share_test_support.h"
#include "tests/support/run_task.h"

#include <QRectF>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;
using test::SyncCopy;

// Two separate databases stand for the two people: the sender's map is sealed into a file and the
// receiver's copy imports it. The callbacks in context() answer from the fields below and record
// what they were asked, so a test scripts the answers first, runs the import and then reads the
// records.
class ShareImportFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        sender.run("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('src', 'Garden', 'native', 0, 0)");
        sender.run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s1', 'src', 'One', 'root')");
        // The root goes in first and with a null parent, since the other two name it as theirs.
        for (const char* id : {"root", "a", "b"})
            sender.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                       "VALUES (?, 'src', 's1', ?, ?, 0, 0)",
                       {QString::fromLatin1(id), QByteArray(id) == "root" ? SqlValue() : SqlValue(QStringLiteral("root")),
                        QString::fromLatin1(id)});
        // The plain INSERTs above set no revision, so the rows are stamped by hand, table by
        // table. The same goes for every later edit made with SQL: a merge tells newer rows from
        // older ones by their stamps.
        runTask(sender.database->stampRevision({"src"}, "src", TableId::maps));
        runTask(sender.database->stampRevision({"s1"}, "src", TableId::sheets));
        runTask(sender.database->stampRevision({"root", "a", "b"}, "src", TableId::nodes));
    }
    void editA() {
        sender.run("UPDATE nodes SET node_text = 'changed' WHERE id = 'a'");
        runTask(sender.database->stampRevision({"a"}, "src", TableId::nodes));
    }
    // Takes a new snapshot on each call, so a file made after editA() carries the edit, while
    // bytes kept from an earlier call stay as old as they were.
    QByteArray senderFile() { return test::sealForTest(runTask(buildShareSnapshot(sender.database, {}, "src"))); }

    // The callbacks capture this fixture, so the context must not outlive it; import() runs the
    // task to its end before it returns.
    ShareImportContext context() {
        ShareImportContext context;
        context.database = receiver.database;
        context.isShown = [this] { return shown; };
        context.askSecret = [this](ShareHeader, QString errorText) -> QCoro::Task<std::optional<ShareSecret>> {
            // Recorded before the answer is looked up, so a cancelled prompt leaves its entry too.
            promptErrors << errorText;
            // An empty list stands for the user cancelling. The check must come first, because
            // takeFirst() needs an element.
            if (answers.isEmpty()) co_return std::nullopt;
            co_return ShareSecret{answers.takeFirst(), std::nullopt};
        };
        context.showMergeReview = [this](QStringList, MergePlan, QString title) -> QCoro::Task<MergeReviewChoice> {
            reviewedTitles << title;
            // Unlike the passwords, the choice is not used up: it holds for later reviews until a
            // test sets another.
            co_return reviewChoice;
        };
        context.undoHistoryOf = [this](QString mapId) {
            // The reference points into the hash, so a history made here is stored and later
            // imports into the same map add their steps to it.
            auto& history = histories[mapId];
            if (!history) history = std::make_shared<UndoHistory>([] {});
            return history;
        };
        context.mapChanged = [this](QString mapId) { changedMaps << mapId; };
        return context;
    }
    // An empty result means the import ended without anything to tell, as on a cancel. A failure
    // such as a damaged file still gives an outcome, with a message and no applied transfer.
    std::optional<ShareImportOutcome> import(const QByteArray& file) { return runTask(applyShareFile(context(), file)); }

    SyncCopy sender;
    SyncCopy receiver;
    bool shown = true;
    QStringList answers;
    QStringList promptErrors;
    MergeReviewChoice reviewChoice = MergeReviewChoice::apply;
    QStringList reviewedTitles;
    QHash<QString, std::shared_ptr<UndoHistory>> histories;
    QStringList changedMaps;
};

TEST_F(ShareImportFlowTest, WrongPasswordsAskAgainThenAFirstImportAddsWithoutReview) {
    answers = {"nope", "still wrong", "pw"};
    const std::optional<ShareImportOutcome> outcome = import(senderFile());
    ASSERT_TRUE(outcome);
    const QString wrong = "That password did not open this file, or the file is damaged.";
    // Three prompts for three answers: the first has no error to show, and each wrong password
    // puts the message on the next one.
    EXPECT_EQ(promptErrors, (QStringList{"", wrong, wrong}));
    EXPECT_EQ(outcome->message, "Added 3 nodes to \"Garden\".");
    EXPECT_TRUE(reviewedTitles.isEmpty());
    ASSERT_TRUE(outcome->applied);
    EXPECT_TRUE(outcome->applied->mapCreated);
    ASSERT_TRUE(histories.contains(outcome->applied->localMapId));
    EXPECT_EQ(histories[outcome->applied->localMapId]->undoStack().size(), 1);
    EXPECT_EQ(changedMaps, QStringList{outcome->applied->localMapId});

    // The sender has not changed since, so a new file of the same state brings nothing.
    answers = {"pw"};
    EXPECT_EQ(import(senderFile())->message, "Already up to date.");

    // The notice's Remove takes the created map away as the history's own Undo step.
    runTask(outcome->command->undoNow());
    EXPECT_TRUE(receiver.rows("SELECT id FROM maps").isEmpty());
    const std::shared_ptr<UndoHistory>& history = histories[outcome->applied->localMapId];
    // False also because the second import, which found nothing new, added no step of its own.
    EXPECT_FALSE(history->canUndo());
    EXPECT_EQ(history->redoStack().size(), 1);
}

// An older file opened the review for rows this copy holds newer, and then said it added nothing.
TEST_F(ShareImportFlowTest, AnOlderFileReplayedIsAlreadyUpToDate) {
    // Sealed before the edit and kept, so that it can be replayed once the receiver holds the
    // newer text.
    const QByteArray older = senderFile();
    answers = {"pw"};
    ASSERT_TRUE(import(older));
    editA();
    answers = {"pw"};
    EXPECT_EQ(import(senderFile())->message, "Updated \"Garden\" — 0 added, 1 changed.");
    // Copied because the update just made opened a review itself; the replay must not add another
    // title.
    const QStringList reviewed = reviewedTitles;
    answers = {"pw"};
    EXPECT_EQ(import(older)->message, "Already up to date.");
    EXPECT_EQ(reviewedTitles, reviewed);
    EXPECT_EQ(receiver.rows("SELECT id FROM nodes WHERE node_text = 'changed'").size(), 1);
}

// A NUL in a title was stored as it came and shown in the notice.
TEST_F(ShareImportFlowTest, CharactersMapFilesMayNotHoldAreLeftOutAndCounted) {
    sender.run("UPDATE maps SET title = ? WHERE id = 'src'", {QStringLiteral("Gar") + QChar(0) + QStringLiteral("den")});
    sender.run("UPDATE nodes SET node_text = ? WHERE id = 'a'", {QStringLiteral("be") + QChar(0x1F) + QStringLiteral("fore")});
    answers = {"pw"};
    const std::optional<ShareImportOutcome> outcome = import(senderFile());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message, "Added 3 nodes to \"Garden\".");
    // One character from the title and one from the node's text. The words close up around them:
    // the title reads Garden again and the text reads before.
    EXPECT_EQ(outcome->leftOutCharacters, 2);
    EXPECT_EQ(receiver.rows("SELECT id FROM nodes WHERE node_text = 'before'").size(), 1);
}

TEST_F(ShareImportFlowTest, FailuresBeforeWritingBecomeOutcomes) {
    struct Case {
        const char* name;
        QByteArray file;
        QString message;
    };
    TransferPayload noMap = runTask(buildShareSnapshot(sender.database, {}, "src"));
    // The first table of the snapshot is the one holding the map's row. Without it the file still
    // opens with the password, but the payload names a map it does not carry.
    noMap.tables.first().rows.clear();
    const QList<Case> cases{
        {"not a share file", "plain text", "That isn't a shared map file."},
        {"a payload without its map", test::sealForTest(noMap), "That file is damaged: "},
    };
    for (const Case& c : cases) {
        // Assigned rather than appended, so a password left over from a case that never asked does
        // not reach the next one.
        answers = {"pw"};
        const std::optional<ShareImportOutcome> outcome = import(c.file);
        ASSERT_TRUE(outcome) << c.name;
        // Only the start is compared, because the reason follows the colon.
        EXPECT_TRUE(outcome->message.startsWith(c.message)) << c.name << ": " << outcome->message.toStdString();
        EXPECT_FALSE(outcome->applied) << c.name;
        EXPECT_TRUE(receiver.rows("SELECT id FROM maps").isEmpty()) << c.name;
    }
}

TEST_F(ShareImportFlowTest, CancellingThePromptOrTheReviewWritesNothing) {
    // No answers are scripted yet, so the first prompt already cancels.
    EXPECT_FALSE(import(senderFile())) << "no answer: the prompt was cancelled";
    EXPECT_TRUE(receiver.rows("SELECT id FROM maps").isEmpty());

    answers = {"pw"};
    ASSERT_TRUE(import(senderFile()));
    editA();
    // Taken from all tables, so that a cancelled review cannot leave even a bookkeeping change
    // behind.
    const auto before = receiver.everyTable();
    answers = {"pw"};
    reviewChoice = MergeReviewChoice::cancel;
    EXPECT_FALSE(import(senderFile()));
    // One title only: the first import into an empty database asked for no review.
    EXPECT_EQ(reviewedTitles, QStringList{"Garden"});
    EXPECT_EQ(receiver.everyTable(), before);

    answers = {"pw"};
    reviewChoice = MergeReviewChoice::apply;
    // The same state goes in after the cancel, which shows that the cancelled file was not noted
    // as received.
    EXPECT_EQ(import(senderFile())->message, "Updated \"Garden\" — 0 added, 1 changed.");
}

TEST_F(ShareImportFlowTest, ASeparateCopyBecomesASecondMapWithTheSameContent) {
    answers = {"pw"};
    ASSERT_TRUE(import(senderFile()));
    editA();
    answers = {"pw"};
    reviewChoice = MergeReviewChoice::copy;
    const std::optional<ShareImportOutcome> outcome = import(senderFile());
    ASSERT_TRUE(outcome && outcome->applied);
    EXPECT_TRUE(outcome->applied->mapCreated);
    EXPECT_EQ(receiver.rows("SELECT title FROM maps").size(), 2);
    EXPECT_EQ(receiver.rows("SELECT id FROM nodes WHERE map_id = ?", {outcome->applied->localMapId}).size(), 3);
    // One row and not two: the edit is in the new copy, and the map imported first keeps its old
    // text. The receiver now holds 3 nodes in each map.
    EXPECT_EQ(receiver.rows("SELECT id FROM nodes WHERE node_text = 'changed'").size(), 1);
}

// The pairs of the map's drawn cards that overlap, by their texts, as the layout shows the stored
// positions.
QStringList overlappingCards(const MapDocument& document) {
    // The layout and the rectangles below must use the same measurer, or the cards tested would
    // differ in size from those that were laid out.
    NodeSizeMeasurer& measurer = defaultNodeSizeMeasurer();
    const QString rootId = document.sheets.first().rootNodeId;
    const LayoutResult layout = computeSheetLayout(document.nodes, rootId, &measurer);
    QList<std::pair<QString, QRectF>> cards;
    for (const MapNode& node : document.nodes) {
        const QSizeF size = measurer.measure(node, node.id == rootId);
        // A position is the centre of a card, while QRectF wants the top left corner. A card of
        // 100 by 40 at (0, 0) covers -50 to 50 across and -20 to 20 down. A node the layout gave
        // no position would land at the origin.
        cards.append({node.text, QRectF(layout.positions.value(node.id) - QPointF(size.width() / 2, size.height() / 2), size)});
    }
    QStringList overlapping;
    // Starting j after i tests each pair once and never a card against itself. Cards that merely
    // touch at an edge do not intersect.
    for (qsizetype i = 0; i < cards.size(); ++i)
        for (qsizetype j = i + 1; j < cards.size(); ++j)
            if (cards[i].second.intersects(cards[j].second)) overlapping << cards[i].first + " / " + cards[j].first;
    return overlapping;
}

// The sender added a node where its own layout had made room, and renamed another to a text two
// lines high: here neither found room, until the import placed them as the editor would.
TEST_F(ShareImportFlowTest, AMergedAddAndRenameArePlacedClearOfTheirNeighboursInTheImportsUndoStep) {
    sender.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
               "VALUES ('c', 'src', 's1', 'root', 'c', 0, 0)");
    runTask(sender.database->stampRevision({"c"}, "src", TableId::nodes));
    // Stores positions for the sender's nodes before the file is made; the place of b read further
    // down comes from here.
    runTask(backfillNodePositions(sender.database, NodeSizeMeasurer()));
    answers = {"pw"};
    ASSERT_TRUE(import(senderFile()));
    const QString mapId = receiver.mapIdOf("src");
    const auto document = [&] { return runTask(receiver.database->loadMapDocument(mapId)); };
    // A clean start is required, or an overlap found after the second import could have been there
    // before it.
    ASSERT_EQ(overlappingCards(document()), QStringList{});
    // Holds the positions as well as the texts, so the undo must also put back neighbours that the
    // placing moved.
    const auto before = receiver.rows("SELECT node_text, position_x, position_y FROM nodes ORDER BY node_text");

    // The new node x gets exactly the coordinates of b, so the two cards are certain to overlap
    // unless the import places them.
    const SqlRow b = sender.rows("SELECT position_x, position_y FROM nodes WHERE id = 'b'").first();
    sender.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, position_x, position_y, created_at, "
               "modified_at) VALUES ('x', 'src', 's1', 'root', 'Sardines (June)', ?, ?, 0, 0)",
               {b.value("position_x"), b.value("position_y")});
    sender.run("UPDATE nodes SET node_text = 'Bifana, the pork sandwich of Lisbon, with mustard and a cold beer "
               "on the side' WHERE id = 'a'");
    // Only x and a get new stamps, which is why the message counts 1 added and 1 changed.
    runTask(sender.database->stampRevision({"x", "a"}, "src", TableId::nodes));
    answers = {"pw"};
    const std::optional<ShareImportOutcome> outcome = import(senderFile());
    ASSERT_TRUE(outcome && outcome->applied);
    EXPECT_EQ(outcome->message, "Updated \"Garden\" — 1 added, 1 changed.");
    EXPECT_EQ(overlappingCards(document()), QStringList{});
    const std::shared_ptr<UndoHistory>& history = histories[mapId];
    // The first import and this one. The placing has no step of its own, so one undo takes back
    // both the rows and the moves.
    ASSERT_EQ(history->undoStack().size(), 2);
    EXPECT_EQ(history->undoStack().last(), outcome->command);

    runTask(outcome->command->undoNow());
    EXPECT_EQ(receiver.rows("SELECT node_text, position_x, position_y FROM nodes ORDER BY node_text"), before);
    history->redo();
    runTask(history->dbWorkQueue()->settled());
    EXPECT_EQ(overlappingCards(document()), QStringList{}) << "the redo places them again";
}

TEST_F(ShareImportFlowTest, AScreenGoneBeforeThePromptEndsTheImport) {
    shown = false;
    answers = {"pw"};
    // The password would have opened the file, so the empty result comes from the screen being
    // gone, and the empty list of prompts shows that this was checked before asking.
    EXPECT_FALSE(import(senderFile()));
    EXPECT_TRUE(promptErrors.isEmpty());
}

TEST(WithFreshIdentitiesTest, RenamesEveryIdentityAndDropsWhatIsNotCarried) {
    TransferPayload payload;
    payload.senderParticipantId = "old-sender";
    payload.scope.mapOriginId = "m";
    // The id absent belongs to no row of the payload. It also appears below as a parent, in a link
    // and in a list, to show what becomes of a reference that cannot be renamed.
    payload.scope.memberOriginIds = {"n1", "absent"};
    payload.scope.whole = true;
    payload.tombstones << TransferTombstone{"nodes", "x", {"old-sender", 1}, {}};
    payload.tombstoneHorizon = Timestamp::fromSecondsSinceEpoch(5, true);
    payload.tables = {{"maps", {{{"origin_id", QStringLiteral("m")}}}},
                      {"nodes",
                       {{{"origin_id", QStringLiteral("n1")}, {"map_id", QStringLiteral("m")}, {"parent_id", QStringLiteral("absent")},
                         {"link", QStringLiteral("node:n2")}, {"summary_of_json", QStringLiteral(R"(["n2","absent"])")}},
                        {{"origin_id", QStringLiteral("n2")}, {"map_id", QStringLiteral("m")}, {"parent_id", QStringLiteral("n1")},
                         {"link", QStringLiteral("node:absent")}}}}};
    const TransferPayload copy = withFreshIdentities(payload);
    const CompactRow& n1 = copy.tables[1].rows[0];
    const CompactRow& n2 = copy.tables[1].rows[1];
    const QString newN1 = std::get<QString>(n1.value("origin_id"));
    const QString newN2 = std::get<QString>(n2.value("origin_id"));
    EXPECT_NE(newN1, "n1");
    EXPECT_EQ(copy.scope.mapOriginId, std::get<QString>(copy.tables[0].rows[0].value("origin_id")));
    EXPECT_EQ(n1.value("map_id"), SqlValue(copy.scope.mapOriginId));
    // A single reference to a row that is not carried becomes null, and so does a link. A list
    // loses just that entry and keeps the others, as in the JSON column and the scope's members.
    EXPECT_EQ(n1.value("parent_id"), SqlValue());
    EXPECT_EQ(n1.value("link"), SqlValue("node:" + newN2));
    EXPECT_EQ(n1.value("summary_of_json"), SqlValue("[\"" + newN2 + "\"]"));
    EXPECT_EQ(n2.value("parent_id"), SqlValue(newN1));
    EXPECT_EQ(n2.value("link"), SqlValue());
    EXPECT_EQ(n2.value("rev_author"), SqlValue(copy.senderParticipantId));
    // The rows came without a revision. In the copy they are stamped by the new sender at 1, and
    // the context, that sender at 1, covers just that.
    EXPECT_EQ(n2.value("rev_counter"), SqlValue(qint64(1)));
    EXPECT_EQ(copy.context, VersionVector({{copy.senderParticipantId, 1}}));
    EXPECT_EQ(copy.scope.memberOriginIds, QStringList{newN1});
    // Tombstones speak of rows under their old identities, so a copy starts with none, and with no
    // horizon.
    EXPECT_TRUE(copy.tombstones.isEmpty());
    EXPECT_FALSE(copy.tombstoneHorizon);
}

}  // namespace
}  // namespace tarnwell
