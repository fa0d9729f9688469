#pragma once
// The control side of one local model runtime, reached at a base URL as configured (usually
// ending in "/v1"). Network failures are logged and answered with false or an empty list.

#include "app/core/cancel_token.h"
#include "app/core/json.h"
#include "app/runtimes/download_types.h"
#include "app/runtimes/lms_cli.h"
#include "app/runtimes/lms_download.h"
#include "app/runtimes/lms_partials.h"
#include "app/runtimes/lmstudio_socket.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// What a runtime's model list says of one model; unknown when the list could not be read (no
// answer, an error status, a body that is no list), which says nothing about the model.
enum class ModelPresence { present, missing, unknown };

// What one look at a runtime's model list tells: whether anything answered, and of the model.
struct ModelLookup {
    bool answered = false;
    ModelPresence presence = ModelPresence::unknown;
    bool operator==(const ModelLookup&) const = default;
};

class RuntimeDownloadService {
public:
    virtual ~RuntimeDownloadService() = default;
    // Whether the runtime answers at that address within 3 s; any HTTP answer counts.
    virtual QCoro::Task<bool> isReachable(QString baseUrl) = 0;
    virtual QCoro::Task<ModelPresence> isInstalled(QString baseUrl, QString model) = 0;
    // Reachability and presence from one look where the runtime allows; by default the presence
    // first, and reachability only when that could not tell.
    virtual QCoro::Task<ModelLookup> lookUpModel(QString baseUrl, QString model);
    // Installed model name -> size in bytes, where the runtime tells sizes.
    virtual QCoro::Task<QMap<QString, qint64>> installedNames(QString baseUrl) = 0;
    // True when the model left memory.
    virtual QCoro::Task<bool> evictModel(QString baseUrl, QString model) = 0;
    // The names of the models held in memory.
    virtual QCoro::Task<QStringList> loadedModels(QString baseUrl) = 0;

    // Hands the transfer's events to the sink until a done, error or stalled event or the end of
    // the transfer; the token stops the work. A failing transfer throws.
    virtual QCoro::Task<> download(QString baseUrl, QString runtimeTag, CancelToken cancel, DownloadEventSink sink) = 0;
    // Transfers the runtime runs by itself, as found on disk.
    virtual QCoro::Task<QList<ActiveDownload>> activeDownloads(QString) { co_return {}; }
    // Deletes the partly downloaded data of a model where the runtime keeps it per model.
    virtual QCoro::Task<PartialCleanup> discardPartial(QString, QString) { co_return {}; }
};

// Whether the screens offer to delete partial data: only for a runtime on this computer.
bool canDiscardPartial(const QString& baseUrl);

// One /api/ps entry: what the runtime holds of a model and how much of it sits in graphics memory.
struct OllamaPsEntry {
    std::optional<qint64> contextLength;
    std::optional<qint64> size;
    std::optional<qint64> sizeVram;
};

// One line of Ollama's /api/pull reply (trimmed, not empty) as an event; none for a line that is
// not a JSON object of the expected members. An error event carries the status and the error only.
std::optional<DownloadProgress> ollamaPullEvent(const QByteArray& line, const QString& model);

class OllamaRuntimeClient : public RuntimeDownloadService {
public:
    QCoro::Task<bool> isReachable(QString baseUrl) override;
    QCoro::Task<ModelPresence> isInstalled(QString baseUrl, QString model) override;
    // One GET /api/tags.
    QCoro::Task<ModelLookup> lookUpModel(QString baseUrl, QString model) override;
    QCoro::Task<QMap<QString, qint64>> installedNames(QString baseUrl) override;
    QCoro::Task<bool> evictModel(QString baseUrl, QString model) override;
    QCoro::Task<QStringList> loadedModels(QString baseUrl) override;
    // POST /api/pull, its NDJSON reply as events.
    QCoro::Task<> download(QString baseUrl, QString runtimeTag, CancelToken cancel, DownloadEventSink sink) override;

