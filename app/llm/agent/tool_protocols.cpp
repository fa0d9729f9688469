/*
 * Translates between the agent's tool calls and the two forms a model exchanges them in. For the
 * text protocol it writes the instructions, hides call blocks while a reply streams, and parses
 * the blocks out of the whole reply. For native calls it builds the schemas and gathers streamed
 * deltas into slots, which are read out as calls and thinking blocks. The last two functions turn
 * calls and results back into wire messages for either protocol.
 */
#include "app/llm/agent/tool_protocols.h"

#include "app/llm/agent/tool_argument_text.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

const QString kOpenTag = QStringLiteral("<tool_call>");

// Gives one entry per property, such as "query: string, required - Search terms". A property
// without a text type is listed as string, and a schema without a properties object gives an empty
// summary.
QString propertySummary(const OrderedJson& schema) {
    const auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return {};
    QStringList required;
    const auto requiredList = schema.find("required");
    if (requiredList != schema.end() && requiredList->is_array())
        for (const auto& key : *requiredList)
            if (key.is_string()) required << fromUtf8(key.get<std::string>());
    QStringList parts;
    for (const auto& [key, property] : properties->items()) {
        const QString name = fromUtf8(key);
        QString type = QStringLiteral("string");
        QString description;
        if (property.is_object()) {
            if (const auto found = property.find("type"); found != property.end() && found->is_string())
                type = fromUtf8(found->get<std::string>());
            if (const auto found = property.find("description"); found != property.end() && found->is_string())
                description = fromUtf8(found->get<std::string>());
        }
        QString part = name + QStringLiteral(": ") + type;
        if (required.contains(name)) part += QStringLiteral(", required");
        if (!description.isEmpty()) part += QStringLiteral(" - ") + description;
        parts << part;
    }
    return parts.join(QStringLiteral("; "));
}

