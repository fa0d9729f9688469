/*
 * Runs one decoded reply through two streaming consumers and the whole-text parsers, then checks
 * each result against the reply itself. The first input byte chooses the piece length, so the
 * filter and the accumulator meet the same text cut at different places, while the parsers get it
 * in one go. The position of the first opening tag decides how much text the filter may show.
 */
#include "app/llm/agent/agent_tools.h"
#include "app/llm/agent/tool_protocols.h"
#include "fuzz/fuzz_targets.h"

#include <QString>

namespace tarnwell::fuzz {

namespace {

const QString kTag = QStringLiteral("<tool_call>");

void checkArguments(const std::optional<OrderedJson>& arguments, const std::string& what) {
    if (!arguments) return;
    require(arguments->is_object(), what + " gave a value that is not an object");
    // Writing the value compactly and parsing it again must give an equal object, so nothing is
    // lost on the way through text.
    require(parseJson(compactJson(*arguments)) == *arguments, what + " gave a value that does not write back");
}

}  // namespace

void fuzzToolCalls(QByteArrayView input) {
    // front() and sliced(1) need at least one byte; a single byte is valid and gives an empty
    // reply.
    if (input.isEmpty()) return;
    // The first byte sets the size of the streamed pieces; the rest is the reply as decoded.
    const qsizetype step = static_cast<unsigned char>(input.front()) % 16 + 1;
    const QString reply = QString::fromUtf8(input.sliced(1));

    ToolCallTextFilter filter;
    ToolCallAccumulator accumulator;
    QString shown;
    // The step lies between 1 and 16: a first byte of 37 gives 37 % 16 + 1 = 6. The unsigned cast
    // keeps it positive, without which the loop might not advance.
    for (qsizetype at = 0; at < reply.size(); at += step) {
        const QString piece = reply.mid(at, step);
        shown += filter.filter(piece);
        accumulator.add(ToolCallDelta{piece, std::nullopt, at == 0 ? -1 : 0, at == 0 ? std::optional(QStringLiteral("t")) : std::nullopt});
    }
    // Must come before the comparison, which expects the complete visible text. With the tag at
    // index 3, exactly three characters may be shown, even when the tag was split across pieces.
    shown += filter.flush();
    const qsizetype tag = reply.indexOf(kTag);
    require(shown == (tag < 0 ? reply : reply.left(tag)), "the filter showed other text than the reply before a block");

    const auto parsed = parseTextToolCalls(reply);
    if (tag < 0) require(parsed.visibleText == reply, "a reply without blocks changed");
    require(!parsed.visibleText.contains(kTag), "a block is left in the visible text");
    for (qsizetype i = 0; i < parsed.calls.size(); ++i) {
        const ToolCall& call = parsed.calls[i];
        require(call.id == QStringLiteral("call_%1").arg(i), "call ids are not numbered in order");
        require(!call.name.isEmpty(), "a call without a name");
        require(call.arguments.is_object(), "call arguments are not an object");
    }

    // Index 0 never opened a slot, so every piece after the first was dropped.
    const auto calls = accumulator.calls();
    if (!reply.isEmpty()) {
        // Only the first piece counts: "abcde" with step 2 leaves "ab".
        require(calls.size() == 1 && calls[0].rawArguments == reply.left(step), "the accumulator lost or mixed slots");
        require(calls[0].arguments.is_object(), "accumulated arguments are not an object");
    }

    checkArguments(parseToolArguments(reply), "parseToolArguments");
    checkArguments(toolArgumentsFor(ToolArguments(reply), {QStringLiteral("q"), QStringLiteral("path")}),
                   "toolArgumentsFor");
}

}  // namespace tarnwell::fuzz
