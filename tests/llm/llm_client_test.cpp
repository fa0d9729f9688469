// The real client against local fake servers, one per dialect: the exact request and the reply.

#include "app/core/http/http_client.h"
#include "app/llm/llm_client.h"
#include "app/llm/llm_errors.h"
#include "app/llm/failure_texts.h"
#include "app/llm/stream_lines.h"
#include "app/llm/stream_readers.h"
#include "app/logging/logger.h"
#include "tests/support/held_http_limits.h"
#include "tests/support/local_http_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"
#include "tests/support/trickling_answer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::ManualClock;
using test::runTask;

// What a stream gave before it ended, kept beside the error that ended it. A reply can deliver
// text and then fail, and the tests check both halves.
struct Collected {
    QList<StreamPiece> pieces;
    std::exception_ptr error;

    // Joins the text alone; reasoning and tool call deltas have to be read from the pieces
    // themselves.
    QString text() const {
        QString all;
        for (const auto& piece : pieces) all += piece.text;
        return all;
    }
};

// Takes the generator by value, so it lives in this coroutine's frame until the last piece is
// read. Errors are stored instead of thrown, since an escaping exception would lose the pieces
// collected before it.
QCoro::Task<Collected> collect(QCoro::AsyncGenerator<StreamPiece> stream) {
    Collected collected;
    try {
        // Both begin and the increment are awaited, because the next piece may not have arrived
        // yet; a range-based for loop has no place for these awaits.
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) collected.pieces << *it;
    } catch (...) {
        collected.error = std::current_exception();
    }
    co_return collected;
}

// Rethrows the stored error and gives it back as an E. A different std::exception is reported as a
// test failure and thrown on, and a missing error is reported and answered with a logic_error,
// since in neither case is there an E to return.
template <class E>
const E& errorAs(const Collected& collected) {
    try {
        if (collected.error) std::rethrow_exception(collected.error);
    } catch (const E& error) {
        // The copy outlives the handler, so the returned reference stays valid after the return.
        // There is one slot for each E and thread: the next call with the same E overwrites what
        // an earlier reference shows.
        static thread_local std::optional<E> kept;
        kept.emplace(error);
        return *kept;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::logic_error("no error");
}

// Runs the task for its error alone and drops the result. A null pointer means that it completed,
// which callers have to treat as a failed expectation.
std::exception_ptr failureOf(QCoro::Task<QString> task) {
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Records which models an activity was begun for and how often one was ended. Counting the ends,
// instead of keeping a flag, makes an activity ended twice show up as 2.
class FakeActivities final : public ModelMemoryActivitySink {
public:
    std::function<void()> beginOffloaded(const QString& model) override {
        begun << model;
        // The callback holds a bare pointer to this sink, so the sink has to outlive it; the tests
        // keep a shared pointer of their own until their checks are done.
        return [this] { ++ended; };
    }
    QStringList begun;
    int ended = 0;
};

// Starts from the defaults and sets what a request depends on. Without a key argument the key is
// empty, which is how the Ollama chat ends up without an Authorization header.
AiSettings settingsFor(const char* provider, const QString& baseUrl, const char* model, const char* key = "") {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = baseUrl;
    settings.model = QString::fromLatin1(model);
    settings.apiKey = QString::fromLatin1(key);
    return settings;
}

// The smallest conversation with both roles. The dialects place the system text differently, as
// the first message or in a field of its own, and the exact request bodies below show which.
WireMessages systemAndUser(const QString& user = QStringLiteral("Hi")) {
    ChatMessage system;
    system.role = MessageRole::system;
    system.text = QStringLiteral("Be brief.");
    return {wire(system), wire(ChatMessage::user(user))};
}

// Waits up to 5 s for a condition while running the event loop. Client and test share this thread,
// so sleeping here would keep the client from closing its socket. The final call counts a
// condition that came true just as the time ran out.
bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Looks for a part of a line among the recent ones, so the expected text can leave out whatever
// the logger adds around it.
bool logged(const QString& line) {
    for (const QString& recent : recentLogLines())
        if (recent.contains(line)) return true;
    return false;
}

std::string header(const LocalHttpServer::Recorded& request, const char* name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string("<none>") : found->second;
}

// Serves the chunks as one streamed body, each written on its own, then holds the connection
// open until released (or the client goes away) when asked to.
struct Script {
    std::vector<std::string> chunks;
    // Without this the body ends cleanly after the last chunk, whether or not an end marker was
    // among the chunks.
    bool holdOpen = false;
    bool heartbeat = false;  // while held: write a line the readers ignore, to notice a closed peer
    // While held: written again and again, and the body ends after a few seconds, so that a
    // reader that never gives up still lets the test end.
    std::string trickle{};
};

// Plays one script at one endpoint. The handler runs on a thread of the server while the test
// reads and sets the flags from its own, which is why both flags are atomic.
class FakeServer {
public:
    FakeServer(const char* method, const char* path, const char* contentType, Script script) {
        // The script and the content type are captured by value, because the constructor's
        // arguments are gone by the time a request comes in.
        auto handler = [this, script, contentType = std::string(contentType)](const httplib::Request&,
                                                                               httplib::Response& response) {
            // The whole script is played within one call of the provider. Returning false breaks
            // the response off; calling done and returning true ends the chunked body properly.
            response.set_chunked_content_provider(contentType, [this, script](size_t, httplib::DataSink& sink) {
                for (const std::string& chunk : script.chunks) {
                    // A failed write is how the server learns that the client has gone, so it is
                    // recorded and the rest of the script is dropped.
                    if (!sink.write(chunk.data(), chunk.size())) return markClosed();
                    std::this_thread::sleep_for(2ms);  // separate writes reach the client separately
                }
                // Taken after the last chunk, so the time spent sending a long script does not
                // count towards the 3 s of trickling.
                const auto heldSince = std::chrono::steady_clock::now();
                while (script.holdOpen && !released_) {
                    // A closed peer is noticed by writing to it. A held script with neither
                    // heartbeat nor trickle stays here, silent, until it is released.
                    if (script.heartbeat && !sink.write(":\n", 2)) return markClosed();
                    if (!script.trickle.empty()) {
                        if (!sink.write(script.trickle.data(), script.trickle.size())) return markClosed();
                        // Leaves the loop for the normal end of the body, without marking the
                        // client as closed. A client that sat through the whole trickle can
                        // therefore be told apart from one that hung up.
                        if (std::chrono::steady_clock::now() - heldSince > 3s) break;
                    }
                    // Trickled bytes go out every 2 ms to keep the connection busy; a merely held
                    // one looks for its release every 10 ms.
                    std::this_thread::sleep_for(script.trickle.empty() ? 10ms : 2ms);
                }
                sink.done();
                return true;
            });
        };
        if (std::string(method) == "GET")
            http_.server().Get(path, handler);
        else
            http_.server().Post(path, handler);
        http_.start();
    }
    // The release comes first so that a handler holding its body open can leave its loop; stopping
    // the server could otherwise wait for it. The stop belongs here, before the flags the handler
    // uses are destroyed as members.
    ~FakeServer() {
        released_ = true;
        http_.stop();
    }

    LocalHttpServer& http() { return http_; }
    QString baseUrl() const { return http_.baseUrl(); }
    // Turns true after a write has failed, so a test that waits for it needs a script that keeps
    // writing: one with a heartbeat or a trickle.
    bool clientClosed() const { return closed_; }
    void release() { released_ = true; }

private:
    // Its false is handed straight back by the provider, which ends the response.
    bool markClosed() {
        closed_ = true;
        return false;
    }

    LocalHttpServer http_;
    std::atomic<bool> released_{false};
    std::atomic<bool> closed_{false};
};

// One server-sent event: a data line and the blank line that closes the event.
std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

// --- plain chats, one per dialect -------------------------------------------------------------

TEST(LlmClientStream, OpenAiChatSendsTheExactRequestAndStreamsTheText) {
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream",
                      {{sse(R"({"choices":[{"delta":{"content":"Hel"}}]})"),
                        sse(R"({"choices":[{"delta":{"content":"lo\u2581you"}}]})"), "data: [DONE]\n\n"}});
    auto client = std::make_shared<LlmClient>();
    // The trailing slash of the base URL and the blanks around the key are there on purpose: the
    // request has to go to /v1/chat/completions with a single /v1 and carry "Bearer sk-test".
    const AiSettings settings = settingsFor("openai", server.baseUrl() + "/v1/", "gpt-test", " sk-test ");

    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settings)));

    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text(), QStringLiteral("Hello you"));
    const auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer sk-test");
    // The body is compared as text, not as parsed JSON, so a change in the order of the fields
    // fails here too.
    EXPECT_EQ(requests[0].body,
              R"({"reasoning_effort":"none","model":"gpt-test","stream":true,"messages":[{"role":"system",)"
              R"("content":"Be brief."},{"role":"user","content":"Hi"}]})");
    // Two frames, as the [DONE] marker is not counted, and nine characters with the space. The log
    // line after it gives the reply as its length, 9c, and not as its words.
    EXPECT_TRUE(logged(QStringLiteral("[ai] stream done frames=2 chars=9")));
    EXPECT_TRUE(logged(QStringLiteral("[ai] reply text text=9c")));
}

