/*
 * Checks the single layer that ModelActivityOverlay puts above its page: a banner for the newest
 * running model activity, or a card over everything while the app is closing. Tests begin and end
 * activities or flip the closing flag, then read the top layer right away. No event loop runs in
 * between, so the overlay has to follow each change at once. Labels are looked up by object name,
 * and a manual clock drives the elapsed time.
 */
#include "app/runtimes/model_activity_overlay_widget.h"

#include "app/core/elapsed_ticker.h"
#include "app/llm/model_activity.h"
#include "app/runtimes/runtime_state.h"
#include "app/ui/ai_waiting_widget.h"
#include "tests/support/manual_clock.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

class ModelActivityOverlayTest : public testing::Test {
protected:
    ModelActivityOverlayTest() {
        content = new QWidget;
        content->setObjectName(QStringLiteral("page"));
        overlay = std::make_unique<ModelActivityOverlay>(content, activities, closing, clock);
        overlay->resize(800, 600);
        // A Qt child widget counts as visible only when its parents are shown, so the visibility
        // check on the banner depends on this call.
        overlay->show();
    }

    QWidget* layer() const { return overlay->topLayer(); }
    QString text(const char* key) const {
        const auto* label = layer() ? layer()->findChild<QLabel*>(QString::fromLatin1(key)) : nullptr;
        return label ? label->text() : QStringLiteral("<none>");
    }
    int begin(ModelActivityKind kind, const char* model) {
        return activities->begin(ModelMemoryActivity(kind, QString::fromLatin1(model)));
    }
    // What a pointer at the centre of the overlay would land on.
    QWidget* underCentre() const { return overlay->childAt(overlay->rect().center()); }

    std::shared_ptr<ModelMemoryActivities> activities = std::make_shared<ModelMemoryActivities>();
    std::shared_ptr<ClosingFlagNotifier> closing = std::make_shared<ClosingFlagNotifier>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    QWidget* content;
    std::unique_ptr<ModelActivityOverlay> overlay;
};

TEST_F(ModelActivityOverlayTest, TheBannerShowsTheNewestRunningActivityOverTheContent) {
    EXPECT_EQ(layer(), nullptr);
    EXPECT_EQ(content->geometry(), overlay->rect()) << "the content fills the overlay";

    const int loading = begin(ModelActivityKind::loading, "qwen3:8b");
    ASSERT_NE(layer(), nullptr);
    EXPECT_EQ(layer()->objectName(), QStringLiteral("model-activity-banner"));
    EXPECT_TRUE(layer()->isVisible());
    EXPECT_EQ(text("model-activity-title"), QStringLiteral("Loading qwen3:8b into memory\u2026"));
    EXPECT_EQ(text("model-activity-elapsed"), QStringLiteral("0:00:00"));
    EXPECT_EQ(layer()->geometry().center().x(), overlay->rect().center().x());

    // Begun while the first activity is still running, so it is the newest and takes over the
    // title. Ending it has to bring the older one back, because that one never stopped.
    const int offloaded = begin(ModelActivityKind::offloaded, "llama3");
    EXPECT_EQ(overlay->findChildren<LocalModelStatusBanner*>().size(), 1) << "one layer at a time";
    EXPECT_EQ(text("model-activity-title"), QStringLiteral("Answering with llama3 on the CPU\u2026"));
    activities->end(offloaded);
    EXPECT_EQ(text("model-activity-title"), QStringLiteral("Loading qwen3:8b into memory\u2026"));
    activities->end(loading);
    EXPECT_EQ(layer(), nullptr);
    // findChildren would still list a banner that only waits for deferred deletion, so the old one
    // has to leave the widget tree at once.
    EXPECT_TRUE(overlay->findChildren<LocalModelStatusBanner*>().isEmpty());
}

TEST_F(ModelActivityOverlayTest, ClosingCoversEverythingWithTheActivityOrTheGenericTexts) {
    const struct {
        std::optional<ModelActivityKind> running;
        const char* title;
        const char* explanation;
    } cases[] = {
        {std::nullopt, "Closing\u2026", "Finishing up. The window closes as soon as this is done."},
        {ModelActivityKind::unloading, "Unloading qwen3 from memory\u2026",
         "Freeing the memory it holds. The runtime answers when the weights are really gone."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The -1 stands for no activity and is never passed to end(), because the call at the end
        // of the round has the same condition.
        const int handle = c.running ? begin(*c.running, "qwen3") : -1;
        // With an activity running, a banner is already up at this point, so the flag has to
        // replace it with the card instead of adding a second layer.
        closing->set(true);
        ASSERT_NE(layer(), nullptr);
        EXPECT_EQ(layer()->objectName(), QStringLiteral("model-activity-shutdown")) << "the card, not the banner";
        EXPECT_TRUE(overlay->findChildren<LocalModelStatusBanner*>().isEmpty());
        EXPECT_EQ(text("shutdown-title"), QString::fromUtf8(c.title));
        EXPECT_EQ(text("shutdown-explanation"), QString::fromUtf8(c.explanation));
        EXPECT_EQ(layer()->geometry(), overlay->rect());
        EXPECT_TRUE(layer()->isAncestorOf(underCentre()) || underCentre() == layer())
            << "the card lies over the content";
        // Both rounds share one overlay, so the flag and the activity are taken back before the
        // next case.
        closing->set(false);
        if (c.running) activities->end(handle);
    }
}

TEST_F(ModelActivityOverlayTest, TheClosingCardFollowsActivitiesThatStartAndEndWhileClosing) {
    closing->set(true);
    // Starts after the card is already up, so the card has to change its texts in place and gain
    // the elapsed label. When the activity ends, it returns to the general title and loses that
    // label.
    const int unloading = begin(ModelActivityKind::unloading, "qwen3");
    EXPECT_EQ(text("shutdown-title"), QStringLiteral("Unloading qwen3 from memory\u2026"));
    EXPECT_NE(layer()->findChild<QLabel*>(QStringLiteral("model-activity-elapsed")), nullptr);
    activities->end(unloading);
    EXPECT_EQ(text("shutdown-title"), QStringLiteral("Closing\u2026"));
    EXPECT_EQ(layer()->findChild<QLabel*>(QStringLiteral("model-activity-elapsed")), nullptr);
    // Two changes of content have gone by, and there must still be one card rather than one for
    // each change.
    EXPECT_EQ(overlay->findChildren<ClosingOverlay*>().size(), 1);
}

TEST_F(ModelActivityOverlayTest, TheElapsedTimeCountsFromWhenTheActivityBegan) {
    begin(ModelActivityKind::loading, "qwen3");
    auto* elapsed = layer()->findChild<ModelActivityElapsed*>(QStringLiteral("model-activity-elapsed"));
    ASSERT_NE(elapsed, nullptr);
    clock->advance(std::chrono::seconds(75));
    // Moving the clock does not redraw the label by itself, so the tick is triggered by hand. 75
    // seconds are 1 minute and 15 seconds, shown as 0:01:15.
    elapsed->ticker().tick();
    EXPECT_EQ(elapsed->text(), QStringLiteral("0:01:15"));
}

}  // namespace
}  // namespace tarnwell
