#pragma once
// One tool-calling conversation with the configured model: offer the tool sets, stream a turn, run
// the calls, feed the results back, until the model answers, a finishing tool succeeds or a limit
// ends the run.

#include "app/core/clock.h"
#include "app/llm/agent/agent_tools.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/wire_message.h"
#include "app/settings/ai_settings.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

enum class AgentRunState { finished, stopped, failed, cancelled };
enum class AgentEndReason { answered, terminalTool, noTools, maxTurns, maxToolCalls, contextFull, failed, cancelled };
QString name(AgentRunState state);
QString name(AgentEndReason reason);

struct AgentLimits {
    int maxTurns = 6;
    std::chrono::milliseconds deadline{600'000};
    int maxToolCalls = 8;
    std::optional<int> maxCallsPerTurn;
    qint64 reserveTokens = 0;
};

struct AgentRequest {
    QString systemPrompt;
    QList<ChatMessage> messages;
    QList<std::shared_ptr<ToolSet>> toolSets;
    AgentLimits limits;
    ToolSession session;
    bool mustUseTools = false;
    bool finishWithTerminalTool = false;
    std::function<bool(const QString& reply)> answerNeedsTools;
    std::optional<QString> requiredTool;
};

struct AgentResult {
    AgentRunState state = AgentRunState::failed;
    AgentEndReason reason = AgentEndReason::failed;
    int turns = 0;
    int toolCalls = 0;
    WireMessages messages;
    QString text;
    std::exception_ptr error;
    QList<std::pair<QString, QString>> unavailableToolSets;
};

enum class AgentEventKind { turnStarted, textStreamed, toolCalled, toolSucceeded, toolFailed, runEnded };

struct AgentEvent {
    AgentEventKind kind;
    // The called tool for toolCalled and toolFailed.
    QString toolName;
};

class AgentDeadlineExceeded : public Error {
public:
    explicit AgentDeadlineExceeded(std::chrono::milliseconds deadline);
    std::chrono::milliseconds deadline() const { return deadline_; }

private:
    std::chrono::milliseconds deadline_;
};

class ModelIgnoresTools : public Error {
public:
    explicit ModelIgnoresTools(QString model);
    const QString& model() const { return model_; }

private:
    QString model_;
};

class AgentRunner {
public:
    AgentRunner(std::shared_ptr<LlmClient> client, AiSettings settings, std::shared_ptr<const Clock> clock = nullptr);

    // Listeners attach before run; none is called after the run-ended event.
    void listen(std::function<void(const AgentEvent&)> listener);
    bool eventsClosed() const { return closed_; }

    // Throws AgentDeadlineExceeded or ModelIgnoresTools after the run has ended; an error while
    // the tools are prepared reaches the caller, also after the run-ended event.
    QCoro::Task<AgentResult> run(AgentRequest request);

    // How often a tool that is still running looks at the cancel token and the deadline.
    std::chrono::milliseconds toolWatchInterval{50};
    // Where the run finds the configured model's entry; tests give entries the catalogue lacks.
    CatalogueLookup catalogueLookup = catalogueEntryFor;

private:
    friend class AgentRun;
    void send(const AgentEvent& event);
    void close();

    std::shared_ptr<LlmClient> client_;
    AiSettings settings_;
    std::shared_ptr<const Clock> clock_;
    QList<std::function<void(const AgentEvent&)>> listeners_;
    bool closed_ = false;
    bool used_ = false;
};

}  // namespace tarnwell