TEST(LlmClientStream, AnthropicChatSendsTheExactRequestAndReportsCumulativeUsageOnce) {
    // The counts are running totals: the output starts at 1 and message_delta raises it to 300, so
    // the report has to be 25 in and 300 out, not 301. The delta after message_stop must not be
    // read.
    FakeServer server(
        "POST", "/v1/messages", "text/event-stream",
        {{"event: message_start\n" +
              sse(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})"),
          sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
          sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"),
          sse(R"({"type":"ping"})"),
          sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":300}})"),
          sse(R"({"type":"message_stop"})"), sse(R"({"type":"content_block_delta","index":0,)"
                                                  R"("delta":{"type":"text_delta","text":"never read"}})")}});
    auto client = std::make_shared<LlmClient>();
    QList<std::pair<qint64, qint64>> usage;
    // Each call appends an entry, so the one-element list expected below also proves that usage
    // was reported a single time.
    client->onUsage = [&usage](qint64 in, qint64 out) { usage.append({in, out}); };
    AiSettings settings = settingsFor("anthropic", server.baseUrl() + "/v1", "claude-sonnet-5", "ak-1");
    settings.workspaceId = QStringLiteral(" ws-9 ");

    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settings)));

    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text(), QStringLiteral("Hello"));
    EXPECT_EQ(usage, (QList<std::pair<qint64, qint64>>{{25, 300}}));
    const auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(header(requests[0], "x-api-key"), "ak-1");
    EXPECT_EQ(header(requests[0], "anthropic-version"), "2023-06-01");
    EXPECT_EQ(header(requests[0], "anthropic-workspace-id"), "ws-9");
    EXPECT_EQ(header(requests[0], "Authorization"), "<none>");
    // The system text leaves the message list for a field of its own, and max_tokens is 4096 when
    // no learned ceiling is supplied.
    EXPECT_EQ(requests[0].body, R"({"model":"claude-sonnet-5","max_tokens":4096,"stream":true,"system":"Be brief.",)"
                                R"("messages":[{"role":"user","content":"Hi"}]})");
}

// Numbers no integer holds are outside input too: they count as missing, and the reply reads on.
TEST(LlmClientStream, CountsAndIndexesBeyondAnyIntegerAreTakenAsMissing) {
    // The input count of -1e300 is dropped and reported as 0. The closing output count of 1e300 is
    // dropped too, which leaves the 1 from message_start standing. The index 9223372036854775808
    // is one more than a signed 64-bit integer holds, yet its text still arrives.
    FakeServer server(
        "POST", "/v1/messages", "text/event-stream",
        {{"event: message_start\n" +
              sse(R"({"type":"message_start","message":{"usage":{"input_tokens":-1e300,"output_tokens":1}}})"),
          sse(R"({"type":"content_block_start","index":1e300,"content_block":{"type":"text","text":""}})"),
          sse(R"({"type":"content_block_delta","index":9223372036854775808,"delta":{"type":"text_delta","text":"Hi"}})"),
          sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1e300}})"),
          sse(R"({"type":"message_stop"})")}});
    auto client = std::make_shared<LlmClient>();
    QList<std::pair<qint64, qint64>> usage;
    client->onUsage = [&usage](qint64 in, qint64 out) { usage.append({in, out}); };

    const Collected reply = runTask(collect(client->stream(
        CancelToken(), AiFeature::chat, systemAndUser(),
        settingsFor("anthropic", server.baseUrl() + "/v1", "claude-sonnet-5", "ak-1"))));

    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text(), QStringLiteral("Hi"));
    EXPECT_EQ(usage, (QList<std::pair<qint64, qint64>>{{0, 1}}));
}

TEST(LlmClientStream, OllamaChatPostsToTheNativeApiAndReadsNdjson) {
    // The line that says done also carries text, which has to be delivered before the reply ends.
    FakeServer server("POST", "/api/chat", "application/x-ndjson",
                      {{R"({"message":{"role":"assistant","content":"Hi"},"done":false})"
                        "\n",
                        R"({"message":{"role":"assistant","content":" there"},"done":true,"done_reason":"stop"})"
                        "\n"}});
    auto client = std::make_shared<LlmClient>();
    // The base URL ends in /V1, the root of the OpenAI-style API. It is cut off whatever its case,
    // since the native endpoint lies at /api/chat beside it.
    const AiSettings settings = settingsFor("ollama", server.baseUrl() + "/V1", "qwen2.5:7b");

    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settings)));

    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text(), QStringLiteral("Hi there"));
    const auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/chat");
    EXPECT_EQ(header(requests[0], "Authorization"), "<none>");
    // This dialect gets its context size with the request, 4096 here, because the test gives no
    // context fit of its own.
    EXPECT_EQ(requests[0].body, R"({"think":false,"model":"qwen2.5:7b","stream":true,"messages":[{"role":"system",)"
                                R"("content":"Be brief."},{"role":"user","content":"Hi"}],"options":{"num_ctx":4096}})");
}

// --- awkward chunk boundaries -----------------------------------------------------------------

TEST(LlmClientStream, ChunksSplitInsideAUtf8SequenceAndInsideAnSseLineStillGiveTheWholeText) {
    // The accents in this event are JSON escapes, so its bytes are plain ASCII. Its cut after
    // seven bytes falls right behind "data: {" and tests the joining of lines alone.
    const std::string first = sse(R"({"choices":[{"delta":{"content":"Gr\u00fc\u00dfe "}}]})");
    // Here the characters are raw UTF-8: four bytes for the emoji and two for the accented letter,
    // so that a chunk can end in the middle of one.
    const std::string raw = "data: {\"choices\":[{\"delta\":{\"content\":\"\xF0\x9F\x98\x80 caf\xC3\xA9\"}}]}\n\n";
    // Two bytes past the start of the emoji, which leaves F0 9F in one chunk and 98 80 in the
    // next. The cut below parts C3 from A9 in the same way. Decoding chunk by chunk would damage
    // both characters.
    const std::size_t insideEmoji = raw.find('\xF0') + 2;
    const std::size_t insideE = raw.find('\xC3') + 1;
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream",
                      {{first.substr(0, 7), first.substr(7), raw.substr(0, insideEmoji),
                        raw.substr(insideEmoji, insideE - insideEmoji), raw.substr(insideE), "data: [DO", "NE]\n\n"}});
    auto client = std::make_shared<LlmClient>();
    const AiSettings settings = settingsFor("lmstudio", server.baseUrl(), "local-model");

    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settings)));

    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text(), QString::fromUtf8("Grüße 😀 café"));
    // Seven chunks give two pieces: pieces follow the events, not the writes they came in, and the
    // split [DONE] adds none.
    EXPECT_EQ(reply.pieces.size(), 2);
}

