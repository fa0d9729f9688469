// Busy retry and error bodies: the pure rules by tables, then the client against a local fake server
// with a clock that records its pauses instead of waiting.

#include "app/core/http/http_client.h"
#include "app/llm/busy_retry.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_client.h"
#include "app/llm/llm_errors.h"
#include "app/logging/logger.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <zlib.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::LocalHttpServer;
using test::runTask;

// The body is taken as a C string, so it ends at the first NUL. The kind is fixed to badResponse,
// the one kind here that carries a status, while failures without an answer are built directly in
// the tables.
HttpFailure httpFailure(int status, const char* body = "", HttpHeaders headers = {}) {
    HttpResponse response;
    response.statusCode = status;
    response.body = QByteArray(body);
    response.headers = std::move(headers);
    return HttpFailure(HttpFailureKind::badResponse, QStringLiteral("HTTP status %1").arg(status), response);
}

// The pointer keeps the static type E, so code that rethrows it can catch HttpFailure or
// StreamServerError by type. Passing a base type here would slice the error.
template <class E>
std::exception_ptr errorOf(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Keeps this thread's event loop running for the given time, so that Qt's network signals are
// still delivered. A plain sleep would block them. The loop checks the time between rounds, so it
// can run slightly over.
void spinFor(milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Matches any part of a line, so callers need not know the time stamp or the fields around their
// text.
bool logged(const QString& line) {
    for (const QString& recent : recentLogLines())
        if (recent.contains(line)) return true;
    return false;
}

TEST(BusyRetry, OnlyBusyFailuresOfCloudProvidersAreRetried) {
    const char* quota = R"({"error":{"message":"x","code":"insufficient_quota"}})";
    // The attempt number counts from 0 and names the failure just seen. Attempts 0 and 1 may be
    // followed by another post and attempt 2 may not, which makes three posts in all. The provider
    // decides as well: the same 529 is retried for anthropic but not for ollama, lmstudio or
    // custom. A body that speaks of used-up credit overrides a status that would otherwise be
    // retried.
    const struct {
        const char* what;
        std::exception_ptr error;
        const char* provider;
        int attempt;
        bool retried;
    } cases[] = {
        {"503", errorOf(httpFailure(503)), "openai", 0, true},
        {"503 second retry", errorOf(httpFailure(503)), "anthropic", 1, true},
        {"503 after three attempts", errorOf(httpFailure(503)), "openai", 2, false},
        {"429", errorOf(httpFailure(429)), "openai", 0, true},
        {"529", errorOf(httpFailure(529)), "anthropic", 0, true},
        {"500", errorOf(httpFailure(500)), "openai", 0, true},
        {"529 local", errorOf(httpFailure(529)), "ollama", 0, false},
        {"529 lmstudio", errorOf(httpFailure(529)), "lmstudio", 0, false},
        {"529 custom", errorOf(httpFailure(529)), "custom", 0, false},
        {"400", errorOf(httpFailure(400)), "openai", 0, false},
        {"401", errorOf(httpFailure(401)), "openai", 0, false},
        {"404", errorOf(httpFailure(404)), "openai", 0, false},
        {"500 out of credit", errorOf(httpFailure(500, quota)), "openai", 0, false},
        {"429 quota message", errorOf(httpFailure(429, R"({"error":{"message":"You exceeded your current quota"}})")),
         "openai", 0, false},
        {"connection time-out", errorOf(HttpFailure(HttpFailureKind::connectionTimeout, QStringLiteral("t"))), "openai", 0,
         false},
        {"cancelled", errorOf(HttpFailure(HttpFailureKind::cancel, QStringLiteral("c"))), "openai", 0, false},
        {"overload event", errorOf(StreamServerError(QStringLiteral("Overloaded"))), "anthropic", 0, true},
        {"rate limit event", errorOf(StreamServerError(QStringLiteral("rate_limit_error: slow down"))), "anthropic", 0,
         true},
        {"other event", errorOf(StreamServerError(QStringLiteral("invalid request"))), "anthropic", 0, false},
        {"other error", errorOf(std::runtime_error("boom")), "openai", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(busyRetryDelay(c.error, c.attempt, QString::fromLatin1(c.provider)).has_value(), c.retried) << c.what;
}

TEST(BusyRetry, PausesGrowWithJitterUnlessTheServerNamesItsOwn) {
    // The pause has a random part, so one draw proves little. Fifty rounds make a draw outside the
    // range likely to show.
    for (int round = 0; round < 50; ++round) {
        const auto first = busyRetryDelay(errorOf(httpFailure(503)), 0, QStringLiteral("openai"));
        const auto second = busyRetryDelay(errorOf(httpFailure(503)), 1, QStringLiteral("openai"));
        ASSERT_TRUE(first && second);
        // The upper bound is a quarter above the lower one, 600 * 1.25 = 750, and it is exclusive.
        // The second pause doubles both ends, to 1200 and 1500.
        EXPECT_GE(*first, 600ms);
        EXPECT_LT(*first, 750ms);
        EXPECT_GE(*second, 1200ms);
        EXPECT_LT(*second, 1500ms);
    }
    const struct {
        const char* retryAfter;
        // No value means that the header is ignored and the usual first pause of 600 to 750 ms
        // applies.
        std::optional<milliseconds> exact;
    } cases[] = {
        {"30", 8000ms}, {"2", 2000ms}, {" 5 ", 5000ms}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"0", std::nullopt}, {"-3", std::nullopt}, {"", std::nullopt},
        // Past any integer: still a long wait, not none.
        {"99999999999999999999", 8000ms}, {"9223372036854775807", 8000ms}, {"-99999999999999999999", std::nullopt},
    };
    // A positive number of seconds is used without jitter and is capped at 8 seconds: "2" gives
    // exactly 2000 ms and "30" gives 8000 ms. Spaces around the number do not matter. A date,
    // zero, a negative number or an empty value falls back to the jittered pause, so the retry
    // still takes place.
    for (const auto& c : cases) {
        const auto delay =
            busyRetryDelay(errorOf(httpFailure(429, "", {{"Retry-After", c.retryAfter}})), 0, QStringLiteral("openai"));
        ASSERT_TRUE(delay) << c.retryAfter;
        if (c.exact)
            EXPECT_EQ(*delay, *c.exact) << c.retryAfter;
        else
            EXPECT_TRUE(*delay >= 600ms && *delay < 750ms) << c.retryAfter;
    }
    // A header given twice counts as absent.
    EXPECT_FALSE(retryAfterDelay(httpFailure(429, "", {{"retry-after", "2"}, {"retry-after", "3"}})));
}

TEST(BusyRetry, CreditExhaustionIsReadFromTypeCodeAndMessage) {
    // The type or the code alone is enough, and so is the message, in JSON or as plain text. The
    // word "billing" needs more beside it: "Check billing: the quota is used up" counts, while
    // "billing address missing" does not. An ordinary rate limit is not exhaustion, since that one
    // clears with time.
    const struct {
        const char* body;
        bool exhausted;
    } cases[] = {
        {R"({"error":{"type":"insufficient_quota","message":"m"}})", true},
        {R"({"error":{"code":"billing_hard_limit_reached"}})", true},
        {R"({"error":{"type":"invalid_request_error","message":"Your credit balance is too low to access the API."}})",
         true},
        {R"({"error":"Check billing: the quota is used up"})", true},
        {"You exceeded your current quota, please check your plan", true},
        {R"({"error":{"type":"rate_limit_error","message":"Too many requests"}})", false},
        {R"({"error":{"message":"billing address missing"}})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isCreditExhausted(QString::fromUtf8(c.body)), c.exhausted) << c.body;
}

TEST(BusyRetry, ProviderErrorMessageOfABody) {
    // With its inner white space collapsed to one space this text is 200 + 1 + 200 = 401
    // characters long. The expected message keeps the first 300, which are 200 a, the space and 99
    // b, and then adds the ellipsis.
    const QString longText = QString(200, QLatin1Char('a')) + QStringLiteral(" \n\n  ") + QString(200, QLatin1Char('b'));
    // The rows go from the most to the least structured body. A message inside the error object is
    // taken with its spaces collapsed, an empty error gives a fixed text, and an error object
    // without a message is shown as compact JSON. With a null error the whole body is shown. Only
    // a blank body has no message at all.
    const struct {
        QString body;
        std::optional<QString> message;
    } cases[] = {
        {QStringLiteral(R"({"error":{"message":"Model  gone"}})"), QStringLiteral("Model gone")},
        {QStringLiteral(R"({"error":""})"), QStringLiteral("unknown error")},
        {QStringLiteral(R"({"error":{"code":42}})"), QStringLiteral(R"({"code":42})")},
        {QStringLiteral(R"({"error":null,"x":1})"), QStringLiteral(R"({"error":null,"x":1})")},
        {QStringLiteral("  Bad gateway  "), QStringLiteral("Bad gateway")},
        {QStringLiteral("   "), std::nullopt},
        {longText, QString(200, QLatin1Char('a')) + QLatin1Char(' ') + QString(99, QLatin1Char('b')) + QChar(0x2026)},
    };
    for (const auto& c : cases) EXPECT_EQ(providerErrorMessage(c.body), c.message) << c.body.toStdString();
}

// --- against a local server -------------------------------------------------------------------

// Records each pause and moves its time on at once.
class RecordingClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return time_; }
    // The co_return makes this a coroutine that ends without ever waiting, so tests with pauses of
    // 8 seconds still finish at once. The time moves on by the same amount, so code that compares
    // now() before and after a pause sees a consistent clock.
    QCoro::Task<> sleep(milliseconds delay) const override {
        pauses.push_back(delay);
        time_ += delay;
        co_return;
    }
    // Mutable because sleep is const in the Clock interface, yet has to record.
    mutable std::vector<milliseconds> pauses;

private:
    // A fixed start keeps the runs independent of the machine's own time.
    mutable std::chrono::system_clock::time_point time_{std::chrono::seconds(1'700'000'000)};
};

// Both fields can be set at once: a stream that fails midway leaves the text it delivered before
// the error.
struct Collected {
    QString text;
    std::exception_ptr error;
};

// The generator is taken by value, so it stays alive in this coroutine's frame across the awaits.
// The error is caught here and not passed on, since an exception leaving the coroutine would take
// the text collected so far with it.
QCoro::Task<Collected> collect(QCoro::AsyncGenerator<StreamPiece> stream) {
    Collected collected;
    try {
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) collected.text += (*it).text;
    } catch (...) {
        collected.error = std::current_exception();
    }
    co_return collected;
}

AiSettings settingsFor(const char* provider, const QString& baseUrl) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = baseUrl;
    settings.model = QStringLiteral("m");
    settings.apiKey = QStringLiteral("sk-test");
    return settings;
}

// Answers each POST with the next scripted answer; the last one repeats.
struct Answer {
    // The default content type suits a streamed reply, so a script names one only for its JSON
    // error bodies.
    Answer(int status, std::string body, std::string contentType = "text/event-stream", httplib::Headers headers = {})
        : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)) {}
    int status;
    std::string body;
    std::string contentType;
    httplib::Headers headers;
};

// The handler refers to this object, so the server must stay where it was built. The atomic
// counter already rules out copying and moving it.
class ScriptedServer {
public:
    ScriptedServer(const char* path, std::vector<Answer> answers) : answers_(std::move(answers)) {
        http_.server().Post(path, [this](const httplib::Request&, httplib::Response& response) {
            // The counter is read and advanced in one step, so two requests cannot take the same
            // turn. With two answers the posts 0, 1 and 2 get the answers 0, 1 and 1. The list
            // must not be empty, because size() - 1 would then wrap to a huge index.
            const size_t n = std::min(served_++, answers_.size() - 1);
            const Answer& answer = answers_[n];
            response.status = answer.status;
            for (const auto& [key, value] : answer.headers) response.set_header(key, value);
            response.set_content(answer.body, answer.contentType);
        });
        http_.start();
    }
    QString baseUrl() const { return http_.baseUrl() + QStringLiteral("/v1"); }
    // Read from the server's own record of requests and not from the scripted counter.
    size_t posts() const { return http_.requests().size(); }

private:
    LocalHttpServer http_;
    std::vector<Answer> answers_;
    // Atomic because handlers run on the server's threads.
    std::atomic<size_t> served_{0};
};

// The blank line closes the event. Without it a reader of server-sent events would go on waiting
// for more fields.
std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

// One piece of text and then the end marker, the shortest complete reply in the chat completions
// stream form.
const std::string kOpenAiReply = sse(R"({"choices":[{"delta":{"content":"Hi"}}]})") + "data: [DONE]\n\n";

// The clock is shared and not handed over, so the test can read the recorded pauses after the
// client is gone.
std::shared_ptr<LlmClient> clientWith(std::shared_ptr<RecordingClock> clock) {
    auto client = std::make_shared<LlmClient>();
    client->clock = std::move(clock);
    return client;
}

TEST(BusyRetryEndToEnd, ThreeBusyAnswersGiveThreePostsAndTheBusyText) {
    ScriptedServer server("/v1/chat/completions",
                          {{503, R"({"error":{"message":"The engine is currently overloaded"}})", "application/json"}});
    auto clock = std::make_shared<RecordingClock>();
    const AiSettings settings = settingsFor("openai", server.baseUrl());

    // The client is a temporary that lives until the end of this full expression. Since runTask
    // stands inside the same expression, the client outlives the whole stream.
    const Collected reply = runTask(collect(clientWith(clock)->stream(CancelToken(), AiFeature::chat,
                                                                      {wire(ChatMessage::user(QStringLiteral("Hi")))},
                                                                      settings)));

    ASSERT_TRUE(reply.error);
    // The single scripted answer repeats, so all three posts get the 503. There are two pauses and
    // not three, because the last failure is reported without waiting.
    EXPECT_EQ(server.posts(), 3u);
    ASSERT_EQ(clock->pauses.size(), 2u);
    EXPECT_TRUE(clock->pauses[0] >= 600ms && clock->pauses[0] < 750ms);
    EXPECT_TRUE(clock->pauses[1] >= 1200ms && clock->pauses[1] < 1500ms);
    EXPECT_TRUE(logged(QStringLiteral("[ai] provider was busy, retrying")));
    EXPECT_TRUE(logged(QStringLiteral("attempt=3 of=3")));
    // The error that comes out at the end is still the provider's own failure, so its status and
    // the message from its body reach the text the user sees.
    EXPECT_EQ(describeAiError(reply.error, settings.baseUrl, settings.providerId).text,
              QStringLiteral("API error 503 — The engine is currently overloaded"));
}

TEST(BusyRetryEndToEnd, ARetryAfterOfThirtySecondsWaitsEight) {
    ScriptedServer server("/v1/chat/completions",
                          {{429, R"({"error":{"message":"slow down"}})", "application/json", {{"Retry-After", "30"}}},
                           {200, kOpenAiReply}});
    auto clock = std::make_shared<RecordingClock>();

    const Collected reply = runTask(collect(clientWith(clock)->stream(
        CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))},
        settingsFor("openai", server.baseUrl()))));

    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text, QStringLiteral("Hi"));
    EXPECT_EQ(server.posts(), 2u);
    // The 30 seconds asked for are cut to 8, and the exact value shows that no jitter was added.
    // One pause also means that the second post succeeded.
    EXPECT_EQ(clock->pauses, std::vector<milliseconds>{8000ms});
}

