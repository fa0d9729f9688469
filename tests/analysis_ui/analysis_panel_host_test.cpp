// The analysis cards inside a real map editor, over the application's scope on an encrypted
// database, with the real run engine and a played model on 127.0.0.1: the run panel from the
// survey to the end, Stop and Resume in one panel, Dismiss, the banner of a stopped run after the
// editor is opened again, Revert and Undo, the starting card's Stop, a project folder that moved,
// and an index pass that ends with the editor.

#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/revert_command.h"
#include "app/analysis/engine/search_index_pass.h"
#include "app/analysis/ui/analysis_menu_actions.h"
#include "app/analysis/ui/analysis_panel_host_widget.h"
#include "app/analysis/ui/analysis_run_panel.h"
#include "app/core/async.h"
#include "app/editor/map_editor_screen.h"
#include "app/ui/scroll_edges.h"
#include "app/ui/snack_bar_widget.h"
#include "app/search/embedding_engine.h"
#include "app/search/semantic_index_task.h"
#include "tests/analysis_engine/scope_fixture.h"

#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Finds the analysis cards of a live editor by object name, clicks them and polls their texts
// until the run's asynchronous work shows up. SetUp swaps the questions a user would answer for
// scripted replies, so a test steers its path by setting agreeToRemote_ or pickedFolder_ before it
// clicks. The played model is held at a chosen question to freeze a run in a known state and
// released later. The order is useModel, begin, open; stoppedRun adds a Stop to that. Widgets are
// looked up afresh at each use, and a test that keeps a card's pointer does so to prove that the
// card was not replaced.
class AnalysisPanelHostTest : public test::AnalysisScopeFixture {
protected:
    void SetUp() override {
        AnalysisScopeFixture::SetUp();
        AnalysisPanelSeams seams;
        // Counts before it answers, so a test can tell a declined question from one that was never
        // put.
        seams.confirmRemoteAiUse = [this](QPointer<QWidget>, ProviderScope&) -> QCoro::Task<bool> {
            ++remoteQuestions_;
            co_return agreeToRemote_;
        };
        // Reads pickedFolder_ when the picker is called: nullopt, the default, plays a cancelled
        // choice, and a test can change the answer between two clicks.
        seams.pickFolder = [this](QWidget*) -> QCoro::Task<std::optional<QString>> { co_return pickedFolder_; };
        installAnalysisPanels(scope_, std::move(seams));
        // The revert question is replaced in the scope, not through the seams. It agrees each
        // time, and the counter shows that the question was still asked.
        scope_.read(confirmRevertProvider)->confirm = [this](const RevertPlan&,
                                                             std::optional<AnalysisLens>) -> QCoro::Task<bool> {
            ++revertQuestions_;
            co_return true;
        };
    }
    void TearDown() override {
        // gtest runs TearDown before it destroys the fixture, so an editor left to the member's
        // destructor would still be alive while the base class takes its parts down.
        editor_.reset();
        AnalysisScopeFixture::TearDown();
    }

    // The last segment of the folder's path, which is how the headlines and the banner name the
    // project.
    QString project() const { return QFileInfo(project_.path()).fileName(); }

