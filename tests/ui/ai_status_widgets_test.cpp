/*
 * Checks the widgets that show AI work in progress, failures and model loading by building each
 * one, showing it and reading its child widgets by object name. Time comes from a manual clock
 * shared with the widget: a test advances it and then ticks the widget's ticker by hand, so
 * elapsed seconds cost no real waiting. Where geometry matters, the test resizes and lets the
 * event loop run, so that pending layout is applied before positions are read. Many tests walk a
 * table of cases and build a fresh widget for each row.
 */
#include "app/core/elapsed_ticker.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/ai_waiting_widget.h"
#include "app/ui/busy_spinner_widget.h"

#include "tests/support/manual_clock.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Searches the whole tree below the parent, not just its direct children, and gives null when the
// name is absent or belongs to another widget type. Tests use that null to prove that a part was
// not built at all.
template <class T = QWidget>
T* child(const QWidget* parent, const QString& key) {
    return parent->findChild<T*>(key);
}

// False for a missing widget as well as a hidden one, so a test using it does not care which way
// the part is kept away. Visibility also depends on the ancestors, so the parent has to be shown
// first.
bool shown(const QWidget* parent, const char* key) {
    const auto* widget = child(parent, QLatin1String(key));
    return widget && widget->isVisible();
}

// The callbacks capture the fixture or locals of the test by reference, so a banner must not
// outlive them. The banners are locals of the test body and go before the fixture does.
class WorkingBannerTest : public ::testing::Test {
protected:
    std::unique_ptr<AiWorkingBanner> make(AiWorkingBanner::Options options, int width = 500) {
        // A test that sets no stop action gets one that counts into stops; an action it did set is
        // kept.
        if (!options.onStop) options.onStop = [this] { ++stops; };
        options.label = QStringLiteral("Generating reply from LLM\u2026");
        // The start is read anew for each banner, because the clock runs on through the rows of a
        // table. After a 9 s row the next banner starts at 9 s on the clock, and advancing by 10 s
        // still makes it read 0:00:10.
        options.startedAt = clock->now();
        auto banner = std::make_unique<AiWorkingBanner>(std::move(options), clock);
        banner->resize(width, 120);
        banner->show();
        return banner;
    }
    // The clock has to move before the tick, since the tick is what makes the banner read it
    // again. One tick covers the whole jump: 75 s must give 0:01:15, so the text has to come from
    // the clock and not from a count of ticks.
    void after(std::chrono::seconds elapsed, AiWorkingBanner& banner) {
        clock->advance(elapsed);
        banner.ticker().tick();
    }

    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    int stops = 0;
};

// The first attempt counts as no retry, so 1 of 3 gives no note, just like a banner without
// attempt numbers; 2 of 3 is the first that does.
TEST_F(WorkingBannerTest, TheRetryNoteShowsFromTheSecondAttempt) {
    const struct {
        std::optional<int> attempt;
        std::optional<int> maxAttempts;
        const char* note;  // null: no note
    } cases[] = {
        {std::nullopt, std::nullopt, nullptr},
        {1, 3, nullptr},
        {2, 3, "Reply was not usable \u2014 retrying (attempt 2 of 3)\u2026"},
        {3, 3, "Reply was not usable \u2014 retrying (attempt 3 of 3)\u2026"},
    };
    for (const auto& c : cases) {
        AiWorkingBanner::Options options;
        options.attempt = c.attempt;
        options.maxAttempts = c.maxAttempts;
        auto banner = make(options);
        auto* note = child<QLabel>(banner.get(), QStringLiteral("ai-attempt-note"));
        if (!c.note) {
            // The label must not exist at all; a hidden one would still be found and fail here.
            EXPECT_EQ(note, nullptr) << c.attempt.value_or(0);
            continue;
        }
        // Ends the test when the label is missing, because the next line dereferences it.
        ASSERT_NE(note, nullptr) << *c.attempt;
        EXPECT_EQ(note->text(), QString::fromUtf8(c.note));
    }
}