TEST(LlmClientStream, ThousandsOfEventsInOneChunkDoNotDeepenTheStack) {
    std::string body;
    // All events lie ready in the buffer at once. A reader that resumed itself from within for
    // each event would nest 20000 calls deep; one character for each event makes the final length
    // prove that none was lost.
    for (int i = 0; i < 20000; ++i) body += sse(R"({"choices":[{"delta":{"content":"x"}}]})");
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream", {{body + "data: [DONE]\n\n"}});
    auto client = std::make_shared<LlmClient>();
    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(),
                                                           settingsFor("custom", server.baseUrl(), "m"))));
    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text().size(), 20000);
}

TEST(LlmClientStream, SseDataWithoutABlankAfterTheColonIsRead) {
    // The blank after "data:" is optional in server-sent events. The end marker is written without
    // it as well, so both the content and the end have to be recognised.
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream",
                      {{"data:{\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n", "data:[DONE]\n\n"}});
    auto client = std::make_shared<LlmClient>();
    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(),
                                                           settingsFor("custom", server.baseUrl(), "m"))));
    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.text(), QStringLiteral("ok"));
}

// --- tool calls -------------------------------------------------------------------------------

// Joins the fragments of each block as a consumer does: by index, name and id from the first.
std::map<int, std::pair<QString, QString>> assemble(const Collected& reply) {
    // Each index maps to a pair of the name and the joined arguments. The ids are not collected
    // here; the tests read them from the pieces.
    std::map<int, std::pair<QString, QString>> blocks;
    for (const auto& piece : reply.pieces)
        for (const auto& delta : piece.deltas) {
            auto& block = blocks[delta.index];
            // A delta without a name leaves the earlier one in place, since just the first
            // fragment of a call carries it.
            if (delta.name) block.first = *delta.name;
            block.second += delta.argumentsFragment;
        }
    return blocks;
}

TEST(LlmClientStream, OpenAiToolCallDeltasAssembleIntoCallsAndOfferedToolsAreSent) {
    // The first call comes in three fragments: id and name with empty arguments, then {"query":
    // and then "main"}. Those two carry nothing but the index to say where they belong. The second
    // call comes whole under index 1.
    FakeServer server(
        "POST", "/v1/chat/completions", "text/event-stream",
        {{sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"code_search","arguments":""}}]}}]})"),
          sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"query\":"}}]}}]})"),
          sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"main\"}"}}]}}]})"),
          sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","function":{"name":"code_manifest","arguments":"{}"}}]}}]})"),
          sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), "data: [DONE]\n\n"}});
    auto client = std::make_shared<LlmClient>();
    StreamOptions options;
    options.tools = OrderedJson::array({{{"type", "function"}, {"function", {{"name", "code_search"}}}}});
    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::agent, systemAndUser(),
                                                           settingsFor("openai", server.baseUrl(), "gpt-x"), options)));

    ASSERT_FALSE(reply.error);
    const auto blocks = assemble(reply);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks.at(0), std::make_pair(QStringLiteral("code_search"), QStringLiteral("{\"query\":\"main\"}")));
    EXPECT_EQ(blocks.at(1), std::make_pair(QStringLiteral("code_manifest"), QStringLiteral("{}")));
    // The id travels on the first delta of the call and is passed through as sent.
    EXPECT_EQ(reply.pieces.first().deltas.first().id, QStringLiteral("call_1"));
    const auto body = parseJson(server.http().requests().at(0).body);
    // The offered tools have to go out unchanged, together with a tool_choice that leaves the
    // decision to the model.
    EXPECT_EQ(body["tools"], options.tools);
    EXPECT_EQ(body["tool_choice"], "auto");
}

TEST(LlmClientStream, AnthropicThinkingAndToolUseBlocksArriveAsIndexedDeltas) {
    // Thinking is handed on as a block too, under the name "#thinking", so a consumer can join it
    // by index like a tool call. The tool use then takes index 1.
    FakeServer server(
        "POST", "/messages", "text/event-stream",
        {{sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
          sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Plan."}})"),
          sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig=="}})"),
          sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"map_add_nodes","input":{}}})"),
          sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
          sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"),
          sse(R"({"type":"message_stop"})")}});
    auto client = std::make_shared<LlmClient>();
    StreamOptions options;
    // An empty list still counts as offering tools: the request carries an empty tools array and a
    // tool_choice. The plain chats above set no list, and their exact bodies have neither field.
    options.tools = OrderedJson::array();
    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::agent, systemAndUser(),
                                                           settingsFor("anthropic", server.baseUrl(), "c"), options)));

    ASSERT_FALSE(reply.error);
    const auto blocks = assemble(reply);
    EXPECT_EQ(blocks.at(0), std::make_pair(QStringLiteral("#thinking"), QStringLiteral("Plan.")));
    EXPECT_EQ(blocks.at(1), std::make_pair(QStringLiteral("map_add_nodes"), QStringLiteral("{\"a\":1}")));
    // The pieces follow the events: 0 opens the thinking block, 1 brings "Plan.", 2 the signature.
    // The signature comes in the id of its delta, so it does not get mixed into the joined
    // thinking text.
    EXPECT_EQ(reply.pieces.at(2).deltas.first().id, QStringLiteral("sig=="));
    // The same words also arrive as reasoning, for a caller that shows the thinking and does not
    // assemble blocks.
    EXPECT_EQ(reply.pieces.at(1).reasoning, QStringLiteral("Plan."));
    const auto body = parseJson(server.http().requests().at(0).body);
    EXPECT_EQ(body["tools"], OrderedJson::array());
    EXPECT_EQ(body["tool_choice"], OrderedJson({{"type", "auto"}}));
}

// --- cut off, empty ---------------------------------------------------------------------------

struct CutOffCase {
    // One dialect with its endpoint and the chunks its server sends. The type carries no expected
    // result, which lets the test for malformed lines use it too.
    const char* provider;
    const char* path;
    const char* contentType;
    std::vector<std::string> chunks;
};