    // Starts a deep architecture run straight at the controller, past the set-up page. It returns
    // once the run has started, not when it has ended. A refusal is recorded with EXPECT, because
    // ASSERT's bare return does not compile in a function that returns a value, and the caller
    // then gets nullptr.
    std::shared_ptr<AnalysisSession> begin() {
        const ActionOutcome outcome = runTask(controller()->begin(
            preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture),
            settings_));
        EXPECT_TRUE(std::holds_alternative<ActionStarted>(outcome));
        return std::holds_alternative<ActionStarted>(outcome) ? std::get<ActionStarted>(outcome).session : nullptr;
    }

    // Waits for the loaded page and for its host, since the lookups below find nothing before both
    // are there. Assigning to editor_ would build the new screen before the old one is destroyed,
    // so a test that opens the map a second time resets editor_ first.
    void open(const QString& mapId) {
        editor_ = std::make_unique<MapEditorScreen>(scope_, mapId, QStringLiteral("Map"));
        editor_->resize(1000, 700);
        editor_->show();
        ASSERT_TRUE(waitUntil([this] { return editor_->content() == EditorPageContent::editor && host(); }));
    }
    // The editor's run panel of a stopped run, with the played model let go.
    std::shared_ptr<AnalysisSession> stoppedRun(test::PlaybookModel& model) {
        // The hold has to be in place before the run begins. With it the run is sure to be
        // standing at "Expanding: Web entry" when Stop is clicked, however fast the machine is.
        model.hold("layer.web");
        useModel(model);
        std::shared_ptr<AnalysisSession> session = begin();
        open(session->mapId());
        EXPECT_TRUE(waitUntil([this] { return text("ca_progress_headline") == QStringLiteral("Expanding: Web entry"); }));
        click("ca_btn_stop_run");
        // "Stopped" can show while an index pass over the kept nodes is still going, so both ends
        // are awaited before a test closes the editor or touches the session.
        EXPECT_TRUE(waitUntil([&] {
            return text("ca_progress_headline") == QStringLiteral("Stopped") && !session->progress()->state().indexing;
        }));
        // Let go only after the stop has settled; an earlier answer could carry the run past the
        // point where it should stop.
        model.release();
        return session;
    }

    // Null without an editor and until the editor has built its host, so the helpers that start
    // from here can be polled at any moment.
    AnalysisPanelHost* host() const { return editor_ ? editor_->findChild<AnalysisPanelHost*>() : nullptr; }
    QWidget* card() const { return host() ? host()->card() : nullptr; }
    // A missing card or label gives a marker such as "<no ca_progress_headline>". A failed
    // comparison then names the label that was not there, and an absent label cannot pass for an
    // empty one.
    QString text(const char* key) const {
        const QLabel* label = card() ? card()->findChild<QLabel*>(QLatin1String(key)) : nullptr;
        return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(key));
    }
    QPushButton* button(const char* key) const {
        return card() ? card()->findChild<QPushButton*>(QLatin1String(key)) : nullptr;
    }
    // isVisible is true only when the parents are shown too, which holds because open shows the
    // editor itself.
    bool shows(const char* key) const {
        const QPushButton* found = button(key);
        return found && found->isVisible();
    }
    // Insists on a button that a user could press: QPushButton::click does nothing on a disabled
    // button, yet works on a hidden one. A failed ASSERT leaves only this helper, so the test goes
    // on after it.
    void click(const char* key) {
        QPushButton* found = button(key);
        ASSERT_TRUE(found && found->isVisible() && found->isEnabled()) << key;
        found->click();
    }
    // Waits until the host has read the sheet's run summary as it is now.
    void settleSummary(const QString& mapId, const QString& sheetId) {
        ASSERT_TRUE(waitUntil([&] { return scope_.read(sheetRunSummaryProvider(RunSheetKey{mapId, sheetId}))->settled(); }));
        // A settled provider does not mean that the host has acted on it yet. One round of events
        // delivers what is queued, which matters to tests that expect no card and so have nothing
        // to poll for.
        QCoreApplication::processEvents();
    }
    // Counts in the database, so the tests judge what is stored and not what the editor draws. A
    // full run of the shop playbook gives 8, a reverted one leaves 1.
    qint64 nodesOf(const QString& mapId) {
        return std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE map_id = '%1'").arg(mapId)));
    }

    std::unique_ptr<MapEditorScreen> editor_;
    bool agreeToRemote_ = true;
    int remoteQuestions_ = 0;
    int revertQuestions_ = 0;
    std::optional<QString> pickedFolder_;
};

