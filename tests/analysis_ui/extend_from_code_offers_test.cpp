// How the editor's menus offer Extend from code once the application has installed the offer: from
// the opener, the node's analysis key, the map's project folder and the model's current holder, and
// how the offer's watch follows the last two; then inside a real map editor over a stored run.

#include "app/analysis/engine/analysis_providers.h"
#include "app/analysis/project/project_folder_of_map.h"
#include "app/analysis/ui/analysis_panel_host_widget.h"
#include "app/analysis/ui/extend_from_code_offers.h"
#include "app/editor/editor_analysis_places.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_editor_screen.h"
#include "app/editor/node_action_bar_widget.h"
#include "app/model/stored_json.h"
#include "tests/analysis_engine/scope_fixture.h"

#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Without a key the node has no such attribute at all, which is different from having an empty
// one.
MapNode nodeWithKey(const std::optional<QString>& analysisKey) {
    MapNode node;
    node.id = QStringLiteral("n1");
    node.mapId = QStringLiteral("m1");
    if (analysisKey) node.attributes = {{QStringLiteral("twl.analysisKey"), *analysisKey}};
    return node;
}

// Checks the offer and its watch without an editor or a database. The offer is asked anew at each
// step, while the counter shows whether the watch reported that step: the folder of this map makes
// 1, the chat's claim 2 and its release 3.
TEST(ExtendFromCodeOffersTest, TheOfferFollowsTheOpenerTheProjectFolderAndTheModelAndTheWatchSaysWhen) {
    ProviderScope scope;
    installExtendFromCodeOffers(scope);
    const std::shared_ptr<EditorAnalysisPlaces> places = scope.read(editorAnalysisPlacesProvider);
    ASSERT_TRUE(places->extendFromCodeOffer && places->watchExtendFromCodeOffers);
    // An opener that does nothing is enough, since the offer depends only on whether there is one.
    places->extendFromCodeOpener = [](QWidget*, MapDocument, QString, MapNode) {};
    const MapNode analysed = nodeWithKey(QStringLiteral("src/shop"));
    const auto offer = [&] { return places->extendFromCodeOffer(QStringLiteral("m1"), analysed); };

    // The watch lives as long as this object, so it is held by a pointer that the test can reset
    // before the end.
    auto context = std::make_unique<QObject>();
    int changes = 0;
    places->watchExtendFromCodeOffers(context.get(), QStringLiteral("m1"), [&changes] { ++changes; });

    EXPECT_EQ(offer().phase, ExtendFromCodePhase::hidden) << "the project folder is not known yet";
    scope.read(projectFolderOfMap(QStringLiteral("m2")))->set(QStringLiteral("/work/other"));
    EXPECT_EQ(changes, 0) << "another map's folder changes nothing here";
    scope.read(projectFolderOfMap(QStringLiteral("m1")))->set(QStringLiteral("/work/shop"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(offer(), (ExtendFromCodeEntryState{ExtendFromCodePhase::ready, {}}));

    const std::shared_ptr<ModelActivityRegistry> registry = scope.read(modelActivityRegistryProvider);
    // The chat belongs to a third map, yet it turns the offer of m1 busy: the model is shared by
    // all maps, unlike the project folder.
    ModelClaimResult chat = registry->tryBegin(AiActivityKind::chat, QStringLiteral("m3"), QStringLiteral("Plans"));
    ASSERT_TRUE(std::holds_alternative<ModelClaimGranted>(chat));
    EXPECT_EQ(changes, 2);
    // The expected message is built by modelBusyText itself, so the test checks that the offer
    // passes it on and does not depend on its wording.
    const std::optional<ModelBusyNotice> notice =
        modelBusyText(registry->current(), AiActivityKind::analysis, QStringLiteral("extend from code"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(offer(), (ExtendFromCodeEntryState{ExtendFromCodePhase::busy, notice->message}));

    std::get<ModelClaimGranted>(chat).claim.release();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(offer().phase, ExtendFromCodePhase::ready);

    EXPECT_EQ(places->extendFromCodeOffer(QStringLiteral("m1"), nodeWithKey(std::nullopt)).phase,
              ExtendFromCodePhase::hidden);
    // Replacing the opener is not reported by the watch; the offer sees it only because it reads
    // the opener at each call.
    places->extendFromCodeOpener = nullptr;
    EXPECT_EQ(offer().phase, ExtendFromCodePhase::hidden) << "the opener is looked for each time";

    context.reset();
    scope.read(projectFolderOfMap(QStringLiteral("m1")))->set(QStringLiteral("/work/shop2"));
    // Both a folder change and a claim would have been counted before, so the unchanged 3 shows
    // that the watch has let go of both sources.
    ModelClaimResult again = registry->tryBegin(AiActivityKind::chat, QStringLiteral("m3"), QStringLiteral("Plans"));
    EXPECT_EQ(changes, 3) << "the watch ends with its context";
}

// A map whose sheet holds an analysed node "svc" under its root, with a stored run of a project
// folder; the editor learns the folder from that run.
class ExtendFromCodeInEditorTest : public test::AnalysisScopeFixture {
protected:
    void SetUp() override {
        AnalysisScopeFixture::SetUp();
        AnalysisPanelSeams seams;
        seams.confirmRemoteAiUse = [](QPointer<QWidget>, ProviderScope&) -> QCoro::Task<bool> { co_return true; };
        installAnalysisPanels(scope_, std::move(seams));
        installExtendFromCodeOffers(scope_);
        // Set after the two installs, so this recorder is the opener in force. It notes sheet and
        // node as "s1/svc" instead of opening a dialog.
        scope_.read(editorAnalysisPlacesProvider)->extendFromCodeOpener =
            [this](QWidget*, MapDocument, QString sheetId, MapNode node) { opened_.append(sheetId + u'/' + node.id); };

        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
        addNode(QStringLiteral("svc"), QStringLiteral("m1"), QStringLiteral("root"));
        const QList<NodeAttribute> attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/svc")}};
        // The key is written straight into the row, in the stored JSON form, so the editor has to
        // load it from the database like that of any analysed node.
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'svc'"),
            {QString::fromStdString(toJsonText(attributes))});
        AnalysisRun stored;
        stored.id = QStringLiteral("run1");
        stored.mapId = QStringLiteral("m1");
        stored.sheetId = QStringLiteral("s1");
        // The only source of the project folder in this test: nothing sets projectFolderOfMap by
        // hand, and the test expects to read this path back from it.
        stored.rootPath = project_.path();
        stored.lens = QStringLiteral("architecture");
        stored.modelId = QStringLiteral("qwen3.8:27b");
        stored.maxLevel = 3;
        AnalysisRunNode root;
        root.key = QStringLiteral("root");
        root.status = AnalysisNodeStatus::expanded;
        runTask(AnalysisRunStore(scope_.read(mapDatabaseProvider)).insertRun(stored, root));
        // The state is set directly in the table, because no engine runs here that could bring the
        // run to its end.
        run(QStringLiteral("UPDATE analysis_runs SET state = ? WHERE id = 'run1'"), {name(AnalysisRunState::finished)});
    }
    void TearDown() override {
        // The editor works on scope_, so it is destroyed before the base fixture is taken down.
        editor_.reset();
        AnalysisScopeFixture::TearDown();
    }

    // The action is looked up at each call and not kept, so a test does not hold on to one from a
    // menu that may have been rebuilt. Null means that the button or the entry is not there, which
    // is different from an entry that is greyed.
    QAction* barEntry() const {
        QToolButton* ai = editor_->canvasArea()->actionBar()->control(QStringLiteral("AI actions"));
        return ai ? ai->menu()->findChild<QAction*>(QStringLiteral("node_extend_from_code")) : nullptr;
    }

    std::unique_ptr<MapEditorScreen> editor_;
    QStringList opened_;
};

TEST_F(ExtendFromCodeInEditorTest, TheSelectedNodesEntryAppearsOnceTheFolderIsKnownAndGreysWhileTheModelIsHeld) {
    editor_ = std::make_unique<MapEditorScreen>(scope_, QStringLiteral("m1"), QStringLiteral("Shop"));
    editor_->resize(1000, 700);
    editor_->show();
    // The screen loads its map first, and canvasArea() must exist before the selection and the
    // action bar can be reached.
    ASSERT_TRUE(waitUntil([this] { return editor_->content() == EditorPageContent::editor && editor_->canvasArea(); }));
    editor_->canvasArea()->state()->selection().tap(QStringLiteral("svc"));
    ASSERT_TRUE(waitUntil([this] { return barEntry() && barEntry()->isEnabled(); }))
        << "the project folder comes from the map's run";
    EXPECT_EQ(scope_.read(projectFolderOfMap(QStringLiteral("m1")))->state(), project_.path());

    ModelClaimResult chat = registry()->tryBegin(AiActivityKind::chat, QStringLiteral("m2"), QStringLiteral("Plans"));
    ASSERT_TRUE(std::holds_alternative<ModelClaimGranted>(chat));
    ASSERT_TRUE(barEntry());
    EXPECT_FALSE(barEntry()->isEnabled());
    // Goes past the greyed menu entry and asks the canvas directly, which has to refuse as well
    // while the model is held.
    editor_->canvasArea()->extendFromCode(QStringLiteral("svc"));
    EXPECT_TRUE(opened_.isEmpty());

    std::get<ModelClaimGranted>(chat).claim.release();
    // No wait is needed here: the release reaches the menu entry before the call returns.
    ASSERT_TRUE(barEntry() && barEntry()->isEnabled());
    barEntry()->trigger();
    // Exactly one record, so the refused call above did not open anything later, once the model
    // was free.
    EXPECT_EQ(opened_, QStringList{"s1/svc"});
}

}  // namespace
}  // namespace tarnwell