// The rows at 9 s and 10 s pin the limit to the second. At 10 s the nudge needs nothing but time,
// while the diagnostics button also needs its callback.
TEST_F(WorkingBannerTest, TheSlowNudgeAppearsAtTenSecondsWithDiagnosticsOnlyWhenGiven) {
    const struct {
        std::chrono::seconds elapsed;
        bool diagnosticsGiven;
        const char* clock;
        bool nudge;
        bool diagnostics;
    } cases[] = {
        {9s, true, "0:00:09", false, false},
        {10s, true, "0:00:10", true, true},
        {10s, false, "0:00:10", true, false},
        {75s, false, "0:01:15", true, false},
    };
    for (const auto& c : cases) {
        // Declared before the banner, whose callback holds a reference to it, and reset for each
        // row so that one click must give exactly 1.
        int diagnosticsRuns = 0;
        AiWorkingBanner::Options options;
        if (c.diagnosticsGiven) options.onRunDiagnostics = [&] { ++diagnosticsRuns; };
        auto banner = make(options);
        // Read before the clock moves, this shows that the banner starts at zero even when earlier
        // rows have already advanced the shared clock.
        EXPECT_EQ(child<QLabel>(banner.get(), QStringLiteral("ai-elapsed"))->text(), QStringLiteral("0:00:00"));
        EXPECT_TRUE(banner->ticker().isRunning()) << "the clock runs once the row is shown";
        after(c.elapsed, *banner);
        const std::string label = std::to_string(c.elapsed.count()) + (c.diagnosticsGiven ? " with" : " without");
        EXPECT_EQ(child<QLabel>(banner.get(), QStringLiteral("ai-elapsed"))->text(), QString::fromUtf8(c.clock)) << label;
        EXPECT_EQ(shown(banner.get(), "ai-slow-nudge"), c.nudge) << label;
        EXPECT_EQ(shown(banner.get(), "ai-slow-diagnostics-button"), c.diagnostics) << label;
        // The text is read only where a nudge is expected, as the label may be absent otherwise.
        if (c.nudge) {
            EXPECT_EQ(child<QLabel>(banner.get(), QStringLiteral("ai-slow-nudge"))->text(),
                      QStringLiteral("Still nothing from the server."));
        }
        if (c.diagnostics) {
            QTest::mouseClick(child<QPushButton>(banner.get(), QStringLiteral("ai-slow-diagnostics-button")),
                              Qt::LeftButton);
            EXPECT_EQ(diagnosticsRuns, 1);
        }
    }
}

TEST_F(WorkingBannerTest, StopRunsItsAction) {
    // Empty options leave the stop action to make(), which counts into stops.
    auto banner = make({});
    auto* stop = child<QPushButton>(banner.get(), QStringLiteral("ai-stop-button"));
    EXPECT_EQ(stop->text(), QStringLiteral("Stop"));
    EXPECT_EQ(stop->toolTip(), QStringLiteral("Stop generating"));
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(stops, 1);
}

// The limit itself belongs to the wide layout: 420 keeps one line, 419 is the widest that breaks.
TEST_F(WorkingBannerTest, BelowFourHundredTwentyPixelsTheTimeAndStopMoveToASecondLine) {
    const struct {
        int width;
        bool twoLines;
    } cases[] = {{419, true}, {420, false}, {300, true}, {800, false}};
    for (const auto& c : cases) {
        auto banner = make({}, c.width);
        // Grown and shrunk again, so the rule follows the width and not the first layout.
        banner->resize(c.width < 420 ? 900 : 300, 120);
        // Lets the intermediate width be laid out. Without this, both resizes could end in a
        // single layout pass, and the switch between one and two lines would go untested. A final
        // 419 comes down from 900 and a final 420 comes up from 300, so each row crosses the
        // limit.
        QApplication::processEvents();
        banner->resize(c.width, 120);
        QApplication::processEvents();
        const QRect label = child(banner.get(), QStringLiteral("ai-waiting-label"))->geometry();
        const QRect elapsed = child(banner.get(), QStringLiteral("ai-elapsed"))->geometry();
        const QRect stop = child(banner.get(), QStringLiteral("ai-stop-button"))->geometry();
        // QRect::bottom() is the last row inside the rectangle, so a greater top means that the
        // two do not overlap vertically. Parts sharing a line overlap, even if their heights
        // differ.
        EXPECT_EQ(elapsed.top() > label.bottom(), c.twoLines) << c.width;
        EXPECT_EQ(stop.top() > label.bottom(), c.twoLines) << c.width;
        // Holds in both arrangements: the time stands before Stop on the shared line as on the
        // second one.
        EXPECT_GT(stop.left(), elapsed.right()) << c.width;
        EXPECT_LE(stop.right(), c.width) << "Stop sits at the end";
    }
}

