#pragma once
// Fetches catalogue models into a local runtime: one record per (model, runtime), two transfers at
// a time and the rest waiting in order. The queue reaches a runtime only through its
// RuntimeDownloadService, so it never starts a process or sends a request itself.

#include "app/core/cancel_token.h"
#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/runtimes/download_types.h"
#include "app/runtimes/runtime_services.h"

#include <QList>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tarnwell {

enum class DownloadStatus { queued, resolving, downloading, finalising, stalled, detached, completed, failed, canceled };
enum class DownloadOrigin { user, adoptedFromProbe };

QString name(DownloadStatus status);

struct DownloadKey {
    QString model;
    QString runtime;
    bool operator==(const DownloadKey&) const = default;
    bool operator<(const DownloadKey& other) const {
        return model != other.model ? model < other.model : runtime < other.runtime;
    }
};

using TimePoint = std::chrono::system_clock::time_point;

struct RateSample {
    qint64 bytes = 0;
    TimePoint at;
    bool operator==(const RateSample&) const = default;
};

// The samples of the last five seconds.
struct DownloadRateWindow {
    static constexpr std::chrono::seconds kSpan{5};
    QList<RateSample> samples;
    DownloadRateWindow adding(qint64 bytes, TimePoint now) const;
    bool operator==(const DownloadRateWindow&) const = default;
};

struct DownloadEntry {
    DownloadKey key;
    QString runtimeTag;
    QString baseUrl;
    QString displayName;
    DownloadStatus status = DownloadStatus::queued;
    QString statusText;
    std::optional<qint64> bytesDone;
    std::optional<qint64> bytesTotal;
    std::optional<qint64> expectedBytes;
    std::optional<QString> progressText;
    std::optional<QString> error;
    std::optional<QString> errorDetail;
    DownloadOrigin origin = DownloadOrigin::user;
    bool running = false;
    TimePoint startedAt;
    std::optional<TimePoint> lastProgressAt;
    std::optional<QString> partialPath;
    DownloadRateWindow rateWindow;

    // Not completed, failed or canceled: stalled and detached transfers still count.
    bool isActive() const;
    bool operator==(const DownloadEntry&) const = default;
};

struct DownloadQueueState {
    std::map<DownloadKey, DownloadEntry> entries;
    // Waiting for a slot, oldest first.
    QList<DownloadKey> queue;

    const DownloadEntry* entry(const DownloadKey& key) const;
    // Active entries of that runtime.
    int activeCount(const QString& runtimeId) const;
};

// What a runtime says about its catalogue models; unreachable gives an empty map. A model whose
// presence could not be learnt has no value in the map.
struct InstalledModels {
    bool reachable = false;
    QMap<QString, bool> installed;
    bool listUnreadable = false;  // it answers, but its model list could not be read
};

// Bytes per second over the window; none with fewer than two samples or no growth.
std::optional<double> bytesPerSecond(const DownloadRateWindow& window);
std::optional<std::chrono::seconds> estimateTimeLeft(const DownloadRateWindow& window, std::optional<qint64> done,
                                                     std::optional<qint64> total);
// Decimal units up to TB: "512 B", "1.5 KB", "4.7 GB"; none for none or a negative size.
std::optional<QString> formatByteSize(std::optional<qint64> bytes);
// The status a progress event leads to; the first rule that applies wins.
DownloadStatus deriveDownloadStatus(DownloadStatus previous, const DownloadProgress& event);

class DownloadQueueNotifier : public Notifier<DownloadQueueState> {
    Q_OBJECT
public:
    static constexpr int kMaxConcurrent = 2;
    static constexpr std::chrono::seconds kStallAfter{120};
    static constexpr std::chrono::seconds kPollEvery{2};

    struct Parts {
        std::function<std::shared_ptr<RuntimeDownloadService>(const QString& runtimeId)> services = defaultRuntimeServices;
        std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
        // The wait between two looks at the transfers a runtime runs by itself.
        Timer pollTimer = realTimer;
    };

    explicit DownloadQueueNotifier(Parts parts);
    // Every job is stopped and every wait answered false.
    ~DownloadQueueNotifier() override;

    // True once the model is confirmed installed; false when the download fails, is canceled,
    // stalls, is detached or refused.
    QCoro::Task<bool> enqueue(QString baseUrl, QString model, QString runtimeId);
    // Unqueues, cancels (Ollama) or stops watching a transfer that LM Studio runs on (Detach).
    QCoro::Task<> cancel(DownloadKey key);
    // Retry and Reattach.
    QCoro::Task<bool> retry(DownloadKey key);
    QCoro::Task<PartialCleanup> discardPartial(DownloadKey key, QString baseUrl);
    // Which catalogue models of the runtime are installed; transfers the runtime runs by itself
    // are adopted and followed.
    QCoro::Task<InstalledModels> refreshInstalled(QString baseUrl, QString runtimeId);
    // Follows the detached and stalled entries of the runtime every 2 s; one runtime at a time. An
    // entry without a partial file (gone, or never seen) is completed once the runtime lists the
    // model, and failed when it still does not after kStallAfter.
    void watchRuntime(const QString& runtimeId, const QString& baseUrl);
    void stopWatching();

private:
    struct Job {
        quint64 id = 0;
        CancelToken cancel;
    };
    struct Waiter;

    QCoro::Task<bool> waitFor(std::shared_ptr<Waiter> waiter);
    std::shared_ptr<Waiter> registerWaiter(const DownloadKey& key);
    void settle(const DownloadKey& key, bool installed);
    void runDownload(const DownloadKey& key);
    void startOrQueue(const DownloadKey& key);
    QCoro::Task<> drive(DownloadKey key, quint64 jobId, std::shared_ptr<RuntimeDownloadService> service,
                        QString baseUrl, QString runtimeTag, CancelToken cancel);
    bool isCurrentJob(const DownloadKey& key, quint64 jobId) const;
    void onProgress(const DownloadKey& key, const DownloadProgress& event);
    void onDownloadDone(const DownloadKey& key);
    QCoro::Task<> confirmInstalled(DownloadKey key);
    void markCompleted(const DownloadKey& key);
    // The driving tool was killed, which does not end the runtime's own transfer: the runtime is
    // asked again first, and a model it has or still writes is not called failed.
    void lookAgainBeforeFailing(const DownloadKey& key, const QString& message);
    QCoro::Task<> askAgainBeforeFailing(DownloadKey key, QString message);
    void failDownload(const DownloadKey& key, const QString& message);
    void dropJob(const DownloadKey& key);
    void startNext();
    void store(const DownloadEntry& entry);
    void storeQueue(QList<DownloadKey> queue);
    TimePoint now() const { return parts_.clock->now(); }
    DownloadEntry adoptedEntry(const QString& runtimeId, const QString& baseUrl, const ActiveDownload& download) const;
    QCoro::Task<> poll(quint64 generation, QString runtimeId, QString baseUrl);
    QCoro::Task<> watchTick(QString runtimeId, QString baseUrl);

    Parts parts_;
    std::map<DownloadKey, Job> jobs_;
    std::map<DownloadKey, std::shared_ptr<Waiter>> waiters_;
    quint64 nextJob_ = 1;
    // The poll that is running, by its generation; a new watch or a stop makes the old one end.
    quint64 pollGeneration_ = 0;
    std::optional<std::pair<QString, QString>> watched_;
    // When the poll first found a followed entry's partial file gone.
    std::map<DownloadKey, TimePoint> partialGoneSince_;
};

extern const Provider<DownloadQueueNotifier> downloadQueueProvider;

}  // namespace tarnwell
