/*
 * Checks node search's controls in two layers. The SearchBarLogic tests call plain functions that
 * work out the next hit, the counter, the status line and the hits to show from a state value. The
 * widget tests then push states into NodeSearchBar with showState and watch what it reports
 * through its callbacks; the bar is not expected to change the state itself. The dialog and the
 * card read a shared task notifier whose time comes from a manual clock, so elapsed and remaining
 * times are exact.
 */
#include "app/search/embedding_progress_dialog.h"
#include "app/search/node_search_bar_widget.h"
#include "tests/support/manual_clock.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Hits are named "n0", "n1" and so on, for the query "q". The selection is not checked against the
// count, so a test can also pass an index out of range.
SemanticSearchState withHits(int count, std::optional<int> selected) {
    SemanticSearchState state;
    state.query = QStringLiteral("q");
    for (int i = 0; i < count; ++i) state.hits.append(QStringLiteral("n") + QString::number(i));
    state.selectedIndex = selected;
    return state;
}

// The counter is one-based: index 1 of 3 reads "2/3". A step past an end wraps, from 2 to 0 and
// from 0 to 2. Without a selection, next starts at the first hit, previous at the last, and the
// counter shows 0. Without hits there is no target and no counter text.
TEST(SearchBarLogic, StepsWrapAtBothEnds) {
    struct Case {
        const char* name;
        int hits;
        std::optional<int> selected;
        std::optional<int> next;
        std::optional<int> previous;
        const char* counter;
    };
    const Case cases[] = {
        {"middle", 3, 1, 2, 0, "2/3"},
        {"last wraps to first", 3, 2, 0, 1, "3/3"},
        {"first wraps to last", 3, 0, 1, 2, "1/3"},
        {"no selection", 3, std::nullopt, 0, 2, "0/3"},
        {"no hits", 0, std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SemanticSearchState state = withHits(c.hits, c.selected);
        EXPECT_EQ(nextHitIndex(state), c.next);
        EXPECT_EQ(previousHitIndex(state), c.previous);
        EXPECT_EQ(searchCounterText(state), QString::fromLatin1(c.counter));
    }
}

TEST(SearchBarLogic, EnterOnTheSameQueryStepsOnlyWhenNothingRuns) {
    SemanticSearchState state = withHits(2, 0);
    // The stored query is compared without its outer blanks, so it still counts as the same as
    // "solar".
    state.query = QStringLiteral(" solar ");
    EXPECT_TRUE(submitStepsToNextHit(state, QStringLiteral("solar")));
    EXPECT_FALSE(submitStepsToNextHit(state, QStringLiteral("solar power")));
    state.indexing = true;
    EXPECT_FALSE(submitStepsToNextHit(state, QStringLiteral("solar")));
    // Cleared again so that the next check depends on searching alone.
    state.indexing = false;
    state.searching = true;
    EXPECT_FALSE(submitStepsToNextHit(state, QStringLiteral("solar")));
    // The query is the same and nothing runs, but with no hits there is nothing to step to.
    EXPECT_FALSE(submitStepsToNextHit(withHits(0, std::nullopt), QStringLiteral("q")));
}

TEST(SearchBarLogic, StatusLinePriority) {
    EmbeddingTaskStatus task;
    task.phase = EmbeddingTaskPhase::indexing;
    task.label = QStringLiteral("Indexing nodes 3/9 (33%)");
    struct Case {
        const char* name;
        SemanticSearchState state;
        EmbeddingTaskStatus task;
        QString line;
    };
    SemanticSearchState failed;
    failed.error = QStringLiteral("Semantic search failed: x");
    // The failed state is also marked as searching, so the first case proves that the error beats
    // the text of running work.
    failed.searching = true;
    SemanticSearchState searching;
    searching.searching = true;
    searching.status = QStringLiteral("Preparing semantic index (local-hash-384)...");
    SemanticSearchState idle;
    idle.status = QStringLiteral("No semantic matches");
    // The task and the state swap places with the work: while the state is searching, the task's
    // text comes first because it carries the progress, and when idle the state's own result does.
    // In both, the other text fills in when the first is missing.
    const Case cases[] = {
        {"error wins", failed, task, QStringLiteral("Semantic search failed: x")},
        {"working: the task's text first", searching, task, QStringLiteral("Indexing nodes 3/9 (33%)")},
        {"working without a task text", searching, EmbeddingTaskStatus{}, *searching.status},
        {"idle: the state's text first", idle, task, QStringLiteral("No semantic matches")},
        {"idle without a state text", SemanticSearchState{}, task, QStringLiteral("Indexing nodes 3/9 (33%)")},
        {"nothing", SemanticSearchState{}, EmbeddingTaskStatus{}, QString()},
    };
    for (const Case& c : cases) EXPECT_EQ(searchStatusLine(c.state, c.task), c.line) << c.name;
    // A running task makes the bar busy even if the search state is idle. The next line shows that
    // a status text alone does not.
    EXPECT_TRUE(searchBarBusy(SemanticSearchState{}, task));
    EXPECT_FALSE(searchBarBusy(idle, EmbeddingTaskStatus{}));
}

// Only "n0" and "n2" of three hits are laid out. A selection of 2 means "n2", which is now at
// index 1, so the index has to follow the hit and not keep its number. A selection that is
// dropped, missing or out of range, such as 7, goes to 0.
TEST(SearchBarLogic, HitsWithoutALayoutPositionDropOut) {
    const auto laidOut = [](const QString& id) { return id != QLatin1String("n1"); };
    struct Case {
        const char* name;
        std::optional<int> selected;
        std::optional<int> shownSelection;
    };
    const Case cases[] = {
        {"selected kept moves with it", 2, 1},
        {"selected dropped goes to the first", 1, 0},
        {"no selection goes to the first", std::nullopt, 0},
        {"out of range goes to the first", 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShownHits shown = hitsOnCanvas(withHits(3, c.selected), laidOut);
        EXPECT_TRUE(shown.dropped);
        EXPECT_EQ(shown.hits, (QStringList{QStringLiteral("n0"), QStringLiteral("n2")}));
        EXPECT_EQ(shown.selectedIndex, c.shownSelection);
    }
    // When nothing drops out, a missing selection stays missing; the move to the first hit belongs
    // to a shortened list.
    const ShownHits all = hitsOnCanvas(withHits(2, std::nullopt), [](const QString&) { return true; });
    EXPECT_FALSE(all.dropped);
    EXPECT_FALSE(all.selectedIndex);
    // With no hits left there must be no selection, since even index 0 would point outside the
    // list.
    EXPECT_FALSE(hitsOnCanvas(withHits(1, 0), [](const QString&) { return false; }).selectedIndex);
}

TEST(SearchBarWidget, TheHintIsSmallerWhetherTheAppFontIsSetInPointsOrInPixels) {
    // The text-size setting gives the application a font sized in pixels.
    const QFont before = QApplication::font();
    // A QFont sized in pixels has no point size and reports -1, and the other way round. A hint
    // scaled from one of the two would therefore fail for the other kind of font.
    for (const bool inPixels : {false, true}) {
        SCOPED_TRACE(inPixels ? "pixels" : "points");
        QFont base = before;
        if (inPixels) base.setPixelSize(20);
        else base.setPointSizeF(15);
        QApplication::setFont(base);
        // The bar takes the field in as a child, as the lookup below shows, so the field is
        // deleted together with the bar.
        NodeSearchBar bar(new QLineEdit, NodeSearchActions{});
        const QFont hint = bar.findChild<QLabel*>(QStringLiteral("node-search-hint"))->font();
        const QFont field = bar.findChild<QLineEdit*>(QStringLiteral("node-search-field"))->font();
        // QFontInfo gives the size in pixels for both kinds of font, which makes them comparable.
        EXPECT_LT(QFontInfo(hint).pixelSize(), QFontInfo(field).pixelSize());
    }
    // The application font is shared by the whole process, so later tests would otherwise run with
    // the changed size.
    QApplication::setFont(before);
}

TEST(SearchBarWidget, ShowsClearCancelAndCounterOnlyWhenTheyApply) {
    QStringList calls;
    auto* field = new QLineEdit;
    // The callbacks are matched by position: submit, clear, previous, next, cancel, details. Each
    // one records its own name, so two that trade places show up in the list compared below.
    NodeSearchBar bar(field, NodeSearchActions{[&](const QString& text) { calls << QStringLiteral("submit ") + text; },
                                               [&] { calls << QStringLiteral("clear"); },
                                               [&] { calls << QStringLiteral("previous"); },
                                               [&] { calls << QStringLiteral("next"); },
                                               [&] { calls << QStringLiteral("cancel"); },
                                               [&] { calls << QStringLiteral("details"); }});
    // The qualified call takes QWidget's own show(), even if the bar has a member of the same
    // name.
    bar.QWidget::show();
    auto* clear = bar.findChild<QToolButton*>(QStringLiteral("node-search-clear"));
    auto* cancel = bar.findChild<QPushButton*>(QStringLiteral("node-search-cancel"));
    auto* next = bar.findChild<QToolButton*>(QStringLiteral("node-search-next"));
    auto* counter = bar.findChild<QLabel*>(QStringLiteral("node-search-counter"));
    auto* details = bar.findChild<QPushButton*>(QStringLiteral("node-search-details"));
    EXPECT_FALSE(clear->isVisible());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_FALSE(next->isEnabled());
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Search nodes"));

    SemanticSearchState state = withHits(4, std::nullopt);
    state.query = QStringLiteral("solar");
    state.indexing = true;
    EmbeddingTaskStatus task;
    task.phase = EmbeddingTaskPhase::indexing;
    task.done = 1;
    task.total = 4;
    // A pushed state also fills the field with its query and puts the cursor behind it, at 5 for
    // "solar", so typing continues at the end.
    bar.showState(state, task);
    EXPECT_EQ(field->text(), QStringLiteral("solar"));
    EXPECT_EQ(field->cursorPosition(), 5);
    EXPECT_TRUE(clear->isVisible());
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(details->isVisible());
    EXPECT_EQ(counter->text(), QStringLiteral("0/4"));
    EXPECT_EQ(bar.findChild<QProgressBar*>(QStringLiteral("node-search-progress"))->maximum(), 4);

    QTest::mouseClick(next, Qt::LeftButton);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTest::mouseClick(details, Qt::LeftButton);
    QTest::mouseClick(clear, Qt::LeftButton);
    // The field now differs from the query in the state, and Return must submit what the field
    // holds.
    field->setText(QStringLiteral("wind"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("next"), QStringLiteral("cancel"), QStringLiteral("details"),
                                  QStringLiteral("clear"), QStringLiteral("submit wind")}));

    state.indexing = false;
    task.phase = EmbeddingTaskPhase::done;
    // With the task done, Cancel and Details disappear. The state still says "solar", so it
    // replaces the "wind" that was typed.
    bar.showState(state, task);
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_FALSE(details->isVisible());
    EXPECT_EQ(field->text(), QStringLiteral("solar"));
}

// Stands in for the canvas and the screen above it: Escape that reaches it would leave the map.
class EscapeRecorder : public QWidget {
public:
    // Lets the canvas take the focus when the bar gives it back.
    EscapeRecorder() { setFocusPolicy(Qt::StrongFocus); }
    int escapes = 0;

protected:
    // An Escape that the field and the bar leave unhandled travels up to this parent widget and is
    // counted here.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) ++escapes;
        QWidget::keyPressEvent(event);
    }
};

