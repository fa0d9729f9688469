/*
 * Drives the socket exchanges that load and unload LM Studio models against a scripted fake
 * server, and checks the frames sent, the result and the log. An exchange turns the endpoint into
 * a socket URL, connects, sends the authenticate frame, waits for its answer, sends one operation
 * and reads frames until one decides true or false. FakeLmStudio answers the first step with
 * afterAuthenticate and the second with afterOperation, so a test fills these before it starts the
 * exchange. The last test feeds the message inbox directly, without a socket.
 */
#include "app/core/errors.h"
#include "app/runtimes/lmstudio_socket.h"
#include "bridge/channel_names.h"
#include "tests/runtimes/fake_lmstudio.h"
#include "tests/support/fake_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::FakeLmStudio;
using test::LogCapture;
using test::runTask;

TEST(LmStudioSocketUrl, KeepsTheHostAndAStatedPortAndSpeaksWsOrWss) {
    const struct {
        const char* endpoint;
        const char* url;  // nullptr: no URL
    } cases[] = {
        {"https://studio.example:1234/v1", "wss://studio.example:1234/llm"},
        {"http://studio.example/v1", "ws://studio.example/llm"},
        {"HTTPS://Studio.Example/V1/", "wss://studio.example/llm"},
        {"  http://127.0.0.1:1234/v1//  ", "ws://127.0.0.1:1234/llm"},
        {"http://[::1]:1234", "ws://[::1]:1234/llm"},
        {"/v1", nullptr},
        {"", nullptr},
        {"http://", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<QUrl> url = lmStudioSocketUrl(QString::fromUtf8(c.endpoint));
        // These endpoints name no host, so the result has to be empty rather than a URL that leads
        // nowhere.
        if (!c.url) {
            EXPECT_FALSE(url.has_value()) << c.endpoint;
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.endpoint;
        EXPECT_EQ(url->toString(), QString::fromUtf8(c.url)) << c.endpoint;
    }
}

TEST(LmStudioSocket, AnEndpointWithoutAHostOrACleartextPublicOneConnectsNowhere) {
    const struct {
        const char* endpoint;
        const char* warning;
    } cases[] = {
        {"/v1", "[lms-ws] the endpoint names no host to connect to"},
        {"http://api.example.com/v1", "[lms-ws] refused: cleartext to a public host"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(runTask(LmStudioSocketUnloader().unload(QString::fromUtf8(c.endpoint), QStringLiteral("m"))));
        EXPECT_EQ(log.linesWith(QString::fromUtf8(c.warning)).size(), 1) << c.endpoint;
        // A connection that fails logs this line, as the test with nothing listening shows. Its
        // absence here means that the endpoint was turned down before a socket was tried.
        EXPECT_TRUE(log.linesWith(QStringLiteral("[lms-ws] exchange gave up")).isEmpty()) << "a connection was tried";
    }
}

TEST(LmStudioSocket, UnloadSendsTheHandshakeThenTheCallWithKeysInOrder) {
    FakeLmStudio studio;
    // The reply has to carry callId 1, the id the client puts into its call. A reply with another
    // id would leave the unload waiting.
    studio.afterOperation = {FakeLmStudio::text(R"({"type":"rpcResult","callId":1,"result":null})")};
    EXPECT_TRUE(runTask(LmStudioSocketUnloader().unload(studio.baseUrl(), QStringLiteral("qwen/qwen3.8-27b"))));
    ASSERT_EQ(studio.received.size(), 2);
    // Both frames are compared as whole strings, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(studio.received[0],
              QStringLiteral(R"({"type":"authenticate","authVersion":1,"clientIdentifier":"tarnwell","clientPasskey":"quell-briars"})"));
    EXPECT_EQ(studio.received[1],
              QStringLiteral(R"({"type":"rpcCall","endpoint":"unloadModel","callId":1,"parameter":{"identifier":"qwen/qwen3.8-27b"}})"));
    // The unload may return before the fake has seen the close, so the test keeps the event loop
    // running for up to two seconds until it arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return studio.socketsClosed == 1; }, 2000)) << "the connection stays open";
    EXPECT_EQ(studio.socketsOpened, 1);
}

// The passkey comes from the platform preferences when set there; an empty one keeps the default.
TEST(LmStudioSocket, PresentsThePasskeyOfThePreferences) {
    for (const QString& stored : {QStringLiteral("river-stones"), QString()}) {
        test::ScopedChannels channels;
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [stored](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                // Only a "get" for exactly this key receives the stored value. Any other method or
                // key gets an empty reply, so a client asking for the wrong name would present the
                // default and fail the first round.
                const bool asked = method == QLatin1String("get") && args.toString() == QLatin1String("lmstudio_passkey");
                reply(bridge::MethodResult::success(asked ? QVariant(stored) : QVariant()));
            });
        FakeLmStudio studio;
        studio.afterOperation = {FakeLmStudio::text(R"({"type":"rpcResult","callId":1,"result":null})")};
        EXPECT_TRUE(runTask(LmStudioSocketUnloader().unload(studio.baseUrl(), QStringLiteral("m"))));
        ASSERT_FALSE(studio.received.isEmpty());
        const QString expected = stored.isEmpty() ? QStringLiteral("quell-briars") : stored;
        // The opening text and the closing quote pin the whole value, so a passkey that merely
        // contains the expected one does not pass.
        EXPECT_TRUE(studio.received[0].contains(QStringLiteral(R"("clientPasskey":")") + expected + u'"'))
            << studio.received[0].toStdString();
    }
}

TEST(LmStudioSocket, LoadSendsTheWindowAsAnApiOverrideLayer) {
    FakeLmStudio studio;
    // A load is answered on a channel, not by an rpcResult: the server may send several messages
    // with channelId 1, and the one of type "success" ends the wait.
    studio.afterOperation = {FakeLmStudio::text(R"({"type":"channelSend","channelId":1,"message":{"type":"success"}})")};
    // The 12288 has to come back as the value of llm.load.contextLength in the frame below. The
    // 240 seconds are the client's own time limit and are not part of that frame.
    EXPECT_TRUE(runTask(LmStudioSocketClient().loadWithContextLength(studio.baseUrl(), QStringLiteral("qwen/qwen2.5-7b"),
                                                                     12288, 240s)));
    ASSERT_EQ(studio.received.size(), 2);
    EXPECT_EQ(studio.received[1],
              QStringLiteral(R"({"type":"channelCreate","endpoint":"loadModel","channelId":1,"creationParameter":)"
                             R"({"modelKey":"qwen/qwen2.5-7b","loadConfigStack":{"layers":[{"layerName":"apiOverride",)"
                             R"("config":{"fields":[{"key":"llm.load.contextLength","value":12288}]}}]}}})"));
}

TEST(LmStudioSocket, NothingIsSentForABlankModelOrAWindowBelowOne) {
    FakeLmStudio studio;
    EXPECT_FALSE(runTask(LmStudioSocketUnloader().unload(studio.baseUrl(), QStringLiteral("  "))));
    EXPECT_FALSE(runTask(LmStudioSocketClient().loadWithContextLength(studio.baseUrl(), QStringLiteral(" "), 4096, 10s)));
    EXPECT_FALSE(runTask(LmStudioSocketClient().loadWithContextLength(studio.baseUrl(), QStringLiteral("m"), 0, 10s)));
    // Gives a connection that was started but not yet accepted a chance to reach the fake before
    // the sockets are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(studio.socketsOpened, 0);
}

// How the server's replies decide an exchange.
TEST(LmStudioSocket, RepliesDecideTheExchangeAsTheProtocolReadsThem) {
    using F = FakeLmStudio;
    // Placed behind a message that already decides against the load. If the client read on past
    // that message, this frame would turn the expected false into true.
    const F::Frame kLoaded = F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"success"}})");
    const struct Case {
        const char* name;
        bool load;  // else unload
        // Answers to the authenticate frame. Acceptance needs the JSON value true: the string
        // "true" is turned down just like false.
        QList<F::Frame> afterAuthenticate;
        // Answers to the operation. An unload ends with true on rpcResult and with false on
        // rpcError, each for call 1. A load ends with true only on a "success" message of channel
        // 1; a "progress" message, or one that is a plain string, leaves it waiting.
        QList<F::Frame> afterOperation;
        // Undecodable input ends in two ways. Text that is not a JSON object, such as "not json {"
        // or "[1,2]", is skipped and the success behind it still counts. A byte frame that is not
        // valid UTF-8 ends the exchange with false.
        bool result;
        // A line the log must contain at least once; nullptr means that the log is not looked at,
        // not that it has to be empty.
        const char* log;
    } cases[] = {
        {"handshake success as text", false, {F::text(R"({"type":"authenticationResult","success":"true"})")},
         {F::text(R"({"type":"rpcResult","callId":1})")}, false, "[lms-ws] handshake rejected"},
        {"handshake refused", false, {F::text(R"({"success":false})")}, {}, false, "[lms-ws] handshake rejected"},
        // A message for another call stays pending: only call 1's result counts.
        {"stray call id 2 first", false, {F::text(R"({"success":true})")},
         {F::text(R"({"type":"rpcResult","callId":2})"), F::text(R"({"type":"rpcError","callId":1})")}, false, nullptr},
        {"call id 2 then the result", false, {F::text(R"({"success":true})")},
         {F::text(R"({"type":"rpcError","callId":2})"), F::text(R"({"type":"rpcResult","callId":1})")}, true, nullptr},
        // Replies that mention a call id do not count as the handshake's answer.
        {"handshake after a call-id message", false,
         {F::text(R"({"callId":7,"success":true})"), F::text(R"({"success":true})")},
         {F::text(R"({"type":"rpcResult","callId":1})")}, true, nullptr},
        {"progress then success", true, {F::text(R"({"success":true})")},
         {F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"progress","progress":0.5}})"),
          F::text(R"({"type":"channelSend","channelId":1,"message":"loading"})"),
          F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"success"}})")},
         true, nullptr},
        // Each of these decides at once: the success that follows is never read.
        {"channel error", true, {F::text(R"({"success":true})")},
         {F::text(R"({"type":"channelError","channelId":1,"error":{"title":"no memory"}})"), kLoaded}, false, nullptr},
        {"channel close", true, {F::text(R"({"success":true})")},
         {F::text(R"({"type":"channelClose","channelId":1})"), kLoaded}, false, nullptr},
        {"error message", true, {F::text(R"({"success":true})")},
         {F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"error"}})"), kLoaded}, false, nullptr},
        {"another channel's success", true, {F::text(R"({"success":true})")},
         {F::text(R"({"type":"channelSend","channelId":2,"message":{"type":"success"}})"),
          F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"error"}})")},
         false, nullptr},
        {"undecodable frame skipped", true, {F::text(R"({"success":true})")},
         {F::text("not json {"), F::text("[1,2]"),
          F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"success"}})")},
         true, "[lms-ws] undecodable frame"},
        {"closed mid-wait", true, {F::text(R"({"success":true})")}, {F::closing()}, false, "[lms-ws] exchange gave up"},
        {"bad UTF-8 byte frame", false, {F::text(R"({"success":true})")},
         {F::bytes(QByteArray("{\"callId\":1,\"type\":\"rpcResult\xff\"}"))}, false, "[lms-ws] exchange gave up"},
        {"good byte frame", false, {F::text(R"({"success":true})")},
         {F::bytes(QByteArray(R"({"callId":1,"type":"rpcResult"})"))}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLmStudio studio;
        // Replaces the answer the fake gives by default, which accepts the handshake. Tests that
        // leave this field alone rely on that default.
        studio.afterAuthenticate = c.afterAuthenticate;
        studio.afterOperation = c.afterOperation;
        LogCapture log;
        const bool result =
            c.load ? runTask(LmStudioSocketClient().loadWithContextLength(studio.baseUrl(), QStringLiteral("m"), 8192, 10s))
                   : runTask(LmStudioSocketUnloader().unload(studio.baseUrl(), QStringLiteral("m")));
        EXPECT_EQ(result, c.result);
        if (c.log) {
            EXPECT_FALSE(log.linesWith(QString::fromUtf8(c.log)).isEmpty()) << c.log;
        }
        // The close is compared with the number of sockets opened and waited for, because the fake
        // may learn of it only after the result is there.
        EXPECT_TRUE(QTest::qWaitFor([&] { return studio.socketsClosed == studio.socketsOpened; }, 2000))
            << "a connection was left open";
    }
}

