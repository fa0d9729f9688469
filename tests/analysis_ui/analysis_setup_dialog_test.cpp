// The analysis set-up page over the application's scope, a real encrypted database, a copy of the
// shop project and a played model on 127.0.0.1, driven by its keys: what blocks Analyse and in
// which order, a run started from the page, Stop and closing while the project is prepared, the
// model check, earlier maps of the folder, and folder names that look like markup.

#include "app/analysis/engine/run_store.h"
#include "app/analysis/ui/analysis_setup_dialog.h"
#include "app/analysis/ui/analysis_setup_sections_widget.h"
#include "app/analysis/ui/send_code_confirm_dialog.h"
#include "app/core/async.h"
#include "app/library/library_analysis_places.h"
#include "app/settings/ai_settings_provider.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/runtimes/scripted_runtime.h"
#include "tests/support/icon_buttons.h"
#include "tests/support/local_http_server.h"
#include "tests/support/manual_timers.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Signals once; whoever waits before then waits for it.
class Gate : public QObject {
    Q_OBJECT
public:
    // A test shuts the gate by setting this to false and opens it again with release().
    bool open = true;
    void release() {
        // Set before the signal goes out, so a pass() begun from a slot on opened goes straight
        // through.
        open = true;
        Q_EMIT opened();
    }
    // Looks at the flag once, then waits for the next opened signal. Setting the flag to true by
    // hand would leave earlier waiters asleep, because only release() sends the signal.
    QCoro::Task<> pass() {
        if (!open) co_await qCoro(this, &Gate::opened);
    }
Q_SIGNALS:
    void opened();
};

// The disk, with folder listings that wait while the gate is shut.
class GatedFileSystem final : public ProjectFileSystem {
public:
    explicit GatedFileSystem(Gate* gate) : gate_(gate) {}
    QCoro::Task<QString> resolve(QString path) override { return disk_.resolve(path); }
    QCoro::Task<FsKind> typeOf(QString path) override { return disk_.typeOf(path); }
    QCoro::Task<QList<DirectoryEntry>> list(QString folder) override {
        // Only listings wait; the other calls go straight to the disk. That is enough to hold a
        // start in its preparation, since reading a project means listing its folders.
        co_await gate_->pass();
        co_return co_await disk_.list(folder);
    }
    QCoro::Task<std::optional<qint64>> modifiedMillis(QString path) override { return disk_.modifiedMillis(path); }
    QCoro::Task<std::optional<qint64>> length(QString path) override { return disk_.length(path); }
    QCoro::Task<QByteArray> readBytes(QString path, qint64 cap) override { return disk_.readBytes(path, cap); }
    QCoro::Task<std::pair<QString, FsKind>> resolveWithKind(QString path) override {
        return disk_.resolveWithKind(path);
    }

private:
    // Not owned: the gate must outlive this object, which the action services share.
    Gate* gate_;
    LocalFileSystem disk_;
};

// Opens the set-up page over a plain window and works it through its widgets. A test that goes as
// far as Analyse calls useSettings, openDialog and pickProject in that order: the first puts the
// played model behind the page, the last waits until the page knows enough to judge the folder.
// Checks compare two sides, the page's state and what its widgets show. gate_ is open unless a
// test shuts it, and shutting it holds a start halfway, so that Stop and closing can be tried at a
// known point.
class AnalysisSetupTest : public test::AnalysisScopeFixture {
protected:
    void SetUp() override {
        AnalysisScopeFixture::SetUp();
        window_.resize(1000, 760);
        window_.show();
        const std::shared_ptr<AnalysisSetupServices> services = scope_.read(analysisSetupServicesProvider);
        services->pickFolder = [this](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
            co_return pickedFolder_;
        };
        // A fixed locale keeps the proposed map language the same on each machine. With "C" the
        // page starts with English, as the library test checks.
        services->platformLocale = [] { return QStringLiteral("C"); };
        // Returns at once, like a user who closes Settings straight away; the page then checks the
        // model again, and tests count those checks.
        services->openSettings = [this](QPointer<QWidget>) -> QCoro::Task<> {
            ++settingsOpened_;
            co_return;
        };
    }
    void TearDown() override {
        // The page is a child of window_, but that window goes only after the base class has torn
        // down, so the page is deleted here. If a test has already deleted it, the QPointer is
        // null and delete does nothing.
        delete dialog_;
        AnalysisScopeFixture::TearDown();
    }

    // The played model as the app's AI settings and the actions' services.
    void useSettings(const test::PlaybookModel& model) {
        useModel(model);
        // From here on the actions read the project through gate_, which changes nothing while the
        // gate is open.
        scope_.read(analysisActionServicesProvider)->fileSystem = std::make_shared<GatedFileSystem>(&gate_);
        const std::shared_ptr<AiSettingsNotifier> ai = scope_.read(aiSettingsProvider);
        // The stored settings must have been loaded first, or that load could replace what is
        // saved next.
        ASSERT_TRUE(waitUntil([&] { return ai->state().loaded; }));
        runTask(ai->save(settings_));
    }

    AnalysisSetupDialog* openDialog() {
        // Returns without waiting for the model check. dialog_ is simply overwritten, so a test
        // deletes one page before it opens the next.
        dialog_ = new AnalysisSetupDialog(scope_, &window_);
        dialog_->show();
        return dialog_;
    }