TEST(SearchBarWidget, EscapeClearsTheQueryThenGivesTheKeysBackWithoutLeavingTheMap) {
    int clears = 0;
    EscapeRecorder canvas;
    auto* field = new QLineEdit;
    // The canvas owns the bar, and the bar the field. The clear counter is declared before the
    // canvas, so it outlives the callback that writes to it.
    auto* bar = new NodeSearchBar(field, NodeSearchActions{{}, [&] { ++clears; }, {}, {}, {}, {}}, &canvas);
    canvas.show();
    // Focus works only in an active window, so the focus checks below would mean nothing without
    // this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&canvas));
    field->setFocus();

    bar->showState(withHits(2, 0), EmbeddingTaskStatus{});
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(clears, 1);
    // The first Escape clears the query but leaves the focus in the field, ready for a new one.
    EXPECT_TRUE(field->hasFocus());

    // Typed but never submitted: the state has no query, the field still has text.
    bar->showState(SemanticSearchState{}, EmbeddingTaskStatus{});
    field->setText(QStringLiteral("half a que"));
    QTest::keyClick(field, Qt::Key_Escape);
    // Text that was typed but not submitted is reason enough to call clear, although the state
    // holds no query.
    EXPECT_EQ(clears, 2);
    EXPECT_TRUE(field->text().isEmpty());

    // Now both the query and the field are empty, so Escape moves the focus to the canvas without
    // another clear. The bar must still consume the key: the canvas counts none.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(clears, 2);
    EXPECT_TRUE(canvas.hasFocus());
    EXPECT_EQ(canvas.escapes, 0);
}

