// A model server's JSON nested 100,000 levels deep is refused as it is read, on every road and in
// every dialect, with a text: a value that deep is never built, since copying or writing one
// recurses once per level, past what a thread's stack holds.

#include "app/llm/connection_test.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_client.h"
#include "tests/llm/consented_settings.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::consentedSettings;
using test::runTask;

const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');
// An answer every dialect reads as whole, the deep value beside each member it reads.
const std::string kWhole = R"({"data":[{"id":"m","x":)" + kDeep + R"(}],"models":[{"name":"m","x":)" + kDeep +
                           R"(}],"choices":[{"message":{"content":"hi","x":)" + kDeep +
                           R"(}}],"content":[{"type":"text","text":"hi","x":)" + kDeep +
                           R"(}],"message":{"content":"hi","x":)" + kDeep + R"(},"done":true})";

// Answers every request with the deep value: a whole answer, or a stream in the dialect's framing
// whose one event holds it, then the end marker.
class DeepServer {
public:
    explicit DeepServer(bool ndjson) {
        const auto handler = [ndjson](const httplib::Request& request, httplib::Response& response) {
            if (request.body.find(R"("stream":true)") == std::string::npos)
                response.set_content(kWhole, "application/json");
            else if (ndjson)
                response.set_content(R"({"message":{"content":"hi","x":)" + kDeep + "},\"done\":false}\n" +
                                         R"({"message":{"content":""},"done":true})" + "\n",
                                     "application/x-ndjson");
            else
                response.set_content(
                    R"(data: {"choices":[{"delta":{"content":"hi","x":)" + kDeep + "}}]}\n\n" +
                        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi","x":)" +
                        kDeep + "}}\n\ndata: [DONE]\n\ndata: {\"type\":\"message_stop\"}\n\n",
                    "text/event-stream");
        };
        http_.server().Get(".*", handler);
        http_.server().Post(".*", handler);
        http_.start();
    }
    QString baseUrl() const { return http_.baseUrl(); }

private:
    test::LocalHttpServer http_;
};

QString textOf(std::exception_ptr error, const AiSettings& settings) {
    if (!error) return QStringLiteral("no failure");
    return describeAiError(error, settings.baseUrl, settings.providerId).text;
}

QCoro::Task<QString> completionOutcome(AiSettings settings) {
    auto client = std::make_shared<LlmClient>();
    client->steps.busyRetryDelay = nullptr;
    try {
        auto completing = client->complete({wire(ChatMessage::user(QStringLiteral("Hi")))}, settings);
        co_return QStringLiteral("OK: ") + co_await std::move(completing);
    } catch (...) {
        co_return textOf(std::current_exception(), settings);
    }
}

QCoro::Task<QString> streamOutcome(AiSettings settings) {
    auto client = std::make_shared<LlmClient>();
    client->steps.busyRetryDelay = nullptr;
    QString text;
    try {
        auto pieces =
            client->stream(CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))}, settings);
        for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) text += (*it).text;
    } catch (...) {
        co_return textOf(std::current_exception(), settings);
    }
    co_return QStringLiteral("OK: ") + text;
}

TEST(DeepAnswers, AreRefusedWithATextOnEveryRoad) {
    const QString tooDeep = QStringLiteral(
        "The server's answer nests more than 512 levels deep, far deeper than any model answer, so the app stopped "
        "reading it. Check the base URL in Settings: it may not point at a model server.");
    const struct {
        const char* provider;
        const char* path;
    } cases[] = {{"openai", "/v1"}, {"lmstudio", "/v1"}, {"anthropic", "/v1"}, {"ollama", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        DeepServer server(std::string(c.provider) == "ollama");
        const AiSettings settings = consentedSettings(c.provider, server.baseUrl() + QString::fromLatin1(c.path));

        EXPECT_EQ(runTask(completionOutcome(settings)), tooDeep);
        EXPECT_EQ(runTask(streamOutcome(settings)), tooDeep);
        const auto [error, ids] = runTask(listProviderModels(settings));
        EXPECT_TRUE(ids.isEmpty());
        EXPECT_EQ(textOf(error, settings), tooDeep);

        ConnectionTestNotifier notifier;
        runTask(notifier.run(settings));
        EXPECT_TRUE(notifier.state().failedStage);
        EXPECT_EQ(notifier.state().errorMessage.value_or(QString()), tooDeep);
    }
}

}  // namespace
}  // namespace tarnwell
