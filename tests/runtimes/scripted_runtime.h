#pragma once
// A runtime and an installer that answer as a test scripts them, holding on manual timers where a
// test wants to look at a phase, and a provisioner over them that records what it published.

#include "app/runtimes/runtime_provisioner.h"
#include "tests/runtimes/fake_tools.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <qcoro/qcorosignal.h>

namespace tarnwell::test {

// Durations the fakes hold on, so a test releases each wait by hand.
constexpr std::chrono::milliseconds kInstallGate{111};
constexpr std::chrono::hours kNever{24};

class ScriptedRuntime : public RuntimeDownloadService {
public:
    QList<bool> reachable{true};  // one answer per call; the last repeats
    QStringList models;
    bool everyModel = false;  // every model counts as downloaded
    bool listUnreadable = false;  // answers, but whether it has a model cannot be read
    QMap<QString, qint64> sizes;
    int reachableCalls = 0;
    // A download gives out these events; a hanging one then waits for its token; one that ends
    // unstopped leaves its model installed.
    QList<DownloadProgress> pullEvents;
    bool pullHangs = false;
    QStringList pulled;

    QCoro::Task<bool> isReachable(QString) override {
        const bool answer = reachable[std::min<int>(reachableCalls, reachable.size() - 1)];
        ++reachableCalls;
        co_return answer;
    }
    int installedCalls = 0;
    QCoro::Task<ModelPresence> isInstalled(QString, QString model) override {
        ++installedCalls;
        if (listUnreadable) co_return ModelPresence::unknown;
        co_return everyModel || models.contains(model) ? ModelPresence::present : ModelPresence::missing;
    }
    QCoro::Task<QMap<QString, qint64>> installedNames(QString) override { co_return QMap<QString, qint64>(sizes); }
    QCoro::Task<bool> evictModel(QString, QString) override { co_return false; }
    QCoro::Task<QStringList> loadedModels(QString) override { co_return {}; }
    QCoro::Task<> download(QString, QString tag, CancelToken cancel, DownloadEventSink sink) override {
        pulled << tag;
        for (const DownloadProgress& event : pullEvents) sink(event);
        if (pullHangs && !cancel.isCanceled()) co_await qCoro(cancel.signal(), &CancelSignal::canceled);
        if (!cancel.isCanceled()) models << tag;
    }
};

class ScriptedInstaller : public RuntimeInstaller {
public:
    enum class Start { returns, hangs, fails };

    explicit ScriptedInstaller(ManualTimers& gates) : gates_(gates) {}
    bool installed = false;
    bool accepts = true;
    QStringList events{QStringLiteral("checking"), QStringLiteral("downloading installer"), QStringLiteral("done")};
    // Each event waits for the gate before it is given out.
    bool gated = false;
    std::optional<QString> failure;
    QStringList leftovers;  // registered as the install begins; a label starting "!" fails to clean
    QStringList notes;
    Start startMode = Start::returns;
    std::optional<bool> stale;
    int installs = 0;
    int starts = 0;
    std::optional<int> startPort;
    QStringList cleaned;

    QCoro::Task<bool> isInstalled() override { co_return installed; }
    bool acceptsRunningService() const override { return accepts; }
    QCoro::AsyncGenerator<InstallProgress> install(std::shared_ptr<ProvisionContext> context) override {
        ++installs;
        for (const QString& label : leftovers)
            context->leftovers.append({label, [this, label]() -> QCoro::Task<> {
                                           if (label.startsWith(QLatin1Char('!'))) throw Error(QStringLiteral("busy"));
                                           cleaned << label;
                                           co_return;
                                       }});
        context->notes << notes;
        for (const QString& label : events) {
            if (gated) co_await gates_.timer()(kInstallGate);
            co_yield InstallProgress{label, label == QLatin1String("done")};
        }
        if (failure) throw OllamaInstallFailed(*failure);
        installed = true;
    }
    QCoro::Task<> start(std::optional<int> port) override {
        ++starts;
        startPort = port;
        if (startMode == Start::hangs) co_await gates_.timer()(kNever);
        if (startMode == Start::fails) throw ProcessStartException(QStringLiteral("no such file"), QStringLiteral("ollama"));
    }
    QCoro::Task<std::optional<bool>> clearLeftovers() override { co_return stale; }

private:
    ManualTimers& gates_;
};

struct Rig {
    ManualTimers timers;
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    std::shared_ptr<ScriptedInstaller> installer = std::make_shared<ScriptedInstaller>(timers);
    std::shared_ptr<RuntimeProvisioner> provisioner;
    QList<RuntimeSetupState> seen;

    explicit Rig(bool withInstaller = true) {
        provisioner = std::make_shared<RuntimeProvisioner>(
            RuntimeProvisionerParts{QStringLiteral("ollama"), runtime, withInstaller ? installer : nullptr, timers.timer()});
        QObject::connect(provisioner.get(), &NotifierBase::changed, [this] { seen << provisioner->state(); });
    }
    std::shared_ptr<Started<ProvisionOutcome>> start(const QString& baseUrl, const QString& model = QStringLiteral("qwen2.5:7b")) {
        auto out = std::make_shared<Started<ProvisionOutcome>>();
        drive(provisioner->provision(baseUrl, model), out);
        return out;
    }
    ProvisionOutcome run(const QString& baseUrl, const QString& model = QStringLiteral("qwen2.5:7b")) {
        return runTask(provisioner->provision(baseUrl, model));
    }
    QStringList messages() const {
        QStringList out;
        for (const RuntimeSetupState& state : seen)
            if (out.isEmpty() || out.back() != state.message) out << state.message;
        return out;
    }
    QList<ProvisionPhase> phases() const {
        QList<ProvisionPhase> out;
        for (const RuntimeSetupState& state : seen)
            if (out.isEmpty() || out.back() != state.phase) out << state.phase;
        return out;
    }
    const RuntimeSetupState& state() const { return provisioner->state(); }
};


}  // namespace tarnwell::test
