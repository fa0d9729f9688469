// The learned context and output limits, with an in-memory settings map whose read the test can hold.

#include "app/llm/learned_limits.h"
#include "app/logging/logger.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::MemorySettings;
using test::runTask;

// A substring match over the recent log lines, so an expectation names the telling part of a
// message and leaves out whatever else stands on its line.
bool logged(const QString& line) {
    for (const QString& recent : recentLogLines())
        if (recent.contains(line)) return true;
    return false;
}

// Runs one pass over the pending Qt events. The tests call it after starting or releasing work
// that nothing waits for, so that this work can move on.
void spin() { QCoreApplication::processEvents(); }

TEST(LearnedLimits, KeysJoinProviderServerRootAndModel) {
    // Each part is normalised before joining: the blanks around the address and the model go, the
    // address is lower-cased, and its trailing slash and /V1 are cut. Different spellings of one
    // server thus share one key.
    EXPECT_EQ(modelLimitKey(QStringLiteral("lmstudio"), QStringLiteral(" HTTP://Box:1234/V1/ "), QStringLiteral(" qwen ")),
              QStringLiteral("lmstudio|http://box:1234|qwen"));
}

TEST(LearnedLimits, OneBadStoredEntryIsSkippedAndStaleOllamaCeilingsDropped) {
    MemorySettings settings;
    // Two entries are usable. The other two are not: one has text where a number belongs, the
    // other is a bare number instead of an object. Each is skipped by itself, without costing its
    // neighbours.
    settings.map["ai_context_limits"] = OrderedJson::parse(R"({
        "lmstudio|http://a|m": {"proven": 8192, "ceiling": 16384},
        "ollama|http://b|m": {"proven": 4096, "ceiling": 12288, "affordable": 8192},
        "lmstudio|http://c|m": {"proven": "lots"},
        "lmstudio|http://d|m": 7})");
    auto notifier = std::make_shared<ContextLimitsNotifier>(settings.access());
    runTask(notifier->load());

    const ContextLimitMap& limits = notifier->state();
    ASSERT_EQ(limits.size(), 2);
    EXPECT_EQ(limits.value(QStringLiteral("lmstudio|http://a|m")), (ContextLimit{8192, 16384, std::nullopt}));
    // Only the ceiling of 12288 is gone from the Ollama entry; its proven 4096 and affordable 8192
    // survive the load.
    EXPECT_EQ(limits.value(QStringLiteral("ollama|http://b|m")), (ContextLimit{4096, std::nullopt, 8192}));
    EXPECT_TRUE(logged(QStringLiteral("[fit] dropping the stale Ollama ceiling ceiling=12288")));
    EXPECT_TRUE(logged(QStringLiteral("[fit] skipped an unreadable stored context limit")));
}

