// A model server that redirects: the client follows only within its origin, so the key and the
// prompt never reach another host, and the failure names where the server tried to send them.

#include "app/core/http/http_client.h"
#include "app/llm/connection_test.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_client.h"
#include "tests/llm/consented_settings.h"
#include "tests/support/local_http_server.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace tarnwell {
namespace {

using test::consentedSettings;
using test::LocalHttpServer;
using test::RawHttpServer;
using test::runTask;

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
        LocalHttpServer elsewhere;
        serveEverything(elsewhere.server());
        elsewhere.start();
        LocalHttpServer endpoint;
        redirectEverything(endpoint.server(), elsewhere.baseUrl());
        endpoint.start();
        const AiSettings settings =
            consentedSettings(c.provider, endpoint.baseUrl() + QString::fromLatin1(c.path), "sk-secret");

        const Outcome outcome = runTask(callThrough(c.call, settings));

        EXPECT_TRUE(elsewhere.requests().empty()) << "the other host got " << elsewhere.requests().size() << " requests";
        EXPECT_FALSE(outcome.reply.contains(QStringLiteral("leaked")));
        ASSERT_TRUE(outcome.error);
        const QString text = describeAiError(outcome.error, settings.baseUrl, settings.providerId).text;
        EXPECT_TRUE(text.startsWith(QStringLiteral("The server tried to send this request on to ") + elsewhere.baseUrl()))
            << text.toStdString();
        EXPECT_FALSE(endpoint.requests().empty());
    }
}

TEST(Redirects, ARedirectWithinTheOriginIsFollowed) {
    LocalHttpServer endpoint;
    // The address moved twice on the same server: /old/... to /new/... to /...
    const auto moved = [](const httplib::Request& request, httplib::Response& response) {
        response.status = 307;
        const bool old = request.path.rfind("/old/", 0) == 0;
        response.set_header("Location", (old ? "/new" : "") + request.path.substr(4));
    };
    for (const char* path : {"/old/.*", "/new/.*"}) {
        endpoint.server().Post(path, moved);
        endpoint.server().Get(path, moved);
    }
    serveEverything(endpoint.server());
    endpoint.start();
    for (const RedirectCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const AiSettings settings = consentedSettings(
            c.provider, endpoint.baseUrl() + QStringLiteral("/old") + QString::fromLatin1(c.path), "sk-secret");

        const Outcome outcome = runTask(callThrough(c.call, settings));

        EXPECT_FALSE(outcome.error) << describeAiError(outcome.error, settings.baseUrl).details.toStdString();
        EXPECT_EQ(outcome.reply, c.call == Call::modelList ? QStringLiteral("m") : QStringLiteral("leaked"));
    }
}

// A 301, 302 or 303 after a model request would turn it into a GET without the prompt; what that
// GET gets (here an empty 200) is no reply, so every road fails naming where it was sent.
TEST(Redirects, ARedirectThatWouldDropTheRequestForAGetIsAFailure) {
    for (const int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        LocalHttpServer endpoint;
        endpoint.server().Post(".*", [status](const httplib::Request& request, httplib::Response& response) {
            response.status = status;
            response.set_header("Location", "/elsewhere" + request.path);
        });
        endpoint.server().Get("/elsewhere/.*", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("", "application/json");
        });
        endpoint.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"data":[{"id":"m"}]})", "application/json");
        });
        endpoint.start();
        for (const RedirectCase& c : kCases) {
            if (c.call == Call::modelList) continue;
            SCOPED_TRACE(c.name);
            const AiSettings settings = consentedSettings(c.provider, endpoint.baseUrl() + QString::fromLatin1(c.path));
            const Outcome outcome = runTask(callThrough(c.call, settings));
            ASSERT_TRUE(outcome.error) << "taken as the reply: \"" << outcome.reply.toStdString() << "\"";
            const QString text = describeAiError(outcome.error, settings.baseUrl, settings.providerId).text;
            EXPECT_TRUE(text.startsWith(QStringLiteral("The server redirected the request to ") + endpoint.baseUrl() +
                                        QStringLiteral("/elsewhere/")))
                << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("an address that does not take it"))) << text.toStdString();
        }
        ConnectionTestNotifier notifier;
        runTask(notifier.run(consentedSettings("custom", endpoint.baseUrl() + QStringLiteral("/v1"))));
        EXPECT_EQ(notifier.state().failedStage, LlmDiagnosticStage::completion);
        EXPECT_TRUE(notifier.state().errorMessage.value_or(QString()).contains(
            QStringLiteral("an address that does not take it")))
            << notifier.state().errorMessage.value_or(QString()).toStdString();
        for (const auto& request : endpoint.requests()) EXPECT_NE(request.path.rfind("/elsewhere", 0), 0u);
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
        runTask(notifier.run(consentedSettings(provider, endpoint.baseUrl() + QStringLiteral("/v1"), "sk-secret")));

        EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::failed);
        EXPECT_EQ(notifier.state().failedStage, LlmDiagnosticStage::endpoint);
        EXPECT_TRUE(notifier.state().errorMessage.value_or(QString()).contains(elsewhere.baseUrl()))
            << notifier.state().errorMessage.value_or(QString()).toStdString();
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Every form of Location a hostile server can give: only the same scheme, host and port is
// followed, nothing at all reaches any other origin, and the failure names where it pointed
// without the user info. {port} is the endpoint's port, {other} another server's.
struct LocationCase {
    int status;
    const char* location;
    bool followed;
    const char* method;  // of the followed request
    HttpFailureKind refusal = HttpFailureKind::redirectRefused;
};

