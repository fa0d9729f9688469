/*
 * Asks a model for map edits, repeating the request while the reply can't be read as edits, and
 * turns the end of the run into edits, a failure or a cancellation. The main path checks the model
 * against the provider's list, streams a reply, parses it and, when the request's paper test says
 * so, asks once more about the given papers. A second path lets a paper tool runner answer and
 * sorts its edits by the papers the tools returned. Both paths share one reading rule, under which
 * an empty edit list counts as no answer. The coroutines that take their request by value keep it
 * for the whole run; the others borrow it from a caller that awaits them.
 */
#include "app/edits/extend_attempts.h"

#include "app/core/endpoint_reach.h"
#include "app/edits/edit_compilation.h"
#include "app/edits/map_edit_reading.h"
#include "app/llm/agent/tool_prompts.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_errors.h"
#include "app/logging/logger.h"
#include "app/papers/citation_checks.h"

#include <algorithm>

namespace tarnwell {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Asks for the complete block because the second reply's edits replace the first ones whole;
// nothing merges the two lists.
const QString kPaperReminder = QStringLiteral(
    "Your edits use none of the related papers you were given. Return the complete mapEdits block again, adding "
    "what one of those papers found to the appendNote of the node it bears on, ending with its (arXiv:ID).");

WireMessages toWire(const QList<ChatMessage>& messages) {
    WireMessages wired;
    for (const ChatMessage& message : messages) wired << wire(message);
    return wired;
}

// Ollama lists an untagged model under its ":latest" tag.
bool modelIsListed(const QStringList& ids, const AiSettings& settings) {
    // An exact match counts for every provider. For Ollama "llama3" also matches a listed
    // "llama3:latest", while "llama3:8b" already has a tag and must be listed as it stands.
    if (ids.contains(settings.model)) return true;
    return settings.providerId == QLatin1String("ollama") && !settings.model.contains(u':') &&
           ids.contains(settings.model + QStringLiteral(":latest"));
}

// The answer text of one streamed reply; reasoning is not part of it.
QCoro::Task<QString> streamReply(const ExtendAttemptsRequest& request, const QList<ChatMessage>& messages) {
    // Both parameters are references held across suspensions, so the caller must keep the request
    // and the messages alive until the task ends. An exception from the stream passes to the
    // caller, and the text gathered so far is lost with it.
    QString reply;
    auto stream = request.client->streamText(request.cancel, request.feature, toWire(messages), request.settings);
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        const QString& text = (*it).text;
        if (text.isEmpty()) continue;
        reply += text;
        // Called for non-empty pieces only, in arrival order, so the pieces joined equal the
        // returned reply.
        request.onChunk(text);
    }
    co_return reply;
}

// None both for a reply that doesn't parse and for one that parses to no edits, so callers may
// rely on at least one edit.
std::optional<QList<MapEdit>> readableEdits(const ModelProfile& profile, const QString& reply) {
    auto edits = parseMapEdits(profile, reply);
    if (!edits || edits->isEmpty()) return std::nullopt;
    return edits;
}

milliseconds since(const Clock& clock, std::chrono::system_clock::time_point start) {
    return duration_cast<milliseconds>(clock.now() - start);
}

}  // namespace

// The text is built on the first call and kept, so the returned reference stays valid.
const QString& mapExtendUserPrompt() {
    static const QString text = QStringLiteral(
        "Expand this mind map with comprehensive knowledge. Add child nodes for key subtopics under relevant parent "
        "nodes, provide concise factual definitions as node details, and include research notes with key facts, "
        "context, and relevant insights.");
    return text;
}

const QString& nodeExtendUserPrompt() {
    static const QString text = QStringLiteral(
        "Expand this node with comprehensive knowledge. Add child nodes for key subtopics, provide a concise factual "
        "definition as the node detail, and include a research note with key facts, context, and relevant insights.");
    return text;
}

QString withPaperToolInstructions(const QString& systemPrompt) {
    // Added after the system prompt, since "as specified above" points back to the edit format
    // given there.
    return toolUsePreamble({systemPrompt + QStringLiteral(
        "\n\nBefore you answer, call arxiv_search_papers for this topic; one or two searches are enough. Then call "
        "arxiv_get_papers with the arXiv ids of the papers you will use, to read their abstracts. Then answer with "
        "the map edits as specified above. To add a paper as a child, put its title and arXiv id in the text, e.g. "
        "\"Attention Is All You Need (arXiv:1706.03762)\"; name only papers a tool returned, never one from "
        "memory.")});
}

SplitEdits splitEditsByReturnedPapers(const QList<MapEdit>& edits, const QSet<QString>& returnedIds) {
    SplitEdits split;
    for (const MapEdit& edit : edits) {
        const QStringList cited = citedPaperIds(edit);
        // True for an edit that cites nothing, so such edits are kept. One that cites two papers
        // of which only one was returned is dropped whole.
        const bool known = std::all_of(cited.cbegin(), cited.cend(),
                                       [&](const QString& id) { return returnedIds.contains(id); });
        (known ? split.kept : split.dropped).append(edit);
    }
    return split;
}

