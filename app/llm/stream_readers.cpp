#include "app/llm/stream_readers.h"

#include "app/core/async.h"
#include "app/core/http/http_client.h"
#include "app/llm/busy_retry.h"
#include "app/llm/llm_errors.h"
#include "app/llm/stream_events.h"
#include "app/llm/stream_lines.h"
#include "app/llm/wire_requests.h"
#include "app/settings/provider_presets.h"
#include "app/logging/logger.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace tarnwell {

namespace {

using Clock_ = std::chrono::system_clock;

struct ReaderState {
    bool gotText = false;
    bool gotReasoning = false;
    bool gotToolCalls = false;
    qint64 frames = 0;
    qint64 chars = 0;

    bool hasContent() const { return gotText || gotToolCalls; }
    bool stillGenerating() const { return gotText || gotReasoning || gotToolCalls; }
    void count(const StreamPiece& piece, bool toolsOffered) {
        gotText = gotText || !piece.text.isEmpty();
        gotReasoning = gotReasoning || !piece.reasoning.isEmpty();
        gotToolCalls = gotToolCalls || (toolsOffered && !piece.deltas.isEmpty());
        ++frames;
        chars += piece.text.size();
    }
};

// Anthropic reports usage cumulatively: the last value of each count is the request's, reported
// once when the reader ends, however it ends.
class UsageTally {
public:
    UsageTally(const StreamAttempt& attempt) : attempt_(attempt) {}
    ~UsageTally() {
        try {
            const qint64 in = in_.value_or(0);
            const qint64 out = out_.value_or(0);
            if (in == 0 && out == 0) return;
            LogFields fields{IntLogField(QStringLiteral("in"), in), IntLogField(QStringLiteral("out"), out)};
            fields.insert(fields.end(), attempt_.fields.begin(), attempt_.fields.end());
            logDebug(QStringLiteral("[ai] usage"), fields);
            if (attempt_.client->onUsage) attempt_.client->onUsage(in, out);
        } catch (...) {
            reportUnhandledAsyncError(std::current_exception());
        }
    }
    void note(std::optional<qint64> in, std::optional<qint64> out) {
        if (in) in_ = in;
        if (out) out_ = out;
    }

private:
    const StreamAttempt& attempt_;
    std::optional<qint64> in_;
    std::optional<qint64> out_;
};

LogFields withFields(const LogFields& base, std::initializer_list<LogField> extra) {
    LogFields fields = base;
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
}

DurationLogField took(const StreamAttempt& attempt) {
    return DurationLogField(QStringLiteral("took"), attempt.client->clock->now() - attempt.start);
}

// Lines of the body with the stall guard on gaps and on the total time, which is checked as bytes
// arrive too, so a sender that never ends a line is stopped. Lines of a chunk are handed out from
// the framer, so a large chunk never nests one resumption in another.
class ReplyLines {
public:
    ReplyLines(HttpBodyStream& body, std::chrono::milliseconds limit, const Clock& clock, const ReplyLineReader& reader,
               LineEnds ends)
        : body_(body), limit_(limit), clock_(clock), reader_(reader), began_(clock.now()), framer_(kMaxReplyLineBytes, ends) {}

    // The next line, or none at the end of the body.
    QCoro::Task<std::optional<QString>> next() {
        std::exception_ptr badText;
        try {
            auto reading = nextLine();
            co_return co_await std::move(reading);
        } catch (const FormatException&) {
            badText = std::current_exception();
        }
        auto unpacking = failUnpacking();
        co_await std::move(unpacking);
        std::rethrow_exception(badText);
    }

private:
    // Qt inflates a compressed body as it is read and checks for a bomb only some megabytes in, so
    // what a bomb inflates to reaches the reader first as text that is no text. Read on a little
    // to let the real failure show: the same bytes then end as they do when read whole.
    QCoro::Task<> failUnpacking() {
        const QString encoding = body_.response().header("Content-Encoding").value_or(QString()).trimmed();
        if (encoding.isEmpty() || encoding.compare(QLatin1String("identity"), Qt::CaseInsensitive) == 0) co_return;
        constexpr qsizetype kReadOn = 32 * 1024 * 1024;
        for (qsizetype read = 0; !ended_ && read < kReadOn;) {
            auto reading = nextChunk();
            HttpBodyStream::Chunk chunk{HttpBodyStream::Status::end, {}};
            try {
                chunk = co_await std::move(reading);
            } catch (const ReplyCutOff&) {
            }
            if (chunk.status != HttpBodyStream::Status::data) co_return;
            read += chunk.bytes.size();
        }
    }