    // Gives null when the page has no such part, which lets a test tell a part that was removed
    // from one that is only hidden.
    template <class T = QWidget>
    T* find(const char* key) const {
        return dialog_->findChild<T*>(QString::fromLatin1(key));
    }
    QPushButton* button(const char* key) const { return find<QPushButton>(key); }
    // isVisibleTo asks whether the widget would be seen if the page were on screen: a hidden
    // parent between the two counts, the state of the window does not.
    bool shown(const char* key) const {
        QWidget* widget = find(key);
        return widget && widget->isVisibleTo(dialog_);
    }
    // Reads the reasons off the page in the order of the labels, so the list can be compared,
    // order included, with what check() found. No box at all gives an empty list.
    QStringList blockingRows() const {
        QStringList rows;
        if (QWidget* box = find("ca_blocked_reason"))
            for (QLabel* row : box->findChildren<QLabel*>(QStringLiteral("ca_blocked_row"))) rows << row->text();
        return rows;
    }

    // Picks the project copy through the folder field and waits for its survey and the model check.
    void pickProject(const QString& folder) {
        pickedFolder_ = folder;
        QTest::mouseClick(button("ca_btn_pick_folder"), Qt::LeftButton);
        // Survey, earlier maps and model check are separate answers that may come in any order.
        // Each can block Analyse, so a test that went on early would see reasons that are about to
        // vanish.
        ASSERT_TRUE(waitUntil([&] {
            const AnalysisSetupState& s = dialog_->state();
            return s.surveyOutcome && s.folderMaps && s.modelPresence;
        }));
    }

    qint64 mapCount() { return count(QStringLiteral("maps")); }

    QWidget window_;
    QPointer<AnalysisSetupDialog> dialog_;
    Gate gate_;
    std::optional<QString> pickedFolder_;
    int settingsOpened_ = 0;
};

TEST_F(AnalysisSetupTest, BlockingReasonsComeInOrderAndAnalyseWaitsForAllOfThem) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    openDialog();
    // The page's own first check must be in before the cases overwrite the state, or its late
    // answer would replace a case's value.
    ASSERT_TRUE(waitUntil([&] { return dialog_->state().modelPresence.has_value(); }));
    AnalysisSetupState& s = dialog_->state();
    const QString chosen = QStringLiteral("Choose a project folder.");
    const QString reading = QStringLiteral("Still reading the folder\u2026");
    const QString hasMap = QStringLiteral("This folder already has a map: choose above what to do with it.");
    // The expected words come from the function that makes the status, so the table holds no
    // second copy of them.
    const AnalysisModelStatus missing = *analysisModelStatus(settings_, AnalysisModelPresence::missing, std::nullopt, false);
    const FolderScanOutcome scanned = FolderScanned{};
    const QList<AnalysedMap> oneMap{AnalysedMap{QStringLiteral("Shop"), {}}};

    struct Case {
        const char* what;
        std::optional<QString> folder;
        bool surveying;
        std::optional<FolderScanOutcome> outcome;
        AnalysisModelPresence presence;
        std::optional<QList<AnalysedMap>> maps;
        bool dismissed;
        QStringList reasons;
    };
    const QString folder = project_.path();
    // The row with everything at once fixes the order: folder, model, earlier map. "Unknown
    // reason" shows that a failure code without a text of its own falls back to a general
    // sentence, and "set aside" that a dismissed map no longer blocks though it is still in the
    // list.
    const QList<Case> cases{
        {"nothing chosen", std::nullopt, false, std::nullopt, AnalysisModelPresence::present, std::nullopt, false, {chosen}},
        {"survey running", folder, true, std::nullopt, AnalysisModelPresence::present, std::nullopt, false, {reading}},
        {"no outcome yet", folder, false, std::nullopt, AnalysisModelPresence::present, std::nullopt, false, {reading}},
        {"empty folder", folder, false, FolderScanFailed{QStringLiteral("empty")}, AnalysisModelPresence::present,
         std::nullopt, false, {QStringLiteral("There is no source text to read in this folder.")}},
        {"unknown reason", folder, false, FolderScanFailed{QStringLiteral("odd")}, AnalysisModelPresence::present,
         std::nullopt, false, {QStringLiteral("Codebase analysis is not available.")}},
        {"model missing", folder, false, scanned, AnalysisModelPresence::missing, std::nullopt, false, {missing.detail}},
        {"earlier map", folder, false, scanned, AnalysisModelPresence::present, oneMap, false, {hasMap}},
        {"earlier map set aside", folder, false, scanned, AnalysisModelPresence::present, oneMap, true, {}},
        {"all at once, in order", folder, false, FolderScanFailed{QStringLiteral("folder")},
         AnalysisModelPresence::missing, oneMap, false,
         {QStringLiteral("The project folder cannot be read. Check that it still exists."), missing.detail, hasMap}},
        {"nothing blocks", folder, false, scanned, AnalysisModelPresence::present, QList<AnalysedMap>(), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.folder = c.folder;
        s.surveying = c.surveying;
        s.surveyOutcome = c.outcome;
        s.modelPresence = c.presence;
        s.folderMaps = c.maps;
        s.earlierDismissed = c.dismissed;
        // The fields were set directly, past the state's own methods, so the signal is sent by
        // hand to make the page redraw.
        Q_EMIT s.changed();
        const AnalysisSetupCheck check = s.check();
        EXPECT_EQ(check.blockingReasons, c.reasons);
        EXPECT_EQ(blockingRows(), c.reasons) << "the page lists what the check found";
        EXPECT_EQ(check.analyseEnabled, c.reasons.isEmpty());
        EXPECT_EQ(button("ca_btn_analyse")->isEnabled(), c.reasons.isEmpty());
    }

    // Any other use of the model holds Analyse back and says what to wait for.
    auto chat = registry()->tryBegin(AiActivityKind::chat, QStringLiteral("m1"), QStringLiteral("Chat"));
    ASSERT_TRUE(std::holds_alternative<ModelClaimGranted>(chat));
    // The last case above blocks nothing, so both this change and the one back come from the
    // chat's claim alone.
    EXPECT_FALSE(button("ca_btn_analyse")->isEnabled());
    ASSERT_NE(find("ai-busy-notice"), nullptr);
    EXPECT_EQ(find<QLabel>("ai-busy-message")->text(),
              QStringLiteral("A chat reply is using the model. Wait for it to finish to analyse a project."));
    std::get<ModelClaimGranted>(chat).claim.release();
    EXPECT_TRUE(button("ca_btn_analyse")->isEnabled());
    EXPECT_EQ(find("ai-busy-notice"), nullptr);
}

