/*
 * Takes a runtime from an address and a model name to a published end state. provision ends an
 * earlier run, makes a fresh context and token, and awaits steps, which throws StepFailed for a
 * failed step and lets Canceled through for a stop. These lead to fail or onCanceled, which run
 * the context's clean-ups before they publish the end phase. Two tokens are in play: the one in
 * the context asks a run to stop, while running_ fires once the run is over, which is what cancel
 * and lastOutcome wait for.
 */
#include "app/runtimes/runtime_provisioner.h"

#include "app/core/endpoint_reach.h"
#include "app/llm/failure_texts.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/settings/provider_presets.h"

#include <QPointer>
#include <QUrl>

#include <qcoro/qcorosignal.h>

namespace tarnwell {
namespace {

// A step that ends the run with a failure text.
struct StepFailed {
    QString text;
};

// Gives the start a value to return, so that withinTimeLimit can show a time-out as an empty
// optional: 0 means the start command returned, empty means it has not yet. The coroutine holds
// its own share of the installer.
QCoro::Task<int> startAsTask(std::shared_ptr<RuntimeInstaller> installer, std::optional<int> port) {
    auto starting = installer->start(port);
    co_await std::move(starting);
    co_return 0;
}

QCoro::Task<> untilEnded(CancelToken running) {
    // A signal sent earlier does not reach a later listener, so waiting on a token that is already
    // canceled would never end.
    if (running.isCanceled()) co_return;
    co_await qCoro(running.signal(), &CancelSignal::canceled);
}

}  // namespace

RuntimeProvisioner::RuntimeProvisioner(RuntimeProvisionerParts parts) : parts_(std::move(parts)) {}

QString RuntimeProvisioner::label() const { return providerPresetById(parts_.runtimeId).label; }

// The base for the next state: progress flags carry over from step to step, while an error text
// has to be set anew by whoever publishes one.
RuntimeSetupState RuntimeProvisioner::current() const {
    RuntimeSetupState next = state();
    next.error.reset();
    next.errorDetail.reset();
    return next;
}

void RuntimeProvisioner::publish(RuntimeSetupState next) { setState(std::move(next)); }

QCoro::Task<ProvisionOutcome> RuntimeProvisioner::provision(QString baseUrl, QString model) {
    const bool local = isLoopbackEndpoint(baseUrl);
    // The provisioner can be destroyed while this coroutine is suspended; self turns null then,
    // and members must not be touched any more.
    QPointer<RuntimeProvisioner> self(this);
    {
        auto ending = cancel();
        co_await std::move(ending);
    }
    if (!self) co_return ProvisionOutcome::canceled;
    // The old context may hold a canceled token and clean-ups that have already run, so each run
    // gets its own.
    context_ = std::make_shared<ProvisionContext>();
    running_.emplace();
    // This copy shares its state with running_ and stays usable when the provisioner is gone, so
    // those who wait are released in that case too.
    const CancelToken running = *running_;
    // Built from defaults and not from current(), so flags, notes and removed items of an earlier
    // run do not show in this one.
    RuntimeSetupState fresh;
    fresh.phase = ProvisionPhase::checking;
    fresh.model = model;
    publish(std::move(fresh));
    std::optional<ProvisionOutcome> outcome;
    std::optional<QString> failure;
    // C++ allows no co_await inside a catch handler, so the handlers only record what happened and
    // the clean-ups are awaited further down.
    std::exception_ptr error;
    bool canceled = false;
    try {
        auto stepping = steps(baseUrl, local, model);
        outcome = co_await std::move(stepping);
    } catch (const StepFailed& failed) {
        failure = failed.text;
    } catch (const Canceled&) {
        canceled = true;
    } catch (...) {
        error = std::current_exception();
    }
    if (failure) {
        // Set before the test of self, so there is an outcome to return even when nobody is left
        // to publish the failure.
        outcome = ProvisionOutcome::failed;
        if (self) {
            auto failing = fail(*failure);
            outcome = co_await std::move(failing);
        }
    }
    if (canceled) {
        outcome = ProvisionOutcome::canceled;
        if (self) {
            auto undoing = onCanceled();
            outcome = co_await std::move(undoing);
        }
    }
    // The run has ended only after its leftovers are undone, so a cancel that waits for it sees
    // the final state.
    CancelToken(running).cancel(QStringLiteral("ended"));
    // Rethrown only after the token has fired, so an unexpected error does not leave cancel or
    // lastOutcome waiting. Past this line outcome is filled on each path.
    if (error) std::rethrow_exception(error);
    co_return *outcome;
}

QCoro::Task<> RuntimeProvisioner::cancel() {
    if (!running_ || running_->isCanceled()) co_return;
    const ProvisionPhase phase = state().phase;
    // The failed and canceled phases are published after the clean-ups, and a ready run has no
    // steps left, so there is nothing to stop.
    if (phase == ProvisionPhase::ready || phase == ProvisionPhase::failed || phase == ProvisionPhase::canceled) co_return;
    const CancelToken running = *running_;
    // A second cancel during the same run skips the request and just waits along with the first.
    if (!context_->cancel.isCanceled()) {
        RuntimeSetupState next = current();
        next.message = QStringLiteral("stopping and cleaning up");
        next.phase = ProvisionPhase::canceling;
        // Published before the token fires, so whatever the run publishes in answer to the cancel
        // comes after this state and is not overwritten by it.
        publish(std::move(next));
        context_->cancel.cancel(QStringLiteral("user"));
    }
    co_await untilEnded(running);
}

QCoro::Task<bool> RuntimeProvisioner::clearInstallerLeftovers() {
    if (!parts_.installer) co_return false;
    try {
        auto clearing = parts_.installer->clearLeftovers();
        co_return (co_await std::move(clearing)).value_or(false);
    } catch (...) {
        logWarn(QStringLiteral("[provision] could not clear the leftovers"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return false;
    }
}

QCoro::Task<ProvisionOutcome> RuntimeProvisioner::fail(QString text) {
    QPointer<RuntimeProvisioner> self(this);
    // Holds the context for as long as the clean-ups run, even if the provisioner goes away or
    // starts another run meanwhile.
    const std::shared_ptr<ProvisionContext> context = context_;
    auto undoing = runLeftoverCleanups(*context);
    const QStringList removed = co_await std::move(undoing);
    if (self) {
        RuntimeSetupState next = current();
        next.phase = ProvisionPhase::failed;
        next.error = text;
        next.errorDetail = text;
        next.removed = removed;
        publish(std::move(next));
    }
    co_return ProvisionOutcome::failed;
}

QCoro::Task<ProvisionOutcome> RuntimeProvisioner::onCanceled() {
    QPointer<RuntimeProvisioner> self(this);
    const std::shared_ptr<ProvisionContext> context = context_;
    // Copied now because the log line below runs without a test of self.
    const QString runtime = parts_.runtimeId;
    auto undoing = runLeftoverCleanups(*context);
    const QStringList removed = co_await std::move(undoing);
    logDebug(QStringLiteral("[provision] canceled"),
             {IdLogField(QStringLiteral("runtime"), runtime), IntLogField(QStringLiteral("cleaned"), removed.size())});
    if (self) {
        RuntimeSetupState next = current();
        next.phase = ProvisionPhase::canceled;
        next.message = cancelSummary(removed, context->notes);
        next.removed = removed;
        next.notes = context->notes;
        publish(std::move(next));
    }
    co_return ProvisionOutcome::canceled;
}

// Works through install, start and model check in order, publishing after each. It returns
// normally only when the model question has an answer.
QCoro::Task<ProvisionOutcome> RuntimeProvisioner::steps(QString baseUrl, bool local, QString model) {
    const std::shared_ptr<ProvisionContext> context = context_;
    const std::shared_ptr<RuntimeDownloadService> runtime = parts_.runtime;
    const std::shared_ptr<RuntimeInstaller> installer = parts_.installer;
    const QString name = label();
    const QString settingUp = QStringLiteral("setting up ") + name;
    const QString theInstall = QStringLiteral("the ") + name + QStringLiteral(" install");
    const QString starting = QStringLiteral("starting ") + name;
    const auto check = [&context](const QString& what) { throwIfCanceled(*context, what); };
    // Waits made with this timer are cut short by a cancel, so stopping need not sit out a poll
    // pause or the start limit.
    const Timer wait = orCanceled(parts_.sleep, context->cancel);

    // Empty means not asked yet. An answer gained while looking for an installation is used again
    // below, which saves a second probe of the same address.
    std::optional<bool> probe;
    if (local) {
        // The local branch and the later start call the installer without another null test. A
        // remote address may go without one, since it never gets as far as the start.
        if (!installer)
            throw StepFailed{QStringLiteral("Local ") + name + QStringLiteral(" installer is unavailable on this platform.")};
        auto finding = unlessCanceled(installer->isInstalled(), context->cancel);
        // An empty result counts as not installed; the check that follows ends a canceled run
        // before that could set off an installation.
        const bool installed = (co_await std::move(finding)).value_or(false);
        check(settingUp);
        if (!installed && installer->acceptsRunningService()) {
            auto probing = runtime->isReachable(baseUrl);
            probe = co_await std::move(probing);
        }
        // A server that answers can stand in for an installation. With installed false and probe
        // true, present is true, so the installer is skipped and so is the start.
        const bool present = installed || probe.value_or(false);
        RuntimeSetupState found = current();
        found.installed = present;
        found.installSkipped = present;
        publish(std::move(found));
        if (!present) {
            RuntimeSetupState installing = current();
            installing.message = QStringLiteral("starting installer");
            installing.phase = ProvisionPhase::installing;
            publish(std::move(installing));
            std::optional<QString> failure;
            try {
                auto events = installer->install(context);
                auto it = co_await events.begin();
                while (it != events.end()) {
                    // Checked before publishing, so a label that arrives after a cancel does not
                    // replace the message about stopping.
                    check(theInstall);
                    RuntimeSetupState next = current();
                    next.message = (*it).label;
                    publish(std::move(next));
                    co_await ++it;
                }
                // The events may also run out because of a cancel, and that must not be taken for
                // a finished install.
                check(theInstall);
            } catch (const Canceled&) {
                throw;
            } catch (...) {
                failure = errorText(std::current_exception());
            }
            if (failure) throw StepFailed{*failure};
            RuntimeSetupState done = current();
            done.installed = true;
            publish(std::move(done));
        }
    } else {
        // Nothing can be installed on another computer, so the runtime is taken as present there
        // and the probe below decides.
        RuntimeSetupState remote = current();
        remote.installed = true;
        remote.installSkipped = true;
        publish(std::move(remote));
    }

    check(settingUp);
    bool reachable = false;
    if (probe) {
        reachable = *probe;
    } else {
        auto probing = runtime->isReachable(baseUrl);
        reachable = co_await std::move(probing);
    }
    {
        RuntimeSetupState next = current();
        next.reachable = reachable;
        next.startSkipped = reachable;
        publish(std::move(next));
    }
    if (!reachable) {
        if (!local)
            throw StepFailed{QStringLiteral("Could not reach remote ") + name + QStringLiteral(" at ") + baseUrl};
        RuntimeSetupState next = current();
        next.message = QStringLiteral("starting service");
        next.phase = ProvisionPhase::starting;
        publish(std::move(next));
        // QUrl gives back the -1 when the address names no port: one ending in ":1234" passes 1234
        // on, one without a port passes nullopt and leaves the choice to the installer.
        const int explicitPort = QUrl(baseUrl).port(-1);
        const std::optional<int> port = explicitPort >= 0 ? std::optional<int>(explicitPort) : std::nullopt;
        std::optional<QString> failure;
        try {
            auto startingTask = withinTimeLimit(startAsTask(installer, port), wait, kStartTimeout);
            // Empty after 8 seconds. That is no failure: a warning is logged and the polls decide
            // whether the server is up.
            const std::optional<int> returned = co_await std::move(startingTask);
            check(starting);
            if (!returned)
                logWarn(QStringLiteral("[provision] the start command has not returned; polling anyway"),
                        {IdLogField(QStringLiteral("runtime"), parts_.runtimeId)});
        } catch (const Canceled&) {
            throw;
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (failure) throw StepFailed{*failure};
        // 40 polls with 250 ms before each make 10 seconds of waiting, plus the time the probes
        // themselves take. The first answer ends the loop.
        for (int poll = 0; poll < kPolls && !reachable; ++poll) {
            check(starting);
            co_await wait(kPollInterval);
            check(starting);
            auto probing = runtime->isReachable(baseUrl);
            reachable = co_await std::move(probing);
        }
        // Without this check, a cancel during the last probe would be reported as a failed start
        // and would clear the installer's leftovers.
        check(starting);
        if (!reachable) {
            auto clearing = clearInstallerLeftovers();
            const bool cleared = co_await std::move(clearing);
            throw StepFailed{
                cleared ? QString(name + QStringLiteral(" did not become reachable, and what was found of it was a leftover "
                                                        "from an earlier install. That has been cleared \u2014 press Retry "
                                                        "to install it properly."))
                        : QString(name + QStringLiteral(" did not become reachable after install."))};
        }
        RuntimeSetupState up = current();
        up.reachable = true;
        publish(std::move(up));
    }

    check(settingUp);
    auto looking = runtime->isInstalled(baseUrl, model);
    const ModelPresence presence = co_await std::move(looking);
    // Not knowing is not missing: a download of gigabytes is never started on a guess.
    if (presence == ModelPresence::unknown)
        throw StepFailed{unreadableModelListText(name, baseUrl, QStringLiteral("whether it has ") + model) +
                         QStringLiteral(" Nothing was downloaded. Check that this address is ") + name +
                         QStringLiteral("'s, then press Retry.")};
    const bool present = presence == ModelPresence::present;
    RuntimeSetupState found = current();
    found.modelPresent = present;
    publish(found);
    // The phase becomes ready even when the model is absent, since it speaks for the runtime;
    // modelPresent is already set by then, and lastOutcome needs both to tell ready from
    // needsDownload.
    found.phase = ProvisionPhase::ready;
    publish(std::move(found));
    co_return present ? ProvisionOutcome::ready : ProvisionOutcome::needsDownload;
}

QCoro::Task<ProvisionOutcome> RuntimeProvisioner::lastOutcome() {
    QPointer<RuntimeProvisioner> self(this);
    // running_ is read anew in each round, because another run may have begun while this one was
    // awaited. self comes first, as the members may be gone.
    while (self && running_ && !running_->isCanceled()) {
        auto ending = untilEnded(*running_);
        co_await std::move(ending);
    }
    if (!self) co_return ProvisionOutcome::canceled;
    switch (state().phase) {
    case ProvisionPhase::ready: co_return state().modelPresent ? ProvisionOutcome::ready : ProvisionOutcome::needsDownload;
    case ProvisionPhase::failed: co_return ProvisionOutcome::failed;
    default: co_return ProvisionOutcome::canceled;
    }
}

const Provider<LocalRuntimeParts> localRuntimePartsProvider(
    QStringLiteral("localRuntimePartsProvider"), [](ProviderRef& ref) {
        auto parts = std::make_shared<LocalRuntimeParts>();
        const RuntimeCommandOptions options = *ref.watch(runtimeCommandOptionsProvider);
        // The options are captured by value, so the function can be called long after ref has gone
        // out of scope.
        parts->services = [options](const QString& runtimeId) { return runtimeServicesFor(runtimeId, options); };
        return parts;
    });

const ProviderFamily<RuntimeProvisioner, QString> runtimeProvisionerFamily(
    QStringLiteral("runtimeProvisionerFamily"), [](ProviderRef& ref, const QString& runtimeId) {
        const auto parts = ref.read(localRuntimePartsProvider);
        return std::make_shared<RuntimeProvisioner>(
            RuntimeProvisionerParts{runtimeId, parts->services(runtimeId), parts->installer(runtimeId), parts->sleep});
    });

}  // namespace tarnwell
