/*
 * Pins down how the undo history files commands on its two stacks: the limit of one hundred, the
 * moves between the stacks, and what stays put when a command or callback throws. Commands made by
 * the fixture append their name with ".execute" or ".undo" to one shared trace, so the order of
 * runs across commands can be compared as a list. The history's change callback counts into the
 * fixture, apart from the listeners that single tests add. Later tests cover turns, which hold
 * back steps until commands built elsewhere are ready, and the log line written for a run.
 */
#include "app/editor/compound_command.h"
#include "app/editor/undo_history.h"
#include "command_test_support.h"

#include <gtest/gtest.h>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

class UndoHistoryTest : public ::testing::Test {
protected:
    std::shared_ptr<TracingCommand> command(const QString& name) { return std::make_shared<TracingCommand>(name, trace); }

    std::shared_ptr<QStringList> trace = std::make_shared<QStringList>();
    // Declared before the history, whose callback increments it, so it is initialised first and
    // destroyed last.
    int changes = 0;
    UndoHistory history{[this] { ++changes; }};
};

}  // namespace

TEST_F(UndoHistoryTest, PushingOneHundredAndOneKeepsTheNewestHundred) {
    const auto first = command(QStringLiteral("first"));
    history.push(first);
    // Together with "first" this makes 101 pushes against a capacity of 100, so the stack ends up
    // holding "2" to "101".
    for (int i = 2; i <= 101; ++i) history.push(command(QString::number(i)));

    ASSERT_EQ(history.undoStack().size(), UndoHistory::kCapacity);
    EXPECT_NE(history.undoStack().first(), first);
    EXPECT_EQ(history.undoStack().first()->label(), QStringLiteral("2"));
    // A hundred undos empty the stack. The dropped command had been executed, but its undo can no
    // longer be reached.
    for (int i = 0; i < 100; ++i) history.undo();
    EXPECT_FALSE(history.canUndo());
    EXPECT_FALSE(trace->contains(QStringLiteral("first.undo")));
}

TEST_F(UndoHistoryTest, RecordingTheHundredAndFirstDropsOnlyTheOldest) {
    // The same limit applies to commands that are filed without being run: "1" falls out and "2"
    // becomes the oldest.
    for (int i = 1; i <= 101; ++i) history.record(command(QString::number(i)));
    ASSERT_EQ(history.undoStack().size(), UndoHistory::kCapacity);
    EXPECT_EQ(history.undoStack().first()->label(), QStringLiteral("2"));
}

TEST_F(UndoHistoryTest, UndoAndRedoWalkTheStacksAndANewPushEmptiesRedo) {
    history.push(command(QStringLiteral("A")));
    history.push(command(QStringLiteral("B")));
    EXPECT_EQ(history.undoActionText(), QStringLiteral("Undo: B"));
    EXPECT_EQ(history.redoActionText(), QStringLiteral("Nothing to redo"));

    history.undo();
    EXPECT_EQ(history.undoActionText(), QStringLiteral("Undo: A"));
    EXPECT_EQ(history.redoActionText(), QStringLiteral("Redo: B"));
    history.redo();
    history.undo();
    EXPECT_EQ(*trace, (QStringList{"A.execute", "B.execute", "B.undo", "B.execute", "B.undo"}));

    // At this point A is on the undo stack and B on the redo stack. Pushing C discards B and
    // leaves A and C, which is why two undos reach the bottom.
    history.push(command(QStringLiteral("C")));
    EXPECT_FALSE(history.canRedo());
    history.undo();
    history.undo();
    EXPECT_EQ(history.undoActionText(), QStringLiteral("Nothing to undo"));
}

TEST_F(UndoHistoryTest, AFailingExecuteFilesNothingAndLeavesRedoAlone) {
    // Leaves A on the redo stack, where a successful push would have removed it. The failing push
    // must therefore execute before it touches either stack.
    history.push(command(QStringLiteral("A")));
    history.undo();
    const auto failing = command(QStringLiteral("F"));
    failing->failExecute = true;
    const int changesBefore = changes;

    EXPECT_THROW(history.push(failing), std::runtime_error);
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(history.redoStack().size(), 1);
    EXPECT_EQ(changes, changesBefore);
}

TEST_F(UndoHistoryTest, AFailingUndoOrRedoLeavesTheCommandWhereItWas) {
    // The local variable hides the fixture's function of the same name, hence the call through
    // this.
    const auto command = this->command(QStringLiteral("A"));
    history.push(command);
    command->failUndo = true;
    EXPECT_THROW(history.undo(), std::runtime_error);
    ASSERT_EQ(history.undoStack().size(), 1);
    EXPECT_EQ(history.undoStack().last(), command);
    EXPECT_FALSE(history.canRedo());

    // The same object is switched back to working, so the undo now moves it to the redo stack, and
    // the failing redo after that must leave it there.
    command->failUndo = false;
    history.undo();
    command->failExecute = true;
    EXPECT_THROW(history.redo(), std::runtime_error);
    ASSERT_EQ(history.redoStack().size(), 1);
    EXPECT_EQ(history.redoStack().last(), command);
    EXPECT_FALSE(history.canUndo());
}