// Empty details and details equal to the message add nothing, so neither gets a button. Only a
// differing text does.
TEST(AiFailureDetailsBox, TheDetailsButtonShowsOnlyWhenTheDetailsAddSomething) {
    const struct {
        const char* message;
        const char* details;
        bool button;
    } cases[] = {
        {"The server refused the key.", "", false},
        {"The server refused the key.", "The server refused the key.", false},
        {"The server refused the key.", "HTTP 401: invalid x-api-key", true},
    };
    for (const auto& c : cases) {
        AiFailureDetailsBox box(QString::fromUtf8(c.message), QString::fromUtf8(c.details),
                                QStringLiteral("ai-error-details-button"));
        box.show();
        EXPECT_EQ(child<QLabel>(&box, QStringLiteral("ai-failure-message"))->text(), QString::fromUtf8(c.message));
        auto* button = child<QPushButton>(&box, QStringLiteral("ai-error-details-button"));
        EXPECT_EQ(button != nullptr, c.button) << c.details;
        // Without a button there is nothing to open, so the rest applies to the last row alone.
        if (!button) continue;
        auto* details = child<QLabel>(&box, QStringLiteral("ai-failure-details"));
        EXPECT_EQ(button->text(), QStringLiteral("Show details"));
        // The details label exists from the start and is merely hidden, which is why it can be
        // looked up before the first click.
        EXPECT_FALSE(details->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(button->text(), QStringLiteral("Hide details"));
        EXPECT_TRUE(details->isVisible());
        EXPECT_EQ(details->text(), QString::fromUtf8(c.details));
        EXPECT_TRUE(details->textInteractionFlags() & Qt::TextSelectableByMouse);
        // The second click must restore the first state, both the caption and the hidden text.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(button->text(), QStringLiteral("Show details"));
        EXPECT_FALSE(details->isVisible());
    }
}

// The expected limits fit 30 percent of the window height, held between 96 and 220: 500 gives 150
// and 700 gives 210, while 200 would give 60 and is raised to 96, and 1000 would give 300 and is
// cut to 220.
TEST(AiFailureDetailsBox, TheDetailsHeightFollowsTheWindowWithinItsBounds) {
    const struct {
        int windowHeight;
        int limit;
    } cases[] = {{200, 96}, {500, 150}, {700, 210}, {1000, 220}};
    // Two hundred lines are far taller than the largest limit, so the limit and not the text
    // decides the height.
    const QString longDetails = QStringLiteral("line\n").repeated(200);
    QWidget window;
    // The window is the parent and deletes the box, so the test does not.
    auto* box = new AiFailureDetailsBox(QStringLiteral("Failed"), longDetails, QStringLiteral("show-details-button"),
                                        AiFailureDetailsBox::DetailsHeight::clamped, &window);
    (new QVBoxLayout(&window))->addWidget(box);
    window.resize(500, 300);
    window.show();
    // Opens the details once; they stay open while the window changes size below.
    QTest::mouseClick(child<QPushButton>(box, QStringLiteral("show-details-button")), Qt::LeftButton);
    auto* scroll = child<QScrollArea>(box, QStringLiteral("ai-failure-details-scroll"));
    ASSERT_NE(scroll, nullptr);
    for (const auto& c : cases) {
        window.resize(500, c.windowHeight);
        QApplication::processEvents();
        // The maximum is the rule under test and must match exactly. The actual height may be
        // smaller when the layout has less room to give, so it is only bounded.
        EXPECT_EQ(scroll->maximumHeight(), c.limit) << c.windowHeight;
        EXPECT_LE(scroll->height(), c.limit) << c.windowHeight;
    }
}

// A box taken out of its window (a panel rebuilding its blocks) may be deleted after the window.
TEST(AiFailureDetailsBox, OutlivingItsWindowIsSafe) {
    // Raw pointers, because the order of the deletions is the point of the test.
    auto* window = new QWidget;
    auto* box = new AiFailureDetailsBox(QStringLiteral("Failed"), QStringLiteral("why"), QStringLiteral("show-details-button"),
                                        AiFailureDetailsBox::DetailsHeight::clamped, window);
    (new QVBoxLayout(window))->addWidget(box);
    window->show();
    box->hide();
    // Takes the box out of the window's children. Otherwise deleting the window would delete the
    // box too, and the later delete would free it twice.
    box->setParent(nullptr);
    delete window;
    delete box;
    // The deletions themselves are the check: touching the dead window would show up as a crash or
    // in a memory checker, not as a failed expectation.
    SUCCEED() << "deleting the box after its window did not touch the gone window";
}

// With natural height the label stands without a scroll area and may exceed 220, the largest limit
// of the clamped form. Forty lines are enough to pass it.
TEST(AiFailureDetailsBox, NaturalDetailsNeitherScrollNorStopShort) {
    const QString longDetails = QStringLiteral("line\n").repeated(40);
    AiFailureDetailsBox box(QStringLiteral("Ollama is not running."), longDetails,
                            QStringLiteral("download-error-details-qwen3"), AiFailureDetailsBox::DetailsHeight::natural);
    box.resize(400, 200);
    box.show();
    QTest::mouseClick(child<QPushButton>(&box, QStringLiteral("download-error-details-qwen3")), Qt::LeftButton);
    EXPECT_EQ(child<QScrollArea>(&box, QStringLiteral("ai-failure-details-scroll")), nullptr);
    auto* details = child<QLabel>(&box, QStringLiteral("ai-failure-details"));
    EXPECT_TRUE(details->isVisible());
    EXPECT_GT(details->sizeHint().height(), 220);
}

TEST(PhaseRow, EachStatusShowsItsMarkTextsAndColours) {
    // Expected colours are derived from the application's palette rather than written out, so the
    // test holds under whatever theme the platform supplies.
    const QPalette palette = QApplication::palette();
    const QColor normal = palette.color(QPalette::WindowText);
    // A skipped stage reads "Not checked" whatever detail it was given, so its two rows expect the
    // same text from different input.
    const struct {
        PhaseRowStatus status;
        const char* detail;
        const char* shown;
        bool ring;
        bool italic;
        QColor labelColour;
    } cases[] = {
        {PhaseRowStatus::pending, "", "", false, false, normal},
        {PhaseRowStatus::active, "Asking the server", "Asking the server", true, false, normal},
        {PhaseRowStatus::done, "", "", false, false, normal},
        {PhaseRowStatus::done, "200 OK in 40 ms", "200 OK in 40 ms", false, false, normal},
        {PhaseRowStatus::failed, "HTTP 401", "HTTP 401", false, false, errorColour(palette)},
        {PhaseRowStatus::skipped, "would have sent a prompt", "Not checked", false, true, mutedColour(palette)},
        {PhaseRowStatus::skipped, "", "Not checked", false, true, mutedColour(palette)},
    };
    for (const auto& c : cases) {
        PhaseRow row(QStringLiteral("Authentication accepted"), c.status, QString::fromUtf8(c.detail));
        row.show();
        const std::string label = std::to_string(int(c.status)) + " " + c.detail;
        EXPECT_EQ(row.label(), QStringLiteral("Authentication accepted"));
        EXPECT_EQ(row.shownDetail(), QString::fromUtf8(c.shown)) << label;
        // The spinner and the progress bar must be absent, not hidden, in each state but the
        // active one.
        EXPECT_EQ(row.findChild<BusySpinner*>() != nullptr, c.ring) << label;
        EXPECT_EQ(row.findChild<QProgressBar*>() != nullptr, c.ring) << "only the active stage has the bar";
        auto* labelText = child<QLabel>(&row, QStringLiteral("phase-label"));
        EXPECT_EQ(labelText->font().italic(), c.italic) << label;
        EXPECT_EQ(labelText->palette().color(QPalette::WindowText), c.labelColour) << label;
        auto* detail = child<QLabel>(&row, QStringLiteral("phase-detail"));
        // The detail keeps its muted colour even in a failed row, where only the label turns to
        // the error colour.
        EXPECT_EQ(detail->palette().color(QPalette::WindowText), mutedColour(palette)) << "the detail stays muted";
    }
}

TEST(ResponsiveActions, StackAtFullWidthBelowFourHundredTwentyPixels) {
    const struct {
        int width;
        bool stacked;
    } cases[] = {{419, true}, {420, false}, {250, true}};
    for (const auto& c : cases) {
        auto* retry = new QPushButton(QStringLiteral("Retry"));
        auto* copy = new QPushButton(QStringLiteral("Copy report"));
        ResponsiveActions actions({retry, copy});
        actions.resize(c.width, 100);
        actions.show();
        // Applies the layout for the new width before the state and the positions are read.
        QApplication::processEvents();
        EXPECT_EQ(actions.isStacked(), c.stacked) << c.width;
        if (c.stacked) {
            // Stacking keeps the order in which the buttons were passed: retry above, copy below.
            EXPECT_GT(copy->geometry().top(), retry->geometry().bottom()) << c.width;
            EXPECT_EQ(retry->width(), c.width) << c.width;
        } else {
            EXPECT_EQ(retry->geometry().top(), copy->geometry().top()) << c.width;
            // QRect::right() is left + width - 1, so a button flush with the end of a 420 wide row
            // has its right edge at 419.
            EXPECT_EQ(copy->geometry().right(), c.width - 1) << "aligned to the end";
        }
    }
}

// The widths 420 and 419 repeat the limit of the action row, which shows that the card hands it
// down unchanged. The row without retry checks that diagnostics work on their own.
TEST(AiFailureCard, RetryOnlyWithACallbackAndDiagnosticsAlways) {
    const struct {
        const char* what;
        bool retry;
        int width;
        bool stacked;
    } cases[] = {{"with retry, wide", true, 420, false},
                 {"with retry, narrow", true, 419, true},
                 {"without retry", false, 600, false}};
    for (const auto& c : cases) {
        int retried = 0;
        int diagnosed = 0;
        // An empty std::function stands for "no retry" and must leave the button out. The counters
        // are declared before the card because its callbacks refer to them.
        AiFailureCard card(QStringLiteral("The model did not answer."), QStringLiteral("HTTP 502 from 127.0.0.1"),
                           c.retry ? std::function<void()>([&] { ++retried; }) : std::function<void()>(),
                           [&] { ++diagnosed; });
        card.resize(c.width, 300);
        card.show();
        QApplication::processEvents();
        EXPECT_EQ(card.objectName(), QStringLiteral("ai-failure-card"));
        // The details differ from the message, so the card must offer them by the same rule as the
        // details box.
        ASSERT_NE(card.findChild<QWidget*>(QStringLiteral("ai-error-details-button")), nullptr)
            << c.what << ": the details add something, so they can be shown";
        auto* actions = card.findChild<ResponsiveActions*>(QStringLiteral("ai-error-actions"));
        ASSERT_NE(actions, nullptr);
        EXPECT_EQ(actions->isStacked(), c.stacked) << c.what;
        auto* retry = card.findChild<QPushButton*>(QStringLiteral("ai-error-retry-button"));
        EXPECT_EQ(retry != nullptr, c.retry) << c.what;
        // The button is clicked only if it exists; without it the counter has to stay at 0.
        if (retry) QTest::mouseClick(retry, Qt::LeftButton);
        QTest::mouseClick(card.findChild<QPushButton*>(QStringLiteral("ai-error-diagnostics-button")), Qt::LeftButton);
        EXPECT_EQ(retried, c.retry ? 1 : 0) << c.what;
        EXPECT_EQ(diagnosed, 1) << c.what;
    }
}

class ModelActivityWidgetsTest : public ::testing::Test {
protected:
    // The start time is the clock's value at the call, so a widget built right away begins at
    // 0:00:00.
    ModelMemoryShown loading() const {
        return {QStringLiteral("Loading qwen3:8b into memory\u2026"),
                QStringLiteral("The runtime is reading the weights. A large model can take a minute."), clock->now()};
    }
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
};

TEST_F(ModelActivityWidgetsTest, TheBannerCountsUpEverySecond) {
    QWidget page;
    page.resize(800, 600);
    // Created before the page is shown, so it becomes visible together with it. No layout is set
    // on the page: the banner has to find its own place.
    auto* banner = new LocalModelStatusBanner(loading(), clock, &page);
    page.show();
    QApplication::processEvents();
    EXPECT_EQ(child<QLabel>(banner, QStringLiteral("model-activity-title"))->text(),
              QStringLiteral("Loading qwen3:8b into memory\u2026"));
    auto* elapsed = child<ModelActivityElapsed>(banner, QStringLiteral("model-activity-elapsed"));
    EXPECT_EQ(elapsed->text(), QStringLiteral("0:00:00"));
    EXPECT_TRUE(elapsed->ticker().isRunning());
    // Each round moves the clock by one second and ticks once, so the second reading shows that
    // the count goes on from the first.
    for (const char* expected : {"0:00:01", "0:00:02"}) {
        clock->advance(1s);
        elapsed->ticker().tick();
        EXPECT_EQ(elapsed->text(), QString::fromUtf8(expected));
    }
    EXPECT_LE(banner->width(), 460);
    // Both centres are in page coordinates, as the banner is a direct child of the page.
    EXPECT_EQ(banner->geometry().center().x(), page.rect().center().x());
}

TEST_F(ModelActivityWidgetsTest, ALongTitleIsCutToOneLine) {
    QWidget page;
    page.resize(300, 400);
    ModelMemoryShown shown = loading();
    // The name alone comes to 138 characters (23 repeated 6 times), far more than fits on one line
    // of a 300 wide page.
    shown.title = QStringLiteral("Loading %1 into memory\u2026").arg(QStringLiteral("a-very-long-model-name-").repeated(6));
    auto* banner = new LocalModelStatusBanner(shown, clock, &page);
    page.show();
    QApplication::processEvents();
    auto* title = child<QLabel>(banner, QStringLiteral("model-activity-title"));
    // The full title ends in an ellipsis as well, so this check does not prove a cut by itself;
    // the shorter length checked next does.
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
    EXPECT_LT(title->text().size(), shown.title.size());
    EXPECT_LE(banner->width(), 300 - 32);
}

TEST_F(ModelActivityWidgetsTest, ClosingWithAndWithoutAnOperation) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    {
        // The inner block destroys this overlay before the second is built, so only one covers the
        // window at a time. Both overlays are also destroyed before their parent window, which
        // would otherwise try to delete an object on the stack.
        ClosingOverlay overlay(std::nullopt, clock, &window);
        EXPECT_EQ(child<QLabel>(&overlay, QStringLiteral("shutdown-title"))->text(), QStringLiteral("Closing\u2026"));
        EXPECT_EQ(child<QLabel>(&overlay, QStringLiteral("shutdown-explanation"))->text(),
                  QStringLiteral("Finishing up. The window closes as soon as this is done."));
        // Without an operation there is no start time to count from, so the elapsed label is not
        // built.
        EXPECT_EQ(child(&overlay, QStringLiteral("model-activity-elapsed")), nullptr);
        // No events are processed first, so the overlay must take the window's size while it is
        // being built.
        EXPECT_EQ(overlay.geometry(), window.rect());
    }
    ClosingOverlay overlay(loading(), clock, &window);
    EXPECT_EQ(child<QLabel>(&overlay, QStringLiteral("shutdown-title"))->text(),
              QStringLiteral("Loading qwen3:8b into memory\u2026"));
    EXPECT_EQ(child<QLabel>(&overlay, QStringLiteral("shutdown-explanation"))->text(), loading().explanation);
    EXPECT_NE(child(&overlay, QStringLiteral("model-activity-elapsed")), nullptr);
    // The window is already visible, so the resize event arrives within this call and the overlay
    // must have followed by the next line.
    window.resize(900, 700);
    EXPECT_EQ(overlay.geometry(), window.rect()) << "the overlay follows the window";
}

