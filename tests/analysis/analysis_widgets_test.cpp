// The evidence section and the folder survey view, offscreen, found by their keys.

#include "app/analysis/ui/evidence_section_widget.h"
#include "app/analysis/ui/folder_survey_view.h"
#include "app/analysis/ui/path_fitting.h"
#include "app/analysis/ui/project_folder_field_widget.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPushButton>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Scripted answers for opening evidence files. The check reads the state member when it is called,
// so a test can change the answer after the widget is built. The lambdas hold this, so a Seams
// object must outlive the widgets that were given its result.
struct Seams {
    EvidenceFileState state = EvidenceFileState::present;
    QList<QUrl> opened;
    EvidenceOpenSeams make() {
        EvidenceOpenSeams seams;
        seams.check = [this](QString, QString) -> QCoro::Task<EvidenceFileState> { co_return state; };
        seams.realPath = [](QString path) -> QCoro::Task<QString> { co_return path; };
        seams.openUrl = [this](QUrl url) -> QCoro::Task<bool> {
            opened << url;
            co_return true;
        };
        seams.copyToClipboard = [](const QString&) {};
        return seams;
    }
};

// The search by object name goes through all descendants, so a test does not depend on how the
// labels are nested.
QStringList texts(const QWidget& parent, const QString& key) {
    QStringList found;
    for (const QLabel* label : parent.findChildren<QLabel*>(key)) found << label->text();
    return found;
}

TEST(EvidenceSection, RowsWithAndWithoutAProjectFolder) {
    Seams seams;
    // Five entries make three tiles: the blank string and the number are dropped, while "../x"
    // keeps its tile but gets no open button. The file inside App.app can be shown in its folder
    // but is not offered for opening.
    const QString attribute = QStringLiteral(R"(["lib/cart.dart", "../x", "  ", 4, "App.app/Contents/run.sh"])");
    EvidenceSectionWidget section(attribute, QStringLiteral("/work/shop"), seams.make());
    section.resize(600, 400);
    EXPECT_EQ(section.objectName(), QStringLiteral("node-evidence-section"));
    EXPECT_EQ(texts(section, "node-evidence-title"), QStringList{"EVIDENCE"});
    const QList<EvidenceFileTile*> tiles = section.findChildren<EvidenceFileTile*>();
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_TRUE(tiles[0]->openButton()->isEnabled());
    EXPECT_EQ(tiles[0]->openButton()->toolTip(), QStringLiteral("Open file"));
    EXPECT_EQ(tiles[1]->openButton(), nullptr) << "../x is not acceptable by itself";
    EXPECT_EQ(tiles[2]->openButton()->toolTip(), QStringLiteral("Show in folder"));
    EXPECT_TRUE(section.findChildren<QLabel*>("node-evidence-reason").isEmpty());

    // The file is looked up again on the click, not just when the section is built. The answer
    // comes through a coroutine, so the problem text is polled for instead of being read at once.
    seams.state = EvidenceFileState::missing;
    QTest::mouseClick(tiles[0]->openButton(), Qt::LeftButton);
    QTRY_COMPARE(texts(section, "evidence-problem"), QStringList{"This file is no longer in the project folder."});
    EXPECT_TRUE(seams.opened.isEmpty());

    // A relative project folder counts as unknown: one reason is shown for the section, and the
    // buttons stay but are disabled.
    EvidenceSectionWidget unknown(attribute, QStringLiteral("relative/folder"), seams.make());
    EXPECT_EQ(texts(unknown, "node-evidence-reason"),
              QStringList{"The project folder is not known on this computer, so the files cannot be opened from here."});
    EXPECT_FALSE(unknown.findChildren<EvidenceFileTile*>()[0]->openButton()->isEnabled());

    // Text that does not parse leaves nothing to list, so the whole section hides itself.
    EvidenceSectionWidget none(QStringLiteral("not json"), QStringLiteral("/work/shop"), seams.make());
    EXPECT_TRUE(none.isHidden());
}

TEST(FitPathToWidth, LongestFormThatFits) {
    QFont font = QApplication::font();
    const QFontMetricsF metrics(font);
    const QString path = QStringLiteral("/a/bb/ccc/dddd/eeeee/f.txt");
    EXPECT_EQ(fitPathToWidth(path, QString(), font, Qt::LeftToRight, 1e6), path);
    // The limit is measured from one shortened form in the font in use, plus one pixel of slack,
    // so the test holds whichever font the platform supplies. The result may be another form, as
    // long as it fits and keeps the file name.
    const qreal width = metrics.horizontalAdvance(QStringLiteral("/…/dddd/eeeee/f.txt")) + 1;
    const QString fitted = fitPathToWidth(path, QString(), font, Qt::LeftToRight, width);
    EXPECT_LE(metrics.horizontalAdvance(fitted), width);
    EXPECT_TRUE(fitted.endsWith(QStringLiteral("f.txt")));
    // Nothing fits in one pixel, so the function falls back to the plain shortening by length.
    EXPECT_EQ(fitPathToWidth(path, QString(), font, Qt::LeftToRight, 1), shortenPath(path, QString(), 8));
}