TEST(LlmClientStream, AReplyStoppedAtTheLengthLimitFailsAsCutOffInEveryDialect) {
    // The dialects name the same event differently: a finish_reason of "length", a stop_reason of
    // "max_tokens" and a done_reason of "length". All three have to end in the same error.
    const std::vector<CutOffCase> cases{
        {"openai", "/v1/chat/completions", "text/event-stream",
         {sse(R"({"choices":[{"delta":{"content":"partial"}}]})"),
          sse(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"), "data: [DONE]\n\n"}},
        {"anthropic", "/messages", "text/event-stream",
         {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})"),
          sse(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":4096}})"),
          sse(R"({"type":"message_stop"})")}},
        {"ollama", "/api/chat", "application/x-ndjson",
         {R"({"message":{"content":"partial"},"done":false})"
          "\n",
          R"({"message":{"content":""},"done":true,"done_reason":"length"})"
          "\n"}},
    };
    for (const CutOffCase& c : cases) {
        SCOPED_TRACE(c.provider);
        FakeServer server("POST", c.path, c.contentType, {c.chunks});
        auto client = std::make_shared<LlmClient>();
        int capHits = 0;
        client->onOutputCapHit = [&capHits](const AiSettings&) { ++capHits; };
        const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::mapExtend, systemAndUser(),
                                                               settingsFor(c.provider, server.baseUrl(), "m"))));
        // The text that came before the limit still reaches the caller; the failure follows it and
        // does not replace it.
        EXPECT_EQ(reply.text(), QStringLiteral("partial"));
        EXPECT_EQ(errorAs<StreamServerError>(reply).message(), QString::fromUtf8(kCutOffMessage));
        // The callback for a reached output cap runs once for Anthropic and not at all for the
        // other two, although all three report the same cut-off.
        EXPECT_EQ(capHits, std::string(c.provider) == "anthropic" ? 1 : 0);
    }
}

// Binds the socket to a free port of 127.0.0.1 and listens on it; the address it got.
sockaddr_in listenOnLoopback(int listener, int backlog) {
    // The port is left at zero by the initialiser, which asks the kernel for a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The steps depend on their order, and the first to fail skips the rest. getsockname comes
    // last because it overwrites the address with the port that bind chose.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no listening socket");
    return address;
}

// Answers one request with the start of a streamed body, then resets the connection.
class ResettingServer {
public:
    // The port is known before the thread starts, and the socket already listens, so a client may
    // connect before accept is reached. listener_ has to stay declared ahead of port_, as this
    // initialiser uses it.
    explicit ResettingServer(std::string bodyStart) : port_(ntohs(listenOnLoopback(listener_, 1).sin_port)) {
        thread_ = std::thread([this, bodyStart = std::move(bodyStart)] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            // The request may come in several reads, so they are gathered until the blank line
            // that ends its headers. A failed read or a closed peer ends the loop as well.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, size_t(got));
            }
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
            char size[16];
            // A chunked body gives the size of each chunk in hexadecimal on a line before it, so
            // 26 bytes are announced as 1a. The zero-sized chunk that would end the body is not
            // sent, which leaves it unfinished.
            std::snprintf(size, sizeof size, "%zx\r\n", bodyStart.size());
            answer += size + bodyStart + "\r\n";
            ::send(connection, answer.data(), answer.size(), 0);
            // Gives the client time to read the text first, since a reset can discard bytes that
            // have arrived but were not yet read.
            std::this_thread::sleep_for(100ms);
            // Lingering switched on with a time of zero makes close reset the connection instead
            // of ending it in the ordinary way.
            const linger reset{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(connection);
        });
    }
    // The shutdown wakes a thread that is still waiting in accept, which would otherwise block the
    // join if no client came. The descriptor is closed after the join, because the thread uses it
    // until then.
    ~ResettingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

private:
    int listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int port_ = 0;
    std::thread thread_;
};

// The wording for a connection that ended early. It differs from the message for a reply stopped
// at the length limit, because asking again can help here.
const QString kCutOffText =
    QStringLiteral("The reply was cut off: the connection closed before the model finished it. Ask again.");

// A body that ends before its end marker has not finished the reply, however it ends: cleanly,
// in the middle of a line or of a character, with the connection broken, or before any whole
// line. The user reads that it was cut off, not that the server stopped or could not be reached.
TEST(LlmClientStream, AReplyClosedBeforeItsEndMarkerFailsAsCutOffInEveryDialect) {
    // The expected text is what the complete lines delivered, so a fragment such as " rep" must
    // not appear in it. The character cases stop after one byte of two (C3) and after two bytes of
    // three (E2 82), which must not be taken for malformed text.
    const struct {
        const char* what;
        const char* provider;
        const char* path;
        const char* contentType;
        std::vector<std::string> chunks;
        const char* text;
    } cases[] = {
        {"inside a line", "openai", "/v1/chat/completions", "text/event-stream",
         {sse(R"({"choices":[{"delta":{"content":"Half a"}}]})"), R"(data: {"choices":[{"delta":{"content":" rep)"},
         "Half a"},
        {"inside a line", "anthropic", "/messages", "text/event-stream",
         {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Half a"}})"),
          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_)"},
         "Half a"},
        {"inside a line", "ollama", "/api/chat", "application/x-ndjson",
         {R"({"message":{"content":"Half a"},"done":false})"
          "\n",
          R"({"message":{"content":" rep)"},
         "Half a"},
        {"inside a character", "openai", "/v1/chat/completions", "text/event-stream",
         {sse(R"({"choices":[{"delta":{"content":"Half a"}}]})"), "data: {\"choices\":[{\"delta\":{\"content\":\" caf\xC3"},
         "Half a"},
        {"inside a character", "ollama", "/api/chat", "application/x-ndjson",
         {R"({"message":{"content":"Half a"},"done":false})"
          "\n{\"message\":{\"content\":\"\xE2\x82"},
         "Half a"},
        {"before its first whole line", "openai", "/v1/chat/completions", "text/event-stream",
         {R"(data: {"choices":[{"del)"}, ""},
        {"before its first whole line", "anthropic", "/messages", "text/event-stream",
         {R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Ha)"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + ", " + c.what);
        FakeServer server("POST", c.path, c.contentType, {c.chunks});
        auto client = std::make_shared<LlmClient>();
        const AiSettings settings = settingsFor(c.provider, server.baseUrl(), "m");
        const Collected reply =
            runTask(collect(client->stream(CancelToken(), AiFeature::mapExtend, systemAndUser(), settings)));
        EXPECT_EQ(reply.text(), QString::fromUtf8(c.text));
        // The fake server ends these bodies properly, so there is no transport error to give as
        // the cause; what is missing is the end marker of the dialect.
        EXPECT_TRUE(errorAs<ReplyCutOff>(reply).cause().isEmpty());
        EXPECT_EQ(describeAiError(reply.error, settings.baseUrl, settings.providerId).text, kCutOffText);
    }
    {
        SCOPED_TRACE("the connection reset after text");
        // The chunk is a complete event, so its text has to arrive although the connection breaks
        // afterwards.
        ResettingServer server(sse(R"({"choices":[{"delta":{"content":"Half a"}}]})"));
        auto client = std::make_shared<LlmClient>();
        const AiSettings settings = settingsFor("lmstudio", server.baseUrl(), "m");
        const Collected reply =
            runTask(collect(client->stream(CancelToken(), AiFeature::mapExtend, systemAndUser(), settings)));
        EXPECT_EQ(reply.text(), QStringLiteral("Half a"));
        // Qt reports the reset as a broken transfer or, now and then, as the end of the body.
        errorAs<ReplyCutOff>(reply);
        EXPECT_EQ(describeAiError(reply.error, settings.baseUrl, settings.providerId).text, kCutOffText);
    }
}

// The bytes are cut into lines before they are decoded: what came before a malformed line counts.
TEST(LlmClientStream, TextBeforeAMalformedLineReachesTheCallerInEveryDialect) {
    // Each case puts the good line and the bad one in a single chunk, so decoding the chunk as a
    // whole would lose "Fine". The bad bytes differ: FF and FE do not occur in UTF-8, C3 is
    // followed by a byte that cannot continue it, and ED A0 80 encodes a surrogate. The Anthropic
    // one sits in an event line, so lines without data are checked as well.
    const std::vector<CutOffCase> cases{
        {"openai", "/v1/chat/completions", "text/event-stream",
         {sse(R"({"choices":[{"delta":{"content":"Fine"}}]})") + "data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n\n"}},
        {"lmstudio", "/v1/chat/completions", "text/event-stream",
         {sse(R"({"choices":[{"delta":{"content":"Fine"}}]})") + "data: \xC3\x28\n\n"}},
        {"anthropic", "/messages", "text/event-stream",
         {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Fine"}})") +
          "event: \xFE\n"}},
        {"ollama", "/api/chat", "application/x-ndjson",
         {R"({"message":{"content":"Fine"},"done":false})"
          "\n{\"message\":{\"content\":\"\xED\xA0\x80\"}}\n"}},
    };
    for (const CutOffCase& c : cases) {
        SCOPED_TRACE(c.provider);
        FakeServer server("POST", c.path, c.contentType, {c.chunks});
        auto client = std::make_shared<LlmClient>();
        const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(),
                                                               settingsFor(c.provider, server.baseUrl(), "m"))));
        EXPECT_EQ(reply.text(), QStringLiteral("Fine"));
        EXPECT_EQ(errorAs<FormatException>(reply).message(), QStringLiteral("Malformed UTF-8 in the reply"));
    }
}

