/*
 * Keeps the state of model downloads and moves entries from queued to a final status. enqueue and
 * retry register a waiter and call startOrQueue; runDownload takes a slot and drive follows the
 * transfer, feeding onProgress. A finished transfer goes through confirmInstalled before
 * markCompleted, while failures end in failDownload; both free the slot, answer the waiter and
 * call startNext. Transfers the app does not drive are followed by poll and watchTick. Jobs,
 * waiters and entries are matched by key, and after a suspension an entry must be looked up again,
 * because the user may have acted meanwhile.
 */
#include "app/runtimes/download_queue.h"

#include "app/core/async.h"
#include "app/core/text_helpers.h"
#include "app/llm/model_catalogue.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/runtimes/runtime_provisioner.h"
#include "app/settings/provider_presets.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <cmath>

namespace tarnwell {
namespace {

const QString kLmStudio = QString::fromLatin1(kLmStudioProviderId);

QString runtimeLabel(const QString& runtimeId) { return providerPresetById(runtimeId).label; }

}  // namespace

QString name(DownloadStatus status) {
    // Indexed by the numeric value of the status, so the names must stand in the order of the
    // enumerators; a new status needs its name at the same place.
    static const char* const names[] = {"queued",  "resolving", "downloading", "finalising", "stalled",
                                        "detached", "completed", "failed",      "canceled"};
    return QString::fromLatin1(names[int(status)]);
}

// Builds a new window instead of changing this one. Samples older than kSpan are left out, one
// exactly kSpan old stays, and the new sample goes last, so the list is in time order as long as
// now does not run back.
DownloadRateWindow DownloadRateWindow::adding(qint64 bytes, TimePoint now) const {
    DownloadRateWindow next;
    for (const RateSample& sample : samples)
        if (sample.at >= now - kSpan) next.samples.append(sample);
    next.samples.append({bytes, now});
    return next;
}

// Queued, stalled and detached entries count as active although no transfer is driven for them;
// slots are counted by the running field instead. Being active makes enqueue join the entry rather
// than start it afresh.
bool DownloadEntry::isActive() const {
    return status != DownloadStatus::completed && status != DownloadStatus::failed && status != DownloadStatus::canceled;
}

// The pointer leads into this state's map, so it must not be used after a store or a suspension
// that may replace the state. Callers copy the entry or the fields they need first.
const DownloadEntry* DownloadQueueState::entry(const DownloadKey& key) const {
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

int DownloadQueueState::activeCount(const QString& runtimeId) const {
    int count = 0;
    for (const auto& [key, entry] : entries)
        if (key.runtime == runtimeId && entry.isActive()) ++count;
    return count;
}

// Average from the oldest to the newest sample: 10 MB, then 40 MB ten seconds later, gives 3 MB
// per second. No time passed, or a count that stood still or fell back after a retry, gives no
// rate rather than zero or a negative one.
std::optional<double> bytesPerSecond(const DownloadRateWindow& window) {
    if (window.samples.size() < 2) return std::nullopt;
    const RateSample& first = window.samples.first();
    const RateSample& last = window.samples.last();
    const double seconds =
        double(std::chrono::duration_cast<std::chrono::microseconds>(last.at - first.at).count()) / 1'000'000.0;
    const qint64 bytes = last.bytes - first.bytes;
    if (seconds <= 0 || bytes <= 0) return std::nullopt;
    return double(bytes) / seconds;
}

// At 3 MB per second, 100 MB of 400 MB leaves 300 MB and gives 100 seconds. Without a total, a
// rate or anything left to fetch there is no estimate.
std::optional<std::chrono::seconds> estimateTimeLeft(const DownloadRateWindow& window, std::optional<qint64> done,
                                                     std::optional<qint64> total) {
    const std::optional<double> rate = bytesPerSecond(window);
    if (!done || !total || *done >= *total || !rate || *rate <= 0) return std::nullopt;
    return std::chrono::seconds(std::llround(double(*total - *done) / *rate));
}

std::optional<QString> formatByteSize(std::optional<qint64> bytes) {
    if (!bytes || *bytes < 0) return std::nullopt;
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = double(*bytes);
    int divisions = 0;
    while (value >= 1000 && divisions < 4) {
        value /= 1000;
        ++divisions;
    }
    if (divisions == 0) return QString::number(*bytes) + QStringLiteral(" B");
    QString text = QString::number(value, 'f', 2);
    // The .00 test comes first, or 2.00 would be cut to 2.0. So 2,000 bytes read 2 KB, 1,500,000
    // read 1.5 MB and 1,230 read 1.23 KB.
    if (text.endsWith(QLatin1String(".00"))) text.chop(3);
    else if (text.endsWith(QLatin1Char('0'))) text.chop(1);
    return text + QLatin1Char(' ') + QLatin1String(units[divisions]);
}

DownloadStatus deriveDownloadStatus(DownloadStatus previous, const DownloadProgress& event) {
    // The order of the tests decides: a stall may carry an error text and must not be read as a
    // failure, and done wins over byte counts.
    if (event.stalled) return DownloadStatus::stalled;
    if (event.error) return DownloadStatus::failed;
    if (event.done) return DownloadStatus::completed;
    // All bytes without a done event, such as 500 of 500, is not yet completion. A total of 0
    // cannot be compared with and falls through to downloading.
    if (event.bytesDone && event.bytesTotal && *event.bytesTotal > 0 && *event.bytesDone >= *event.bytesTotal)
        return DownloadStatus::finalising;
    if (event.bytesDone || event.progressText) return DownloadStatus::downloading;
    // The event told nothing about the transfer. An entry that was waiting or merely followed goes
    // to resolving; others keep their status, so a downloading row does not jump back.
    switch (previous) {
    case DownloadStatus::queued:
    case DownloadStatus::resolving:
    case DownloadStatus::stalled:
    case DownloadStatus::detached: return DownloadStatus::resolving;
    default: return previous;
    }
}

// A wait answered once; later answers change nothing.
struct DownloadQueueNotifier::Waiter {
    std::optional<bool> result;
    CancelToken settled;
    // The result is set before the signal goes out, so a coroutine resumed by it finds the answer.
    void settle(bool value) {
        if (result) return;
        result = value;
        settled.cancel(QStringLiteral("settled"));
    }
};

DownloadQueueNotifier::DownloadQueueNotifier(Parts parts) : parts_(std::move(parts)) {}

DownloadQueueNotifier::~DownloadQueueNotifier() {
    // Ends the poll loop at its next check, cancels the jobs, and answers the registered waiters
    // with false so that coroutines suspended on them can finish.
    ++pollGeneration_;
    for (auto& [key, job] : jobs_) job.cancel.cancel(QStringLiteral("disposed"));
    jobs_.clear();
    for (auto& [key, waiter] : waiters_) waiter->settle(false);
}

QCoro::Task<bool> DownloadQueueNotifier::waitFor(std::shared_ptr<Waiter> waiter) {
    // The result is checked first, because a waiter settled before this point has already sent its
    // signal and waiting for it would never end. Apart from the shared waiter nothing is touched,
    // so this can finish after the notifier is gone.
    if (!waiter->result) co_await qCoro(waiter->settled.signal(), &CancelSignal::canceled);
    co_return waiter->result.value_or(false);
}

std::shared_ptr<DownloadQueueNotifier::Waiter> DownloadQueueNotifier::registerWaiter(const DownloadKey& key) {
    auto waiter = std::make_shared<Waiter>();
    // Takes the place of an older waiter for the key. A settled waiter stays in the map, so a
    // later enqueue of an entry that is still active but detached gets its false at once.
    waiters_[key] = waiter;
    return waiter;
}

void DownloadQueueNotifier::settle(const DownloadKey& key, bool installed) {
    if (const auto found = waiters_.find(key); found != waiters_.end()) found->second->settle(installed);
}

void DownloadQueueNotifier::store(const DownloadEntry& entry) {
    DownloadQueueState next = state();
    next.entries[entry.key] = entry;
    setState(std::move(next));
}

void DownloadQueueNotifier::storeQueue(QList<DownloadKey> queue) {
    DownloadQueueState next = state();
    next.queue = std::move(queue);
    setState(std::move(next));
}

QCoro::Task<bool> DownloadQueueNotifier::enqueue(QString baseUrl, QString model, QString runtimeId) {
    const DownloadKey key{model, runtimeId};
    // A second request for an active download shares the registered waiter and gets the same
    // answer. An entry adopted from a scan may have none, and then the answer is false.
    if (const DownloadEntry* existing = state().entry(key); existing && existing->isActive()) {
        const auto found = waiters_.find(key);
        if (found == waiters_.end()) co_return false;
        auto waiting = waitFor(found->second);
        co_return co_await std::move(waiting);
    }
    const CatalogueModel* catalogue = catalogueEntryFor(runtimeId, model);
    DownloadEntry entry;
    entry.key = key;
    entry.runtimeTag = catalogue && !catalogue->runtimeTag.isEmpty() ? catalogue->runtimeTag : model;
    entry.baseUrl = baseUrl;
    entry.displayName = catalogue ? catalogue->displayName : model;
    entry.status = DownloadStatus::queued;
    entry.statusText = QStringLiteral("queued");
    entry.expectedBytes = catalogue ? catalogue->sizeBytes : std::nullopt;
    entry.startedAt = now();
    store(entry);
    // Registered before anything starts, because the refusal for a remote host, or a service that
    // cannot be made, settles the key before failDownload or startOrQueue returns.
    auto waiter = registerWaiter(key);
    if (!canDownloadOnRuntimeHost(runtimeId, baseUrl)) failDownload(key, remoteHostDownloadMessage(baseUrl, model));
    else startOrQueue(key);
    auto waiting = waitFor(waiter);
    co_return co_await std::move(waiting);
}

void DownloadQueueNotifier::startOrQueue(const DownloadKey& key) {
    // Running entries of all runtimes share the kMaxConcurrent slots. An entry keeps its slot
    // while its model is being checked, since running stays set.
    int running = 0;
    for (const auto& [k, entry] : state().entries)
        if (entry.running) ++running;
    if (running < kMaxConcurrent) {
        runDownload(key);
    } else {
        QList<DownloadKey> queue = state().queue;
        queue.append(key);
        storeQueue(std::move(queue));
    }
}

void DownloadQueueNotifier::runDownload(const DownloadKey& key) {
    const DownloadEntry* found = state().entry(key);
    if (!found) return;
    DownloadEntry entry = *found;
    entry.status = DownloadStatus::resolving;
    entry.statusText = QStringLiteral("preparing");
    entry.running = true;
    entry.error.reset();
    entry.errorDetail.reset();
    store(entry);
    // LM Studio's transfer is stopped by ending its `lms` child, which the same token does.
    Job job{nextJob_++, CancelToken()};
    // Replaces a former job of the key; the new id makes isCurrentJob refuse events of the old
    // one.
    jobs_[key] = job;
    std::shared_ptr<RuntimeDownloadService> service;
    try {
        service = parts_.services(key.runtime);
    } catch (...) {
        failDownload(key, errorText(std::current_exception()));
        return;
    }
    detach(drive(key, job.id, service, entry.baseUrl, entry.runtimeTag, job.cancel));
}

bool DownloadQueueNotifier::isCurrentJob(const DownloadKey& key, quint64 jobId) const {
    const auto found = jobs_.find(key);
    // The id matters, not just the key: after a retry the key has a job again, but with a higher
    // id.
    return found != jobs_.end() && found->second.id == jobId;
}

QCoro::Task<> DownloadQueueNotifier::drive(DownloadKey key, quint64 jobId, std::shared_ptr<RuntimeDownloadService> service,
                                           QString baseUrl, QString runtimeTag, CancelToken cancel) {
    QPointer<DownloadQueueNotifier> self(this);
    // Events of a job that is no longer its key's job (after Cancel, Detach or Retry) are dropped,
    // so a late event cannot bring a canceled entry back to life.
    const auto current = [self, key, jobId] { return self && self->isCurrentJob(key, jobId); };
    std::exception_ptr error;
    try {
        auto downloading = service->download(baseUrl, runtimeTag, cancel, [self, key, current](const DownloadProgress& event) {
            if (current()) self->onProgress(key, event);
        });
        co_await std::move(downloading);
    } catch (...) {
        // Kept until after the check below: if a dropped job ends with an exception, that must not
        // turn a canceled entry into a failed one.
        error = std::current_exception();
    }
    // A done or stalled event has already dropped the job by now, so the outcome is not handled
    // twice.
    if (!current()) co_return;
    if (error) failDownload(key, errorText(error));
    else onDownloadDone(key);
}

void DownloadQueueNotifier::onProgress(const DownloadKey& key, const DownloadProgress& event) {
    const DownloadEntry* found = state().entry(key);
    if (!found) return;
    DownloadEntry entry = *found;
    const DownloadStatus derived = deriveDownloadStatus(entry.status, event);
    const TimePoint at = now();
    if (event.bytesDone) entry.bytesDone = event.bytesDone;
    if (event.bytesTotal) entry.bytesTotal = event.bytesTotal;
    if (event.bytesDone) entry.rateWindow = entry.rateWindow.adding(*event.bytesDone, at);
    if (derived == DownloadStatus::stalled) {
        // The job goes first, so that its later events are ignored. The slot is freed and the
        // waiter gets false, but the entry stays active and watchRuntime takes over following it.
        dropJob(key);
        entry.status = DownloadStatus::stalled;
        if (event.error) entry.statusText = *event.error;
        entry.running = false;
        store(entry);
        settle(key, false);
        startNext();
        watchRuntime(key.runtime, entry.baseUrl);
        return;
    }
    if (derived == DownloadStatus::failed) {
        const QString message = event.error.value_or(QStringLiteral("Download failed."));
        // When the driver was killed the runtime may still be writing the model, so it is asked
        // before the entry fails.
        if (event.driverKilled)
            lookAgainBeforeFailing(key, message);
        else
            failDownload(key, message);
        return;
    }
    if (!event.statusText.isEmpty()) entry.statusText = event.statusText;
    if (event.progressText) entry.progressText = event.progressText;
    entry.lastProgressAt = at;
    // A done event is shown as finalising; completed is set in markCompleted alone, once the
    // runtime has confirmed the model.
    entry.status = derived == DownloadStatus::completed ? DownloadStatus::finalising : derived;
    store(entry);
    if (derived == DownloadStatus::completed) detach(confirmInstalled(key));
}

void DownloadQueueNotifier::onDownloadDone(const DownloadKey& key) {
    const DownloadEntry* entry = state().entry(key);
    if (!entry) return;
    switch (entry->status) {
    case DownloadStatus::completed:
    case DownloadStatus::failed:
    case DownloadStatus::canceled:
    case DownloadStatus::stalled:
    case DownloadStatus::detached: return;
    default: break;
    }
    // A transfer that ended without a done event is checked like one: a cut pull never counts.
    detach(confirmInstalled(key));
}

QCoro::Task<> DownloadQueueNotifier::confirmInstalled(DownloadKey key) {
    const DownloadEntry* entry = state().entry(key);
    if (!entry || !entry->isActive()) co_return;
    // Dropping the job shuts out late events, while running stays set so the slot is held during
    // the check.
    dropJob(key);
    const QString baseUrl = entry->baseUrl;
    QPointer<DownloadQueueNotifier> self(this);
    ModelPresence presence = ModelPresence::unknown;
    std::exception_ptr unknown;
    try {
        auto asking = parts_.services(key.runtime)->isInstalled(baseUrl, key.model);
        presence = co_await std::move(asking);
    } catch (...) {
        unknown = std::current_exception();
        logWarn(QStringLiteral("[download] could not confirm the model is installed"),
                {IdLogField(QStringLiteral("model"), key.model), TypeLogField(QStringLiteral("err"), unknown)});
    }
    // self is tested before any member is used, since the notifier may be gone after the wait.
    if (!self) co_return;
    const DownloadEntry* now = self->state().entry(key);
    // The user may have canceled or retried during the wait. A job under this key belongs to a new
    // attempt, and this old answer must not finish it.
    if (!now || !now->isActive() || self->jobs_.count(key)) co_return;
    // A check that could not be made says nothing: the model is not taken as downloaded.
    if (presence == ModelPresence::unknown) {
        self->failDownload(key, QStringLiteral("The download finished but ") + runtimeLabel(key.runtime) +
                                    QStringLiteral(" could not be asked whether it now has ") + key.model +
                                    (unknown ? QString(QStringLiteral(" (") + errorText(unknown) + QStringLiteral(")"))
                                             : QString()) +
                                    QStringLiteral(". Try again, or check its Downloads panel."));
        co_return;
    }
    if (presence == ModelPresence::missing) {
        self->failDownload(key, QStringLiteral("The download finished but ") + runtimeLabel(key.runtime) +
                                    QStringLiteral(" still reports ") + key.model +
                                    QStringLiteral(" as missing. Try again, or check its Downloads panel for an error."));
        co_return;
    }
    self->markCompleted(key);
}

void DownloadQueueNotifier::markCompleted(const DownloadKey& key) {
    const DownloadEntry* found = state().entry(key);
    if (!found) return;
    DownloadEntry done = *found;
    done.status = DownloadStatus::completed;
    done.statusText = QStringLiteral("downloaded");
    done.running = false;
    done.error.reset();
    done.errorDetail.reset();
    // Stored before the waiter is answered, so a resumed caller reads the final entry. startNext
    // comes last, when the slot is free.
    store(done);
    settle(key, true);
    startNext();
}

void DownloadQueueNotifier::lookAgainBeforeFailing(const DownloadKey& key, const QString& message) {
    // The entry keeps running, without a job, until the runtime has answered.
    dropJob(key);
    detach(askAgainBeforeFailing(key, message));
}

namespace {
bool samePartialModel(const ActiveDownload& download, const DownloadEntry& entry) {
    // The partial file may go by the model's name or by its runtime tag, in another letter case
    // too, so either match counts.
    return download.modelKey.compare(entry.key.model, Qt::CaseInsensitive) == 0 ||
           download.modelKey.compare(entry.runtimeTag, Qt::CaseInsensitive) == 0;
}
// Counts milliseconds from the Unix epoch, so comparing with now() needs a clock with the same
// epoch.
TimePoint timeOf(const QDateTime& at) { return TimePoint(std::chrono::milliseconds(at.toMSecsSinceEpoch())); }
}  // namespace

QCoro::Task<> DownloadQueueNotifier::askAgainBeforeFailing(DownloadKey key, QString message) {
    const DownloadEntry* entry = state().entry(key);
    if (!entry) co_return;
    const QString baseUrl = entry->baseUrl;
    const std::shared_ptr<RuntimeDownloadService> service = parts_.services(key.runtime);
    QPointer<DownloadQueueNotifier> self(this);
    ModelPresence presence = ModelPresence::unknown;
    try {
        auto asking = service->isInstalled(baseUrl, key.model);
        presence = co_await std::move(asking);
    } catch (...) {
        logWarn(QStringLiteral("[download] could not confirm the model is installed"),
                {IdLogField(QStringLiteral("model"), key.model), TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
    if (!self) co_return;
    std::optional<ActiveDownload> writing;
    if (presence != ModelPresence::present) {
        auto scanning = service->activeDownloads(baseUrl);
        const QList<ActiveDownload> active = co_await std::move(scanning);
        if (!self) co_return;
        const DownloadEntry* looked = self->state().entry(key);
        // A file counts as being written when it was modified no longer than kStallAfter ago; an
        // older leftover does not save the entry. With several matches the last one is taken.
        for (const ActiveDownload& download : active)
            if (looked && samePartialModel(download, *looked) && self->now() - timeOf(download.modifiedAt) <= kStallAfter)
                writing = download;
    }
    const DownloadEntry* now = self->state().entry(key);
    // Canceled, detached or retried meanwhile: that choice stands.
    if (!now || !now->running || self->jobs_.count(key)) co_return;
    if (presence == ModelPresence::present) {
        self->markCompleted(key);
        co_return;
    }
    if (!writing) {
        self->failDownload(key, message);
        co_return;
    }
    logWarn(QStringLiteral("[download] lms ended, but LM Studio is still writing the model"),
            {IdLogField(QStringLiteral("model"), key.model), TextLogField(QStringLiteral("said"), message)});
    DownloadEntry followed = *now;
    // Changes the entry from driven to followed: the slot is freed and the waiter gets false,
    // since completion is no longer sure, but the poll can still mark the entry completed.
    followed.status = DownloadStatus::detached;
    followed.statusText = QStringLiteral("lms stopped, but LM Studio is still writing ") + now->displayName +
                          QStringLiteral(". Following it from here \u2014 Reattach to drive it again, or cancel it in "
                                         "LM Studio's Downloads panel.");
    followed.bytesDone = writing->bytes;
    followed.partialPath = writing->path;
    followed.running = false;
    self->store(followed);
    self->settle(key, false);
    self->startNext();
    self->watchRuntime(key.runtime, baseUrl);
}

void DownloadQueueNotifier::failDownload(const DownloadKey& key, const QString& message) {
    const DownloadEntry* found = state().entry(key);
    if (!found) return;
    logError(QStringLiteral("[download] failed"), nullptr, {},
             {IdLogField(QStringLiteral("model"), key.model), TextLogField(QStringLiteral("said"), message)});
    dropJob(key);
    DownloadEntry entry = *found;
    entry.status = DownloadStatus::failed;
    // What the row said while it ran (such as "still writing") is no longer true.
    entry.statusText.clear();
    entry.error = message;
    entry.errorDetail = message;
    entry.running = false;
    store(entry);
    settle(key, false);
    startNext();
}

void DownloadQueueNotifier::dropJob(const DownloadKey& key) {
    const auto found = jobs_.find(key);
    if (found == jobs_.end()) return;
    // Canceling stops the transfer, and erasing makes isCurrentJob false. The entry and the waiter
    // are left to the caller, and a key without a job is no error.
    found->second.cancel.cancel(QStringLiteral("dropped"));
    jobs_.erase(found);
}

void DownloadQueueNotifier::startNext() {
    auto running = [this] {
        int count = 0;
        for (const auto& [k, entry] : state().entries)
            if (entry.running) ++count;
        return count;
    };
    // Both conditions are read afresh in each round, because runDownload changes the state and,
    // when it fails at once, calls this function again from within. The shortened queue is stored
    // before the start, so a nested call cannot take the same key.
    while (!state().queue.isEmpty() && running() < kMaxConcurrent) {
        QList<DownloadKey> queue = state().queue;
        const DownloadKey next = queue.takeFirst();
        storeQueue(std::move(queue));
        runDownload(next);
    }
}

QCoro::Task<> DownloadQueueNotifier::cancel(DownloadKey key) {
    const DownloadEntry* found = state().entry(key);
    if (!found) co_return;
    DownloadEntry entry = *found;
    // A queued entry holds no slot and has no job, so leaving the queue is enough and nothing else
    // needs starting.
    if (entry.status == DownloadStatus::queued) {
        QList<DownloadKey> queue = state().queue;
        queue.removeAll(key);
        storeQueue(std::move(queue));
        entry.status = DownloadStatus::canceled;
        entry.statusText = QStringLiteral("Removed from the queue. Nothing had started.");
        entry.running = false;
        store(entry);
        settle(key, false);
        co_return;
    }
    dropJob(key);
    entry.running = false;
    // Dropping the job does not end LM Studio's own transfer, so its entry becomes detached and
    // goes on being followed. For the other runtime the entry is canceled.
    if (key.runtime == kLmStudio) {
        entry.status = DownloadStatus::detached;
        entry.statusText = QStringLiteral(
            "Not watching. The transfer belongs to LM Studio and is still running \u2014 Reattach to follow it again, "
            "or cancel it in LM Studio's Downloads panel.");
    } else {
        entry.status = DownloadStatus::canceled;
        entry.statusText = QStringLiteral(
            "Canceled. Ollama keeps the layers it already fetched, so downloading again resumes rather than starting over.");
    }
    store(entry);
    settle(key, false);
    startNext();
    // Comes last, because watchTick looks for entries already stored as detached.
    if (key.runtime == kLmStudio) watchRuntime(key.runtime, entry.baseUrl);
}

QCoro::Task<bool> DownloadQueueNotifier::retry(DownloadKey key) {
    const DownloadEntry* found = state().entry(key);
    if (!found) co_return false;
    dropJob(key);
    // Taken out of the queue first, or startOrQueue could add the key a second time.
    QList<DownloadKey> queue = state().queue;
    queue.removeAll(key);
    storeQueue(std::move(queue));
    // Looked up again, since storeQueue has replaced the state. The byte count and the rate
    // samples of the earlier attempt are kept.
    DownloadEntry entry = *state().entry(key);
    entry.status = DownloadStatus::queued;
    entry.statusText = QStringLiteral("queued");
    entry.running = false;
    entry.error.reset();
    entry.errorDetail.reset();
    store(entry);
    auto waiter = registerWaiter(key);
    startOrQueue(key);
    auto waiting = waitFor(waiter);
    co_return co_await std::move(waiting);
}

QCoro::Task<PartialCleanup> DownloadQueueNotifier::discardPartial(DownloadKey key, QString baseUrl) {
    QPointer<DownloadQueueNotifier> self(this);
    // An active download is canceled first, which ends what this app drives before the file is
    // touched.
    if (const DownloadEntry* entry = state().entry(key); entry && entry->isActive()) {
        auto canceling = cancel(key);
        co_await std::move(canceling);
        if (!self) co_return PartialCleanup{};
    }
    dropJob(key);
    {
        QList<DownloadKey> queue = state().queue;
        if (queue.removeAll(key)) storeQueue(std::move(queue));
    }
    // The address the download was started with wins over the argument.
    const DownloadEntry* known = state().entry(key);
    const QString url = known ? known->baseUrl : baseUrl;
    PartialCleanup result;
    try {
        auto discarding = parts_.services(key.runtime)->discardPartial(url, key.model);
        result = co_await std::move(discarding);
    } catch (...) {
        logWarn(QStringLiteral("[download] could not clear the partial file"),
                {IdLogField(QStringLiteral("model"), key.model), TypeLogField(QStringLiteral("err"), std::current_exception())});
        // A failure is handed back as an empty result, not thrown, so the caller gets an answer in
        // either case.
        result = PartialCleanup{};
    }
    if (!self) co_return result;
    if (const DownloadEntry* found = self->state().entry(key)) {
        const QString label = runtimeLabel(key.runtime);
        DownloadEntry entry = *found;
        bool changed = true;
        // Deleted files are looked at before files left behind. The progress is reset in this
        // branch alone, because downloading again now starts at zero; where data remains, the byte
        // count is kept.
        if (!result.removed.isEmpty()) {
            entry.status = DownloadStatus::canceled;
            entry.statusText = QStringLiteral(
                "Stopped, and the partly downloaded file was deleted. Downloading again starts from the beginning.");
            entry.bytesDone = 0;
            entry.progressText.reset();
            entry.rateWindow = {};
        } else if (!result.left.isEmpty()) {
            entry.statusText = QStringLiteral("Stopped watching, but ") +
                               formatByteSize(entry.bytesDone).value_or(QStringLiteral("the partly downloaded file")) +
                               QStringLiteral(" is still on disk \u2014 ") + label +
                               QStringLiteral(" has the file open. Cancel the download in ") + label +
                               QStringLiteral(", then try Delete again.");
        } else if (!result.perModel) {
            entry.statusText = label + QStringLiteral(
                                           " keeps its partly downloaded layers in a shared cache that cannot be cleared "
                                           "per model \u2014 it reuses them to resume, so downloading again picks up "
                                           "where this stopped.");
        } else {
            changed = false;
        }
        if (changed) {
            entry.running = false;
            self->store(entry);
        }
    }
    logDebug(QStringLiteral("[download] discarded partial data"),
             {IdLogField(QStringLiteral("model"), key.model), IntLogField(QStringLiteral("files"), result.removed.size()),
              IntLogField(QStringLiteral("left"), result.left.size())});
    co_return result;
}

QCoro::Task<InstalledModels> DownloadQueueNotifier::refreshInstalled(QString baseUrl, QString runtimeId) {
    const std::shared_ptr<RuntimeDownloadService> service = parts_.services(runtimeId);
    InstalledModels result;
    auto probing = service->isReachable(baseUrl);
    result.reachable = co_await std::move(probing);
    if (!result.reachable) co_return result;
    auto naming = service->installedNames(baseUrl);
    const QMap<QString, qint64> sizes = co_await std::move(naming);
    for (const CatalogueModel& model : modelCatalogueFor(runtimeId)) {
        if (sizes.contains(model.tag)) {
            result.installed[model.tag] = true;
            continue;
        }
        auto asking = service->isInstalled(baseUrl, model.tag);
        const ModelPresence presence = co_await std::move(asking);
        // The same list would be read for every other model: one look tells it cannot be read.
        if (presence == ModelPresence::unknown) {
            // The tags not reached get no entry in installed, which differs from false.
            result.listUnreadable = true;
            break;
        }
        result.installed[model.tag] = presence == ModelPresence::present;
    }
    QPointer<DownloadQueueNotifier> self(this);
    auto scanning = service->activeDownloads(baseUrl);
    const QList<ActiveDownload> active = co_await std::move(scanning);
    if (!self) co_return result;
    bool adopted = false;
    for (const ActiveDownload& download : active) {
        const DownloadKey key{download.modelKey, runtimeId};
        // A download this app drives is left alone, as is a model already known as installed.
        // Other entries for the key, such as a failed one, are replaced by what the partial file
        // shows.
        if (const DownloadEntry* entry = state().entry(key); entry && entry->running) continue;
        if (result.installed.value(download.modelKey, false)) continue;
        store(adoptedEntry(runtimeId, baseUrl, download));
        adopted = true;
    }
    if (adopted) watchRuntime(runtimeId, baseUrl);
    co_return result;
}

DownloadEntry DownloadQueueNotifier::adoptedEntry(const QString& runtimeId, const QString& baseUrl,
                                                  const ActiveDownload& download) const {
    const CatalogueModel* catalogue = catalogueEntryFor(runtimeId, download.modelKey);
    const TimePoint modified = timeOf(download.modifiedAt);
    // A file modified within kStallAfter is taken as still being written, an older one as stalled.
    const bool fresh = now() - modified <= kStallAfter;
    const QString label = runtimeLabel(runtimeId);
    DownloadEntry entry;
    entry.key = {download.modelKey, runtimeId};
    entry.runtimeTag = catalogue && !catalogue->runtimeTag.isEmpty() ? catalogue->runtimeTag : download.modelKey;
    entry.baseUrl = baseUrl;
    entry.displayName = catalogue ? catalogue->displayName : shownName(download.modelKey);
    entry.status = fresh ? DownloadStatus::detached : DownloadStatus::stalled;
    entry.statusText = fresh ? QString(QStringLiteral("Already downloading in ") + label +
                                       QStringLiteral(". This app did not start it, so it can only be followed from "
                                                      "here \u2014 cancel it in ") +
                                       label + QStringLiteral(" if you want it stopped."))
                             : QString(QString::number(download.bytes) + QStringLiteral(" B downloaded earlier. ") + label +
                                       QStringLiteral(" is not writing to it now."));
    entry.bytesDone = download.bytes;
    entry.expectedBytes = catalogue ? catalogue->sizeBytes : std::nullopt;
    entry.origin = DownloadOrigin::adoptedFromProbe;
    entry.startedAt = modified;
    entry.lastProgressAt = modified;
    entry.partialPath = download.path;
    return entry;
}

void DownloadQueueNotifier::watchRuntime(const QString& runtimeId, const QString& baseUrl) {
    const std::pair<QString, QString> pair{runtimeId, baseUrl};
    // The pair is already polled, and a second loop would just double the questions. Another pair
    // raises the generation, which ends the older loop: with the count going from 4 to 5, a loop
    // holding 4 returns at its next check.
    if (watched_ == pair) return;
    watched_ = pair;
    detach(poll(++pollGeneration_, runtimeId, baseUrl));
}

void DownloadQueueNotifier::stopWatching() {
    ++pollGeneration_;
    // Cleared so that the same pair can be watched again later; otherwise watchRuntime would take
    // it for running.
    watched_.reset();
}

QCoro::Task<> DownloadQueueNotifier::poll(quint64 generation, QString runtimeId, QString baseUrl) {
    QPointer<DownloadQueueNotifier> self(this);
    // Copied so that waiting does not depend on the notifier, which may go away meanwhile.
    const Timer timer = parts_.pollTimer;
    while (true) {
        auto waiting = timer(kPollEvery);
        co_await std::move(waiting);
        // Checked after both waits: here so that a replaced loop makes no further look, and below
        // because the tick itself may have stopped the watching.
        if (!self || self->pollGeneration_ != generation) co_return;
        auto ticking = self->watchTick(runtimeId, baseUrl);
        co_await std::move(ticking);
        if (!self || self->pollGeneration_ != generation) co_return;
    }
}

QCoro::Task<> DownloadQueueNotifier::watchTick(QString runtimeId, QString baseUrl) {
    // The keys are collected first, since the loop over them stores entries and suspends, which
    // would upset an iteration over the state.
    QList<DownloadKey> followed;
    for (const auto& [key, entry] : state().entries)
        if (key.runtime == runtimeId && !entry.running &&
            (entry.status == DownloadStatus::detached || entry.status == DownloadStatus::stalled))
            followed << key;
    if (followed.isEmpty()) {
        stopWatching();
        co_return;
    }
    // Forgets keys no longer followed, so a later disappearance of the file starts a new waiting
    // time instead of counting from an old one.
    for (auto it = partialGoneSince_.begin(); it != partialGoneSince_.end();)
        it = followed.contains(it->first) ? std::next(it) : partialGoneSince_.erase(it);
    QPointer<DownloadQueueNotifier> self(this);
    auto scanning = parts_.services(runtimeId)->activeDownloads(baseUrl);
    const QList<ActiveDownload> active = co_await std::move(scanning);
    if (!self) co_return;
    QMap<QString, ActiveDownload> byKey;
    for (const ActiveDownload& download : active) byKey.insert(download.modelKey, download);
    for (const DownloadKey& key : followed) {
        const DownloadEntry* found = state().entry(key);
        if (!found) continue;
        if (!byKey.contains(key.model)) {
            // The partial file is gone: finished when the runtime now lists the model, given up
            // when it still does not after a while, so that the runtime is not asked for ever.
            const TimePoint goneSince = partialGoneSince_.try_emplace(key, now()).first->second;
            ModelPresence presence = ModelPresence::unknown;
            try {
                auto asking = parts_.services(runtimeId)->isInstalled(baseUrl, key.model);
                presence = co_await std::move(asking);
            } catch (...) {
                // Asked again on the next tick.
            }
            if (!self) co_return;
            const DownloadEntry* current = state().entry(key);
            // A retry or cancel made during the question can change the entry, and then this
            // answer is dropped.
            if (!current || current->running ||
                (current->status != DownloadStatus::detached && current->status != DownloadStatus::stalled))
                continue;
            // Missing and unknown are treated alike below: the entry fails once kStallAfter has
            // passed since the first tick without the file, as try_emplace keeps that first time.
            if (presence == ModelPresence::present) {
                partialGoneSince_.erase(key);
                markCompleted(key);
            } else if (now() - goneSince >= kStallAfter) {
                // Given up as well when no partial file was ever seen: the runtime is not asked for ever.
                const QString name = current->displayName;
                const QString label = runtimeLabel(runtimeId);
                partialGoneSince_.erase(key);
                failDownload(key, current->partialPath
                                      ? QString(QStringLiteral("The partly downloaded file is gone, and ") + label +
                                                QStringLiteral(" has not listed ") + name +
                                                QStringLiteral(" since. Download it again if you still want it."))
                                      : QString(label + QStringLiteral(" has not listed ") + name +
                                                QStringLiteral(", and no partly downloaded file of it was found. "
                                                               "Download it again if you still want it.")));
            }
            continue;
        }
        partialGoneSince_.erase(key);
        const ActiveDownload& file = byKey[key.model];
        DownloadEntry entry = *found;
        const TimePoint at = now();
        // An unknown count is compared as -1, so a first sight of 0 bytes also counts as progress.
        // An unchanged count adds no sample and leaves the last progress time.
        if (file.bytes != entry.bytesDone.value_or(-1)) {
            entry.lastProgressAt = at;
            entry.rateWindow = entry.rateWindow.adding(file.bytes, at);
        }
        entry.bytesDone = file.bytes;
        entry.partialPath = file.path;
        // Decided by the file's modification time, not by the byte count, and open both ways: a
        // stalled file that is written again becomes detached.
        entry.status = at - timeOf(file.modifiedAt) > kStallAfter ? DownloadStatus::stalled : DownloadStatus::detached;
        store(entry);
    }
}

// Services and clock come from the shared runtime parts. The poll timer is not set here, so the
// one Parts starts with is used.
const Provider<DownloadQueueNotifier> downloadQueueProvider(QStringLiteral("downloadQueueProvider"), [](ProviderRef& ref) {
    const auto parts = ref.read(localRuntimePartsProvider);
    DownloadQueueNotifier::Parts queueParts;
    queueParts.services = parts->services;
    queueParts.clock = parts->clock;
    return std::make_shared<DownloadQueueNotifier>(std::move(queueParts));
});

}  // namespace tarnwell