TEST_F(AnalysisSetupTest, AWindowTooSmallForTheModelBlocksWithThePrechecksWords) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    // Gives the same ceiling for any model name. The model is present and the folder can be read,
    // so the window size is all that is left to block. It is set before the page opens, so the
    // first check already sees it.
    scope_.read(analysisActionServicesProvider)->contextLimit = [](const QString&) {
        ContextLimit limit;
        limit.ceiling = 8192;
        return std::optional<ContextLimit>(limit);
    };
    openDialog();
    pickProject(project_.path());
    const AnalysisSetupCheck check = dialog_->state().check();
    ASSERT_TRUE(check.modelStatus);
    EXPECT_EQ(check.modelStatus->problem, AnalysisModelProblem::windowTooSmall);
    const QString tooSmall =
        QStringLiteral("The context window this model gets on this computer is too small to analyse a codebase.");
    EXPECT_EQ(find<QLabel>("ca_model_status")->text(), tooSmall);
    // A list of exactly one row: the small window is not reported a second time in other words.
    EXPECT_EQ(blockingRows(), QStringList{tooSmall});
    EXPECT_FALSE(button("ca_btn_analyse")->isEnabled());
}

TEST_F(AnalysisSetupTest, AnalyseFromTheLibraryBeginsTheRunAndOpensItsMapInTheEditor) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    installAnalysisSetup(scope_);
    std::optional<std::pair<QString, QString>> opened;
    bool closed = false;
    // The callback receives the map to open, while the returned task ends when the page has
    // closed; the test needs both and keeps them apart.
    auto shown = scope_.read(libraryAnalysisPlacesProvider)->openSetup(&window_, [&](QString mapId, QString title) {
        opened = std::pair(mapId, title);
    });
    // Task and pointer are parameters, so they live in the coroutine's frame after the lambda
    // itself is gone. The task is moved in because it cannot be copied.
    detach([](QCoro::Task<> shown, bool* closed) -> QCoro::Task<> {
        co_await std::move(shown);
        *closed = true;
    }(std::move(shown), &closed));
    // Here openSetup creates the page, not openDialog, so it is looked up in the window and put
    // into dialog_ for the helpers to work on.
    ASSERT_TRUE(waitUntil([&] { return (dialog_ = window_.findChild<AnalysisSetupDialog*>()) != nullptr; }));
    EXPECT_EQ(dialog_->state().mapLanguage, QStringLiteral("English"));
    pickProject(project_.path());
    ASSERT_TRUE(button("ca_btn_analyse")->isEnabled()) << blockingRows().join(u'\n').toStdString();
    EXPECT_FALSE(find<QLabel>("ca_budget_summary")->text().isEmpty());

    // Stop can no longer hold the run back once it is begun, so it is gone by then.
    std::optional<bool> stopShownWhenBegun;
    // The controller's first change marks the moment the run is begun, and later changes are
    // ignored. With dialog_ as the context, the connection ends when the page is destroyed.
    QObject::connect(controller().get(), &NotifierBase::changed, dialog_, [&] {
        if (!stopShownWhenBegun) stopShownWhenBegun = button("ca_btn_stop_start")->isVisibleTo(dialog_);
    });
    QTest::mouseClick(button("ca_btn_analyse"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    ASSERT_TRUE(opened);
    // An optional compared with false: had the controller never changed, it would be empty and the
    // check would fail too.
    EXPECT_EQ(stopShownWhenBegun, false);
    const QString project = QFileInfo(project_.path()).fileName();
    EXPECT_EQ(opened->second, project + QStringLiteral(" \u2014 Architecture"));
    // Read back from the database, so the title and the sheet are checked as they are stored.
    const MapDocument map = runTask(database_->loadMapDocument(opened->first));
    EXPECT_EQ(map.title, opened->second);
    ASSERT_EQ(map.sheets.size(), 1);
    EXPECT_EQ(map.sheets[0].title, QStringLiteral("Architecture"));
    const std::shared_ptr<AnalysisSession> session = controller()->state();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->mapId(), opened->first);
    // The page closes while the run goes on; waiting for its end keeps the run from reaching into
    // the teardown.
    ASSERT_TRUE(waitForEnd(session));
}

// Wherever the keyboard is in the page, Escape leaves it, and the window behind it stays open to
// its close button (a modal dialog would have Qt drop that close).
TEST_F(AnalysisSetupTest, EscapeFromAnyPartOfThePageClosesIt) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    installAnalysisSetup(scope_);
    // Parts of different kinds are tried in turn, because a widget that handles keys itself, such
    // as a drop-down or a list, could keep Escape from reaching the page.
    for (const char* key : {"ca_btn_pick_folder", "ca_lens_features", "ca_depth", "ca_language_dropdown", "ca_start_list"}) {
        SCOPED_TRACE(key);
        bool closed = false;
        detach([](QCoro::Task<> shown, bool* closed) -> QCoro::Task<> {
            co_await std::move(shown);
            *closed = true;
        }(scope_.read(libraryAnalysisPlacesProvider)->openSetup(&window_, [](QString, QString) {}), &closed));
        // Finds the page and waits until it is visible, since only a shown widget can take the
        // focus and the key that follow.
        ASSERT_TRUE(waitUntil([&] { return (dialog_ = window_.findChild<AnalysisSetupDialog*>()) && dialog_->isVisible(); }));
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        QWidget* part = find(key);
        ASSERT_NE(part, nullptr);
        part->setFocus();
        QTest::keyClick(part, Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return closed; }));
        // Cleared so that the next round starts from the page it opens itself and not from the one
        // just closed.
        dialog_ = nullptr;
        QCoreApplication::processEvents();
    }
}

