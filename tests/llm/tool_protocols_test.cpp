// The text tool protocol (instructions, streaming filter, parser) and the assembly of native deltas.

#include "app/llm/agent/tool_protocols.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Builds a tool by value, so each test owns its schema. Name and description are read as Latin-1,
// so keep these literals to plain ASCII: a UTF-8 accent would turn into two wrong characters.
AgentTool toolNamed(const char* name, OrderedJson schema, const char* description) {
    AgentTool tool;
    tool.name = QString::fromLatin1(name);
    tool.description = QString::fromLatin1(description);
    tool.inputSchema = std::move(schema);
    return tool;
}

// Parameters appear in the order the schema lists them, joined by "; ". What a schema leaves out
// changes the summary: "line" is neither required nor described and shows its type alone, "raw"
// has an empty schema and falls back to "string", and a tool with an empty schema gets bare
// parentheses.
TEST(TextProtocolInstructions, ListEachToolWithItsParameterSummary) {
    const QList<AgentTool> tools{
        toolNamed("code_read_file",
                  {{"type", "object"},
                   {"properties", {{"path", {{"type", "string"}, {"description", "file path"}}}, {"line", {{"type", "integer"}}}, {"raw", OrderedJson::object()}}},
                   {"required", {"path"}}},
                  "Reads a file."),
        toolNamed("map_declare_leaf", OrderedJson::object(), "Ends the run.")};

    // The whole prompt is compared, line breaks included, so a wording change in the instructions
    // has to be made here as well.
    EXPECT_EQ(textProtocolInstructions(tools),
              QStringLiteral(
                  "You can call tools. To call one, write this block, with the tool's name and\n"
                  "a flat JSON object of arguments:\n"
                  "<tool_call>{\"name\": \"TOOL_NAME\", \"arguments\": {\"param\": \"value\"}}</tool_call>\n"
                  "Write at most one short sentence before the block. Write several blocks to\n"
                  "make several calls. The result comes back in the next user message as\n"
                  "\"Result of TOOL_NAME:\". When you have what you need, answer in plain text\n"
                  "with no <tool_call> block.\n"
                  "\n"
                  "Tools:\n"
                  "- code_read_file(path: string, required - file path; line: integer; raw: string): Reads a file.\n"
                  "- map_declare_leaf(): Ends the run."));
}