TEST_F(AnalysisPanelHostTest, TheRunPanelFollowsARunFromItsSurveyToItsEndInOneWidget) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook(), {}, std::chrono::milliseconds(40));
    // Held before the run begins, so the panel stays in its survey stage for as long as the checks
    // below need.
    model.hold("");
    useModel(model);
    const std::shared_ptr<AnalysisSession> session = begin();
    ASSERT_TRUE(session);
    open(session->mapId());

    ASSERT_TRUE(waitUntil([&] { return text("ca_progress_headline") == QStringLiteral("Surveying ") + project() + QStringLiteral("…"); }));
    EXPECT_EQ(host()->objectName(), QStringLiteral("ca_panel_") + session->digest().runId);
    EXPECT_EQ(card()->objectName(), QStringLiteral("ca_progress_panel"));
    EXPECT_LE(card()->width(), 560);
    EXPECT_TRUE(text("ca_progress_level").startsWith(QStringLiteral("No estimate yet · "))) << text("ca_progress_level").toStdString();
    // A QProgressBar whose range is 0 to 0 shows a busy indicator instead of a share done.
    EXPECT_EQ(card()->findChild<QProgressBar*>(QStringLiteral("ca_progress_bar"))->maximum(), 0) << "no value yet";
    EXPECT_TRUE(shows("ca_btn_stop_run"));
    EXPECT_FALSE(shows("ca_btn_dismiss_run"));
    auto* panel = qobject_cast<AnalysisRunPanel*>(card());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->ticking()) << "the clock moves while the run goes on";
    QStringList headlines;
    // Collects the headlines as they pass, because a short stage can begin and end between two
    // polls of waitUntil. Only repeats in a row are dropped. The connection is made while the
    // model is still held, so no stage after the survey is missed.
    QObject::connect(panel, &AnalysisRunPanel::refreshed, [&] {
        const QString shown = text("ca_progress_headline");
        if (headlines.isEmpty() || headlines.last() != shown) headlines << shown;
    });

    model.release();
    // The headline can say "Finished" while the index pass still runs; the clock, bar and button
    // checks below are about the state after both.
    ASSERT_TRUE(waitUntil([&] {
        return text("ca_progress_headline") == QStringLiteral("Finished") && !session->progress()->state().indexing;
    }));
    EXPECT_EQ(card(), panel) << "one panel for the whole run";
    EXPECT_TRUE(std::any_of(headlines.begin(), headlines.end(),
                            [](const QString& h) { return h.startsWith(QStringLiteral("Expanding: ")); }))
        << headlines.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(text("ca_step_counter").startsWith(QStringLiteral("8 nodes · "))) << text("ca_step_counter").toStdString();
    const QProgressBar* bar = card()->findChild<QProgressBar*>(QStringLiteral("ca_progress_bar"));
    EXPECT_EQ(bar->value(), bar->maximum());
    // Without this, a bar left at 0 of 0 could pass the equality above.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_FALSE(panel->ticking()) << "an ended run's clock stands still";
    EXPECT_TRUE(shows("ca_btn_dismiss_run"));
    EXPECT_TRUE(shows("ca_btn_revert_run"));
    EXPECT_FALSE(shows("ca_btn_resume_run")) << "a finished run has nothing to carry on";
    EXPECT_EQ(button("ca_btn_revert_run")->text(), QStringLiteral("Revert")) << "labelled at 1000 wide";

    // In a window below 480 wide the buttons become icons, except a Dismiss that stands alone (as
    // while the host is busy).
    struct Case {
        const char* name;
        bool withRevert;
        // The label expected on the button. QString() means icon only, since Qt treats a null
        // string as equal to an empty one.
        QString revertText;
        QString dismissText;
    };
    for (const Case& c : {Case{"beside Revert", true, QString(), QString()},
                          Case{"alone", false, QString(), QStringLiteral("Dismiss")}}) {
        SCOPED_TRACE(c.name);
        // A panel of its own over the finished run's progress. With no host around it, the test
        // alone decides which callbacks it gets.
        AnalysisRunPanel narrow(session->progress(), {}, {});
        RunPanelCallbacks callbacks;
        callbacks.onDismiss = [] {};
        if (c.withRevert) callbacks.onRevert = [] {};
        narrow.resize(460, 120);
        narrow.show();
        narrow.setInputs(callbacks, std::nullopt, std::nullopt);
        const auto* revert = narrow.findChild<QPushButton*>(QStringLiteral("ca_btn_revert_run"));
        const auto* dismiss = narrow.findChild<QPushButton*>(QStringLiteral("ca_btn_dismiss_run"));
        // A callback left unset hides its button but leaves it in the tree, so findChild returns
        // Revert in both cases and its text and tooltip can still be compared.
        EXPECT_EQ(revert->isVisible(), c.withRevert);
        EXPECT_EQ(revert->text(), c.revertText);
        EXPECT_EQ(revert->toolTip(), QStringLiteral("Take back what this analysis added to the map"));
        EXPECT_EQ(dismiss->text(), c.dismissText);
        // The tooltip carries the word whether or not the label does, so an icon still says what
        // it is for.
        EXPECT_EQ(dismiss->toolTip(), QStringLiteral("Dismiss"));
        if (c.withRevert) {
            // Measured only when shown, because a layout gives a hidden widget no size.
            EXPECT_EQ(revert->size(), QSize(40, 40));
        }
    }
}

