// Streamed replies from a server that writes exact bytes: a cut transfer gets the same outcome
// every time, a finish_reason ends a reply as [DONE] does, and odd answers are named for what
// they are.

#include "app/llm/connection_test.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_client.h"
#include "tests/llm/consented_settings.h"
#include "tests/support/gzipped.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <map>

namespace tarnwell {
namespace {

using test::consentedSettings;
using test::RawHttpServer;
using test::runTask;

// "OK: " and the text, or the user text of the failure.
QCoro::Task<QString> outcomeOf(AiSettings settings) {
    auto client = std::make_shared<LlmClient>();
    client->steps.busyRetryDelay = nullptr;
    QString text;
    try {
        auto pieces = client->stream(CancelToken(), AiFeature::chat, {wire(ChatMessage::user(QStringLiteral("Hi")))},
                                     settings);
        for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) text += (*it).text;
    } catch (...) {
        co_return describeAiError(std::current_exception(), settings.baseUrl, settings.providerId).text;
    }
    co_return QStringLiteral("OK: ") + text;
}

// Asks the server 40 times: a race in reading the cut would show as a second outcome.
void expectTheSameOutcomeEveryTime(RawHttpServer::Script script, const char* provider, const char* path,
                                   const QString& expected) {
    RawHttpServer server(std::move(script));
    const AiSettings settings = consentedSettings(provider, server.baseUrl() + QString::fromLatin1(path));
    std::map<QString, int> outcomes;
    for (int round = 0; round < 40; ++round) ++outcomes[runTask(outcomeOf(settings))];
    EXPECT_EQ(outcomes.size(), 1u);
    for (const auto& [outcome, times] : outcomes) EXPECT_EQ(outcome, expected) << times << " of 40";
}

// An answer with the head, its stated length `extra` bytes past the body, then the close.
RawHttpServer::Script answer(std::string head, std::string body, size_t extra = 0) {
    return [head = std::move(head), body = std::move(body), extra](RawHttpServer&, int connection, const std::string&) {
        RawHttpServer::write(connection, "HTTP/1.1 200 OK\r\n" + head + "Connection: close\r\nContent-Length: " +
                                             std::to_string(body.size() + extra) + "\r\n\r\n" + body);
    };
}

const std::string kSse = "Content-Type: text/event-stream\r\n";
const std::string kNdjson = "Content-Type: application/x-ndjson\r\n";

std::string openAi(const std::string& text) { return R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n"; }
std::string anthropic(const std::string& text) {
    return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}\n\n";
}
std::string ollama(const std::string& text, bool done = false) {
    return R"({"message":{"content":")" + text + "\"},\"done\":" + (done ? "true" : "false") + "}\n";
}

const QString kCutOff =
    QStringLiteral("The reply was cut off: the connection closed before the model finished it. Ask again.");

struct Case {
    const char* name;
    const char* provider;
    const char* path;
    std::string head;
    std::string body;
    size_t extra;
    QString outcome;
};

// The same bytes give the same outcome, also when the close lands while the answer is still on
// its way in, so each case runs many times.
TEST(HostileReplies, ACutTransferEndsTheSameWayEveryTime) {
    const std::vector<Case> cases{
        {"cut inside an event", "openai", "/v1", kSse, openAi("Half") + R"(data: {"choices":[{"del)", 500, kCutOff},
        {"cut inside an event", "lmstudio", "/v1", kSse, openAi("Half") + R"(data: {"choices":[{"del)", 500, kCutOff},
        {"cut inside an event", "anthropic", "/v1", kSse, anthropic("Half") + R"(data: {"type":"content_bl)", 500, kCutOff},
        {"cut inside a line", "ollama", "", kNdjson, ollama("Half") + R"({"message":{"con)", 500, kCutOff},
        {"whole, then closed short of its length", "openai", "/v1", kSse, openAi("Whole") + "data: [DONE]\n\n", 500,
         QStringLiteral("OK: Whole")},
        {"whole, then closed short of its length", "lmstudio", "/v1", kSse, openAi("Whole") + "data: [DONE]\n\n", 500,
         QStringLiteral("OK: Whole")},
        {"whole, then closed short of its length", "anthropic", "/v1", kSse,
         anthropic("Whole") + "data: {\"type\":\"message_stop\"}\n\n", 500, QStringLiteral("OK: Whole")},
        {"whole, then closed short of its length", "ollama", "", kNdjson, ollama("Whole") + ollama("", true), 500,
         QStringLiteral("OK: Whole")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + ", " + c.name);
        expectTheSameOutcomeEveryTime(answer(c.head, c.body, c.extra), c.provider, c.path, c.outcome);
    }
}