TEST(LlmClientStream, AnEmptyReplyFailsAndSaysWhetherOnlyReasoningCame) {
    {
        // The end marker did arrive, so this is an empty reply and not a cut-off one.
        FakeServer server("POST", "/v1/chat/completions", "text/event-stream", {{"data: [DONE]\n\n"}});
        auto client = std::make_shared<LlmClient>();
        const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(),
                                                               settingsFor("openai", server.baseUrl(), "m"))));
        EXPECT_FALSE(errorAs<EmptyReply>(reply).reasoningOnly());
        EXPECT_TRUE(logged(QStringLiteral("[ai] stream ended empty at DONE")));
    }
    {
        // The body ends without a line that says done, but nothing except thinking came. That is
        // reported as an empty reply with reasoning, not as a cut-off.
        FakeServer server("POST", "/api/chat", "application/x-ndjson",
                          {{R"({"message":{"thinking":"hmm","content":""},"done":false})"
                            "\n"}});
        auto client = std::make_shared<LlmClient>();
        const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(),
                                                               settingsFor("ollama", server.baseUrl(), "m"))));
        EXPECT_EQ(reply.pieces.size(), 1);
        EXPECT_TRUE(errorAs<EmptyReply>(reply).reasoningOnly());
        EXPECT_TRUE(logged(QStringLiteral("[ai] stream closed without done and without content")));
    }
}

// --- stall, cancel, abandon -------------------------------------------------------------------

TEST(LlmClientStream, SilenceForTheWholeLimitFailsAsStalledAfterWhatArrived) {
    // The connection is held open without a heartbeat, so after the first event nothing at all
    // arrives and the silence can run its full length.
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream",
                      {{sse(R"({"choices":[{"delta":{"content":"so far"}}]})")}, true, false});
    auto client = std::make_shared<LlmClient>();
    // Shortens the limit so that the silence runs out in real time without slowing the tests.
    client->replyTimeLimit = [](const AiSettings&) { return 150ms; };
    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(),
                                                           settingsFor("openai", server.baseUrl(), "m"))));
    EXPECT_EQ(reply.text(), QStringLiteral("so far"));
    const auto& stalled = errorAs<ReplyStalled>(reply);
    // Some text had arrived before the silence, so the error reports a model still at work.
    EXPECT_TRUE(stalled.stillGenerating());
    // The error carries the limit that was set, which allows an exact comparison, free of how late
    // the timer really fired.
    EXPECT_EQ(stalled.waited(), 150ms);
}

// Moves the clock on past the total limit after each piece, as if the model took that long for it.
QCoro::Task<Collected> collectWhileTimePasses(QCoro::AsyncGenerator<StreamPiece> stream, ManualClock& clock) {
    // The clock comes by reference and has to live until the task is done; the callers hold it
    // while runTask waits.
    Collected collected;
    try {
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            // The piece is stored before the clock moves, so what had arrived by the time of the
            // failure is still there to check.
            collected.pieces << *it;
            clock.advance(721s);  // past a cloud model's 300 s and the catalogued 480 s + 240 s of qwen2.5:7b
        }
    } catch (...) {
        collected.error = std::current_exception();
    }
    co_return collected;
}

// A sender that never ends a line keeps the gap guard quiet; the total limit still stops it.
TEST(LlmClientStream, AStreamThatNeverBreaksALineStopsAtTheTimeLimit) {
    // The second chunk opens a data line that is never ended. The trickled x keeps extending it,
    // so bytes keep coming while no further event can be completed.
    Script script{{sse(R"({"choices":[{"delta":{"content":"so far"}}]})"), "data: {\"choices\":"}, true};
    script.trickle = "x";
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream", script);
    auto client = std::make_shared<LlmClient>();
    auto clock = std::make_shared<ManualClock>();
    // With this clock the total limit depends on the jump made after the first piece, not on the
    // speed of the machine.
    client->clock = clock;

    const Collected reply = runTask(collectWhileTimePasses(
        client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settingsFor("openai", server.baseUrl(), "m")),
        *clock));
    EXPECT_EQ(reply.text(), QStringLiteral("so far"));
    const auto& stalled = errorAs<ReplyStalled>(reply);
    EXPECT_TRUE(stalled.stillGenerating());
    EXPECT_EQ(stalled.waited(), 721s) << "the 300 s limit of this model passed while the line went on";
    // The flag is set by a failed write. Had the client stayed on, the trickle would have run out
    // after 3 s and ended the body without setting it.
    EXPECT_TRUE(spinUntil([&server] { return server.clientClosed(); })) << "stopped while the server was still sending";
}

TEST(LlmClientStream, ALinePastTheCapFailsWithoutWaitingForItsEnd) {
    Script script{{sse(R"({"choices":[{"delta":{"content":"so far"}}]})"), "data: "}, true};
    // Blocks of 64 KiB are added until the list holds one more than the cap needs. With a cap of 4
    // MiB that is 65 blocks behind the two opening chunks, so the unfinished line passes the limit
    // whatever the exact edge.
    const std::string block(64 * 1024, 'x');
    while (script.chunks.size() < 2 + kMaxReplyLineBytes / block.size() + 1) script.chunks.push_back(block);
    // The line goes on growing after the blocks, so the failure has to come from the cap and not
    // from an end of the line or of the body.
    script.trickle = "x";
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream", script);
    auto client = std::make_shared<LlmClient>();

    const Collected reply = runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(),
                                                           settingsFor("lmstudio", server.baseUrl(), "m"))));
    EXPECT_EQ(reply.text(), QStringLiteral("so far"));
    // The start of the message is compared, and the whole text is printed if it differs.
    EXPECT_TRUE(errorAs<FormatException>(reply).message().startsWith(QStringLiteral("The server sent more than 4 MiB")))
        << errorAs<FormatException>(reply).message().toStdString();
    EXPECT_TRUE(spinUntil([&server] { return server.clientClosed(); }));
}

TEST(LlmClientStream, AReplyStillStreamingPastTheTotalLimitFailsAsStalled) {
    // All three lines come in one write, so the last two are probably waiting in the client when
    // the clock jumps. The limit has to win over them: "b" and "c" are not delivered, even though
    // the last one says done.
    FakeServer server("POST", "/api/chat", "application/x-ndjson",
                      {{R"({"message":{"content":"a"},"done":false})"
                        "\n"
                        R"({"message":{"content":"b"},"done":false})"
                        "\n"
                        R"({"message":{"content":"c"},"done":true})"
                        "\n"}});
    auto client = std::make_shared<LlmClient>();
    auto clock = std::make_shared<ManualClock>();
    client->clock = clock;
    const Collected reply = runTask(collectWhileTimePasses(
        client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settingsFor("ollama", server.baseUrl(), "qwen2.5:7b")),
        *clock));
    EXPECT_EQ(reply.text(), QStringLiteral("a"));
    const auto& stalled = errorAs<ReplyStalled>(reply);
    EXPECT_TRUE(stalled.stillGenerating());
    // The 721 s on the clock are worded in whole minutes: 12 min, with the odd second dropped.
    EXPECT_EQ(stalled.message(), QStringLiteral("No completed reply after 12 min (still generating)."));
}

