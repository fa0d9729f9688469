#pragma once
// Reading the body of one streamed chat request into pieces: server-sent events for the
// OpenAI-compatible and Anthropic dialects, newline-delimited JSON for Ollama.

#include "app/llm/llm_client.h"

#include <exception>
#include <memory>

namespace tarnwell {

// Sends the request and yields its pieces; for "ollama" it is readNdjsonReply.
QCoro::AsyncGenerator<StreamPiece> readSseReply(StreamAttempt attempt);
QCoro::AsyncGenerator<StreamPiece> readNdjsonReply(StreamAttempt attempt);

inline constexpr char kCutOffMessage[] =
    "The reply was cut off at the length limit before it finished. Ask for a smaller part of the map, or pick a "
    "model with a larger output limit.";

// What one line of a reply body gives: a piece to hand on first, then the end of the reply or
// its failure.
struct ReplyStep {
    std::optional<StreamPiece> piece;
    std::exception_ptr failure;
    bool ended = false;
};

// The lines of one attempt's body read in the attempt's dialect (the provider id decides), apart
// from the transport. Anthropic's usage is reported once, when the reader goes.
class ReplyLineReader {
public:
    explicit ReplyLineReader(const StreamAttempt& attempt);
    ~ReplyLineReader();
    ReplyLineReader(const ReplyLineReader&) = delete;
    ReplyLineReader& operator=(const ReplyLineReader&) = delete;

    ReplyStep read(const QString& line);
    // The body ended before the dialect's end marker: ReplyCutOff when content came or the last
    // event could not be read (the body ended inside it), else EmptyReply. Always throws.
    [[noreturn]] void close();
    bool stillGenerating() const;

private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwell
