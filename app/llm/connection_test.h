#pragma once
// The staged connection test of the AI settings: endpoint, authentication, model and a one-token
// reply, published live, with a plain-text report. A cloud provider that passes is also asked
// for its output ceiling, which is recorded with the learned limits.

#include "app/core/cancel_token.h"
#include "app/core/providers.h"
#include "app/settings/ai_settings.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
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

class ConnectionTestNotifier : public Notifier<ConnectionTestState> {
public:
    // limits: where a measured output ceiling is recorded; none records nothing.
    explicit ConnectionTestNotifier(std::shared_ptr<OutputLimitsNotifier> limits = nullptr);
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
              LocalRuntimeFault fault = LocalRuntimeFault::none);
    std::chrono::milliseconds sinceStart() const;

    std::shared_ptr<OutputLimitsNotifier> limits_;
    int runNumber_ = 0;
    std::optional<CancelToken> token_;
    QTimer ticker_;
    QElapsedTimer started_;
};

}  // namespace tarnwell
