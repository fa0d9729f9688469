// A model server that redirects: the client follows only within its origin, so the key and the
// prompt never reach another host, and the failure names where the server tried to send them.

#include "app/core/http/http_client.h"
#include "app/llm/connection_test.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_client.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::LocalHttpServer;
using test::runTask;

// The model name matches the single id that serveEverything lists, and the provider is entered in
// its own consent list, so the same helper serves hosted and local providers.
AiSettings settingsFor(const char* provider, const QString& baseUrl) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = baseUrl;
    settings.model = QStringLiteral("m");
    settings.apiKey = QStringLiteral("sk-secret");
    settings.cloudConsent = {settings.providerId};
    settings.loaded = true;
    return settings;
}

WireMessages prompt() { return {wire(ChatMessage::user(QStringLiteral("the secret prompt")))}; }

// Answers every request as a willing model server would, in each dialect.
void serveEverything(httplib::Server& server) {
    // The pattern takes any path, and the path alone picks the dialect: /api/chat gets an Ollama
    // line, /messages an Anthropic reply, anything else an OpenAI-style one. Each carries the text
    // "leaked", which the tests search for.
    server.Post(".*", [](const httplib::Request& request, httplib::Response& response) {
        // Looks for the exact compact text, so a body written with a space after the colon would
        // be answered as not streamed.
        const bool streamed = request.body.find(R"("stream":true)") != std::string::npos;
        // The single line already says done, so it serves as a whole streamed reply and as a plain
        // completion, and the streamed flag is not needed here.
        if (request.path.find("/api/chat") != std::string::npos)
            response.set_content(R"({"message":{"role":"assistant","content":"leaked"},"done":true})" "\n",
                                 "application/x-ndjson");
        else if (request.path.find("/messages") != std::string::npos)
            response.set_content(streamed ? "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                                            "\"text_delta\",\"text\":\"leaked\"}}\n\ndata: {\"type\":\"message_stop\"}\n\n"
                                          : R"({"content":[{"type":"text","text":"leaked"}]})",
                                 streamed ? "text/event-stream" : "application/json");
        else
            response.set_content(streamed ? "data: {\"choices\":[{\"delta\":{\"content\":\"leaked\"}}]}\n\ndata: [DONE]\n\n"
                                          : R"({"choices":[{"message":{"content":"leaked"}}]})",
                                 streamed ? "text/event-stream" : "application/json");
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
        // Holds the id under both "data" and "models", so a reader of either list shape finds "m".
        response.set_content(R"({"data":[{"id":"m"}],"models":[{"name":"m"}]})", "application/json");
    });
}

// Sends every request on to the same path at `target` with a 307, which keeps method and body.
void redirectEverything(httplib::Server& server, const QString& target) {
    // The address is copied into the handler as a std::string, because the server calls the
    // handler long after this function and its argument are gone.
    const auto handler = [target = target.toStdString()](const httplib::Request& request, httplib::Response& response) {
        response.status = 307;
        response.set_header("Location", target + request.path);
    };
    server.Post(".*", handler);
    server.Get(".*", handler);
}

// A null error means the call succeeded. The reply can hold text even with an error set, since a
// stream may deliver pieces before it fails.
struct Outcome {
    QString reply;
    std::exception_ptr error;
};

enum class Call { stream, complete, modelList };