// Frames are decoded away from the event loop, a large one taking longer than a small one behind
// it; the exchange still reads them in the order they came, and a close only after them.
TEST(LmStudioSocket, ALargeFrameKeepsItsPlaceBeforeTheRepliesAndTheCloseBehindIt) {
    using F = FakeLmStudio;
    // Builds a valid channel message with the given outcome and a "pad" string behind it, so that
    // it decides the load just as a small frame with the same type would.
    const auto large = [](const char* outcome) {
        QByteArray frame = QByteArray(R"({"type":"channelSend","channelId":1,"message":{"type":")") + outcome +
                           R"("},"pad":")";
        // 10 << 20 is 10485760 bytes of padding, enough for decoding to take clearly longer than
        // for the short frame that follows.
        frame += QByteArray(10 << 20, 'x');
        frame += "\"}";
        return F::Frame{frame};
    };
    // Each case comes out the other way if the order is lost. Read in order, the large error gives
    // false, but the small success overtaking it would give true. The large success gives true,
    // but the close overtaking it would give false.
    const struct Case {
        const char* name;
        QList<F::Frame> afterOperation;
        bool result;
    } cases[] = {
        {"a large error before a small success", {large("error"), F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"success"}})")}, false},
        {"a large success, then the server closes", {large("success"), F::closing()}, true},
        {"large bytes that are not UTF-8 end the wait before a small success",
         {F::bytes(large("success").data + "\xff"),
          F::text(R"({"type":"channelSend","channelId":1,"message":{"type":"success"}})")},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLmStudio studio;
        studio.afterOperation = c.afterOperation;
        EXPECT_EQ(runTask(LmStudioSocketClient().loadWithContextLength(studio.baseUrl(), QStringLiteral("m"), 8192, 60s)),
                  c.result);
        // The sockets are waited for longer here than in the other tests, since these exchanges
        // move and decode far larger frames.
        EXPECT_TRUE(QTest::qWaitFor([&] { return studio.socketsClosed == studio.socketsOpened; }, 5000));
    }
}

