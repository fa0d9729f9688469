// Depths capped by the lens, the fitting to a project, and the stored form of the limits.

#include "app/analysis/engine/run_limits.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/project_sandbox.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Checks the limits of a run: the values a depth gives, how they are fitted to a lens and an
// opened project, how they are stored as JSON and read back, and how they are copied. The level
// travels apart from the JSON, so fromJson takes it as its own first argument. Both budgets are
// optionals, and the tests depend on an empty one staying distinct from a set one at every step.
const AnalysisLens kLenses[] = {AnalysisLens::architecture, AnalysisLens::features, AnalysisLens::datamodel,
                                AnalysisLens::techstack};

// Crosses the depths with the lenses, so a lens that capped a depth below its own level would show
// here, and the trace names that lens.
TEST(RunLimits, DepthsKeepTheirLevelUnderEveryLens) {
    for (AnalysisLens lens : kLenses) {
        SCOPED_TRACE(name(lens).toStdString());
        EXPECT_EQ(RunLimits::forDepth(AnalysisDepth::overview, lens).maxLevel, 1);
        EXPECT_EQ(RunLimits::forDepth(AnalysisDepth::standard, lens).maxLevel, 2);
        EXPECT_EQ(RunLimits::forDepth(AnalysisDepth::deep, lens).maxLevel, 3);
    }
    const RunLimits deep = RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::features);
    EXPECT_EQ(deep.maxAttempts, 2);
    EXPECT_EQ(deep.maxHardFailuresInARow, 3);
    EXPECT_EQ(deep.maxChildrenPerNode, 12);
    // A depth sets no budget of its own; forLens later fills the read budget from the sandbox.
    EXPECT_FALSE(deep.readBudgetBytes);
    EXPECT_FALSE(deep.runBudget);
}

TEST(RunLimits, FittingToAProjectCapsTheLevelAndFillsOnlyAMissingReadBudget) {
    test::DiskTree tree;
    tree.file(QStringLiteral("main.cpp"));
    auto fileSystem = std::make_shared<LocalFileSystem>();
    auto sandbox = test::runTask(ProjectSandbox::open(tree.root(), fileSystem));
    auto config = CodebaseAnalysisConfig::forProject(fileSystem, AnalysisLens::datamodel, kDefaultAgentChars,
                                                     tree.root(), nullptr, std::chrono::seconds(600));

    RunLimits tooDeep;
    // Level 5 is past what this lens allows and comes back as 3, while the read budget left empty
    // here is taken from the sandbox.
    tooDeep.maxLevel = 5;
    const RunLimits fitted = RunLimits::forLens(*config, *sandbox, tooDeep);
    EXPECT_EQ(fitted.maxLevel, 3);
    EXPECT_EQ(fitted.readBudgetBytes, sandbox->readBudget());

    // Level 1 is already under the cap and 1'000 bytes are already set, so both pass through: the
    // cap only lowers, and the sandbox value does not replace a set budget.
    RunLimits ownBudget = RunLimits::forDepth(AnalysisDepth::overview, AnalysisLens::datamodel);
    ownBudget.readBudgetBytes = 1'000;
    const RunLimits kept = RunLimits::forLens(*config, *sandbox, ownBudget);
    EXPECT_EQ(kept.maxLevel, 1);
    EXPECT_EQ(kept.readBudgetBytes, 1'000);
}

TEST(RunLimits, DefaultsStoreExactlyThreeMembersInOrder) {
    // The comparison is on text, so member order counts. Empty budgets are left out instead of
    // written as null, and maxLevel is not part of the text.
    EXPECT_EQ(compactJson(RunLimits::forDepth(AnalysisDepth::standard, AnalysisLens::architecture).toJson()),
              R"({"maxChildrenPerNode":12,"maxAttempts":2,"maxHardFailuresInARow":3})");
}

TEST(RunLimits, BudgetsAreStoredLastWithTheRunBudgetInWholeMilliseconds) {
    RunLimits limits;
    limits.maxAttempts = 4;
    limits.readBudgetBytes = 65'536;
    // This is 90'500.75 ms; the fraction is cut off, so 90500 is stored and not 90501.
    limits.runBudget = 90'500'750us;  // 90.5 s and three quarters of a millisecond
    EXPECT_EQ(compactJson(limits.toJson()), R"({"maxChildrenPerNode":12,"maxAttempts":4,"maxHardFailuresInARow":3,)"
                                            R"("readBudgetBytes":65536,"runBudgetMs":90500})");
}

TEST(RunLimits, ReadingTheStoredFormFallsBackMemberByMember) {
    EXPECT_EQ(RunLimits::fromJson(2, OrderedJson::object()),
              RunLimits::forDepth(AnalysisDepth::standard, AnalysisLens::techstack));
    // JSON of the wrong type counts as an object without members.
    EXPECT_EQ(RunLimits::fromJson(2, OrderedJson::array()), RunLimits::fromJson(2, OrderedJson::object()));

    const RunLimits attempts = RunLimits::fromJson(1, OrderedJson{{"maxAttempts", 4}});
    EXPECT_EQ(attempts.maxAttempts, 4);
    EXPECT_EQ(attempts.maxLevel, 1);
    EXPECT_EQ(attempts.maxChildrenPerNode, 12);
    EXPECT_EQ(attempts.maxHardFailuresInARow, 3);

    RunLimits full;
    full.maxLevel = 3;
    full.maxChildrenPerNode = 5;
    full.readBudgetBytes = 77;
    // A whole number of milliseconds survives storing, which the equality below needs; a finer
    // value would come back shortened.
    full.runBudget = 1'500ms;
    EXPECT_EQ(RunLimits::fromJson(3, full.toJson()), full);
}

TEST(RunLimits, CopyChangesOnlyLevelAndReadBudget) {
    RunLimits limits = RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture);
    limits.readBudgetBytes = 10;
    limits.runBudget = 5s;
    EXPECT_EQ(limits.copyWith(), limits);

    // The budget is passed as a function so that three requests stay distinct: no function keeps
    // the old value, one returning an empty optional clears it, and one returning a number sets
    // it. For the level, nullopt means keep.
    const RunLimits cleared = limits.copyWith(std::nullopt, [] { return std::optional<qint64>(); });
    EXPECT_FALSE(cleared.readBudgetBytes);
    EXPECT_EQ(cleared.runBudget, limits.runBudget);

    const RunLimits raised = limits.copyWith(2, [] { return std::optional<qint64>(99); });
    EXPECT_EQ(raised.maxLevel, 2);
    EXPECT_EQ(raised.readBudgetBytes, 99);
}

}  // namespace
}  // namespace tarnwell