TEST(LearnedLimits, AContextChangeBeforeTheLoadKeepsTheStoredTable) {
    MemorySettings settings;
    settings.map["ai_context_limits"] = OrderedJson::parse(R"({"lmstudio|http://a|m": {"proven": 8192}})");
    // The load stays stuck in its read until release, which opens the window in which a change
    // arrives before the stored table is known.
    settings.holdReads = true;
    auto notifier = std::make_shared<ContextLimitsNotifier>(settings.access());
    auto loading = notifier->load();
    // The lambda captures nothing and takes the task by value, so the coroutine owns all it needs
    // after the temporary lambda is gone. It drives the load without blocking the test.
    auto driving = [](QCoro::Task<> task) -> QCoro::Task<> { co_await std::move(task); }(std::move(loading));

    notifier->recordProven(QStringLiteral("lmstudio|http://b|m"), 4096);
    spin();
    // The write has to carry the stored entry for server a as well as the new one for b. Writing
    // just what was in memory at this point would erase a.
    EXPECT_EQ(settings.map["ai_context_limits"],
              OrderedJson::parse(R"({"lmstudio|http://a|m": {"proven": 8192}, "lmstudio|http://b|m": {"proven": 4096}})"));

    settings.release();
    spin();
    ASSERT_TRUE(notifier->loaded());
    EXPECT_EQ(notifier->state().size(), 2);
}

TEST(LearnedLimits, ReprobeOncePerKeyAndRunClearsOnlyTheInMemoryCeiling) {
    MemorySettings settings;
    settings.map["ai_context_limits"] = OrderedJson::parse(R"({"lmstudio|http://a|m": {"proven": 4096, "ceiling": 8192}})");
    auto notifier = std::make_shared<ContextLimitsNotifier>(settings.access());
    runTask(notifier->load());
    const QString key = QStringLiteral("lmstudio|http://a|m");

    // The first call for a key says yes and drops its ceiling in memory; the second says no, so
    // one key cannot be probed over and over in a run.
    EXPECT_TRUE(notifier->allowReprobe(key));
    EXPECT_FALSE(notifier->allowReprobe(key));
    EXPECT_FALSE(notifier->store().lookup(key)->ceiling);
    // The stored 8192 stays, so a restart starts from the learned ceiling again.
    EXPECT_EQ(settings.map["ai_context_limits"][toUtf8(key)]["ceiling"], 8192);
    EXPECT_TRUE(notifier->allowReprobe(QStringLiteral("lmstudio|http://new|m")));

    // A second notifier over the same settings acts as the next run: which keys were already
    // reprobed is not persisted, so the key is allowed once more.
    auto restarted = std::make_shared<ContextLimitsNotifier>(settings.access());
    runTask(restarted->load());
    EXPECT_TRUE(restarted->allowReprobe(key));
}

TEST(LearnedLimits, OutputCeilingsOutsideTheRangeOrUnchangedAreNotRecorded) {
    OutputLimitTable table;
    // The accepted range is 1024 to 2000000 with both ends included. The result tells whether the
    // table changed, so repeating 1024 gives false, while 2000000 replaces it and gives true.
    EXPECT_FALSE(table.recordMeasured(QStringLiteral("k"), 1023));
    EXPECT_FALSE(table.recordMeasured(QStringLiteral("k"), 2000001));
    EXPECT_TRUE(table.recordMeasured(QStringLiteral("k"), 1024));
    EXPECT_FALSE(table.recordMeasured(QStringLiteral("k"), 1024));
    EXPECT_TRUE(table.recordMeasured(QStringLiteral("k"), 2000000));
    EXPECT_EQ(table.snapshot().value(QStringLiteral("k")), 2000000);
}

TEST(LearnedLimits, OutputChangesBeforeTheLoadMergeWithTheStoredTable) {
    MemorySettings settings;
    settings.map["ai_output_limits"] = OrderedJson::parse(R"({"openai|a|m": 16384, "openai|b|m": 8192, "bad": "x"})");
    settings.holdReads = true;
    auto notifier = std::make_shared<OutputLimitsNotifier>(settings.access());
    auto loading = notifier->load();
    auto driving = [](QCoro::Task<> task) -> QCoro::Task<> { co_await std::move(task); }(std::move(loading));

    // Both changes complete while the load's read is still held, so they cannot depend on the load
    // having finished.
    EXPECT_TRUE(runTask(notifier->recordMeasured(QStringLiteral("anthropic|c|m"), 64000)));
    EXPECT_TRUE(runTask(notifier->remove(QStringLiteral("openai|b|m"))));
    // The new entry is added to the stored ones, the removed one is gone, and the unreadable "bad"
    // entry is not written back.
    EXPECT_EQ(settings.map["ai_output_limits"], OrderedJson::parse(R"({"anthropic|c|m": 64000, "openai|a|m": 16384})"));

    // When the held load ends, it must not bring the removed openai|b|m back into memory.
    settings.release();
    spin();
    EXPECT_EQ(notifier->state(), (OutputLimitMap{{QStringLiteral("anthropic|c|m"), 64000},
                                                 {QStringLiteral("openai|a|m"), 16384}}));
}

TEST(LearnedLimits, CeilingFromARefusalPrefersTheNamedMaximum) {
    // The refusals mix the requested number, the allowed one and digits from model names. From
    // "100000 > 64000" the answer is 64000, and "16,384" reads as 16384. No value is expected when
    // just the requested number is given, when the message is about the context, or when the error
    // is a plain string instead of an object.
    const struct {
        const char* body;
        std::optional<int> ceiling;
    } cases[] = {
        {R"({"error":{"message":"max_tokens is too large: 100000. This model supports at most 16384 completion tokens, whereas you provided 100000."}})",
         16384},
        {R"({"error":{"message":"max_tokens is too large: 100,000. This model supports at most 16,384 completion tokens."}})",
         16384},
        {R"({"error":{"message":"max_tokens: 100000 > 64000, which is the maximum allowed number of output tokens for claude-opus-4-20250514"}})",
         64000},
        {R"({"error":{"message":"max_completion_tokens 50000 exceeds the maximum of 4096 for gpt-4o-2024-08-06"}})", 4096},
        {R"({"error":{"message":"max_tokens 50000 is more than gpt-4o-2024-08-06 allows"}})", std::nullopt},
        {R"({"error":{"message":"context is 8192 tokens at most"}})", std::nullopt},
        {R"({"error":"max_tokens 8192"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ceilingFromRefusal(OrderedJson::parse(c.body)), c.ceiling) << c.body;
}

}  // namespace
}  // namespace tarnwell