TEST(BusyRetryEndToEnd, AnOverloadEventBeforeAnyTextIsRetried) {
    // The overload comes inside a stream that began with status 200, so the status alone cannot
    // reveal it. No text has been handed on yet, which means a second post can replace the first
    // without the caller noticing.
    const std::string overloaded = sse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    const std::string reply = sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
                              sse(R"({"type":"message_stop"})");
    ScriptedServer server("/v1/messages", {{200, overloaded}, {200, reply}});
    auto clock = std::make_shared<RecordingClock>();

    const Collected collected = runTask(collect(clientWith(clock)->stream(
        CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))},
        settingsFor("anthropic", server.baseUrl()))));

    ASSERT_FALSE(collected.error);
    EXPECT_EQ(collected.text, QStringLiteral("Hi"));
    EXPECT_EQ(server.posts(), 2u);
    EXPECT_EQ(clock->pauses.size(), 1u);
}

// The same overload event as in the test before, but after a piece of text. The caller already
// holds "Hi", and a new post would begin the reply again and deliver it twice, so the error is
// passed on along with the text.
TEST(BusyRetryEndToEnd, AnOverloadEventAfterTextIsNotRetried) {
    const std::string reply = sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
                              sse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    ScriptedServer server("/v1/messages", {{200, reply}});
    auto clock = std::make_shared<RecordingClock>();

    const Collected collected = runTask(collect(clientWith(clock)->stream(
        CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))},
        settingsFor("anthropic", server.baseUrl()))));

    ASSERT_TRUE(collected.error);
    EXPECT_EQ(collected.text, QStringLiteral("Hi"));
    EXPECT_EQ(server.posts(), 1u);
    EXPECT_TRUE(clock->pauses.empty());
}

