/*
 * Runs an AI model to propose edits to a mind map or one node, then applies them on request.
 * Starting claims the model and awaits a run, which first tries a chat with article tools and
 * otherwise looks up papers and sends its prompts through repeated attempts. Both paths publish
 * edits, prompts and papers through one update helper. A new run cancels the token of the one
 * before, and results that arrive for a canceled run or a closed dialog are dropped. Applying
 * needs the edits of a finished run: it compiles them, writes one batch and hands the result to
 * the review.
 */
#include "app/edits/extend_dialog_state.h"

#include "app/chat/chat_prompt.h"
#include "app/core/errors.h"
#include "app/db/database_providers.h"
#include "app/db/map_document_provider.h"
#include "app/db/write_failure.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/ai_review.h"
#include "app/editor/undo_history.h"
#include "app/edits/edit_batch.h"
#include "app/edits/edit_compilation.h"
#include "app/edits/extend_prompts.h"
#include "app/llm/agent/tool_prompts.h"
#include "app/llm/failure_texts.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"

namespace tarnwell {

namespace {

QString inQuotes(const QString& text) { return u'"' + text + u'"'; }

}  // namespace

QString changeCount(int count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" change") : QStringLiteral(" changes"));
}

ExtendDialogState::ExtendDialogState(AiEditServices services, ExtendTarget target)
    : services_(std::move(services)), target_(std::move(target)) {}

AiActivityKind ExtendDialogState::activityKind() const {
    return isNodeExtend() ? AiActivityKind::nodeExtend : AiActivityKind::mapExtend;
}

// Changes a copy and hands it to setState in one piece, so fields set in the same callback are
// published together. The callback has finished when this returns, which is why callers may
// capture locals by reference.
void ExtendDialogState::update(const std::function<void(ExtendDialogFields&)>& change) {
    ExtendDialogFields next = state();
    change(next);
    setState(std::move(next));
}

// The tool path passes no papers block, because it asks before the paper lookup; the attempts path
// passes the block that lookup gave, if there is one.
QString ExtendDialogState::extendSystemPrompt(const std::optional<QString>& papersBlock) const {
    const ModelProfile& profile = budgetProfileFor(services_.settings());
    if (isNodeExtend())
        return nodeExtendPrompt(profile, {target_.map, *target_.node, target_.nodes, papersBlock});
    return mapExtendPrompt(profile, {target_.map, papersBlock});
}

// A node with the text Bees and a count of 3 gives: Extend "Bees" with AI (3 changes). A whole map
// adds the word map before the quoted title.
QString ExtendDialogState::applyLabel(int count) const {
    const QString subject = isNodeExtend() ? QStringLiteral("Extend ") + inQuotes(target_.node->text)
                                           : QStringLiteral("Extend map ") + inQuotes(target_.map.title);
    return subject + QStringLiteral(" with AI (") + changeCount(count) + u')';
}

// The started flag makes repeated notifications lead to one start. When the claim is refused,
// start clears the flag again, so a later notification can get true once more.
bool ExtendDialogState::takeAutomaticStart() {
    if (state().started || !services_.settings().loaded || services_.registry->current().blocks(activityKind()))
        return false;
    update([](ExtendDialogFields& s) { s.started = true; });
    return true;
}

QCoro::Task<> ExtendDialogState::start() {
    // Keeps the object alive in the coroutine frame while it is suspended, even if the dialog lets
    // go of it. The object must be owned by a shared_ptr, or shared_from_this throws.
    auto self = shared_from_this();
    const AiSettings settings = services_.settings();
    if (!settings.loaded) {
        update([](ExtendDialogFields& s) { s.errorMessage = QStringLiteral("Loading settings, please wait..."); });
        co_return;
    }
    if (!settings.isUsable()) {
        update([](ExtendDialogFields& s) { s.errorMessage = QStringLiteral("AI not configured — open Settings."); });
        co_return;
    }
    std::optional<QString> nodeId;
    if (target_.node) nodeId = target_.node->id;
    const QString label = isNodeExtend() ? target_.node->text : target_.map.title;
    ModelClaimResult claimed = services_.registry->tryBegin(activityKind(), target_.map.id, label, nodeId);
    auto* granted = std::get_if<ModelClaimGranted>(&claimed);
    if (!granted) {
        // Not a failure: the dialog waits for the model and starts again by itself.
        update([](ExtendDialogFields& s) {
            // Without this reset takeAutomaticStart would keep returning false, and the dialog
            // would not start again when the model becomes free.
            s.started = false;
            s.errorMessage.reset();
            s.errorDetails.reset();
            s.reply.clear();
            s.edits.reset();
        });
        co_return;
    }
    // Released when this frame ends, however the run ends.
    ModelClaim claim = std::move(granted->claim);
    try {
        auto running = run(settings);
        co_await std::move(running);
    } catch (...) {
        const auto error = std::current_exception();
        logError(QStringLiteral("[edits] the extend run failed"), error);
        // run has set running by the time most errors can occur, and showFailure is what clears it
        // after a throw. A closed dialog gets the log entry only.
        if (shown()) showFailure(error, settings);
    }
}