    virtual QCoro::Task<std::optional<OllamaPsEntry>> psEntry(QString baseUrl, QString tag);
    // The key-value cache bytes one token of context costs, from the model's /api/show facts.
    virtual QCoro::Task<std::optional<qint64>> kvBytesPerToken(QString baseUrl, QString tag);
};

// The loaded and the largest context window of an LM Studio model, each when known.
struct LmStudioWindow {
    std::optional<qint64> loaded;
    std::optional<qint64> max;
};

struct LmStudioServiceParts {
    RuntimeCommandOptions options;
    LmStudioSocketOptions socket{};
    // Finds the transfers LM Studio runs by itself; it walks folders, so it runs on a worker thread.
    std::function<QList<ActiveDownload>()> scan = scanActiveDownloads;
};

// LM Studio: lists over its REST API, unloads through its `lms` tool on this computer or its
// socket, loads with a chosen window over the socket.
class LmStudioServices : public RuntimeDownloadService {
public:
    explicit LmStudioServices(LmStudioServiceParts parts = {});

    QCoro::Task<bool> isReachable(QString baseUrl) override;
    QCoro::Task<ModelPresence> isInstalled(QString baseUrl, QString model) override;
    // One reading of the inventory.
    QCoro::Task<ModelLookup> lookUpModel(QString baseUrl, QString model) override;
    QCoro::Task<QMap<QString, qint64>> installedNames(QString baseUrl) override;
    QCoro::Task<bool> evictModel(QString baseUrl, QString model) override;
    QCoro::Task<QStringList> loadedModels(QString baseUrl) override;
    // `lms get` on this computer; a remote host gets one error event.
    QCoro::Task<> download(QString baseUrl, QString runtimeTag, CancelToken cancel, DownloadEventSink sink) override;
    // The ".part" files below the model folders; only for LM Studio on this computer.
    QCoro::Task<QList<ActiveDownload>> activeDownloads(QString baseUrl) override;
    QCoro::Task<PartialCleanup> discardPartial(QString baseUrl, QString model) override;

    // The entries of the first model list that answers, or none.
    QCoro::Task<std::optional<QList<OrderedJson>>> inventory(QString baseUrl,
                                                             std::chrono::milliseconds receive = std::chrono::seconds(10));
    // The inventory id under which the model is loaded.
    QCoro::Task<std::optional<QString>> loadedNameFor(QString baseUrl, QString model);
    virtual QCoro::Task<LmStudioWindow> windowInfo(QString baseUrl, QString model);
    virtual QCoro::Task<bool> loadModel(QString baseUrl, QString model, int contextLength);

private:
    struct InventoryReading {
        std::optional<QList<OrderedJson>> entries;
        bool answered = false;  // some listing answered over HTTP, whatever its status or body
    };
    QCoro::Task<InventoryReading> readInventory(QString baseUrl, std::chrono::milliseconds receive);
    // The inventory with a 4 s receive time-out, abandoned after 4 s.
    QCoro::Task<std::optional<QList<OrderedJson>>> quickInventory(QString baseUrl);

    LmStudioServiceParts parts_;
    LmStudioCli cli_;
    LmsDownloader downloader_;
    LmStudioSocketUnloader socketUnloader_;
    LmStudioSocketClient socketClient_;
};

// Lower-cased, the part after the last "/", every ":" as "-".
QString loadedNameKey(const QString& text);

// "lmstudio" gives LM Studio's services, run with those options; any other id Ollama's client.
std::shared_ptr<RuntimeDownloadService> runtimeServicesFor(const QString& runtimeId, RuntimeCommandOptions options = {});
// The same with the default options, where a runtime is needed outside any provider scope.
std::shared_ptr<RuntimeDownloadService> defaultRuntimeServices(const QString& runtimeId);

// Whether an eviction reply says it is done: an object whose "done" is true, or a JSON text
// that decodes to one.
bool replyReportsDone(const OrderedJson& body);
bool replyReportsDone(const QByteArray& body);

}  // namespace tarnwell
