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
    void note(const OrderedJson& usage) {
        if (auto in = usageCount(usage, "input_tokens")) in_ = in;
        if (auto out = usageCount(usage, "output_tokens")) out_ = out;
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

// Lines of the body, each trimmed, with the stall guard on gaps and on the total time. Lines of a
// chunk are handed out from a queue, so a large chunk never nests one resumption in another.
class ReplyLines {
public:
    ReplyLines(HttpBodyStream& body, std::chrono::milliseconds limit, const Clock& clock, const ReaderState& state)
        : body_(body), limit_(limit), clock_(clock), state_(state), began_(clock.now()) {}

    // The next line, or none at the end of the body.
    QCoro::Task<std::optional<QString>> next() {
        // Pieces handed on without a wait nest each resumption in the previous one; a turn of the
        // event loop now and then unwinds that stack.
        if (!queue_.isEmpty() && ++linesWithoutWait_ >= kLinesPerTurn) {
            linesWithoutWait_ = 0;
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(0);
            co_await turn;
        }
        while (queue_.isEmpty()) {
            linesWithoutWait_ = 0;
            if (ended_) co_return std::nullopt;
            auto reading = body_.next(limit_);
            const HttpBodyStream::Chunk chunk = co_await std::move(reading);
            if (chunk.status == HttpBodyStream::Status::timedOut) throw ReplyStalled(limit_, state_.stillGenerating());
            if (chunk.status == HttpBodyStream::Status::end) {
                decoder_.finish();
                ended_ = true;
                if (auto last = splitter_.finish()) queue_ << *last;
            } else {
                queue_ = splitter_.push(decoder_.decode(chunk.bytes));
            }
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began_);
        if (elapsed > limit_) throw ReplyStalled(elapsed, state_.stillGenerating());
        co_return queue_.takeFirst().trimmed();
    }

private:
    HttpBodyStream& body_;
    const std::chrono::milliseconds limit_;
    const Clock& clock_;
    const ReaderState& state_;
    const std::chrono::system_clock::time_point began_;
    Utf8ChunkDecoder decoder_;
    LineSplitter splitter_;
    QStringList queue_;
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
    throw StreamServerError(message);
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

void endAtClose(const StreamAttempt& attempt, const ReaderState& state, const QString& closedWithout) {
    if (state.hasContent()) {
        logDebug(QStringLiteral("[ai] stream closed"),
                 {IntLogField(QStringLiteral("frames"), state.frames), IntLogField(QStringLiteral("chars"), state.chars),
                  took(attempt)});
        return;
    }
    logWarn(QStringLiteral("[ai] stream closed without %1 and without content").arg(closedWithout),
            withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames),
                                        BoolLogField(QStringLiteral("reasoning"), state.gotReasoning), took(attempt)}));
    throw EmptyReply(state.gotReasoning);
}