TEST_F(AnalysisSetupTest, StopWhilePreparingEndsQuietlyAndStartsNothing) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    openDialog();
    pickProject(project_.path());
    EXPECT_FALSE(shown("ca_btn_stop_start"));
    // Shut only now: the survey in pickProject lists folders too and would never finish behind a
    // shut gate.
    gate_.open = false;
    QTest::mouseClick(button("ca_btn_analyse"), Qt::LeftButton);
    // No wait is needed, as the page marks itself as starting within the click.
    ASSERT_TRUE(dialog_->state().starting);
    EXPECT_EQ(button("ca_btn_analyse")->text(), QStringLiteral("Starting\u2026"));
    EXPECT_FALSE(button("ca_btn_analyse")->isEnabled());
    ASSERT_TRUE(shown("ca_btn_stop_start"));
    // Copied while the start is under way. The copy shows the reason given through the page's own
    // token, so copies share one state.
    const CancelToken token = *dialog_->state().startCancel;
    QTest::mouseClick(button("ca_btn_stop_start"), Qt::LeftButton);
    EXPECT_EQ(token.reason(), QStringLiteral("stopped"));
    EXPECT_FALSE(shown("ca_btn_stop_start"));
    // The start still waits in a folder listing; it can notice the stop and return only once that
    // listing is let go.
    gate_.release();
    ASSERT_TRUE(waitUntil([&] { return !dialog_->state().starting; }));
    EXPECT_EQ(button("ca_btn_analyse")->text(), QStringLiteral("Analyse"));
    EXPECT_TRUE(button("ca_btn_analyse")->isEnabled());
    // A stop is no problem to report, so the page shows no message, and neither a map nor a
    // session is left behind.
    EXPECT_FALSE(shown("ca_start_problem"));
    EXPECT_FALSE(dialog_->mapToOpen());
    EXPECT_EQ(mapCount(), 0);
    EXPECT_FALSE(controller()->state());
}

TEST_F(AnalysisSetupTest, ClosingWhileStartingCancelsTheStartAndAppliesNothingLate) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    openDialog();
    pickProject(project_.path());
    gate_.open = false;
    QTest::mouseClick(button("ca_btn_analyse"), Qt::LeftButton);
    // The copy outlives the page, which is deleted below before the start has ended.
    const CancelToken token = *dialog_->state().startCancel;
    dialog_->reject();
    EXPECT_EQ(token.reason(), QStringLiteral("the set-up was left"));
    // Deleted while the start is still suspended, so the start wakes up with its page gone.
    delete dialog_;
    gate_.release();
    // Nothing is supposed to happen, so there is no condition to wait for; the pause gives a late
    // write time to show itself.
    QTest::qWait(200);
    EXPECT_EQ(mapCount(), 0);
    EXPECT_FALSE(controller()->state());
}

TEST_F(AnalysisSetupTest, OfTwoModelChecksOnlyTheLaterOneCounts) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    openDialog();
    ASSERT_TRUE(waitUntil([&] { return dialog_->state().modelPresence.has_value(); }));
    Gate slow;
    slow.open = false;
    int asked = 0;
    scope_.read(analysisActionServicesProvider)->modelPresence =
        [&](QString, QString, QString) -> QCoro::Task<AnalysisModelPresence> {
        // The first check waits at the gate and will answer "missing"; later ones answer "present"
        // at once. The second therefore overtakes the first, and the stale answer differs from the
        // valid one.
        if (++asked == 1) {
            co_await slow.pass();
            co_return AnalysisModelPresence::missing;
        }
        co_return AnalysisModelPresence::present;
    };
    // Started without waiting for its end, which cannot come while slow is shut.
    detach(dialog_->state().refreshModelStatus());
    ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
    EXPECT_EQ(dialog_->state().modelPresence, std::nullopt) << "a check in flight shows the checking status";
    // Runs to its end while the first check is still held, so its answer is the later one asked
    // for and the earlier one to arrive.
    runTask(dialog_->state().refreshModelStatus());
    EXPECT_EQ(dialog_->state().modelPresence, AnalysisModelPresence::present);
    slow.release();
    QTest::qWait(50);
    EXPECT_EQ(dialog_->state().modelPresence, AnalysisModelPresence::present) << "the older answer is dropped";
}