TEST(BusyRetryEndToEnd, AnExhaustedQuotaGivesTheCreditTextAfterOnePost) {
    // By its status alone a 429 would be retried. The quota wording in the body wins, because
    // waiting does not bring credit back, so there is one post and no pause.
    ScriptedServer server(
        "/v1/chat/completions",
        {{429, R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota"}})", "application/json"}});
    auto clock = std::make_shared<RecordingClock>();
    const AiSettings settings = settingsFor("openai", server.baseUrl());

    const Collected reply = runTask(collect(clientWith(clock)->stream(
        CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))}, settings)));

    ASSERT_TRUE(reply.error);
    EXPECT_EQ(server.posts(), 1u);
    EXPECT_TRUE(clock->pauses.empty());
    EXPECT_EQ(describeAiError(reply.error, settings.baseUrl, settings.providerId).text,
              QStringLiteral("OpenAI has no API credit left on this account. Add credit at platform.openai.com "
                             "(Settings → Billing) — the app and your API key are both fine, and waiting will not clear "
                             "this."));
}

TEST(BusyRetryEndToEnd, ALocalRuntimeIsAskedOnce) {
    // The base URL ends in /v1, but the ollama provider posts its chat to /api/chat next to it, so
    // the script has to listen there. If the path did not match, the server would count a post all
    // the same but answer with a status of its own.
    ScriptedServer server("/api/chat", {{503, R"({"error":"busy"})", "application/json"}});
    auto clock = std::make_shared<RecordingClock>();

    const Collected reply = runTask(collect(clientWith(clock)->stream(
        CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))},
        settingsFor("ollama", server.baseUrl()))));

    ASSERT_TRUE(reply.error);
    EXPECT_EQ(server.posts(), 1u);
    EXPECT_TRUE(clock->pauses.empty());
}