    // The server answered: a connection that breaks now cut the reply off.
    QCoro::Task<HttpBodyStream::Chunk> nextChunk() {
        try {
            auto reading = body_.next(limit_);
            co_return co_await std::move(reading);
        } catch (const HttpFailure& failure) {
            if (failure.kind() != HttpFailureKind::answerCutOff) throw;
            throw ReplyCutOff(failure.message());
        }
    }

    QCoro::Task<std::optional<QString>> nextLine() {
        // Pieces handed on without a wait nest each resumption in the previous one; a turn of the
        // event loop now and then unwinds that stack.
        if (framer_.hasLine() && ++linesWithoutWait_ >= kLinesPerTurn) {
            linesWithoutWait_ = 0;
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(0);
            co_await turn;
        }
        while (true) {
            if (std::optional<QString> line = framer_.next()) {
                checkTotal();
                co_return line;
            }
            if (ended_) co_return std::nullopt;
            linesWithoutWait_ = 0;
            auto reading = nextChunk();
            const HttpBodyStream::Chunk chunk = co_await std::move(reading);
            if (chunk.status == HttpBodyStream::Status::timedOut) throw ReplyStalled(limit_, reader_.stillGenerating());
            checkTotal();
            if (chunk.status == HttpBodyStream::Status::end) {
                framer_.finish();
                ended_ = true;
            } else {
                framer_.push(chunk.bytes);
            }
        }
    }

    void checkTotal() const {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began_);
        if (elapsed > limit_) throw ReplyStalled(elapsed, reader_.stillGenerating());
    }

    HttpBodyStream& body_;
    const std::chrono::milliseconds limit_;
    const Clock& clock_;
    const ReplyLineReader& reader_;
    const std::chrono::system_clock::time_point began_;
    ReplyLineFramer framer_;
    bool ended_ = false;
    static constexpr int kLinesPerTurn = 64;
    int linesWithoutWait_ = 0;
};

[[noreturn]] void failCutOff(const StreamAttempt& attempt, const ReaderState& state, bool anthropic) {
    logWarn(QStringLiteral("[ai] stream hit the output cap"),
            withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames), took(attempt)}));
    if (anthropic && attempt.client->onOutputCapHit) attempt.client->onOutputCapHit(attempt.settings);
    throw StreamServerError(QString::fromUtf8(kCutOffMessage));
}

[[noreturn]] void failServerError(const StreamAttempt& attempt, const ReaderState& state, const QString& message) {
    logError(QStringLiteral("[ai] server reported an error mid-stream"), {}, {},
             withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames), took(attempt),
                                         TextLogField(QStringLiteral("said"), message)}));
    // Shown as it is, so a key the server echoes is masked first.
    throw StreamServerError(maskCredentials(message, credentialsIn(requestHeaders(attempt.settings))));
}

void endAtMarker(const StreamAttempt& attempt, const ReaderState& state, const QString& marker) {
    if (state.hasContent()) {
        logDebug(QStringLiteral("[ai] stream done"),
                 {IntLogField(QStringLiteral("frames"), state.frames), IntLogField(QStringLiteral("chars"), state.chars),
                  took(attempt)});
        return;
    }
    logWarn(QStringLiteral("[ai] stream ended empty at ") + marker,
            withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames),
                                        BoolLogField(QStringLiteral("reasoning"), state.gotReasoning), took(attempt)}));
    throw EmptyReply(state.gotReasoning);
}

// What the reader acts on in one event of a reply.
struct EventReading {
    bool ends = false;  // Anthropic's message_stop, Ollama's done, an OpenAI-compatible finish_reason
    std::optional<qint64> inputTokens{};
    std::optional<qint64> outputTokens{};
    std::optional<QString> stopReason{};  // Anthropic
    std::optional<QString> error{};
    std::optional<StreamPiece> piece{};
    bool cutOff = false;  // stopped at the output limit (OpenAI-compatible, Ollama)
};

// Each reads in the order the reader acts, and stops at what ends the line's reading, so that a
// bad member after it cannot hide it.
EventReading readOpenAiEvent(const OrderedJson& event) {
    EventReading reading{.error = openAiErrorMessage(event)};
    if (reading.error) return reading;
    reading.piece = parseOpenAiChunk(event);
    reading.cutOff = openAiChunkCutOff(event);
    reading.ends = openAiChunkFinished(event);
    return reading;
}

EventReading readAnthropicEvent(const OrderedJson& event) {
    EventReading reading{.ends = event.value("type", OrderedJson()) == "message_stop"};
    if (reading.ends) return reading;
    if (const OrderedJson* used = anthropicUsage(event)) {
        reading.inputTokens = usageCount(*used, "input_tokens");
        reading.outputTokens = usageCount(*used, "output_tokens");
    }
    reading.stopReason = anthropicStopReason(event);
    reading.error = anthropicErrorMessage(event);
    if (!reading.stopReason && !reading.error) reading.piece = parseAnthropicEvent(event);
    return reading;
}