QCoro::Task<> ExtendDialogState::run(AiSettings settings) {
    auto self = shared_from_this();
    // The old token is canceled before it is replaced, so an earlier run that is still suspended
    // finds itself canceled and does not write over this one. This run checks its local copy; stop
    // and the next run cancel through the member.
    if (token_) token_->cancel(QStringLiteral("restart"));
    const CancelToken token;
    token_ = token;
    // A later run or a closed dialog owns the state now.
    const auto current = [this, token] { return shown() && !token.isCanceled(); };
    // Clears what an earlier run left, so a retry does not show old edits or papers beside new
    // progress. The two prompts are not cleared: they keep their text until one of the paths sets
    // them.
    update([&](ExtendDialogFields& s) {
        s.running = true;
        s.errorMessage.reset();
        s.errorDetails.reset();
        s.reply.clear();
        s.edits.reset();
        s.attempt = 1;
        s.startedAt = services_.clock->now();
        s.toolPathResult.reset();
        s.papers.clear();
        s.droppedCount = 0;
        s.statusLine.reset();
        s.answeredWithoutArticleData = false;
    });

    auto toolPath = tryToolPath(settings, token);
    // True means the run is over: the edits are published, an error is shown, or this run no
    // longer owns the state.
    if (co_await std::move(toolPath)) co_return;
    if (!shown()) co_return;

    const QList<GroundingQuery> queries = isNodeExtend() ? pathSearchQueries(*target_.node, target_.nodes)
                                                         : groundingQueriesFor(target_.map, std::nullopt, std::nullopt);
    auto lookup = services_.papers.lookUpGrounding(queries, std::nullopt);
    const std::optional<GroundingResult> grounding = co_await std::move(lookup);
    if (!current()) co_return;
    std::optional<QString> block;
    if (grounding) block = grounding->block;
    const QString systemPrompt = extendSystemPrompt(block);
    const QString userPrompt = isNodeExtend() ? nodeExtendUserPrompt() : mapExtendUserPrompt();
    update([&](ExtendDialogFields& s) {
        s.papers = grounding ? grounding->papers : QList<PaperSource>();
        // A lookup that returned papers data without a block means the prompt carries no article
        // text, so the answer is marked. With no lookup result the flag stays as the tool path
        // left it.
        if (grounding && !grounding->block) s.answeredWithoutArticleData = true;
        s.systemPrompt = systemPrompt;
        s.userPrompt = userPrompt;
    });
    // Copied out of the state so that the papers test and the citation step after the await work
    // on the papers of this run.
    const QList<PaperSource> papers = state().papers;

    ExtendAttemptsRequest request;
    request.cancel = token;
    request.feature = isNodeExtend() ? AiFeature::nodeExtend : AiFeature::mapExtend;
    // The callbacks capture a bare this. That holds because self in this frame keeps the object
    // alive while the attempts are awaited.
    request.onAttempt = [this, current](int attempt, int limit) {
        if (current()) update([&](ExtendDialogFields& s) {
            s.attempt = attempt;
            s.attemptLimit = limit;
        });
    };
    // Each attempt starts with an empty reply; otherwise the chunks of a failed attempt would run
    // into those of the next.
    request.onAttemptStart = [this, current] {
        if (current()) update([](ExtendDialogFields& s) { s.reply.clear(); });
    };
    request.onChunk = [this, current](const QString& text) {
        if (current()) update([&](ExtendDialogFields& s) { s.reply += text; });
    };
    request.client = services_.client();
    request.settings = settings;
    request.profile = &budgetProfileFor(settings);
    request.systemPrompt = systemPrompt;
    request.userPrompt = userPrompt;
    if (!papers.isEmpty())
        request.papersTest = [papers](const QList<MapEdit>& edits) { return editsIgnorePapers(edits, papers); };
    request.listModels = services_.listModels;
    request.clock = services_.clock;

    auto attempts = runExtendAttempts(std::move(request));
    const ExtendOutcome outcome = co_await std::move(attempts);
    // Returns without clearing running: after a stop it is already false, and after a restart it
    // belongs to the newer run.
    if (!current()) co_return;
    if (const auto* succeeded = std::get_if<ExtendSucceeded>(&outcome)) {
        const QList<MapEdit> edits =
            papers.isEmpty() ? succeeded->edits : stripEditCitations(succeeded->edits, paperIdsOf(papers));
        update([&](ExtendDialogFields& s) {
            s.running = false;
            s.edits = edits;
        });
    } else if (const auto* failed = std::get_if<ExtendFailed>(&outcome)) {
        update([&](ExtendDialogFields& s) {
            s.running = false;
            s.errorMessage = failed->message;
            s.errorDetails = failed->details;
        });
    }
}