// As above for a chunked answer, the common framing of a stream: the close comes before the
// last chunk, inside one chunk or right after the whole reply.
TEST(HostileReplies, ACutChunkedTransferEndsTheSameWayEveryTime) {
    const auto cutChunked = [](std::string head, std::string body) -> RawHttpServer::Script {
        return [head = std::move(head), body = std::move(body)](RawHttpServer&, int connection, const std::string&) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", body.size() + 500);
            RawHttpServer::write(connection, "HTTP/1.1 200 OK\r\n" + head +
                                                 "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                 size + body);
        };
    };
    const std::vector<Case> cases{
        {"cut inside an event", "openai", "/v1", kSse, openAi("Half") + R"(data: {"choices":[{"del)", 0, kCutOff},
        {"cut between events", "openai", "/v1", kSse, openAi("Half"), 0, kCutOff},
        {"cut inside an event", "anthropic", "/v1", kSse, anthropic("Half") + R"(data: {"type":"content_bl)", 0, kCutOff},
        {"cut inside a line", "ollama", "", kNdjson, ollama("Half") + R"({"message":{"con)", 0, kCutOff},
        {"whole, then cut", "openai", "/v1", kSse, openAi("Whole") + "data: [DONE]\n\n", 0, QStringLiteral("OK: Whole")},
        {"whole, then cut", "anthropic", "/v1", kSse, anthropic("Whole") + "data: {\"type\":\"message_stop\"}\n\n", 0,
         QStringLiteral("OK: Whole")},
        {"whole, then cut", "ollama", "", kNdjson, ollama("Whole") + ollama("", true), 0, QStringLiteral("OK: Whole")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + ", " + c.name);
        expectTheSameOutcomeEveryTime(cutChunked(c.head, c.body), c.provider, c.path, c.outcome);
    }
}

// A chunk with a finish_reason ends the reply as [DONE] does; with neither, the reply was cut.
TEST(HostileReplies, AFinishReasonEndsAnOpenAiCompatibleReply) {
    const std::string finished = R"(data: {"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}]})"
                                 "\n\n";
    const std::vector<Case> cases{
        {"finish_reason, then a clean close", "openai", "/v1", kSse, openAi("Done") + finished, 0,
         QStringLiteral("OK: Done!")},
        {"finish_reason, then a clean close", "lmstudio", "/v1", kSse, openAi("Done") + finished, 0,
         QStringLiteral("OK: Done!")},
        {"finish_reason and lines after it", "custom", "/v1", kSse, openAi("Done") + finished + openAi("more"), 0,
         QStringLiteral("OK: Done!")},
        {"neither finish_reason nor [DONE]", "openai", "/v1", kSse, openAi("Half"), 0, kCutOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + ", " + c.name);
        RawHttpServer server(answer(c.head, c.body));
        EXPECT_EQ(runTask(outcomeOf(consentedSettings(c.provider, server.baseUrl() + QString::fromLatin1(c.path)))),
                  c.outcome);
    }
}