EventReading readOllamaLine(const OrderedJson& line) {
    EventReading reading{.error = openAiErrorMessage(line)};
    if (reading.error) return reading;
    reading.piece = parseOllamaLine(line);
    reading.ends = line.value("done", OrderedJson()) == true;
    reading.cutOff = ollamaLineCutOff(line);
    return reading;
}

// Every member of an event is read here, so that one of the wrong type anywhere skips the line
// instead of ending the reply.
std::optional<EventReading> readOrSkipped(const OrderedJson& event, EventReading (*read)(const OrderedJson&)) {
    try {
        return read(event);
    } catch (...) {
        logDebug(QStringLiteral("[ai] unparseable chunk"),
                 {IntLogField(QStringLiteral("keys"), qint64(event.size())),
                  ErrorLogField(QStringLiteral("err"), std::current_exception())});
        return std::nullopt;
    }
}

// The decoded object of a payload, or none (logged) for one that is not a JSON object. One nested
// past the depth ends the reply: what it held cannot be read, so the reply would be missing it.
std::optional<OrderedJson> decodedObject(const QString& payload, const char* what, const char* fieldKey) {
    try {
        OrderedJson event = parseJson(toUtf8(payload));
        if (!event.is_object()) throw FormatException(QStringLiteral("A line that is not an object"));
        return event;
    } catch (const JsonTooDeep& error) {
        throw answerNestedTooDeep(error);
    } catch (...) {
        logDebug(QString::fromLatin1(what), {CharCountLogField(QString::fromLatin1(fieldKey), payload),
                                             ErrorLogField(QStringLiteral("err"), std::current_exception())});
        return std::nullopt;
    }
}

QCoro::Task<std::unique_ptr<HttpBodyStream>> postAttempt(const StreamAttempt& attempt, const QString& path,
                                                         const OrderedJson& body) {
    auto posting = postStreaming(createProviderHttpClient(attempt.settings), path, &attempt.cancel,
                                 QByteArray::fromStdString(compactJson(body)));
    co_return co_await std::move(posting);
}

// The pieces of a body until its end marker, its failure or its end (which fails too).
QCoro::AsyncGenerator<StreamPiece> readBody(StreamAttempt attempt, std::unique_ptr<HttpBodyStream> response) {
    ReplyLineReader reader(attempt);
    const LineEnds ends =
        attempt.settings.providerId == QLatin1String(kOllamaProviderId) ? LineEnds::lf : LineEnds::crOrLf;
    ReplyLines lines(*response, attempt.client->stallLimitFor(attempt.settings), *attempt.client->clock, reader, ends);
    while (true) {
        auto reading = lines.next();
        const std::optional<QString> line = co_await std::move(reading);
        if (!line) reader.close();
        ReplyStep step = reader.read(*line);
        if (step.piece) co_yield *step.piece;
        if (step.failure) std::rethrow_exception(step.failure);
        if (step.ended) co_return;
    }
}

}  // namespace

class ReplyLineReader::State {
public:
    explicit State(const StreamAttempt& attempt)
        : attempt(attempt),
          form(attempt.settings.providerId == QLatin1String(kOllamaProviderId)       ? Form::ndjson
               : attempt.settings.providerId == QLatin1String(kAnthropicProviderId) ? Form::anthropic
                                                                                     : Form::openAi),
          toolsOffered(attempt.tools.has_value()),
          usage(attempt) {}

    // Fills the step; a failure is thrown.
    void read(const QString& line, ReplyStep& step) {
        if (form == Form::ndjson) return readNdjson(line, step);
        const std::optional<QString> payload = sseDataPayload(line);
        if (!payload) return;
        if (*payload == QLatin1String("[DONE]")) return end(QStringLiteral("DONE"), step);
        const std::optional<OrderedJson> event = decodedObject(*payload, "[ai] undecodable SSE frame", "frame");
        lastEventUnread = !event;
        if (!event) return;
        const bool anthropic = form == Form::anthropic;
        std::optional<EventReading> reading = readOrSkipped(*event, anthropic ? readAnthropicEvent : readOpenAiEvent);
        if (!reading) return;
        if (anthropic && reading->ends) return end(QStringLiteral("message_stop"), step);
        usage.note(reading->inputTokens, reading->outputTokens);
        if (reading->stopReason == QLatin1String("max_tokens")) failCutOff(attempt, state, true);
        if (reading->stopReason == QLatin1String("refusal")) {
            logWarn(QStringLiteral("[ai] the model declined to answer"),
                    withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames), took(attempt)}));
            throw StreamServerError(QStringLiteral("The model declined to answer this request."));
        }
        if (reading->error) failServerError(attempt, state, *reading->error);
        hand(std::move(reading->piece), step);
        if (reading->cutOff) failCutOff(attempt, state, false);
        // The chunk's own piece first, as a last delta may ride on it.
        if (reading->ends) end(QStringLiteral("finish_reason"), step);
    }

    [[noreturn]] void close() const {
        const QString closedWithout = form == Form::ndjson ? QStringLiteral("done") : QStringLiteral("DONE");
        if (state.hasContent() || lastEventUnread) {
            logWarn(QStringLiteral("[ai] stream closed without %1").arg(closedWithout),
                    withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames),
                                                IntLogField(QStringLiteral("chars"), state.chars), took(attempt)}));
            throw ReplyCutOff();
        }
        logWarn(QStringLiteral("[ai] stream closed without %1 and without content").arg(closedWithout),
                withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames),
                                            BoolLogField(QStringLiteral("reasoning"), state.gotReasoning),
                                            took(attempt)}));
        throw EmptyReply(state.gotReasoning);
    }

    const StreamAttempt& attempt;
    ReaderState state;