// Commands built elsewhere are pushed in the order their turns were reserved, and steps asked for
// meanwhile (an undo) wait behind them; a turn that came to nothing or a step that threw lets the
// next ones run, and a cleared history drops what waited.
TEST_F(UndoHistoryTest, StepsRunInTheOrderTheirTurnsWereTaken) {
    // The inner closure copies the pointer to a string literal, so it stays valid while it waits
    // for its turn.
    const auto push = [&](const char* name) { return [this, name] { history.push(command(QString::fromLatin1(name))); }; };
    const UndoHistory::TurnId a = history.reserveTurn();
    const UndoHistory::TurnId b = history.reserveTurn();
    // Queued third, behind the two reserved turns, so it undoes B and not whatever was on top when
    // it was asked for.
    history.inTurn([this] { history.undo(); });
    EXPECT_TRUE(history.turnsWaiting());
    history.takeTurn(b, push("B"));
    EXPECT_TRUE(trace->isEmpty()) << "B waits for A, built first";
    // Filling the first turn releases everything behind it: A runs, then the stored step of B,
    // then the undo.
    history.takeTurn(a, push("A"));
    EXPECT_EQ(*trace, (QStringList{"A.execute", "B.execute", "B.undo"}));
    EXPECT_FALSE(history.turnsWaiting());

    history.inTurn(push("C"));
    EXPECT_EQ(trace->last(), QStringLiteral("C.execute")) << "with no turn waiting a step runs at once";

    LogCapture log;
    const UndoHistory::TurnId nothing = history.reserveTurn();
    const UndoHistory::TurnId failing = history.reserveTurn();
    history.inTurn(push("D"));
    // Taken before the turn ahead of it, so it does not throw here; it waits.
    history.takeTurn(failing, [] { throw std::runtime_error("refused"); });
    // An empty step gives the turn up. The failing step then runs, its exception goes to the log
    // instead of to this caller, and D still gets its turn.
    history.takeTurn(nothing, {});
    EXPECT_EQ(trace->last(), QStringLiteral("D.execute"));
    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] a step run in its turn failed")).size(), 1);

    const UndoHistory::TurnId dropped = history.reserveTurn();
    history.inTurn(push("E"));
    // Drops the waiting E and also voids the reserved turn, so F does nothing when it arrives
    // later. The history itself stays usable, as G shows.
    history.clear();
    history.takeTurn(dropped, push("F"));
    EXPECT_EQ(trace->last(), QStringLiteral("D.execute")) << "the map closed: nothing that waited runs";
    history.inTurn(push("G"));
    EXPECT_EQ(trace->last(), QStringLiteral("G.execute"));
}

TEST_F(UndoHistoryTest, ListenersAndTheChangeCallbackFireForEveryStepButRecordSkipsTheCallback) {
    QStringList heard;
    const auto first = history.addListener([&] { heard.append(QStringLiteral("first")); });
    // A listener that removes another while being told: the call in progress still reaches it.
    history.addListener([&] {
        heard.append(QStringLiteral("second"));
        history.removeListener(first);
    });

    // The second listener removes the first during this push, so from the undo on only "second" is
    // heard.
    history.push(command(QStringLiteral("A")));
    EXPECT_EQ(heard, (QStringList{"first", "second"}));
    EXPECT_EQ(changes, 1);
    history.undo();
    history.redo();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(heard, (QStringList{"first", "second", "second", "second"}));

    // A record tells the listeners, making five entries, but leaves the change count at three.
    history.record(command(QStringLiteral("B")));
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(heard.size(), 5);

    history.clear();
    EXPECT_EQ(heard.size(), 6);
    EXPECT_FALSE(history.canUndo());
}

TEST_F(UndoHistoryTest, AFailingChangeCallbackIsLoggedAndTheHistoryGoesOn) {
    UndoHistory failing([] { throw std::runtime_error("no map"); });
    int heard = 0;
    failing.addListener([&] { ++heard; });
    LogCapture log;
    // The command is filed and the listener told although the callback throws, and the exception
    // does not reach the caller of push.
    failing.push(command(QStringLiteral("A")));
    EXPECT_EQ(failing.undoStack().size(), 1);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[cmd] change callback failed")).size(), 1);
}

TEST_F(UndoHistoryTest, EveryRunIsLoggedWithItsVerbAndPartsButARecordIsNot) {
    LogCapture log;
    auto batch = std::make_shared<CompoundCommand>(
        CompoundCommand::Steps{command(QStringLiteral("A")), command(QStringLiteral("B")), command(QStringLiteral("C"))},
        QStringLiteral("AI changes"));
    // Files the batch as if it had already run: no trace entry and no log line.
    history.record(batch);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[cmd] command run")).isEmpty());
    EXPECT_TRUE(trace->isEmpty()) << "record never runs the command";

    history.undo();
    history.push(command(QStringLiteral("D")));
    const QStringList runs = log.linesWith(QStringLiteral("[cmd] command run"));
    ASSERT_EQ(runs.size(), 2);
    // A compound command counts its steps as parts, three here, while a plain command counts as
    // one.
    EXPECT_TRUE(runs[0].contains("verb=undo") && runs[0].contains("parts=3")) << runs[0].toStdString();
    EXPECT_TRUE(runs[1].contains("verb=push") && runs[1].contains("parts=1")) << runs[1].toStdString();
}