TEST_F(AnalysisSetupTest, ModelActionsOpenSettingsAndCheckAgain) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    // The model check is scripted again below, to count its calls as well.
    useModel(model, AnalysisModelPresence::unreachable);
    const std::shared_ptr<AiSettingsNotifier> ai = scope_.read(aiSettingsProvider);
    ASSERT_TRUE(waitUntil([&] { return ai->state().loaded; }));
    AiSettings elsewhere = settings_;
    // Only the check's scripted answer matters here, so nothing has to listen at this address.
    elsewhere.baseUrl = QStringLiteral("http://192.168.7.9:11434");
    runTask(ai->save(elsewhere));
    int asked = 0;
    scope_.read(analysisActionServicesProvider)->modelPresence =
        [&](QString, QString, QString) -> QCoro::Task<AnalysisModelPresence> {
        ++asked;
        co_return AnalysisModelPresence::unreachable;
    };
    openDialog();
    ASSERT_TRUE(waitUntil([&] { return dialog_->state().modelPresence.has_value(); }));
    EXPECT_EQ(asked, 1);
    ASSERT_NE(button("ca_btn_check_model"), nullptr);
    ASSERT_NE(button("ca_btn_open_ai_settings"), nullptr);
    QTest::mouseClick(button("ca_btn_check_model"), Qt::LeftButton);
    // asked goes up when a check begins, modelPresence is filled when its answer has arrived.
    // Waiting for both keeps the next click from meeting a check in flight.
    ASSERT_TRUE(waitUntil([&] { return asked == 2 && dialog_->state().modelPresence; }));
    QTest::mouseClick(button("ca_btn_open_ai_settings"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return asked == 3; })) << "Settings closed: the model is asked again";
    EXPECT_EQ(settingsOpened_, 1);
}

// Ollama answers, but with no model list to read: the page says so as the Save set-up does, offers
// Check again and Settings, and each check looks at the list once.
TEST_F(AnalysisSetupTest, AModelListThatCannotBeReadIsSaidWithCheckAgainAndSettings) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string type;
    };
    // Three ways for the list to be unreadable: an error status with plain text, an error status
    // with JSON, and a success whose body is a web page and no list.
    const QList<Case> cases{
        {"not found", 404, "404 page not found", "text/plain"},
        {"a server error", 500, R"({"error":"boom"})", "application/json"},
        {"a web page", 200, "<html><body>Sign in</body></html>", "text/html"},
    };
    scope_.invalidate(analysisActionServicesProvider);  // the runtime itself is asked
    const std::shared_ptr<AiSettingsNotifier> ai = scope_.read(aiSettingsProvider);
    ASSERT_TRUE(waitUntil([&] { return ai->state().loaded; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server in each round, so its list of requests starts empty and the counts 1, 2
        // and 3 hold for every case.
        test::LocalHttpServer ollama;
        ollama.server().Get("/api/tags", [&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, c.type);
        });
        ollama.start();
        // Counts only requests for the model list; anything else the page may ask of the server
        // does not disturb the number.
        const auto looks = [&] {
            int n = 0;
            for (const auto& request : ollama.requests()) n += request.path == "/api/tags";
            return n;
        };
        // The address is saved with /v1 and shown that way in the message, while the list is asked
        // for at /api/tags from the server's root.
        const QString url = ollama.baseUrl() + QStringLiteral("/v1");
        runTask(ai->save(test::ollamaSettings(url)));
        openDialog();
        const QString expected =
            QStringLiteral("Ollama answers at ") + url +
            QStringLiteral(", but its model list could not be read, so whether it has Qwen 3.8 (27B) is unknown. Check "
                           "that this address is Ollama's, then check again.");
        // A label that is missing or hidden counts as not said, so this can be polled while the
        // page rebuilds its status.
        const auto said = [&] {
            auto* detail = find<QLabel>("ca_model_status");
            return detail && detail->isVisibleTo(dialog_) && detail->text() == expected;
        };
        EXPECT_TRUE(waitUntil(said)) << (find<QLabel>("ca_model_status") ? find<QLabel>("ca_model_status")->text().toStdString()
                                                                       : std::string("no status line"));
        EXPECT_TRUE(blockingRows().contains(expected));
        EXPECT_FALSE(button("ca_btn_analyse")->isEnabled());
        ASSERT_NE(button("ca_btn_check_model"), nullptr);
        ASSERT_NE(button("ca_btn_open_ai_settings"), nullptr);
        // Leaves time for a second, unwanted request to arrive before the count is taken.
        QTest::qWait(200);
        EXPECT_EQ(looks(), 1) << "one check, one look";

        QTest::mouseClick(button("ca_btn_check_model"), Qt::LeftButton);
        // Waits for the count and the message together, because the message gives way to a
        // checking status while a check is in flight.
        EXPECT_TRUE(waitUntil([&] { return looks() == 2 && said(); }));
        QTest::mouseClick(button("ca_btn_open_ai_settings"), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return looks() == 3 && said(); })) << "Settings closed: the model is asked again";
        // The page goes before this round's server does, so it cannot ask a server that has
        // stopped.
        delete dialog_;
    }
    // The counter belongs to the fixture and adds up over the rounds: three cases with one click
    // on Settings each give 3.
    EXPECT_EQ(settingsOpened_, 3);
}

TEST_F(AnalysisSetupTest, GettingAMissingModelSetsTheRuntimeUpThenFetchesTheModelAndLooksAgain) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    int asked = 0;
    scope_.read(analysisActionServicesProvider)->modelPresence =
        [&](QString, QString, QString) -> QCoro::Task<AnalysisModelPresence> {
        ++asked;
        co_return AnalysisModelPresence::missing;
    };
    QStringList calls;
    const std::shared_ptr<AnalysisSetupServices> services = scope_.read(analysisSetupServicesProvider);
    std::optional<RuntimeProvisioning> provisioningWhileSettingUp;
    bool shownInThePage = false;
    // Looks at the page from inside the set-up, the one moment when it is under way; once it has
    // ended, the state is cleared and the form is back.
    services->setUpRuntime = [&](QString runtime, QString baseUrl, QString modelId) -> QCoro::Task<ProvisionOutcome> {
        calls << QStringLiteral("set up ") + runtime + u' ' + baseUrl + u' ' + modelId;
        provisioningWhileSettingUp = dialog_->state().provisioning;
        shownInThePage = shown("ca_provision_body") && !shown("ca_intro") && !shown("ca_btn_analyse");
        // This outcome sends the page on to getModel, and calls records that the two came in that
        // order.
        co_return ProvisionOutcome::needsDownload;
    };
    services->getModel = [&](QPointer<QWidget>, QString runtime, QString baseUrl,
                             std::optional<QString> modelId) -> QCoro::Task<> {
        calls << QStringLiteral("get ") + runtime + u' ' + baseUrl + u' ' + modelId.value_or(QStringLiteral("none"));
        co_return;
    };
    openDialog();
    ASSERT_TRUE(waitUntil([&] { return dialog_->state().modelPresence.has_value(); }));
    ASSERT_NE(button("ca_btn_get_model"), nullptr);
    QTest::mouseClick(button("ca_btn_get_model"), Qt::LeftButton);
    // The first check came with the opening of the page, the second after the model was fetched.
    // Its answer must be in before the state is compared.
    ASSERT_TRUE(waitUntil([&] { return asked == 2 && dialog_->state().modelPresence; }));
    const QString where = model.baseUrl();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("set up ollama ") + where + QStringLiteral(" qwen3.8:27b"),
                                  QStringLiteral("get ollama ") + where + QStringLiteral(" qwen3.8:27b")}));
    EXPECT_EQ(provisioningWhileSettingUp,
              (RuntimeProvisioning{where, QStringLiteral("ollama"), QStringLiteral("qwen3.8:27b")}));
    EXPECT_TRUE(shownInThePage) << "the set-up shows in place of the form and its action row";
    EXPECT_FALSE(dialog_->state().provisioning);
    EXPECT_FALSE(shown("ca_provision_body"));
    EXPECT_TRUE(shown("ca_intro"));
}

// "Get the model" shows the runtime's set-up inside the page, which stays open while it runs; a
// cancelled set-up gives the form back as it was, a set-up that ends ready does too and looks again.
TEST_F(AnalysisSetupTest, TheRuntimeSetUpShowsInsideThePageAndGivesTheFormBackWhenItEnds) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    test::ManualTimers timers;
    auto runtime = std::make_shared<test::ScriptedRuntime>();
    runtime->everyModel = true;
    // Not reachable at first, so "Get the model" has to go through the installer.
    runtime->reachable = {false};
    auto installer = std::make_shared<test::ScriptedInstaller>(timers);
    // Makes the installer wait at kInstallGate until the test fires that timer, which keeps the
    // set-up open for the checks in between.
    installer->gated = true;
    const auto parts = scope_.read(localRuntimePartsProvider);
    parts->services = [&](const QString&) { return runtime; };
    parts->installer = [&](const QString&) { return installer; };
    // Waiting goes through the manual timers, so the set-up moves on when the test says so and not
    // with the clock.
    parts->sleep = timers.timer();
    AnalysisModelPresence presence = AnalysisModelPresence::missing;
    // presence is captured by reference, so changing the variable later changes what the next
    // check answers.
    scope_.read(analysisActionServicesProvider)->modelPresence =
        [&](QString, QString, QString) -> QCoro::Task<AnalysisModelPresence> { co_return presence; };

    openDialog();
    pickProject(project_.path());
    // Architecture is the lens a fresh page starts with. With another one chosen, a form built
    // anew can be told from one given back as it was.
    QTest::mouseClick(find("ca_lens_features"), Qt::LeftButton);
    ASSERT_NE(button("ca_btn_get_model"), nullptr);
    QTest::mouseClick(button("ca_btn_get_model"), Qt::LeftButton);
    // One pending timer at the gate means that the installer is running and waiting there.
    ASSERT_TRUE(waitUntil([&] { return timers.pending(test::kInstallGate) == 1; }));

    ASSERT_TRUE(shown("runtime-setup-panel"));
    EXPECT_EQ(find<QLabel>("ca_provision_body")->text(),
              QStringLiteral("When this is done you are back at the set-up, with the folder and choices as you left them."));
    EXPECT_FALSE(shown("ca_intro"));
    EXPECT_FALSE(shown("ca_btn_analyse")) << "no action row while the set-up shows";
    EXPECT_FALSE(shown("panel_close"));
    EXPECT_TRUE(window_.findChildren<QDialog*>(QStringLiteral("runtime-setup-dialog")).isEmpty())
        << "no dialog of its own over the page";
    // reject() is also what Escape calls on a QDialog, so this stands for the user trying to
    // leave.
    dialog_->reject();
    EXPECT_TRUE(dialog_->isVisible()) << "the page stays while the set-up runs";

    // Cancelled with nothing left behind: the set-up goes by itself and the choices are as they were.
    QTest::mouseClick(button("provision-cancel-button"), Qt::LeftButton);
    // The cancel was only a request: the installer still waits at its gate and can act on it once
    // the timer fires.
    timers.fire(test::kInstallGate);
    ASSERT_TRUE(waitUntil([&] { return !dialog_->state().provisioning; }));
    EXPECT_FALSE(shown("ca_provision_body"));
    EXPECT_TRUE(shown("ca_btn_analyse"));
    EXPECT_TRUE(shown("panel_close"));
    EXPECT_EQ(dialog_->state().lens, AnalysisLens::features);
    EXPECT_EQ(dialog_->state().folder, project_.path());

    // A set-up that ends ready gives the form back and asks for the model again.
    installer->installed = true;
    // Now installed and reachable, the set-up gets to its end without the gate being fired a
    // second time.
    runtime->reachable = {true};
    presence = AnalysisModelPresence::present;
    QTest::mouseClick(button("ca_btn_get_model"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return !dialog_->state().provisioning && dialog_->state().modelPresence == AnalysisModelPresence::present;
    }));
    EXPECT_TRUE(shown("ca_intro"));
    // Null and not just hidden: with the model present the button is no longer part of the page.
    EXPECT_EQ(button("ca_btn_get_model"), nullptr);
}

