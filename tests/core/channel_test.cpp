#include "app/core/channel.h"

#include "app/core/errors.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;

TEST(ChannelTest, RepliesNowOrLaterReachTheCaller) {
    test::ScopedChannels channels;
    channels.registry().setMethodHandler(
        QStringLiteral("echo"), [](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
            if (method == QLatin1String("now")) {
                reply(MethodResult::success(args));
            } else {
                QTimer::singleShot(5, [reply, args] { reply(MethodResult::success(args.toInt() * 2)); });
            }
        });
    const Channel echo(QStringLiteral("echo"));
    EXPECT_EQ(test::runTask(echo.invoke(QStringLiteral("now"), 7)).toInt(), 7);
    EXPECT_EQ(test::runTask(echo.invoke(QStringLiteral("later"), 7)).toInt(), 14);
}

TEST(ChannelTest, ErrorsBecomeTypedExceptions) {
    test::ScopedChannels channels;
    channels.registry().setMethodHandler(QStringLiteral("svc"),
                                         [](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                             if (method == QLatin1String("fail"))
                                                 reply(MethodResult::error(QStringLiteral("E_BAD"),
                                                                           QStringLiteral("broken")));
                                             else
                                                 reply(MethodResult::notImplemented());
                                         });
    const Channel svc(QStringLiteral("svc"));
    try {
        test::runTask(svc.invoke(QStringLiteral("fail")));
        FAIL() << "expected a PlatformException";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("E_BAD"));
        EXPECT_EQ(e.message(), QStringLiteral("broken"));
    }
    EXPECT_THROW(test::runTask(svc.invoke(QStringLiteral("unknown"))), MissingPluginException);
    EXPECT_THROW(test::runTask(Channel(QStringLiteral("nobody")).invoke(QStringLiteral("x"))),
                 MissingPluginException);
}

TEST(ChannelTest, EventsReachTheListener) {
    test::ScopedChannels channels;
    QStringList seen;
    Channel(QStringLiteral("win")).setEventListener([&](const QString& event, const QVariant& payload) {
        seen << event + QLatin1Char(':') + payload.toString();
    });
    channels.registry().emitEvent(QStringLiteral("win"), QStringLiteral("focus"), QStringLiteral("true"));
    channels.registry().emitEvent(QStringLiteral("other"), QStringLiteral("ignored"), {});
    EXPECT_EQ(seen, QStringList{QStringLiteral("focus:true")});
}

}  // namespace
}  // namespace tarnwell