TEST_F(AnalysisPanelHostTest, StopKeepsWhatWasBuiltAndResumeCarriesOnInTheSamePanel) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    model.hold("layer.web");
    useModel(model);
    const std::shared_ptr<AnalysisSession> session = begin();
    open(session->mapId());
    ASSERT_TRUE(waitUntil([this] { return text("ca_progress_headline") == QStringLiteral("Expanding: Web entry"); }));
    click("ca_btn_stop_run");
    // Checked straight after the click, with no wait: the button has to change within the click
    // itself, which leaves no gap for a second press.
    EXPECT_EQ(button("ca_btn_stop_run")->text(), QStringLiteral("Stopping…"));
    EXPECT_FALSE(button("ca_btn_stop_run")->isEnabled());
    // The stop does not need the model's answer: "Stopped" comes up while layer.web is still held.
    // The release after it lets the resumed run get its answers.
    ASSERT_TRUE(waitUntil([this] { return text("ca_progress_headline") == QStringLiteral("Stopped"); }));
    model.release();
    ASSERT_TRUE(waitUntil([&] { return !session->progress()->state().indexing; }));
    EXPECT_EQ(text("ca_progress_level"), QStringLiteral("Kept what was built."));
    EXPECT_TRUE(text("ca_step_counter").contains(QStringLiteral(" kept · ")));
    ASSERT_TRUE(shows("ca_btn_resume_run"));
    EXPECT_EQ(button("ca_btn_resume_run")->toolTip(), QStringLiteral("Resume"));
    QWidget* panel = card();

    // Declining to send code ends the resume without a word.
    agreeToRemote_ = false;
    click("ca_btn_resume_run");
    ASSERT_TRUE(waitUntil([this] { return !host()->isBusy(); }));
    EXPECT_EQ(remoteQuestions_, 1);
    // Still the same session object. A resume that goes through puts a new one in the controller,
    // which is what the wait further down looks for.
    EXPECT_EQ(controller()->state(), session);
    EXPECT_EQ(text("ca_progress_level"), QStringLiteral("Kept what was built."));

    agreeToRemote_ = true;
    QStringList headlines;
    // Connected before the click, as "Picking up …" is a passing headline that polling could miss.
    QObject::connect(qobject_cast<AnalysisRunPanel*>(panel), &AnalysisRunPanel::refreshed, [&] {
        const QString shown = text("ca_progress_headline");
        if (headlines.isEmpty() || headlines.last() != shown) headlines << shown;
    });
    click("ca_btn_resume_run");
    // A resumed run is a new session under the old run id. The second half of the condition keeps
    // a moment with no session from counting as the new one.
    ASSERT_TRUE(waitUntil([&] { return controller()->state() != session && controller()->state(); }));
    const std::shared_ptr<AnalysisSession> resumed = controller()->state();
    EXPECT_EQ(resumed->digest().runId, session->digest().runId) << "carried on under its own id";
    ASSERT_TRUE(waitUntil([&] { return text("ca_progress_headline") == QStringLiteral("Finished"); }));
    EXPECT_EQ(card(), panel) << "the same panel follows the resumed session";
    EXPECT_TRUE(headlines.contains(QStringLiteral("Picking up ") + project() + QStringLiteral(" where it stopped…")))
        << headlines.join(QStringLiteral(" | ")).toStdString();
    // The same count as a run without a break, so nothing built before the stop was lost or added
    // twice.
    EXPECT_EQ(nodesOf(session->mapId()), 8);
}