// Returns false only when the caller should go on with the paper lookup. A failure is shown here
// and returns true, so an error does not lead to a second request by the other path.
QCoro::Task<bool> ExtendDialogState::tryToolPath(AiSettings settings, CancelToken token) {
    auto self = shared_from_this();
    ToolPathResult result;
    try {
        // The event callback holds the object weakly and locks it for each event, so a callback
        // that is kept longer does not extend the object's life.
        std::weak_ptr<ExtendDialogState> weak = weak_from_this();
        ExtendToolPathRequest request{services_.papers.runArticleToolChat,
                                      token,
                                      extendSystemPrompt(std::nullopt),
                                      [weak, token](const AgentEvent& event) {
                                          const auto held = weak.lock();
                                          if (!held || !held->shown() || token.isCanceled() ||
                                              event.kind != AgentEventKind::toolCalled)
                                              return;
                                          const QString label = toolProgressLabel(event.toolName);
                                          held->update([&](ExtendDialogFields& s) { s.statusLine = label; });
                                      },
                                      settings,
                                      &budgetProfileFor(settings),
                                      isNodeExtend() ? nodeExtendUserPrompt() : mapExtendUserPrompt()};
        auto running = runExtendToolPath(std::move(request));
        result = co_await std::move(running);
    } catch (...) {
        const auto error = std::current_exception();
        // An error that arrives after a cancel is dropped, which leaves the text set by stop or
        // the fields of a newer run in place.
        if (!shown() || token.isCanceled()) co_return true;
        showFailure(error, settings);
        co_return true;
    }
    if (!shown() || token.isCanceled()) co_return true;
    if (std::holds_alternative<ToolPathNothing>(result)) {
        update([](ExtendDialogFields& s) { s.statusLine.reset(); });
        co_return false;
    }
    // Both this result and the one above fall back to the paper lookup; only this one marks the
    // answer as given without article data.
    if (std::holds_alternative<ToolPathUnavailable>(result)) {
        update([](ExtendDialogFields& s) {
            s.statusLine.reset();
            s.answeredWithoutArticleData = true;
        });
        co_return false;
    }
    // Relies on the branches above having handled the other results. A new alternative needs its
    // own branch before this line, because std::get throws on a mismatch.
    const ToolPathEdits edits = std::get<ToolPathEdits>(result);
    update([&](ExtendDialogFields& s) {
        s.statusLine.reset();
        s.running = false;
        s.systemPrompt = edits.systemPrompt;
        s.userPrompt = isNodeExtend() ? nodeExtendUserPrompt() : mapExtendUserPrompt();
        s.reply = edits.reply;
        s.edits = edits.kept;
        s.droppedCount = edits.dropped;
        // The whole result is kept because apply later takes the returned ids from it.
        s.toolPathResult = edits;
        s.papers = edits.papers;
    });
    co_return true;
}