// A silent server holds the exchange only until its budget runs out; the socket is closed then.
TEST(LmStudioSocket, ASilentServerEndsTheExchangeWhenTheBudgetRunsOut) {
    const struct {
        const char* name;
        bool answersHandshake;
    } cases[] = {{"silent handshake", false}, {"silent load", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLmStudio studio;
        // Without this the fake would accept the handshake. Clearing the list leaves the
        // authenticate frame unanswered, while the other case gets past it and then waits for a
        // reply to the load.
        if (!c.answersHandshake) studio.afterAuthenticate.clear();
        // Timers under the test's control: the 240 seconds pass when fire() is called, so the test
        // need not wait for them.
        test::ManualTimers timers;
        LmStudioSocketOptions options;
        options.timer = timers.timer();
        LogCapture log;
        std::optional<bool> result;
        // Stores the result once the task ends, which lets the test look at an exchange still in
        // progress. runTask would return only after the end. The target is written through a
        // pointer, so it has to outlive the coroutine.
        auto keep = [](QCoro::Task<bool> task, std::optional<bool>* into) -> QCoro::Task<> { *into = co_await std::move(task); };
        auto running = keep(LmStudioSocketClient(options).loadWithContextLength(studio.baseUrl(), QStringLiteral("m"), 8192, 240s),
                            &result);
        // With an unanswered handshake the client has sent only the authenticate frame. Once that
        // is answered, the channelCreate frame follows and makes two.
        const int expectedFrames = c.answersHandshake ? 2 : 1;
        ASSERT_TRUE(QTest::qWaitFor([&] { return studio.received.size() == expectedFrames; }, 2000));
        // Lets the event loop run a little longer, so an exchange that ends too early has time to
        // show it.
        QTest::qWait(20);
        EXPECT_FALSE(result.has_value()) << "ended before the budget ran out";
        // One timer of the full 240 seconds is waiting in both cases, whether the server fell
        // silent during the handshake or during the load.
        EXPECT_EQ(timers.fire(240s), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 2000));
        EXPECT_FALSE(*result);
        EXPECT_EQ(log.linesWith(QStringLiteral("[lms-ws] exchange gave up")).size(), 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return studio.socketsClosed == 1; }, 2000)) << "the socket stays open";
    }
}

