#pragma once
// What a chat turn asks of paper search: the grounding lookup and the paper-tool run. Until paper
// data exists both answer none and the paper tools count as unusable; tests give fakes.

#include "app/core/cancel_token.h"
#include "app/llm/agent/agent_runner.h"
#include "app/llm/paper_source.h"
#include "app/llm/wire_message.h"
#include "app/settings/ai_settings.h"

#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

struct GroundingQuery {
    QString text;
    double weight = 1.0;

    bool operator==(const GroundingQuery&) const = default;
};

// The new question and the one before it.
struct QuestionPair {
    QString question;
    std::optional<QString> previous;

    bool operator==(const QuestionPair&) const = default;
};

struct GroundingResult {
    std::optional<QString> block;  // absent when no paper was relevant enough
    QList<PaperSource> papers;
};

struct PaperToolRequest {
    CancelToken cancel;
    std::function<void(const AgentEvent&)> onEvent;
    QList<ChatMessage> messages;
    AiSettings settings;
    QString systemPrompt;
    bool requireGetPapers = false;
};

struct PaperToolAnswer {
    std::optional<QString> reason;  // set only when the run could not offer its tools
    QString text;
    QList<PaperSource> papers;
    QSet<QString> returnedIds;
};

// The paper research run as the chat and AI edits call it (`runArticleToolChat`): none when the
// paper tools did not serve; throws the run's failure or its cancellation.
using PaperResearchRunner = std::function<QCoro::Task<std::optional<PaperToolAnswer>>(PaperToolRequest)>;

struct PaperServices {
    std::function<bool(const AiSettings&)> articleToolsUsable = [](const AiSettings&) { return false; };
    // None when paper data is off or the lookup failed.
    std::function<QCoro::Task<std::optional<GroundingResult>>(QList<GroundingQuery>, std::optional<QuestionPair>)>
        lookUpGrounding = noGrounding;
    // Readies the grounding index before the first question when paper data is on; logs its failures.
    std::function<void(const AiSettings&)> startEarlyGroundingPin = [](const AiSettings&) {};
    // Starts the lookup that the first question about these queries will ask for, so a later grounding
    // lookup with the same arguments finds it under way; nothing waits for it, and it never fails.
    std::function<void(const AiSettings&, QList<GroundingQuery>, QuestionPair)> startEarlyPaperLookup =
        [](const AiSettings&, QList<GroundingQuery>, QuestionPair) {};
    PaperResearchRunner runArticleToolChat = noPaperTools;

    static QCoro::Task<std::optional<GroundingResult>> noGrounding(QList<GroundingQuery>, std::optional<QuestionPair>);
    static QCoro::Task<std::optional<PaperToolAnswer>> noPaperTools(PaperToolRequest);
};

}  // namespace tarnwell
