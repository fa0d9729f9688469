#pragma once
// One "Extend from code" run of a node: the model claim it holds, the counters it shows while the
// agent reads the code, stopping it, and the clock of a run's progress.

#include "app/core/cancel_token.h"
#include "app/core/clock.h"
#include "app/core/time_limit.h"
#include "app/llm/agent/agent_runner.h"
#include "app/llm/model_activity.h"

#include <QObject>

#include <any>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// What the manual expansion of an analysed map offers a run.
struct ManualExpansionSeam {
    // None when the project is ready, else the refusal's message.
    std::function<QCoro::Task<std::optional<QString>>(CancelToken cancel)> prepare;
    // The proposal for review; agent events reach the listener while it runs.
    std::function<QCoro::Task<std::any>(CancelToken cancel, std::function<void(const AgentEvent&)> onEvent)> expand;
};

struct ExtendFromCodeOutcome {
    bool stopped = false;
    // The expansion's result when not stopped.
    std::any result;
};

// The last path component of the map's project folder, or "".
QString folderNameOfMap(const std::optional<QString>& projectFolder);

class ExtendFromCodeState : public QObject {
    Q_OBJECT
public:
    ExtendFromCodeState(std::shared_ptr<ModelActivityRegistry> registry, std::shared_ptr<const Clock> clock,
                        QString mapId, QString nodeId, std::optional<QString> projectFolder);
    ~ExtendFromCodeState() override;

    std::optional<ModelBusyNotice> busyNotice;
    bool running = false;
    std::optional<QString> failure;
    std::optional<ExtendFromCodeOutcome> outcome;
    std::chrono::system_clock::time_point startedAt;
    int toolCallCount = 0;
    std::optional<QString> lastTool;
    bool prepared = false;
    std::optional<CancelToken> cancelToken;

    // Does nothing while a run goes on or once closed. A run stopped before the project was ready
    // asks for no expansion.
    QCoro::Task<> run(ManualExpansionSeam seam);
    // The screen's stop button and the stop action of the claim.
    void stop();
    // The screen closed: the work is cancelled ("sheet_closed"), nothing changes any more and the
    // model is let go on the next turn of the event loop.
    void close();

Q_SIGNALS:
    void changed();

private:
    void update(const std::function<void()>& change);

    std::shared_ptr<ModelActivityRegistry> registry_;
    std::shared_ptr<const Clock> clock_;
    QString mapId_;
    QString nodeId_;
    QString subject_;
    std::optional<ModelClaim> claim_;
    std::shared_ptr<bool> mounted_ = std::make_shared<bool>(true);
};

// Refreshes a progress panel's clock once a second while its run has not ended.
class RunElapsedClockState : public QObject {
    Q_OBJECT
public:
    // runEnded: whether the progress phase is ended; Timer: the one-second wait.
    RunElapsedClockState(std::function<bool()> runEnded, Timer timer);
    ~RunElapsedClockState() override;

    // Starts the ticker while the run goes on, drops it once it ended.
    void syncTicker();
    bool ticking() const { return ticking_; }

Q_SIGNALS:
    // Rebuild the clock.
    void tick();

private:
    QCoro::Task<> tickLoop(quint64 generation);

    std::function<bool()> runEnded_;
    Timer timer_;
    bool ticking_ = false;
    std::shared_ptr<quint64> generation_ = std::make_shared<quint64>(0);
};

}  // namespace tarnwell
