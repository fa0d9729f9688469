#pragma once
// The six operations of the host's inference bridge over ONNX Runtime that the sentence-embedding
// engine uses. Failures are PlatformException with the bridge's code.

#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace tarnwell {

class InferenceBridge {
public:
    virtual ~InferenceBridge() = default;
    // CPU execution with the bridge's default options.
    virtual QCoro::Task<QString> createSession(QString modelPath) = 0;
    virtual QCoro::Task<QString> createTensorInt64(std::vector<qint64> data, std::vector<qint64> shape) = 0;
    // Every output of the run: name → value handle.
    virtual QCoro::Task<QMap<QString, QString>> run(QString sessionId, QMap<QString, QString> inputs) = 0;
    virtual QCoro::Task<std::vector<double>> readValue(QString valueId) = 0;
    virtual QCoro::Task<> releaseValue(QString valueId) = 0;
    virtual QCoro::Task<> closeSession(QString sessionId) = 0;
};

// The bridge over the "tarnwell/inference" channel.
std::shared_ptr<InferenceBridge> channelInferenceBridge();

}  // namespace tarnwell