private:
    enum class Form { openAi, anthropic, ndjson };

    void readNdjson(const QString& line, ReplyStep& step) {
        if (line.isEmpty()) return;
        const std::optional<OrderedJson> event = decodedObject(line, "[ai] undecodable NDJSON line", "line");
        lastEventUnread = !event;
        if (!event) return;
        std::optional<EventReading> reading = readOrSkipped(*event, readOllamaLine);
        if (!reading) return;
        if (reading->error) failServerError(attempt, state, *reading->error);
        hand(std::move(reading->piece), step);
        if (reading->ends) {
            if (reading->cutOff) failCutOff(attempt, state, false);
            end(QStringLiteral("done"), step);
        }
    }

    void hand(std::optional<StreamPiece> piece, ReplyStep& step) {
        if (!piece) return;
        state.count(*piece, toolsOffered);
        step.piece = std::move(piece);
    }

    void end(const QString& marker, ReplyStep& step) {
        endAtMarker(attempt, state, marker);
        step.ended = true;
    }

    const Form form;
    const bool toolsOffered;
    UsageTally usage;
    // The last event of the body did not decode: a body that ends now ended inside it.
    bool lastEventUnread = false;
};

ReplyLineReader::ReplyLineReader(const StreamAttempt& attempt) : state_(std::make_unique<State>(attempt)) {}

ReplyLineReader::~ReplyLineReader() = default;

ReplyStep ReplyLineReader::read(const QString& line) {
    ReplyStep step;
    try {
        state_->read(line.trimmed(), step);
    } catch (...) {
        step.failure = std::current_exception();
    }
    return step;
}

void ReplyLineReader::close() { state_->close(); }

bool ReplyLineReader::stillGenerating() const { return state_->state.stillGenerating(); }

QCoro::AsyncGenerator<StreamPiece> readSseReply(StreamAttempt attempt) {
    if (attempt.settings.providerId == QLatin1String(kOllamaProviderId)) {
        auto inner = readNdjsonReply(std::move(attempt));
        for (auto it = co_await inner.begin(); it != inner.end(); co_await ++it) co_yield *it;
        co_return;
    }
    const bool anthropic = attempt.settings.providerId == QLatin1String(kAnthropicProviderId);
    const std::optional<int> ceiling = anthropic && attempt.client->learnedOutputCeiling
                                           ? attempt.client->learnedOutputCeiling(attempt.settings)
                                           : std::nullopt;
    const OrderedJson body =
        anthropic ? anthropicBody(attempt.feature, ceiling, attempt.messages, attempt.settings, true, attempt.tools)
                  : openAiChatBody(attempt.feature, attempt.messages, attempt.settings, true, attempt.tools);
    const QString path = anthropic ? QStringLiteral("/messages") : chatCompletionsPath(attempt.settings.baseUrl);
    auto posting = postAttempt(attempt, path, body);
    std::unique_ptr<HttpBodyStream> response = co_await std::move(posting);
    auto pieces = readBody(std::move(attempt), std::move(response));
    for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) co_yield *it;
}

QCoro::AsyncGenerator<StreamPiece> readNdjsonReply(StreamAttempt attempt) {
    const int window = ollamaContextWindow(attempt.window, attempt.messages, attempt.settings, attempt.feature);
    const OrderedJson body =
        ollamaBody(attempt.feature, attempt.messages, window, attempt.settings, true, attempt.tools);
    auto posting = postAttempt(attempt, ollamaChatUrl(attempt.settings.baseUrl), body);
    std::unique_ptr<HttpBodyStream> response = co_await std::move(posting);
    auto pieces = readBody(std::move(attempt), std::move(response));
    for (auto it = co_await pieces.begin(); it != pieces.end(); co_await ++it) co_yield *it;
}

}  // namespace tarnwell