// Fails the test when anything tries to open a request.
class RefusingNetworkAccessManager final : public QNetworkAccessManager {
protected:
    // ADD_FAILURE records the failure and lets the test go on, so a reply object still has to be
    // returned. The request is pointed at this machine instead of its real address, which keeps
    // even a failing run from reaching the public host.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
        ADD_FAILURE() << "a request was created for " << request.url().toString().toStdString();
        return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:9/"))),
                                                    data);
    }
};

TEST(RequestGuardsEndToEnd, PlainHttpToAPublicHostNeverReachesTheNetwork) {
    RefusingNetworkAccessManager manager;
    // The manager is a local of this test and is installed for shared use. It has to be taken out
    // again before it is destroyed, which is why the reset comes right after the last call and
    // ahead of the assertions: an ASSERT that returns early would otherwise leave a dangling
    // pointer behind.
    useNetworkAccessManager(&manager);
    const AiSettings settings = settingsFor("openai", QStringLiteral("http://api.example.com/v1"));
    auto client = std::make_shared<LlmClient>();

    const Collected reply = runTask(collect(
        client->stream(CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))}, settings)));
    // The call stands outside the try block, so the refusal must arrive through the task when it
    // is awaited and not as an exception from the call itself.
    auto completing = client->complete({wire(ChatMessage::user(QStringLiteral("Hi")))}, settings);
    std::exception_ptr completeError;
    try {
        runTask(std::move(completing));
    } catch (...) {
        completeError = std::current_exception();
    }
    // Here the error comes back as a value beside the models, so no catch is needed.
    const auto [listError, models] = runTask(listProviderModels(settings));
    useNetworkAccessManager(nullptr);

    // Streaming, whole replies and the model list each have to refuse with the same text. A
    // missing error would mean that one of them went ahead with the request.
    for (const std::exception_ptr& error : {reply.error, completeError, listError}) {
        ASSERT_TRUE(error);
        EXPECT_EQ(describeAiError(error, settings.baseUrl, settings.providerId).text,
                  QStringLiteral("Refusing to send map content unencrypted to api.example.com. Use https://, or point "
                                 "at a server on your own network."));
    }
    EXPECT_TRUE(models.isEmpty());
}