// Edits without text pass unchanged, and the order is kept. Only the text is rewritten; a link
// keeps whatever it cites.
QList<MapEdit> stripEditCitations(const QList<MapEdit>& edits, const QSet<QString>& allowed) {
    QList<MapEdit> kept;
    for (const MapEdit& edit : edits) {
        if (!edit.text) {
            kept.append(edit);
            continue;
        }
        const QString stripped = stripUnreturnedCitations(*edit.text, allowed);
        // An edit whose text was nothing but removed citations would leave a blank text, so it is
        // left out.
        if (stripped.trimmed().isEmpty()) continue;
        MapEdit copy = edit;
        copy.text = stripped;
        kept.append(copy);
    }
    return kept;
}

// One citation of a given paper, in a text or a link, is enough for false. With no edits or no
// papers the answer is true.
bool editsIgnorePapers(const QList<MapEdit>& edits, const QList<PaperSource>& papers) {
    const QSet<QString> allowed = paperIdsOf(papers);
    for (const MapEdit& edit : stripEditCitations(edits, allowed))
        for (const QString& id : citedPaperIds(edit))
            if (allowed.contains(id)) return false;
    return true;
}

// The model list failure serves only as a flag that adds a remark to the message; its own error
// isn't described. Null means there is none to mention.
ExtendFailed extendFailure(std::exception_ptr error, const AiSettings& settings, std::exception_ptr modelListFailure) {
    const FailureTexts texts = describeAiError(error, settings.baseUrl, settings.providerId);
    QString message = texts.text;
    if (modelListFailure)
        message += QStringLiteral(" (the model list at ") + withoutUserInfo(settings.baseUrl) +
                   QStringLiteral(" also failed)");
    return {message, texts.details};
}

ExtendFailed unparseableFailure(const AiSettings& settings, const QString& lastReply, int attempts,
                                milliseconds elapsed) {
    // The exception is made but never thrown, so this failure gets its words from the same place
    // as the others. It carries the reply's length, not its text.
    const FailureTexts texts = describeAiError(std::make_exception_ptr(EditsUnparseable(attempts, elapsed, lastReply.size())),
                                               settings.baseUrl, settings.providerId);
    return {texts.text, texts.details};
}

QCoro::Task<ExtendOutcome> runExtendAttempts(ExtendAttemptsRequest request) {
    const auto start = request.clock->now();
    QList<ChatMessage> messages;
    {
        // Made as a user message, then given its own id and role before it is appended, since the
        // list stores a copy.
        ChatMessage system = ChatMessage::user(request.systemPrompt, std::nullopt, request.clock.get());
        system.id = QStringLiteral("sys-extend");
        system.role = MessageRole::system;
        messages << system << ChatMessage::user(request.userPrompt, std::nullopt, request.clock.get());
    }

    std::exception_ptr listingError;
    try {
        auto listing = request.listModels(request.settings);
        const auto [error, ids] = co_await std::move(listing);
        // An error handed back with the listing doesn't end the run, as the model may still
        // answer. It is kept to be mentioned if streaming fails later; a thrown one ends the run
        // below.
        listingError = error;
        // An empty list says nothing about the model, so the check is skipped and the attempt
        // decides.
        if (!ids.isEmpty() && !modelIsListed(ids, request.settings))
            co_return ExtendFailed{QStringLiteral("Model \"") + request.settings.model +
                                       QStringLiteral("\" not found on provider. Available models: ") +
                                       formatModelList(ids) +
                                       QStringLiteral(". Update Settings -> Model and try again."),
                                   QString()};
    } catch (...) {
        // Cancellation is looked at first, so an exception that arrives after a cancel isn't
        // reported as a provider failure.
        if (request.cancel.isCanceled()) co_return ExtendCancelled{};
        co_return extendFailure(std::current_exception(), request.settings, nullptr);
    }

    QString reply;
    // Only an unusable reply leads to another attempt; an exception ends the run. Each attempt
    // sends the same two messages, as failed replies aren't added to them.
    for (int attempt = 1; attempt <= kExtendAttemptLimit; ++attempt) {
        if (request.cancel.isCanceled()) co_return ExtendCancelled{};
        const milliseconds elapsed = since(*request.clock, start);
        // The first attempt runs however long the listing took, and a reply already streaming
        // isn't cut off by the budget. Giving up before attempt 3 reports 2 attempts, with the
        // second one's reply.
        if (attempt > 1 && elapsed >= kExtendBudget) {
            logWarn(QStringLiteral("[edits] giving up, the budget is exhausted"),
                    {IntLogField(QStringLiteral("attempts"), attempt - 1),
                     DurationLogField(QStringLiteral("after"), elapsed)});
            co_return unparseableFailure(request.settings, reply, attempt - 1, elapsed);
        }
        logDebug(QStringLiteral("[edits] attempt starting"),
                 {IntLogField(QStringLiteral("attempt"), attempt), IntLogField(QStringLiteral("of"), kExtendAttemptLimit),
                  EnumLogField(QStringLiteral("feature"), request.feature),
                  IntLogField(QStringLiteral("budgetLeftS"),
                              duration_cast<std::chrono::seconds>(kExtendBudget - elapsed).count())});
        request.onAttempt(attempt, kExtendAttemptLimit);
        request.onAttemptStart();

        const auto streamStart = request.clock->now();
        try {
            auto streaming = streamReply(request, messages);
            reply = co_await std::move(streaming);
        } catch (...) {
            if (request.cancel.isCanceled()) co_return ExtendCancelled{};
            co_return extendFailure(std::current_exception(), request.settings, listingError);
        }
        // Checked also after a stream that ended without throwing, so a reply cut short by a
        // cancel isn't read as an answer.
        if (request.cancel.isCanceled()) co_return ExtendCancelled{};

        if (const auto edits = readableEdits(*request.profile, reply)) {
            for (const MapEdit& edit : *edits)
                logDebug(QStringLiteral("[edits] parsed an edit"), {EnumLogField(QStringLiteral("action"), edit.action)});
            logDebug(QStringLiteral("[edits] attempt parsed"),
                     {IntLogField(QStringLiteral("attempt"), attempt), IntLogField(QStringLiteral("edits"), edits->size()),
                      CharCountLogField(QStringLiteral("reply"), reply),
                      DurationLogField(QStringLiteral("took"), since(*request.clock, streamStart))});
            ExtendSucceeded succeeded{*edits, reply, attempt};
            // The test is optional. The further question is outside the attempt count and the
            // budget, so it may follow even the last attempt.
            if (request.papersTest && request.papersTest(succeeded.edits)) {
                auto asking = askForPaperUse(std::move(succeeded), messages, request);
                co_return co_await std::move(asking);
            }
            co_return succeeded;
        }
        logDebug(QStringLiteral("[edits] attempt gave an unusable reply"),
                 {IntLogField(QStringLiteral("attempt"), attempt), CharCountLogField(QStringLiteral("reply"), reply)});
    }
    const milliseconds elapsed = since(*request.clock, start);
    logWarn(QStringLiteral("[edits] giving up, the reply stayed unusable"),
            {IntLogField(QStringLiteral("attempts"), kExtendAttemptLimit), DurationLogField(QStringLiteral("after"), elapsed)});
    co_return unparseableFailure(request.settings, reply, kExtendAttemptLimit, elapsed);
}