// The token is taken by value. Cancelling this copy has to reach the one the stream was given, so
// copies share their state.
QCoro::Task<Collected> collectThenCancel(QCoro::AsyncGenerator<StreamPiece> stream, CancelToken cancel) {
    Collected collected;
    try {
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            collected.pieces << *it;
            // The cancel comes between two pieces, while the caller holds one. The next increment
            // is then the place where the stream has to fail.
            cancel.cancel(QStringLiteral("user stopped"));
        }
    } catch (...) {
        collected.error = std::current_exception();
    }
    co_return collected;
}

TEST(LlmClientStream, CancelMidStreamClosesTheConnectionAndEndsTheActivity) {
    // The heartbeat writes lines that the reader ignores. They add no text, but they let the
    // server notice that the connection was closed.
    FakeServer server("POST", "/api/chat", "application/x-ndjson",
                      {{R"({"message":{"content":"one"},"done":false})"
                        "\n"},
                       true, true});
    auto client = std::make_shared<LlmClient>();
    auto activities = std::make_shared<FakeActivities>();
    client->memoryActivities = activities;
    CancelToken cancel;
    StreamOptions options;
    // The 8192 has to show up in the request as num_ctx, in place of the 4096 sent without a fit.
    options.contextFit = ContextFit{true, 8192};
    const Collected reply = runTask(collectThenCancel(
        client->stream(cancel, AiFeature::chat, systemAndUser(), settingsFor("ollama", server.baseUrl(), "big"), options),
        cancel));

    EXPECT_EQ(reply.text(), QStringLiteral("one"));
    EXPECT_EQ(errorAs<HttpFailure>(reply).kind(), HttpFailureKind::cancel);
    EXPECT_EQ(activities->begun, QStringList{QStringLiteral("big")});
    // The activity is ended once even though the stream left through an error. A second end would
    // make this 2.
    EXPECT_EQ(activities->ended, 1);
    // The socket may close some events later than the error is raised, so the check runs the event
    // loop until the server has seen it.
    EXPECT_TRUE(spinUntil([&server] { return server.clientClosed(); }));
    EXPECT_TRUE(parseJson(server.http().requests().at(0).body)["options"]["num_ctx"] == 8192);
}

// Client and settings come by value, so the coroutine's frame keeps them alive while the stream is
// in use.
QCoro::Task<QString> readOnePieceThenStop(std::shared_ptr<LlmClient> client, AiSettings settings) {
    StreamOptions options;
    options.contextFit = ContextFit{true, std::nullopt};
    auto stream = client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settings, options);
    auto it = co_await stream.begin();
    // The text is copied into the result before the iterator and the stream are destroyed. At
    // least one piece is needed here, since begin is not compared with end.
    co_return (*it).text;
}  // the generator is dropped here while the server is still sending

TEST(LlmClientStream, AnAbandonedStreamLogsItsSummaryEndsItsActivityAndClosesTheConnection) {
    FakeServer server("POST", "/v1/chat/completions", "text/event-stream",
                      {{sse(R"({"choices":[{"delta":{"content":"abandoned"}}]})")}, true, true});
    auto client = std::make_shared<LlmClient>();
    auto activities = std::make_shared<FakeActivities>();
    client->memoryActivities = activities;

    EXPECT_EQ(runTask(readOnePieceThenStop(client, settingsFor("lmstudio", server.baseUrl(), "m"))),
              QStringLiteral("abandoned"));

    // Checked without running the event loop any further: the activity and the log summary have to
    // be finished by the destruction of the stream itself. The closing of the connection is given
    // time below.
    EXPECT_EQ(activities->ended, 1);
    // The word "abandoned" has nine letters, so the summary of the unfinished reply reads 9c.
    EXPECT_TRUE(logged(QStringLiteral("[ai] reply text text=9c")));
    EXPECT_TRUE(spinUntil([&server] { return server.clientClosed(); }));
}

TEST(LlmClientStream, AnErrorStatusReachesTheCallerWithTheBodyAsText) {
    LocalHttpServer http;
    // The refusal is an ordinary JSON answer, not an event stream, although the client asked for
    // one.
    http.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content(R"({"error":{"message":"bad key"}})", "application/json");
    });
    http.start();
    auto client = std::make_shared<LlmClient>();
    const Collected reply = runTask(collect(
        client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settingsFor("openai", http.baseUrl(), "m"))));
    const auto& failure = errorAs<HttpFailure>(reply);
    EXPECT_EQ(failure.kind(), HttpFailureKind::badResponse);
    // The response is optional in the failure, so the test stops here instead of reading through
    // an empty one below.
    ASSERT_TRUE(failure.response());
    EXPECT_EQ(failure.response()->statusCode, 401);
    // The body is handed on byte for byte, so the provider's own explanation is still there for
    // whoever words the error.
    EXPECT_EQ(failure.response()->body, QByteArray(R"({"error":{"message":"bad key"}})"));
}

// --- one-shot completion ----------------------------------------------------------------------

class OneShotServer {
public:
    // Answers each request to the path with the same JSON text. The reply is captured by value,
    // since the argument is gone once the constructor returns.
    OneShotServer(const char* path, std::string reply) {
        http_.server().Post(path, [reply](const httplib::Request&, httplib::Response& response) {
            response.set_content(reply, "application/json");
        });
        http_.start();
    }
    LocalHttpServer& http() { return http_; }

private:
    LocalHttpServer http_;
};

TEST(LlmClientComplete, EachDialectReadsItsReplyAndSendsAFixedSearchTermsBody) {
    {
        // The block character has to become a space here as well, so the one-shot path cleans its
        // text as the streaming path does.
        OneShotServer server("/api/chat", R"({"message":{"content":"graph\u2581search"},"done":true})");
        auto client = std::make_shared<LlmClient>();
        const QString reply = runTask(client->complete({wire(ChatMessage::user(QStringLiteral("terms?")))},
                                                       settingsFor("ollama", server.http().baseUrl(), "qwen2.5:7b")));
        EXPECT_EQ(reply, QStringLiteral("graph search"));
        // The one-shot request differs from the streamed chat in two places: stream is false and a
        // temperature of 0.0 is added to the options.
        EXPECT_EQ(server.http().requests().at(0).body,
                  R"({"think":false,"model":"qwen2.5:7b","stream":false,"messages":[{"role":"user","content":)"
                  R"("terms?"}],"options":{"num_ctx":4096,"temperature":0.0}})");
    }
    {
        // An answer without choices is no error: the caller gets an empty text and the log tells
        // why.
        OneShotServer server("/v1/chat/completions", R"({"choices":[]})");
        auto client = std::make_shared<LlmClient>();
        const QString reply = runTask(client->complete({wire(ChatMessage::user(QStringLiteral("terms?")))},
                                                       settingsFor("openai", server.http().baseUrl(), "m")));
        EXPECT_EQ(reply, QString());
        EXPECT_TRUE(logged(QStringLiteral("[ai] reply carried no choices")));
    }
    {
        // The text blocks are joined in order and the tool_use between them is passed over, which
        // gives "ab".
        OneShotServer server("/messages", R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},)"
                                          R"({"type":"text","text":"b"}],"usage":{"input_tokens":3,"output_tokens":2}})");
        auto client = std::make_shared<LlmClient>();
        QList<std::pair<qint64, qint64>> usage;
        client->onUsage = [&usage](qint64 in, qint64 out) { usage.append({in, out}); };
        // A ceiling learned earlier takes the place of the usual 4096 as max_tokens, so the
        // request has to ask for 3000.
        client->learnedOutputCeiling = [](const AiSettings&) { return std::optional<int>(3000); };
        const QString reply = runTask(client->complete({wire(ChatMessage::user(QStringLiteral("terms?")))},
                                                       settingsFor("anthropic", server.http().baseUrl(), "c")));
        EXPECT_EQ(reply, QStringLiteral("ab"));
        EXPECT_EQ(usage, (QList<std::pair<qint64, qint64>>{{3, 2}}));
        EXPECT_EQ(parseJson(server.http().requests().at(0).body)["max_tokens"], 3000);
    }
}

