// Line framing and the reading of single events of a streamed reply.

#include "app/core/errors.h"
#include "app/llm/stream_events.h"
#include "app/llm/stream_lines.h"
#include "app/llm/stream_readers.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(StreamLines, EverySplitOfTheBodyGivesTheSameLines) {
    // Mixes the hard cases: two-byte and four-byte characters, a carriage return, an empty line,
    // and a last line with no newline.
    const QByteArray body = QByteArray("data: Gr\xC3\xBC\xC3\x9F\r\n\nemoji \xF0\x9F\x98\x80\nlast");
    // Only the newline is removed. The carriage return stays on the first line, so whoever reads
    // the lines has to deal with it.
    const QStringList expected{QString::fromUtf8("data: Grüß\r"), QString(), QString::fromUtf8("emoji 😀"),
                               QStringLiteral("last")};
    // Tries each pair of cut points in the 30-byte body, 496 in all, including cuts inside a
    // character and equal cuts that give an empty chunk.
    for (qsizetype first = 0; first <= body.size(); ++first)
        for (qsizetype second = first; second <= body.size(); ++second) {
            ReplyLineFramer framer;
            QStringList lines;
            for (const QByteArray& chunk : {body.left(first), body.mid(first, second - first), body.mid(second)}) {
                // Lines are taken after each chunk, so next() must return nothing for a
                // half-received line and keep its bytes for the next push.
                framer.push(chunk);
                while (auto line = framer.next()) lines << *line;
            }
            // Without finish() the framer cannot know that "last" is complete, as no newline
            // follows it.
            framer.finish();
            while (auto line = framer.next()) lines << *line;
            ASSERT_EQ(lines, expected) << first << " " << second;
        }
}