// Each odd answer is named for what it is, not as an empty reply, a cut-off or bad text.
TEST(HostileReplies, OddAnswersAreNamedForWhatTheyAre) {
    QByteArray bomb = test::gzipped(QByteArray(64 << 20, '\n'));
    const std::vector<Case> cases{
        {"a sign-in page of the network", "openai", "/v1", "Content-Type: text/html; charset=utf-8\r\n",
         "<!DOCTYPE html><html><body>Log in to use the Wi-Fi</body></html>\n", 0,
         QStringLiteral("The server answered with a web page, not a model reply. A sign-in page of the network, or a "
                        "website at this address, may be in the way: check the base URL in Settings.")},
        {"lines ended by a lone CR", "openai", "/v1", kSse,
         R"(data: {"choices":[{"delta":{"content":"Hi"}}]})" "\r\rdata: [DONE]\r\r", 0, QStringLiteral("OK: Hi")},
        {"lines ended by CR LF", "anthropic", "/v1", kSse,
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
         "\r\n\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n",
         0, QStringLiteral("OK: Hi")},
        {"a gzip bomb", "openai", "/v1", kSse + "Content-Encoding: gzip\r\n", bomb.toStdString(), 0,
         QStringLiteral("The answer from OpenAI could not be unpacked: its compression is broken. Try again; if it keeps "
                        "happening, check any proxy between this computer and OpenAI.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(answer(c.head, c.body));
        EXPECT_EQ(runTask(outcomeOf(consentedSettings(c.provider, server.baseUrl() + QString::fromLatin1(c.path)))),
                  c.outcome);
    }
}

// A bomb whose first bytes come a moment before the rest: what they inflate to, no text from its
// first line on, reaches the reader before Qt finds the bomb. The stream ends as the same bytes
// read whole do, not as bad text.
TEST(HostileReplies, AGzipBombSentInPiecesEndsAsItDoesReadWhole) {
    const std::string packed = test::gzipped(QByteArray("\xff\n").repeated(32 << 20)).toStdString();
    RawHttpServer server([packed](RawHttpServer& raw, int connection, const std::string&) {
        RawHttpServer::write(connection, "HTTP/1.1 200 OK\r\n" + kSse +
                                             "Content-Encoding: gzip\r\nConnection: close\r\nContent-Length: " +
                                             std::to_string(packed.size()) + "\r\n\r\n" + packed.substr(0, 2000));
        for (int i = 0; i < 30 && !raw.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        RawHttpServer::write(connection, packed.substr(2000));
    });
    const AiSettings settings = consentedSettings("openai", server.baseUrl() + QStringLiteral("/v1"));
    const QString unpacked =
        QStringLiteral("The answer from OpenAI could not be unpacked: its compression is broken. Try again; if it keeps "
                       "happening, check any proxy between this computer and OpenAI.");
    for (int round = 0; round < 3; ++round) EXPECT_EQ(runTask(outcomeOf(settings)), unpacked);
}

// A server that redirects in a loop, or to https on its plain port, is named for that.
TEST(HostileReplies, RedirectsThatLeadNowhereAreNamed) {
    RawHttpServer loop([](RawHttpServer&, int connection, const std::string&) {
        RawHttpServer::write(connection, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /v1/chat/completions\r\n"
                                         "Connection: close\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(
        runTask(outcomeOf(consentedSettings("openai", loop.baseUrl() + QStringLiteral("/v1")))),
        QStringLiteral("The server keeps redirecting the request in a loop, so no answer came. Check the base URL "
                       "in Settings."));
    RawHttpServer toHttps([](RawHttpServer& server, int connection, const std::string&) {
        const std::string secure = "https" + server.baseUrl().mid(4).toStdString();
        RawHttpServer::write(connection, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + secure +
                                             "/v1/chat/completions\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_TRUE(runTask(outcomeOf(consentedSettings("openai", toHttps.baseUrl() + QStringLiteral("/v1"))))
                    .startsWith(QStringLiteral("The server tried to send this request on to https://")));
}

// A model server's whole JSON answers (a list for a GET, a reply for a POST) with `head` among
// their headers. `missing`: bytes the stated length claims past the body before the close;
// `held`: the connection is kept open after the answer, as a keep-alive server does.
RawHttpServer::Script wholeAnswers(std::string head, size_t missing = 0, bool held = false) {
    return [head = std::move(head), missing, held](RawHttpServer& server, int connection, const std::string& request) {
        const bool list = request.rfind("GET", 0) == 0;
        const std::string body = list ? R"({"data":[{"id":"m"}],"models":[{"name":"m"}]})"
                                      : R"({"choices":[{"message":{"content":"Fine"}}]})";
        RawHttpServer::write(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + head +
                                             "Content-Length: " + std::to_string(body.size() + missing) +
                                             "\r\n\r\n" + body);
        pollfd wait{connection, POLLIN, 0};
        while (held && !server.stopping() && ::poll(&wait, 1, 100) == 0) {
        }
    };
}

// `count` header fields of `size` bytes each.
std::string extraFields(int count, size_t size = 8) {
    std::string fields;
    for (int i = 0; i < count; ++i) fields += "X-Extra-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return fields;
}

// The texts of a completion's failure, or "OK: " and the reply as its text.
FailureTexts completionOutcome(const AiSettings& settings) {
    auto client = std::make_shared<LlmClient>();
    client->steps.busyRetryDelay = nullptr;
    // Only a client that waits for a body that never ends comes near it.
    client->replyTimeLimit = [](const AiSettings&) { return std::chrono::milliseconds(std::chrono::seconds(30)); };
    try {
        return {{}, QStringLiteral("OK: ") + runTask(client->complete({wire(ChatMessage::user(QStringLiteral("Hi")))}, settings))};
    } catch (...) {
        return describeAiError(std::current_exception(), settings.baseUrl, settings.providerId);
    }
}

// What a completion, a model list and the connection test end with.
QStringList outcomesOfEveryRoad(const AiSettings& settings) {
    QStringList outcomes{completionOutcome(settings).text};
    auto [error, ids] = runTask(listProviderModels(settings));
    outcomes << (error ? describeAiError(error, settings.baseUrl, settings.providerId).text
                       : QStringLiteral("OK: ") + ids.join(QLatin1Char(',')));
    ConnectionTestNotifier notifier;
    runTask(notifier.run(settings));
    outcomes << notifier.state().errorMessage.value_or(QStringLiteral("OK"));
    return outcomes;
}

// Qt reads at most 100 header fields of at most 8 KB: an answer past that is named for it at
// once on every road, not waited for until a time-out; one just within is handed over.
TEST(HostileReplies, AnAnswerWithHeadersTooLargeIsNamedOnEveryRoad) {
    const QString tooLarge = QStringLiteral(
        " came with headers too large to read (more than 100 fields, or one longer than 8 KB), so the app stopped. "
        "Check the base URL in Settings: it may not point at a model server.");
    {
        SCOPED_TRACE("100 fields in all");
        RawHttpServer server(wholeAnswers(extraFields(98), 0, true));
        const AiSettings settings = consentedSettings("custom", server.baseUrl() + QStringLiteral("/v1"));
        EXPECT_EQ(outcomesOfEveryRoad(settings),
                  (QStringList{QStringLiteral("OK: Fine"), QStringLiteral("OK: m"), QStringLiteral("OK")}));
    }
    for (const auto& [name, fields, size] : {std::tuple{"101 fields in all", 99, size_t(8)},
                                              std::tuple{"one field of 1 MB", 1, size_t(1) << 20}}) {
        SCOPED_TRACE(name);
        RawHttpServer server(wholeAnswers(extraFields(fields, size), 0, true));
        const AiSettings settings = consentedSettings("custom", server.baseUrl() + QStringLiteral("/v1"));
        const QString text = QStringLiteral("The answer from ") + settings.baseUrl + tooLarge;
        EXPECT_EQ(outcomesOfEveryRoad(settings), (QStringList{text, text, text}));
        EXPECT_EQ(runTask(outcomeOf(settings)), text) << "a stream too";
    }
}

// A whole answer closed short of the length it stated was cut off: it is named so on every road,
// not as a server that cannot be reached.
TEST(HostileReplies, AWholeAnswerClosedShortOfItsLengthIsCutOff) {
    RawHttpServer server(wholeAnswers("Connection: close\r\n", 1000));
    const AiSettings settings = consentedSettings("custom", server.baseUrl() + QStringLiteral("/v1"));
    const QString text = QStringLiteral("The answer from ") + settings.baseUrl +
                         QStringLiteral(" was cut off: the connection closed before all of it came. Try again.");
    EXPECT_EQ(outcomesOfEveryRoad(settings), (QStringList{text, text, text}));
    for (const char* provider : {"anthropic", "ollama"}) {
        SCOPED_TRACE(provider);
        const AiSettings other = consentedSettings(provider, server.baseUrl());
        EXPECT_EQ(completionOutcome(other).text,
                  QStringLiteral("The answer from ") + other.baseUrl +
                      QStringLiteral(" was cut off: the connection closed before all of it came. Try again."));
    }
}

// A server that echoes the key it was sent, in an error body and in an error event mid-stream:
// no text the user reads or copies holds it, while what else the server said stays.
TEST(HostileReplies, AKeyTheServerEchoesIsMaskedInEveryTextShownOrCopied) {
    const std::string key = "sk-live-0123456789abcdef";
    RawHttpServer server([key](RawHttpServer&, int connection, const std::string& request) {
        const auto send = [connection](const std::string& status, const std::string& type, const std::string& body) {
            RawHttpServer::write(connection, "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                                 "\r\nConnection: close\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body);
        };
        const std::string said = "Invalid key " + key + " (sent as Bearer " + key + ")";
        if (request.rfind("GET", 0) == 0) send("200 OK", "application/json", R"({"data":[{"id":"m"}]})");
        else if (request.find(R"("stream":true)") != std::string::npos)
            send("200 OK", "text/event-stream", R"(data: {"error":{"message":")" + said + "\"}}\n\n");
        else send("400 Bad Request", "application/json", R"({"error":{"message":")" + said + "\"}})");
    });
    const AiSettings settings =
        consentedSettings("custom", server.baseUrl() + QStringLiteral("/v1"), key.c_str());
    const QString secret = QString::fromStdString(key);
    const auto expectMasked = [&secret](const QString& text) {
        EXPECT_FALSE(text.contains(secret)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Invalid key ***"))) << text.toStdString();
    };

    const FailureTexts completion = completionOutcome(settings);
    expectMasked(completion.text);
    expectMasked(completion.details);
    expectMasked(runTask(outcomeOf(settings)));

    ConnectionTestNotifier notifier;
    runTask(notifier.run(settings));
    ASSERT_EQ(notifier.state().failedStage, LlmDiagnosticStage::completion);
    const QString report = formatConnectionTestReport(notifier.state());
    EXPECT_FALSE(report.contains(secret)) << report.toStdString();
    EXPECT_EQ(report.count(QStringLiteral("Invalid key ***")), 2) << report.toStdString();
}

}  // namespace
}  // namespace tarnwell