TEST_F(AnalysisPanelHostTest, DismissLeavesNoBannerUntilTheMenuAsksForThePanel) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    const std::shared_ptr<AnalysisSession> session = stoppedRun(model);
    const QString mapId = session->mapId();
    const QString sheetId = session->digest().sheetId;
    const QString runId = session->digest().runId;
    click("ca_btn_dismiss_run");
    // The session is let go within the click; the record in the database follows later, hence the
    // wait below.
    EXPECT_EQ(controller()->state(), nullptr);
    EXPECT_EQ(host()->shownCard(), AnalysisCard::none);
    // The record must be stored before the editor is opened again, because by then no session is
    // left to say that the run was dismissed.
    ASSERT_TRUE(waitUntil([&] {
        return std::get<qint64>(scalar(QStringLiteral(
                   "SELECT COUNT(*) FROM analysis_run_events WHERE kind = 'bannerDismissed'"))) == 1;
    }));
    // Without settling first, "none" would hold merely because the host had not read the run yet.
    settleSummary(mapId, sheetId);
    EXPECT_EQ(host()->shownCard(), AnalysisCard::none);

    // Opened again, the stored dismissal holds; the menu's request brings the banner back.
    editor_.reset();
    open(mapId);
    settleSummary(mapId, sheetId);
    EXPECT_EQ(host()->shownCard(), AnalysisCard::none);
    // Asks for the action by the object name of its menu row, without opening the menu.
    runTask(runAnalysisMenuAction(scope_, editor_.get(), mapId, {}, sheetId, QStringLiteral("mi_show_analysis_panel")));
    ASSERT_EQ(host()->shownCard(), AnalysisCard::banner);
    EXPECT_EQ(host()->objectName(), QStringLiteral("ca_banner_") + runId);
    click("ca_banner_keep");
    EXPECT_EQ(host()->shownCard(), AnalysisCard::none);
}

TEST_F(AnalysisPanelHostTest, AStoppedRunShowsItsBannerWhenTheEditorOpensAgainUntilKeptAsIs) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    const std::shared_ptr<AnalysisSession> session = stoppedRun(model);
    const QString mapId = session->mapId();
    const QString sheetId = session->digest().sheetId;
    editor_.reset();
    // As after a restart: the controller holds no session.
    controller()->dismissSession();
    ASSERT_EQ(controller()->state(), nullptr);
    open(mapId);
    ASSERT_TRUE(waitUntil([this] { return host()->shownCard() == AnalysisCard::banner; }));
    EXPECT_EQ(card()->objectName(), QStringLiteral("ca_run_banner"));
    EXPECT_EQ(text("ca_run_banner_headline"), QStringLiteral("The analysis of ") + project() + QStringLiteral(" was stopped."));
    // The first number may be 0, the second may not: "5 nodes so far · 2 still to look into"
    // matches, "5 nodes so far · 0 still to look into" does not, since a stopped run must have
    // work left.
    static const QRegularExpression detail(
        QStringLiteral("^[0-9]+ nodes so far · [1-9][0-9]* still to look into$"));
    EXPECT_TRUE(detail.match(text("ca_run_banner_detail")).hasMatch()) << text("ca_run_banner_detail").toStdString();
    EXPECT_TRUE(shows("ca_banner_resume"));
    EXPECT_FALSE(shows("ca_banner_stop"));
    // The relocate button belongs to a resume that found the folder gone, and none has been tried
    // here.
    EXPECT_FALSE(shows("ca_banner_relocate"));

    // A notice at the page's bottom lifts the banner, so it hides none of its buttons.
    const int restingBottom = host()->geometry().bottom();
    showAppSnackBar(editor_.get(), QStringLiteral("Something happened"));
    ASSERT_TRUE(waitUntil([&] { return editor_->bottomInset()->value() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return host()->geometry().bottom() < restingBottom; }));
    // The lift equals the inset, rounded to whole pixels: a resting bottom of 690 and an inset of
    // 48 would give 642.
    EXPECT_EQ(host()->geometry().bottom(), restingBottom - qRound(editor_->bottomInset()->value()));

    click("ca_banner_keep");
    EXPECT_EQ(host()->shownCard(), AnalysisCard::none);
    editor_.reset();
    open(mapId);
    settleSummary(mapId, sheetId);
    EXPECT_EQ(host()->shownCard(), AnalysisCard::none) << "kept as is stays kept";
}

