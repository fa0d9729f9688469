/*
 * Runs batches of recording commands and checks the order of their steps, the error that reaches
 * the caller and the log lines. The steps of a batch write to one shared trace, so a single list
 * shows the order across steps and across execute and undo. A test sets failure flags on
 * individual steps, runs the batch and compares the whole trace. LogCapture has to exist before
 * the run whose lines are read.
 */
#include "app/editor/compound_command.h"
#include "command_test_support.h"

#include <gtest/gtest.h>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Keeps typed pointers to the same step objects that the compound holds, so a test can change a
// step's flags after the batch is built, or between two runs.
struct Batch {
    std::shared_ptr<QStringList> trace = std::make_shared<QStringList>();
    QList<std::shared_ptr<TracingCommand>> steps;
    std::unique_ptr<CompoundCommand> compound;

    explicit Batch(const QStringList& names) {
        CompoundCommand::Steps all;
        for (const QString& stepName : names) {
            steps.append(std::make_shared<TracingCommand>(stepName, trace));
            all.append(steps.last());
        }
        compound = std::make_unique<CompoundCommand>(all, QStringLiteral("Add child node"));
    }
};

// Returns "no error" when nothing is thrown, so a missing exception shows up as a failed
// comparison.
std::string errorText(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(CompoundCommand, AFailingMiddleStepLetsTheOthersRunTakesThemBackThenItsErrorReachesTheCaller) {
    Batch batch({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    batch.steps[1]->failExecute = true;
    LogCapture log;

    EXPECT_EQ(errorText([&] { batch.compound->execute(); }), "execute failed");

    // B's failure doesn't stop C. The steps that succeeded are then undone in reverse, C before A.
    // B is not undone; its execute is in the trace because the command records itself before it
    // throws.
    EXPECT_EQ(*batch.trace, (QStringList{"A.execute", "B.execute", "C.execute", "C.undo", "A.undo"}));
    const QStringList stepLines = log.linesWith(QStringLiteral("[batch] step failed"));
    // One failed step writes two lines: a warning that places it, counting steps from 1, and an
    // error line with the cause.
    ASSERT_EQ(stepLines.size(), 2);
    EXPECT_TRUE(stepLines[0].contains("WARN") && stepLines[0].contains("phase=execute") &&
                stepLines[0].contains("step=2") && stepLines[0].contains("of=3") &&
                stepLines[0].contains("cmd=TracingCommand"))
        << stepLines[0].toStdString();
    EXPECT_TRUE(stepLines[1].contains("ERROR") && stepLines[1].contains("err=")) << stepLines[1].toStdString();
    const QStringList finished = log.linesWith(QStringLiteral("[batch] finished with failures"));
    ASSERT_EQ(finished.size(), 1);
    // Counts steps that failed, not the two that were taken back.
    EXPECT_TRUE(finished[0].contains("failed=1")) << finished[0].toStdString();
}

TEST(CompoundCommand, UndoRunsTheStepsInReverseAndLogsTheUndoPhase) {
    Batch batch({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    batch.steps[2]->failUndo = true;
    LogCapture log;

    EXPECT_EQ(errorText([&] { batch.compound->undo(); }), "undo failed");

    // C is undone first and fails, yet B and A are still undone. To restore the state they are
    // then executed again in forward order, and C is left out because its undo never succeeded.
    EXPECT_EQ(*batch.trace, (QStringList{"C.undo", "B.undo", "A.undo", "A.execute", "B.execute"}));
    const QStringList stepLines = log.linesWith(QStringLiteral("[batch] step failed"));
    ASSERT_FALSE(stepLines.isEmpty());
    // The number follows the order of the run: C is third in the batch but the first step of an
    // undo.
    EXPECT_TRUE(stepLines[0].contains("phase=undo") && stepLines[0].contains("step=1")) << stepLines[0].toStdString();
}

TEST(CompoundCommand, TwoFailuresAreCountedAndTheEarlierErrorIsRethrown) {
    auto trace = std::make_shared<QStringList>();
    auto first = std::make_shared<TracingCommand>(QStringLiteral("A"), trace);
    first->failExecute = true;
    // Throws another type with another message, so the test can tell which of the two errors comes
    // out.
    struct OtherError final : EditCommand {
        void execute() override { throw std::logic_error("second"); }
        void undo() override {}
        QString label() const override { return {}; }
    };
    CompoundCommand compound({first, std::make_shared<OtherError>()}, QStringLiteral("Batch"));
    LogCapture log;

    // Both steps fail, but the caller can receive only one exception, and it is the one thrown
    // first. The other is still counted in the summary line.
    EXPECT_EQ(errorText([&] { compound.execute(); }), "execute failed");
    const QStringList finished = log.linesWith(QStringLiteral("[batch] finished with failures"));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished[0].contains("failed=2") && finished[0].contains("of=2")) << finished[0].toStdString();
}

// A failed run leaves the batch as it found it, so the user's retry runs every step once more.
TEST(CompoundCommand, RetriesAfterFailuresRunEachStepOnceMore) {
    struct Case {
        CommandPhase phase;
        QStringList expected;
    };
    // Executing, a failed run adds A.execute, B.execute, A.undo. Undoing, it adds B.undo, A.undo,
    // B.execute. Two failed runs and a clean one of two steps make eight entries in either phase.
    for (const Case& c :
         {Case{CommandPhase::execute,
               {"A.execute", "B.execute", "A.undo", "A.execute", "B.execute", "A.undo", "A.execute", "B.execute"}},
          Case{CommandPhase::undo,
               {"B.undo", "A.undo", "B.execute", "B.undo", "A.undo", "B.execute", "B.undo", "A.undo"}}}) {
        SCOPED_TRACE(name(c.phase).toStdString());
        Batch batch({QStringLiteral("A"), QStringLiteral("B")});
        const auto run = [&] {
            if (c.phase == CommandPhase::undo)
                batch.compound->undo();
            else
                batch.compound->execute();
        };
        // Fails on the first two runs.
        for (int attempt = 0; attempt < 2; ++attempt) {
            (c.phase == CommandPhase::undo ? batch.steps[0]->failUndo : batch.steps[1]->failExecute) = true;
            // The failing step is the last to run in its phase, B when executing and A when
            // undoing. The other has succeeded by then, so there is something to take back before
            // the error leaves.
            EXPECT_THROW(run(), std::runtime_error);
        }
        batch.steps[0]->failUndo = batch.steps[1]->failExecute = false;
        run();
        EXPECT_EQ(*batch.trace, c.expected);
    }
}

TEST(CompoundCommand, AStepThatCouldNotBeTakenBackIsNotRunAgainByTheRetry) {
    Batch batch({QStringLiteral("A"), QStringLiteral("B")});
    // B's failure makes the batch undo A, and that fails as well, so A stays applied after the
    // first run.
    batch.steps[0]->failUndo = true;
    batch.steps[1]->failExecute = true;
    LogCapture log;
    // The caller gets the error that started the trouble, not the later one from taking A back;
    // that one goes to the log.
    EXPECT_EQ(errorText([&] { batch.compound->execute(); }), "execute failed");
    const QStringList takeBack = log.linesWith(QStringLiteral("[batch] step could not be taken back"));
    ASSERT_EQ(takeBack.size(), 2);
    EXPECT_TRUE(takeBack[0].contains("WARN") && takeBack[0].contains("phase=undo") && takeBack[0].contains("step=1"))
        << takeBack[0].toStdString();

    batch.steps[1]->failExecute = false;
    // A is still applied, so this run executes B alone; running A again would apply it twice. The
    // undo that follows covers both steps, B first.
    batch.compound->execute();
    batch.steps[0]->failUndo = false;
    batch.compound->undo();
    EXPECT_EQ(*batch.trace, (QStringList{"A.execute", "B.execute", "A.undo", "B.execute", "B.undo", "A.undo"}));
}

TEST(CompoundCommand, ARefusingStepStopsTheBatchBeforeAnyStepRuns) {
    // The refusing step is the last one of a nested batch, so the outer check has to go down into
    // the inner batch to find it before A runs.
    Batch inner({QStringLiteral("B"), QStringLiteral("R")});
    inner.steps[1]->refuse = true;
    // Copied before the inner compound is moved away, and shared with A, so the trace would show a
    // step run by either batch.
    auto trace = inner.trace;
    CompoundCommand outer({std::make_shared<TracingCommand>(QStringLiteral("A"), trace),
                           std::shared_ptr<EditCommand>(std::move(inner.compound))},
                          QStringLiteral("Batch"));
    EXPECT_THROW(outer.execute(), UserFacingError);
    // The check can also be made on its own, without executing.
    EXPECT_THROW(outer.checkExecutable(), UserFacingError);
    EXPECT_TRUE(trace->isEmpty()) << trace->join(' ').toStdString();
}

TEST(CompoundCommand, AnEmptyBatchRunsNothingAndLogsNothing) {
    CompoundCommand compound({}, QStringLiteral("Nothing"));
    LogCapture log;
    // Neither call throws: with no steps there is nothing to fail, and no summary line is written.
    compound.execute();
    compound.undo();
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    EXPECT_EQ(compound.partCount(), 0);
}