// Reads one block in two stages: as a JSON object if it parses, otherwise by picking the name and
// arguments out with patterns. A block without an opening brace or a usable name gives no call.
std::optional<ToolCall> parseTextToolCall(const QString& block, int taken) {
    static const QRegularExpression fence(QStringLiteral("```[A-Za-z]*"));
    static const QRegularExpression nameKey(QStringLiteral(R"re("name"\s*:\s*"([^"]+)")re"));
    static const QRegularExpression argumentsKey(QStringLiteral(R"re("(?:arguments|parameters|args)"\s*:\s*)re"));
    const QString content = QString(block).remove(fence).trimmed();
    const qsizetype first = content.indexOf(u'{');
    if (first < 0) return std::nullopt;
    const qsizetype last = content.lastIndexOf(u'}');
    // A reply cut off before any closing brace keeps everything from the first brace, so the
    // pattern stage below can still find the name.
    const QString json = last > first ? content.mid(first, last - first + 1) : content.mid(first);
    ToolCall call;
    // The number is the count of calls already accepted, so a rejected block uses up no id.
    call.id = QStringLiteral("call_%1").arg(taken);
    if (const auto object = parseToolArguments(json)) {
        const auto name = object->find("name");
        if (name == object->end() || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
        call.name = fromUtf8(name->get<std::string>());
        // The first of these keys that is present decides, even if its value is neither an object
        // nor a string.
        for (const char* key : {"arguments", "parameters", "args"}) {
            const auto found = object->find(key);
            if (found == object->end()) continue;
            if (found->is_object()) {
                call.arguments = *found;
            } else if (found->is_string()) {
                // Arguments sent as a JSON string are decoded once more. The raw text is kept
                // beside the result because a failed parse leaves only an empty object.
                call.rawArguments = fromUtf8(found->get<std::string>());
                call.arguments = parseToolArguments(*call.rawArguments).value_or(OrderedJson::object());
            }
            break;
        }
        return call;
    }
    // The text is not a JSON object here. For {"name": "f", "arguments": {"q": "a the call gets
    // the name f and the raw arguments {"q": "a, with no parsed arguments set.
    const auto name = nameKey.match(json);
    if (!name.hasMatch()) return std::nullopt;
    call.name = name.captured(1);
    const auto arguments = argumentsKey.match(json);
    call.rawArguments = arguments.hasMatch() ? json.mid(arguments.capturedEnd()) : QString();
    return call;
}

}  // namespace

OrderedJson toolSchemaFor(const AgentTool& tool, WireDialect dialect) {
    if (dialect == WireDialect::anthropicMessages) {
        return OrderedJson{{"name", toUtf8(tool.name)},
                           {"description", toUtf8(tool.description)},
                           {"input_schema", tool.inputSchema}};
    }
    // Every dialect other than the Anthropic one gets the function envelope, with the schema under
    // "parameters" instead of "input_schema".
    return OrderedJson{{"type", "function"},
                       {"function",
                        {{"name", toUtf8(tool.name)},
                         {"description", toUtf8(tool.description)},
                         {"parameters", tool.inputSchema}}}};
}

QString textProtocolInstructions(const QList<AgentTool>& tools) {
    QString text = QStringLiteral(
        "You can call tools. To call one, write this block, with the tool's name and\n"
        "a flat JSON object of arguments:\n"
        "<tool_call>{\"name\": \"TOOL_NAME\", \"arguments\": {\"param\": \"value\"}}</tool_call>\n"
        "Write at most one short sentence before the block. Write several blocks to\n"
        "make several calls. The result comes back in the next user message as\n"
        "\"Result of TOOL_NAME:\". When you have what you need, answer in plain text\n"
        "with no <tool_call> block.\n"
        "\n"
        "Tools:\n");
    for (const AgentTool& tool : tools)
        text += QStringLiteral("- %1(%2): %3\n").arg(tool.name, propertySummary(tool.inputSchema), tool.description);
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    return text.left(end);
}

// Returns the part of the stream that may be shown now. A tag can be split between pieces: "Hi
// <tool" returns "Hi " and holds "<tool", and a following "_call>" completes the tag and shows
// nothing more. Pieces must arrive in order, with flush() after the last one.
QString ToolCallTextFilter::filter(const QString& piece) {
    // Nothing resets the flag, so text after a closing tag is withheld as well, and a filter
    // serves one reply only.
    if (insideBlock_) return {};
    const QString joined = std::exchange(held_, QString()) + piece;
    const qsizetype tag = joined.indexOf(kOpenTag);
    if (tag >= 0) {
        insideBlock_ = true;
        return joined.left(tag);
    }
    // At most ten characters need holding, since the complete eleven-character tag was searched
    // for above.
    for (qsizetype length = std::min<qsizetype>(kOpenTag.size() - 1, joined.size()); length > 0; --length) {
        if (kOpenTag.startsWith(QStringView(joined).right(length))) {
            held_ = joined.right(length);
            return joined.left(joined.size() - length);
        }
    }
    return joined;
}

// Releases a held tail that never grew into a tag, such as a reply ending in "<"; otherwise that
// text would be lost.
QString ToolCallTextFilter::flush() {
    const QString held = std::exchange(held_, QString());
    return insideBlock_ ? QString() : held;
}

TextToolCalls parseTextToolCalls(const QString& reply) {
    // The end of the reply also closes a block, so a call whose closing tag is missing is still
    // read. The lazy match keeps neighbouring blocks apart.
    static const QRegularExpression blockPattern(QStringLiteral(R"re(<tool_call>([\s\S]*?)(?:</tool_call>|$))re"));
    TextToolCalls result;
    QString visible;
    qsizetype kept = 0;
    bool any = false;
    for (auto it = blockPattern.globalMatch(reply); it.hasNext();) {
        const auto match = it.next();
        any = true;
        visible += QStringView(reply).mid(kept, match.capturedStart() - kept);
        kept = match.capturedEnd();
        // The block has already been cut from the visible text, so one that yields no call
        // disappears from it too.
        if (auto call = parseTextToolCall(match.captured(1), int(result.calls.size()))) result.calls << *call;
    }
    if (!any) {
        // Without a block the reply is returned exactly as it came; trimming applies only after
        // blocks were cut out.
        result.visibleText = reply;
        return result;
    }
    visible += QStringView(reply).mid(kept);
    result.visibleText = visible.trimmed();
    return result;
}

// Writes the parsed arguments, not the raw text, so a call whose arguments could not be parsed
// does not repeat them here.
QString renderTextToolCalls(const QString& text, const QList<ToolCall>& calls) {
    QStringList lines;
    if (!text.isEmpty()) lines << text;
    for (const ToolCall& call : calls) {
        const OrderedJson block{{"name", toUtf8(call.name)}, {"arguments", call.arguments}};
        lines << kOpenTag + fromUtf8(compactJson(block)) + QStringLiteral("</tool_call>");
    }
    return lines.join(u'\n');
}

// Thinking blocks arrive as deltas under reserved names and go into their own list, which keeps
// them out of calls() and its numbering.
std::shared_ptr<ToolCallAccumulator::Slot> ToolCallAccumulator::open(const ToolCallDelta& delta) {
    auto slot = std::make_shared<Slot>();
    const bool thinking = delta.name == QLatin1String(kThinkingBlockName) ||
                          delta.name == QLatin1String(kRedactedThinkingBlockName);
    (thinking ? thinkingSlots_ : callSlots_) << slot;
    lastOpened_ = slot;
    return slot;
}

// Finds the slot a delta belongs to and appends its fragment. Without an index, a named delta
// starts a new slot and a nameless one continues the slot opened last. With an index, a name opens
// a slot only the first time that index appears.
void ToolCallAccumulator::add(const ToolCallDelta& delta) {
    std::shared_ptr<Slot> slot;
    if (delta.index < 0) {
        slot = delta.name ? open(delta) : lastOpened_;
    } else {
        slot = byIndex_.value(delta.index);
        if (!slot && delta.name) {
            slot = open(delta);
            byIndex_.insert(delta.index, slot);
        }
    }
    // A fragment that arrives before any slot was opened for it has nowhere to go and is dropped.
    if (!slot) return;
    // The first id and name win; later deltas add only text.
    if (!slot->id) slot->id = delta.id;
    if (!slot->name) slot->name = delta.name;
    slot->text += delta.argumentsFragment;
}

QList<ToolCall> ToolCallAccumulator::calls() const {
    QList<ToolCall> calls;
    for (qsizetype i = 0; i < callSlots_.size(); ++i) {
        const Slot& slot = *callSlots_[i];
        ToolCall call;
        call.id = slot.id.value_or(QStringLiteral("call_%1").arg(i));
        call.name = slot.name.value_or(QString());
        call.rawArguments = slot.text;
        // Fragments are parsed only once joined, as a single one is rarely complete JSON. On
        // failure the arguments are an empty object while rawArguments keeps the text.
        call.arguments = parseToolArguments(slot.text).value_or(OrderedJson::object());
        calls << call;
    }
    return calls;
}

QList<ThinkingBlock> ToolCallAccumulator::thinkingBlocks() const {
    QList<ThinkingBlock> blocks;
    for (const auto& slot : thinkingSlots_) {
        if (slot->name == QLatin1String(kRedactedThinkingBlockName)) {
            blocks << ThinkingBlock{QString(), QString(), slot->text};
        } else {
            blocks << ThinkingBlock{slot->text, slot->id.value_or(QString()), std::nullopt};
        }
    }
    return blocks;
}

std::shared_ptr<const WireMessage> assistantCallMessage(AgentProtocol protocol, const QString& text,
                                                        const QList<ToolCall>& calls,
                                                        const QList<ThinkingBlock>& thinking, const Clock* clock) {
    // Only this copy gets shortened names; the caller's calls keep theirs in full.
    QList<ToolCall> echoed = calls;
    for (ToolCall& call : echoed) call.name = echoedToolName(call.name);
    // The text form has no place for thinking blocks, so they are left out, and the clock is used
    // only on this path.
    if (protocol == AgentProtocol::textProtocol)
        return wire(ChatMessage::assistant(renderTextToolCalls(text, echoed), clock));
    AssistantToolCallMessage message;
    message.text = text;
    message.calls = echoed;
    message.thinking = thinking;
    return wire(std::move(message));
}

WireMessages resultMessagesFor(AgentProtocol protocol, const QList<ToolResultMessage>& results) {
    WireMessages messages;
    // Text results travel together in one message, even for an empty list, while native results
    // become one message each.
    if (protocol == AgentProtocol::textProtocol) {
        TextToolResultBatch batch;
        for (const auto& result : results) batch.results << TextToolResult(result.toolName, result.content);
        messages << wire(std::move(batch));
        return messages;
    }
    for (const auto& result : results) messages << wire(result);
    return messages;
}

}  // namespace tarnwell