TEST_F(AnalysisPanelHostTest, RevertFromThePanelTakesTheRunBackAndUndoRestoresIt) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const std::shared_ptr<AnalysisSession> session = begin();
    const QString mapId = session->mapId();
    open(mapId);
    ASSERT_TRUE(waitUntil([&] {
        return text("ca_progress_headline") == QStringLiteral("Finished") && !session->progress()->state().indexing;
    }));
    ASSERT_EQ(nodesOf(mapId), 8);

    click("ca_btn_revert_run");
    // One node is left after the revert, not zero: the map itself stays and seven of its eight
    // nodes go.
    ASSERT_TRUE(waitUntil([&] { return nodesOf(mapId) == 1; }));
    EXPECT_EQ(revertQuestions_, 1);
    // The nodes can be gone from the database before the host is done, so the end of its busy
    // state is awaited separately.
    ASSERT_TRUE(waitUntil([this] { return host()->shownCard() == AnalysisCard::none && !host()->isBusy(); }));
    EXPECT_EQ(controller()->state(), nullptr) << "the reverted run's session is let go";

    // A single undo has to bring all seven nodes back, so the whole revert must stand in the map's
    // history as one step.
    scope_.read(undoHistoryFor(mapId))->undo();
    EXPECT_TRUE(waitUntil([&] { return nodesOf(mapId) == 8; }));
}

TEST_F(AnalysisPanelHostTest, TheMenuListsTheAnalysisEntriesWithWhyTheyCannotRun) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const std::shared_ptr<AnalysisSession> session = begin();
    ASSERT_TRUE(waitForEnd(session));
    open(session->mapId());
    settleSummary(session->mapId(), session->digest().sheetId);
    auto* menu = editor_->findChild<QMenu*>(QStringLiteral("map_ai_actions_menu"));
    ASSERT_NE(menu, nullptr);
    QStringList rows;
    for (int opening = 0; opening < 2; ++opening) {
        // Sending the signal makes the editor fill the menu as a real opening would, without a
        // popup on the screen.
        Q_EMIT menu->aboutToShow();
        QCoreApplication::processEvents();
        // Cleared at each opening, so only the second listing is compared; entries added again
        // instead of replaced would stand in it twice.
        rows.clear();
        // Rows without an mi_ name are left out. What follows the tab in a row's text is its
        // explanation, which QMenu sets apart from the label.
        for (const QAction* action : menu->actions())
            if (action->objectName().startsWith(QStringLiteral("mi_")))
                rows << action->objectName() + (action->isEnabled() ? QStringLiteral(" on: ") : QStringLiteral(" off: ")) +
                            action->text();
    }
    EXPECT_EQ(rows, (QStringList{
                        QStringLiteral("mi_reanalyse on: Re-analyse project"),
                        QStringLiteral("mi_reanalyse_everything on: Re-analyse everything\tAsks about every node again, changed or not."),
                        QStringLiteral("mi_analyse_another_lens on: Analyse another lens…"),
                        QStringLiteral("mi_resume_analysis off: Resume\tThe analysis finished: there is nothing to carry on."),
                        QStringLiteral("mi_revert_analysis on: Revert this analysis run"),
                        QStringLiteral("mi_show_analysis_panel off: Show the analysis panel\tThe analysis panel is already showing."),
                    }))
        << "opened twice, listed once";
}

