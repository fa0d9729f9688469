// Answers that are not streamed are bounded: a body far larger than what the request reads fails
// at its limit without being downloaded, and one that trickles ends within its total time limit.

#include "app/core/http/http_client.h"
#include "app/llm/connection_test.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_client.h"
#include "tests/llm/consented_settings.h"
#include "tests/support/gzipped.h"
#include "tests/support/held_http_limits.h"
#include "tests/support/local_http_server.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/run_task.h"
#include "tests/support/trickling_answer.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::consentedSettings;
using test::LocalHttpServer;
using test::RawHttpServer;
using test::runTask;
using test::TricklingAnswer;

// Serves every request with `head`, then `fill` bytes of the text inside it, then `tail`: a valid
// answer of any size, in pieces of 1 MiB, counting what went out before the client hung up.
class HugeAnswer {
public:
    HugeAnswer(std::string head, size_t fill, std::string tail) {
        const auto handler = [this, head, fill, tail](const httplib::Request&, httplib::Response& response) {
            // A type the test server never compresses itself.
            response.set_chunked_content_provider("application/octet-stream", [this, head, fill, tail](size_t,
                                                                                                   httplib::DataSink& sink) {
                const std::string piece(1 << 20, 'x');
                bool open = sink.write(head.data(), head.size());
                for (size_t sent = 0; open && sent < fill; sent += piece.size()) {
                    open = sink.write(piece.data(), piece.size());
                    written_ += piece.size();
                }
                if (open) open = sink.write(tail.data(), tail.size());
                if (open) sink.done();
                return open;
            });
        };
        http_.server().Post(".*", handler);
        http_.server().Get(".*", handler);
        http_.start();
    }
    QString baseUrl() const { return http_.baseUrl(); }
    size_t written() const { return written_; }

private:
    LocalHttpServer http_;
    std::atomic<size_t> written_{0};
};

constexpr size_t kHuge = 64u << 20;

struct Outcome {
    QString reply;
    std::exception_ptr error;
};

QCoro::Task<Outcome> completion(AiSettings settings) {
    auto client = std::make_shared<LlmClient>();
    client->steps.busyRetryDelay = nullptr;
    Outcome outcome;
    try {
        auto completing = client->complete({wire(ChatMessage::user(QStringLiteral("Hi")))}, settings);
        outcome.reply = co_await std::move(completing);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

HttpFailureKind kindOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        return failure.kind();
    } catch (...) {
    }
    ADD_FAILURE() << "not an HTTP failure";
    return HttpFailureKind::unknown;
}