constexpr LocationCase kLocations[] = {
    {307, "http://127.0.0.1:{other}/x", false, ""},
    {308, "//127.0.0.1:{other}/x", false, ""},
    {302, "http://localhost:{port}/ok", false, ""},
    {301, "http://LOCALHOST:{other}/x", false, ""},
    {303, "https://127.0.0.1:{port}/ok", false, ""},
    {307, "http://user:pass@127.0.0.1:{other}/x", false, ""},
    {307, "http://127.0.0.1.:{port}/ok", false, ""},
    {307, "http://%31%32%37.0.0.1:{other}/x", false, ""},
    {307, "http://[::1]:{port}/ok", false, ""},
    {307, "http://[::1/x", false, ""},
    {307, "/hop", false, ""},  // the second hop leaves the origin
    {307, "/ok", true, "POST"},
    {308, "HTTP://127.0.0.1:{port}/ok", true, "POST"},
    // Sent on as a GET, the request would lose its body: no answer there answers it.
    {303, "ok", false, "", HttpFailureKind::redirectDropsBody},
    {301, "/ok", false, "", HttpFailureKind::redirectDropsBody},
    {302, "/ok", false, "", HttpFailureKind::redirectDropsBody},
};

TEST(Redirects, OnlyTheSameOriginIsFollowedWhateverTheLocationSays) {
    LocalHttpServer elsewhere;
    serveEverything(elsewhere.server());
    elsewhere.start();
    for (const LocationCase& c : kLocations) {
        SCOPED_TRACE(c.location);
        LocalHttpServer endpoint;
        const auto port = std::make_shared<int>(0);
        endpoint.server().Post("/start", [&c, port, &elsewhere](const httplib::Request&, httplib::Response& response) {
            QString location = QString::fromLatin1(c.location);
            location.replace(QStringLiteral("{port}"), QString::number(*port));
            location.replace(QStringLiteral("{other}"), elsewhere.baseUrl().section(QLatin1Char(':'), 2));
            response.status = c.status;
            response.set_header("Location", location.toStdString());
        });
        const auto fine = [](const httplib::Request&, httplib::Response& response) {
            response.set_content("fine", "text/plain");
        };
        endpoint.server().Post("/ok", fine);
        endpoint.server().Get("/ok", fine);
        redirectEverything(endpoint.server(), elsewhere.baseUrl());
        endpoint.start();
        *port = endpoint.baseUrl().section(QLatin1Char(':'), 2).toInt();
        HttpClientOptions options;
        options.baseUrl = endpoint.baseUrl();
        options.headers = {{"Authorization", "Bearer sk-secret"}, {"x-api-key", "sk-secret"}};
        options.sameOriginRedirects = true;
        HttpClient http(options);

        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "whole");
            std::optional<HttpFailure> failure;
            try {
                if (streamed) runTask(http.openStream("POST", QStringLiteral("/start?key=sk-secret"), "the secret prompt"));
                else runTask(http.send("POST", QStringLiteral("/start?key=sk-secret"), "the secret prompt"));
            } catch (const HttpFailure& error) {
                failure = error;
            }
            EXPECT_TRUE(elsewhere.requests().empty());
            if (c.followed) {
                EXPECT_FALSE(failure) << failure->what();
                const auto requests = endpoint.requests();
                ASSERT_FALSE(requests.empty());
                EXPECT_EQ(requests.back().path, "/ok");
                EXPECT_EQ(requests.back().method, c.method);
                EXPECT_EQ(requests.back().body, c.method == std::string("POST") ? "the secret prompt" : "");
            } else {
                ASSERT_TRUE(failure);
                EXPECT_EQ(failure->kind(), c.refusal) << failure->what();
                EXPECT_FALSE(failure->redirectTarget().isEmpty()) << "names nothing";
                EXPECT_FALSE(QString::fromUtf8(failure->what()).contains(QStringLiteral("pass")));
                EXPECT_FALSE(QString::fromUtf8(failure->what()).contains(QStringLiteral("sk-secret")));
                for (const auto& request : endpoint.requests()) EXPECT_NE(request.path, "/ok");
            }
        }
    }
}

// A redirect whose body never ends is judged on its headers, for whole and streamed requests
// alike: the failure names where it pointed instead of waiting until the time-out.
TEST(Redirects, ARedirectIsJudgedWithoutWaitingForItsBody) {
    RawHttpServer server([](RawHttpServer& raw, int connection, const std::string&) {
        RawHttpServer::write(connection,
                             "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://evil.example/x\r\n"
                             "Content-Length: 1000\r\n\r\nabc");
        pollfd wait{connection, POLLIN, 0};
        while (!raw.stopping() && ::poll(&wait, 1, 100) == 0) {
        }
    });
    HttpClientOptions options;
    options.baseUrl = server.baseUrl();
    options.receiveTimeout = std::chrono::seconds(2);
    options.sameOriginRedirects = true;
    HttpClient http(options);
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        try {
            if (streamed) runTask(http.openStream("POST", QStringLiteral("/v1"), "the secret prompt"));
            else runTask(http.send("POST", QStringLiteral("/v1"), "the secret prompt"));
            ADD_FAILURE() << "the redirect was taken as the answer";
        } catch (const HttpFailure& failure) {
            EXPECT_EQ(failure.kind(), HttpFailureKind::redirectRefused) << failure.what();
            EXPECT_EQ(failure.redirectTarget(), QStringLiteral("http://evil.example/x"));
        }
    }
}

}  // namespace
}  // namespace tarnwell
