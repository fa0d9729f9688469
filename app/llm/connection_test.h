#pragma once
// The staged connection test of the AI settings: endpoint, authentication, model and a one-token
// reply, published live, with a plain-text report. A cloud provider that passes is also asked
// for its output ceiling, which is recorded with the learned limits.

#include "app/core/cancel_token.h"
#include "app/core/providers.h"
#include "app/core/time_limit.h"
#include "app/settings/ai_settings.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class OutputLimitsNotifier;

enum class LlmDiagnosticStage { endpoint, auth, model, completion };
enum class LlmDiagnosticStatus { pending, running, passed, failed, notChecked };
enum class LlmDiagnosticPhase { idle, running, passed, failed, canceled };
enum class LocalRuntimeFault { none, notInstalled, notRunning, modelNotDownloaded };

QString name(LlmDiagnosticStage stage);
QString name(LlmDiagnosticStatus status);
QString name(LlmDiagnosticPhase phase);
QString stageTitle(LlmDiagnosticStage stage);
const QList<LlmDiagnosticStage>& diagnosticStages();

struct ConnectionTestStage {
    LlmDiagnosticStage stage;
    LlmDiagnosticStatus status = LlmDiagnosticStatus::pending;
    std::optional<QString> detail;
    std::optional<std::chrono::milliseconds> duration;

    bool operator==(const ConnectionTestStage&) const = default;
};

struct ConnectionTestState {
    LlmDiagnosticPhase phase = LlmDiagnosticPhase::idle;
    QList<ConnectionTestStage> stages;
    std::optional<LlmDiagnosticStage> failedStage;
    std::optional<QString> errorMessage;
    std::optional<QString> rawDetails;
    std::optional<QString> sampleReply;
    std::chrono::milliseconds elapsed{0};
    QString baseUrl;
    QString model;
    QString providerId;
    LocalRuntimeFault runtimeFault = LocalRuntimeFault::none;
};

// "LLM connection test", base URL, model, result, one line per stage, then error and raw details.
QString formatConnectionTestReport(const ConnectionTestState& state);
// Whole milliseconds up to 999 ms, else seconds with one decimal.
QString formatElapsed(std::chrono::milliseconds elapsed);
// How long a wait took as the user reads it, each form cut (never rounded) so that a longer wait
// never reads shorter: whole milliseconds under a second ("999 ms"), seconds with one decimal under a
// minute ("59.9 s"), then minutes and seconds ("1:00") and from an hour on formatDurationHms.
QString formatWaitTime(std::chrono::milliseconds elapsed);

// What the user reads when a local runtime itself is the problem; empty for none. label: the
// provider's preset label; models: what the runtime lists.
QString localRuntimeFaultText(LocalRuntimeFault fault, const QString& label, const QStringList& models,
                              const QString& model);
// What the user reads when a stage fails and the runtime is not known to be the cause.
QString stageFailureText(std::exception_ptr error, const QStringList& models, const QString& baseUrl,
                         const QString& model, LlmDiagnosticStage stage);

// Whether the local runtime of a provider is installed on this computer. The local runtimes fill
// it in when the app starts; without it the test names no runtime fault.
using RuntimeInstalledCheck = std::function<QCoro::Task<bool>(QString providerId)>;
struct RuntimeFaultSlot {
    RuntimeInstalledCheck isInstalled;
};
extern const Provider<RuntimeFaultSlot> runtimeFaultSlot;

class ConnectionTestNotifier : public Notifier<ConnectionTestState> {
public:
    static constexpr std::chrono::seconds kInstalledCheckLimit{20};

    // limits: where a measured output ceiling is recorded; none records nothing. runtime: where
    // an unreachable local runtime is asked whether it is installed at all.
    explicit ConnectionTestNotifier(std::shared_ptr<OutputLimitsNotifier> limits = nullptr,
                                    std::shared_ptr<RuntimeFaultSlot> runtime = nullptr, Timer timer = realTimer);
    ~ConnectionTestNotifier() override;

    // Runs the test for the settings (saved or not); completes when the run has ended. A new run
    // replaces one in progress.
    QCoro::Task<> run(AiSettings settings);
    void cancel();
    // Back to idle when the settings under test change.
    void reset();

private:
    bool isCurrent(int run) const { return run == runNumber_; }
    void stopTicker();
    void publishStages(int run, const QList<ConnectionTestStage>& stages);
    void fail(int run, QList<ConnectionTestStage> stages, LlmDiagnosticStage stage, std::exception_ptr error,
              const QStringList& models = {}, LocalRuntimeFault fault = LocalRuntimeFault::none);
    QCoro::Task<LocalRuntimeFault> detectRuntimeFault(AiSettings settings);
    std::chrono::milliseconds sinceStart() const;

    std::shared_ptr<OutputLimitsNotifier> limits_;
    std::shared_ptr<RuntimeFaultSlot> runtime_;
    Timer timer_;
    int runNumber_ = 0;
    std::optional<CancelToken> token_;
    QTimer ticker_;
    QElapsedTimer started_;
};

}  // namespace tarnwell