TEST(AnswerLimits, AHugeAnswerFailsAtItsLimitWithoutBeingDownloaded) {
    const struct {
        const char* name;
        const char* provider;
        const char* path;
        std::string head;
        std::string tail;
    } cases[] = {
        {"OpenAI-compatible completion", "openai", "/v1", R"({"choices":[{"message":{"content":")", R"("}}]})"},
        {"Anthropic completion", "anthropic", "/v1", R"({"content":[{"type":"text","text":")", R"("}]})"},
        {"Ollama completion", "ollama", "", R"({"message":{"content":")", R"("},"done":true})"},
        {"model list", "custom", "/v1", R"({"data":[{"id":")", R"("}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HugeAnswer server(c.head, kHuge, c.tail);
        const AiSettings settings = consentedSettings(c.provider, server.baseUrl() + QString::fromLatin1(c.path));
        std::exception_ptr error;
        if (std::string(c.name) == "model list") {
            error = runTask(listProviderModels(settings)).first;
        } else {
            const Outcome outcome = runTask(completion(settings));
            EXPECT_TRUE(outcome.reply.isEmpty()) << outcome.reply.size() << " characters";
            error = outcome.error;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(kindOf(error), HttpFailureKind::tooLarge);
        EXPECT_TRUE(describeAiError(error, settings.baseUrl, settings.providerId)
                        .text.contains(QStringLiteral("was far larger than any model answer")));
        EXPECT_LT(server.written(), kHuge / 2) << "sent " << server.written();
    }
}

// The total limit runs out once the answer has begun: the list ends there, long before the
// trickle would have completed it, and says that no complete answer came in time.
TEST(AnswerLimits, AModelListThatTricklesEndsWithinItsTotalLimit) {
    test::HeldHttpClock limits;
    test::AnswerHeadersWatch answered([clock = limits.clock] { clock->fireAll(); });
    TricklingAnswer server(R"({"data":[{"id":"m"})", "]}");
    const AiSettings settings = consentedSettings("custom", server.baseUrl() + QStringLiteral("/v1"));

    const auto [error, ids] = runTask(listProviderModels(settings));

    EXPECT_TRUE(ids.isEmpty());
    ASSERT_TRUE(error);
    EXPECT_EQ(kindOf(error), HttpFailureKind::receiveTimeout);
    EXPECT_EQ(describeAiError(error, settings.baseUrl).details, QStringLiteral("No complete answer within 10 s"));

    // The connection test's endpoint stage is that model list.
    ConnectionTestNotifier notifier;
    runTask(notifier.run(settings));
    EXPECT_EQ(notifier.state().failedStage, LlmDiagnosticStage::endpoint);
    EXPECT_EQ(notifier.state().rawDetails.value_or(QString()), QStringLiteral("No complete answer within 10 s"));
}

// The body limit holds however the answer is framed: what it states, chunks that grow, a gzip
// body that inflates. An answer exactly at the limit is whole. A stated length past the limit
// with a body that never ends still fails at once.
TEST(AnswerLimits, TheBodyLimitHoldsHoweverTheAnswerIsFramed) {
    constexpr qsizetype kLimit = 1000;
    const auto chunked = [](const std::string& chunk, int times) {
        std::string body;
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        for (int i = 0; i < times; ++i) body += size + chunk + "\r\n";
        return body + "0\r\n\r\n";
    };
    const auto gzip = [](qsizetype size) { return test::gzipped(QByteArray(size, ' ')).toStdString(); };
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        bool hold;  // keeps the connection open after the body
        qsizetype taken;  // -1: fails as too large
    };
    const Case cases[] = {
        {"stated length at the limit", "Content-Length: 1000\r\n", std::string(1000, ' '), false, 1000},
        {"stated length past the limit", "Content-Length: 1001\r\n", std::string(1001, ' '), false, -1},
        {"stated length far past, never sent", "Content-Length: 999999999999\r\n", std::string(2000, ' '), true, -1},
        {"chunks at the limit", "Transfer-Encoding: chunked\r\n", chunked(std::string(500, ' '), 2), false, 1000},
        {"chunks that grow past it", "Transfer-Encoding: chunked\r\n", chunked(std::string(500, ' '), 3), true, -1},
        {"gzip at the limit", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip(1000).size()) + "\r\n",
         gzip(1000), false, 1000},
        {"gzip that inflates past it",
         "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip(1 << 20).size()) + "\r\n",
         gzip(1 << 20), false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server([&c](RawHttpServer& raw, int connection, const std::string&) {
            if (!RawHttpServer::write(connection, "HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body) || !c.hold) return;
            raw.trickle(connection, std::string(600, ' '), 50ms);
        });
        HttpClientOptions options;
        options.baseUrl = server.baseUrl();
        HttpClient http(options);
        HttpRequestOptions request;
        request.bodyLimit = kLimit;
        try {
            const HttpResponse response = runTask(http.get(QStringLiteral("/"), request));
            EXPECT_EQ(response.body.size(), c.taken);
        } catch (const HttpFailure& failure) {
            EXPECT_EQ(c.taken, -1) << failure.what();
            EXPECT_EQ(failure.kind(), HttpFailureKind::tooLarge) << failure.what();
        }
    }
}

}  // namespace
}  // namespace tarnwell