// --- error bodies -----------------------------------------------------------------------------

// Serves an error status whose body is far larger than anyone reads, in pieces of the given size
// (before compression), and counts what went out before the client hung up. A gzip body is
// inflated by Qt as it is read.
class HugeErrorBody {
public:
    // Counted before compression. This is how much goes out to a client that never hangs up.
    static constexpr size_t kSize = 150'000'000;

    HugeErrorBody(bool gzip, size_t pieceSize) {
        // The flags are captured by value because the handler runs after the constructor has
        // returned, when its parameters no longer exist.
        const auto handler = [this, gzip, pieceSize](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            if (gzip) response.set_header("Content-Encoding", "gzip");
            // A type the test server never compresses itself.
            response.set_chunked_content_provider("application/octet-stream", [this, gzip, pieceSize](
                                                                                  size_t, httplib::DataSink& sink) {
                // One piece is built for each request and then sent again and again. It is at
                // least pieceSize long and can go over by part of a line, which is why the code
                // below uses piece.size(). The changing number is unsigned, so its overflow wraps
                // in a defined way.
                std::string piece;
                // Compresses, but not so well that Qt takes it for a decompression bomb.
                for (unsigned n = 1; piece.size() < pieceSize; n = n * 1103515245 + 12345)
                    piece += "{\"error\":\"busy " + std::to_string(n) + "\"}\n";
                z_stream deflater{};
                // In zlib, adding 16 to the window bits of 15 selects a gzip header instead of a
                // zlib one, which matches the Content-Encoding header set above.
                deflateInit2(&deflater, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
                // Larger than the piece, so that the output of one deflate call fits although the
                // flush adds a few bytes of its own.
                std::string out(pieceSize + 1024, '\0');
                bool open = true;
                // Ends either when the whole size has gone out or when a write fails because the
                // client has closed the connection.
                while (open && written_ < kSize) {
                    std::string_view wire = piece;
                    if (gzip) {
                        deflater.next_in = reinterpret_cast<Bytef*>(piece.data());
                        deflater.avail_in = uInt(piece.size());
                        deflater.next_out = reinterpret_cast<Bytef*>(out.data());
                        deflater.avail_out = uInt(out.size());
                        // The sync flush pushes out everything compressed so far. Without it zlib
                        // could hold data back, and the client would receive nothing for a while
                        // although written_ had grown.
                        deflate(&deflater, Z_SYNC_FLUSH);
                        // The bytes produced are the room offered less the room left over.
                        wire = std::string_view(out.data(), out.size() - deflater.avail_out);
                    }
                    open = sink.write(wire.data(), wire.size());
                    // Counts the uncompressed piece even for gzip, so that one bound serves every
                    // case. A piece whose write failed is counted too.
                    written_ += piece.size();
                    // Leaves the client a moment to hang up between pieces. Without a pause much
                    // more could pile up in the socket buffers before the hang-up is noticed.
                    std::this_thread::sleep_for(1ms);
                }
                // Placed after the loop so that the zlib state is freed whichever way the loop
                // ended.
                deflateEnd(&deflater);
                // The end of the body is marked only on a connection that is still open. Returning
                // false tells the HTTP server that the transfer was broken off.
                if (open) sink.done();
                return open;
            });
        };
        // The first path is the one LlmClient posts to, and the second serves the test that uses
        // HttpClient directly.
        http_.server().Post("/v1/chat/completions", handler);
        http_.server().Post("/body", handler);
        http_.start();
    }

    QString baseUrl() const { return http_.baseUrl(); }
    // Bytes before compression.
    size_t written() const { return written_; }

private:
    LocalHttpServer http_;
    // Added to on a server thread and read by the test while the transfer may still be running.
    std::atomic<size_t> written_{0};
};

struct HugeBodyCase {
    bool gzip;
    size_t pieceSize;
    std::string name() const { return std::string(gzip ? "gzip" : "plain") + " in pieces of " + std::to_string(pieceSize); }
};
// The piece sizes lie on both sides of the 64 KiB limit: 16 KiB pieces have to be added up to
// reach it, while one 4 MiB piece passes it at once.
constexpr HugeBodyCase kHugeBodies[] = {{false, 16 * 1024}, {false, 4 * 1024 * 1024}, {true, 16 * 1024}, {true, 4 * 1024 * 1024}};

// A task cannot hold an exception_ptr as its value.
struct Outcome {
    std::exception_ptr error;
};

// Client and settings are taken by value, so the coroutine holds its own share of them across its
// awaits. An empty outcome means that nothing failed, which the caller treats as a failed test.
QCoro::Task<Outcome> failureOf(std::shared_ptr<LlmClient> client, AiSettings settings, bool streamed) {
    try {
        if (streamed) {
            auto stream = client->stream(CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))},
                                         settings);
            // Asking for the first piece is enough: the error status has to surface before there
            // is any text.
            co_await stream.begin();
        } else {
            auto completing = client->complete({wire(ChatMessage::user(QStringLiteral("Hi")))}, settings);
            co_await std::move(completing);
        }
    } catch (...) {
        co_return Outcome{std::current_exception()};
    }
    co_return Outcome{};
}

