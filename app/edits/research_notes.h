#pragma once
// Research notes: a question about one node, answered by the model from paper abstracts, cleaned,
// checked for its citations and written as the node's note in one undoable change with one
// contribution row. A node's existing note is replaced only when the user chooses so.

#include "app/core/cancel_token.h"
#include "app/db/map_database.h"
#include "app/edits/ai_edit_services.h"
#include "app/editor/commands/node_field_command.h"
#include "app/llm/paper_source.h"
#include "app/model/map_node.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

struct ResearchPanelFields {
    bool shown = true;
    // The question field's text.
    QString question;
    bool fetching = false;
    bool asking = false;
    // The reply as it grows, then the cleaned note; the existing note's plain text while it is shown.
    QString text;
    // The node's note HTML; after a save, the saved HTML.
    QString existingNote;
    bool saved = false;
    bool showingExistingNote = false;
    bool reviewReady = false;
    std::optional<QString> errorMessage;
    std::optional<QString> errorDetails;
    std::optional<std::chrono::system_clock::time_point> startedAt;
    std::optional<QString> statusLine;
    QList<PaperSource> papers;
    bool answeredWithoutArticleData = false;
    std::optional<QString> modelName;
};

class ResearchPanelState : public Notifier<ResearchPanelFields>,
                           public std::enable_shared_from_this<ResearchPanelState> {
public:
    // Opens on the node's note when it has one, with the question about the node.
    ResearchPanelState(AiEditServices services, MapNode node, ReflowContext reflow);

    const MapNode& node() const { return node_; }
    void setQuestion(const QString& question);

    // After the panel's first frame: the papers for the opening question are looked up meanwhile.
    void startEarlyPaperLookup();
    QCoro::Task<> askResearch();
    void keepExistingNote();
    // Also the end of a request that needs no review. Once begun it completes, the panel closed or not.
    QCoro::Task<> saveResearchNote();
    void stopResearch();
    // The panel is gone: a running request ends quietly and its reply is dropped.
    void close();

private:
    struct Request;
    // True when the request is over.
    QCoro::Task<bool> runToolResearch(Request& request);
    QCoro::Task<> runPlainResearch(Request& request);
    QCoro::Task<> streamInto(Request& request, QList<ChatMessage> messages);
    QCoro::Task<> finishResearch(bool review);
    void reportFailure(std::exception_ptr error, const AiSettings& settings);
    void update(const std::function<void(ResearchPanelFields&)>& change);
    bool shown() const { return state().shown; }
    CancelToken renewToken();

    AiEditServices services_;
    MapNode node_;
    ReflowContext reflow_;
    QList<GroundingQuery> openingQueries_;
    QuestionPair openingQuestion_;
    std::optional<CancelToken> token_;
};

// The model chip of the research panel: none while an error shows; the request's model while it asks
// or has text; over the existing note, the model of the node's newest note row (newest first) that
// names one.
std::optional<QString> researchModelLabel(const ResearchPanelFields& state, const QList<DbAiContribution>& contributions);

const QString& researchSystemPrompt();
QString researchToolSystemPrompt();
// The node's connected context under its research heading.
QString researchNodeContext(const MapNode& node, const QList<MapNode>& nodes);
const QString& researchCitationRetryTurn();

// Reasoning, headings, list marks, code fences and HTML tags taken out of a reply; formulas kept.
QString cleanNoteText(const QString& reply);
// A paragraph per block of the text, then the sources list when there are papers.
QString researchNoteHtml(const QString& text, const QList<PaperSource>& papers);

}  // namespace tarnwell