// The messages are taken by value, so the added turns stay out of the caller's list. Once the
// first edits exist, a failed or unreadable second reply falls back to them; only a cancel
// discards them.
QCoro::Task<ExtendOutcome> askForPaperUse(ExtendSucceeded first, QList<ChatMessage> messages,
                                          const ExtendAttemptsRequest& request) {
    if (request.cancel.isCanceled()) co_return ExtendCancelled{};
    logDebug(QStringLiteral("[edits] the reply used none of the given papers; asking once more"));
    request.onAttemptStart();
    // The model's own answer goes before the reminder, so that "your edits" has something to refer
    // to.
    messages << ChatMessage::assistant(first.reply, request.clock.get())
             << ChatMessage::user(kPaperReminder, std::nullopt, request.clock.get());
    QString reply;
    try {
        auto streaming = streamReply(request, messages);
        reply = co_await std::move(streaming);
    } catch (...) {
        if (request.cancel.isCanceled()) co_return ExtendCancelled{};
        logWarn(QStringLiteral("[edits] the papers re-ask failed; keeping the first edits"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
        co_return first;
    }
    if (request.cancel.isCanceled()) co_return ExtendCancelled{};
    // The new edits are taken without testing again whether they use a paper, so the question is
    // asked at most once. The attempt number stays that of the first reply.
    if (const auto edits = readableEdits(*request.profile, reply)) co_return ExtendSucceeded{*edits, reply, first.attempt};
    co_return first;
}

// Has no handler of its own, so an exception from the runner reaches whoever awaits this task.
QCoro::Task<ToolPathResult> runExtendToolPath(ExtendToolPathRequest request) {
    const QString systemPrompt = withPaperToolInstructions(request.systemPrompt);
    PaperToolRequest toolRequest{request.cancel, request.onEvent,
                                 {ChatMessage::user(request.userPrompt)}, request.settings, systemPrompt,
                                 /*requireGetPapers=*/true};
    auto running = request.runner(std::move(toolRequest));
    const std::optional<PaperToolAnswer> answer = co_await std::move(running);
    if (!answer) co_return ToolPathNothing{};
    if (answer->reason) {
        // Disabled tools give the same result as no answer or no readable edits; any other reason
        // is reported as unavailable.
        if (*answer->reason == QLatin1String("disabled")) co_return ToolPathNothing{};
        co_return ToolPathUnavailable{};
    }
    const auto edits = readableEdits(*request.profile, answer->text);
    if (!edits) co_return ToolPathNothing{};
    SplitEdits split = splitEditsByReturnedPapers(*edits, answer->returnedIds);
    // The kept list can be empty when every edit cited an unreturned paper; the dropped count then
    // tells this from a reply without edits. The prompt handed back is the extended one that the
    // runner received.
    co_return ToolPathEdits{split.kept, int(split.dropped.size()), answer->returnedIds, answer->papers, answer->text,
                            systemPrompt};
}

}  // namespace tarnwell
