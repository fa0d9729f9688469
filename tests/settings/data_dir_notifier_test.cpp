/*
 * Tests that the data directory override follows the preferences in both directions: read when the
 * provider starts, written or removed by set().
 */
#include "app/settings/data_dir_notifier.h"

#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;

TEST(DataDirNotifierTest, LoadsTheOverrideAndSetWritesOrRemovesIt) {
    test::ScopedChannels channels;
    // Stands in for the platform's preferences; the handler changes it by reference, so the test
    // can inspect what was stored.
    QVariantMap store{{QStringLiteral("data_dir"), QStringLiteral("/data/here")}};
    channels.registry().setMethodHandler(
        QString::fromLatin1(bridge::channels::kPreferences),
        [&store](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
            if (method == QLatin1String("get")) return reply(MethodResult::success(store.value(args.toString())));
            if (method == QLatin1String("set")) {
                // "set" carries a map with key and value, while "get" and "remove" carry the bare
                // key.
                store.insert(args.toMap().value(QStringLiteral("key")).toString(),
                             args.toMap().value(QStringLiteral("value")));
            } else if (method == QLatin1String("remove")) {
                store.remove(args.toString());
            }
            reply(MethodResult::success());
        });

    ProviderScope scope;
    auto notifier = scope.read(dataDirProvider);
    // Nobody calls load() here. Reading the provider starts it, and the value arrives later, so
    // the test has to wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifier->state() == QStringLiteral("/data/here"); }));

    test::runTask(notifier->set(QStringLiteral("/elsewhere")));
    EXPECT_EQ(notifier->state(), QStringLiteral("/elsewhere"));
    EXPECT_EQ(store.value(QStringLiteral("data_dir")).toString(), QStringLiteral("/elsewhere"));

    // An empty path means no override, so the entry is removed and not stored as empty text.
    test::runTask(notifier->set(QString()));
    EXPECT_EQ(notifier->state(), QString());
    EXPECT_FALSE(store.contains(QStringLiteral("data_dir")));

    test::runTask(notifier->load());
    EXPECT_EQ(notifier->state(), QString()) << "an absent key reads as the empty text";
}

}  // namespace
}  // namespace tarnwell
