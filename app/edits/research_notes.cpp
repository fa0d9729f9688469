/*
 * Asks a model a question about a map node and turns the reply into the node's note. askResearch
 * first runs a chat in which the model calls paper tools; if that yields no answer, it looks
 * papers up itself and streams a plain reply. Both routes end in finishResearch, which cleans the
 * text and then saves it, or holds it for review when the node already had a note. Progress lives
 * in the panel fields, changed through update, and the coroutines check shown() after their waits
 * because the panel can close meanwhile. token_ belongs to the latest request, which is how
 * stopping and failure reporting reach it.
 */
#include "app/edits/research_notes.h"

#include "app/chat/chat_prompt.h"
#include "app/core/uuid.h"
#include "app/db/content_preview.h"
#include "app/db/database_providers.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/commands/set_note_command.h"
#include "app/editor/undo_actions.h"
#include "app/editor/undo_history.h"
#include "app/edits/extend_attempts.h"
#include "app/llm/agent/tool_prompts.h"
#include "app/llm/failure_texts.h"
#include "app/logging/logger.h"
#include "app/papers/citation_checks.h"
#include "app/richtext/note_html.h"

#include <QRegularExpression>
#include <QStringList>

namespace tarnwell {

// What one request knows.
struct ResearchPanelState::Request {
    QString question;
    // Copied once when the question is asked, so both routes use the same settings even if the
    // user changes them meanwhile.
    AiSettings settings;
    CancelToken token;
    // True when the answer would replace a note; finishResearch then waits for the user and does
    // not save.
    bool review = false;
};

namespace {

using Rx = QRegularExpression;

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

WireMessages toWire(const QList<ChatMessage>& messages) {
    WireMessages wired;
    for (const ChatMessage& message : messages) wired << wire(message);
    return wired;
}

// Takes the text by value because QString::replace works in place; the calls can therefore be
// nested. Without a replacement the matches are deleted.
QString replaceAll(QString text, const Rx& pattern, const QString& with = {}) { return text.replace(pattern, with); }

}  // namespace

const QString& researchSystemPrompt() {
    static const QString text = QStringLiteral(
        "You are a knowledgeable assistant. Provide a concise, factual explanation suitable for a mind map note. "
        "Plain text only — no markdown, no bullet symbols, no headers. Write every formula, equation and "
        "mathematical symbol as LaTeX: inline between $ and $, a displayed equation on its own line between $$ and "
        "$$. Never write mathematics as ASCII and never put a formula in backticks (no m_i, sqrt(x), x^2, <=).");
    return text;
}

// Builds on the plain prompt so that both routes ask for the same note format. The demand to read
// abstracts goes with requireGetPapers in runToolResearch.
QString researchToolSystemPrompt() {
    return toolUsePreamble({researchSystemPrompt() + QStringLiteral(
        "\n\nBefore you write anything, call arxiv_search_papers with the topic in English. Then call "
        "arxiv_get_papers with the arXiv ids of the papers you will cite, to read their abstracts. Write the note "
        "from those abstracts, and cite each paper you use by its arXiv id, e.g. (arXiv:1706.03762). Do not answer "
        "from memory, even about a topic you know well.")});
}

QString researchNodeContext(const MapNode& node, const QList<MapNode>& nodes) {
    return buildConnectedContext(node, nodes, QStringLiteral("Node context (root -> selected)"));
}

const QString& researchCitationRetryTurn() {
    static const QString text = QStringLiteral(
        "Your note cites none of the related papers you were given. Write the note again, adding what one or two of "
        "those papers found, each ending with its (arXiv:ID).");
    return text;
}

// Reduces a model reply to plain note text with its formulas untouched. Reasoning goes first, then
// formulas are swapped for placeholders, markdown and tags are removed, and the formulas return at
// the end. The result can be empty, for instance when the reply is nothing but an unclosed <think>
// block; saveResearchNote handles that case.
QString cleanNoteText(const QString& reply) {
    static const Rx closedThink(QStringLiteral("<think>.*?</think>"), Rx::DotMatchesEverythingOption);
    static const Rx openThink(QStringLiteral("<think>.*$"), Rx::DotMatchesEverythingOption);
    static const Rx unopenedThink(QStringLiteral("^.*?</think>"), Rx::DotMatchesEverythingOption);
    static const Rx formula(QStringLiteral(R"(\$\$.*?\$\$|\\\[.*?\\\]|\\\(.*?\\\)|(?<!\$)\$(?!\$).*?(?<!\$)\$(?!\$))"),
                            Rx::DotMatchesEverythingOption);
    static const Rx fence(QStringLiteral("^[^\\S\\n]*```[^\\n]*"), Rx::MultilineOption);
    static const Rx heading(QStringLiteral(R"(^\s{0,3}#{1,6}\s*)"));
    // White space after the mark is required, so "- item" loses its dash while "-5 degrees" keeps
    // its sign.
    static const Rx listMark(QStringLiteral(R"(^\s*([*\-+]|\d+[.)])\s+)"));
    // A letter or slash must follow the "<", so "a < b" survives while "<b>x</b>" becomes "x".
    static const Rx tag(QStringLiteral("<[a-zA-Z/][^>]*>"));
    static const Rx blankRun(QStringLiteral("\n{3,}"));

    // The order matters: complete blocks go first, because the open-ended rule deletes from
    // <think> to the end of the text and would take the answer with it. A </think> still left has
    // no opening, so everything before it counts as reasoning.
    QString text = replaceAll(replaceAll(replaceAll(reply, closedThink), openThink), unopenedThink).trimmed();

    // Set aside first: the tag rule would take everything between the "<" and ">" of two formulas.
    QStringList formulas;
    QString set;
    qsizetype last = 0;
    for (auto it = formula.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        set += QStringView(text).mid(last, match.capturedStart() - last);
        // The number is the formula's index in the list, and the closing word keeps placeholder 1
        // from matching the start of placeholder 10. A formula of several lines becomes one word,
        // so a line in it that starts with "- " or "+ " is not taken for a list item.
        set += QStringLiteral("TWLMATH") + QString::number(formulas.size()) + QStringLiteral("ENDTWL");
        formulas << match.captured();
        last = match.capturedEnd();
    }
    set += QStringView(text).mid(last);
    // Only the fence lines are emptied, language name included; the text between them stays.
    text = replaceAll(set, fence);

    QStringList lines = text.split(u'\n');
    // The heading mark is removed before the list mark, so "## 1. Scope" becomes "1. Scope" and
    // then "Scope". Each rule runs once per line, so "- 1. a" keeps its "1. ".
    for (QString& line : lines) {
        if (const auto mark = heading.match(line); mark.hasMatch()) line.remove(mark.capturedStart(), mark.capturedLength());
        if (const auto mark = listMark.match(line); mark.hasMatch()) line.remove(mark.capturedStart(), mark.capturedLength());
    }
    text = replaceAll(lines.join(u'\n'), tag);
    text = replaceAll(text, blankRun, QStringLiteral("\n\n")).trimmed();
    // Runs last so that none of the rules above can alter a formula.
    for (qsizetype i = 0; i < formulas.size(); ++i)
        text.replace(QStringLiteral("TWLMATH") + QString::number(i) + QStringLiteral("ENDTWL"), formulas[i]);
    return text;
}

// Names the model behind the text on display, or none. For a new answer this is the model stored
// in the fields, given as soon as asking starts. For an existing note it is the first "note"
// contribution with a model name, so the order of the list decides between several. An error hides
// the label in either case.
std::optional<QString> researchModelLabel(const ResearchPanelFields& state, const QList<DbAiContribution>& contributions) {
    if (state.errorMessage) return std::nullopt;
    if (!state.showingExistingNote) {
        if (state.asking || !state.text.isEmpty()) return state.modelName;
        return std::nullopt;
    }
    if (isBlank(state.existingNote)) return std::nullopt;
    for (const DbAiContribution& row : contributions)
        if (row.contributionType == u"note" && !isBlank(row.modelName)) return row.modelName;
    return std::nullopt;
}

// Two or more line breaks separate paragraphs, so "a\n\n\nb" gives two; a single break stays
// inside its paragraph. The sources list holds every paper passed in, whether or not the text
// cites it.
QString researchNoteHtml(const QString& text, const QList<PaperSource>& papers) {
    static const Rx blockBreak(QStringLiteral("\n\n+"));
    QStringList lines;
    for (const QString& block : text.split(blockBreak))
        if (!isBlank(block)) lines << QStringLiteral("<p>") + escapeHtmlText(block.trimmed()) + QStringLiteral("</p>");
    if (!papers.isEmpty()) {
        lines << QStringLiteral("<p><b>Sources</b></p>");
        // Every part comes from downloaded data, the id included.
        for (const PaperSource& paper : papers)
            lines << QStringLiteral("<p><a href=\"") + escapeHtml(paper.url) + QStringLiteral("\">") +
                         escapeHtmlText(paper.title) + QStringLiteral("</a> (arXiv:") + escapeHtmlText(paper.arxivId) +
                         QStringLiteral(")</p>");
    }
    return lines.join(u'\n');
}

ResearchPanelState::ResearchPanelState(AiEditServices services, MapNode node, ReflowContext reflow)
    : services_(std::move(services)), node_(std::move(node)), reflow_(std::move(reflow)) {
    // Reads the members, not the parameters, which have been moved from by now.
    const ResearchQuestionStart start = startResearchQuestion(node_, reflow_.sheetNodes);
    openingQueries_ = start.queries;
    openingQuestion_ = start.pair;
    ResearchPanelFields fields;
    fields.question = start.question;
    if (start.noteHtml) {
        fields.text = start.notePlainText;
        fields.existingNote = *start.noteHtml;
        fields.showingExistingNote = true;
    }
    setState(std::move(fields));
}

// Each call publishes a whole new state, so fields that must agree with each other belong in one
// call.
void ResearchPanelState::update(const std::function<void(ResearchPanelFields&)>& change) {
    ResearchPanelFields next = state();
    change(next);
    setState(std::move(next));
}

// Uses the queries fixed at construction; later edits to the question do not change them.
void ResearchPanelState::startEarlyPaperLookup() {
    services_.papers.startEarlyPaperLookup(services_.settings(), openingQueries_, openingQuestion_);
}

void ResearchPanelState::setQuestion(const QString& question) {
    update([&](ResearchPanelFields& s) { s.question = question; });
}

// Cancels the previous request before its token is replaced. stopResearch and reportFailure look
// only at token_, so a model request has to take its token from here.
CancelToken ResearchPanelState::renewToken() {
    if (token_) token_->cancel(QStringLiteral("restart"));
    const CancelToken token;
    token_ = token;
    return token;
}

// Starts one request, unless the question is blank or another is already running. The claim and
// the request live in this coroutine's frame, and both routes are awaited here, so the references
// they take to the request stay valid.
QCoro::Task<> ResearchPanelState::askResearch() {
    auto self = shared_from_this();
    const QString question = state().question.trimmed();
    if (question.isEmpty() || state().asking || state().fetching) co_return;
    // Decided before either route starts, because both reset saved and showingExistingNote. A
    // first answer on a node without a note is saved directly; asking again finds saved set, so
    // the second answer goes to review.
    const bool review = state().showingExistingNote || state().saved || !isBlank(state().existingNote);
    const AiSettings settings = services_.settings();
    if (!settings.loaded) {
        services_.showNotice(QStringLiteral("Loading settings, please wait..."));
        co_return;
    }
    if (!settings.isUsable()) {
        services_.showNotice(QStringLiteral("AI not configured — open Settings."));
        co_return;
    }
    ModelClaimResult claimed =
        services_.registry->tryBegin(AiActivityKind::research, node_.mapId, node_.text, node_.id);
    auto* granted = std::get_if<ModelClaimGranted>(&claimed);
    // The panel already shows the busy notice.
    if (!granted) co_return;
    // Released when this frame ends, however the request ends.
    ModelClaim claim = std::move(granted->claim);

    Request request{question, settings, CancelToken(), review};
    auto tools = runToolResearch(request);
    // True means the question is settled, by an answer, a failure or a closed panel. Only false
    // leads on to the plain route.
    if (co_await std::move(tools)) co_return;
    auto plain = runPlainResearch(request);
    co_await std::move(plain);
}

QCoro::Task<bool> ResearchPanelState::runToolResearch(Request& request) {
    auto self = shared_from_this();
    const QString systemPrompt = researchToolSystemPrompt();
    const QString userPrompt =
        researchNodeContext(node_, reflow_.sheetNodes) + QStringLiteral("\n\nQuestion: ") + request.question;
    request.token = renewToken();
    update([](ResearchPanelFields& s) { s.fetching = true; });
    // The progress callback holds the state weakly, so it does not keep a discarded panel alive.
    // It also ignores events after a cancel; otherwise a late tool call would set asking again
    // after the user pressed stop.
    std::weak_ptr<ResearchPanelState> weak = weak_from_this();
    const CancelToken token = request.token;
    const auto clock = services_.clock;
    PaperToolRequest toolRequest{token,
                                 [weak, token, clock](const AgentEvent& event) {
                                     const auto held = weak.lock();
                                     if (!held || !held->shown() || token.isCanceled() ||
                                         event.kind != AgentEventKind::toolCalled)
                                         return;
                                     const QString label = toolProgressLabel(event.toolName);
                                     held->update([&](ResearchPanelFields& s) {
                                         s.asking = true;
                                         if (!s.startedAt) s.startedAt = clock->now();
                                         s.statusLine = label;
                                     });
                                 },
                                 {ChatMessage::user(userPrompt, std::nullopt, services_.clock.get())},
                                 request.settings,
                                 systemPrompt,
                                 /*requireGetPapers=*/true};
    std::optional<PaperToolAnswer> answer;
    try {
        auto running = services_.papers.runArticleToolChat(std::move(toolRequest));
        answer = co_await std::move(running);
    } catch (...) {
        const auto error = std::current_exception();
        update([](ResearchPanelFields& s) { s.fetching = false; });
        if (shown()) {
            update([](ResearchPanelFields& s) { s.statusLine.reset(); });
            reportFailure(error, request.settings);
        }
        // An exception ends the question here and does not lead to the plain route; only a missing
        // answer or one with a reason does.
        co_return true;
    }
    update([](ResearchPanelFields& s) { s.fetching = false; });
    if (!shown()) co_return true;
    // A "disabled" reason or no answer at all does not count as unavailable, so neither sets
    // answeredWithoutArticleData.
    const bool unavailable = answer && answer->reason && *answer->reason != QLatin1String("disabled");
    if (!answer || answer->reason) {
        update([&](ResearchPanelFields& s) {
            s.statusLine.reset();
            s.answeredWithoutArticleData = unavailable;
        });
        co_return false;
    }
    const QString model = modelNameOrUnknown(request.settings);
    // This route does not stream: the previous text stays until the full answer replaces it,
    // together with its papers.
    update([&](ResearchPanelFields& s) {
        s.statusLine.reset();
        s.errorMessage.reset();
        s.errorDetails.reset();
        s.saved = false;
        s.showingExistingNote = false;
        s.modelName = model;
        s.text = answer->text;
        s.papers = answer->papers;
        s.answeredWithoutArticleData = false;
    });
    auto finishing = finishResearch(request.review);
    co_await std::move(finishing);
    co_return true;
}

QCoro::Task<> ResearchPanelState::runPlainResearch(Request& request) {
    auto self = shared_from_this();
    update([](ResearchPanelFields& s) { s.fetching = true; });
    std::optional<GroundingResult> grounding;
    try {
        auto lookup = services_.papers.lookUpGrounding(pathSearchQueries(node_, reflow_.sheetNodes),
                                                       QuestionPair{request.question, std::nullopt});
        grounding = co_await std::move(lookup);
    } catch (...) {
        update([](ResearchPanelFields& s) { s.fetching = false; });
        if (shown()) reportFailure(std::current_exception(), request.settings);
        co_return;
    }
    update([](ResearchPanelFields& s) { s.fetching = false; });
    if (!shown()) co_return;

    QString userPrompt = researchNodeContext(node_, reflow_.sheetNodes);
    // The paper block goes between the node context and the question, and is left out when the
    // lookup gave none.
    if (grounding && grounding->block) userPrompt += QStringLiteral("\n\n") + *grounding->block;
    userPrompt += QStringLiteral("\n\nQuestion: ") + request.question;
    request.token = renewToken();
    const QString model = modelNameOrUnknown(request.settings);
    update([&](ResearchPanelFields& s) {
        s.asking = true;
        s.startedAt = services_.clock->now();
        s.errorMessage.reset();
        s.errorDetails.reset();
        s.saved = false;
        s.reviewReady = false;
        s.showingExistingNote = false;
        s.modelName = model;
        s.text.clear();
        s.papers = grounding ? grounding->papers : QList<PaperSource>();
        // The tool route has just set this flag for the same question, so a true value is kept
        // even if this lookup found papers. Otherwise it turns true when a lookup result came back
        // without a block.
        s.answeredWithoutArticleData = s.answeredWithoutArticleData || (grounding && !grounding->block);
    });

    // Made as a user message and then turned into the system message by overwriting its role.
    ChatMessage system = ChatMessage::user(researchSystemPrompt(), std::nullopt, services_.clock.get());
    system.id = QStringLiteral("sys-research");
    system.role = MessageRole::system;
    QList<ChatMessage> messages{system, ChatMessage::user(userPrompt, std::nullopt, services_.clock.get())};
    try {
        auto first = streamInto(request, messages);
        co_await std::move(first);
        if (!shown()) co_return;
        const QSet<QString> allowed = paperIdsOf(state().papers);
        // Asks again at most once; the second reply is used even if it cites nothing either. The
        // first reply goes along as the assistant's turn, so the model sees what to rewrite, and
        // the text is cleared because streamInto only appends.
        if (citesNoGivenPaper(state().text, allowed)) {
            logDebug(QStringLiteral("[research] the note cited none of the given papers; asking once more"));
            const QString firstReply = state().text;
            update([](ResearchPanelFields& s) { s.text.clear(); });
            messages << ChatMessage::assistant(firstReply, services_.clock.get())
                     << ChatMessage::user(researchCitationRetryTurn(), std::nullopt, services_.clock.get());
            auto second = streamInto(request, messages);
            co_await std::move(second);
            if (!shown()) co_return;
        }
    } catch (...) {
        if (shown()) reportFailure(std::current_exception(), request.settings);
        co_return;
    }
    auto finishing = finishResearch(request.review);
    co_await std::move(finishing);
}

QCoro::Task<> ResearchPanelState::streamInto(Request& request, QList<ChatMessage> messages) {
    auto client = services_.client();
    auto stream = client->streamText(request.token, AiFeature::research, toWire(messages), request.settings);
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        // Leaving the loop drops the stream, which closes the connection.
        if (!shown()) co_return;
        const QString& piece = (*it).text;
        if (!piece.isEmpty()) update([&](ResearchPanelFields& s) { s.text += piece; });
    }
}