// Only the first 64 KiB of an error body is taken in, and the transfer ends there: the rest is
// never downloaded, streamed or not, in small pieces or large ones, plain or compressed. Whether
// Qt's network thread bounds the reply in time races with the answer, so each case runs a few
// times.
TEST(ErrorBody, AHugeErrorBodyIsReadOnlyUpTo64KiB) {
    for (int round = 0; round < 4; ++round)
        for (const HugeBodyCase& body : kHugeBodies)
            for (const bool streamed : {true, false}) {
                SCOPED_TRACE(body.name() + (streamed ? ", streamed" : ", whole") + ", round " + std::to_string(round));
                HugeErrorBody server(body.gzip, body.pieceSize);
                const AiSettings settings = settingsFor("openai", server.baseUrl() + QStringLiteral("/v1"));
                auto client = std::make_shared<LlmClient>();
                // A 500 from openai counts as busy, so with the retry rule in place the client
                // would post again. Each further post would add to the same written() count and
                // blur what one transfer took in.
                client->steps.busyRetryDelay = nullptr;

                const std::exception_ptr error = runTask(failureOf(client, settings, streamed)).error;

                ASSERT_TRUE(error);
                // Only an HttpFailure is caught. An error of another type leaves the test body,
                // and gtest reports it as a failure.
                try {
                    std::rethrow_exception(error);
                } catch (const HttpFailure& failure) {
                    ASSERT_TRUE(failure.response());
                    EXPECT_EQ(failure.response()->statusCode, 500);
                    // Exactly the limit and not merely at most the limit: the body is far longer,
                    // so a shorter result would mean that the read gave up early.
                    EXPECT_EQ(failure.response()->body.size(), kErrorBodyLimit);
                }
                // The bound is 15,000,000 bytes. It leaves room for what is on its way when the
                // client hangs up: three pieces of 4 MiB come to about 12.6 million, while a
                // fourth would go past it.
                EXPECT_LT(server.written(), HugeErrorBody::kSize / 10) << "sent " << server.written();
            }
}