class ProgressViewsTest : public ::testing::Test {
protected:
    // Declared before the task because members are built in this order and the notifier is given
    // the clock.
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<SemanticIndexTaskNotifier> task_ = std::make_shared<SemanticIndexTaskNotifier>(clock_);

    // Reads a label or a button by object name. An absent widget gives "<absent>", so a row that
    // should be missing can be checked like any other text.
    template <class T>
    static QString text(const QWidget& root, const char* key) {
        const auto* label = root.findChild<T*>(QString::fromLatin1(key));
        return label ? label->text() : QStringLiteral("<absent>");
    }
};

TEST_F(ProgressViewsTest, DialogRowsFollowTheTask) {
    int cancels = 0;
    EmbeddingProgressDialog dialog(task_, [&] { ++cancels; });
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-phase"), QStringLiteral("Idle"));
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-count"), QStringLiteral("<absent>"));

    task_->preparing(40);
    // 10 nodes in 20 seconds are 2 seconds each, so the 30 still to do give the 0:01:00 expected
    // below, and 10 of 40 is 25%.
    clock_->advance(20s);
    task_->indexing(10, 40);
    // The rows are brought up to date by an explicit refresh here, before they are read.
    dialog.refresh();
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-phase"), QStringLiteral("Indexing"));
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-count"), QStringLiteral("10/40 nodes (25%)"));
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-elapsed"), QStringLiteral("0:00:20"));
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-remaining"), QStringLiteral("~0:01:00 left"));
    EXPECT_EQ(text<QPushButton>(dialog, "embedding-progress-cancel"), QStringLiteral("Cancel indexing"));

    // The failure leaves the last status line standing next to the error, so the user sees at
    // which step it happened, and takes Cancel away.
    task_->ranking();
    task_->fail(QStringLiteral("disk full"));
    dialog.refresh();
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-status"), QStringLiteral("Ranking results…"));
    EXPECT_EQ(text<QLabel>(dialog, "embedding-progress-error"), QStringLiteral("disk full"));
    EXPECT_EQ(text<QPushButton>(dialog, "embedding-progress-cancel"), QStringLiteral("<absent>"));

    // A new run after the failure brings Cancel back.
    task_->preparing(3);
    dialog.show();
    dialog.refresh();
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("embedding-progress-cancel")), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    // The callback only counts and does not end the task, so it is the click itself that closes
    // the dialog.
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(ProgressViewsTest, CardIsHiddenWhileIdleAndKeepsHowFarACanceledTaskGot) {
    QWidget page;
    auto* card = new EmbeddingTaskCard(task_, &page);
    // A child counts as visible only when its parent is shown, so without this the later checks
    // could not succeed.
    page.show();
    EXPECT_FALSE(card->isVisible());

    task_->preparing(8);
    task_->indexing(2, 8);
    // Unlike the dialog above, the card is not refreshed by hand: it must follow the notifier's
    // changes on its own.
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(text<QLabel>(*card, "embedding-task-count"), QStringLiteral("2/8 nodes · 25%"));
    // The card is given no callback, and its button cancels the shared task directly. The count of
    // 2 must survive that, so the card can still tell how far the work got.
    QTest::mouseClick(card->findChild<QToolButton*>(QStringLiteral("embedding-task-cancel")), Qt::LeftButton);
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::canceled);
    EXPECT_EQ(task_->state().done, 2);
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(text<QLabel>(*card, "embedding-task-title"), QStringLiteral("Operation canceled"));

    // A failure reported after the cancel replaces the title with its own message.
    task_->fail(QStringLiteral("Indexing for search failed"));
    EXPECT_EQ(text<QLabel>(*card, "embedding-task-title"), QStringLiteral("Indexing for search failed"));
    // Only going back to idle hides the card; canceled and failed tasks stay visible until then.
    task_->reset();
    EXPECT_FALSE(card->isVisible());
}

}  // namespace
}  // namespace tarnwell
