/*
 * Keeps the live analysis session as the controller's state and runs its start, end and disposal
 * as detached tasks. install makes a session the state, lets go of the replaced one and hands the
 * new one to watch, whose followSession awaits the run, signals its end and then folds the request
 * times into the stored pace. The changed signal invalidates liveSessionProvider, which passes
 * both a new session and an ended one on to its watchers. Detached tasks have no caller to report
 * to, so they log their own errors.
 */
#include "app/analysis/engine/analysis_controller.h"

#include "app/analysis/project/project_folder_of_map.h"
#include "app/core/async.h"
#include "app/logging/logger.h"

namespace tarnwell {

QCoro::Task<std::optional<AnalysisPace>> AnalysisPaceStore::readStoredPace(QString providerId, QString model) const {
    // The copy lives in the coroutine frame, so nothing after the co_await depends on this store
    // still existing.
    const SettingsAccess settings = settings_;
    try {
        auto read = settings.read();
        const SettingsMap stored = co_await read;
        co_return storedPaceIn(stored, providerId, model);
    } catch (...) {
        logWarn(QStringLiteral("[code-analysis] the stored pace could not be read"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    co_return std::nullopt;
}

QCoro::Task<> AnalysisPaceStore::savePace(QString providerId, QString model, AnalysisPace pace) const {
    const SettingsAccess settings = settings_;
    try {
        // The change is applied to the map that update hands in, not to one read earlier, so no
        // older reading is written back.
        auto update = settings.update([providerId, model, pace](SettingsMap& map) {
            map = withStoredPace(std::move(map), providerId, model, pace);
        });
        co_await update;
    } catch (...) {
        logWarn(QStringLiteral("[code-analysis] the pace could not be saved"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

const Provider<AnalysisPaceStore> paceReaderProvider(QStringLiteral("paceReaderProvider"),
                                                     [](ProviderRef&) { return std::make_shared<AnalysisPaceStore>(); });

QCoro::Task<std::optional<AnalysisPace>> recordPace(AnalysisPaceStore store, QList<RequestStats> requests,
                                                    QString model, QString providerId) {
    QList<RequestStats> timed;
    for (const RequestStats& request : requests)
        if (request.elapsed.count() > 0) timed << request;
    if (timed.isEmpty()) co_return std::nullopt;
    auto read = store.readStoredPace(providerId, model);
    const std::optional<AnalysisPace> old = co_await read;
    // timed holds at least one request with a positive time, so updatedPace returns a value here
    // and *next may be dereferenced.
    const std::optional<AnalysisPace> next = updatedPace(old, timed);
    auto save = store.savePace(providerId, model, *next);
    co_await save;
    logDebug(QStringLiteral("[code-analysis] pace recorded"),
             {IdLogField(QStringLiteral("model"), model), IntLogField(QStringLiteral("requests"), timed.size()),
              IntLogField(QStringLiteral("samples"), next->samples)});
    // savePace swallows its errors, so the new pace is returned even when it was not stored.
    co_return next;
}

namespace {

// Runs detached, so it owns what it needs: the shared session stays alive until the pace is
// recorded, while the controller is only a QPointer and may vanish during the run.
QCoro::Task<> followSession(QPointer<AnalysisRunController> controller, std::shared_ptr<const bool> alive,
                            std::shared_ptr<AnalysisSession> session, AnalysisPaceStore pace, AiSettings settings) {
    try {
        auto run = session->start();
        co_await run;
    } catch (...) {
        logError(QStringLiteral("[analysis] the run ended with an error"), std::current_exception());
    }
    // The state object is the same session; its watchers still have to learn that it ended.
    if (*alive && controller && controller->state() == session) Q_EMIT controller->changed();
    // A separate try block, so the pace is recorded from the finished requests even after the run
    // itself threw.
    try {
        auto record = recordPace(pace, session->requestStats(), settings.model, settings.providerId);
        co_await record;
    } catch (...) {
        logError(QStringLiteral("[analysis] the pace was not recorded"), std::current_exception());
    }
}

QCoro::Task<> disposeEndedSession(std::shared_ptr<AnalysisSession> session) {
    try {
        auto dispose = session->dispose();
        co_await dispose;
    } catch (...) {
        logError(QStringLiteral("[analysis] an ended run did not close"), std::current_exception());
    }
}

}  // namespace

std::shared_ptr<AnalysisSession> AnalysisRunController::createSession(AnalysisSessionSetup setup) {
    // scope_ becomes null when the scope is destroyed; the throw comes before any session exists.
    if (!scope_) throw StateError(QStringLiteral("The analysis ended with the application."));
    return tarnwell::createSession(*scope_, std::move(setup), alive_);
}

void AnalysisRunController::watch(std::shared_ptr<AnalysisSession> session, AiSettings settings) {
    // The store is copied now because the scope may be gone by the time the run ends.
    const AnalysisPaceStore pace = scope_ ? *scope_->read(paceReaderProvider) : AnalysisPaceStore();
    detach(followSession(QPointer<AnalysisRunController>(this), alive_, std::move(session), pace, std::move(settings)));
}

void AnalysisRunController::stopSession(std::shared_ptr<AnalysisSession> session) {
    if (!session || session->isRunning()) return;
    detach(disposeEndedSession(std::move(session)));
}

void AnalysisRunController::dismissSession() {
    const std::shared_ptr<AnalysisSession> session = state();
    if (!session || session->isRunning()) return;
    // The state is cleared first, so state() no longer returns the session while it is being
    // disposed; the local copy keeps it alive for stopSession.
    setState(nullptr);
    stopSession(session);
}

void AnalysisRunController::forgetRun(const QString& runId) {
    // For a run that is still going this has no effect, because dismissSession refuses a running
    // session.
    if (state() && state()->digest().runId == runId) dismissSession();
}

void AnalysisRunController::install(std::shared_ptr<AnalysisSession> session, const AiSettings& settings,
                                    const QString& rootPath) {
    // Has to be read before setState overwrites it. If the replaced session still runs,
    // stopSession leaves it, and its follower no longer emits changed because the state is another
    // session.
    const std::shared_ptr<AnalysisSession> replaced = state();
    setState(session);
    stopSession(replaced);
    if (scope_) scope_->read(projectFolderOfMap(session->mapId()))->set(rootPath);
    // Comes last because it starts the run: by then the session is the live one and its project
    // folder is recorded.
    watch(session, settings);
}

LiveSessionReader AnalysisRunController::liveSessionReader() const {
    // The reader may outlive the controller, hence the QPointer instead of this. It looks up the
    // state on each call, so a session installed later is seen too.
    return [controller = QPointer<AnalysisRunController>(const_cast<AnalysisRunController*>(this))]() -> std::optional<LiveSessionState> {
        if (!controller || !controller->state()) return std::nullopt;
        const AnalysisSession& session = *controller->state();
        return LiveSessionState{session.digest().runId, session.hasStarted(), session.hasEnded()};
    };
}

// The flag is cleared before disposal, so followSession stays silent when the session ends. Unlike
// stopSession, this disposes a running session as well.
void AnalysisRunController::retire() {
    *alive_ = false;
    if (const std::shared_ptr<AnalysisSession> session = state()) detach(disposeEndedSession(session));
}

const Provider<AnalysisRunController> analysisRunControllerProvider(
    QStringLiteral("analysisRunControllerProvider"), [](ProviderRef& ref) {
        auto controller = std::make_shared<AnalysisRunController>(ref.scope());
        const QPointer<ProviderScope> scope(&ref.scope());
        // An ended run leaves the same pointer in the state, so only this signal makes
        // liveSessionProvider build a new value.
        QObject::connect(controller.get(), &NotifierBase::changed, &ref.scope(), [scope] {
            if (scope) scope->invalidate(liveSessionProvider);
        });
        // The captured shared_ptr keeps the controller alive until it has been disconnected and
        // retired.
        ref.onDispose([controller, scope] {
            if (scope) QObject::disconnect(controller.get(), nullptr, scope.data(), nullptr);
            controller->retire();
        });
        return controller;
    });

const Provider<LiveSession> liveSessionProvider(QStringLiteral("liveSessionProvider"), [](ProviderRef& ref) {
    return std::make_shared<LiveSession>(LiveSession{ref.watch(analysisRunControllerProvider)->state()});
});

}  // namespace tarnwell
