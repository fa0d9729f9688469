#pragma once
// The control side of one local model runtime, reached at a base URL as configured (usually
// ending in "/v1"). Network failures are logged and answered with false or an empty list.

#include "app/core/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tarnwell {

class RuntimeDownloadService {
public:
    virtual ~RuntimeDownloadService() = default;
    // True when the model left memory.
    virtual QCoro::Task<bool> evictModel(QString baseUrl, QString model) = 0;
    // The names of the models held in memory.
    virtual QCoro::Task<QStringList> loadedModels(QString baseUrl) = 0;
};

class OllamaRuntimeClient final : public RuntimeDownloadService {
public:
    QCoro::Task<bool> evictModel(QString baseUrl, QString model) override;
    QCoro::Task<QStringList> loadedModels(QString baseUrl) override;
};

// LM Studio is evicted through its command line or its socket API; until those routes exist it
// declines every eviction and reports nothing loaded.
class LmStudioServices final : public RuntimeDownloadService {
public:
    QCoro::Task<bool> evictModel(QString baseUrl, QString model) override;
    QCoro::Task<QStringList> loadedModels(QString baseUrl) override;
};

// "lmstudio" gives LM Studio's services, any other id Ollama's client.
std::shared_ptr<RuntimeDownloadService> runtimeServicesFor(const QString& runtimeId);

// Whether an eviction reply says it is done: an object whose "done" is true, or a JSON text
// that decodes to one.
bool replyReportsDone(const OrderedJson& body);
bool replyReportsDone(const QByteArray& body);

}  // namespace tarnwell