TEST(LlmClientComplete, AnAnthropicReplyAtMaxTokensWithoutUsageFailsNamingAnUnreportedCount) {
    // The answer has no usage, so the message has to say "an unreported number" where the count of
    // produced tokens would stand. The requested 4096 is still named.
    OneShotServer server("/messages", R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"cut"}]})");
    auto client = std::make_shared<LlmClient>();
    int capHits = 0;
    client->onOutputCapHit = [&capHits](const AiSettings&) { ++capHits; };
    try {
        runTask(client->complete({wire(ChatMessage::user(QStringLiteral("x")))},
                                 settingsFor("anthropic", server.http().baseUrl(), "c")));
        // Reached when the truncated text was returned as an answer. An error of another type
        // passes the handler below and fails the test as an uncaught exception.
        FAIL() << "no error";
    } catch (const StreamServerError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The reply was cut off at the length limit before it finished "
                                                  "(asked for 4096 output tokens, the model produced an unreported "
                                                  "number of). Ask for a smaller part of the map, or pick a model "
                                                  "with a larger output limit."));
    }
    // A one-shot reply that hits its cap is reported through the same callback as a streamed one.
    EXPECT_EQ(capHits, 1);
    EXPECT_TRUE(logged(QStringLiteral("[ai] request failed")));
}

// Both replies hold text that looks usable. Returning "graph sea" would pass a broken search term
// on, so the stop reason has to turn it into an error.
TEST(LlmClientComplete, AReplyStoppedAtTheLengthLimitIsCutOffNotAnAnswer) {
    const struct {
        const char* provider;
        const char* path;
        const char* reply;
    } cases[] = {
        {"openai", "/v1/chat/completions", R"({"choices":[{"message":{"content":"graph sea"},"finish_reason":"length"}]})"},
        {"ollama", "/api/chat", R"({"message":{"content":"graph sea"},"done":true,"done_reason":"length"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        OneShotServer server(c.path, c.reply);
        auto client = std::make_shared<LlmClient>();
        // Wraps the bare error with an empty list of pieces so that errorAs can check it. Had the
        // call succeeded, the null pointer would make errorAs report that there was no error.
        const Collected reply{{}, failureOf(client->complete({wire(ChatMessage::user(QStringLiteral("terms?")))},
                                                             settingsFor(c.provider, server.http().baseUrl(), "m")))};
        EXPECT_EQ(errorAs<StreamServerError>(reply).message(), QString::fromUtf8(kCutOffMessage));
        EXPECT_TRUE(logged(QStringLiteral("[ai] reply hit the output cap")));
    }
}

// The words are the app's own, not the JSON parser's.
TEST(LlmClientComplete, AnAnswerThatIsNotJsonIsWordedForTheUser) {
    LocalHttpServer http;
    const std::string page = "<html><body>Welcome to nginx!</body></html>";
    // The page is sent with a normal status, so nothing but its content shows that this is no
    // model server. Both endpoints send it, to cover the chat and the model list.
    http.server().Post("/v1/chat/completions", [&page](const httplib::Request&, httplib::Response& response) {
        response.set_content(page, "text/html");
    });
    http.server().Get("/v1/models", [&page](const httplib::Request&, httplib::Response& response) {
        response.set_content(page, "text/html");
    });
    http.start();
    const AiSettings settings = settingsFor("custom", http.baseUrl(), "m");
    auto client = std::make_shared<LlmClient>();
    const std::exception_ptr completeError =
        failureOf(client->complete({wire(ChatMessage::user(QStringLiteral("terms?")))}, settings));
    // Listing models does not throw; its error is the first half of the returned pair.
    const std::exception_ptr listError = runTask(listProviderModels(settings)).first;

    // The two calls fail in different code but have to reach the user in the same words.
    for (const std::exception_ptr& error : {completeError, listError}) {
        ASSERT_TRUE(error);
        const FailureTexts texts = describeAiError(error, settings.baseUrl, settings.providerId);
        EXPECT_EQ(texts.text, QStringLiteral("The server's answer was not JSON \u2014 it may not be a model server. Check "
                                             "the base URL in Settings."));
    }
}

// Qt's own words for a body that does not unpack are no user text.
TEST(LlmClientComplete, ABodyWhoseCompressionIsBrokenIsWordedForTheUserStreamedOrNot) {
    // (This Qt has no br: it neither asks for it nor unpacks it.)
    for (const char* encoding : {"gzip", "deflate"})
        for (const bool streamed : {false, true}) {
            // The trace names the encoding and the path, as all four combinations share the checks
            // below.
            SCOPED_TRACE(std::string(encoding) + (streamed ? ", streamed" : ", whole"));
            LocalHttpServer http;
            http.server().Post("/v1/chat/completions", [encoding](const httplib::Request&, httplib::Response& response) {
                response.set_header("Content-Encoding", encoding);
                // The bytes open like a gzip header and go on as plain text, so unpacking starts
                // and then fails. The length is given because the zero byte would otherwise end
                // the string after three bytes.
                response.set_content(std::string("\x1f\x8b\x08\x00 not really packed", 23), "application/octet-stream");
            });
            http.start();
            auto client = std::make_shared<LlmClient>();
            const AiSettings settings = settingsFor("lmstudio", http.baseUrl(), "m");
            // The two paths hand over their errors differently: collect stores it in its result,
            // while failureOf catches what complete throws.
            const std::exception_ptr error =
                streamed ? runTask(collect(client->stream(CancelToken(), AiFeature::chat, systemAndUser(), settings))).error
                         : failureOf(client->complete(systemAndUser(), settings));
            ASSERT_TRUE(error);
            EXPECT_EQ(describeAiError(error, settings.baseUrl, settings.providerId).text,
                      QStringLiteral("The answer from LM Studio could not be unpacked: its compression is broken. Try "
                                     "again; if it keeps happening, check any proxy between this computer and LM "
                                     "Studio."));
        }
}

// A server that trickles a byte at a time never lets the receive time-out fire; the total limit
// (300 s for this model) still ends the request, here once the answer has begun, before the answer
// it would have completed.
TEST(LlmClientComplete, AnAnswerTricklingPastTheTotalLimitTimesOut) {
    test::TricklingAnswer http("", R"({"choices":[{"message":{"content":"too late"}}]})");
    auto client = std::make_shared<LlmClient>();
    const auto clock = std::make_shared<test::HeldClock>();
    client->clock = clock;
    // Fires the held timers once the answer has begun, so the limit runs out at a fixed point of
    // the exchange and the test does not wait 300 s.
    test::AnswerHeadersWatch answered([clock] { clock->fireAll(); });
    const AiSettings settings = settingsFor("lmstudio", http.baseUrl(), "m");

    const std::exception_ptr error = failureOf(client->complete(systemAndUser(), settings));

    const Collected failed{{}, error};
    // The answer had started, so this counts as a receive time-out and not as a failure to
    // connect.
    EXPECT_EQ(errorAs<HttpFailure>(failed).kind(), HttpFailureKind::receiveTimeout);
    EXPECT_EQ(describeAiError(error, settings.baseUrl, settings.providerId),
              (FailureTexts{QStringLiteral("No complete answer within 300 s"),
                            QStringLiteral("Connection timed out \u2014 check your network and AI settings.")}));
}

TEST(LlmClientComplete, SearchTermsNeedUsableSettingsBeforeAnyRequest) {
    OneShotServer server("/v1/chat/completions", R"({"choices":[{"message":{"content":"x y"}}]})");
    auto client = std::make_shared<LlmClient>();
    // Starts from settings that lack two things, so the first call has to be turned away before
    // anything is sent.
    AiSettings unusable = settingsFor("openai", server.http().baseUrl(), "m");  // no key, no consent
    // No value means that the question was not asked. That differs from an empty text, which a
    // server may well answer.
    EXPECT_EQ(runTask(requestSearchTerms(client, unusable, QStringLiteral("p"))), std::nullopt);
    // The server's own record proves that the prompt did not leave the computer.
    EXPECT_TRUE(server.http().requests().empty());

    AiSettings usable = unusable;
    // The key and the consent for this provider are added together; server and model stay the
    // same, so these two make the difference.
    usable.apiKey = QStringLiteral("k");
    usable.cloudConsent = {QStringLiteral("openai")};
    EXPECT_EQ(runTask(requestSearchTerms(client, usable, QStringLiteral("p"))), QStringLiteral("x y"));
}

// --- model list -------------------------------------------------------------------------------

TEST(ListProviderModels, GivesTheIdsSortedWithDuplicatesKept) {
    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        // The id 7 is a number and is left out without failing the rest. The two entries "a" both
        // stay, since sorting does not merge them.
        response.set_content(R"({"data":[{"id":"b"},{"id":"a"},{"id":7},{"id":"a"}]})", "application/json");
    });
    http.start();
    const auto [error, ids] =
        runTask(listProviderModels(settingsFor("lmstudio", http.baseUrl(), "m", "key")));
    EXPECT_FALSE(error);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("b")}));
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // A key is sent to a local provider too when the settings hold one.
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer key");
}