TEST(LmStudioSocket, NothingListeningEndsInFalse) {
    int port = 0;
    {
        // Used only to obtain a port number. The fake is destroyed at the end of this block, so by
        // the time of the unload nothing is listening there.
        FakeLmStudio gone;
        port = gone.port();
    }
    LogCapture log;
    // The failed connection has to come back as false with one log line; an exception would never
    // reach the caller as a result.
    EXPECT_FALSE(runTask(LmStudioSocketUnloader().unload(QStringLiteral("http://127.0.0.1:%1/v1").arg(port), QStringLiteral("m"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("[lms-ws] exchange gave up")).size(), 1);
}

// The inbox on its own: each message goes to the oldest waiter that accepts it, or waits.
TEST(LmStudioSocketInbox, HandsMessagesToTheOldestAcceptingWaiterElseKeepsThem) {
    LmStudioSocketInbox inbox;
    // A message without a callId reads as 0, which none of the ids used here match.
    auto isCall = [](int id) { return [id](const OrderedJson& m) { return m.value("callId", 0) == id; }; };
    std::optional<OrderedJson> first, third;
    auto keep = [](QCoro::Task<OrderedJson> task, std::optional<OrderedJson>* into) -> QCoro::Task<> {
        *into = co_await std::move(task);
    };
    // True once the wait failed because the socket closed.
    auto watch = [](QCoro::Task<OrderedJson> task, bool* failed) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const StateError& error) {
            *failed = error.message() == QStringLiteral("LM Studio socket closed");
        }
    };
    bool secondFailed = false;
    // A QCoro task starts running when it is called, so these two lines register their waiters in
    // this order. Both accept call 1, which makes the age of the waiter the only difference
    // between them.
    auto a = keep(inbox.next(isCall(1)), &first);
    auto b = watch(inbox.next(isCall(1)), &secondFailed);
    // No waiter accepts call 2 yet, so this message is kept. The next one goes to the first waiter
    // alone, and the second goes on waiting.
    inbox.onFrame(QStringLiteral(R"({"callId":2,"n":0})"));
    inbox.onFrame(QStringLiteral(R"({"callId":1,"n":1})"));
    // No event loop runs between the frame and this check, so the inbox has to resume the waiter
    // from within onFrame.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["n"], 1);
    EXPECT_FALSE(secondFailed);
    // The wait finds the message kept earlier, the one with n 0, and ends without a new frame.
    auto c = keep(inbox.next(isCall(2)), &third);
    ASSERT_TRUE(third.has_value()) << "the pending message was not handed out";
    EXPECT_EQ((*third)["n"], 0);

    bool failed = false;
    // Has to fail the second waiter, still waiting for call 1, and also be remembered, so that a
    // wait begun later fails instead of hanging.
    inbox.onClosed();
    EXPECT_TRUE(secondFailed) << "a waiting reader must fail when the socket closes";
    auto d = watch(inbox.next(isCall(3)), &failed);
    EXPECT_TRUE(failed) << "a wait after the close must fail at once";
}

}  // namespace
}  // namespace tarnwell