QCoro::Task<std::unique_ptr<HttpBodyStream>> postAttempt(const StreamAttempt& attempt, const QString& path,
                                                         const OrderedJson& body) {
    auto posting = postStreaming(createProviderHttpClient(attempt.settings), path, &attempt.cancel,
                                 QByteArray::fromStdString(compactJson(body)));
    co_return co_await std::move(posting);
}

}  // namespace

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
    const QString path =
        anthropic ? QStringLiteral("/messages") : chatCompletionsPath(attempt.settings.baseUrl);
    auto posting = postAttempt(attempt, path, body);
    const std::unique_ptr<HttpBodyStream> response = co_await std::move(posting);

    const bool toolsOffered = attempt.tools.has_value();
    ReaderState state;
    UsageTally usage(attempt);
    ReplyLines lines(*response, attempt.client->stallLimitFor(attempt.settings), *attempt.client->clock, state);
    while (true) {
        auto reading = lines.next();
        const std::optional<QString> it = co_await std::move(reading);
        if (!it) break;
        const std::optional<QString> payload = sseDataPayload(*it);
        if (!payload) continue;
        if (*payload == QLatin1String("[DONE]")) {
            endAtMarker(attempt, state, QStringLiteral("DONE"));
            co_return;
        }
        OrderedJson event;
        try {
            event = parseJson(toUtf8(*payload));
            if (!event.is_object()) throw FormatException(QStringLiteral("An SSE frame that is not an object"));
        } catch (...) {
            logDebug(QStringLiteral("[ai] undecodable SSE frame"),
                     {CharCountLogField(QStringLiteral("frame"), *payload),
                      ErrorLogField(QStringLiteral("err"), std::current_exception())});
            continue;
        }
        if (anthropic) {
            if (event.value("type", OrderedJson()) == "message_stop") {
                endAtMarker(attempt, state, QStringLiteral("message_stop"));
                co_return;
            }
            if (const OrderedJson* used = anthropicUsage(event)) usage.note(*used);
            const std::optional<QString> stopReason = anthropicStopReason(event);
            if (stopReason == QLatin1String("max_tokens")) failCutOff(attempt, state, true);
            if (stopReason == QLatin1String("refusal")) {
                logWarn(QStringLiteral("[ai] the model declined to answer"),
                        withFields(attempt.fields, {IntLogField(QStringLiteral("frames"), state.frames), took(attempt)}));
                throw StreamServerError(QStringLiteral("The model declined to answer this request."));
            }
        }
        if (const auto message = anthropic ? anthropicErrorMessage(event) : openAiErrorMessage(event))
            failServerError(attempt, state, *message);
        std::optional<StreamPiece> piece;
        try {
            piece = anthropic ? parseAnthropicEvent(event) : parseOpenAiChunk(event);
        } catch (...) {
            logDebug(QStringLiteral("[ai] unparseable chunk"),
                     {IntLogField(QStringLiteral("keys"), qint64(event.size())),
                      ErrorLogField(QStringLiteral("err"), std::current_exception())});
            continue;
        }
        if (piece) {
            state.count(*piece, toolsOffered);
            co_yield *piece;
        }
        if (!anthropic && openAiChunkCutOff(event)) failCutOff(attempt, state, false);
    }
    endAtClose(attempt, state, QStringLiteral("DONE"));
}

QCoro::AsyncGenerator<StreamPiece> readNdjsonReply(StreamAttempt attempt) {
    const int window = ollamaContextWindow(attempt.window, attempt.messages, attempt.settings, attempt.feature);
    const OrderedJson body =
        ollamaBody(attempt.feature, attempt.messages, window, attempt.settings, true, attempt.tools);
    auto posting = postAttempt(attempt, ollamaChatUrl(attempt.settings.baseUrl), body);
    const std::unique_ptr<HttpBodyStream> response = co_await std::move(posting);

    const bool toolsOffered = attempt.tools.has_value();
    ReaderState state;
    ReplyLines lines(*response, attempt.client->stallLimitFor(attempt.settings), *attempt.client->clock, state);
    while (true) {
        auto reading = lines.next();
        const std::optional<QString> it = co_await std::move(reading);
        if (!it) break;
        const QString line = *it;
        if (line.isEmpty()) continue;
        OrderedJson event;
        try {
            event = parseJson(toUtf8(line));
            if (!event.is_object()) throw FormatException(QStringLiteral("An NDJSON line that is not an object"));
        } catch (...) {
            logDebug(QStringLiteral("[ai] undecodable NDJSON line"),
                     {CharCountLogField(QStringLiteral("line"), line),
                      ErrorLogField(QStringLiteral("err"), std::current_exception())});
            continue;
        }
        if (const auto message = openAiErrorMessage(event)) failServerError(attempt, state, *message);
        std::optional<StreamPiece> piece;
        try {
            piece = parseOllamaLine(event);
        } catch (...) {
            logDebug(QStringLiteral("[ai] unparseable chunk"),
                     {IntLogField(QStringLiteral("keys"), qint64(event.size())),
                      ErrorLogField(QStringLiteral("err"), std::current_exception())});
            continue;
        }
        if (piece) {
            state.count(*piece, toolsOffered);
            co_yield *piece;
        }
        if (event.value("done", OrderedJson()) == true) {
            if (ollamaLineCutOff(event)) failCutOff(attempt, state, false);
            endAtMarker(attempt, state, QStringLiteral("done"));
            co_return;
        }
    }
    endAtClose(attempt, state, QStringLiteral("done"));
}

}  // namespace tarnwell