// Whatever Qt holds of a body, inflated or not, one read hands over no more than it asks for.
TEST(ErrorBody, OneReadOfAStreamedBodyTakesNoMoreThanItAsksFor) {
    for (const HugeBodyCase& body : kHugeBodies) {
        SCOPED_TRACE(body.name());
        HugeErrorBody server(body.gzip, body.pieceSize);
        HttpClientOptions options;
        options.baseUrl = server.baseUrl();
        HttpClient client(options);
        auto opening = client.openStream("POST", QStringLiteral("/body"), QByteArray("{}"));
        const std::unique_ptr<HttpBodyStream> stream = runTask(std::move(opening));
        // Lets Qt take in what it will before anything is read.
        spinFor(200ms);
        // A chunk may be shorter than what was asked for, so only the upper bound is checked. The
        // last size is tiny, so bytes that Qt already holds must stay behind for a later read.
        for (const qsizetype asked : {kStreamChunkLimit, kErrorBodyLimit, qsizetype(100)}) {
            const HttpBodyStream::Chunk chunk = runTask(stream->next(5s, asked));
            ASSERT_EQ(chunk.status, HttpBodyStream::Status::data);
            EXPECT_LE(chunk.bytes.size(), asked);
        }
        // A read that names no size is bounded by kStreamChunkLimit.
        const HttpBodyStream::Chunk unasked = runTask(stream->next(5s));
        EXPECT_LE(unasked.bytes.size(), kStreamChunkLimit);
    }
}

