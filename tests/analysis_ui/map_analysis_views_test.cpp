// The analysis chips under the library's map tiles and the analysis section of the map info, on
// screen offscreen over a real encrypted database and the real run controller.

#include "app/analysis/engine/analysis_controller.h"
#include "app/analysis/engine/run_store.h"
#include "app/analysis/ui/map_analysis_summary_widget.h"
#include "app/analysis/ui/map_analysis_views.h"
#include "app/editor/map_editor_screen.h"
#include "app/editor/map_info_dialog.h"
#include "app/library/library_analysis_places.h"
#include "app/library/map_library_screen.h"
#include "app/library/map_list_model.h"
#include "app/library/map_list_view.h"
#include "app/update/update_checker.h"
#include "tests/analysis_engine/scope_fixture.h"
#include "tests/support/local_http_server.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Drives the analysis chips of the library tiles and the analysis section of the map info through
// real widgets, from a run to the text on screen. A test either writes a run straight into the
// database or starts one through the controller, with a scripted model that can be held midway.
// The widgets catch up with the data after a delay, so the tests poll with waitUntil before they
// compare. SetUp prepares the locale, the update feed and the analysis views, and has to be done
// before a screen is built.
constexpr qint64 kMarchFifth = 1'741'176'000'000;  // 2025-03-05 12:00 UTC

// Formats with the default locale, which SetUp sets to United States English, so it is right only
// inside a running test. Runs started by the controller begin at the present time and therefore
// need today's date instead of a fixed one.
QString todayInUnitedStates() { return QLocale().toString(QDate::currentDate(), QStringLiteral("MMM d, yyyy")); }

// Owns the screens a test opens and the store it writes runs through. The base fixture supplies
// the scope and the database, so its SetUp comes first and its TearDown after the screens are
// gone.
class MapAnalysisViewsTest : public test::AnalysisScopeFixture {
protected:
    void SetUp() override {
        AnalysisScopeFixture::SetUp();
        // The default locale is process-wide and the expected dates, such as Mar 5, 2025, depend
        // on it, so it is set before a widget is made.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The library's automatic update check asks this local feed, which offers nothing newer.
        feed_.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"version": "0.0.1"})", "application/json");
        });
        feed_.start();
        // This is a reference, so the lines below change the options of the checker in this scope,
        // not a copy. The feed offers 0.0.1 against a running version of 1.0.0, so there is no
        // update to show.
        UpdateCheckerOptions& options = scope_.read(updateCheckerProvider)->options();
        options.builtInFeedUrl = feed_.baseUrl() + QStringLiteral("/");
        options.runningVersion = []() -> QCoro::Task<QString> { co_return QStringLiteral("1.0.0"); };
        installMapAnalysisViews(scope_);
    }
    void TearDown() override {
        // Both screens were built on scope_, so they are destroyed before the base fixture is torn
        // down. The default locale is put back to C at the end, as it would otherwise carry over
        // into tests that run later in the same process.
        library_.reset();
        editor_.reset();
        AnalysisScopeFixture::TearDown();
        QLocale::setDefault(QLocale::c());
    }

    // A map with one sheet s_<map> and a stored run of the architecture lens on it.
    void addAnalysedMap(const QString& mapId, AnalysisRunState state, const QString& runId) {
        // The map comes first, then the sheet that names it, then the run that names both. The ids
        // derive from mapId, so maps with different ids do not collide.
        addMap(mapId);
        const QString sheetId = QStringLiteral("s_") + mapId;
        addSheet(sheetId, mapId, QStringLiteral("root_") + mapId);
        AnalysisRun run;
        run.id = runId;
        run.mapId = mapId;
        run.sheetId = sheetId;
        run.rootPath = QStringLiteral("/home/ann/code/shop");
        run.lens = QStringLiteral("architecture");
        run.modelId = QStringLiteral("qwen3.8:27b");
        run.maxLevel = 3;
        // Noon UTC falls on March 5 in time zones from twelve hours behind UTC to just under
        // twelve hours ahead.
        run.startedAt = Timestamp::fromMillisecondsSinceEpoch(kMarchFifth);
        // This single node is what the section later reports as "Nodes from that run: 1".
        AnalysisRunNode root;
        root.key = QStringLiteral("root");
        root.status = AnalysisNodeStatus::expanded;
        runTask(store_.insertRun(run, root));
        // Writing the state directly puts a run into a state such as reverted or stopped without
        // running or reverting anything. The call needs this-> because the local variable run
        // hides the fixture's method of that name.
        this->run(QStringLiteral("UPDATE analysis_runs SET state = ? WHERE id = ?"), {name(state), runId});
    }
    // Adds to the events the run already has, so two calls give an older and a newer one. The
    // payload has to be JSON, but its shape is not checked here, which lets a test store a folders
    // value that is not a list.
    void addUnexploredEvent(const QString& runId, const char* payload) {
        const AnalysisRunEvent event{0, QStringLiteral("unexplored"), parseJson(payload), std::nullopt};
        runTask(store_.appendEvents(runId, {event}));
    }

    // The returned reference points into library_, so it holds until the next call or TearDown.
    MapLibraryScreen& showLibrary() {
        library_ = std::make_unique<MapLibraryScreen>(&scope_, [](QString, QString, std::function<void()>) {});
        library_->resize(800, 600);
        library_->show();
        return *library_;
    }
    MapInfoDialog* showMapInfo(const QString& mapId) {
        editor_ = std::make_unique<MapEditorScreen>(scope_, mapId, QStringLiteral("Shop"));
        editor_->resize(1000, 700);
        editor_->show();
        QToolButton* info = nullptr;
        // The button is looked up again on each poll, as it may not exist yet. It must be enabled
        // and the page must have left the waiting state before the click. A timeout gives nullptr,
        // so the caller has to check the result.
        if (!waitUntil([&] {
                info = editor_->findChild<QToolButton*>(QStringLiteral("map_info"));
                return info && info->isEnabled() && editor_->content() != EditorPageContent::waiting;
            }))
            return nullptr;
        info->click();
        return editor_->mapInfo();
    }

    template <class T = QWidget>
    static T* shownChild(QWidget* parent, const QString& key) {
        // A hidden child counts as missing, and so does a child of a null parent. isVisibleTo asks
        // whether the child would show if the window did, so this also works for a section that a
        // test builds but never shows, where isVisible would be false.
        T* child = parent ? parent->findChild<T*>(key) : nullptr;
        return child && child->isVisibleTo(parent->window()) ? child : nullptr;
    }
    // The chips the library's tile of the map shows, as they are drawn; none while it is not listed.
    QList<MapTileChip> tileChips(const QString& mapId) {
        MapListView* list = library_->mapList();
        const int row = list->mapModel()->rowOf(mapId);
        if (row < 0) return {};
        // repaint draws at once instead of waiting for the event loop, so the chips are read after
        // the tile has been drawn again.
        list->viewport()->repaint();
        return list->mapModel()->index(row).data(MapListModel::ChipsRole).value<QList<MapTileChip>>();
    }
    QString chipText(const QString& mapId, const QString& key) {
        // The result is empty when the map is not listed, has no chips or has only chips with
        // other keys; the tests use this to wait for a chip to vanish.
        for (const MapTileChip& chip : tileChips(mapId))
            if (chip.key == key) return chip.text;
        return {};
    }
    static QString lineText(QWidget* parent, const QString& key) {
        // A hidden label and a missing one both read as empty, which is how the tests express that
        // a line is not there.
        auto* label = shownChild<QLabel>(parent, key);
        return label ? label->text() : QString();
    }

    AnalysisRunStore store_{database_};
    test::LocalHttpServer feed_;
    std::unique_ptr<MapLibraryScreen> library_;
    std::unique_ptr<MapEditorScreen> editor_;
};

