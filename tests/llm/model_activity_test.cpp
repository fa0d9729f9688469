// Which feature holds the model, the sentences that refuse another, and model-memory activities.

#include "app/llm/model_activity.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwell {
namespace {

using test::runTask;

// Exercises two independent trackers: a registry that grants or refuses claims on the model, and a
// list of running model-memory actions whose newest entry is the visible state. The registry tests
// unwrap each claim result through two helpers that throw on the wrong outcome, so an unexpected
// grant or refusal fails the test at once. A granted claim occupies the registry until it is
// released or destroyed, which makes the lifetime of the local claim variables part of each
// scenario. A refusal carries the holder's activity, from which the notice texts are built.
ModelClaim granted(ModelClaimResult result) {
    auto* claim = std::get_if<ModelClaimGranted>(&result);
    if (!claim) throw std::logic_error("refused");
    // Ownership moves to the caller, so the claim lasts as long as the variable that receives it.
    return std::move(claim->claim);
}

// Returns the holder by value, because callers pass a temporary result that is gone once their
// statement ends.
ModelActivity refusedHolder(const ModelClaimResult& result) {
    const auto* refused = std::get_if<ModelClaimRefused>(&result);
    if (!refused) throw std::logic_error("granted");
    return refused->holder;
}

TEST(ModelActivityRegistry, OnlyAnalysisIsExclusive) {
    auto registry = std::make_shared<ModelActivityRegistry>();
    ModelClaim extend = granted(registry->tryBegin(AiActivityKind::nodeExtend, QStringLiteral("m"), QStringLiteral("Idea")));
    ModelClaim chat = granted(registry->tryBegin(AiActivityKind::chat, std::nullopt, QString()));
    EXPECT_EQ(registry->state().kind, AiActivityKind::chat);

    // Chat and extend both run here, and the refusal names the later one, chat, as the message
    // below shows.
    const ModelActivity holder = refusedHolder(registry->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("p")));
    const auto notice = modelBusyText(holder, AiActivityKind::analysis, QStringLiteral("analyse a project"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->message, QStringLiteral("A chat reply is using the model. Wait for it to finish to analyse a project."));
    // No stop handler was registered on the chat claim, so the notice offers waiting instead of a
    // stop action.
    EXPECT_FALSE(notice->stop);

    chat.release();
    extend.release();
    // A second release of the same claim must be harmless.
    extend.release();
    EXPECT_EQ(registry->state().kind, AiActivityKind::none);

    ModelClaim analysis = granted(registry->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("tarnwell")));
    int stops = 0;
    // Registered before the refused chat attempt, so the holder handed back by that refusal
    // already carries the stop action.
    analysis.onStopRequested([&stops] { ++stops; });
    const ModelActivity analysing = refusedHolder(registry->tryBegin(AiActivityKind::chat, std::nullopt, QString()));
    const auto chatNotice = chatBusyText(analysing);
    // Both parts are checked first because the lines below dereference the notice and call its
    // stop function.
    ASSERT_TRUE(chatNotice && chatNotice->stop);
    EXPECT_EQ(chatNotice->message, QStringLiteral("Analysis of tarnwell is using the model. Stop it to chat."));
    chatNotice->stop();
    EXPECT_EQ(stops, 1);
    // Stopping is only a request: the analysis claim is still held, so a second analysis is
    // refused too. The helper throws if it is granted, so the unused return value still leaves a
    // check.
    refusedHolder(registry->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("again")));
}

TEST(ModelActivityRegistry, TheStateIsTheLatestUseStillRunning) {
    auto registry = std::make_shared<ModelActivityRegistry>();
    ModelClaim node = granted(registry->tryBegin(AiActivityKind::nodeExtend, QStringLiteral("m"), QStringLiteral("n")));
    ModelClaim map = granted(registry->tryBegin(AiActivityKind::mapExtend, QStringLiteral("m"), QStringLiteral("Map")));
    ModelClaim chat = granted(registry->tryBegin(AiActivityKind::chat, std::nullopt, QString()));
    // Releasing the newest claim uncovers the one begun before it: chat gives way to the map
    // extend, then to the node extend.
    chat.release();
    EXPECT_EQ(registry->state().kind, AiActivityKind::mapExtend);
    map.release();
    EXPECT_EQ(registry->state().kind, AiActivityKind::nodeExtend);
}