// A body that stops arriving ends the read after the chunk wait instead of holding the request.
// Qt keeps an error status's body until the reply ends, so what arrived before the stall may
// not be readable yet: only a prefix of it can come back.
TEST(ErrorBody, AStalledErrorBodyEndsTheReadAfterTheChunkWait) {
    LocalHttpServer http;
    // Holds the server's handler inside its answer until the test has finished reading.
    std::atomic<bool> release{false};
    http.server().Post("/x", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        response.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            // Eight characters and one byte that is never valid in UTF-8, nine bytes in all.
            // Decoding turns that byte into the replacement character expected below.
            sink.write("partial \xff", 9);
            while (!release) std::this_thread::sleep_for(5ms);
            sink.done();
            return true;
        });
    });
    http.start();
    HttpClientOptions options;
    options.baseUrl = http.baseUrl();
    HttpClient client(options);

    auto opening = client.openStream("POST", QStringLiteral("/x"), QByteArray("{}"));
    const std::unique_ptr<HttpBodyStream> stream = runTask(std::move(opening));
    // The status comes with the headers, so it is known although the body never finishes.
    ASSERT_EQ(stream->response().statusCode, 503);
    // The stall is what is tested, so the chunk wait is short rather than 5 s.
    const QString body = runTask(readErrorBody(*stream, 50ms));
    // Set only after the read has ended. The handler's loop waits for this flag, and the server
    // could not finish its request without it.
    release = true;

    // The comparison runs from the full text to the body, so any prefix passes, the empty one
    // included.
    EXPECT_TRUE(QString(QStringLiteral("partial ") + QChar(QChar::ReplacementCharacter)).startsWith(body)) << body.toStdString();
    EXPECT_TRUE(logged(QStringLiteral("[ai] error body truncated")));
}

}  // namespace
}  // namespace tarnwell