// Cleans the collected text and then saves it or leaves it for review. Citations are checked only
// when there are papers to compare with. Without review, asking stays true until saveResearchNote
// ends it.
QCoro::Task<> ResearchPanelState::finishResearch(bool review) {
    auto self = shared_from_this();
    QString text = cleanNoteText(state().text);
    if (!state().papers.isEmpty()) text = stripUnreturnedCitations(text, paperIdsOf(state().papers));
    update([&](ResearchPanelFields& s) { s.text = text; });
    if (review) {
        update([](ResearchPanelFields& s) {
            s.asking = false;
            s.reviewReady = true;
        });
        co_return;
    }
    auto saving = saveResearchNote();
    co_await std::move(saving);
}

// Writes the text in the fields as the node's note, as an undoable command, then records which
// model wrote it. It takes the text as it stands, so cleaning has to come first.
QCoro::Task<> ResearchPanelState::saveResearchNote() {
    auto self = shared_from_this();
    const QString text = state().text;
    if (isBlank(text)) {
        update([](ResearchPanelFields& s) {
            s.asking = false;
            s.errorMessage = QStringLiteral(
                "The model produced nothing usable for a note. Ask again, or choose another model in Settings.");
        });
        co_return;
    }
    QPointer<ProviderScope> scope = services_.scope;
    if (!scope) co_return;
    const QString html = researchNoteHtml(text, state().papers);
    const QString mapId = node_.mapId;
    const auto database = scope->read(mapDatabaseProvider);
    const auto history = scope->read(undoHistoryFor(mapId));
    // The note as it is now, so a second save from this panel undoes to the first saved note.
    pushAndReload(*scope, mapId, std::make_shared<SetNoteCommand>(database, *history, node_, html, reflow_));
    // Must follow the command, which takes the old note from node_ for its undo. The copy in the
    // sheet's nodes is changed too, so the next question and the next save see the same note.
    node_ = node_.copyWith({.noteHtml = html});
    for (MapNode& sheetNode : reflow_.sheetNodes)
        if (sheetNode.id == node_.id) sheetNode = node_;

    const AiSettings settings = services_.settings();
    AiContributionsCompanion row;
    row.id = uuidV4();
    row.nodeId = node_.id;
    row.mapId = mapId;
    row.contributionType = QStringLiteral("note");
    // Prefers the model that gave the answer, since the settings may have changed before the user
    // saved.
    row.modelName = state().modelName && !isBlank(*state().modelName) ? *state().modelName
                                                                        : modelNameOrUnknown(settings);
    row.addedAt = Timestamp::now(database->clock());
    row.contentPreview = std::optional<QString>(contentPreview(htmlToPlainText(html)));
    auto writing = database->upsertAiContribution(row);
    co_await std::move(writing);
    // The note and its record are already stored by now; a closed panel only misses the field
    // changes.
    if (!shown()) co_return;
    update([&](ResearchPanelFields& s) {
        s.existingNote = html;
        s.asking = false;
        s.saved = true;
        s.reviewReady = false;
    });
}

