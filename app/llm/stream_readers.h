#pragma once
// Reading the body of one streamed chat request into pieces: server-sent events for the
// OpenAI-compatible and Anthropic dialects, newline-delimited JSON for Ollama.

#include "app/llm/llm_client.h"

namespace tarnwell {

// Sends the request and yields its pieces; for "ollama" it is readNdjsonReply.
QCoro::AsyncGenerator<StreamPiece> readSseReply(StreamAttempt attempt);
QCoro::AsyncGenerator<StreamPiece> readNdjsonReply(StreamAttempt attempt);

inline constexpr char kCutOffMessage[] =
    "The reply was cut off at the length limit before it finished. Ask for a smaller part of the map, or pick a "
    "model with a larger output limit.";

}  // namespace tarnwell