TEST_F(MapAnalysisViewsTest, EachTileShowsTheChipOfItsMapsAnalysesUnderItsDateLine) {
    addAnalysedMap(QStringLiteral("analysed"), AnalysisRunState::finished, QStringLiteral("r1"));
    addAnalysedMap(QStringLiteral("reverted"), AnalysisRunState::reverted, QStringLiteral("r2"));
    addMap(QStringLiteral("plain"));
    MapLibraryScreen& library = showLibrary();
    struct Case {
        const char* map;
        QString chip;
    };
    const Case cases[] = {
        {"analysed", QStringLiteral("Analysed \u00B7 Architecture \u00B7 Mar 5, 2025")},
        {"reverted", QStringLiteral("Analysis reverted \u00B7 Mar 5, 2025")},
        {"plain", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        const QString mapId = QString::fromLatin1(c.map);
        ASSERT_TRUE(waitUntil([&] { return library.mapList()->mapModel()->rowOf(mapId) >= 0; }));
        const QString key = QStringLiteral("map_chip_analysis_") + mapId;
        EXPECT_TRUE(waitUntil([&] { return chipText(mapId, key) == c.chip; })) << chipText(mapId, key).toStdString();
        // Counting the chips also catches one under another key, which chipText would not report.
        EXPECT_EQ(tileChips(mapId).size(), c.chip.isEmpty() ? 0 : 1) << "no running line";
        if (!c.chip.isEmpty()) {
            const MapTileParts parts = library.mapList()->tileParts(library.mapList()->mapModel()->rowOf(mapId));
            // The right text does not tell where the chip is drawn, so the laid-out rectangles are
            // compared too. The size is asserted first because first() on an empty list is not
            // allowed.
            ASSERT_EQ(parts.chips.size(), 1);
            EXPECT_GT(parts.chips.first().top(), parts.date.bottom()) << "under the date line";
        }
    }
}

TEST_F(MapAnalysisViewsTest, TheTileOfAMapBeingAnalysedShowsTheRunningLineAndAfterTheEndOnlyTheChip) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    // The hold keeps the run from finishing, so its node count stands still at 4 while the tile is
    // checked.
    model.hold("layer.web");
    useModel(model);
    const ActionOutcome outcome = runTask(controller()->begin(
        preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture), settings_));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(outcome));
    const std::shared_ptr<AnalysisSession> session = std::get<ActionStarted>(outcome).session;
    const QString mapId = session->mapId();
    const QString running = QStringLiteral("map_chip_analysing_") + mapId;
    const QString analysed = QStringLiteral("map_chip_analysis_") + mapId;

    // This map has a stored run of its own but no session, so a running line on its tile would
    // mean that the line ignores which map the session belongs to.
    addAnalysedMap(QStringLiteral("other"), AnalysisRunState::finished, QStringLiteral("r_other"));

    MapLibraryScreen& library = showLibrary();
    ASSERT_TRUE(waitUntil([&] { return library.mapList()->mapModel()->rowOf(mapId) >= 0; }));
    // The run is held at the web layer: the root and its three layers are written.
    ASSERT_TRUE(waitUntil([&] { return chipText(mapId, running) == QStringLiteral("Analysing\u2026 4 nodes"); }))
        << chipText(mapId, running).toStdString();
    // The chip already appears beside the running line while the run is going, with today's date
    // because the run has just started.
    const QString chip = QStringLiteral("Analysed \u00B7 Architecture \u00B7 ") + todayInUnitedStates();
    EXPECT_TRUE(waitUntil([&] { return chipText(mapId, analysed) == chip; })) << chipText(mapId, analysed).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !tileChips(QStringLiteral("other")).isEmpty(); }));
    EXPECT_EQ(chipText(QStringLiteral("other"), QStringLiteral("map_chip_analysing_other")), QString())
        << "the session belongs to another map";
    EXPECT_EQ(tileChips(QStringLiteral("other")).size(), 1);

    model.release();
    ASSERT_TRUE(waitForEnd(session));
    // After the end the running line must go and the chip must stay. Both are polled, since the
    // tile may be updated later than the session ends.
    EXPECT_TRUE(waitUntil([&] { return chipText(mapId, running).isEmpty(); })) << chipText(mapId, running).toStdString();
    EXPECT_TRUE(waitUntil([&] { return chipText(mapId, analysed) == chip; })) << chipText(mapId, analysed).toStdString();

    // With the session dismissed the chip must still be there with the same text, so it cannot
    // depend on a live session.
    controller()->dismissSession();
    EXPECT_TRUE(waitUntil([&] { return chipText(mapId, analysed) == chip; })) << chipText(mapId, analysed).toStdString();
    EXPECT_EQ(tileChips(mapId).size(), 1);
}