TEST_F(AnalysisSetupTest, AnEarlierMapOfTheFolderOffersItsActionsAndShowsNamesAsTheyAre) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    // A folder whose name looks like markup, runs right to left and breaks the line.
    const QString name = QStringLiteral("<b>shop&amp;<i> \u202Egnp.exe\nnext");
    QDir copy(projectDir_.path() + QStringLiteral("/") + name);
    ASSERT_TRUE(QDir().mkpath(copy.path()));
    // entryList with QDir::Files does not go into subfolders, so the shop folder is copied in a
    // second pass below.
    for (const QString& file : QDir(project_.path()).entryList(QDir::Files)) QFile::copy(project_.filePath(file), copy.filePath(file));
    ASSERT_TRUE(QDir().mkpath(copy.filePath(QStringLiteral("shop"))));
    for (const QString& file : QDir(project_.filePath(QStringLiteral("shop"))).entryList(QDir::Files))
        QFile::copy(project_.filePath(QStringLiteral("shop/") + file), copy.filePath(QStringLiteral("shop/") + file));

    openDialog();
    pickProject(copy.path());
    // Left to guess, a QLabel would take this name for rich text and show it in bold without its
    // tags.
    EXPECT_EQ(find<QLabel>("ca_field_folder_path")->textFormat(), Qt::PlainText);
    QTest::mouseClick(button("ca_btn_analyse"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog_->mapToOpen().has_value(); }));
    ASSERT_TRUE(waitForEnd(controller()->state()));
    // The first page only served to make the map; a new one has to find it among the stored maps
    // by its folder.
    delete dialog_;

    openDialog();
    pickProject(copy.path());
    ASSERT_TRUE(shown("ca_existing_map_notice"));
    auto* detail = find<QLabel>("ca_existing_map_detail");
    EXPECT_EQ(detail->textFormat(), Qt::PlainText);
    // The name stands in the title just as it is on the disk, with its tags, its entity and its
    // line break.
    EXPECT_TRUE(detail->text().startsWith(QStringLiteral("\u201c") + name + QStringLiteral(" \u2014 Architecture\u201d \u00b7 Architecture \u00b7 ")))
        << detail->text().toStdString();
    // There is a single earlier map, so nothing is said about further ones.
    EXPECT_FALSE(detail->text().contains(QStringLiteral("more map")));
    EXPECT_EQ(blockingRows(), QStringList{QStringLiteral("This folder already has a map: choose above what to do with it.")});

    // The chosen lens has its sheet: only analysing again is offered.
    EXPECT_FALSE(button("ca_existing_add_lens")->isEnabled());
    EXPECT_EQ(find<QLabel>("ca_existing_lens_taken")->text(),
              QStringLiteral("This map already has a sheet for Architecture. Analyse that one again instead."));
    QTest::mouseClick(find("ca_lens_features"), Qt::LeftButton);
    EXPECT_EQ(dialog_->state().lens, AnalysisLens::features);
    // The map has no sheet for Features yet, so the same button becomes usable and its text
    // follows the chosen lens.
    EXPECT_TRUE(button("ca_existing_add_lens")->isEnabled());
    EXPECT_EQ(button("ca_existing_add_lens")->text(), QStringLiteral("Analyse the Features lens"));
    EXPECT_EQ(find("ca_existing_lens_taken"), nullptr);

    QTest::mouseClick(button("ca_existing_separate"), Qt::LeftButton);
    // A separate map sets the earlier one aside: the notice leaves the page, and with it the
    // reason that held Analyse back.
    EXPECT_EQ(find("ca_existing_map_notice"), nullptr);
    EXPECT_TRUE(blockingRows().isEmpty());
    EXPECT_TRUE(button("ca_btn_analyse")->isEnabled());
}

TEST_F(AnalysisSetupTest, AnotherLensFromTheEarlierMapRunsOnThatMapAndOpensIt) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    useSettings(model);
    openDialog();
    pickProject(project_.path());
    QTest::mouseClick(button("ca_btn_analyse"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog_->mapToOpen().has_value(); }));
    // Copied before the page is deleted, to compare with what the second page opens.
    const std::pair<QString, QString> first = *dialog_->mapToOpen();
    ASSERT_TRUE(waitForEnd(controller()->state()));
    delete dialog_;

    openDialog();
    pickProject(project_.path());
    // A lens without a sheet on that map, as the button clicked next is disabled for one that has
    // its sheet.
    QTest::mouseClick(find("ca_lens_techstack"), Qt::LeftButton);
    QTest::mouseClick(button("ca_existing_add_lens"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog_->mapToOpen().has_value(); }));
    // Compares id and title at once, so the existing map opens and keeps its name.
    EXPECT_EQ(*dialog_->mapToOpen(), first) << "the entry's map opens";
    const MapDocument map = runTask(database_->loadMapDocument(first.first));
    ASSERT_EQ(map.sheets.size(), 2);
    EXPECT_EQ(map.sheets[1].title, QStringLiteral("Tech stack"));
    // Still one map: the second lens became a second sheet and not a map of its own.
    EXPECT_EQ(mapCount(), 1);
    ASSERT_TRUE(waitForEnd(controller()->state()));
}