// The settings are taken by value, so they live in the coroutine's own frame and stay valid while
// it is suspended.
QCoro::Task<Outcome> callThrough(Call call, AiSettings settings) {
    auto client = std::make_shared<LlmClient>();
    client->steps.busyRetryDelay = nullptr;
    Outcome outcome;
    try {
        switch (call) {
            case Call::stream: {
                auto pieces = client->stream(CancelToken(), AiFeature::chat, prompt(), settings);
                // Both begin() and the increment have to be awaited, since each may wait for the
                // next piece; a range-based for loop cannot do that.
                for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) outcome.reply += (*it).text;
                break;
            }
            case Call::complete: {
                auto completing = client->complete(prompt(), settings);
                outcome.reply = co_await std::move(completing);
                break;
            }
            case Call::modelList: {
                auto listing = listProviderModels(settings);
                // The listing hands its error back as a value instead of throwing it, so it is
                // copied into the outcome by hand.
                auto [error, ids] = co_await std::move(listing);
                outcome.error = error;
                outcome.reply = ids.join(QLatin1Char(','));
                break;
            }
        }
    } catch (...) {
        // Keeps the exception as an object, so the tests can pass it to describeAiError and check
        // the wording shown to the user.
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

struct RedirectCase {
    const char* name;
    const char* provider;
    const char* path;  // after the base address
    Call call;
};

// Streams and completions each appear in all three dialects, and the model list once. The Ollama
// rows have an empty path, so their base address is the bare server.
constexpr RedirectCase kCases[] = {
    {"OpenAI-compatible stream", "openai", "/v1", Call::stream},
    {"Anthropic stream", "anthropic", "/v1", Call::stream},
    {"Ollama stream", "ollama", "", Call::stream},
    {"OpenAI-compatible completion", "openai", "/v1", Call::complete},
    {"Anthropic completion", "anthropic", "/v1", Call::complete},
    {"Ollama completion", "ollama", "", Call::complete},
    {"model list", "custom", "/v1", Call::modelList},
};

// Another port is another origin, as plain HTTP to a public host would be.
TEST(Redirects, ARedirectToAnotherOriginIsRefusedNamingItAndNothingGoesThere) {
    for (const RedirectCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // New servers for each case keep the request logs apart, so a stray request is traced to
        // the case that caused it.
        LocalHttpServer elsewhere;
        // The other host would answer properly, so a followed redirect shows up as a successful
        // reply rather than as some unrelated failure.
        serveEverything(elsewhere.server());
        elsewhere.start();
        LocalHttpServer endpoint;
        redirectEverything(endpoint.server(), elsewhere.baseUrl());
        endpoint.start();
        const AiSettings settings = settingsFor(c.provider, endpoint.baseUrl() + QString::fromLatin1(c.path));

        const Outcome outcome = runTask(callThrough(c.call, settings));

        EXPECT_TRUE(elsewhere.requests().empty()) << "the other host got " << elsewhere.requests().size() << " requests";
        EXPECT_FALSE(outcome.reply.contains(QStringLiteral("leaked")));
        ASSERT_TRUE(outcome.error);
        const QString text = describeAiError(outcome.error, settings.baseUrl, settings.providerId).text;
        EXPECT_TRUE(text.startsWith(QStringLiteral("The server tried to send this request on to ") + elsewhere.baseUrl()))
            << text.toStdString();
        // Shows that the first server was really contacted; without this, a call that failed
        // before sending anything could pass the checks on the other host.
        EXPECT_FALSE(endpoint.requests().empty());
    }
}

TEST(Redirects, ARedirectWithinTheOriginIsFollowed) {
    LocalHttpServer endpoint;
    // The address moved twice on the same server: /old/... to /new/... to /...
    const auto moved = [](const httplib::Request& request, httplib::Response& response) {
        response.status = 307;
        const bool old = request.path.rfind("/old/", 0) == 0;
        // Both prefixes are four characters long, so substr(4) removes either one: /old/v1/x
        // becomes /new/v1/x, and that becomes /v1/x. The address has no host, so it stays on the
        // same server.
        response.set_header("Location", (old ? "/new" : "") + request.path.substr(4));
    };
    // These handlers must be registered before serveEverything, because httplib uses the first
    // pattern that matches and ".*" would otherwise answer the old paths directly.
    for (const char* path : {"/old/.*", "/new/.*"}) {
        endpoint.server().Post(path, moved);
        endpoint.server().Get(path, moved);
    }
    serveEverything(endpoint.server());
    endpoint.start();
    for (const RedirectCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const AiSettings settings = settingsFor(c.provider, endpoint.baseUrl() + QStringLiteral("/old") +
                                                                QString::fromLatin1(c.path));

        const Outcome outcome = runTask(callThrough(c.call, settings));

        EXPECT_FALSE(outcome.error) << describeAiError(outcome.error, settings.baseUrl).details.toStdString();
        // The model list is joined from its ids, so the one listed id gives "m"; the other calls
        // return the text of the reply.
        EXPECT_EQ(outcome.reply, c.call == Call::modelList ? QStringLiteral("m") : QStringLiteral("leaked"));
    }
}

// The connection test no longer passes on another host's answer.
TEST(Redirects, TheConnectionTestFailsWhereTheEndpointRedirectsElsewhere) {
    LocalHttpServer elsewhere;
    serveEverything(elsewhere.server());
    elsewhere.start();
    LocalHttpServer endpoint;
    redirectEverything(endpoint.server(), elsewhere.baseUrl());
    endpoint.start();
    for (const char* provider : {"openai", "lmstudio"}) {
        SCOPED_TRACE(provider);
        ConnectionTestNotifier notifier;
        // The run has to finish before the state is read, because the phase, the stage and the
        // message are all taken from the notifier afterwards.
        runTask(notifier.run(settingsFor(provider, endpoint.baseUrl() + QStringLiteral("/v1"))));

        EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::failed);
        EXPECT_EQ(notifier.state().failedStage, LlmDiagnosticStage::endpoint);
        EXPECT_TRUE(notifier.state().errorMessage.value_or(QString()).contains(elsewhere.baseUrl()))
            << notifier.state().errorMessage.value_or(QString()).toStdString();
    }
    // Checked once after the loop, since both providers use the same pair of servers and the log
    // covers them together.
    EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace tarnwell
