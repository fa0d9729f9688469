/*
 * Runs one code-reading expansion for a map node and keeps the state its panel shows. A run first
 * claims the model from the registry, then awaits prepare and, unless refused or cancelled,
 * expand, while agent events raise the counters. Work that can outlive the object holds a copy of
 * the shared mounted flag and tests it before touching members. stop() cancels but leaves the
 * claim for run() to drop; close() clears the flag and passes the claim to the event loop. The
 * ticker at the end uses a generation number in the same way, to retire loops that are still
 * waiting.
 */
#include "app/analysis/project/extend_from_code.h"

#include "app/core/async.h"
#include "app/logging/logger.h"

#include <QFileInfo>
#include <QTimer>

namespace tarnwell {

QString folderNameOfMap(const std::optional<QString>& projectFolder) {
    if (!projectFolder) return QString();
    QString folder = *projectFolder;
    while (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
    // QFileInfo::fileName() is empty for a path that ends in a slash, hence the chopping:
    // "/work/app/" becomes "/work/app" and gives "app". The root "/" keeps its slash and gives "".
    return QFileInfo(folder).fileName();
}

ExtendFromCodeState::ExtendFromCodeState(std::shared_ptr<ModelActivityRegistry> registry,
                                         std::shared_ptr<const Clock> clock, QString mapId, QString nodeId,
                                         std::optional<QString> projectFolder)
    : registry_(std::move(registry)),
      clock_(std::move(clock)),
      mapId_(std::move(mapId)),
      nodeId_(std::move(nodeId)),
      subject_(folderNameOfMap(projectFolder)) {}

ExtendFromCodeState::~ExtendFromCodeState() { close(); }

void ExtendFromCodeState::update(const std::function<void()>& change) {
    if (!*mounted_) return;
    change();
    Q_EMIT changed();
}

QCoro::Task<> ExtendFromCodeState::run(ManualExpansionSeam seam) {
    if (!*mounted_ || running) co_return;
    // This copy lives in the coroutine frame, so the flag can still be read if the object is
    // destroyed during a wait.
    const auto mounted = mounted_;
    // The screen may be gone after any wait: only a mounted state is touched.
    const auto set = [this, mounted](const std::function<void()>& change) {
        if (*mounted) update(change);
    };
    ModelClaimResult claimed = registry_->tryBegin(AiActivityKind::analysis, mapId_, subject_, nodeId_);
    if (auto* refused = std::get_if<ModelClaimRefused>(&claimed)) {
        std::optional<ModelBusyNotice> notice =
            modelBusyText(refused->holder, AiActivityKind::analysis, QStringLiteral("extend from code"));
        set([&] { busyNotice = notice ? *notice : ModelBusyNotice{QStringLiteral("The model is in use."), {}}; });
        co_return;
    }
    claim_.emplace(std::move(std::get<ModelClaimGranted>(claimed).claim));
    const CancelToken cancel;
    cancelToken = cancel;
    claim_->onStopRequested([this, mounted] {
        if (*mounted) stop();
    });
    set([&] {
        busyNotice.reset();
        running = true;
        failure.reset();
        outcome.reset();
        startedAt = clock_->now();
        toolCallCount = 0;
        lastTool.reset();
    });

    try {
        const std::optional<QString> refusal = co_await seam.prepare(cancel);
        if (refusal) {
            set([&] { failure = *refusal; });
        } else if (!cancel.isCanceled()) {
            set([&] { prepared = true; });
            std::function<void(const AgentEvent&)> onEvent = [this, mounted](const AgentEvent& event) {
                if (event.kind != AgentEventKind::toolCalled || !*mounted) return;
                update([&] {
                    ++toolCallCount;
                    lastTool = event.toolName;
                });
            };
            std::any result = co_await seam.expand(cancel, std::move(onEvent));
            // stop() has already stored the outcome of a cancelled run, so a result that arrives
            // late must not replace it.
            if (*mounted && !cancel.isCanceled()) set([&] { outcome = ExtendFromCodeOutcome{false, std::move(result)}; });
        }
    } catch (...) {
        logError(QStringLiteral("[analysis] a manual expansion could not be run"), std::current_exception());
        set([&] { failure = QStringLiteral("Extending from code could not be started. Try again."); });
    }
    if (*mounted) {
        // Dropped before running turns false: a listener of changed() that starts the next run
        // then finds claim_ empty. After close() the claim has already been moved away.
        claim_.reset();
        set([&] { running = false; });
    }
}

// The stopped outcome shows at once, but running stays true and the claim stays held until the
// call awaited in run() returns.
void ExtendFromCodeState::stop() {
    if (cancelToken) cancelToken->cancel(QStringLiteral("user"));
    update([&] { outcome = ExtendFromCodeOutcome{true, {}}; });
}

void ExtendFromCodeState::close() {
    if (!*mounted_) return;
    *mounted_ = false;
    if (cancelToken) cancelToken->cancel(QStringLiteral("sheet_closed"));
    if (!claim_) return;
    // Let go on the next turn of the loop: whatever waits for the model starts then, not inside this
    // close, which may run in the screen's teardown.
    auto held = std::make_shared<ModelClaim>(std::move(*claim_));
    claim_.reset();
    QTimer::singleShot(0, [held] { held->release(); });
}

RunElapsedClockState::RunElapsedClockState(std::function<bool()> runEnded, Timer timer)
    : runEnded_(std::move(runEnded)), timer_(std::move(timer)) {}

// A loop suspended in its wait sees the new number on waking and ends before it emits on the
// destroyed object.
RunElapsedClockState::~RunElapsedClockState() { ++*generation_; }

void RunElapsedClockState::syncTicker() {
    if (runEnded_()) {
        // A ticker started later gets the new number, so two loops do not tick together: one
        // started with 0 ends when it reads 1.
        ++*generation_;
        ticking_ = false;
        return;
    }
    if (ticking_) return;
    ticking_ = true;
    detach(tickLoop(*generation_));
}

QCoro::Task<> RunElapsedClockState::tickLoop(quint64 generation) {
    const auto current = generation_;
    while (true) {
        co_await timer_(std::chrono::seconds(1));
        if (*current != generation) co_return;
        Q_EMIT tick();
    }
}

}  // namespace tarnwell