// The card's explanation wraps over as many lines as it needs, at most 420 wide and never wider than the window.
TEST_F(ModelActivityWidgetsTest, TheClosingCardShowsItsWholeExplanation) {
    ModelMemoryShown unloading = loading();
    unloading.title = QStringLiteral("Unloading mistral:7b from memory\u2026");
    unloading.explanation = QStringLiteral("Freeing the memory it holds. The runtime answers when the weights are really gone.");
    // The two widths take different sides of the minimum below: 1280 allows 1248 and so gives 420,
    // while 300 leaves 268.
    for (const int windowWidth : {1280, 300}) {
        SCOPED_TRACE(windowWidth);
        QWidget window;
        window.resize(windowWidth, 800);
        auto* overlay = new ClosingOverlay(unloading, clock, &window);
        window.show();
        QApplication::processEvents();
        auto* text = child<QLabel>(overlay, QStringLiteral("shutdown-explanation"));
        const QWidget* box = text->parentWidget();
        // Asks the label what height its wrapped text needs at the width it really got; less than
        // that would cut lines off.
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "no line of the explanation is cut off";
        EXPECT_EQ(box->width(), std::min(420, windowWidth - 2 * 16));
        EXPECT_TRUE(overlay->rect().contains(box->geometry()));
    }
}