TEST(ModelActivityRegistry, AClaimIsReleasedOnEveryPathOutOfItsScope) {
    auto registry = std::make_shared<ModelActivityRegistry>();
    try {
        ModelClaim claim = granted(registry->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("p")));
        // Unwinding destroys the claim without an explicit release, and the registry must then
        // accept a new analysis.
        throw std::runtime_error("the run failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(registry->state().kind, AiActivityKind::none);
    EXPECT_TRUE(std::holds_alternative<ModelClaimGranted>(registry->tryBegin(AiActivityKind::analysis, std::nullopt, QString())));
    // A claim that outlives its registry releases nothing.
    ModelClaim orphan = granted(std::make_shared<ModelActivityRegistry>()->tryBegin(AiActivityKind::chat, std::nullopt, {}));
    // The registry's temporary pointer went away with the previous statement. There is no
    // expectation here; the check is that the call returns normally.
    orphan.release();
}

TEST(ModelActivityRegistry, LabelsAndNoticeForNone) {
    const struct {
        AiActivityKind kind;
        const char* subject;
        QString label;
    } cases[] = {
        {AiActivityKind::none, "x", QString()},
        {AiActivityKind::analysis, "proj", QStringLiteral("Analysis of proj")},
        {AiActivityKind::analysis, "", QStringLiteral("An analysis")},
        {AiActivityKind::chat, "x", QStringLiteral("A chat reply")},
        {AiActivityKind::nodeExtend, " Idea ", QStringLiteral("An AI extend of \u201c Idea \u201d")},
        {AiActivityKind::nodeExtend, "", QStringLiteral("An AI extend")},
        {AiActivityKind::mapExtend, "Map", QStringLiteral("An AI extend of the map")},
        {AiActivityKind::research, "Q", QStringLiteral("AI research on \u201cQ\u201d")},
        {AiActivityKind::research, "", QStringLiteral("AI research")},
    };
    // An empty subject drops the name from the label, while spaces in " Idea " are kept. Chat and
    // map extend ignore the subject.
    for (const auto& c : cases) {
        ModelActivity activity;
        activity.kind = c.kind;
        activity.subject = QString::fromUtf8(c.subject);
        EXPECT_EQ(activityLabel(activity), c.label) << name(c.kind).toStdString();
    }
    // A default activity has kind none, so there is no holder to report and no notice.
    EXPECT_FALSE(modelBusyText(ModelActivity(), AiActivityKind::analysis, QStringLiteral("x")));
}

TEST(ModelMemoryActivities, TheStateIsTheNewestRunningActivity) {
    ModelMemoryActivities activities;
    const int a = activities.begin(ModelMemoryActivity(ModelActivityKind::loading, QStringLiteral("A")));
    const int b = activities.begin(ModelMemoryActivity(ModelActivityKind::unloading, QStringLiteral("B")));
    const int c = activities.begin(ModelMemoryActivity(ModelActivityKind::offloaded, QStringLiteral("C")));
    activities.end(c);
    ASSERT_TRUE(activities.state());
    EXPECT_EQ(activities.state()->modelLabel, QStringLiteral("B"));
    activities.end(b);
    EXPECT_EQ(activities.state()->modelLabel, QStringLiteral("A"));
    // Ending an id that is not running must leave the current state, A, untouched.
    activities.end(99);
    EXPECT_EQ(activities.state()->modelLabel, QStringLiteral("A"));
    activities.end(a);
    EXPECT_FALSE(activities.state());
}

TEST(ModelMemoryActivities, TitleAndExplanationPerKind) {
    const struct {
        ModelActivityKind kind;
        const char* title;
        const char* explanationStart;
    } cases[] = {
        {ModelActivityKind::loading, "Loading qwen3:8b into memory\u2026", "The runtime is reading the weights."},
        {ModelActivityKind::unloading, "Unloading qwen3:8b from memory\u2026", "Freeing the memory it holds."},
        {ModelActivityKind::offloaded, "Answering with qwen3:8b on the CPU\u2026",
         "This prompt needs a larger context window"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modelMemoryTitle(ModelMemoryActivity(c.kind, QStringLiteral("qwen3:8b"))), QString::fromUtf8(c.title));
        // Only the opening words are compared, so the rest of an explanation can change without
        // breaking this test.
        EXPECT_TRUE(modelMemoryExplanation(c.kind).startsWith(QString::fromUtf8(c.explanationStart))) << name(c.kind).toStdString();
    }
}

TEST(ModelMemoryActivities, ATrackedActionEndsItsActivityAlsoWhenItFails) {
    auto activities = std::make_shared<ModelMemoryActivities>();
    bool shownWhileRunning = false;
    auto failing = trackModelActivity<int>(activities, ModelActivityKind::unloading, QStringLiteral("m"),
                                           [&]() -> QCoro::Task<int> {
                                               // Sampled inside the action, since the activity is
                                               // already gone by the time the task has failed.
                                               shownWhileRunning = activities->state().has_value();
                                               throw std::runtime_error("unload failed");
                                               // Never reached, but it makes the lambda a
                                               // coroutine, so the exception travels through the
                                               // task instead of being thrown directly by the call.
                                               co_return 0;
                                           });
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
    EXPECT_TRUE(shownWhileRunning);
    EXPECT_FALSE(activities->state());

    // With no activity list the action still runs and its result, 7, comes through unchanged.
    auto untracked = runTracked<int>(nullptr, ModelActivityKind::loading, QStringLiteral("m"),
                                     []() -> QCoro::Task<int> { co_return 7; });
    EXPECT_EQ(runTask(std::move(untracked)), 7);
}

}  // namespace
}  // namespace tarnwell
