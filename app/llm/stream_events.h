#pragma once
// Reading one event of a streamed reply: the SSE data line, the error rules and the per-dialect
// tables that turn an event into a piece.

#include "app/core/json.h"
#include "app/llm/llm_types.h"

#include <optional>

namespace tarnwell {

// The payload of an SSE "data:" line (one blank after the colon dropped), else none.
std::optional<QString> sseDataPayload(const QString& trimmedLine);

// "error" of an OpenAI-compatible or Ollama object: a message, or none when there is no error.
std::optional<QString> openAiErrorMessage(const OrderedJson& event);
// An Anthropic event of type "error": its message, or none.
std::optional<QString> anthropicErrorMessage(const OrderedJson& event);

// Each gives no piece when the event carries nothing; may throw on members of the wrong type.
std::optional<StreamPiece> parseOpenAiChunk(const OrderedJson& chunk);
std::optional<StreamPiece> parseAnthropicEvent(const OrderedJson& event);
std::optional<StreamPiece> parseOllamaLine(const OrderedJson& line);

// The "usage" object of an Anthropic event, or of its "message".
const OrderedJson* anthropicUsage(const OrderedJson& event);
// A count of a usage object read as a number and truncated; none when missing.
std::optional<qint64> usageCount(const OrderedJson& usage, const char* key);

// Whether the model stopped at its output limit: OpenAI finish_reason "length", Ollama
// done_reason "length", Anthropic message_delta stop_reason "max_tokens".
bool openAiChunkCutOff(const OrderedJson& chunk);
// Whether an OpenAI-compatible chunk carries a finish_reason: the reply ends there, as at [DONE].
bool openAiChunkFinished(const OrderedJson& chunk);
bool ollamaLineCutOff(const OrderedJson& line);
std::optional<QString> anthropicStopReason(const OrderedJson& event);

}  // namespace tarnwell
