// The folder flow of the set-up page (a newer choice wins, projects inside a folder, the whole
// folder again) and the sentences of its sections.

#include "app/analysis/project/folder_survey_texts.h"
#include "app/analysis/ui/analysis_setup_sections_widget.h"
#include "app/analysis/ui/analysis_setup_state.h"
#include "app/analysis/ui/analysis_setup_texts.h"
#include "app/core/async.h"
#include "tests/analysis/project_test_support.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/support/icon_buttons.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Runs the folder flow of the set-up state against an in-memory disk whose calls are recorded.
// SetUp lays out a plain folder with one file and a workspace of two projects, so the expected
// counts are 1 file for /p/one, 6 for /p/two and 3 for its packages/core. Tests steer the timing
// through the disk's onList hook, which lets them act while a survey is still under way.
class AnalysisSetupFolderTest : public test::AnalysisScopeFixture {
protected:
    void SetUp() override {
        AnalysisScopeFixture::SetUp();
        memory_->file("one/lib/a.dart", "class A {}\n");
        memory_->file("two/pubspec.yaml", "name: two\nworkspace:\n  - packages/app\n  - packages/core\n");
        memory_->file("two/packages/app/pubspec.yaml", "name: app\n");
        memory_->file("two/packages/app/lib/a.dart", "class A {}\n");
        memory_->file("two/packages/core/pubspec.yaml", "name: core\n");
        memory_->file("two/packages/core/lib/b.dart", "class B {}\n");
        memory_->file("two/packages/core/lib/c.dart", "class C {}\n");
        // The recording disk is put into the services before the state is built on the same scope,
        // so the surveys the state starts go through it.
        scope_.read(analysisActionServicesProvider)->fileSystem = disk_;
        state_ = std::make_unique<AnalysisSetupState>(scope_, [](QString, QString) {});
    }
    // The state was built on the scope, so it is destroyed before the base fixture takes the scope
    // down.
    void TearDown() override {
        state_.reset();
        AnalysisScopeFixture::TearDown();
    }

    // Gives -1 when there is no outcome yet or the outcome is not a finished scan, which keeps
    // both apart from a scanned folder with 0 files.
    qint64 surveyedFiles() const {
        const auto* scanned = state_->surveyOutcome ? std::get_if<FolderScanned>(&*state_->surveyOutcome) : nullptr;
        return scanned ? scanned->survey.summary.files : -1;
    }
    // Counts the recorded calls containing "list ", so comparing two readings shows whether a step
    // went back to the disk.
    int listings() const { return int(disk_->calls.filter(QStringLiteral("list ")).size()); }

    // Must stay declared before disk_, whose initialiser wraps this pointer; members are
    // initialised in declaration order.
    std::shared_ptr<test::MemoryFileSystem> memory_ = std::make_shared<test::MemoryFileSystem>();
    std::shared_ptr<test::RecordingFileSystem> disk_ = std::make_shared<test::RecordingFileSystem>(memory_);
    std::unique_ptr<AnalysisSetupState> state_;
};

TEST_F(AnalysisSetupFolderTest, ANewerChoiceCancelsTheOlderSurveyAndWins) {
    std::optional<CancelToken> firstToken;
    // Chooses /p/two from inside the listing of /p/one, so the second choice arrives mid-survey.
    // The token is copied first because the newer choice puts its own in surveyCancel, and a set
    // firstToken also keeps the hook from choosing twice.
    disk_->onList = [&](const QString& folder) {
        if (folder != QLatin1String("/p/one") || firstToken) return;
        firstToken = state_->surveyCancel;
        detach(state_->chooseFolder(QStringLiteral("/p/two")));
    };
    state_->startProblem = QStringLiteral("An older problem.");
    runTask(state_->chooseFolder(QStringLiteral("/p/one")));
    // runTask follows only the /p/one task, while the choice of /p/two was detached, so its survey
    // and its map lookup have to be waited for separately.
    ASSERT_TRUE(waitUntil([&] { return !state_->surveying && state_->folderMaps; }));

    ASSERT_TRUE(firstToken);
    EXPECT_EQ(firstToken->reason(), QStringLiteral("another folder was chosen"));
    EXPECT_EQ(state_->folder, QStringLiteral("/p/two"));
    EXPECT_EQ(surveyedFiles(), 6) << "the answer of /p/one is dropped";
    ASSERT_TRUE(state_->folderSurvey);
    EXPECT_EQ(state_->folderSurvey->projects.size(), 2);
    EXPECT_EQ(state_->startProblem, std::nullopt);
    // A set but empty folderMaps means the lookup finished and found nothing; an unset one would
    // mean there is no answer.
    ASSERT_TRUE(state_->folderMaps);
    EXPECT_TRUE(state_->folderMaps->isEmpty()) << "no map was made from it";

    runTask(state_->chooseFolder(std::nullopt));
    EXPECT_EQ(state_->projectPath(), std::nullopt);
    EXPECT_FALSE(state_->surveying);
    EXPECT_FALSE(state_->surveyCancel);
    // value(0) yields an empty string for an empty list, so a missing reason fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(state_->check().blockingReasons.value(0), QStringLiteral("Choose a project folder."));
}

TEST_F(AnalysisSetupFolderTest, AProjectOfTheFolderIsSurveyedAndTheWholeFolderComesBackWithoutASurvey) {
    runTask(state_->chooseFolder(QStringLiteral("/p/two")));
    ASSERT_TRUE(state_->folderSurvey);
    // Copied out of the state, so the projects passed to chooseSubproject do not depend on what
    // the state does to its survey meanwhile.
    const QList<WorkspaceProject> projects = state_->folderSurvey->projects;
    ASSERT_EQ(projects.size(), 2);
    // The workspace file names packages/app first, but core has two Dart files to app's one, so
    // this order can only come from sorting by size.
    EXPECT_EQ(projects[0].path, QStringLiteral("packages/core")) << "largest first";

    runTask(state_->chooseSubproject(projects[0]));
    EXPECT_EQ(state_->projectPath(), QStringLiteral("/p/two/packages/core"));
    // The pubspec.yaml of core and its two Dart files.
    EXPECT_EQ(surveyedFiles(), 3);
    EXPECT_EQ(state_->folderSurvey->summary.files, 6) << "the whole folder's survey is kept";

    const int generation = state_->folderGeneration;
    runTask(state_->chooseSubproject(projects[0]));
    EXPECT_EQ(state_->folderGeneration, generation) << "the chosen project again changes nothing";

    // Read after the survey of packages/core, so only listings caused by going back to the whole
    // folder could raise it.
    const int listed = listings();
    state_->earlierDismissed = true;
    runTask(state_->chooseSubproject(std::nullopt));
    EXPECT_EQ(listings(), listed) << "the kept survey comes back without reading the folder again";
    EXPECT_EQ(surveyedFiles(), 6);
    EXPECT_EQ(state_->projectPath(), QStringLiteral("/p/two"));
    EXPECT_FALSE(state_->earlierDismissed);
    EXPECT_TRUE(state_->folderMaps) << "the folder's maps are looked up again";
}

TEST_F(AnalysisSetupFolderTest, LeavingCancelsTheSurveyAndDropsItsAnswer) {
    // Leaves during the first listing of the survey; the isOpen check keeps later listings from
    // leaving a second time.
    disk_->onList = [&](const QString&) {
        if (state_->isOpen()) state_->leave();
    };
    std::optional<CancelToken> token;
    // Keeps a copy of the last token seen while a survey was running, so its reason can still be
    // read after the state has let go of it.
    QObject::connect(state_.get(), &AnalysisSetupState::changed, state_.get(), [&] {
        if (state_->surveyCancel) token = state_->surveyCancel;
    });
    runTask(state_->chooseFolder(QStringLiteral("/p/one")));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->reason(), QStringLiteral("the set-up was left"));
    EXPECT_FALSE(state_->surveyOutcome);
    EXPECT_TRUE(state_->scrollEdges.disposed());
}

TEST(AnalysisSetupTexts, DepthMeaningsPerLens) {
    struct Case {
        AnalysisDepth depth;
        AnalysisLens lens;
        const char* meaning;
    };
    // Each row names Case explicitly because a range-for over a braced list needs elements of one
    // deducible type.
    for (const Case& c : {
             Case{AnalysisDepth::standard, AnalysisLens::architecture, "Standard: layers and modules."},
             Case{AnalysisDepth::deep, AnalysisLens::architecture,
                  "Deep: layers, modules and units \u2014 the finest level of this lens."},
             Case{AnalysisDepth::overview, AnalysisLens::datamodel, "Overview: aggregates."},
             Case{AnalysisDepth::standard, AnalysisLens::techstack, "Standard: categories and technologies."},
         }) {
        SCOPED_TRACE(c.meaning);
        EXPECT_EQ(depthMeaning(c.depth, c.lens), QString::fromUtf8(c.meaning));
        EXPECT_EQ(effectiveDepth(c.depth, c.lens), c.depth);
        EXPECT_EQ(depthCapNote(c.depth, c.lens), std::nullopt) << "every lens reaches every depth";
    }
}