TEST(FolderSurveyLine, RefusedReadingAndExpandableSurvey) {
    FolderSurveyLine refused(std::nullopt, QStringLiteral("empty"));
    EXPECT_EQ(texts(refused, "ca_repo_refused"), QStringList{"There is no source text to read in this folder."});
    // With neither a survey nor a reason, the line shows that reading is still going on.
    FolderSurveyLine reading(std::nullopt, std::nullopt);
    EXPECT_EQ(texts(reading, "ca_repo_reading"), QStringList{"Reading the folder…"});

    FolderSurvey survey;
    survey.summary.files = 12;
    survey.summary.lines = 3'400;
    survey.summary.sourceFiles = 10;
    // A truncated survey has seen just part of the folder, so its counts are lower bounds and the
    // headline says "At least".
    survey.summary.truncated = true;
    survey.summary.languages = {{"Dart", 10, 3'000}};
    // The expander shows the sum of the counts, 2 + 1 = 3, while the list below it has one label
    // per reason, so two labels.
    survey.summary.skipped = {{"binary", 2}, {"broken_link", 1}};
    FolderSurveyLine line(survey, std::nullopt);
    // A child of a widget that was never shown reports itself as not visible, so the visibility
    // checks below need this.
    line.show();
    EXPECT_EQ(texts(line, "ca_repo_headline"), QStringList{"At least 10 source files · Dart"});
    EXPECT_EQ(texts(line, "ca_repo_totals"), QStringList{"12 readable files in all, 3,400 lines."});
    EXPECT_EQ(texts(line, "ca_repo_truncated").size(), 1);
    auto* expander = line.findChild<QToolButton*>("ca_skipped_expander");
    ASSERT_NE(expander, nullptr);
    EXPECT_EQ(expander->text(), QStringLiteral("3 skipped — why"));
    QWidget* list = line.findChild<QWidget*>("ca_skipped_list");
    EXPECT_FALSE(list->isVisible());
    QTest::mouseClick(expander, Qt::LeftButton);
    EXPECT_TRUE(line.expanded());
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->findChildren<QLabel*>().size(), 2);
    QTest::mouseClick(expander, Qt::LeftButton);
    EXPECT_FALSE(list->isVisible());
}

// Seams whose validation gives the same answer for any folder and whose folder chooser fails.
// Settings read as an empty object, and updates are dropped.
ProjectFolderFieldSeams refusingSeams(std::optional<RepoFolderProblem> problem) {
    ProjectFolderFieldSeams seams;
    seams.validate = [problem](QString) -> QCoro::Task<std::optional<RepoFolderProblem>> { co_return problem; };
    seams.settings.read = []() -> QCoro::Task<SettingsMap> { co_return SettingsMap::object(); };
    seams.settings.update = [](std::function<void(SettingsMap&)>) -> QCoro::Task<SettingsMap> {
        co_return SettingsMap::object();
    };
    seams.chooseFolder = [](const QString&) {};
    seams.clearFolder = [] {};
    seams.pickFolder = [](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception is then kept in the task and met when that is awaited, instead of leaving the
        // call itself.
        throw std::runtime_error("no portal");
        co_return std::nullopt;
    };
    return seams;
}

TEST(ProjectFolderFieldWidget, NoFolderEachProblemAndTheNarrowBreak) {
    // The widget gets a plain pointer to this state, so the state is declared first and outlives
    // it.
    ProjectFolderFieldState empty(refusingSeams(std::nullopt));
    ProjectFolderFieldWidget field(&empty, QStringLiteral("/home/ann"));
    field.resize(600, 120);
    field.show();
    auto* path = field.findChild<QLabel*>("ca_field_folder_path");
    auto* button = field.findChild<QPushButton*>("ca_btn_pick_folder");
    auto* problem = field.findChild<QLabel*>("ca_folder_problem");
    EXPECT_EQ(path->text(), QStringLiteral("No folder chosen"));
    EXPECT_EQ(button->text(), QStringLiteral("Choose folder…"));
    EXPECT_FALSE(problem->isVisible());
    // Runs the pending events once, so that the layout has placed the children before their
    // geometry is read.
    QTest::qWait(0);
    // The button's top lies above the path's bottom, so the two overlap vertically and share a
    // row.
    EXPECT_EQ(button->geometry().top() < path->geometry().bottom(), true) << "wide: one row";

    field.resize(300, 160);
    QTest::qWait(0);
    EXPECT_GE(button->geometry().top(), path->geometry().bottom()) << "narrow: the button goes under the path";

    const std::pair<RepoFolderProblem, const char*> problems[] = {
        {RepoFolderProblem::missing, "This folder no longer exists. Choose another one."},
        {RepoFolderProblem::notADirectory, "That is a file, not a folder. Choose a folder."},
        {RepoFolderProblem::unreadable,
         "The app is not allowed to read this folder. Check its permissions, or choose another one."},
    };
    for (const auto& [kind, text] : problems) {
        // Each problem gets a fresh state and widget, so no text is left over from the case
        // before.
        ProjectFolderFieldState state(refusingSeams(kind));
        ProjectFolderFieldWidget refused(&state, QStringLiteral("/home/ann"));
        refused.resize(600, 120);
        refused.show();
        // A refused folder is still shown: its path appears shortened with "~" for the home
        // folder, and the button changes to "Change", so the user can see what was rejected.
        test::runTask(state.acceptFolder(QStringLiteral("/home/ann/work/shop"), false));
        auto* label = refused.findChild<QLabel*>("ca_folder_problem");
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text(), QString::fromUtf8(text));
        EXPECT_EQ(refused.findChild<QLabel*>("ca_field_folder_path")->toolTip(), QStringLiteral("~/work/shop"));
        EXPECT_EQ(refused.findChild<QPushButton*>("ca_btn_pick_folder")->text(), QStringLiteral("Change"));
    }

    // The chooser throws here. The state turns that into a message, and the button is enabled
    // again, so the user can retry.
    test::runTask(empty.pickFolder());
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(), QStringLiteral("The folder chooser could not be opened on this system."));
    EXPECT_TRUE(button->isEnabled());
}

}  // namespace
}  // namespace tarnwell
