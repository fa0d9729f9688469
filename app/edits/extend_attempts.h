#pragma once
// The model side of an "Extend with AI" run: the paper-tool pass, the attempts that stream a reply
// and read its map edits within a time budget, the one re-ask when the edits ignore the given
// papers, and the checks of edits against papers.

#include "app/core/cancel_token.h"
#include "app/core/clock.h"
#include "app/edits/map_edit.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/paper_source.h"
#include "app/papers/paper_services.h"
#include "app/settings/ai_settings.h"

#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

inline constexpr int kExtendAttemptLimit = 3;
inline constexpr std::chrono::seconds kExtendBudget{90};

const QString& mapExtendUserPrompt();
const QString& nodeExtendUserPrompt();
// The extend prompt built without papers, asking the model to look them up with the paper tools.
QString withPaperToolInstructions(const QString& systemPrompt);

struct ExtendSucceeded {
    QList<MapEdit> edits;
    QString reply;
    int attempt = 1;
};
struct ExtendFailed {
    QString message;
    QString details;
};
struct ExtendCancelled {};
using ExtendOutcome = std::variant<ExtendSucceeded, ExtendFailed, ExtendCancelled>;

struct ToolPathEdits {
    QList<MapEdit> kept;
    int dropped = 0;
    QSet<QString> returnedIds;
    QList<PaperSource> papers;
    QString reply;
    QString systemPrompt;
};
struct ToolPathUnavailable {};
// The tools did not serve; the JSON attempts follow. (Not std::monostate: a task's result holder
// takes that for "no result yet".)
struct ToolPathNothing {};
using ToolPathResult = std::variant<ToolPathNothing, ToolPathUnavailable, ToolPathEdits>;

using PapersTest = std::function<bool(const QList<MapEdit>&)>;

struct ExtendAttemptsRequest {
    CancelToken cancel;
    AiFeature feature = AiFeature::mapExtend;
    std::function<void(int attempt, int limit)> onAttempt = [](int, int) {};
    std::function<void()> onAttemptStart = [] {};
    std::function<void(const QString&)> onChunk = [](const QString&) {};
    std::shared_ptr<LlmClient> client;
    AiSettings settings;
    const ModelProfile* profile = &baseModelProfile();
    QString systemPrompt;
    QString userPrompt;
    PapersTest papersTest{};
    std::function<QCoro::Task<std::pair<std::exception_ptr, QStringList>>(AiSettings)> listModels = listProviderModels;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

QCoro::Task<ExtendOutcome> runExtendAttempts(ExtendAttemptsRequest request);
// One more request carrying the first reply and the papers reminder; never loses the first edits.
QCoro::Task<ExtendOutcome> askForPaperUse(ExtendSucceeded first, QList<ChatMessage> messages,
                                          const ExtendAttemptsRequest& request);

struct ExtendToolPathRequest {
    std::function<QCoro::Task<std::optional<PaperToolAnswer>>(PaperToolRequest)> runner;
    CancelToken cancel;
    QString systemPrompt;
    std::function<void(const AgentEvent&)> onEvent;
    AiSettings settings;
    const ModelProfile* profile = &baseModelProfile();
    QString userPrompt;
};
// Throws the runner's failure or cancellation.
QCoro::Task<ToolPathResult> runExtendToolPath(ExtendToolPathRequest request);

struct SplitEdits {
    QList<MapEdit> dropped;
    QList<MapEdit> kept;
};
// Kept: the edits every cited arXiv id of which the tools returned, and those citing none.
SplitEdits splitEditsByReturnedPapers(const QList<MapEdit>& edits, const QSet<QString>& returnedIds);
// Citations of papers not allowed are removed from the texts; an edit left without text is dropped.
QList<MapEdit> stripEditCitations(const QList<MapEdit>& edits, const QSet<QString>& allowed);
// True when, once unallowed citations are gone, no edit cites one of the papers.
bool editsIgnorePapers(const QList<MapEdit>& edits, const QList<PaperSource>& papers);

ExtendFailed extendFailure(std::exception_ptr error, const AiSettings& settings, std::exception_ptr modelListFailure);
ExtendFailed unparseableFailure(const AiSettings& settings, const QString& lastReply, int attempts,
                                std::chrono::milliseconds elapsed);

}  // namespace tarnwell