TEST_F(AnalysisPanelHostTest, TheStartingCardStopsAnActionThatIsStillGettingReady) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    const std::shared_ptr<AnalysisSession> first = begin();
    ASSERT_TRUE(waitForEnd(first));
    // With the finished session let go, its run panel does not take the host's place and the
    // starting card can come up.
    controller()->dismissSession();
    const QString mapId = first->mapId();
    open(mapId);

    test::ManualGate gate;
    // The model check is the step that keeps the action in preparation: it waits at the gate, so
    // the starting card stays until the test moves on.
    scope_.read(analysisActionServicesProvider)->modelPresence =
        [&gate](QString, QString, QString) -> QCoro::Task<AnalysisModelPresence> {
        co_await gate.wait();
        co_return AnalysisModelPresence::present;
    };
    std::optional<ActionOutcome> outcome;
    // The lambda captures nothing and takes parameters instead. Parameters live in the coroutine's
    // frame, while captures would die with the temporary closure at the first suspension. outcome
    // goes in by reference and must outlive the coroutine, which the wait for its value ensures.
    detach([](std::shared_ptr<AnalysisActions> actions, QString mapId, std::optional<ActionOutcome>& into) -> QCoro::Task<> {
        auto run = actions->reanalyse(mapId);
        into = co_await run;
    }(actions(), mapId, outcome));
    ASSERT_TRUE(waitUntil([this] { return host()->shownCard() == AnalysisCard::starting; }));
    EXPECT_EQ(card()->objectName(), QStringLiteral("ca_starting_card"));
    EXPECT_EQ(card()->findChild<QProgressBar*>()->accessibleName(), QStringLiteral("Analysis progress"));
    click("ca_starting_stop");
    EXPECT_EQ(host()->shownCard(), AnalysisCard::none);
    // The card is already gone while the action still waits at the gate; only now can the action
    // go on and find that it was stopped.
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<ActionRefused>(*outcome));
    EXPECT_EQ(std::get<ActionRefused>(*outcome).message, QString()) << "the user stopped it: nothing to show";
    EXPECT_EQ(controller()->state(), nullptr);
}

TEST_F(AnalysisPanelHostTest, AMovedProjectFolderIsChosenAgainFromTheBannerThenTheRunGoesOn) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    const std::shared_ptr<AnalysisSession> session = stoppedRun(model);
    const QString mapId = session->mapId();
    const QString sheetId = session->digest().sheetId;
    editor_.reset();
    controller()->dismissSession();
    QTemporaryDir elsewhere;
    const QString moved = elsewhere.filePath(QStringLiteral("shop-moved"));
    ASSERT_TRUE(QDir().rename(project_.path(), moved));
    open(mapId);
    ASSERT_TRUE(waitUntil([this] { return host()->shownCard() == AnalysisCard::banner; }));

    // From the menu, the refusal is a notice that offers the new location.
    runTask(runAnalysisMenuAction(scope_, editor_.get(), mapId, {}, sheetId, QStringLiteral("mi_resume_analysis")));
    // Only direct children are searched, because the notice hangs on the editor page itself.
    const auto* notice = editor_->findChild<AppSnackBar*>(QStringLiteral("app_snack_bar"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->findChild<QLabel*>(QStringLiteral("snack_bar_message"))->text(), kFolderMovedCannotCarryOn);
    EXPECT_EQ(notice->findChild<QPushButton*>(QStringLiteral("snack_bar_action"))->text(),
              QStringLiteral("Choose the new location…"));

    click("ca_banner_resume");
    // Met from the banner, the same refusal is written into the banner with a button of its own,
    // so both the end of the action and that button are awaited.
    ASSERT_TRUE(waitUntil([this] { return !host()->isBusy() && shows("ca_banner_relocate"); }));
    EXPECT_EQ(text("ca_run_banner_problem"), kFolderMovedCannotCarryOn);

    // A cancelled choice keeps the message and its button.
    click("ca_banner_relocate");
    // pickedFolder_ is still nullopt here, so the picker came back with nothing.
    ASSERT_TRUE(waitUntil([this] { return !host()->isBusy(); }));
    EXPECT_EQ(text("ca_run_banner_problem"), kFolderMovedCannotCarryOn);
    EXPECT_TRUE(shows("ca_banner_relocate"));

    pickedFolder_ = moved;
    // A baseline, since the resume attempts above may already have asked.
    const int asked = remoteQuestions_;
    click("ca_banner_relocate");
    ASSERT_TRUE(waitUntil([this] { return host()->shownCard() == AnalysisCard::runPanel; }));
    EXPECT_EQ(remoteQuestions_, asked) << "the relocation resumes without asking again";
    ASSERT_TRUE(waitUntil([this] { return text("ca_progress_headline") == QStringLiteral("Finished"); }));
    // The map's folder now reads as the new path, so the choice was not just used for this one
    // resume.
    EXPECT_EQ(scope_.read(projectFolderOfMap(mapId))->state(), moved);
    // Moved back before the temporary folder goes out of scope and deletes what it holds, so the
    // fixture's project is in its place again.
    QDir().rename(moved, project_.path());
}