// Ends the run on screen but leaves the reply and edits alone. It does not check shown or the
// token itself, so callers do that first.
void ExtendDialogState::showFailure(std::exception_ptr error, const AiSettings& settings) {
    const FailureTexts texts = describeAiError(error, settings.baseUrl, settings.providerId);
    update([&](ExtendDialogFields& s) {
        s.running = false;
        s.statusLine.reset();
        s.errorMessage = texts.text;
        s.errorDetails = texts.details;
    });
}

// The suspended run later sees the canceled token and returns without writing, so this message
// stays. The reply received so far is kept.
void ExtendDialogState::stop() {
    if (token_) token_->cancel(QStringLiteral("user"));
    update([](ExtendDialogFields& s) {
        s.running = false;
        s.errorMessage = QStringLiteral("Stopped.");
    });
}

void ExtendDialogState::toggleExpanded() {
    update([](ExtendDialogFields& s) { s.expanded = !s.expanded; });
}

// Unlike stop, this does not cancel the token, so the run keeps its claim on the model until it
// ends by itself.
void ExtendDialogState::close() {
    update([](ExtendDialogFields& s) { s.shown = false; });
}

QCoro::Task<> ExtendDialogState::apply() {
    auto self = shared_from_this();
    // applying is set before the first await, so a second call made while this one is suspended
    // returns here.
    if (!state().edits || state().edits->isEmpty() || state().applying) co_return;
    update([](ExtendDialogFields& s) { s.applying = true; });
    // QPointer turns null when the scope is destroyed, which can happen during an await. That is
    // why it is tested again before later uses.
    QPointer<ProviderScope> scope = services_.scope;
    if (!scope) co_return;
    const QString mapId = target_.map.id;
    const QString sheetId = target_.sheetId;
    const auto database = scope->read(mapDatabaseProvider);
    const auto history = scope->read(undoHistoryFor(mapId));
    const auto reload = [scope, mapId] {
        if (scope) scope->invalidate(mapDocumentProvider(mapId));
    };

    // The rows of an earlier change stay with it: left in the review, the next review's Undo would
    // delete them while that change stays applied.
    auto ending = dismissAiReview(*scope, mapId, false);
    co_await std::move(ending);
    if (!scope) co_return;

    // Stays empty for edits from the attempts path, so the compilation can tell them from edits of
    // the tool path, which bring a set of ids.
    std::optional<QSet<QString>> returnedIds;
    if (state().toolPathResult) returnedIds = state().toolPathResult->returnedIds;
    EditCompileOptions options;
    if (target_.node) options.focusNodeId = target_.node->id;
    options.layoutScope = AiReflow::subtree;
    CompiledEditBatch batch = compileMapEdits(database, *history, *state().edits, returnedIds, target_.map,
                                              services_.measurer, services_.settings().model, sheetId, options);
    // There were edits, but none became a command, for example because their ids match no node.
    // The dialog stays open with its edits.
    if (batch.commands.isEmpty()) {
        update([](ExtendDialogFields& s) { s.applying = false; });
        if (shown()) services_.showNotice(QStringLiteral("No matching nodes found — check node IDs"));
        co_return;
    }

    EditBatchResult result;
    try {
        // The batch is moved away and must not be used afterwards. The label callback holds self,
        // not a bare this, so it stays valid for as long as it is kept.
        auto applying = applyCompiledBatch(database, history, std::move(batch),
                                           [self](int count) { return self->applyLabel(count); }, true);
        result = co_await std::move(applying);
    } catch (...) {
        const auto error = std::current_exception();
        logError(QStringLiteral("[apply] the extend batch failed"), error);
        // The reload is left to the queue's whenSettled, so the document is not invalidated in the
        // middle of pending writes.
        history->dbWorkQueue()->whenSettled(reload);
        update([](ExtendDialogFields& s) { s.applying = false; });
        if (shown())
            services_.showNotice(QStringLiteral("The changes could not be applied: ") +
                                 writeFailureReason(error, errorText));
        co_return;
    }
    if (!scope) co_return;

    reviewAppliedBatch(*scope, mapId, sheetId, result, *history);
    update([](ExtendDialogFields& s) {
        s.applying = false;
        s.shown = false;
    });
}

}  // namespace tarnwell