TEST(StreamLines, MalformedUtf8FailsAtItsOwnLine) {
    // The byte FF cannot occur in UTF-8 at all, so the line is malformed however the body goes on.
    EXPECT_THROW(splitStreamLines(QByteArray("ok\xFF\n")), FormatException);
    // A body that ends inside a character was cut there: the line ends before it.
    EXPECT_EQ(splitStreamLines(QByteArray("cut \xE2\x82")), QStringList{QStringLiteral("cut ")});
    // E2 82 needs one more continuation byte. Here an "x" follows instead, so the character is
    // broken rather than cut off, and the line fails.
    EXPECT_THROW(splitStreamLines(QByteArray("ok \xE2\x82x")), FormatException);
    // A newline ends a line and does not start another, so a body that ends with one gives no
    // extra empty line.
    EXPECT_EQ(splitStreamLines(QByteArray("a\nb\n")), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    ReplyLineFramer framer;
    // C3 must be followed by a continuation byte, and 28 is not one. All three lines arrive in one
    // push, yet the good line is still delivered and the failure waits for the second next().
    framer.push(QByteArray("good\nbad \xC3\x28\nnever read\n"));
    EXPECT_EQ(framer.next(), QStringLiteral("good"));
    EXPECT_THROW(framer.next(), FormatException);
}

// A line may not outgrow the cap, finished or not; the lines before it still come out first.
TEST(StreamLines, ALinePastTheCapFailsOnceTheLinesBeforeItAreTaken) {
    // Nine bytes against a cap of eight, first with no newline in sight and then with one. The
    // unfinished line has to fail too, or a server that sends no newline could fill memory.
    for (const QByteArray& tail : {QByteArray(9, 'x'), QByteArray(QByteArray(9, 'x') + "\nafter\n")}) {
        ReplyLineFramer framer(8);
        // The long line is split 4 and 5 between two pushes, so neither part is over the cap and
        // the length has to be counted across chunks. "12345678" is exactly eight bytes and
        // passes, which shows the newline is not counted.
        framer.push(QByteArray(QByteArray("12345678\nshort\n") + tail.left(4)));
        framer.push(tail.mid(4));
        EXPECT_EQ(framer.next(), QStringLiteral("12345678"));
        EXPECT_EQ(framer.next(), QStringLiteral("short"));
        EXPECT_THROW(framer.next(), FormatException) << tail.constData();
    }
}

TEST(SseData, TheBlankAfterTheColonIsOptional) {
    EXPECT_EQ(sseDataPayload(QStringLiteral("data: {}")), QStringLiteral("{}"));
    EXPECT_EQ(sseDataPayload(QStringLiteral("data:{}")), QStringLiteral("{}"));
    // Only one blank is removed, so the second of two belongs to the data.
    EXPECT_EQ(sseDataPayload(QStringLiteral("data:  x")), QStringLiteral(" x"));
    EXPECT_EQ(sseDataPayload(QStringLiteral("event: ping")), std::nullopt);
    EXPECT_EQ(sseDataPayload(QStringLiteral(": comment")), std::nullopt);
}

TEST(StreamErrors, OpenAiAndOllamaErrorMembers) {
    struct Case {
        const char* event;
        // Empty means the event is not an error, which differs from an error without usable text:
        // a blank string still reports "unknown error".
        std::optional<const char*> message;
    };
    // The text is taken from the string itself or from the object's message. An object without a
    // message is shown as its JSON, {"code":5}, a bare number as its digits, and null counts as no
    // error.
    const Case cases[] = {
        {R"({"error":"boom"})", "boom"},
        {R"({"error":"  "})", "unknown error"},
        {R"({"error":{"message":"quota"}})", "quota"},
        {R"({"error":{"code":5}})", R"({"code":5})"},
        {R"({"error":7})", "7"},
        {R"({"error":null})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto message = openAiErrorMessage(parseJson(c.event));
        EXPECT_EQ(message, c.message ? std::optional<QString>(QString::fromUtf8(*c.message)) : std::nullopt) << c.event;
    }
}

TEST(StreamErrors, AnthropicErrorEvents) {
    auto message = [](const char* event) { return anthropicErrorMessage(parseJson(event)); };
    // The type and the message are joined with a colon. When either is missing or empty, the other
    // stands alone without the colon, as the next two checks show.
    EXPECT_EQ(message(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
              QStringLiteral("overloaded_error: Overloaded"));
    EXPECT_EQ(message(R"({"type":"error","error":{"type":"api_error","message":""}})"), QStringLiteral("api_error"));
    EXPECT_EQ(message(R"({"type":"error","error":{"message":"only"}})"), QStringLiteral("only"));
    EXPECT_EQ(message(R"({"type":"error","error":{}})"), std::nullopt);
    EXPECT_EQ(message(R"({"type":"error","error":"plain"})"), QStringLiteral("plain"));
    // The event type decides first, so an error member in another kind of event is ignored.
    EXPECT_EQ(message(R"({"type":"message_delta","error":"not an error event"})"), std::nullopt);
}

TEST(StreamChunks, OpenAiChunks) {
    EXPECT_EQ(parseOpenAiChunk(parseJson(R"({"choices":[]})")), std::nullopt);
    // A choice without a delta gives no piece even when it carries a finish reason; that reason is
    // read separately by openAiChunkCutOff.
    EXPECT_EQ(parseOpenAiChunk(parseJson(R"({"choices":[{"finish_reason":"stop"}]})")), std::nullopt);
    const auto piece = parseOpenAiChunk(parseJson(
        R"({"choices":[{"delta":{"content":"a\u2581b","reasoning":"r","tool_calls":[{"index":2.7,"function":{"name":"f"}}]}}]})"));
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->text, QStringLiteral("a b"));
    EXPECT_EQ(piece->reasoning, QStringLiteral("r"));
    EXPECT_EQ(piece->deltas, (QList<ToolCallDelta>{{QString(), std::nullopt, 2, QStringLiteral("f")}}));
    // When both spellings are present, reasoning_content wins over reasoning.
    EXPECT_EQ(parseOpenAiChunk(parseJson(R"({"choices":[{"delta":{"reasoning_content":"rc","reasoning":"r"}}]})"))
                  ->reasoning,
              QStringLiteral("rc"));
    EXPECT_TRUE(openAiChunkCutOff(parseJson(R"({"choices":[{"delta":{},"finish_reason":"length"}]})")));
    EXPECT_FALSE(openAiChunkCutOff(parseJson(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")));
}

TEST(StreamChunks, AnthropicEventsGiveNoPieceForEmptyParts) {
    auto parse = [](const char* event) { return parseAnthropicEvent(parseJson(event)); };
    EXPECT_EQ(parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":""}})"),
              std::nullopt);
    EXPECT_EQ(parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"), std::nullopt);
    EXPECT_EQ(parse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"), std::nullopt);
    // The redacted block travels in the same list as tool calls, marked by the name
    // "#redacted_thinking", with its data and index 3 kept. Code that goes through the deltas must
    // tell this name from a real tool.
    const auto redacted =
        parse(R"({"type":"content_block_start","index":3,"content_block":{"type":"redacted_thinking","data":"xyz"}})");
    ASSERT_TRUE(redacted);
    EXPECT_EQ(redacted->deltas,
              (QList<ToolCallDelta>{{QStringLiteral("xyz"), std::nullopt, 3, QStringLiteral("#redacted_thinking")}}));
    // Unlike the OpenAI reader, this one leaves the character U+2581 as it is.
    EXPECT_EQ(parse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a\u2581b"}})")->text,
              QString::fromUtf8("a\u2581b"));
    // The stop reason has its own reader because a message_delta event yields no piece, as checked
    // above.
    EXPECT_EQ(anthropicStopReason(parseJson(R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})")),
              QStringLiteral("refusal"));
}

TEST(StreamChunks, OllamaLines) {
    const auto piece = parseOllamaLine(parseJson(
        R"({"message":{"content":"","thinking":"t","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}},{"function":{"name":"g"}}]}})"));
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->reasoning, QStringLiteral("t"));
    ASSERT_EQ(piece->deltas.size(), 2);
    // Ollama sends arguments as a JSON object, which becomes compact text; a call without
    // arguments gets "{}", so the text can still be parsed as an object.
    EXPECT_EQ(piece->deltas[0].argumentsFragment, QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(piece->deltas[1].argumentsFragment, QStringLiteral("{}"));
    // These calls carry no index, and -1 marks that, so it must not be used as a position.
    EXPECT_EQ(piece->deltas[1].index, -1);
    EXPECT_EQ(parseOllamaLine(parseJson(R"({"done":true})")), std::nullopt);
    EXPECT_TRUE(ollamaLineCutOff(parseJson(R"({"done":true,"done_reason":"length"})")));
}

// A reader of one attempt's lines in the provider's dialect, fed one line at a time.
struct LineReading {
    explicit LineReading(const char* provider) {
        attempt.client = std::make_shared<LlmClient>();
        attempt.settings = AiSettings::defaults();
        attempt.settings.providerId = QString::fromLatin1(provider);
    }
    // The text handed on, and whether the reply ended whole at its marker.
    std::pair<QString, bool> read(const QStringList& lines) {
        ReplyLineReader reader(attempt);
        QString text;
        for (const QString& line : lines) {
            // The order matters: a step's text is added before its failure or end is looked at, so
            // text on the closing line is not lost.
            const ReplyStep step = reader.read(line);
            if (step.piece) text += step.piece->text;
            if (step.failure) std::rethrow_exception(step.failure);
            if (step.ended) return {text, true};
        }
        // The lines ran out before any end marker, so the text so far is returned as incomplete.
        return {text, false};
    }
    StreamAttempt attempt;
};

// Any member of the wrong type, wherever it sits in an event, skips that one line; the reply goes
// on and ends at its marker.
TEST(ReplyLines, AMemberOfTheWrongTypeSkipsItsLineInEveryDialect) {
    // Each row gives a good line, a line with one wrongly typed member, and the dialect's end
    // marker, read in that order.
    const struct {
        const char* provider;
        const char* text;
        const char* bad;
        const char* end;
    } cases[] = {
        {"anthropic", R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})", R"(data: {"type":7})",
         R"(data: {"type":"message_stop"})"},
        {"anthropic", R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
         R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":7}})", R"(data: {"type":"message_stop"})"},
        {"anthropic", R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
         R"(data: {"type":"message_delta","delta":{"type":[]},"usage":{"output_tokens":"many"}})",
         R"(data: {"type":"message_stop"})"},
        {"anthropic", R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
         R"(data: {"type":"content_block_start","content_block":{"type":{}}})", R"(data: {"type":"message_stop"})"},
        {"openai", R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", R"(data: {"choices":[{"delta":{"content":7}}]})",
         "data: [DONE]"},
        {"openai", R"(data: {"choices":[{"delta":{"content":"Hi"}}]})",
         R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":false}}]}}]})", "data: [DONE]"},
        {"ollama", R"({"message":{"content":"Hi"},"done":false})", R"({"message":{"thinking":[1]},"done":false})",
         R"({"message":{"content":""},"done":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.bad);
        LineReading reading(c.provider);
        std::pair<QString, bool> read;
        ASSERT_NO_THROW(read = reading.read({QString::fromUtf8(c.text), QString::fromUtf8(c.bad), QString::fromUtf8(c.end)}));
        // The text must be exactly "Hi", so the bad line added nothing, and true shows that
        // reading went on past it to the marker.
        EXPECT_EQ(read, std::make_pair(QStringLiteral("Hi"), true));
    }
}

}  // namespace
}  // namespace tarnwell