TEST(ToolSchemaFor, FollowsTheDialect) {
    const AgentTool tool = toolNamed("t", {{"type", "object"}}, "d");
    // The extra parentheses keep the commas inside the braces from being read by the preprocessor
    // as further macro arguments.
    EXPECT_EQ(toolSchemaFor(tool, WireDialect::openAiChat),
              (OrderedJson{{"type", "function"},
                           {"function", {{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}));
    // The same schema travels flat under "input_schema" here, while the chat dialect above nests
    // it as "parameters" inside a "function" object.
    EXPECT_EQ(toolSchemaFor(tool, WireDialect::anthropicMessages),
              (OrderedJson{{"name", "t"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}));
}

// One filter object stands for one streamed reply and carries state from chunk to chunk. "<tool"
// could begin a tag, so it is held back. The next chunk completes "<tool_call>", and from there
// nothing more is shown, not even " after" behind the closing tag.
TEST(ToolCallTextFilter, HidesBlocksAndHoldsBackAPossibleTagStart) {
    ToolCallTextFilter split;
    EXPECT_EQ(split.filter(QStringLiteral("Looking.<tool")), QStringLiteral("Looking."));
    EXPECT_EQ(split.filter(QStringLiteral("_call>{\"name\"")), QString());
    EXPECT_EQ(split.filter(QStringLiteral("}</tool_call> after")), QString());
    EXPECT_EQ(split.flush(), QString());

    // Held text is not lost when the guess proves wrong: "<tool" waits, "box>" rules the tag out,
    // and both come out together as "<toolbox> b".
    ToolCallTextFilter falseStart;
    EXPECT_EQ(falseStart.filter(QStringLiteral("a <tool")), QStringLiteral("a "));
    EXPECT_EQ(falseStart.filter(QStringLiteral("box> b")), QStringLiteral("<toolbox> b"));
    EXPECT_EQ(falseStart.filter(QStringLiteral("x<")), QStringLiteral("x"));
    // At the end of the stream a held "<" can no longer grow into a tag, so flush releases it. The
    // second flush shows that the held text is handed out only once.
    EXPECT_EQ(falseStart.flush(), QStringLiteral("<"));
    EXPECT_EQ(falseStart.flush(), QString());
}

TEST(ParseTextToolCalls, ReadsBlocksInTheirKnownShapes) {
    struct Case {
        const char* reply;
        const char* name;
        OrderedJson arguments;
        // Holds the argument text as the model wrote it, in the cases where it came as a JSON
        // string or could not be parsed. It is unset when the arguments arrived as a proper
        // object.
        std::optional<QString> raw;
        const char* visible;
    };
    // The rows cover a normal block, a missing closing tag, a code fence inside the block, and
    // "parameters" or "args" in place of "arguments". In the last row the arguments are not valid
    // JSON: the name is still recovered, the arguments become an empty object, and the raw text
    // runs to the end of the block, so it includes the outer closing brace.
    const Case cases[] = {
        {"I will search.\n<tool_call>{\"name\": \"code_search\", \"arguments\": {\"q\": \"x\"}}</tool_call>",
         "code_search", {{"q", "x"}}, std::nullopt, "I will search."},
        {"<tool_call>{\"name\": \"code_search\", \"arguments\": {\"q\": \"x\"}}", "code_search", {{"q", "x"}},
         std::nullopt, ""},
        {"<tool_call>```json\n{\"name\": \"a\", \"parameters\": {\"n\": 1}}\n```</tool_call>", "a", {{"n", 1}},
         std::nullopt, ""},
        {"<tool_call>{\"name\": \"a\", \"args\": \"{\\\"n\\\": 2}\"}</tool_call> done", "a", {{"n", 2}},
         QStringLiteral("{\"n\": 2}"), "done"},
        {"<tool_call>{\"name\": \"code_read_file\", \"arguments\": {path: 'x',}}</tool_call>", "code_read_file",
         OrderedJson::object(), QStringLiteral("{path: 'x',}}"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto parsed = parseTextToolCalls(QString::fromUtf8(c.reply));
        // This must be an ASSERT, since the lines below index calls[0]. It ends the whole test, so
        // later rows are not run after a failure here.
        ASSERT_EQ(parsed.calls.size(), 1);
        // Text blocks carry no id, so the parser makes one from the call's position.
        EXPECT_EQ(parsed.calls[0].id, QStringLiteral("call_0"));
        EXPECT_EQ(parsed.calls[0].name, QString::fromLatin1(c.name));
        EXPECT_EQ(parsed.calls[0].arguments, c.arguments);
        EXPECT_EQ(parsed.calls[0].rawArguments, c.raw);
        EXPECT_EQ(parsed.visibleText, QString::fromUtf8(c.visible));
    }
}

// The first block is not JSON and the second has no name, so neither becomes a call. The third
// does, and its id is call_0 because only kept calls are counted.
TEST(ParseTextToolCalls, DropsUnreadableBlocksButStillHidesThem) {
    const auto parsed = parseTextToolCalls(
        QStringLiteral(" a <tool_call>no json</tool_call> b <tool_call>{\"x\": 1}</tool_call> c "
                       "<tool_call>{\"name\": \"t\"}</tool_call>"));
    ASSERT_EQ(parsed.calls.size(), 1);
    EXPECT_EQ(parsed.calls[0].id, QStringLiteral("call_0"));
    // Cutting the blocks out leaves the spaces on both sides of each, hence the double spaces. The
    // result is trimmed at its ends, but the reply without a block below keeps its outer spaces.
    EXPECT_EQ(parsed.visibleText, QStringLiteral("a  b  c"));
    EXPECT_EQ(parseTextToolCalls(QStringLiteral(" plain ")).visibleText, QStringLiteral(" plain "));
}

TEST(RenderTextToolCalls, KeepsTheTextAndOneLinePerCall) {
    ToolCall call;
    call.name = QStringLiteral("t");
    call.arguments = {{"a", 1}};
    // Passing the call twice shows that equal calls are not merged. The id is not written, which
    // fits the parser numbering calls itself.
    EXPECT_EQ(renderTextToolCalls(QStringLiteral("Hi"), {call, call}),
              QStringLiteral("Hi\n<tool_call>{\"name\":\"t\",\"arguments\":{\"a\":1}}</tool_call>\n"
                             "<tool_call>{\"name\":\"t\",\"arguments\":{\"a\":1}}</tool_call>"));
}

// The braces fill the fields in the order fragment, id, index, name, which differs from the order
// of the parameters here.
ToolCallDelta delta(int index, const char* fragment, std::optional<QString> name = {}, std::optional<QString> id = {}) {
    return {QString::fromLatin1(fragment), std::move(id), index, std::move(name)};
}

// Calls come out in the order their indexes first appeared, not in numeric order: index 1 arrives
// first and becomes calls[0]. Fragments are joined per index, so "{\"b\":" and "2}" parse as one
// object although another call's fragment lies between them.
TEST(ToolCallAccumulator, InterleavedIndexesKeepTheirFirstOrder) {
    ToolCallAccumulator accumulator;
    accumulator.add(delta(1, "{\"b\":", QStringLiteral("second"), QStringLiteral("id1")));
    accumulator.add(delta(0, "{\"a\":", QStringLiteral("first")));
    accumulator.add(delta(1, "2}"));
    accumulator.add(delta(0, "1}"));
    // A new index without a name cannot open a call, so this fragment leaves no trace in the
    // result.
    accumulator.add(delta(7, "dropped"));
    const auto calls = accumulator.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].name, QStringLiteral("second"));
    EXPECT_EQ(calls[0].id, QStringLiteral("id1"));
    EXPECT_EQ(calls[0].arguments, (OrderedJson{{"b", 2}}));
    // The made-up id follows the place in the output, 1, and not the wire index, 0.
    EXPECT_EQ(calls[1].id, QStringLiteral("call_1"));
    EXPECT_EQ(calls[1].arguments, (OrderedJson{{"a", 1}}));
}

TEST(ToolCallAccumulator, WholeCallsWithoutIndexAndThinkingBlocks) {
    ToolCallAccumulator accumulator;
    accumulator.add(delta(-1, "more"));  // nothing open yet: dropped
    // An index of -1 means the delta has none. A name then opens a new entry, and a delta without
    // a name continues the latest one.
    accumulator.add(delta(-1, "{\"x\":1}", QStringLiteral("a")));
    accumulator.add(delta(-1, "not json", QStringLiteral("b")));
    // The two reserved names send an entry to thinkingBlocks() instead of calls(), and the id slot
    // carries the signature.
    accumulator.add(delta(-1, "thought", QString::fromLatin1(kThinkingBlockName), QStringLiteral("sig")));
    accumulator.add(delta(-1, " more"));
    accumulator.add(delta(-1, "opaque", QString::fromLatin1(kRedactedThinkingBlockName)));
    const auto calls = accumulator.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].arguments, (OrderedJson{{"x", 1}}));
    // Arguments that do not parse still yield a call, with an empty object and the raw text beside
    // it.
    EXPECT_EQ(calls[1].arguments, OrderedJson::object());
    EXPECT_EQ(calls[1].rawArguments, QStringLiteral("not json"));
    const auto thinking = accumulator.thinkingBlocks();
    ASSERT_EQ(thinking.size(), 2);
    EXPECT_EQ(thinking[0].text, QStringLiteral("thought more"));
    EXPECT_EQ(thinking[0].signature, QStringLiteral("sig"));
    EXPECT_EQ(thinking[1].redactedData, QStringLiteral("opaque"));
    EXPECT_TRUE(thinking[1].text.isEmpty());
}

}  // namespace
}  // namespace tarnwell
