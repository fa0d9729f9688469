/*
 * Turns one decoded JSON event of an OpenAI-compatible, Anthropic or Ollama stream into a
 * StreamPiece, an error text, token counts or an end signal. The functions keep no state between
 * events, so joining fragments is left to the receiver. Fields are reached in two ways: member()
 * gives a pointer and leaves type checks to the caller, while text() and optionalText() throw on a
 * value that is neither string nor null. The reader in stream_readers.cpp catches such a throw and
 * skips the whole event.
 */
#include "app/llm/stream_events.h"

#include <limits>

namespace tarnwell {

namespace {

// U+2581, the mark SentencePiece tokenizers write for a blank; some servers let it through into
// the text.
const QChar kWordStart(0x2581);

// Missing and null both read as empty; a number or object makes get() throw.
QString text(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    return fromUtf8(found->get<std::string>());
}

// Keeps "absent" apart from "empty": a missing or null name gives none, while "name": "" gives an
// empty string.
std::optional<QString> optionalText(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return fromUtf8(found->get<std::string>());
}

QString withBlanks(QString value) { return value.replace(kWordStart, QLatin1Char(' ')); }

int indexOf(const OrderedJson& object) {
    const auto found = object.find("index");
    if (found == object.end() || found->is_null()) return -1;
    if (!found->is_number()) return int(found->get<double>());  // throws, as for any malformed field
    // An index no int holds names no call: as good as none.
    const std::optional<qint64> index = wholeNumber(*found);
    // The range is checked before narrowing: 3000000000 is above the int maximum 2147483647, so it
    // gives -1 and not a wrapped index that could match another call.
    const bool fits = index && *index >= std::numeric_limits<int>::min() && *index <= std::numeric_limits<int>::max();
    return fits ? int(*index) : -1;
}

bool isBlank(const std::string& value) { return fromUtf8(value).trimmed().isEmpty(); }

// The reader counts a frame for each piece it is handed, so an empty one becomes none here.
std::optional<StreamPiece> pieceOrNone(StreamPiece piece) {
    if (piece.isEmpty()) return std::nullopt;
    return piece;
}

// Null pointer when the object is no object or lacks the key. A JSON null still gives a pointer,
// so callers test the type too. The result points into the object and lives no longer than it.
const OrderedJson* member(const OrderedJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

// Only one blank goes: "data: [DONE]" gives "[DONE]", and a bare "data:" gives an empty payload,
// not none.
std::optional<QString> sseDataPayload(const QString& trimmedLine) {
    if (!trimmedLine.startsWith(QLatin1String("data:"))) return std::nullopt;
    QString payload = trimmedLine.mid(5);
    if (payload.startsWith(QLatin1Char(' '))) payload.remove(0, 1);
    return payload;
}

std::optional<QString> openAiErrorMessage(const OrderedJson& event) {
    const OrderedJson* error = member(event, "error");
    if (!error || error->is_null()) return std::nullopt;
    if (error->is_string()) {
        const auto& value = error->get_ref<const std::string&>();
        return isBlank(value) ? QStringLiteral("unknown error") : fromUtf8(value);
    }
    if (const OrderedJson* message = member(*error, "message"); message && message->is_string() &&
                                                                !isBlank(message->get_ref<const std::string&>()))
        return fromUtf8(message->get<std::string>());
    // With no usable message the whole value is shown: {"code":500} comes out as that JSON text.
    return fromUtf8(compactJson(*error));
}

std::optional<QString> anthropicErrorMessage(const OrderedJson& event) {
    const OrderedJson* type = member(event, "type");
    // Comparing JSON values does not throw, so a "type" that is no string simply differs.
    if (!type || *type != "error") return std::nullopt;
    const OrderedJson* error = member(event, "error");
    if (!error) return std::nullopt;
    if (error->is_string()) {
        if (error->get_ref<const std::string&>().empty()) return std::nullopt;
        return fromUtf8(error->get<std::string>());
    }
    if (!error->is_object()) return std::nullopt;
    const OrderedJson* message = member(*error, "message");
    const OrderedJson* errorType = member(*error, "type");
    const QString messageText = message && message->is_string() ? fromUtf8(message->get<std::string>()) : QString();
    const QString typeText = errorType && errorType->is_string() ? fromUtf8(errorType->get<std::string>()) : QString();
    // Either part may stand alone; both give "overloaded_error: Overloaded". With neither there is
    // none, and the reader takes the event as carrying no error.
    if (messageText.isEmpty()) return typeText.isEmpty() ? std::nullopt : std::optional<QString>(typeText);
    if (typeText.isEmpty()) return messageText;
    return typeText + QStringLiteral(": ") + messageText;
}

std::optional<StreamPiece> parseOpenAiChunk(const OrderedJson& chunk) {
    const OrderedJson* choices = member(chunk, "choices");
    // Chunks with an empty choices list carry no piece; only the first choice is read.
    if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
    const OrderedJson* delta = member(choices->front(), "delta");
    if (!delta) return std::nullopt;
    StreamPiece piece;
    piece.text = withBlanks(text(*delta, "content"));
    // "reasoning_content" wins over "reasoning" unless missing or null; an empty string there
    // still wins. contains() must come first, as [] on a const object needs the key to exist.
    const QString reasoning = delta->contains("reasoning_content") && !(*delta)["reasoning_content"].is_null()
                                  ? text(*delta, "reasoning_content")
                                  : text(*delta, "reasoning");
    piece.reasoning = withBlanks(reasoning);
    if (const OrderedJson* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
        // Each entry gives one delta in the order sent, even without a function. Arguments may be
        // cut anywhere, so a fragment need not be valid JSON by itself.
        for (const OrderedJson& call : *calls) {
            ToolCallDelta toolDelta;
            const OrderedJson* function = member(call, "function");
            if (function) {
                toolDelta.argumentsFragment = text(*function, "arguments");
                toolDelta.name = optionalText(*function, "name");
            }
            toolDelta.id = optionalText(call, "id");
            toolDelta.index = indexOf(call);
            piece.deltas.append(toolDelta);
        }
    }
    return pieceOrNone(std::move(piece));
}

// Content blocks other than text travel as ToolCallDelta, thinking included. The start event gives
// the block's name and later deltas add to it under the same index. at() throws when the block or
// delta is missing, which skips the event.
std::optional<StreamPiece> parseAnthropicEvent(const OrderedJson& event) {
    const QString type = text(event, "type");
    StreamPiece piece;
    ToolCallDelta blockDelta;
    // The index stands on the event, not inside its block or delta, and ties a block's events
    // together.
    blockDelta.index = indexOf(event);
    if (type == QLatin1String("content_block_start")) {
        const OrderedJson& block = event.at("content_block");
        const QString blockType = text(block, "type");
        if (blockType == QLatin1String("thinking")) {
            blockDelta.name = QString::fromLatin1(kThinkingBlockName);
        } else if (blockType == QLatin1String("redacted_thinking")) {
            blockDelta.name = QString::fromLatin1(kRedactedThinkingBlockName);
            // Redacted thinking comes whole in the start event, so its data is taken here.
            blockDelta.argumentsFragment = text(block, "data");
        } else if (blockType == QLatin1String("tool_use")) {
            blockDelta.id = optionalText(block, "id");
            blockDelta.name = optionalText(block, "name");
        } else {
            // A text block needs no start: its text arrives through text_delta.
            return std::nullopt;
        }
        piece.deltas.append(blockDelta);
        return piece;
    }
    if (type != QLatin1String("content_block_delta")) return std::nullopt;
    const OrderedJson& delta = event.at("delta");
    const QString deltaType = text(delta, "type");
    if (deltaType == QLatin1String("signature_delta")) {
        const QString signature = text(delta, "signature");
        if (signature.isEmpty()) return std::nullopt;
        // The id field carries the signature of a thinking block; the delta has no name or
        // fragment.
        blockDelta.id = signature;
        piece.deltas.append(blockDelta);
    } else if (deltaType == QLatin1String("thinking_delta")) {
        const QString thinking = text(delta, "thinking");
        if (thinking.isEmpty()) return std::nullopt;
        // Thinking goes out twice: as reasoning, and as a fragment of its block, where the
        // signature with the same index belongs to it.
        piece.reasoning = thinking;
        blockDelta.argumentsFragment = thinking;
        piece.deltas.append(blockDelta);
    } else if (deltaType == QLatin1String("input_json_delta")) {
        // A part of the input's JSON, such as {"ci and then ty":1}; only the joined parts parse.
        blockDelta.argumentsFragment = text(delta, "partial_json");
        if (blockDelta.argumentsFragment.isEmpty()) return std::nullopt;
        piece.deltas.append(blockDelta);
    } else if (deltaType == QLatin1String("text_delta")) {
        piece.text = text(delta, "text");
    }
    // Unknown delta types and empty text leave the piece empty and so end as none.
    return pieceOrNone(std::move(piece));
}

std::optional<StreamPiece> parseOllamaLine(const OrderedJson& line) {
    const OrderedJson* message = member(line, "message");
    if (!message || message->is_null()) return std::nullopt;
    StreamPiece piece;
    piece.text = withBlanks(text(*message, "content"));
    piece.reasoning = withBlanks(text(*message, "thinking"));
    if (const OrderedJson* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
        for (const OrderedJson& call : *calls) {
            ToolCallDelta toolDelta;
            // Arguments come whole here, not in fragments, so a call without any still gets a
            // valid empty object.
            toolDelta.argumentsFragment = QStringLiteral("{}");
            if (const OrderedJson* function = member(call, "function")) {
                // An object is written back as compact JSON, to match the text form of the other
                // dialects; a string is kept as it is.
                if (const OrderedJson* arguments = member(*function, "arguments"))
                    toolDelta.argumentsFragment = arguments->is_string() ? fromUtf8(arguments->get<std::string>())
                                                                         : fromUtf8(compactJson(*arguments));
                toolDelta.name = optionalText(*function, "name");
            }
            toolDelta.id = optionalText(call, "id");
            piece.deltas.append(toolDelta);
        }
    }
    return pieceOrNone(std::move(piece));
}

// The event's own usage wins over its message's. The pointer refers into the event.
const OrderedJson* anthropicUsage(const OrderedJson& event) {
    if (const OrderedJson* usage = member(event, "usage"); usage && usage->is_object()) return usage;
    if (const OrderedJson* message = member(event, "message"))
        if (const OrderedJson* usage = member(*message, "usage"); usage && usage->is_object()) return usage;
    return nullptr;
}

// None differs from 0: the reader's tally keeps its earlier value on none, but a 0 replaces it.
std::optional<qint64> usageCount(const OrderedJson& usage, const char* key) {
    const OrderedJson* count = member(usage, key);
    return count ? wholeNumber(*count) : std::nullopt;
}

bool openAiChunkCutOff(const OrderedJson& chunk) {
    const OrderedJson* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return false;
    const OrderedJson* reason = member(choices->front(), "finish_reason");
    // A null reason, usual before the last chunk, compares unequal.
    return reason && *reason == "length";
}

bool openAiChunkFinished(const OrderedJson& chunk) {
    const OrderedJson* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return false;
    const OrderedJson* reason = member(choices->front(), "finish_reason");
    // Null or empty means the reply goes on; any other string ends it, "length" included.
    return reason && reason->is_string() && !reason->get_ref<const std::string&>().empty();
}

// The reader acts on this only when the same line also says done.
bool ollamaLineCutOff(const OrderedJson& line) {
    const OrderedJson* reason = member(line, "done_reason");
    return reason && *reason == "length";
}

// Gives any reason, not only the output limit: the reader also ends the reply on "refusal".
std::optional<QString> anthropicStopReason(const OrderedJson& event) {
    if (text(event, "type") != QLatin1String("message_delta")) return std::nullopt;
    const OrderedJson* delta = member(event, "delta");
    if (!delta) return std::nullopt;
    const OrderedJson* reason = member(*delta, "stop_reason");
    if (!reason || !reason->is_string()) return std::nullopt;
    return fromUtf8(reason->get<std::string>());
}

}  // namespace tarnwell
