// The article-data settings: first state, the load, and a setter that wins over a slower load.

#include "app/llm/article_data_settings.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::MemorySettings;
using test::runTask;

TEST(ArticleDataSettings, LoadReadsTypedValuesAndKeepsTheRest) {
    struct Case {
        SettingsMap stored;
        ArticleDataSettings expected;
    };
    // The last row stores values of the wrong type: a string for a bool, a string for a number and
    // the number 1 for a bool. Each one leaves its field at the default, so 1 does not count as
    // true.
    const Case cases[] = {
        {SettingsMap::object(), ArticleDataSettings{}},
        {{{"grove_enabled", false}, {"grove_ever_used", true}, {"grove_cap_bytes", 1024}}, {false, true, 1024}},
        {{{"grove_enabled", "no"}, {"grove_cap_bytes", "big"}, {"grove_ever_used", 1}}, ArticleDataSettings{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        MemorySettings memory;
        memory.map = c.stored;
        auto notifier = std::make_shared<ArticleDataSettingsNotifier>(memory.access());
        // The defaults stand before any load. The cap of 524288000 bytes is 500 * 1024 * 1024.
        EXPECT_EQ(notifier->state(), (ArticleDataSettings{true, false, 524288000}));
        runTask(notifier->load());
        EXPECT_EQ(notifier->state(), c.expected);
    }
}

// The task is taken by value, so it lives in this coroutine until it ends. The flag must outlive
// the coroutine.
QCoro::Task<> awaitThenMark(QCoro::Task<> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

TEST(ArticleDataSettings, ASetterDuringTheLoadIsNotOverwrittenByTheOlderStoredValue) {
    MemorySettings memory;
    memory.map = {{"grove_enabled", true}, {"grove_cap_bytes", 2048}};
    memory.holdReads = true;
    memory.snapshotAtStart = true;
    auto notifier = std::make_shared<ArticleDataSettingsNotifier>(memory.access());

    bool loaded = false;
    auto waiter = awaitThenMark(notifier->load(), &loaded);
    // The setter runs to its end while the load is still held. The load then brings in the cap of
    // 2048 but has to leave enabled at false.
    runTask(notifier->setEnabled(false));
    memory.release();

    ASSERT_TRUE(loaded);
    EXPECT_FALSE(notifier->state().enabled);
    EXPECT_EQ(notifier->state().capBytes, 2048);
    EXPECT_EQ(memory.map["grove_enabled"], false);
}

TEST(ArticleDataSettings, AnOlderOrDisposedLoadPublishesNothing) {
    MemorySettings memory;
    memory.map = {{"grove_cap_bytes", 4096}};
    memory.holdReads = true;
    auto notifier = std::make_shared<ArticleDataSettingsNotifier>(memory.access());
    int published = 0;
    QObject::connect(notifier.get(), &NotifierBase::changed, [&] { ++published; });

    auto loading = notifier->load();
    // Disposing comes before the release, so the load resumes on a notifier that is already
    // disposed. The signal count and the default cap both show that it drops its result.
    notifier->dispose();
    memory.release();
    runTask(std::move(loading));

    EXPECT_EQ(published, 0);
    EXPECT_EQ(notifier->state().capBytes, 524288000);
}

}  // namespace
}  // namespace tarnwell