TEST_F(MapAnalysisViewsTest, TheMapInfoEndsWithTheAnalysisSectionWhoseFolderButtonFlipsThePath) {
    addAnalysedMap(QStringLiteral("m1"), AnalysisRunState::stopped, QStringLiteral("r1"));
    // addAnalysedMap sets no stop reason. This one, together with the stopped state, leads to
    // "stopped at the time limit" in the expected lines.
    run(QStringLiteral("UPDATE analysis_runs SET stop_reason = 'timeLimit' WHERE id = 'r1'"));
    // The node has the id root_m1 that addAnalysedMap passed to addSheet. This test opens the map
    // in the editor, unlike the others here.
    addNode(QStringLiteral("root_m1"), QStringLiteral("m1"), std::nullopt, QStringLiteral("s_m1"));
    addUnexploredEvent(QStringLiteral("r1"), R"({"folders":[{"path":"tools","sourceFiles":1}]})");

    MapInfoDialog* info = showMapInfo(QStringLiteral("m1"));
    ASSERT_NE(info, nullptr);
    QWidget* section = info->findChild<QWidget*>(QStringLiteral("ca_info_analysis"));
    ASSERT_NE(section, nullptr);
    // The section fills in after the dialog opens. The model line serves as the sign that the
    // lines have arrived, so the rest can be read without further waiting.
    ASSERT_TRUE(waitUntil([&] { return !lineText(section, "ca_info_model").isEmpty(); }));
    const QStringList lines{lineText(section, "ca_info_folder"),   lineText(section, "ca_info_lenses"),
                            lineText(section, "ca_info_model"),    lineText(section, "ca_info_last_run"),
                            lineText(section, "ca_info_nodes"),    lineText(section, "ca_info_stale"),
                            lineText(section, "ca_info_unreached")};
    // The empty entry is the stale line: the map has no stale nodes, so lineText finds no visible
    // label for it.
    EXPECT_EQ(lines, (QStringList{"Folder: shop", "Lenses: Architecture", "Model: qwen3.8:27b",
                                  QStringLiteral("Last analysed: Mar 5, 2025 \u00B7 stopped at the time limit"),
                                  "Nodes from that run: 1", "", "Not reached: tools (1 file)."}));

    auto* button = shownChild<QPushButton>(section, QStringLiteral("ca_info_show_full_path"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Show full path"));
    // One click changes the path and the button's own text; the second has to bring both back.
    button->click();
    EXPECT_TRUE(waitUntil([&] { return lineText(section, "ca_info_folder") == QStringLiteral("Folder: /home/ann/code/shop"); }));
    EXPECT_EQ(button->text(), QStringLiteral("Show folder name"));
    button->click();
    EXPECT_TRUE(waitUntil([&] { return lineText(section, "ca_info_folder") == QStringLiteral("Folder: shop"); }));
    EXPECT_EQ(button->text(), QStringLiteral("Show full path"));
}

TEST_F(MapAnalysisViewsTest, FoldersNotReachedComeFromTheRunsLatestEventAndAMalformedOneGivesNone) {
    struct Case {
        const char* map;
        std::vector<const char*> payloads;
        QString line;
    };
    // For newest_wins the payloads are stored in order and only the later one may show, not a mix
    // of both. In not_a_list the folders value is an object, which must drop the line and leave
    // the rest of the section working. Of the five folders three are named and two are counted.
    const Case cases[] = {
        {"five",
         {R"({"folders":[{"path":"a","sourceFiles":2},{"path":"b","sourceFiles":3},{"path":"c","sourceFiles":1},)"
          R"({"path":"d","sourceFiles":4},{"path":"e","sourceFiles":5}]})"},
         QStringLiteral("Not reached: a (2 files), b (3 files), c (1 file) and 2 more.")},
        {"newest_wins",
         {R"({"folders":[{"path":"old","sourceFiles":2}]})", R"({"folders":[{"path":"new","sourceFiles":7}]})"},
         QStringLiteral("Not reached: new (7 files).")},
        {"not_a_list", {R"({"folders":{"path":"a","sourceFiles":2}})"}, QString()},
        {"no_event", {}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        const QString mapId = QString::fromLatin1(c.map);
        const QString runId = QStringLiteral("run_") + mapId;
        addAnalysedMap(mapId, AnalysisRunState::finished, runId);
        for (const char* payload : c.payloads) addUnexploredEvent(runId, payload);
        MapAnalysisSummary section(scope_, mapId);
        // Two rows expect no line, which would also be true of a section that has not loaded yet.
        // Waiting for the model line first makes the empty result mean something.
        ASSERT_TRUE(waitUntil([&] { return !lineText(&section, "ca_info_model").isEmpty(); }));
        EXPECT_EQ(lineText(&section, "ca_info_unreached"), c.line);
    }
}

TEST_F(MapAnalysisViewsTest, TheSectionOfAMapBeingAnalysedSaysGoingNowAndFollowsTheRunToItsEnd) {
    test::PlaybookModel model(project_.path(), test::shopPlaybook());
    model.hold("layer.web");
    useModel(model);
    const ActionOutcome outcome = runTask(controller()->begin(
        preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture), settings_));
    ASSERT_TRUE(std::holds_alternative<ActionStarted>(outcome));
    const std::shared_ptr<AnalysisSession> session = std::get<ActionStarted>(outcome).session;
    ASSERT_TRUE(waitUntil([&] { return session->isRunning(); }));

    // Built directly, without an editor or a dialog, while the run is held at layer.web. The same
    // object is kept until the end of the test, so it has to update itself when the run moves on.
    MapAnalysisSummary section(scope_, session->mapId());
    const QString date = todayInUnitedStates();
    EXPECT_TRUE(waitUntil([&] {
        return lineText(&section, "ca_info_last_run") == QStringLiteral("Last analysed: ") + date + QStringLiteral(" \u00B7 going now");
    })) << lineText(&section, "ca_info_last_run").toStdString();
    EXPECT_EQ(lineText(&section, "ca_info_lenses"), QStringLiteral("Lenses: Architecture"));

    model.release();
    ASSERT_TRUE(waitForEnd(session));
    EXPECT_TRUE(waitUntil([&] {
        return lineText(&section, "ca_info_last_run") == QStringLiteral("Last analysed: ") + date + QStringLiteral(" \u00B7 finished");
    })) << lineText(&section, "ca_info_last_run").toStdString();
    // The finished run has 8 nodes, against the 4 written while layer.web is held.
    EXPECT_EQ(lineText(&section, "ca_info_nodes"), QStringLiteral("Nodes from that run: 8"));
}

}  // namespace
}  // namespace tarnwell