// Drops the answer under review and shows the stored note again as plain text. The answer's model
// name may stay in the fields, as researchModelLabel ignores it while an existing note is shown.
void ResearchPanelState::keepExistingNote() {
    update([](ResearchPanelFields& s) {
        s.text = htmlToPlainText(s.existingNote);
        s.reviewReady = false;
        s.showingExistingNote = true;
        s.saved = false;
    });
}

// Sets the fields at once, without waiting for the request to end. Text streamed so far is kept.
void ResearchPanelState::stopResearch() {
    if (token_) token_->cancel(QStringLiteral("user"));
    if (!shown()) return;
    update([](ResearchPanelFields& s) {
        s.asking = false;
        s.reviewReady = false;
        s.errorMessage = QStringLiteral("Stopped.");
    });
}

void ResearchPanelState::close() {
    update([](ResearchPanelFields& s) { s.shown = false; });
}

void ResearchPanelState::reportFailure(std::exception_ptr error, const AiSettings& settings) {
    // A cancelled request can also end in an exception; it is shown as "Stopped." and not logged
    // as a failure.
    if (token_ && token_->isCanceled()) {
        update([](ResearchPanelFields& s) {
            s.asking = false;
            s.reviewReady = false;
            s.errorMessage = QStringLiteral("Stopped.");
        });
        return;
    }
    logWarn(QStringLiteral("[research] the request failed"), {TypeLogField(QStringLiteral("err"), error)});
    const FailureTexts texts = describeAiError(error, settings.baseUrl, settings.providerId);
    update([&](ResearchPanelFields& s) {
        s.asking = false;
        s.reviewReady = false;
        s.errorMessage = texts.text;
        s.errorDetails = texts.details;
    });
}

}  // namespace tarnwell