// A click is routed the way the window system delivers it, so it reaches whatever lies under the point.
TEST_F(ModelActivityWidgetsTest, AClickPassesThroughTheBannerButNotThroughTheOverlay) {
    QWidget window;
    window.resize(800, 600);
    // Created before the banner, so the banner lies above it: later siblings are stacked on top.
    auto* button = new QPushButton(QStringLiteral("Under the banner"), &window);
    button->setGeometry(100, 0, 600, 120);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    auto* banner = new LocalModelStatusBanner(loading(), clock, &window);
    window.show();
    // The clicks below go to the native window handle, which has to exist and be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPoint point = banner->geometry().center();
    // Guards the test itself: if the point missed the button, the click count would say nothing
    // about the banner.
    ASSERT_TRUE(button->geometry().contains(point));
    // Sent to the window and not to a widget, because a click given straight to the button would
    // skip the search for what lies under the point.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, point);
    EXPECT_EQ(clicks, 1) << "the banner lets the click through";

    // Space presses the focused button, so the key check below means something only if the button
    // had the focus before the overlay came.
    button->setFocus();
    auto* overlay = new ClosingOverlay(std::nullopt, clock, &window);
    // A child added to a window that is already visible stays hidden until it is shown.
    overlay->show();
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, point);
    EXPECT_EQ(clicks, 1) << "the overlay swallows it";
    QTest::keyClick(window.windowHandle(), Qt::Key_Space);
    EXPECT_EQ(clicks, 1) << "keys do not reach the page either";
}

// The null action becomes an empty std::function, which must leave the button out while the
// message still shows.
TEST(ModelBusyBanner, StopAnalysisOnlyWithAStopAction) {
    const QString message = QStringLiteral("The analysis of src is using the model. Stop it to chat.");
    // Shared by both rows, but only the first has a button to click, so the count ends at 1.
    int stops = 0;
    const struct {
        std::function<void()> stop;
        bool button;
    } cases[] = {{[&] { ++stops; }, true}, {nullptr, false}};
    for (const auto& c : cases) {
        ModelBusyBanner banner(message, c.stop);
        banner.show();
        EXPECT_EQ(child<QLabel>(&banner, QStringLiteral("ai-busy-message"))->text(), message);
        auto* button = child<QPushButton>(&banner, QStringLiteral("ai-busy-stop-analysis"));
        ASSERT_EQ(button != nullptr, c.button);
        if (!button) continue;
        EXPECT_EQ(button->text(), QStringLiteral("Stop analysis"));
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(stops, 1);
    }
}

}  // namespace
}  // namespace tarnwell