TEST(ListProviderModels, NeverThrowsAndGivesTheFailureBesideAnEmptyList) {
    LocalHttpServer http;
    http.server().Get("/models", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("nope", "text/plain");
    });
    http.start();
    const auto [error, ids] = runTask(listProviderModels(settingsFor("custom", http.baseUrl() + "/v1", "m")));
    EXPECT_TRUE(ids.isEmpty());
    ASSERT_TRUE(error);
    // The pair carries the error as a pointer, so it is rethrown here to check its type.
    EXPECT_THROW(std::rethrow_exception(error), HttpFailure);
    EXPECT_TRUE(logged(QStringLiteral("[ai] listing models failed provider=custom at=http")));
}

// --- time-outs before an answer ------------------------------------------------------------------

// A listening socket that never accepts: the kernel still completes one connection into its queue
// and takes the request, and nothing answers; once that queue is full, a connection never comes.
class SilentListener {
public:
    // With a backlog of zero the queue has room for one connection. Left free, it takes the
    // client's connection and then stays silent; filled beforehand, it keeps the client from
    // connecting at all.
    explicit SilentListener(bool queueFull) {
        const sockaddr_in address = listenOnLoopback(listener_, 0);
        port_ = ntohs(address.sin_port);
        // The filler takes the one place and keeps it until the destructor closes it, so the
        // listener has to outlive the request under test.
        if (queueFull && ::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("the queue was not filled");
    }
    ~SilentListener() {
        ::close(filler_);
        ::close(listener_);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

private:
    // Both sockets are made by these initialisers before the constructor's body runs, which
    // listens on the one and connects the other.
    int listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int port_ = 0;
};

// Sends one request by either path and drops the answer, as the callers want the error. The client
// and the options are held by value and so last as long as the request.
QCoro::Task<> sendOrOpen(HttpClient http, bool streamed, HttpRequestOptions options) {
    if (streamed) {
        auto opening = http.openStream("POST", QStringLiteral("/v1/chat/completions"), QByteArray("{}"), options);
        co_await std::move(opening);
    } else {
        auto getting = http.get(QStringLiteral("/v1/models"), options);
        co_await std::move(getting);
    }
}

// The limit runs out at an event, never by how long a busy machine took: once the client has
// begun connecting (the full queue drops it), or once the request has gone out whole.
template <auto event>
std::exception_ptr timedOutAt(const SilentListener& listener, bool streamed) {
    // The event is a signal of QNetworkReply, given as a template argument. The client is used
    // directly here, without the model layer above it.
    HttpClientOptions options;
    options.baseUrl = listener.baseUrl();
    HttpRequestOptions request;
    // Set far beyond the total limit, so the total limit is the one that ends the request. Its 300
    // ms are not waited for: the held clock fires when the watched signal comes.
    request.receiveTimeout = 10min;
    request.totalLimit = 300ms;
    const auto clock = std::make_shared<test::HeldClock>();
    request.clock = clock;
    test::ReplyEventWatch<event> watch([clock] { clock->fireAll(); });
    try {
        runTask(sendOrOpen(HttpClient(options), streamed, request));
    } catch (...) {
        return std::current_exception();
    }
    // An empty pointer says that the request ended without an error, which errorAs then reports as
    // a failure in the calling test.
    return {};
}

TEST(HttpTimeOuts, OnlyATimeOutBeforeAnyConnectionIsAConnectTimeOut) {
    const QString timedOut = QStringLiteral("Connection timed out \u2014 check your network and AI settings.");
    for (const bool streamed : {false, true})
        for (const bool queueFull : {false, true}) {
            SCOPED_TRACE(std::string(streamed ? "streamed" : "whole") + (queueFull ? ", never connected" : ", taken"));
            SilentListener listener(queueFull);
            // With the queue full the request is not sent, so waiting for requestSent would not
            // end; the limit has to fire at the start of connecting. With a free place it fires
            // once the request is out.
            const std::exception_ptr error =
                queueFull ? timedOutAt<&QNetworkReply::socketStartedConnecting>(listener, streamed)
                          : timedOutAt<&QNetworkReply::requestSent>(listener, streamed);
            const Collected failed{{}, error};
            // The client's view decides the kind: a connection that was taken but stayed silent is
            // a receive time-out, even though the server's program never accepted it.
            EXPECT_EQ(errorAs<HttpFailure>(failed).kind(),
                      queueFull ? HttpFailureKind::connectionTimeout : HttpFailureKind::receiveTimeout);
            // Qt's "Operation canceled" is the abort behind every time-out, not what happened.
            EXPECT_EQ(describeAiError(error, listener.baseUrl()).details, QStringLiteral("No answer in time"));
            // The two kinds lead to different advice. Without a connection the text names the
            // address and a possible firewall; after one it keeps to the general time-out wording.
            EXPECT_EQ(describeAiError(error, listener.baseUrl()).text,
                      queueFull ? QStringLiteral("Could not connect to ") + listener.baseUrl() +
                                      QStringLiteral(" within 5s \u2014 nothing is listening, or a firewall is dropping "
                                                     "the connection.")
                                : timedOut);
        }
}

}  // namespace
}  // namespace tarnwell