TEST(AnalysisSetupTexts, ProjectsOfAFolderAndTheOnesNotListed) {
    EXPECT_EQ(formatCount(1'234'567), QStringLiteral("1,234,567"));
    EXPECT_EQ(formatCount(999), QStringLiteral("999"));
    EXPECT_EQ(formatCount(-1000), QStringLiteral("-1,000"));
    // Twenty projects fit the list, so the note starts at 21, where the count of 1 also takes the
    // singular wording.
    EXPECT_EQ(subprojectsNotListedNote(20), std::nullopt);
    EXPECT_EQ(subprojectsNotListedNote(21),
              QStringLiteral("And 1 smaller project, not listed: choose the folder of one to analyse it on its own."));
    EXPECT_EQ(subprojectsNotListedNote(25),
              QStringLiteral("And 5 smaller projects, not listed: choose the folder of one to analyse it on its own."));
    const WorkspaceProject project{QStringLiteral("apps/web"), QStringLiteral("package.json"), 1};
    EXPECT_EQ(subprojectName(project), QStringLiteral("web"));
    EXPECT_EQ(subprojectDetail(project), QStringLiteral("apps/web \u00b7 package.json \u00b7 1 source file"));
    EXPECT_EQ(sourceFileCountText(1200), QStringLiteral("1,200 source files"));
}

TEST(AnalysisSetupSubprojects, TheFirstTwentyProjectsAreListedAndTheRestCounted) {
    QList<WorkspaceProject> projects;
    // Sizes run from 100 down to 76, so the list is already largest first and p0 to p19 are the
    // ones shown.
    for (int i = 0; i < 25; ++i)
        projects << WorkspaceProject{QStringLiteral("packages/p%1").arg(i), QStringLiteral("package.json"), 100 - i};
    // The outer optional tells whether the callback ran at all, the inner one which project it
    // passed, with none standing for the whole folder.
    std::optional<std::optional<WorkspaceProject>> chosen;
    const std::unique_ptr<QWidget> chooser(subprojectChooser(projects, 5000, projects[3], [&](std::optional<WorkspaceProject> p) {
        chosen = p;
    }));
    QStringList rows;
    for (ChoiceCard* row : chooser->findChildren<ChoiceCard*>()) rows << row->objectName();
    // One row for the whole folder plus the twenty listed projects.
    EXPECT_EQ(rows.size(), 21);
    EXPECT_EQ(rows.first(), QStringLiteral("ca_subproject_whole"));
    EXPECT_EQ(rows.last(), QStringLiteral("ca_subproject_packages/p19"));
    EXPECT_EQ(chooser->findChild<QLabel*>(QStringLiteral("ca_subproject_not_listed"))->text(),
              QStringLiteral("And 5 smaller projects, not listed: choose the folder of one to analyse it on its own."));

    chooser->resize(500, 2000);
    chooser->show();
    EXPECT_EQ(emojiTexts(chooser.get()), QStringList());
    QTest::mouseClick(chooser->findChild<ChoiceCard*>(QStringLiteral("ca_subproject_packages/p7")), Qt::LeftButton);
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ((*chosen)->path, QStringLiteral("packages/p7"));
    QTest::mouseClick(chooser->findChild<ChoiceCard*>(QStringLiteral("ca_subproject_whole")), Qt::LeftButton);
    // chosen still held p7 from the click before, so an empty inner value proves that the callback
    // ran again.
    EXPECT_EQ(*chosen, std::nullopt) << "the whole folder is chosen with none";
}

TEST(AnalysisSetupTexts, EarlierAnalysisDetailNamesLensesDateAndTheOtherMaps) {
    AnalysedMap entry;
    // The markup in the title must come out as literal characters in the sentence.
    entry.title = QStringLiteral("<i>Shop</i>");
    // Noon in local time keeps the moment well away from midnight, where a small shift could
    // change the day shown.
    entry.overview.newestRun.startedAt =
        Timestamp::fromMillisecondsSinceEpoch(QDateTime(QDate(2025, 3, 5), QTime(12, 0)).toMSecsSinceEpoch());
    // Three sheets but two different lenses: Architecture is expected once, although s1 and s3
    // both have it.
    entry.overview.lensBySheet = {{QStringLiteral("s1"), AnalysisLens::architecture},
                                  {QStringLiteral("s2"), AnalysisLens::features},
                                  {QStringLiteral("s3"), AnalysisLens::architecture}};
    // A fixed locale keeps the expected "Mar 5, 2025" independent of the machine's settings.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(earlierAnalysisDetail(entry, 2, english),
              QStringLiteral("\u201c<i>Shop</i>\u201d \u00b7 Architecture, Features \u00b7 Mar 5, 2025 \u00b7 2 more maps of it"));
    EXPECT_TRUE(earlierAnalysisDetail(entry, 1, english).endsWith(QStringLiteral(" \u00b7 1 more map of it")));
    // With no sheet left to name a lens, "reverted" takes the place of the lens names, and a count
    // of 0 drops the closing part about other maps.
    entry.overview.lensBySheet.clear();
    EXPECT_EQ(earlierAnalysisDetail(entry, 0, english),
              QStringLiteral("\u201c<i>Shop</i>\u201d \u00b7 reverted \u00b7 Mar 5, 2025"));
}

}  // namespace
}  // namespace tarnwell
