/*
 * Runs the sheet search together with a live canvas. A submitted query goes through CanvasSearch
 * to the notifier, whose hits come back asynchronously and are then drawn and centred by the
 * canvas. The tests hold the same notifier as CanvasSearch, so they can compare its raw state with
 * what the canvas shows. Cuts, edits and leaving the sheet must each be reflected in that state.
 */
#include "app/db/database_providers.h"
#include "app/editor/canvas_search.h"
#include "app/editor/map_canvas_state.h"
#include "app/search/embedding_engine_factory.h"
#include "app/search/semantic_index_task.h"
#include "tests/editor/canvas_test_support.h"
#include "tests/support/memory_settings.h"

namespace tarnwell {
namespace {

using test::runTask;

class CanvasSearchTest : public test::CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // Two texts contain "solar", a1 inside the branch of a and b outside it, so cutting a
        // hides exactly one hit. They are written before the canvas loads its document.
        const std::pair<const char*, const char*> texts[] = {
            {"a", "kitchen tools"}, {"a1", "solar panels"}, {"a2", "bread recipes"}, {"b", "solar power"}, {"c", "garden"}};
        for (const auto& [id, text] : texts)
            run(QStringLiteral("UPDATE nodes SET node_text = ? WHERE id = ?"), {QString::fromUtf8(text), QString::fromLatin1(id)});
        SemanticSearchServices services;
        // The scope's own database: the search learns of writes made through its connection.
        services.database = [this] { return scope.read(mapDatabaseProvider); };
        services.settings = settings_.access();
        services.aiSettings = [] {
            AiSettings ai;
            ai.loaded = true;
            return ai;
        };
        services.createEngine = [](const QString& id) { return createEmbeddingEngine(id, EmbeddingEngineServices{}); };
        services.task = task_;
        notifier_ = std::make_shared<SemanticSearchNotifier>(QStringLiteral("m1"), QStringLiteral("s1"), services);
        canvas_ = std::make_unique<MapCanvasState>(&scope, loadDocument(), 0, timers.timing());
        canvas_->view().setViewportSize(QSizeF(800, 600));
        search_ = std::make_unique<CanvasSearch>(canvas_.get(), notifier_, task_);
    }
    // CanvasSearch was given a raw pointer to the canvas, and the canvas one to the scope, so they
    // are destroyed in that order before the fixture is torn down.
    void TearDown() override {
        search_.reset();
        canvas_.reset();
        CanvasFixture::TearDown();
    }

    // Returns once the notifier is no longer searching. A failed ASSERT leaves this helper, not
    // the calling test.
    void searchFor(const QString& text) {
        search_->submit(text);
        ASSERT_TRUE(waitUntil([&] { return !notifier_->state().searching; }));
    }

    test::MemorySettings settings_;
    std::shared_ptr<SemanticIndexTaskNotifier> task_ = std::make_shared<SemanticIndexTaskNotifier>();
    std::shared_ptr<SemanticSearchNotifier> notifier_;
    std::unique_ptr<MapCanvasState> canvas_;
    std::unique_ptr<CanvasSearch> search_;
};

TEST_F(CanvasSearchTest, HitsAreDrawnTheSelectedOneCentredAndEnterOnTheSameQuerySteps) {
    searchFor(QStringLiteral("solar"));
    const QStringList hits = notifier_->state().hits;
    ASSERT_EQ(hits.size(), 2);
    SheetFrame frame = canvas_->frame(CanvasPalette{});
    EXPECT_EQ(frame.currentHitId, hits.at(0));
    EXPECT_EQ(*frame.searchHitIds, (QSet<QString>{QStringLiteral("a1"), QStringLiteral("b")}));
    // Without animation the move to the selected hit completes in the single frame run below, so
    // one comparison of the matrix is enough.
    canvas_->view().setAnimationsEnabled(false);
    const QTransform before = canvas_->view().matrix();
    timers.frame();
    EXPECT_NE(canvas_->view().matrix(), before);

    // The query is trimmed before it is compared, so this counts as the same search and steps from
    // hit 0 to 1. With two hits, next then wraps to 0 and previous wraps back to 1.
    search_->submit(QStringLiteral(" solar "));
    EXPECT_EQ(notifier_->state().selectedIndex, 1);
    search_->next();
    EXPECT_EQ(notifier_->state().selectedIndex, 0);
    search_->previous();
    EXPECT_EQ(notifier_->state().selectedIndex, 1);

    search_->clear();
    EXPECT_EQ(notifier_->state().query, QString());
    frame = canvas_->frame(CanvasPalette{});
    EXPECT_FALSE(frame.currentHitId);
}

TEST_F(CanvasSearchTest, AHitInACutBranchIsNotCountedWhileTheBranchIsHidden) {
    searchFor(QStringLiteral("solar"));
    ASSERT_EQ(notifier_->state().hits.size(), 2);
    canvas_->clipboard().cut(QStringLiteral("a"));
    // The shown state leaves out the hidden a1 at once, while the notifier's own list is checked
    // after the next frame. With one hit left the index has to be 0, whichever hit was selected
    // before.
    EXPECT_EQ(search_->shownState().hits, QStringList{QStringLiteral("b")});
    EXPECT_EQ(search_->shownState().selectedIndex, 0);
    timers.frame();
    EXPECT_EQ(notifier_->state().hits, QStringList{QStringLiteral("b")});
}

TEST_F(CanvasSearchTest, AnEditedSheetIsSearchedAgainKeepingTheSelection) {
    searchFor(QStringLiteral("solar"));
    search_->next();
    const QString selected = *notifier_->state().selectedHit();
    canvas_->renameNode(QStringLiteral("c"), QStringLiteral("solar garden"));
    // Renaming c makes a third hit, which may change the order of the list, so the selection is
    // compared by node id and not by index.
    ASSERT_TRUE(reloadedUntil([&] { return notifier_->state().hits.size() == 3 && !notifier_->state().searching; }));
    EXPECT_EQ(notifier_->state().selectedHit(), selected);
}

TEST_F(CanvasSearchTest, LeavingTheSheetCancelsAndResetsItsSearch) {
    searchFor(QStringLiteral("solar"));
    // The notifier outlives CanvasSearch because the test also owns it. The reset is waited for,
    // as it need not be finished when the destructor returns.
    search_.reset();
    ASSERT_TRUE(waitUntil([&] { return notifier_->state().hits.isEmpty(); }));
    EXPECT_EQ(notifier_->state().query, QString());
}

}  // namespace
}  // namespace tarnwell