// Holds every embedding until opened, so that the index pass is in flight.
class HeldEngine final : public EmbeddingEngine {
public:
    explicit HeldEngine(test::ManualGate& gate) : gate_(gate) {}
    QCoro::Task<bool> load() override { co_return true; }
    // The vector is the same for any text, as the test looks only at whether the call has
    // returned.
    QCoro::Task<EmbeddingVector> embed(QString) override {
        co_await gate_.wait();
        co_return EmbeddingVector{1.0F, 0.0F, 0.0F, 0.0F};
    }
    QCoro::Task<> dispose() override { co_return; }

private:
    // Borrowed: the test's gate has to outlive the engine.
    test::ManualGate& gate_;
};

TEST_F(AnalysisPanelHostTest, ClosingTheEditorWhileIndexingStopsTheIndexPass) {
    test::ManualGate gate;
    SearchIndexerServices services;
    services.database = [this] { return database_; };
    services.embeddingModel = []() -> QCoro::Task<QString> { co_return QStringLiteral("local-hash-384"); };
    services.matchIndexToModel = [](MapDatabase&, QString) -> QCoro::Task<> { co_return; };
    // The model name is ignored and the held engine comes back for any of them.
    services.createEngine = [&gate](const QString&) { return std::make_shared<HeldEngine>(gate); };
    services.task = std::make_shared<SemanticIndexTaskNotifier>(std::make_shared<SystemClock>());
    services.analysisClaimsModel = [] { return false; };
    *scope_.read(searchIndexerProvider) = SearchIndexer(services);

    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useModel(model);
    // Begun only after the indexer was replaced, so the run's index pass gets the held engine.
    const std::shared_ptr<AnalysisSession> session = begin();
    open(session->mapId());
    ASSERT_TRUE(waitUntil([&] { return session->progress()->state().indexing; }));
    ASSERT_TRUE(waitUntil([this] { return shows("ca_btn_skip_index"); }));
    // The first embedding is still held, so nothing can have been counted yet.
    EXPECT_TRUE(text("ca_phase_embed").startsWith(QStringLiteral("Indexing for search · 0 of ")))
        << text("ca_phase_embed").toStdString();

    editor_.reset();
    // Checked without a wait and with the embedding still held: closing the editor has to end the
    // indexing state by itself.
    EXPECT_FALSE(session->progress()->state().indexing);
    // The pass can give its result only once the held call has returned, so the gate opens before
    // the end is awaited.
    gate.open();
    const std::optional<AnalysisIndexResult> result = runTask(session->indexPassEnded());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, AnalysisIndexEnd::skipped);
    // Fewer indexed than the total shows that the pass broke off and did not finish unseen.
    EXPECT_LT(result->indexed, result->total);
}

}  // namespace
}  // namespace tarnwell
