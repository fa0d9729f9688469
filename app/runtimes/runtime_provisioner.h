#pragma once
// Gets a local runtime ready for a model, one step at a time: install it when missing (only on
// this computer), start its server when it does not answer, then check for the model. Any step
// can be canceled; what a run registered as leftovers is undone when it fails or is canceled.

#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/core/time_limit.h"
#include "app/runtimes/provision_context.h"
#include "app/runtimes/runtime_installer.h"
#include "app/runtimes/runtime_services.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

enum class ProvisionPhase { idle, checking, installing, starting, ready, canceling, canceled, failed };
enum class ProvisionOutcome { ready, needsDownload, failed, canceled };

struct RuntimeSetupState {
    ProvisionPhase phase = ProvisionPhase::idle;
    QString model;
    bool installed = false;
    bool reachable = false;
    bool modelPresent = false;
    bool installSkipped = false;
    bool startSkipped = false;
    QString message;
    std::optional<QString> error;
    std::optional<QString> errorDetail;
    QStringList removed;
    QStringList notes;

    bool operator==(const RuntimeSetupState&) const = default;
};

struct RuntimeProvisionerParts {
    QString runtimeId;
    std::shared_ptr<RuntimeDownloadService> runtime;
    // None where the runtime cannot be installed from here.
    std::shared_ptr<RuntimeInstaller> installer;
    // Every wait of a run goes through it, raced against the run's cancel.
    Timer sleep = realTimer;
};

class RuntimeProvisioner : public Notifier<RuntimeSetupState> {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kStartTimeout{8};
    static constexpr std::chrono::milliseconds kPollInterval{250};
    static constexpr int kPolls = 40;

    explicit RuntimeProvisioner(RuntimeProvisionerParts parts);

    const QString& runtimeId() const { return parts_.runtimeId; }
    // The runtime's display name, for example "Ollama".
    QString label() const;

    // A run still in progress is ended first.
    QCoro::Task<ProvisionOutcome> provision(QString baseUrl, QString model);
    // Completes when the running set-up, if any, has ended.
    QCoro::Task<> cancel();

    // The installer's clean-up of an earlier, broken install; false when it has none or fails.
    QCoro::Task<bool> clearInstallerLeftovers();

    // Waits for whatever run is going (a Retry may have replaced the first), then the outcome of
    // the last one; canceled when none ran.
    QCoro::Task<ProvisionOutcome> lastOutcome();

private:
    QCoro::Task<ProvisionOutcome> steps(QString baseUrl, bool local, QString model);
    QCoro::Task<ProvisionOutcome> fail(QString text);
    QCoro::Task<ProvisionOutcome> onCanceled();
    void publish(RuntimeSetupState next);
    RuntimeSetupState current() const;

    RuntimeProvisionerParts parts_;
    std::shared_ptr<ProvisionContext> context_;
    // Canceled (completed) when the current run has ended.
    std::optional<CancelToken> running_;
};

// Where the app gets a runtime's control, its installer and the clock of set-up waits; tests put
// scripted runtimes here before anything reads them.
struct LocalRuntimeParts {
    // The provider's runs LM Studio with the runtime command options.
    std::function<std::shared_ptr<RuntimeDownloadService>(const QString& runtimeId)> services = defaultRuntimeServices;
    std::function<std::shared_ptr<RuntimeInstaller>(const QString& runtimeId)> installer = runtimeInstallerFor;
    Timer sleep = realTimer;
    // The time the download queue stamps its entries with.
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};
extern const Provider<LocalRuntimeParts> localRuntimePartsProvider;

// One provisioner per runtime id, created on first use.
extern const ProviderFamily<RuntimeProvisioner, QString> runtimeProvisionerFamily;

}  // namespace tarnwell