TEST_F(AnalysisSetupTest, BelowSixHundredWideThePageFillsTheWindow) {
    struct Case {
        int width;
        QSize dialog;
    };
    // The limit itself belongs to the wider layout: at 599 the page takes the full 599 by 800, at
    // 600 it is only 720 high, and at 1200 it stops growing at 688 wide.
    for (const Case& c : {Case{599, QSize(599, 800)}, Case{600, QSize(600, 720)}, Case{1200, QSize(688, 720)}}) {
        SCOPED_TRACE(c.width);
        window_.resize(c.width, 800);
        openDialog();
        QCoreApplication::processEvents();
        EXPECT_EQ(dialog_->size(), c.dialog);
        EXPECT_EQ(dialog_->state().expanded, std::nullopt) << "the width decides until the user chooses";
        delete dialog_;
    }
    openDialog();
    // The window still has the 1200 by 800 of the last case, so expanding has to enlarge the page
    // from 688 by 720 to the whole window.
    QTest::mouseClick(find("ca_expand"), Qt::LeftButton);
    EXPECT_EQ(dialog_->state().expanded, true);
    EXPECT_EQ(dialog_->size(), window_.size());
}

TEST(AnalysisSetupLenses, TheLensesStandInOneColumnBelow480Wide) {
    std::optional<AnalysisLens> chosen;
    LensChooser lenses(AnalysisLens::architecture, [&](AnalysisLens lens) { chosen = lens; });
    lenses.show();
    const auto columnsAt = [&](int width) {
        lenses.resize(width, 600);
        // The new size takes effect in the layout through queued events, so they are run before
        // the positions are read.
        QCoreApplication::processEvents();
        const auto* first = lenses.findChild<QWidget*>(QStringLiteral("ca_lens_architecture"));
        const auto* second = lenses.findChild<QWidget*>(QStringLiteral("ca_lens_features"));
        // Two lenses with the same top edge stand side by side; a different one means that the
        // second has moved below the first.
        return first->geometry().top() == second->geometry().top() ? 2 : 1;
    };
    EXPECT_EQ(columnsAt(479), 1);
    // One pixel more than the check above, so the two together pin the limit: 480 already has two
    // columns.
    EXPECT_EQ(columnsAt(480), 2);
    QTest::mouseClick(lenses.findChild<QWidget*>(QStringLiteral("ca_lens_datamodel")), Qt::LeftButton);
    EXPECT_EQ(chosen, AnalysisLens::datamodel);
    EXPECT_EQ(emojiTexts(&lenses), QStringList()) << "each lens shows its line icon, as the lens picker does";
}

TEST_F(AnalysisSetupTest, ALensChoiceClearsAStartProblemAndADepthOrLanguageChoiceDoesNot) {
    openDialog();
    AnalysisSetupState& s = dialog_->state();
    // Set without a signal; the page shows it once the choices below announce a change.
    s.startProblem = QStringLiteral("No.");
    s.chooseDepth(AnalysisDepth::deep);
    s.chooseLanguage(QStringLiteral("German"));
    EXPECT_EQ(s.startProblem, QStringLiteral("No."));
    EXPECT_TRUE(shown("ca_start_problem"));
    EXPECT_TRUE(find<QPushButton>("ca_depth_deep")->isChecked());
    EXPECT_EQ(find<QLabel>("ca_depth_meaning")->text(),
              QStringLiteral("Deep: layers, modules and units \u2014 the finest level of this lens."));
    QTest::mouseClick(find("ca_lens_techstack"), Qt::LeftButton);
    EXPECT_EQ(s.startProblem, std::nullopt);
    EXPECT_FALSE(shown("ca_start_problem"));
}

TEST_F(AnalysisSetupTest, ModelOffThisComputerIsSentToOnlyAfterTheUserContinues) {
    const std::shared_ptr<AiSettingsNotifier> ai = scope_.read(aiSettingsProvider);
    ASSERT_TRUE(waitUntil([&] { return ai->state().loaded; }));
    struct Case {
        const char* baseUrl;
        const char* press;  // none: no question is asked
        bool answer;
    };
    // The first address is this computer itself and brings no question. One in the local network
    // and a public host both lie outside it, so both ask, and Continue and Cancel become the two
    // answers.
    for (const Case& c : {Case{"http://127.0.0.1:11434", nullptr, true},
                          Case{"http://192.168.7.9:11434", "ca_endpoint_continue", true},
                          Case{"http://192.168.7.9:11434", "ca_endpoint_cancel", false},
                          Case{"https://models.example.com", "ca_endpoint_continue", true}}) {
        SCOPED_TRACE(c.baseUrl);
        AiSettings settings = test::ollamaSettings(QString::fromLatin1(c.baseUrl));
        runTask(ai->save(settings));
        std::optional<bool> answer;
        // Context, scope and target go in as parameters, which the coroutine keeps while it waits
        // for the user's click.
        detach([](QPointer<QWidget> context, ProviderScope* scope, std::optional<bool>* answer) -> QCoro::Task<> {
            *answer = co_await confirmRemoteAiUse(context, *scope);
        }(&window_, &scope_, &answer));
        if (c.press) {
            SendCodeConfirmDialog* asked = nullptr;
            // The dialog is created while the coroutine runs, so it is polled for and clicked only
            // once it is visible.
            ASSERT_TRUE(waitUntil([&] { return (asked = window_.findChild<SendCodeConfirmDialog*>()) && asked->isVisible(); }));
            EXPECT_EQ(asked->objectName(), QStringLiteral("ca_endpoint_confirm"));
            QTest::mouseClick(asked->findChild<QPushButton*>(QString::fromLatin1(c.press)), Qt::LeftButton);
        }
        // Without a question the answer has to arrive with no click at all.
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(answer, c.answer);
        // Carries out pending deleteLater calls, or the next round could find the dialog that was
        // just answered instead of its own.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
}  // namespace tarnwell

#include "analysis_setup_dialog_test.moc"
